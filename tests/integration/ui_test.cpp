// The UI link of the real daemon: greetings on every line in each dialect,
// the texts of lifting and putting down the handset, and the CCP state
// reports, with stand-in UI sockets (and the linesim tool) on each line.

#include <arpa/inet.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <vector>

#include "daemon.h"

#include "../common/udp_peers.h"

namespace {

using itest::process;
using itest::temp_dir;
using itest::ui_peer;

using fxtest::free_udp_port;
using fxtest::silent_udp_peer;

std::string with_nul(const std::string &s) {
    return s + std::string(1, '\0');
}

struct dialect {
    const char *name;
    const char *option; // nullptr for the default dialect
};
constexpr dialect dialects[] = {{"default", nullptr}, {"old", "--oldui"}, {"ccp", "--newui"}};

// The daemon with two lines, each with its media stand-in and UI socket,
// in a directory that the daemon sees as /tmp.
class ui_daemon : public ::testing::Test {
  protected:
    static constexpr int LINES = 2;
    temp_dir dir;
    silent_udp_peer registrar; // takes the REGISTERs, never answers: lines stay unregistered
    process mg;
    process daemon;
    std::vector<std::unique_ptr<ui_peer>> uis;

    void SetUp() override { SKIP_WITHOUT_PRIVATE_TMP(); }

    void start(const char *dialect_option, bool bind_uis = true) {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_GT(registrar.port, 0);
        std::vector<std::string> mg_argv = {FXSIPD_MGSIM};
        for (int k = 0; k < LINES; ++k)
            mg_argv.push_back(dir / ("mg" + std::to_string(k)));
        ASSERT_TRUE(mg.start(mg_argv, dir / "mgsim.log"));
        for (int k = 0; k < LINES; ++k)
            ASSERT_TRUE(mg.wait_for("listening .*mg" + std::to_string(k))) << mg.output();
        if (bind_uis) {
            for (int k = 0; k < LINES; ++k) {
                uis.push_back(std::make_unique<ui_peer>(dir / (".ippui" + std::to_string(k))));
                ASSERT_GE(uis.back()->fd, 0);
            }
        }
        std::vector<std::string> argv = {FXSIPD_BIN,
                                         "-s",
                                         "127.0.0.1:" + std::to_string(registrar.port),
                                         "-u",
                                         "1001",
                                         "--lport",
                                         std::to_string(free_udp_port())};
        if (dialect_option) argv.push_back(dialect_option);
        ASSERT_TRUE(daemon.start(argv, dir / "fxsipd.log", dir.path));
    }

    // The daemon's UI socket of line k, as the stand-in UI addresses it.
    std::string daemon_ui(int k) const { return dir / (".ippui_cli" + std::to_string(k)); }

    void ui_sends(int k, const std::string &text) {
        ASSERT_TRUE(uis[static_cast<size_t>(k)]->send_to(daemon_ui(k), text)) << strerror(errno);
    }

    // Takes messages of line k until one equals expected; the ones before
    // it (registration notices and the like) are passed over.
    void expect_message(int k, const std::string &expected, int timeout_ms = 10000) {
        std::string all;
        const long end = itest::now_ms() + timeout_ms;
        std::string d;
        while (itest::now_ms() < end) {
            if (!uis[static_cast<size_t>(k)]->recv(d, static_cast<int>(end - itest::now_ms())))
                break;
            if (d == expected) return;
            all += "[" + d + "] ";
        }
        FAIL() << "line " << k << " waited for [" << expected << "], got " << all << "\n"
               << daemon.output();
    }
};

} // namespace

TEST_F(ui_daemon, default_dialect_greets_every_line_with_rsip) {
    start(nullptr);
    for (int k = 0; k < LINES; ++k) {
        SCOPED_TRACE("line " + std::to_string(k));
        expect_message(k, "RSIP"); // four bytes, no NUL
    }
}

TEST_F(ui_daemon, ccp_dialect_greets_every_line_with_start_in_progress) {
    start("--newui");
    for (int k = 0; k < LINES; ++k) {
        SCOPED_TRACE("line " + std::to_string(k));
        expect_message(k, "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n");
    }
}

TEST_F(ui_daemon, old_dialect_sends_no_greeting) {
    start("--oldui");
    // The first message a line gets is the answer to lifting its handset.
    for (int k = 0; k < LINES; ++k) {
        SCOPED_TRACE("line " + std::to_string(k));
        // Lift until the daemon's socket exists and the line answers.
        std::string d;
        bool got = false;
        for (int attempt = 0; attempt < 100 && !got; ++attempt) {
            (void)uis[static_cast<size_t>(k)]->send_to(daemon_ui(k), "hd");
            got = uis[static_cast<size_t>(k)]->recv(d, 200);
        }
        ASSERT_TRUE(got) << daemon.output();
        EXPECT_EQ(d, with_nul("hu"));
    }
}

TEST_F(ui_daemon, hook_on_and_off_texts_in_each_dialect) {
    struct hook_case {
        const char *option;
        std::vector<std::string> lift; // in order, the first may follow other notices
        std::vector<std::string> hang;
    };
    const hook_case cases[] = {
        {nullptr, {"idle", "bz"}, {"ss", "idle", "SCRI", "LED:OFF"}},
        {"--newui",
         {"STATE CCP/1.0\nphone-state: DIAL-ERROR\nreason: NOT LOGIN\n\n\n"},
         {"STATE CCP/1.0\nphone-state: IDLE-ERROR\npending: \n\n\n"}},
    };
    for (const hook_case &c : cases) {
        SCOPED_TRACE(c.option ? c.option : "default");
        daemon.stop();
        mg.stop();
        uis.clear();
        start(c.option);
        for (int k = 0; k < LINES; ++k) {
            SCOPED_TRACE("line " + std::to_string(k));
            expect_message(k,
                           c.option ? "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n" : "RSIP");
            ui_sends(k, "hd");
            for (const std::string &m : c.lift)
                expect_message(k, with_nul(m));
            ui_sends(k, "hu");
            for (const std::string &m : c.hang)
                expect_message(k, with_nul(m));
        }
    }
}

TEST_F(ui_daemon, odd_ui_datagrams_leave_the_line_working) {
    start(nullptr);
    expect_message(0, "RSIP");
    const std::string odd[] = {std::string(),
                               std::string("\0\xff\x01", 3),
                               std::string(65000, 'A'),
                               std::string(3000, '\n'),
                               "DISPATCH",
                               "RPID",
                               "MSG"};
    for (const std::string &d : odd)
        ui_sends(0, d);
    ui_sends(0, "hd");
    expect_message(0, with_nul("bz"));
    ui_sends(0, "hu");
    expect_message(0, with_nul("LED:OFF"));
    EXPECT_TRUE(daemon.running());
}

TEST_F(ui_daemon, linesim_script_drives_a_line) {
    // linesim is the UI of line 0; the test's own socket serves line 1.
    ASSERT_FALSE(dir.path.empty());
    const std::string script = dir / "line0.script";
    {
        std::ofstream f(script);
        f << "# the greeting, then lift and hang up while unregistered\n"
             "expect ^STATE CCP/1.0\\nphone-state: START-IN-PROGRESS\\n$ 10000\n"
             "key lift\n"
             "expect ^STATE CCP/1.0\\nphone-state: DIAL-ERROR\\nreason: NOT LOGIN\\n 5000\n"
             "key hang\n"
             "expect phone-state: IDLE-ERROR\\npending: \\n 5000\n"
             "absent phone-state: DIAL 200\n";
    }
    ASSERT_FALSE(HasFatalFailure());
    uis.push_back(nullptr);
    uis.push_back(std::make_unique<ui_peer>(dir / ".ippui1"));
    process sim;
    ASSERT_TRUE(sim.start(
        {FXSIPD_LINESIM, "--ui", dir / ".ippui0", "--daemon", daemon_ui(0), "--script", script},
        dir / "linesim.log"));
    ASSERT_TRUE(sim.wait_for("listening on")) << sim.output();
    start("--newui", false);
    EXPECT_EQ(sim.wait_exit(30000), 0) << sim.output() << "\n" << daemon.output();
    expect_message(1, "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n");
}
