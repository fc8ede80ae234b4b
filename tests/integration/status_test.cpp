// What the daemon tells those who run it: the status file a device's web
// page reads, and the service manager's readiness, status and watchdog
// notifications on a stand-in notify socket.

#include <csignal>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../common/udp_peers.h"
#include "../kamailio/kamailio_registrar.h"
#include "daemon.h"

namespace {

using itest::process;
using itest::stream_listener;
using itest::temp_dir;
using itest::ui_peer;

// The daemon with one line (stand-in UI and media process) and the
// account 1001 at registrar_port, in a directory it sees as /tmp.
class status : public ::testing::Test {
  protected:
    temp_dir dir;
    process daemon;
    std::unique_ptr<ui_peer> ui;
    std::unique_ptr<stream_listener> mg;

    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        ASSERT_FALSE(dir.path.empty());
        ui = std::make_unique<ui_peer>(dir / "ui0");
        mg = std::make_unique<stream_listener>(dir / "mg0");
        ASSERT_GE(ui->fd, 0);
        ASSERT_GE(mg->fd, 0);
    }

    void start(int registrar_port, const std::vector<std::string> &options,
               std::vector<std::string> env = {}) {
        std::ofstream(dir / "syscfg.conf") << "";
        env.push_back("FXSIPD_SYSCFG=/tmp/syscfg.conf");
        std::vector<std::string> argv = {
            FXSIPD_BIN,  "--lport",   std::to_string(fxtest::free_udp_port()),
            "--ui",      "/tmp/ui%d", "--mg",
            "/tmp/mg%d", "-s",        "127.0.0.1:" + std::to_string(registrar_port),
            "-u",        "1001",      "-l",
            "1001",      "-p",        "secret1001",
            "-e",        "60"};
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_TRUE(daemon.start(argv, dir / "fxsipd.log", dir.path, env));
    }

    // The status file once every pattern matches it (one KEY=VALUE line
    // each), else what it held last.
    std::string status_file_with(const std::vector<std::string> &patterns, int timeout_ms) {
        const long end = itest::now_ms() + timeout_ms;
        std::string text;
        while (itest::now_ms() < end) {
            text = itest::read_file(dir / "status");
            bool all = !text.empty();
            for (const std::string &p : patterns)
                all = all && std::regex_search(text, std::regex("(^|\n)" + p + "\n"));
            if (all) return text;
            kamtest::short_wait(50);
        }
        return text;
    }
};

} // namespace

// Registered at a real registrar: the file shows the account, the line and
// the counters, and follows the registration when it ends at the stop.
TEST_F(status, the_status_file_follows_the_registration) {
    kamtest::registrar kam;
    if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
    ASSERT_TRUE(kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", dir / "kamailio"))
        << kam.log();
    start(kam.port, {"--status-file", "/tmp/status"});
    const std::string server = "127\\.0\\.0\\.1:" + std::to_string(kam.port);
    const std::vector<std::string> registered = {"ACCOUNT1_NUMBER=1001",
                                                 "ACCOUNT1_SERVER=" + server,
                                                 "ACCOUNT1_STATE=registered",
                                                 "ACCOUNT1_REFRESH=[0-9]+",
                                                 "LINE1_STATE=[A-Z_]+",
                                                 "LINE1_CALL_PARTY=",
                                                 "LINE1_WAITING=",
                                                 "LINE1_MEDIA=(up|down)",
                                                 "ACCOUNTS=1",
                                                 "LINES=1",
                                                 "RECEIVED=[1-9][0-9]*",
                                                 "REFUSED_SCAN=0",
                                                 "REFUSED_SPAM=0",
                                                 "REFUSED_UNTRUSTED=0",
                                                 "LOG_LEFT_OUT=0",
                                                 "CALLS_IN=0",
                                                 "CALLS_OUT=0"};
    const std::string text = status_file_with(registered, 15000);
    for (const std::string &p : registered)
        EXPECT_TRUE(std::regex_search(text, std::regex("(^|\n)" + p + "\n"))) << p << "\n" << text;
    EXPECT_EQ(text.find("secret1001"), std::string::npos);
    EXPECT_FALSE(std::ifstream(dir / "status.tmp").good()) << "the temporary file is renamed";
}

// READY=1 with the first STATUS once start-up is done, WATCHDOG=1 at half of
// WATCHDOG_USEC while the loop turns, STOPPING=1 at SIGTERM.
TEST_F(status, the_service_manager_hears_ready_watchdog_and_stopping) {
    fxtest::silent_udp_peer server;
    ASSERT_GT(server.port, 0);
    ui_peer manager(dir / "notify");
    ASSERT_GE(manager.fd, 0);
    start(server.port, {}, {"NOTIFY_SOCKET=/tmp/notify", "WATCHDOG_USEC=400000"});
    std::vector<std::string> seen;
    ASSERT_TRUE(
        manager.expect("^READY=1\nSTATUS=0 of 1 accounts registered, 0 calls$", &seen, 15000))
        << daemon.output();
    for (int beats = 0; beats < 3; ++beats)
        EXPECT_TRUE(manager.expect("^WATCHDOG=1$", &seen, 5000)) << beats;
    kill(daemon.pid, SIGTERM);
    EXPECT_TRUE(manager.expect("^STOPPING=1$", &seen, 5000));
    EXPECT_EQ(daemon.wait_exit(5000), 0);
}
