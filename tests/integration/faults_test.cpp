// Faults around the daemon that it has to live through: the media process
// killed and started again during a call, a media address whose watch
// connection finds nobody, and a registrar that grants one second. Each
// runs the real daemon with the stand-ins (line_rig.h) and a SIPp peer.

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../kamailio/kamailio_registrar.h"
#include "line_rig.h"

namespace {

using itest::count_matches;
using itest::line_rig;
using itest::mgsim_proc;
using itest::now_ms;
using itest::process;
using itest::received;
using itest::sent;

bool long_run() {
    const char *v = std::getenv("FXSIPD_LONG");
    return v && std::string(v) == "1";
}

class faults : public ::testing::Test {
  protected:
    line_rig rig;
    process sipp;
    int sipp_port = -1;

    void SetUp() override { SKIP_WITHOUT_PRIVATE_TMP(); }

    // SIPp running scenario (a folder under tests/sipp/ or a file of the
    // test's directory) with its RTP echo; its screen and the messages
    // it traced in the story.
    bool start_sipp(const std::string &scenario, const std::vector<std::string> &more,
                    int timeout_s = 120) {
        const std::string log = rig.dir / "sipp.log";
        const std::string messages = rig.dir / "sipp-messages.log";
        const std::string errors = rig.dir / "sipp-errors.log";
        rig.show_in_story("sipp", log);
        rig.show_in_story("sipp messages", messages);
        rig.show_in_story("sipp errors", errors);
        std::vector<std::string> argv = {"-sf",
                                         scenario,
                                         "-rtp_echo",
                                         "-timeout",
                                         std::to_string(timeout_s),
                                         "-timeout_error",
                                         "-nostdin",
                                         "-trace_err",
                                         "-error_file",
                                         errors,
                                         "-trace_msg",
                                         "-message_file",
                                         messages};
        argv.insert(argv.end(), more.begin(), more.end());
        return itest::start_sipp(sipp, argv, log, &sipp_port);
    }

    std::vector<std::string> account(const std::string &expires) const {
        return {"-s", "127.0.0.1:" + std::to_string(sipp_port),
                "-u", "1001",
                "-l", "1001",
                "-p", "secret1001",
                "-e", expires};
    }
};

// The line lifts, dials 2001 and is answered.
const std::vector<std::string> dial_and_connect = {"key lift", "expect ^dl$", "key d 2001",
                                                   "expect ^CONNECTED$ 10000"};

} // namespace

// The media process dies during a call and comes back. The line
// reconnects a moment after it listens again; the call that lost its media
// still ends with a BYE when the line hangs up; the calls after the
// reconnection have their sessions and channels on the new media process,
// whose channels carry RTP both ways.
class media_restart : public faults {
  protected:
    mgsim_proc again; // the media process after the restart

    // Registered at SIPp (callee_answer: the REGISTER, then calls more
    // calls), a call up with RTP flowing, the media process killed.
    void call_then_kill_media(int calls) {
        const std::string folder = std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/callee_answer";
        ASSERT_TRUE(rig.start_standins()) << rig.story();
        ASSERT_TRUE(start_sipp(folder + "/scenario.xml", {"-m", std::to_string(calls + 1)}))
            << rig.story();
        ASSERT_TRUE(rig.start_daemon(account("3600"), kamtest::free_udp_port())) << rig.story();
        ASSERT_TRUE(rig.registered_and_media_up("^SVRD")) << rig.story();
        ASSERT_TRUE(rig.ui.say(dial_and_connect));
        ASSERT_TRUE(rig.mg.wait_flowing(25, 15000)) << rig.story();
        // Killed: no goodbye on any of its connections.
        kill(rig.mg.proc.pid, SIGKILL);
        ASSERT_GE(rig.mg.proc.wait_exit(5000), 0);
        ASSERT_TRUE(rig.daemon.wait_for("restart mg\\.\\.\\.\\.", 5000)) << rig.story();
    }

    // The same address served again, and the line connected to it.
    void restart_media() {
        rig.show_in_story("mgsim after the restart", rig.dir / "mgsim2.log");
        ASSERT_TRUE(again.start(rig.dir / "mg0", rig.dir / "mgsim2.log")) << rig.story();
        const long back = now_ms();
        // The line retries every second: 5 s is room for a loaded machine.
        ASSERT_TRUE(again.proc.wait_for("get description", 5000)) << rig.story();
        std::printf("reconnected %ld ms after the media process listened again (goal: about "
                    "1000)\n",
                    now_ms() - back);
    }

    // The channel on connection number of the new media process was
    // configured from the answer and switched on.
    void expect_configured(int number) {
        const std::string mg = again.proc.output();
        const std::string conn = "connection " + std::to_string(number) + ": ";
        EXPECT_TRUE(std::regex_search(mg, std::regex(conn + "open channel 1 -> channel 1")))
            << rig.story();
        EXPECT_TRUE(std::regex_search(mg, std::regex(conn + "set channel 1: codec ulaw")))
            << rig.story();
        EXPECT_TRUE(std::regex_search(mg, std::regex(conn + "channel 1 on"))) << rig.story();
    }
};

class media_restart_hang_up : public media_restart, public ::testing::WithParamInterface<bool> {};

TEST_P(media_restart_hang_up, the_call_ends_cleanly_and_the_next_call_has_media) {
    const bool hang_up_while_away = GetParam();
    call_then_kill_media(2);
    if (HasFatalFailure()) return;
    if (hang_up_while_away) {
        ASSERT_TRUE(rig.ui.say({"wait 1500", "key hang", "expect ^idle$"}));
        ASSERT_TRUE(rig.daemon.wait_for(sent("BYE sip:", "BYE"), 10000)) << rig.story();
    } else {
        ASSERT_TRUE(rig.ui.say({"wait 1500"}));
    }
    restart_media();
    if (HasFatalFailure()) return;
    if (!hang_up_while_away) {
        ASSERT_TRUE(rig.ui.say({"key hang", "expect ^idle$"}));
        ASSERT_TRUE(rig.daemon.wait_for(sent("BYE sip:", "BYE"), 10000)) << rig.story();
    }
    ASSERT_TRUE(rig.daemon.wait_for(received("SIP/2.0 200", "BYE"), 10000)) << rig.story();
    // The new media process never heard of the call that ended.
    EXPECT_FALSE(std::regex_search(again.proc.output(), std::regex("close channel|open channel")))
        << rig.story();

    // The next call: a new session and channel, configured, switched on,
    // RTP both ways.
    ASSERT_TRUE(rig.ui.say(dial_and_connect));
    const int second_call = again.wait_new_flowing(0, 25, 15000);
    ASSERT_GT(second_call, 0) << rig.story();
    expect_configured(second_call);
    ASSERT_TRUE(rig.ui.say({"key hang", "expect ^idle$"}));
    const itest::rtp_counts closed = again.wait_closed(second_call, 10000);
    EXPECT_GT(closed.sent, 0) << rig.story();
    EXPECT_GT(closed.received, 0) << rig.story();
    EXPECT_EQ(rig.ui.finish(), 0) << rig.story();
    EXPECT_EQ(sipp.wait_exit(30000), 0) << rig.story();

    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, sent("BYE sip:", "BYE")), 2) << rig.story();
    EXPECT_EQ(count_matches(again.proc.output(), "refused"), 0) << rig.story();
    EXPECT_EQ(count_matches(log, "restart mg\\.\\.\\.\\."), 1) << rig.story();
    EXPECT_TRUE(rig.daemon.running()) << rig.story();
}

INSTANTIATE_TEST_SUITE_P(hang_up, media_restart_hang_up, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "while_the_media_process_is_away"
                                                           : "after_it_is_back");
                         });

// A call waits while the call that lost its media is still up: the line
// hangs that one up and takes the waiting call, whose session on the new
// media process is its own, untouched by the end of the other.
TEST_F(media_restart, a_call_waiting_after_the_restart_keeps_its_session) {
    call_then_kill_media(1);
    if (HasFatalFailure()) return;
    restart_media();
    if (HasFatalFailure()) return;

    process caller;
    const std::string log = rig.dir / "caller.log";
    rig.show_in_story("sipp caller", log);
    int caller_port = -1;
    ASSERT_TRUE(itest::start_sipp(
        caller,
        {"-sf", std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/caller_waiting/first.xml",
         "-rtp_echo", "-s", "1001", "-m", "1", "-timeout", "60", "-timeout_error", "-nostdin",
         "127.0.0.1:" + std::to_string(rig.sip_port)},
        log, &caller_port))
        << rig.story();
    ASSERT_TRUE(
        rig.ui.say({"expect ^SCRI 2001 pending$ 10000", "key hang", "expect ^idle$", "key lift",
                    "expect ^dl$", "key flash", "expect ^callstate 2001,Caller,0$ 10000"}));
    const int waiting_call = again.wait_new_flowing(0, 25, 15000);
    ASSERT_GT(waiting_call, 0) << rig.story();
    expect_configured(waiting_call);
    // The caller hangs up after a few seconds.
    ASSERT_TRUE(rig.ui.say({"expect ^display CALL END$ 20000", "key hang", "expect ^idle$"}));
    EXPECT_EQ(rig.ui.finish(), 0) << rig.story();
    EXPECT_EQ(caller.wait_exit(30000), 0) << rig.story();
    EXPECT_EQ(sipp.wait_exit(30000), 0) << rig.story();
    const itest::rtp_counts counts = again.wait_closed(waiting_call, 10000);
    EXPECT_GT(counts.sent, 25) << rig.story();
    EXPECT_GT(counts.received, 25) << rig.story();
    EXPECT_EQ(count_matches(again.proc.output(), "refused"), 0) << rig.story();
    EXPECT_TRUE(rig.daemon.running()) << rig.story();
}

namespace {

// True when something accepts TCP connections at 127.0.0.1:port.
bool tcp_listener_at(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

} // namespace

// A media address written as an IPv4 address without a port: the watch
// connection goes to port 5060, where nothing listens. The first failure
// says why in one line; the retries every second that fail the same way
// add nothing to the log.
TEST_F(faults, a_watch_that_finds_nobody_says_why_once) {
    if (tcp_listener_at(5060)) GTEST_SKIP() << "something listens on TCP 127.0.0.1:5060 here";
    fxtest::silent_udp_peer server;
    ASSERT_GT(server.port, 0);
    ASSERT_TRUE(rig.start_standins()) << rig.story();
    // The line from the store: the command line would only take a socket
    // file as a line's media address.
    std::ofstream(rig.dir / "syscfg.conf") << "SIP_GROUP_NUM=1\n"
                                              "SIP_REGISTRAR="
                                           << server.address()
                                           << "\n"
                                              "SIP_LOCAL_PORT="
                                           << kamtest::free_udp_port()
                                           << "\n"
                                              "SIP_LINE0_UI=/tmp/ui0\n"
                                              "SIP_LINE0_MG=127.0.0.1\n"
                                              "SIP_CONTACT0_GROUP=0\n"
                                              "SIP_CONTACT0_DIAL_DIGITS=1001\n";
    ASSERT_TRUE(rig.daemon.start({FXSIPD_BIN, "--syscfg"}, rig.dir / "fxsipd.log", rig.dir.path,
                                 {"FXSIPD_SYSCFG=/tmp/syscfg.conf"}))
        << rig.story();
    ASSERT_TRUE(rig.daemon.wait_for("mg connect error!", 10000)) << rig.story();
    // Five more attempts, a second apart.
    usleep(5500 * 1000);
    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, "mg connect error!"), 1) << rig.story();
    EXPECT_EQ(count_matches(log, "mg connect error! line 1: connect error:Connection refused "
                                 "\\(127\\.0\\.0\\.1:5060\\); retrying every second"),
              1)
        << rig.story();
    EXPECT_EQ(count_matches(log, "connect error:"), 1) << rig.story();
    EXPECT_TRUE(rig.daemon.running()) << rig.story();
}

namespace {

// A field of /proc/<pid>/status in kB, -1 when absent.
long status_kb(pid_t pid, const std::string &field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

int open_fds(pid_t pid) {
    int n = 0;
    if (DIR *d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n - 2;
}

// An OPTIONS to the daemon's SIP port from a socket of the test: the
// milliseconds until its answer, -1 when none came within timeout_ms.
long options_round_trip(int daemon_port, int n, int timeout_ms) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof me;
    if (bind(fd, reinterpret_cast<sockaddr *>(&me), sizeof me) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&me), &len) != 0) {
        close(fd);
        return -1;
    }
    const std::string port = std::to_string(ntohs(me.sin_port));
    const std::string branch = "z9hG4bKprobe" + std::to_string(n);
    const std::string request = "OPTIONS sip:1001@127.0.0.1:" + std::to_string(daemon_port) +
                                " SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 127.0.0.1:" +
                                port + ";branch=" + branch +
                                "\r\n"
                                "Max-Forwards: 70\r\n"
                                "From: <sip:probe@127.0.0.1:" +
                                port + ">;tag=probe" + std::to_string(n) +
                                "\r\n"
                                "To: <sip:1001@127.0.0.1>\r\n"
                                "Call-ID: probe" +
                                std::to_string(n) +
                                "@127.0.0.1\r\n"
                                "CSeq: 1 OPTIONS\r\n"
                                "Content-Length: 0\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(daemon_port));
    const long start = now_ms();
    long took = -1;
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to) == static_cast<ssize_t>(request.size())) {
        const long end = start + timeout_ms;
        char buf[4096];
        while (took < 0 && now_ms() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(end - now_ms())) <= 0) break;
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got > 0 && std::string(buf, static_cast<size_t>(got)).rfind("SIP/2.0 ", 0) == 0 &&
                std::string(buf, static_cast<size_t>(got)).find(branch) != std::string::npos)
                took = now_ms() - start;
        }
    }
    close(fd);
    return took;
}

} // namespace

// A registrar that grants one second: the daemon refreshes every 10 s,
// the shortest interval it ever takes. While it goes on the loop keeps
// answering an OPTIONS and the line's lift and hang-up at once, the pace
// stays that, and after the first 40 s (when the transactions of the
// refreshes and of the OPTIONS probes, which the stack keeps 5 s and 32 s
// after their answers, have come to their steady number) the daemon's
// memory and descriptors stay where they are for the next 20 s (30
// minutes with FXSIPD_LONG=1).
TEST_F(faults, a_one_second_registration_is_refreshed_without_growth) {
    const int warm_s = 40;
    const int run_s = long_run() ? 1800 : 20;
    const std::string scenario =
        std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/registrar_one_second/scenario.xml";
    ASSERT_TRUE(rig.start_standins()) << rig.story();
    ASSERT_TRUE(start_sipp(scenario, {"-m", "1"}, warm_s + run_s + 120)) << rig.story();
    ASSERT_TRUE(rig.start_daemon(account("3600"), kamtest::free_udp_port())) << rig.story();
    ASSERT_TRUE(rig.registered_and_media_up("^SVRD")) << rig.story();
    const pid_t pid = rig.daemon.pid;

    const auto registers = [&] {
        return count_matches(rig.daemon.output(), sent("REGISTER sip:", "REGISTER"));
    };
    long rss_start = -1;
    int fds_start = -1, registers_start = 0;
    const long begin = now_ms();
    long start = -1, worst_options = 0, rss_max = 0;
    int probes = 0;
    while (start < 0 || now_ms() - start < run_s * 1000L) {
        const long took = options_round_trip(rig.sip_port, probes++, 2000);
        ASSERT_GE(took, 0) << "no answer to an OPTIONS within 2 s" << rig.story();
        worst_options = std::max(worst_options, took);
        if (probes % 5 == 0) {
            ASSERT_TRUE(
                rig.ui.say({"key lift", "expect ^dl$ 2000", "key hang", "expect ^idle$ 2000"}))
                << rig.story();
        }
        if (start < 0 && now_ms() - begin >= warm_s * 1000L) {
            start = now_ms();
            rss_start = status_kb(pid, "VmRSS");
            fds_start = open_fds(pid);
            registers_start = registers();
        }
        if (start >= 0) rss_max = std::max(rss_max, status_kb(pid, "VmRSS"));
        // linesim reads the line's messages while it waits (an "SVRD" per
        // refresh here), so that its socket's queue never fills.
        ASSERT_TRUE(rig.ui.say({"wait 1000"})) << rig.story();
        usleep(1000 * 1000);
    }
    const long elapsed_ms = now_ms() - start;
    const long rss_end = status_kb(pid, "VmRSS");
    const int fds_end = open_fds(pid);
    const int refreshes = registers() - registers_start;
    std::printf("%d refreshes in %ld ms (goal: one per 10 s, %ld)\n", refreshes, elapsed_ms,
                elapsed_ms / 10000);
    std::printf("VmRSS %ld kB after %d s, %ld kB at the end, %ld kB at most "
                "(goal: no growth)\n",
                rss_start, warm_s, rss_end, rss_max);
    std::printf("descriptors %d, then %d (goal: no growth)\n", fds_start, fds_end);
    std::printf("slowest OPTIONS answer %ld ms of %d (goal: prompt)\n", worst_options, probes);

    // One refresh per 10 s: neither stalled nor faster.
    EXPECT_GE(refreshes, elapsed_ms / 10000 - 1) << rig.story();
    EXPECT_LE(refreshes, elapsed_ms / 10000 + 1) << rig.story();
    EXPECT_LE(fds_end, fds_start) << rig.story();
#ifndef FXSIPD_SANITIZED
    // Under the sanitizers the allocator keeps freed memory a while.
    EXPECT_LE(rss_max - rss_start, 64) << rig.story();
#endif
    EXPECT_EQ(rig.ui.finish(), 0) << rig.story();
    EXPECT_TRUE(rig.daemon.running()) << rig.story();
}
