// Ports for the programs the tests start and tell which port to bind (the
// daemon, SIPp, Kamailio, baresip, dnsmasq, stund). A port that the kernel
// chose for a probe socket is free only until the probe closes: any other
// socket on the machine (a test's, a client's connect, another developer's
// suite) may be given it before the program binds it, and SIPp's RTP echo
// also binds the port two above its media port, which nobody checked.
// So these ports come from a range below the kernel's ephemeral range,
// which bind(0) and connect() never hand out, in aligned blocks of four;
// a block is held by an flock on a file in a directory that every test
// process of the machine shares, for as long as the process lives (each
// wire test runs in a process of its own), and is handed out only when
// each of its ports can be bound, UDP and TCP, at that moment.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fxtest {

// [PORTS_LOW, PORTS_HIGH): above SIPp's defaults (5060, 6000, control port
// 8888 and up), below baresip's RTP range of the softphone fixture
// (20000-32000) and the kernel's ephemeral range (32768 and up).
inline constexpr int PORTS_LOW = 10000;
inline constexpr int PORTS_HIGH = 20000;
inline constexpr int PORT_BLOCK = 4;
inline constexpr const char *PORT_LOCK_DIR = "/tmp/fxsipd-test-ports";

// True when port can be bound on 127.0.0.1 now, UDP and TCP (a socket on
// the wildcard address holding it counts too).
inline bool loopback_port_bindable(int port) {
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        if (!ok) return false;
    }
    return true;
}

// True when a UDP socket holds port on 127.0.0.1 (or the wildcard
// address): a program told to bind it has done so.
inline bool udp_port_taken(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool taken =
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

// The first port of a block of PORT_BLOCK ports held for this process;
// -1 when every block is taken.
inline int reserve_port_block() {
    (void)mkdir(PORT_LOCK_DIR, 01777);
    (void)chmod(PORT_LOCK_DIR, 01777); // shared by every user's tests
    constexpr int blocks = (PORTS_HIGH - PORTS_LOW) / PORT_BLOCK;
    std::random_device seed;
    const int start = static_cast<int>(seed() % blocks);
    for (int i = 0; i < blocks; ++i) {
        const int first = PORTS_LOW + ((start + i) % blocks) * PORT_BLOCK;
        const std::string lock = std::string(PORT_LOCK_DIR) + "/" + std::to_string(first);
        const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        bool free = true;
        for (int p = first; p < first + PORT_BLOCK && free; ++p)
            free = loopback_port_bindable(p);
        if (free) return first; // fd stays open: the lock lasts as long as the process
        close(fd);
    }
    return -1;
}

} // namespace fxtest
