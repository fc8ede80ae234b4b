/*
 * Works out where the phone's SIP traffic goes and which local address it leaves from, then keeps
 * those paths open with small UDP datagrams. phone_set_addr picks one target text, splits it,
 * resolves it and learns the local address through a short-lived connected socket, writing the
 * results into the phone. phone_check_keepalive walks the aliases with the same split rule and
 * shares last_activity with phone_keepalive, so recent traffic puts off the next datagram.
 */
#include "net/phone_addr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

#include "model/alias.h"
#include "model/group.h"
#include "model/phone.h"
#include "model/settings.h"
#include "net/resolv.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "runtime/unique_fd.h"

namespace {

constexpr int SERVER_LOOKUP_LIMIT = 10; // seconds the start-up lookup may block

// The keepalive datagram: "\r\n" with its terminator.
constexpr char KEEPALIVE_DATA[] = "\r\n";
constexpr int KEEPALIVE_LENGTH = sizeof KEEPALIVE_DATA;
static_assert(KEEPALIVE_LENGTH == 3);

// The outbound proxy, else the server, else the first alias server (groups
// and aliases in list order); NULL when none is set.
const std::string *server_target(const phone *p) {
    // An empty text counts as unset and falls through to the next choice. The pointer returned
    // leads into the phone's own strings, so it must not outlive a change to them.
    if (p->outbound_proxy && !p->outbound_proxy->empty()) return &*p->outbound_proxy;
    if (p->server && !p->server->empty()) return &*p->server;
    for (klist_node *gn = p->groups.head; gn; gn = gn->next) {
        auto *g = static_cast<group *>(gn->item);
        for (klist_node *an = g->aliases.head; an; an = an->next) {
            auto *a = static_cast<alias *>(an->item);
            if (!a->server.empty()) return &a->server;
        }
    }
    return nullptr;
}

} // namespace

std::string phone_contact_host(in_addr address, int port) {
    char text[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, &address, text, sizeof text)) return {};
    if (port == SIP_DEFAULT_PORT) return text;
    std::string host = text;
    host += ':';
    host += std::to_string(port);
    return host;
}

int phone_split_host_port(const std::string &text, std::string *host, int *port) {
    // Host and port are written even when the result is -1, so callers must check it first.
    // "pbx:5070" gives pbx and 5070, "pbx" gives 5060, and ":5070" fails on its empty host.
    size_t colon = text.find(':');
    *host = text.substr(0, colon);
    *port = SIP_DEFAULT_PORT;
    if (host->empty()) return -1;
    if (colon == std::string::npos) return 0;
    const char *digits = text.c_str() + colon + 1;
    char *end = nullptr;
    errno = 0;
    long value = strtol(digits, &end, 10);
    // "pbx:" stops at end == digits, "pbx:50x" at the leftover x, and "pbx:70000" at the range
    // check.
    if (end == digits || *end != '\0' || errno != 0 || value < 1 || value > 65535) return -1;
    *port = static_cast<int>(value);
    return 0;
}

// The outbound proxy is not looked at here, unlike in server_target.
int phone_has_server(const phone *p) {
    if (!p) return 0;
    if (p->server && !p->server->empty()) return 1;
    for (klist_node *gn = p->groups.head; gn; gn = gn->next) {
        auto *g = static_cast<group *>(gn->item);
        for (klist_node *an = g->aliases.head; an; an = an->next)
            if (!static_cast<alias *>(an->item)->server.empty()) return 1;
    }
    return 0;
}

int phone_set_addr(phone *p, resolver *r) {
    const std::string *target = p ? server_target(p) : nullptr;
    if (!target) {
        LOG("no proxy or server set");
        return -2;
    }
    LOG("server: %s", target->c_str());
    std::string host;
    int port = SIP_DEFAULT_PORT;
    if (phone_split_host_port(*target, &host, &port) < 0) {
        // A server text that can never be used is not worth retrying.
        LOG("bad server address: %s", target->c_str());
        return -2;
    }

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton gives 1 for a dotted address, which then needs no resolver; other text is taken as
    // a name.
    if (inet_pton(AF_INET, host.c_str(), &server.sin_addr) != 1) {
        // The cache holds the hosts file's names (localhost among them)
        // and earlier answers; only a name it lacks is asked for.
        uint32_t address = r ? resolver_lookup(r, host.c_str()) : 0;
        // Address 0 stands for not found. Without a resolver a name cannot be looked up, and the
        // result is -1.
        if (!address &&
            (!r || resolver_instant_go(r, host.c_str(), &address, SERVER_LOOKUP_LIMIT) != 0)) {
            LOG("get server domain %s error!", host.c_str());
            return -1;
        }
        server.sin_addr.s_addr = address;
    }

    // A connected probe socket tells which local address the system uses
    // toward the server.
    unique_fd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe) {
        LOG("socket create error:%m");
        return -1;
    }
    int priority = PHONE_SOCKET_PRIORITY;
    if (setsockopt(probe.get(), SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) < 0)
        LOG("setsockopt SO_PRIORITY error:%m");
    // Connecting a UDP socket sends nothing; it makes the kernel choose a route and with it the
    // source address that getsockname reads below.
    if (connect(probe.get(), reinterpret_cast<const sockaddr *>(&server), sizeof server) < 0) {
        LOG("connect error:%m");
        return -1;
    }
    p->server_addr = server;
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    if (getsockname(probe.get(), reinterpret_cast<sockaddr *>(&local), &local_len) < 0) {
        LOG("get sock error:%m");
        return -1;
    }

    // A contact_host already present is kept, also on a repeated call.
    if (!p->portfwd_enabled && !p->contact_host)
        p->contact_host = phone_contact_host(local.sin_addr, p->local_port);

    // The probe's own port is a temporary one picked by the kernel, so local_port replaces it.
    p->local_addr = local;
    p->local_addr.sin_port = htons(static_cast<uint16_t>(p->local_port));
    return 0;
}

void phone_keepalive(phone *p) {
    if (p) p->last_activity = ktimer_seconds();
}

int phone_check_keepalive(void *arg) {
    auto *p = static_cast<phone *>(arg);
    if (!p) return 1;
    if (gi_no_keepalive) {
        LOG("no keepalive!");
        return 1;
    }
    time_t now = ktimer_seconds();
    // With keepalive_exp at 30 and the last activity at 100, a tick at 129 does nothing and one at
    // 130 sends.
    if (now - p->last_activity < keepalive_exp) {
        LOG("no need to keepalive!");
        return 1;
    }
    LOG("UDP keepalive!");
    klist *sockets = loop_sockets(p);
    resolver *r = loop_resolver(p);
    // Returning before last_activity is set leaves the keepalive due on the next tick.
    if (!sockets) {
        LOG("no socket registry for the keepalive");
        return 1;
    }
    for (klist_node *gn = p->groups.head; gn; gn = gn->next) {
        auto *g = static_cast<group *>(gn->item);
        for (klist_node *an = g->aliases.head; an; an = an->next) {
            auto *a = static_cast<alias *>(an->item);
            if (a->server.empty()) continue;
            std::string host;
            int port = SIP_DEFAULT_PORT;
            if (phone_split_host_port(a->server, &host, &port) < 0) {
                LOG("bad server address: %s", a->server.c_str());
                continue;
            }
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(static_cast<uint16_t>(port));
            if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1)
                (void)ksock_sendto(sockets, p->sip_socket, KEEPALIVE_DATA, KEEPALIVE_LENGTH,
                                   reinterpret_cast<const sockaddr *>(&to), sizeof to);
            else if (r)
                (void)ksock_dns_sendto(sockets, p->sip_socket, KEEPALIVE_DATA, KEEPALIVE_LENGTH,
                                       host.c_str(), port, r);
        }
    }
    // The wait starts again even when an alias was skipped or a send failed, so the next round is
    // keepalive_exp seconds away.
    p->last_activity = now;
    return 1;
}
