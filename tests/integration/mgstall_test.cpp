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

class mgstall : public ::testing::TestWithParam<int> {
  protected:
    temp_dir dir;
    fxtest::stalled_mg stalled; // line 1's media process (index 0)
    mgsim_proc mg;              // line 2's (index 1)
    linesim_proc ui[2];
    process daemon;
    process sipp;
    int sip_port = -1;
    int sipp_port = -1;

    void SetUp() override { SKIP_WITHOUT_PRIVATE_TMP(); }

    std::string story() const {
        std::string s;
        for (int k = 0; k < 2; ++k)
            s += "\n--- linesim " + std::to_string(k) + "\n" + ui[k].output();
        return s + "\n--- mgsim\n" + mg.proc.output() + "\n--- sipp\n" +
               itest::line_rig::tail(itest::read_file(dir / "sipp.log"), 4000) +
               "\n--- fxsipd (tail)\n" + itest::line_rig::tail(daemon.output(), 16000);
    }
};

} // namespace

TEST_P(mgstall, sip_is_answered_the_other_line_calls_and_a_stop_ends_the_daemon) {
    ASSERT_FALSE(dir.path.empty());
    ASSERT_TRUE(stalled.start(dir / "mg0", GetParam()));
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
    ASSERT_TRUE(daemon.start({FXSIPD_BIN, "--lport", std::to_string(sip_port), "--ui", "/tmp/ui%d",
                              "--mg", "/tmp/mg%d", "--p2p"},
                             dir / "fxsipd.log", dir.path,
                             {"FXSIPD_SYSCFG=/tmp/syscfg.conf", "FXSIPD_IFACE=lo"}));
    ASSERT_TRUE(mg.proc.wait_for("get description", 15000)) << story();
    // The line's first attempt has reached the stalled media process.
    const long first = now_ms() + 15000;
    while (stalled.accepted < 2 && now_ms() < first)
        usleep(20000);
    ASSERT_GE(stalled.accepted, 2) << story();

    // Requests keep coming while the line's attempts meet the stalled
    // media process (a second, then two after the first): at least fifty,
    // and until two more attempts have passed.
    std::vector<long> took;
    const int attempts_before = stalled.accepted;
    const long end = now_ms() + 60000;
    while ((took.size() < 50 || stalled.accepted < attempts_before + 4) && now_ms() < end) {
        took.push_back(options_round_trip(sip_port, static_cast<int>(took.size()), 5000));
        usleep(20000); // about fifty requests a second
    }
    EXPECT_GE(stalled.accepted, attempts_before + 4) << story();
    std::vector<long> sorted = took;
    std::sort(sorted.begin(), sorted.end());
    std::printf("%zu OPTIONS during the stall: median %ld ms, 95th %ld ms, slowest %ld ms\n",
                sorted.size(), sorted[sorted.size() / 2], sorted[sorted.size() * 95 / 100],
                sorted.back());
    EXPECT_GE(sorted.front(), 0) << "an OPTIONS went unanswered" << story();
    // A healthy daemon answers in a millisecond or two and the media wait is
    // 100 ms: generous for a loaded machine and sanitizers.
    EXPECT_LT(sorted.back(), 500) << story();

    // The other line places a call with media both ways.
    ASSERT_TRUE(ui[1].say({expect("^SVRD2$", 15000), "key lift", expect("^dl$"),
                           "send 2001@127.0.0.1:" + std::to_string(sipp_port),
                           expect("^CONNECTED$", 10000)}));
    ASSERT_TRUE(mg.wait_flowing(25, 15000)) << story();
    ASSERT_TRUE(ui[1].say({"key hang", expect("^idle$")}));
    EXPECT_EQ(ui[1].finish(), 0) << story();
    EXPECT_EQ(sipp.wait_exit(30000), 0) << story();

    // A stop signal is acted on at once.
    ASSERT_TRUE(daemon.running()) << story();
    EXPECT_TRUE(daemon.wait_for("line 1: media gateway .* does not serve its client; next "
                                "attempt in 2000 ms"))
        << story();
    const long stop = now_ms();
    kill(daemon.pid, SIGTERM);
    EXPECT_GE(daemon.wait_exit(5000), 0) << story();
    std::printf("ended %ld ms after SIGTERM\n", now_ms() - stop);
}

INSTANTIATE_TEST_SUITE_P(media, mgstall,
                         ::testing::Values(fxtest::STALL_SILENT, fxtest::STALL_GARBAGE,
                                           fxtest::STALL_SHORT),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(fxtest::stalled_mode_name(info.param));
                         });
