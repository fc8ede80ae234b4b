// The real daemon registers its account with a real registrar (Kamailio on
// a loopback port), answers the digest challenge, tells the line's UI,
// refreshes the binding before it expires, and unregisters and registers
// again on the line's ":logout" and ":login".

#include <csignal>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../kamailio/kamailio_registrar.h"
#include "daemon.h"

namespace {

using itest::process;
using itest::temp_dir;
using itest::ui_peer;

class registration : public ::testing::Test {
  protected:
    temp_dir dir;
    kamtest::registrar kam;
    process daemon;
    int sip_port = -1;

    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", dir / "kamailio"))
            << kam.log();
    }

    // The daemon with one line and the account 1001 at the registrar
    // (named host, 127.0.0.1 by default).
    void start(const std::string &expires, const std::string &host = "127.0.0.1") {
        sip_port = kamtest::free_udp_port();
        std::ofstream(dir / "syscfg.conf") << "";
        const std::string registrar = host + ":" + std::to_string(kam.port);
        ASSERT_TRUE(daemon.start({FXSIPD_BIN, "--lport", std::to_string(sip_port), "--ui",
                                  "/tmp/ui%d", "--mg", "/tmp/mg%d", "-s", registrar, "-u", "1001",
                                  "-l", "1001", "-p", "secret1001", "-e", expires},
                                 dir / "fxsipd.log", dir.path, {"FXSIPD_SYSCFG=/tmp/syscfg.conf"}));
    }

    // True once the daemon has sent at least n REGISTER requests.
    bool registers_sent(int n, int timeout_ms) {
        for (int waited = 0; waited < timeout_ms; waited += 50) {
            const std::string out = daemon.output();
            int count = 0;
            for (size_t at = out.find("\nREGISTER sip:"); at != std::string::npos;
                 at = out.find("\nREGISTER sip:", at + 1))
                ++count;
            if (count >= n) return true;
            kamtest::short_wait(50);
        }
        return false;
    }

    bool unbound_in_registrar(int timeout_ms) {
        const std::string ours = "sip:1001@127.0.0.1:" + std::to_string(sip_port);
        for (int waited = 0; waited < timeout_ms; waited += 50) {
            if (kam.ul_dump().find(ours) == std::string::npos) return true;
            kamtest::short_wait(50);
        }
        return false;
    }

    bool bound_in_registrar(int timeout_ms) {
        const std::string ours = "sip:1001@127.0.0.1:" + std::to_string(sip_port);
        for (int waited = 0; waited < timeout_ms; waited += 50) {
            if (kam.ul_dump().find(ours) != std::string::npos) return true;
            kamtest::short_wait(50);
        }
        return false;
    }
};

} // namespace

TEST_F(registration, the_account_registers_and_the_line_hears_of_it) {
    ui_peer ui(dir / "ui0");
    itest::stream_listener mg(dir / "mg0"); // the line's media process, silent
    ASSERT_GE(ui.fd, 0);
    ASSERT_GE(mg.fd, 0);
    start("20");
    std::vector<std::string> seen;
    EXPECT_TRUE(ui.expect("^SVRD[0-9]+", &seen, 15000)) << daemon.output();
    EXPECT_TRUE(bound_in_registrar(5000)) << kam.ul_dump() << daemon.output();
    EXPECT_EQ(daemon.output().find("secret1001"), std::string::npos)
        << "the password is never logged";

    // Granted 20 s: the refresh comes after 10 s, is challenged again
    // and accepted: two more REGISTERs, and the binding stays.
    EXPECT_TRUE(registers_sent(4, 20000)) << daemon.output();
    EXPECT_TRUE(bound_in_registrar(5000)) << kam.ul_dump();
    EXPECT_TRUE(daemon.running());
}

TEST_F(registration, logout_and_login_from_the_line) {
    ui_peer ui(dir / "ui0");
    itest::stream_listener mg(dir / "mg0");
    ASSERT_GE(ui.fd, 0);
    ASSERT_GE(mg.fd, 0);
    start("300");
    ASSERT_TRUE(ui.expect("^SVRD[0-9]+", nullptr, 15000)) << daemon.output();
    ASSERT_TRUE(bound_in_registrar(5000)) << kam.ul_dump();

    // ":logout" unregisters the account: the binding goes, the line hears it.
    ASSERT_TRUE(ui.send_to(dir / ".ippui_cli0", ":logout"));
    EXPECT_TRUE(ui.expect("^logout", nullptr, 15000)) << daemon.output();
    EXPECT_TRUE(unbound_in_registrar(5000)) << kam.ul_dump();

    // ":login" registers it again.
    ASSERT_TRUE(ui.send_to(dir / ".ippui_cli0", ":login"));
    EXPECT_TRUE(ui.expect("^SVRD[0-9]+", nullptr, 15000)) << daemon.output();
    EXPECT_TRUE(bound_in_registrar(5000)) << kam.ul_dump();
}

// SIGTERM stops the daemon cleanly: the binding goes from the registrar,
// the socket files the daemon bound go from its /tmp, and it exits with 0.
TEST_F(registration, sigterm_unregisters_and_exits_zero) {
    ui_peer ui(dir / "ui0");
    itest::stream_listener mg(dir / "mg0");
    ASSERT_GE(ui.fd, 0);
    ASSERT_GE(mg.fd, 0);
    start("300");
    ASSERT_TRUE(ui.expect("^SVRD[0-9]+", nullptr, 15000)) << daemon.output();
    ASSERT_TRUE(bound_in_registrar(5000)) << kam.ul_dump();
    struct stat st {};
    ASSERT_EQ(stat((dir / ".ippui_cli0").c_str(), &st), 0);

    ASSERT_EQ(kill(daemon.pid, SIGTERM), 0);
    EXPECT_EQ(daemon.wait_exit(10000), 0) << daemon.output();
    const std::string out = daemon.output();
    EXPECT_NE(out.find("Terminated: unregistering 1 contact(s), then stopping"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Expires: 0"), std::string::npos) << out;
    EXPECT_TRUE(unbound_in_registrar(2000)) << kam.ul_dump();
    EXPECT_NE(stat((dir / ".ippui_cli0").c_str(), &st), 0) << "the UI socket file is removed";
    EXPECT_NE(stat((dir / ".mg_cli0").c_str(), &st), 0) << "the media socket file is removed";
}

// A registrar named localhost resolves from the hosts file (no DNS query
// would answer it here) and the account registers.
TEST_F(registration, a_registrar_named_localhost_registers) {
    ui_peer ui(dir / "ui0");
    itest::stream_listener mg(dir / "mg0");
    ASSERT_GE(ui.fd, 0);
    ASSERT_GE(mg.fd, 0);
    start("300", "localhost");
    EXPECT_TRUE(ui.expect("^SVRD[0-9]+", nullptr, 15000)) << daemon.output();
    EXPECT_TRUE(bound_in_registrar(5000)) << kam.ul_dump() << daemon.output();
    EXPECT_EQ(daemon.output().find("resolve timeout"), std::string::npos) << daemon.output();
}
