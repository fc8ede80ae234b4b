// One line's media process takes the daemon's connections and then fails
// it: it says nothing, sends garbage, or cuts a frame short. The daemon
// waits a bounded moment per attempt and backs off, so every SIP request
// is answered promptly, the other line places a call with media, and a
// stop signal ends the daemon.

#include <poll.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../common/stalled_mg.h"
#include "line_rig.h"

namespace {

using itest::linesim_proc;
using itest::mgsim_proc;
using itest::now_ms;
using itest::process;
using itest::temp_dir;

// An OPTIONS to the daemon from a socket of its own: the milliseconds
// until the answer, -1 when none came within timeout_ms.
long options_round_trip(int daemon_port, int n, int timeout_ms) {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in me{};
    me.sin_family = AF_INET;
    me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof me;
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&me), sizeof me) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&me), &len) != 0)
        return -1;
    const std::string port = std::to_string(ntohs(me.sin_port));
    const std::string id = "stall" + std::to_string(n);
    const std::string request = "OPTIONS sip:1001@127.0.0.1:" + std::to_string(daemon_port) +
                                " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + port +
                                ";branch=z9hG4bK-" + id +
                                "\r\nMax-Forwards: 70\r\nFrom: " + "<sip:probe@127.0.0.1:" + port +
                                ">;tag=" + id + "\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: " + id +
                                "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    sockaddr_in to = me;
    to.sin_port = htons(static_cast<uint16_t>(daemon_port));
    const long start = now_ms();
    if (sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to),
               sizeof to) != static_cast<ssize_t>(request.size()))
        return -1;
    const long end = start + timeout_ms;
    char buf[4096];
    while (now_ms() < end) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max(end - now_ms(), 1L))) <= 0) break;
        const ssize_t got = recv(fd.get(), buf, sizeof buf, 0);
        const std::string answer(buf, got > 0 ? static_cast<size_t>(got) : 0);
        if (answer.starts_with("SIP/2.0 ") && answer.find(id) != std::string::npos)
            return now_ms() - start;
    }
    return -1;
}

std::string expect(const std::string &pattern, int timeout_ms = 5000) {
    return "expect " + pattern + " " + std::to_string(timeout_ms);
}

// Two lines: the first line's media socket at /tmp/mg0 is served by what
// a test puts there, the second's by mgsim; both UI sockets by linesim; a
// SIPp callee; the daemon without a server (--p2p).
class mgstall_rig : public ::testing::Test {
  protected:
    temp_dir dir;
    mgsim_proc mg; // line 2's media process (index 1)
    linesim_proc ui[2];
    process daemon;
    process sipp;
    int sip_port = -1;
    int sipp_port = -1;

    void SetUp() override { SKIP_WITHOUT_PRIVATE_TMP(); }

    // Everything but the first line's media process, which the test starts first.
    void start_the_rest() {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(mg.start(dir / "mg1", dir / "mgsim1.log"));
        for (int k = 0; k < 2; ++k) {
            const std::string n = std::to_string(k);
            ASSERT_TRUE(ui[k].start(dir / ("ui" + n), dir / (".ippui_cli" + n),
                                    dir / ("linesim" + n + ".log")));
        }
        ASSERT_TRUE(itest::start_sipp(
            sipp,
            {"-sf", std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/callee_answer/scenario.xml",
             "-rtp_echo", "-m", "1", "-timeout", "120", "-timeout_error", "-nostdin"},
            dir / "sipp.log", &sipp_port));
        std::ofstream(dir / "syscfg.conf") << "";
        sip_port = fxtest::free_udp_port();
        ASSERT_TRUE(daemon.start({FXSIPD_BIN, "--lport", std::to_string(sip_port), "--ui",
                                  "/tmp/ui%d", "--mg", "/tmp/mg%d", "--p2p"},
                                 dir / "fxsipd.log", dir.path,
                                 {"FXSIPD_SYSCFG=/tmp/syscfg.conf", "FXSIPD_IFACE=lo"}));
        ASSERT_TRUE(mg.proc.wait_for("get description", 15000)) << story();
    }

    // OPTIONS at about fifty a second, at least fifty of them and until
    // more() is false: every one answered, none later than 500 ms (a
    // healthy daemon answers in a millisecond or two and the media wait is
    // 100 ms: the bound leaves room for a loaded machine and sanitizers).
    template <typename F> void options_are_answered_while(F more) {
        std::vector<long> took;
        const long end = now_ms() + 60000;
        while ((took.size() < 50 || more()) && now_ms() < end) {
            took.push_back(options_round_trip(sip_port, static_cast<int>(took.size()), 5000));
            usleep(20000);
        }
        EXPECT_FALSE(more()) << story();
        std::sort(took.begin(), took.end());
        std::printf("%zu OPTIONS during the stall: median %ld ms, 95th %ld ms, slowest %ld ms\n",
                    took.size(), took[took.size() / 2], took[took.size() * 95 / 100], took.back());
        EXPECT_GE(took.front(), 0) << "an OPTIONS went unanswered" << story();
        EXPECT_LT(took.back(), 500) << story();
    }

    // The second line places a call with media both ways.
    void the_other_line_calls() {
        ASSERT_TRUE(ui[1].say({expect("^SVRD2$", 15000), "key lift", expect("^dl$"),
                               "send 2001@127.0.0.1:" + std::to_string(sipp_port),
                               expect("^CONNECTED$", 10000)}));
        ASSERT_TRUE(mg.wait_flowing(25, 15000)) << story();
        ASSERT_TRUE(ui[1].say({"key hang", expect("^idle$")}));
        EXPECT_EQ(ui[1].finish(), 0) << story();
        EXPECT_EQ(sipp.wait_exit(30000), 0) << story();
    }

    // Waits until the daemon has read n media descriptions in all.
    bool descriptions_read(int n, int timeout_ms) {
        const long end = now_ms() + timeout_ms;
        while (itest::count_matches(daemon.output(), "ndev: ") < n && now_ms() < end)
            usleep(50000);
        return itest::count_matches(daemon.output(), "ndev: ") >= n;
    }

    // A stop signal is acted on at once.
    void a_stop_ends_the_daemon() {
        ASSERT_TRUE(daemon.running()) << story();
        const long stop = now_ms();
        kill(daemon.pid, SIGTERM);
        EXPECT_GE(daemon.wait_exit(5000), 0) << story();
        std::printf("ended %ld ms after SIGTERM\n", now_ms() - stop);
    }

    std::string story() const {
        std::string s;
        for (int k = 0; k < 2; ++k)
            s += "\n--- linesim " + std::to_string(k) + "\n" + ui[k].output();
        return s + "\n--- mgsim\n" + mg.proc.output() + "\n--- sipp\n" +
               itest::line_rig::tail(itest::read_file(dir / "sipp.log"), 4000) +
               "\n--- fxsipd (tail)\n" + itest::line_rig::tail(daemon.output(), 16000);
    }
};

class mgstall : public mgstall_rig, public ::testing::WithParamInterface<int> {};

} // namespace

TEST_P(mgstall, sip_is_answered_the_other_line_calls_and_a_stop_ends_the_daemon) {
    fxtest::stalled_mg stalled;
    ASSERT_TRUE(stalled.start(dir / "mg0", GetParam()));
    start_the_rest();
    if (HasFatalFailure()) return;
    // The line's first attempt has reached the stalled media process.
    const long first = now_ms() + 15000;
    while (stalled.accepted < 2 && now_ms() < first)
        usleep(20000);
    ASSERT_GE(stalled.accepted, 2) << story();

    // While two more attempts meet it (a second, then two after the first).
    const int attempts_before = stalled.accepted;
    options_are_answered_while([&] { return stalled.accepted < attempts_before + 4; });
    the_other_line_calls();
    EXPECT_TRUE(daemon.wait_for("line 1: media gateway .* does not serve its client; next "
                                "attempt in 2000 ms"))
        << story();
    a_stop_ends_the_daemon();
}

INSTANTIATE_TEST_SUITE_P(media, mgstall,
                         ::testing::Values(fxtest::STALL_SILENT, fxtest::STALL_GARBAGE,
                                           fxtest::STALL_SHORT),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(fxtest::stalled_mode_name(info.param));
                         });

// The first line's media process is stopped (SIGSTOP) after it connected.
// The line dials: the channel's open waits its bound, the link goes down
// and the call is refused before any INVITE leaves; SIP is answered all
// along, the other line calls with media, and once the media process
// continues the line connects to it again.
TEST_F(mgstall_rig, a_stopped_media_process_costs_one_wait_and_is_connected_again) {
    mgsim_proc stopped;
    ASSERT_TRUE(stopped.start(dir / "mg0", dir / "mgsim0.log"));
    start_the_rest();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(stopped.proc.wait_for("get description", 15000)) << story();
    ASSERT_TRUE(descriptions_read(2, 15000)) << story();
    ASSERT_EQ(kill(stopped.proc.pid, SIGSTOP), 0);

    ASSERT_TRUE(ui[0].say(
        {"key lift", expect("^dl$"), "send 2001@127.0.0.1:" + std::to_string(sipp_port)}));
    ASSERT_TRUE(daemon.wait_for("media gateway link /tmp/mg0 marked down", 15000)) << story();
    EXPECT_TRUE(daemon.wait_for("open media error!")) << story();
    options_are_answered_while([&] {
        return itest::count_matches(daemon.output(), "line 1: media gateway /tmp/mg0 does not "
                                                     "serve its client; next attempt in") < 2;
    });
    the_other_line_calls();
    // Only the second line's INVITE left.
    EXPECT_EQ(itest::count_matches(daemon.output(), itest::sent("INVITE sip:", "INVITE")), 1)
        << story();

    ASSERT_EQ(kill(stopped.proc.pid, SIGCONT), 0);
    // The next attempt (at most 30 s away) finds it serving: a third
    // description read.
    EXPECT_TRUE(descriptions_read(3, 45000)) << story();
    a_stop_ends_the_daemon();
}
