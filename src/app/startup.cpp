#include "app/startup.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <string>
#include <sys/socket.h>

#include "app/app.h"
#include "media/mgcli.h"
#include "model/alias.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "net/phone_addr.h"
#include "net/relay.h"
#include "net/stun.h"
#include "net/transport.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "runtime/strf.h"
#include "runtime/unique_fd.h"
#include "sip/register.h"
#include "ui/uitrans.h"

namespace {

// Why phone_create_socket failed.
std::string g_socket_failure;

// Keeps why the SIP socket cannot be had; -1.
int socket_failed(std::string why) {
    // A later success does not clear this text, so it has meaning only after a failure.
    g_socket_failure = std::move(why);
    return -1;
}

// The plain UDP SIP socket bound to local_addr; -1 when it cannot be had.
int open_sip_socket(phone *p) {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        const int error = errno;
        LOG("socket create error:%m");
        return socket_failed(std::string("socket create error: ") + strerror(error));
    }
    int priority = PHONE_SOCKET_PRIORITY;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) < 0)
        LOG("setsockopt SO_PRIORITY error:%m");
    int rcvbuf = PHONE_SOCKET_RCVBUF;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) < 0)
        LOG("setsockopt SO_RCVBUF error:%m");
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &p->local_addr.sin_addr, address, sizeof address);
    LOG("%s:%d", address, ntohs(p->local_addr.sin_port));
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&p->local_addr), sizeof p->local_addr) <
        0) {
        const int error = errno;
        LOG("socket bind error:%m");
        return socket_failed(
            strf("cannot bind %s:%d: %s", address, ntohs(p->local_addr.sin_port), strerror(error)));
    }
    return fd.release();
}

} // namespace

int phone_create_socket(phone *p, klist *sockets) {
    if (!p || !sockets) return -1;
    int fd = -1;
    if (p->relay) {
        fd = relay_socket_no(p->relay);
        // The answer goes into a local first, so a failing relay leaves the phone's own address
        // untouched.
        sockaddr_in mapped{};
        socklen_t length = sizeof mapped;
        if (relay_getsockname(p->relay, reinterpret_cast<sockaddr *>(&mapped), &length) < 0) {
            LOG("relay getsockname error");
            return socket_failed("the relay gives no mapped address");
        }
        p->local_addr = mapped;
        // The port is in network order in the address but in host order here: bytes 0x13 0xC4
        // become 5060.
        p->local_port = ntohs(mapped.sin_port);
        p->contact_host = phone_contact_host(mapped.sin_addr, p->local_port);
    } else {
        fd = open_sip_socket(p);
        if (fd < 0) return -1;
    }

    // Zero keeps the system's default. This runs for the relay's socket as well as for an own one.
    if (gi_tos != 0) {
        int tos = gi_tos;
        if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) < 0)
            LOG("setsockopt IP_TOS error:%m");
    }
    p->sip_socket = fd;
    (void)ksock_register(sockets, fd, transport_send, transport_recv, transport_error, p);

    // A line whose UI link fails does not fail the call, since the SIP socket is already in place.
    for (klist_node *n = p->groups.head; n; n = n->next)
        (void)group_connect_ui(static_cast<group *>(n->item));
    return 0;
}

int phone_set_timer(phone *p, ktimer *timers) {
    if (!p || !timers) return -1;
    // keepalive_exp is in seconds and the timer in milliseconds: 30 gives 30000.
    if (ktimer_set(timers, keepalive_exp * 1000, phone_check_keepalive, p) < 0) {
        LOG("set timer error!");
        return -1;
    }

    if (p->stun_server) {
        // Registrations, subscriptions and media connections wait for the
        // first STUN answer (stun_filter_response).
        if (ktimer_set(timers, STUN_FIRST_INTERVAL_MS, phone_stun, p) < 0) {
            LOG("set timer error!");
            return -1;
        }
    } else {
        for (klist_node *n = p->groups.head; n; n = n->next) {
            auto *g = static_cast<group *>(n->item);
            // The first failure ends the start: a group whose media link fails is not registered,
            // and later groups are not reached. Subscriptions are tried only with mwi on.
            if (group_connect_mg(g, timers) < 0 || group_register(g, timers) < 0 ||
                (p->mwi != 0 && group_subscriber(g, timers) < 0)) {
                LOG("set timer error!");
                return -1;
            }
        }
    }

    // Needed with or without STUN, so it stands after both branches.
    if (p->relay && ktimer_set(timers, RELAY_KEEPALIVE_MS, phone_relay, p) < 0) {
        LOG("set timer error!");
        return -1;
    }
    return 0;
}

std::string phone_socket_failure() {
    return g_socket_failure;
}

void phone_start_accounts(phone *p, ktimer *timers) {
    // Unlike the loop in phone_set_timer, a failed step here skips neither the group's other steps
    // nor the later groups.
    for (klist_node *n = p->groups.head; n; n = n->next) {
        auto *g = static_cast<group *>(n->item);
        if (p->mwi != 0) (void)group_subscriber(g, timers);
        (void)group_connect_mg(g, timers);
        (void)group_register(g, timers);
    }
}

int group_connect_ui(group *g) {
    if (!g) return -1;
    int result = 0;
    for (klist_node *n = g->lines.head; n; n = n->next)
        if (line_connect_ui(static_cast<line *>(n->item)) < 0) result = -1;
    return result;
}

int group_connect_mg(group *g, ktimer *timers) {
    if (!g) return -1;
    // Once -1, the result stays -1 whatever later lines return; a group without lines gives 0.
    int result = 0;
    for (klist_node *n = g->lines.head; n; n = n->next)
        if (line_connect_mg(static_cast<line *>(n->item), timers) < 0) result = -1;
    return result;
}

int group_register(group *g, ktimer *timers) {
    if (!g) return -1;
    // Returns 0 because phone_set_timer would take -1 as a failed start.
    if (gi_p2p == 2) return 0;
    if (gi_mul_svr) {
        int result = 0;
        for (klist_node *n = g->aliases.head; n; n = n->next)
            if (alias_register(static_cast<alias *>(n->item), timers) < 0) result = -1;
        return result;
    }
    // The later aliases are backups of the first one.
    auto *a = static_cast<alias *>(klist_first(&g->aliases));
    // A group without aliases has nothing to register and counts as success.
    if (!a) return 0;
    // Starts from the configured expiry again, before the timer that registers can run.
    a->current_expires = a->expires;
    if (ktimer_set(timers, 0, alias_register_timer, a) < 0) return -1;
    if (gi_reg_mode && ktimer_set(timers, 1000, alias_options_timer, a) < 0) return -1;
    return 0;
}

// Does not look at mwi itself; the callers test it first.
int group_subscriber(group *g, ktimer *timers) {
    if (!g) return -1;
    int result = 0;
    for (klist_node *n = g->aliases.head; n; n = n->next)
        if (alias_subscriber(static_cast<alias *>(n->item), timers) < 0) result = -1;
    return result;
}
