// The real daemon with a real STUN server (Debian's stund): nothing
// registers before the first Binding Response, then the account registers
// with Kamailio under the mapped address. Once on loopback, once behind a
// NAT made of network namespaces and nftables masquerade, where the mapped
// address and port differ from the local ones.

#include <fcntl.h>
#include <sched.h>

#include <fstream>
#include <string>

#include "../kamailio/kamailio_registrar.h"
#include "daemon.h"

namespace {

using itest::process;
using itest::temp_dir;

constexpr const char *STUND = "/usr/sbin/stund";

// Runs a shell command; true when it exits 0.
bool sh(const std::string &cmd) {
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

class stun : public ::testing::Test {
  protected:
    temp_dir dir;
    kamtest::registrar kam;
    process stund;
    process daemon;
    int sip_port = -1;

    void SetUp() override {
        if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
        if (access(STUND, X_OK) != 0) GTEST_SKIP() << "stund is not installed";
        ASSERT_FALSE(dir.path.empty());
    }

    bool start_kamailio() {
        return kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", dir / "kamailio");
    }

    // stund on primary:port with its alternate address and port beside it.
    bool start_stund(const char *primary, const char *alternate, int port, int alt_port) {
        return stund.start({STUND, "-v", "-h", primary, "-a", alternate, "-p", std::to_string(port),
                            "-o", std::to_string(alt_port)},
                           dir / "stund.log") &&
               stund.wait_for("Opened port " + std::to_string(alt_port), 5000);
    }

    void start_daemon(const std::vector<std::string> &prefix, const std::string &server,
                      const std::string &stun_server) {
        std::ofstream(dir / "syscfg.conf") << "";
        std::vector<std::string> argv = prefix;
        const std::vector<std::string> rest = {FXSIPD_BIN,  "--lport",    std::to_string(sip_port),
                                               "--ui",      "/tmp/ui%d",  "--mg",
                                               "/tmp/mg%d", "-s",         server,
                                               "-x",        stun_server,  "-u",
                                               "1001",      "-l",         "1001",
                                               "-p",        "secret1001", "-e",
                                               "300"};
        argv.insert(argv.end(), rest.begin(), rest.end());
        ASSERT_TRUE(
            daemon.start(argv, dir / "fxsipd.log", dir.path, {"FXSIPD_SYSCFG=/tmp/syscfg.conf"}));
    }

    bool bound(const std::string &contact, int timeout_ms) {
        for (int waited = 0; waited < timeout_ms; waited += 100) {
            if (kam.ul_dump().find(contact) != std::string::npos) return true;
            kamtest::short_wait(100);
        }
        return false;
    }

    // The first REGISTER comes after the first answer's "NAT IP:".
    void expect_register_after_stun(const std::string &nat_ip) {
        const std::string out = daemon.output();
        const size_t answered = out.find("NAT IP:" + nat_ip);
        const size_t first_register = out.find("\nREGISTER sip:");
        ASSERT_NE(answered, std::string::npos) << out;
        ASSERT_NE(first_register, std::string::npos) << out;
        EXPECT_LT(answered, first_register);
        EXPECT_LT(out.find("stun msg sending!"), answered);
    }
};

} // namespace

TEST_F(stun, registers_only_after_the_binding_response_on_loopback) {
    ASSERT_TRUE(start_kamailio()) << kam.log();
    const int port = kamtest::free_udp_port();
    const int alt_port = kamtest::free_udp_port();
    ASSERT_TRUE(start_stund("127.0.0.1", "127.0.0.2", port, alt_port)) << stund.output();
    sip_port = kamtest::free_udp_port();
    itest::ui_peer ui(dir / "ui0");
    itest::stream_listener mg(dir / "mg0");
    start_daemon({}, kam.host_port(), "127.0.0.1:" + std::to_string(port));

    EXPECT_TRUE(ui.expect("^SVRD[0-9]+", nullptr, 20000)) << daemon.output();
    const std::string mapped = "127.0.0.1:" + std::to_string(sip_port);
    EXPECT_TRUE(bound("sip:1001@" + mapped, 5000)) << kam.ul_dump();
    expect_register_after_stun(mapped);
    EXPECT_NE(daemon.output().find("recv stun msg filtered!"), std::string::npos);
    EXPECT_TRUE(daemon.running());
}

TEST_F(stun, behind_a_nat_the_registrar_gets_the_mapped_contact) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    nat_network net;
    ASSERT_TRUE(net.ok) << "could not build the NAT namespaces";
    kam.also_listen = nat_network::SERVER_ADDR;
    {
        in_netns there(net.outside);
        ASSERT_TRUE(there.ok);
        ASSERT_TRUE(start_kamailio()) << kam.log();
        ASSERT_TRUE(start_stund(nat_network::SERVER_ADDR, nat_network::SERVER_ADDR2, 3478, 3479))
            << stund.output();
    }
    sip_port = 5062;
    itest::ui_peer ui(dir / "ui0");
    itest::stream_listener mg(dir / "mg0");
    const std::string server =
        std::string(nat_network::SERVER_ADDR) + ":" + std::to_string(kam.port);
    // Without a port the requests go to 3478.
    start_daemon({"nsenter", "--net=/run/netns/" + net.inside}, server, nat_network::SERVER_ADDR);

    EXPECT_TRUE(ui.expect("^SVRD[0-9]+", nullptr, 20000)) << daemon.output();
    const std::string mapped =
        std::string(nat_network::PUBLIC_ADDR) + ":" + std::to_string(nat_network::MAPPED_PORT);
    EXPECT_TRUE(bound("sip:1001@" + mapped, 5000)) << kam.ul_dump() << daemon.output();
    expect_register_after_stun(mapped);
    // The local address toward the server was the inside one.
    EXPECT_NE(daemon.output().find(std::string(nat_network::INSIDE_ADDR) + ":5062"),
              std::string::npos);
    daemon.stop();
    kam.stop();
    stund.stop();
}
