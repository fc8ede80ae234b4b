// The real daemon with its SIP carried through a relay: Debian's SOCKS 5
// server (danted) with UDP ASSOCIATE and user name and password, and the
// tests' own relay for the private method. Registration reaches Kamailio
// through each, and the relay going away ends the daemon with status -1.

#include <fstream>
#include <string>

#include "../kamailio/kamailio_registrar.h"
#include "../relay/dante.h"
#include "../relay/test_relay.h"
#include "daemon.h"

namespace {

using itest::process;
using itest::temp_dir;
using relaytest::dante;
using relaytest::DANTED;
using relaytest::free_tcp_port;
using relaytest::RELAY_PASSWORD;
using relaytest::RELAY_USER;

class relay_wire : public ::testing::Test {
  protected:
    temp_dir dir;
    kamtest::registrar kam;
    process daemon;

    void SetUp() override {
        if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
        ASSERT_FALSE(dir.path.empty());
        // The Via carries the advertised address, the relay server's
        // address with the daemon's data port, and a REGISTER asks for no
        // rport: answers must go back to where the requests came from (the
        // relay's side of the association).
        kam.force_rport = true;
        ASSERT_TRUE(kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", dir / "kamailio"))
            << kam.log();
    }

    void start_daemon(const std::vector<std::string> &relay_args) {
        std::ofstream(dir / "syscfg.conf") << "";
        std::vector<std::string> argv = {
            FXSIPD_BIN,      "--ui", "/tmp/ui%d", "--mg", "/tmp/mg%d", "-s",
            kam.host_port(), "-u",   "1001",      "-l",   "1001",      "-p",
            "secret1001",    "-e",   "300"};
        argv.insert(argv.end(), relay_args.begin(), relay_args.end());
        ASSERT_TRUE(
            daemon.start(argv, dir / "fxsipd.log", dir.path, {"FXSIPD_SYSCFG=/tmp/syscfg.conf"}));
    }

    // The data socket's port (mapped) and BND.PORT of the association
    // (bound) as the daemon logged them ("udp bind succeed: address:data
    // port/BND.PORT"); -1 when not there.
    struct ports {
        int mapped = -1, bound = -1;
    };
    static ports association(const std::string &out) {
        const std::string mark = "udp bind succeed: ";
        const size_t at = out.find(mark);
        if (at == std::string::npos) return {};
        const size_t colon = out.find(':', at + mark.size());
        const size_t slash = out.find('/', at + mark.size());
        if (colon == std::string::npos || slash == std::string::npos) return {};
        return {std::atoi(out.c_str() + colon + 1), std::atoi(out.c_str() + slash + 1)};
    }

    // The registrar's binding for 1001 at the relay's address; "" when none.
    std::string binding(int timeout_ms) {
        for (int waited = 0; waited < timeout_ms; waited += 100) {
            const std::string dump = kam.ul_dump();
            const size_t at = dump.find("sip:1001@127.0.0.1:");
            if (at != std::string::npos)
                return dump.substr(at, dump.find_first_of("\r\n ", at) - at);
            kamtest::short_wait(100);
        }
        return {};
    }
};

} // namespace

TEST_F(relay_wire, registration_through_dante_and_its_loss_ends_the_daemon) {
    if (access(DANTED, X_OK) != 0) GTEST_SKIP() << "danted is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "danted's user table needs a private mount namespace";
    dante socks;
    ASSERT_TRUE(socks.start(dir.path)) << kamtest::read_text(dir / "out") << socks.log();
    itest::ui_peer ui(dir / "ui0");
    itest::stream_listener mg(dir / "mg0");
    start_daemon({"--relay-server", "127.0.0.1", "--relay-port", std::to_string(socks.port),
                  "--relay-user", RELAY_USER, "--relay-passwd", RELAY_PASSWORD});

    EXPECT_TRUE(ui.expect("^SVRD[0-9]+", nullptr, 30000)) << daemon.output() << socks.log();
    const std::string out = daemon.output();
    EXPECT_NE(out.find("using the simple auth method"), std::string::npos);
    EXPECT_EQ(out.find(RELAY_PASSWORD), std::string::npos) << "the relay password is never logged";
    // The Contact is the relay server's address with the daemon's data
    // port, not danted's own end of the association (BND.PORT).
    const ports p = association(out);
    ASSERT_GT(p.mapped, 0) << out;
    ASSERT_NE(p.mapped, p.bound) << out;
    EXPECT_EQ(binding(5000), "sip:1001@127.0.0.1:" + std::to_string(p.mapped)) << kam.ul_dump();
    EXPECT_TRUE(socks.logged(" 127.0.0.1." + std::to_string(p.bound) + " -> ", 5000))
        << socks.log();
    // The SIP went through dante, logged in as the relay user, both ways.
    EXPECT_TRUE(socks.logged("udp/udpassociate -: username%fxrelay@", 5000)) << socks.log();
    EXPECT_TRUE(socks.logged("udp/udpreply -: 127.0.0.1." + std::to_string(kam.port), 5000))
        << socks.log();

    // The relay goes away: the next keep-alive round ends the daemon.
    socks.stop();
    EXPECT_EQ(daemon.wait_exit(90000), 255) << daemon.output();
}

TEST_F(relay_wire, private_method_scrambles_sip_to_the_relay) {
    relaytest::test_relay relay;
    relay.user = "fxuser";
    relay.password = "kpx-secret";
    relay.start();
    itest::ui_peer ui(dir / "ui0");
    itest::stream_listener mg(dir / "mg0");
    start_daemon({"--relay-server", "localhost:" + std::to_string(relay.tcp_port), "--relay-user",
                  "fxuser", "--relay-passwd", "kpx-secret", "--relay-encrypt"});

    EXPECT_TRUE(ui.expect("^SVRD[0-9]+", nullptr, 30000)) << daemon.output();
    const ports p = association(daemon.output());
    EXPECT_EQ(p.bound, relay.udp_port()) << daemon.output();
    ASSERT_GT(p.mapped, 0) << daemon.output();
    EXPECT_NE(p.mapped, p.bound) << daemon.output();
    EXPECT_EQ(binding(5000), "sip:1001@127.0.0.1:" + std::to_string(p.mapped)) << kam.ul_dump();
    const relaytest::test_relay::seen seen = relay.record();
    EXPECT_EQ(seen.method_selection, std::string("\x05\x02\xA5\x02", 4));
    bool forwarded_register = false;
    for (const std::string &p : seen.forwarded)
        forwarded_register |= p.rfind("REGISTER sip:", 0) == 0;
    EXPECT_TRUE(forwarded_register);
    for (const std::string &d : seen.client_datagrams)
        EXPECT_EQ(d.find("REGISTER"), std::string::npos) << "payloads travel scrambled";
    EXPECT_EQ(daemon.output().find("kpx-secret"), std::string::npos);
    EXPECT_GE(seen.control_keepalives, 1);

    relay.go_away();
    EXPECT_EQ(daemon.wait_exit(90000), 255) << daemon.output();
}

TEST_F(relay_wire, no_relay_server_to_bind_ends_the_daemon_at_start) {
    const int port = free_tcp_port(); // nothing listens there
    start_daemon({"--relay-server", "127.0.0.1:" + std::to_string(port) + ",no-such-host.invalid",
                  "--relay-user", "u", "--relay-passwd", "p"});
    EXPECT_EQ(daemon.wait_exit(30000), 255) << daemon.output();
    EXPECT_NE(daemon.output().find("cannot bind relay socket!"), std::string::npos);
}
