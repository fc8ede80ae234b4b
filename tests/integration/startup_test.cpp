// Start-up of the real daemon: the command line and the configuration store,
// the configuration summary, the fatal exits (status 255) and the halt wait
// after the other start-up failures, and an idle loop that sleeps.

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.h"

#include "../common/udp_peers.h"

namespace {

using itest::process;
using itest::stream_listener;
using itest::temp_dir;
using itest::ui_peer;

using fxtest::free_udp_port;
using fxtest::silent_udp_peer;

// CPU time (user + system) of a process in clock ticks, -1 when unknown.
long cpu_ticks(pid_t pid) {
    // The second field of this file is the program name in brackets, which may itself hold blanks
    // or brackets. Splitting the whole text at blanks would then shift every later field, so the
    // search is for the last closing bracket and the split starts behind it.
    const std::string stat = itest::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1;
    // Two characters on from the bracket, past it and one blank, stands field 3. From "7 (a b) S 1
    // ..." the stream gets "S 1 ...".
    std::istringstream in(stat.substr(end + 2));
    std::string field;
    long utime = -1, stime = -1;
    // The counter starts at 3 to keep the kernel's own numbering, in which user time is field 14
    // and system time field 15. If the text ends earlier, at least one of the two stays -1 and so
    // does the result.
    for (int i = 3; in >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// The daemon in a directory it sees as /tmp, with stand-in UI sockets and
// media listeners for `lines` lines at /tmp/ui%d and /tmp/mg%d.
class startup : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so the directory, declared first, outlives the
    // process and the sockets placed in it.
    temp_dir dir;
    silent_udp_peer server; // the SIP server; it never answers
    process daemon;
    std::vector<std::unique_ptr<ui_peer>> uis;
    std::vector<std::unique_ptr<stream_listener>> mgs;

    void SetUp() override { SKIP_WITHOUT_PRIVATE_TMP(); }

    // Call this before start(): the daemon looks for both sockets of a line as it starts. The
    // helper returns void because the ASSERT macros need that; a failure in one leaves the helper,
    // not the calling test.
    void stand_ins(int lines) {
        ASSERT_FALSE(dir.path.empty());
        for (int k = 0; k < lines; ++k) {
            uis.push_back(std::make_unique<ui_peer>(dir / ("ui" + std::to_string(k))));
            mgs.push_back(std::make_unique<stream_listener>(dir / ("mg" + std::to_string(k))));
            ASSERT_GE(uis.back()->fd, 0);
            ASSERT_GE(mgs.back()->fd, 0);
        }
    }

    // One directory has two names here: the log is opened under its real path, while options and
    // environment must use /tmp, the name the daemon knows. The port option goes in ahead of the
    // caller's options, even when those make the daemon ignore it.
    void start(std::vector<std::string> options, const std::vector<std::string> &env = {}) {
        ASSERT_GT(server.port, 0);
        std::vector<std::string> argv = {FXSIPD_BIN, "--lport", std::to_string(free_udp_port())};
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_TRUE(daemon.start(argv, dir / "fxsipd.log", dir.path, env));
    }

    // A configuration store file in the daemon's /tmp.
    std::string store(const std::string &content) {
        // The unnamed stream is closed at the end of this statement, so the content is in the file
        // before the daemon can read it. A second call replaces the content.
        std::ofstream(dir / "syscfg.conf") << content;
        return "FXSIPD_SYSCFG=/tmp/syscfg.conf";
    }
};

const std::vector<std::string> PATTERNS = {"--ui", "/tmp/ui%d", "--mg", "/tmp/mg%d"};

// The left side is taken by value, so PATTERNS itself stays as it is. A braced list cannot be an
// operand of +, which is why the tests spell out the vector type on the right.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST_F(startup, two_lines_give_the_configuration_summary) {
    stand_ins(2);
    start(PATTERNS + std::vector<std::string>{"-s", server.address(), "-u", "1001", "-l", "alice",
                                              "-p", "pw-not-for-logs", "-n", "Alice"},
          {store("")});
    ASSERT_TRUE(daemon.wait_for("Display = Alice")) << daemon.output();
    const std::string out = daemon.output();
    // An entry that ends in a newline also pins the end of the value: the one for the Stun Server
    // passes only if nothing follows the equals sign. The -1 values are timings that neither the
    // options nor the empty store set.
    const std::string summary[] = {
        "Server =" + server.address(),
        "Domain =127.0.0.1\n",
        "Proxy Server = " + server.address(),
        "Stun Server =\n",
        "Dial Digits =1001\n",
        "User Name = alice\n",
        "t1=-1 t2=-1 iv_ts=-1 non_iv_ts=-1 unanswer_exp=180000",
    };
    for (const std::string &line : summary) {
        SCOPED_TRACE(line);
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    // One match per pattern is enough, so the summary may name either of the two lines.
    for (const char *re :
         {"UI =/tmp/ui[01]\n", "MG =/tmp/mg[01]\n", "Client =/tmp/.ippui_cli[01]\n"})
        EXPECT_TRUE(std::regex_search(out, std::regex(re))) << re << "\n" << out;
    EXPECT_EQ(out.find("pw-not-for-logs"), std::string::npos) << "the password is never shown";
    EXPECT_EQ(itest::read_file(daemon.log_path).find('\033'), std::string::npos)
        << "no colour when standard error is not a terminal";
    EXPECT_EQ(itest::read_file("/proc/" + std::to_string(daemon.pid) + "/cmdline")
                  .find("pw-not-for-logs"),
              std::string::npos)
        << "the password is blanked in the argument vector";
    // This also backs the search of the argument vector above: a process that has ended shows an
    // empty one, in which no password would be found either.
    EXPECT_TRUE(daemon.running());
}

TEST_F(startup, idle_loop_sleeps_in_poll) {
    stand_ins(2);
    start(PATTERNS + std::vector<std::string>{"-s", server.address(), "-u", "1001"}, {store("")});
    ASSERT_TRUE(daemon.wait_for("Display = ")) << daemon.output();
    // The first reading is taken only after the summary is out, so the work of starting up does
    // not count as idle time.
    const long before = cpu_ticks(daemon.pid);
    ASSERT_GE(before, 0);
    const long start_ms = itest::now_ms();
    // Let it idle for a while; a spinning loop would burn the whole time.
    while (itest::now_ms() - start_ms < 1500)
        usleep(100000);
    const long used = cpu_ticks(daemon.pid) - before;
    const long ticks = sysconf(_SC_CLK_TCK);
    // With 100 ticks a second the limit is 50 ticks, half a second of CPU time, in a window of 1.5
    // s; a loop that never slept would use about 150.
    EXPECT_LT(used, ticks / 2) << "CPU ticks while idle: " << used;
    // For a process that is gone cpu_ticks() gives -1, the difference turns negative and the limit
    // above holds, so the daemon must also be seen running.
    EXPECT_TRUE(daemon.running());
}

TEST_F(startup, configuration_store_gives_timing_and_line_keys) {
    stand_ins(1);
    // The order of these lines matters: the malformed one is the 14th, counting the comment at the
    // top, and the test expects that number in the message. A line added above it changes the
    // number.
    const std::string env = store("# the device's settings\n"
                                  "RETRANSMIT_T1=300\n"
                                  "RETRANSMIT_T2=fast\n"
                                  "SIP_CONTACT0_EXPIRED=5 minutes\n"
                                  "INVITE_TS_EXP=60\n"
                                  "UNANSWER_EXP=10\n"
                                  "SIP_GROUP_NUM=1\n"
                                  "SIP_REGISTRAR=" +
                                  server.address() +
                                  "\n"
                                  "SIP_LINE0_UI=/tmp/ui0\n"
                                  "SIP_LINE0_MG=/tmp/mg0\n"
                                  "SIP_CONTACT0_GROUP=0\n"
                                  "SIP_CONTACT0_DIAL_DIGITS=2002\n"
                                  "SIP_CONTACT0_PASSWD=store-secret\n"
                                  "not a key line\n");
    start({"--syscfg"}, {env});
    ASSERT_TRUE(daemon.wait_for("Display = ")) << daemon.output();
    const std::string out = daemon.output();
    // The numbers trace back to the store: 300 is taken as it stands, "fast" falls back to 4000,
    // 60 seconds become 60000 ms, and 10 seconds come out as 32000, not 10000. No key sets
    // non_iv_ts, so it stays -1.
    EXPECT_NE(out.find("t1=300 t2=4000 iv_ts=60000 non_iv_ts=-1 unanswer_exp=32000"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Dial Digits =2002\n"), std::string::npos) << out;
    EXPECT_NE(out.find("UI =/tmp/ui0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("/tmp/syscfg.conf:14: not a KEY=VALUE line, skipped"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("store-secret"), std::string::npos);
    // Bad numbers name their key and the fallback, once each.
    for (const char *line : {"configuration key RETRANSMIT_T2 is not a number: 4000 used",
                             "configuration key SIP_CONTACT0_EXPIRED is not a number: 300 used",
                             "option --lport is not used with --syscfg: the key SIP_LOCAL_PORT "
                             "gives this setting"}) {
        SCOPED_TRACE(line);
        const size_t at = out.find(line);
        EXPECT_NE(at, std::string::npos) << out;
        // The second search starts one character after the first hit. Had there been no hit, at +
        // 1 wraps round to 0 and the whole text is searched again without result, so only the
        // check above fails.
        EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "reported once";
    }
}

TEST_F(startup, peer_to_peer_mode_tells_the_first_line_it_is_ready) {
    stand_ins(2);
    start(PATTERNS + std::vector<std::string>{"--p2p"}, {store(""), "FXSIPD_IFACE=lo"});
    ASSERT_TRUE(daemon.wait_for("Display = P2P")) << daemon.output();
    EXPECT_NE(daemon.output().find("Server =127.0.0.1\n"), std::string::npos) << daemon.output();
    bool told = false;
    // Either line may be the one that is told. Once one has been, the || skips the wait for the
    // next; if none is, the loop takes up to 3 s a line.
    for (auto &ui : uis)
        told = told || ui->expect("^SVRD2", nullptr, 3000);
    EXPECT_TRUE(told) << daemon.output();
}

// Peer-to-peer lines register nowhere: no line is greeted with "service
// lost" (RSIP), and one is told that no registration is needed.
TEST_F(startup, peer_to_peer_lines_are_never_told_service_is_lost) {
    stand_ins(2);
    start(PATTERNS + std::vector<std::string>{"--p2p"}, {store(""), "FXSIPD_IFACE=lo"});
    ASSERT_TRUE(daemon.wait_for("send msg:SVRD2")) << daemon.output();
    // Every greeting left before that notice: what each line holds now is
    // all it was told.
    std::vector<std::string> seen;
    std::string d;
    // A line counts as read out once nothing has arrived for 500 ms.
    for (auto &ui : uis)
        while (ui->recv(d, 500))
            seen.emplace_back(d.c_str()); // without the terminating NUL
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "SVRD2"), 1) << daemon.output();
    // With a start position of 0, rfind can match only at the very beginning, so this tests the
    // prefix and gives 0 exactly when the text starts with RSIP.
    for (const std::string &text : seen)
        EXPECT_NE(text.rfind("RSIP", 0), 0u) << text;
}

TEST_F(startup, fatal_start_up_failures_exit_with_255) {
    struct row {
        const char *what;
        int lines; // stand-ins present
        std::vector<std::string> options;
        const char *message;
    };
    const row rows[] = {
        {"no line", 0, PATTERNS + std::vector<std::string>{"-s", "127.0.0.1", "-u", "1"},
         "line create error, no line created!"},
        {"relay cannot bind", 2,
         PATTERNS + std::vector<std::string>{"-s", "127.0.0.1", "-u", "1", "--relay-server",
                                             "127.0.0.1", "--relay-port", "1"},
         "cannot bind relay socket!"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets a directory of its own, so neither sockets nor log output of the row
        // before can decide its result.
        temp_dir d;
        ASSERT_FALSE(d.path.empty());
        std::vector<std::unique_ptr<ui_peer>> ui;
        std::vector<std::unique_ptr<stream_listener>> mg;
        for (int k = 0; k < r.lines; ++k) {
            ui.push_back(std::make_unique<ui_peer>(d / ("ui" + std::to_string(k))));
            mg.push_back(std::make_unique<stream_listener>(d / ("mg" + std::to_string(k))));
        }
        std::ofstream(d / "syscfg.conf") << "";
        process p;
        std::vector<std::string> argv = {FXSIPD_BIN};
        argv.insert(argv.end(), r.options.begin(), r.options.end());
        ASSERT_TRUE(p.start(argv, d / "fxsipd.log", d.path, {"FXSIPD_SYSCFG=/tmp/syscfg.conf"}));
        EXPECT_EQ(p.wait_exit(20000), 255) << p.output();
        EXPECT_NE(p.output().find(r.message), std::string::npos) << p.output();
    }
}

// With no line found, the daemon names what it looked for.
TEST_F(startup, no_line_names_the_paths_probed_for_line_0) {
    std::ofstream(dir / "syscfg.conf") << "";
    // One socket is there and one is not, so the message must report each by itself; with both
    // missing, a mix-up of the two would not show.
    stream_listener mg(dir / "mg0"); // the media process is there, the UI process is not
    process p;
    ASSERT_TRUE(p.start(
        {FXSIPD_BIN, "--ui", "/tmp/ui%d", "--mg", "/tmp/mg%d", "-s", "127.0.0.1", "-u", "1"},
        dir / "fxsipd.log", dir.path, {"FXSIPD_SYSCFG=/tmp/syscfg.conf"}));
    EXPECT_EQ(p.wait_exit(20000), 255) << p.output();
    EXPECT_NE(p.output().find("line create error, no line created!\n"), std::string::npos);
    EXPECT_NE(p.output().find("probed for line 0: media process socket /tmp/mg0 (found), UI "
                              "process socket /tmp/ui0 (missing); start them before the daemon"),
              std::string::npos)
        << p.output();
}

TEST_F(startup, other_start_up_failures_wait_idle_until_stopped) {
    struct row {
        const char *what;
        std::vector<std::string> options;
        const char *message;
    };
    // The SIP port is taken (by a socket of this test).
    silent_udp_peer taken;
    ASSERT_GT(taken.port, 0);
    const std::string port = std::to_string(taken.port);
    const row rows[] = {
        {"no server", PATTERNS + std::vector<std::string>{"-u", "1001"}, "server not set!"},
        {"no dial digits", PATTERNS + std::vector<std::string>{"-s", "127.0.0.1"},
         "no dial digits!"},
        {"SIP port taken",
         PATTERNS + std::vector<std::string>{"-s", "127.0.0.1", "-u", "1001", "--lport", port},
         "the SIP socket cannot be had: cannot bind 127.0.0.1:"},
    };
    stand_ins(1);
    // The row must stay a reference: the log name below is made from its distance to the start of
    // the array, 1 for the second row, which a copy would not have.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        process p;
        std::vector<std::string> argv = {FXSIPD_BIN};
        argv.insert(argv.end(), r.options.begin(), r.options.end());
        // A log of its own: the previous run's must not answer for this one.
        const std::string log = dir / ("fxsipd-" + std::to_string(&r - rows) + ".log");
        ASSERT_TRUE(p.start(argv, log, dir.path, {store("")}));
        // The text waited for is the end of the last line, so the copy of the output taken next
        // already holds the earlier messages.
        ASSERT_TRUE(p.wait_for("the daemon stays idle until it is stopped")) << p.output();
        const std::string out = p.output();
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
        EXPECT_NE(out.find("App init error!"), std::string::npos) << out;
        // The last line says what happened, in plain words.
        const std::regex last("start-up failed: [^\n]*" + std::string(r.message).substr(0, 10) +
                              "[^\n]*; the daemon stays idle until it is stopped\n$");
        // The pattern takes only the first ten characters of the message, such as "server not",
        // which hold nothing special to a regular expression. The $ at its end demands that no
        // output follows.
        EXPECT_TRUE(std::regex_search(out, last)) << out;
        // Here -1 means that the time ran out with the process still alive, so it cannot be
        // confused with the exit status 255 of the fatal failures.
        EXPECT_EQ(p.wait_exit(500), -1) << "still alive in the halt wait";
        EXPECT_TRUE(p.running());
        // Stopped, it ends at once with status 0.
        kill(p.pid, SIGTERM);
        EXPECT_EQ(p.wait_exit(5000), 0) << p.output();
    }
    EXPECT_EQ(taken.port, std::stoi(port)) << "the test's socket kept its port";
}

// A second daemon for a line that a running daemon serves leaves the line
// to it; a socket file that nobody answers at is taken over.
TEST_F(startup, a_live_ui_socket_is_refused_and_a_stale_one_taken_over) {
    stand_ins(1);
    // A stale socket file where the daemon binds its end of the UI link.
    {
        ui_peer stale(dir / ".ippui_cli0");
        ASSERT_GE(stale.fd, 0);
        // Closing the descriptor does not remove the name of a Unix socket. What remains is a file
        // at which nobody listens, as a killed daemon would leave it.
        close(stale.fd);
        stale.fd = -1;
        stale.path = ""; // the file stays
    }
    start(PATTERNS + std::vector<std::string>{"-s", server.address(), "-u", "1001"}, {store("")});
    ASSERT_TRUE(daemon.wait_for("create socket [0-9]+ with /tmp/.ippui_cli0")) << daemon.output();
    ASSERT_TRUE(uis[0]->expect("^RSIP", nullptr, 5000)) << daemon.output();

    process second;
    // The second daemon gets a free SIP port of its own, so the UI socket is the one thing the two
    // compete for. It reads the store file already written for the first.
    ASSERT_TRUE(
        second.start({FXSIPD_BIN, "--lport", std::to_string(free_udp_port()), "--ui", "/tmp/ui%d",
                      "--mg", "/tmp/mg%d", "-s", server.address(), "-u", "1002"},
                     dir / "second.log", dir.path, {"FXSIPD_SYSCFG=/tmp/syscfg.conf"}));
    ASSERT_TRUE(second.wait_for("/tmp/.ippui_cli0 is in use by a running process"))
        << second.output();
    EXPECT_NE(second.output().find("the line is refused"), std::string::npos) << second.output();
    // No socket may be created even for a moment, as that would mean replacing the file through
    // which the first daemon is reached.
    EXPECT_EQ(second.output().find("create socket"), std::string::npos) << second.output();
    kill(second.pid, SIGTERM);
    // Status 0 also shows that a refused line is not one of the fatal exits: the process was still
    // waiting when the signal came.
    EXPECT_EQ(second.wait_exit(5000), 0) << second.output();

    // The first daemon still has its UI link: a hook-off reaches it.
    std::string dummy;
    while (uis[0]->recv(dummy, 200)) {
    }
    // The message is addressed by path, so it reaches whoever holds the socket file now. Had the
    // second daemon replaced it, the first would not log the hook-off.
    ASSERT_TRUE(uis[0]->send_to(dir / ".ippui_cli0", "hd"));
    EXPECT_TRUE(daemon.wait_for("receive ui: hd", 5000)) << daemon.output();
    EXPECT_TRUE(daemon.running());
}

TEST_F(startup, help_and_version_answer_and_exit_zero) {
    struct row {
        const char *option;
        const char *expected;
    };
    // The string literals around FXSIPD_VERSION are joined at compile time, so this row also
    // expects a newline right after the version.
    const row rows[] = {
        {"--help", "Usage: "},
        {"-h", "Usage: "},
        {"--version", "fxsipd " FXSIPD_VERSION "\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.option);
        process p;
        // Skipping two characters turns "--help" into help.log; for "-h" nothing is left and the
        // log is just ".log", still a name of its own. No private directory is passed, so the
        // store is named by its real path, and that file does not exist: these options must answer
        // without it.
        ASSERT_TRUE(p.start({FXSIPD_BIN, r.option}, dir / (std::string(r.option + 2) + ".log"), "",
                            {"FXSIPD_SYSCFG=" + (dir / "none.conf")}));
        EXPECT_EQ(p.wait_exit(10000), 0) << p.output();
        // Before anything else: the first line of the output.
        EXPECT_EQ(p.output().rfind(r.expected, 0), 0u) << p.output();
    }
}
