// A NAT made of network namespaces for the wire tests: the daemon's inside
// namespace, a router masquerading with nftables, and the outside one where
// the servers live; and a guard that puts the calling thread in one of them.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace itest {

// Runs a shell command; true when it exits 0.
inline bool sh(const std::string &cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Three namespaces: the daemon's inside one, a router masquerading every
// datagram from inside to source port 40000 of its outside address, and
// the outside one with the STUN server and Kamailio.
struct nat_network {
    std::string inside, router, outside;
    bool ok = false;
    static constexpr const char *INSIDE_ADDR = "192.0.2.2";
    static constexpr const char *PUBLIC_ADDR = "198.51.100.1";
    static constexpr const char *SERVER_ADDR = "198.51.100.2";
    static constexpr const char *SERVER_ADDR2 = "198.51.100.3";
    static constexpr int MAPPED_PORT = 40000;

    nat_network() {
        const std::string id = std::to_string(getpid());
        inside = "fxsi" + id;
        router = "fxsr" + id;
        outside = "fxso" + id;
        const std::string vi = "fvi" + id, vri = "fvri" + id, vo = "fvo" + id, vro = "fvro" + id;
        const std::string cmds[] = {
            "ip netns add " + inside,
            "ip netns add " + router,
            "ip netns add " + outside,
            "ip link add " + vi + " netns " + inside + " type veth peer name " + vri + " netns " +
                router,
            "ip link add " + vo + " netns " + outside + " type veth peer name " + vro + " netns " +
                router,
            "ip -n " + inside + " addr add " + INSIDE_ADDR + "/24 dev " + vi,
            "ip -n " + inside + " link set lo up",
            "ip -n " + inside + " link set " + vi + " up",
            "ip -n " + inside + " route add default via 192.0.2.1",
            "ip -n " + router + " addr add 192.0.2.1/24 dev " + vri,
            "ip -n " + router + " addr add " + PUBLIC_ADDR + "/24 dev " + vro,
            "ip -n " + router + " link set " + vri + " up",
            "ip -n " + router + " link set " + vro + " up",
            "ip netns exec " + router + " sysctl -w net.ipv4.ip_forward=1",
            "ip -n " + outside + " addr add " + SERVER_ADDR + "/24 dev " + vo,
            "ip -n " + outside + " addr add " + SERVER_ADDR2 + "/24 dev " + vo,
            "ip -n " + outside + " link set lo up",
            "ip -n " + outside + " link set " + vo + " up",
            "ip netns exec " + router + " nft add table ip nat",
            "ip netns exec " + router +
                " nft 'add chain ip nat post { type nat hook postrouting priority 100 ; }'",
            "ip netns exec " + router + " nft add rule ip nat post oifname " + vro +
                " meta l4proto udp masquerade to :" + std::to_string(MAPPED_PORT),
        };
        for (const std::string &c : cmds)
            if (!sh(c)) return;
        ok = true;
    }
    ~nat_network() {
        for (const std::string &ns : {inside, router, outside})
            (void)sh("ip netns del " + ns);
    }
};

// The calling thread inside a named namespace while it lives (what it
// starts stays there).
struct in_netns {
    int home = -1;
    bool ok = false;
    explicit in_netns(const std::string &name) {
        home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok = home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
    }
    ~in_netns() {
        if (home >= 0) {
            (void)setns(home, CLONE_NEWNET);
            close(home);
        }
    }
};

} // namespace itest
