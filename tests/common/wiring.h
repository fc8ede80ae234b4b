// The daemon's wiring for the tests: app_wire() puts the daemon's operation
// tables in force; wire_upcalls and wire_sessions put them in force with the
// entries that change replaces (recorders, stand-ins). Every fixture that
// replaces an entry calls app_wire() again when it ends. Below: the phone's
// SIP socket for tests that look at what the transport sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "app/wiring.h"
#include "model/ops.h"
#include "model/phone.h"
#include "net/transport.h"
#include "runtime/ksock.h"

template <typename Change> void wire_upcalls(Change change) {
    upcall_ops ops = app_upcalls;
    change(ops);
    upcall_ops_set(&ops);
}

template <typename Change> void wire_sessions(Change change) {
    session_ops ops = app_sessions;
    change(ops);
    session_ops_set(&ops);
}

// A phone that is only the loop context of the objects put below it (no SIP
// stack): for tests of a line on a socket registry of the test's own.
struct loop_phone {
    phone p{};
    explicit loop_phone(klist *sockets) {
        obj_header_set(p.hdr, "phone", nullptr, OBJ_MAGIC_INIT, nullptr);
        p.loop.sockets = sockets;
    }
    void adopt(obj_header &child) { child.parent = &p; }
};

// A loopback UDP socket (kernel-chosen port) as the phone's SIP socket, in a
// socket registry of its own that becomes the phone's loop registry: what
// the transport sends waits in the socket's queue (nothing is polled).
struct sip_socket_loop {
    klist sockets{};
    int fd = -1;

    bool attach(phone *p) {
        if (ksock_init_registry(&sockets) != 0) return false;
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
        if (ksock_register(&sockets, fd, transport_send, transport_recv, transport_error, p) != 0)
            return false;
        p->sip_socket = fd;
        p->loop.sockets = &sockets;
        return true;
    }
    ~sip_socket_loop() {
        klist_destroy(&sockets);
        if (fd >= 0) close(fd);
    }
    int queued() {
        ksock *s = ksock_find(&sockets, fd);
        return s ? s->send_queue.count : 0;
    }
};

// The first line of every message the transport logged as sent, in order.
inline std::vector<std::string> sent_first_lines(const std::vector<std::string> &log) {
    std::vector<std::string> out;
    for (const std::string &text : log) {
        if (text.find("Sending Message to ") == std::string::npos) continue;
        size_t start = text.find('\n');
        if (start == std::string::npos) continue;
        size_t end = text.find("\r\n", start + 1);
        out.push_back(text.substr(start + 1, end == std::string::npos ? end : end - start - 1));
    }
    return out;
}
