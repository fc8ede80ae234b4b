// Loopback UDP helpers shared by the tests: a free port for a daemon's own
// socket and a peer that takes datagrams and never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ports.h"

namespace fxtest {

// A UDP socket bound to 127.0.0.1 on a kernel-chosen port that never
// answers: a SIP server or registrar that stays silent. port is 0 when the
// socket could not be made.
struct silent_udp_peer {
    int fd = -1;
    int port = 0;
    silent_udp_peer() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~silent_udp_peer() {
        if (fd >= 0) close(fd);
    }
    silent_udp_peer(const silent_udp_peer &) = delete;
    silent_udp_peer &operator=(const silent_udp_peer &) = delete;
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

// A port on 127.0.0.1 for a daemon or peer that binds it itself, held for
// this process with the three above it (ports.h: free for UDP and TCP, and
// never handed to anyone else meanwhile); -1 when none.
inline int free_udp_port() {
    return reserve_port_block();
}

} // namespace fxtest
