#include "app/startup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include "app/app.h"
#include "model/group.h"
#include "model/phone.h"
#include "model/settings.h"
#include "net/phone_addr.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "sipstack/c_owned.h"

// The SIP socket's callbacks belong to the SIP transport.
int transport_send(ksock *s);
int transport_recv(ksock *s);
int transport_error(ksock *s);

namespace {

// The plain UDP SIP socket bound to local_addr; -1 when it cannot be had.
int open_sip_socket(phone *p) {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        LOG("socket create error:%m");
        return -1;
    }
    int priority = PHONE_SOCKET_PRIORITY;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) < 0)
        LOG("setsockopt SO_PRIORITY error:%m");
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &p->local_addr.sin_addr, address, sizeof address);
    LOG("%s:%d", address, ntohs(p->local_addr.sin_port));
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&p->local_addr), sizeof p->local_addr) <
        0) {
        LOG("socket bind error:%m");
        return -1;
    }
    return fd.release();
}

} // namespace

int phone_create_socket(phone *p, klist *sockets) {
    if (!p || !sockets) return -1;
    int fd = -1;
    if (p->relay) {
        // This daemon has no relay client: with a relay configured there
        // is no SIP socket.
        LOG("relay client not available: no SIP socket");
        return -1;
    }
    fd = open_sip_socket(p);
    if (fd < 0) return -1;

    if (gi_tos != 0) {
        int tos = gi_tos;
        if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) < 0)
            LOG("setsockopt IP_TOS error:%m");
    }
    p->sip_socket = fd;
    (void)ksock_register(sockets, fd, transport_send, transport_recv, transport_error,
                         p->hdr.parent);

    for (klist_node *n = p->groups.head; n; n = n->next)
        (void)group_connect_ui(static_cast<group *>(n->item), sockets);
    return 0;
}

int phone_set_timer(phone *p, ktimer *timers) {
    if (!p || !timers) return -1;
    if (ktimer_set(timers, keepalive_exp * 1000, phone_check_keepalive, p) < 0) {
        LOG("set timer error!");
        return -1;
    }

    if (p->stun_server) {
        // This daemon has no STUN client: with a STUN server configured the
        // media connections, registrations and subscriptions do not start.
        LOG("stun client not available: no media connection, registration or subscription");
    } else {
        for (klist_node *n = p->groups.head; n; n = n->next) {
            auto *g = static_cast<group *>(n->item);
            if (group_connect_mg(g, timers) < 0 || group_register(g, timers) < 0 ||
                (p->mwi != 0 && group_subscriber(g, timers) < 0)) {
                LOG("set timer error!");
                return -1;
            }
        }
    }
    return 0;
}

klist *app_sockets_of(void *application) {
    return application ? &static_cast<app *>(application)->sockets : nullptr;
}

resolver *app_resolver_of(void *application) {
    return application ? &static_cast<app *>(application)->resolver : nullptr;
}
