// The real daemon with a real STUN server (Debian's stund): nothing
// registers before the first Binding Response, then the account registers
// with Kamailio under the mapped address. Once on loopback, once behind a
// NAT made of network namespaces and nftables masquerade, where the mapped
// address and port differ from the local ones.

#include <fstream>
#include <string>

#include "../kamailio/kamailio_registrar.h"
#include "daemon.h"
#include "nat_network.h"

namespace {

using itest::in_netns;
using itest::nat_network;
using itest::process;
using itest::temp_dir;

// An absolute path, so SetUp can test it with access() and skip when stund is absent.
constexpr const char *STUND = "/usr/sbin/stund";

// Each test starts Kamailio and stund first, sets sip_port, opens the ui0 and mg0 peers, and only
// then starts the daemon. The results are read from Kamailio's location dump and from the order of
// lines in the daemon's log.
class stun : public ::testing::Test {
  protected:
    // Declared first and so destroyed last: the processes below keep their logs and files in it.
    temp_dir dir;
    kamtest::registrar kam;
    process stund;
    process daemon;
    // Must be set before start_daemon, which passes it on unchecked as --lport.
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
        // Waits for the alternate port's line, such as "Opened port 3479", so that a started
        // process alone does not count as success.
        return stund.start({STUND, "-v", "-h", primary, "-a", alternate, "-p", std::to_string(port),
                            "-o", std::to_string(alt_port)},
                           dir / "stund.log") &&
               stund.wait_for("Opened port " + std::to_string(alt_port), 5000);
    }

    void start_daemon(const std::vector<std::string> &prefix, const std::string &server,
                      const std::string &stun_server) {
        // The temporary stream closes at once, so the empty file exists before the daemon starts.
        // The daemon is given /tmp paths while the files lie in dir, whose path goes to
        // daemon.start for that reason.
        std::ofstream(dir / "syscfg.conf") << "";
        // A prefix such as nsenter comes before the daemon's own command line; an empty one runs
        // it directly.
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
        // Counts only the pauses: 5000 ms means up to 50 dumps, and the time the dumps take comes
        // on top.
        for (int waited = 0; waited < timeout_ms; waited += 100) {
            if (kam.ul_dump().find(contact) != std::string::npos) return true;
            kamtest::short_wait(100);
        }
        return false;
    }

    // The first REGISTER comes after the first answer's "NAT IP:".
    void expect_register_after_stun(const std::string &nat_ip) {
        // One snapshot for every search, so that the offsets can be compared.
        const std::string out = daemon.output();
        const size_t answered = out.find("NAT IP:" + nat_ip);
        const size_t first_register = out.find("\nREGISTER sip:");
        ASSERT_NE(answered, std::string::npos) << out;
        ASSERT_NE(first_register, std::string::npos) << out;
        EXPECT_LT(answered, first_register);
        // A missing request gives npos, the largest size_t, so this check fails then too.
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
    // Nothing translates on loopback, so the mapped port is the local one.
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
    // Set before start_kamailio, which starts kam.
    kam.also_listen = nat_network::SERVER_ADDR;
    {
        // A child inherits its parent's network namespace, so both servers have to be started
        // within this block.
        in_netns there(net.outside);
        ASSERT_TRUE(there.ok);
        ASSERT_TRUE(start_kamailio()) << kam.log();
        ASSERT_TRUE(start_stund(nat_network::SERVER_ADDR, nat_network::SERVER_ADDR2, 3478, 3479))
            << stund.output();
    }
    // A fixed port, because the check of the inside address below looks for 5062.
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
    // net is local to the test and goes before the fixture's members, so the processes are stopped
    // here, while the namespaces still exist.
    daemon.stop();
    kam.stop();
    stund.stop();
}
