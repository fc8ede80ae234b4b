// Stopping the daemon and the signals it takes. A stop ends every call of
// the line before the account is unregistered: BYE for the answered call,
// 480 for the waiting one, CANCEL for an outgoing call that rings; then
// the un-REGISTER, and exit status 0. The signals whose default would end
// the process either stop it that way (TERM, INT, QUIT) or are taken with
// a log line while the daemon goes on serving (it answers an OPTIONS).
// The SIPp peers are in tests/sipp/stop_with_calls.

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "line_rig.h"

namespace {

using itest::line_rig;
using itest::process;

const std::string folder = std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/stop_with_calls/";

class stop : public ::testing::Test {
  protected:
    line_rig rig;
    process server;
    int server_port = -1;

    void SetUp() override { SKIP_WITHOUT_PRIVATE_TMP(); }

    // A SIPp peer running scenario, its screen and messages in the story.
    bool start_sipp(process &p, const std::string &scenario, const std::vector<std::string> &more,
                    const std::string &name, int *port) {
        const std::string log = rig.dir / (name + ".log");
        const std::string messages = rig.dir / (name + "-messages.log");
        rig.show_in_story(name, log);
        rig.show_in_story(name + " messages", messages);
        std::vector<std::string> argv = {
            "-sf",      folder + scenario, "-rtp_echo",     "-timeout", "60", "-timeout_error",
            "-nostdin", "-trace_msg",      "-message_file", messages};
        argv.insert(argv.end(), more.begin(), more.end());
        return itest::start_sipp(p, argv, log, port);
    }

    // The daemon registered at the SIPp server, which plays calls more
    // calls of its own (the REGISTER is one).
    void start_registered(int calls) {
        ASSERT_TRUE(rig.start_standins()) << rig.story();
        ASSERT_TRUE(
            start_sipp(server, "server.xml", {"-m", std::to_string(calls)}, "server", &server_port))
            << rig.story();
        ASSERT_TRUE(rig.start_daemon({"-s", "127.0.0.1:" + std::to_string(server_port), "-u",
                                      "1001", "-l", "1001", "-p", "secret1001", "-e", "3600"},
                                     fxtest::free_udp_port()))
            << rig.story();
        ASSERT_TRUE(rig.registered_and_media_up("^SVRD")) << rig.story();
    }

    // A caller playing scenario toward the line.
    bool call_in(process &p, const std::string &scenario, const std::string &name) {
        int port = -1;
        return start_sipp(p, scenario,
                          {"-s", "1001", "-m", "1", "127.0.0.1:" + std::to_string(rig.sip_port)},
                          name, &port);
    }

    // Signals sig, then: exit status 0, every call ended first, the account
    // unregistered (the server's scenario passed).
    void expect_clean_stop(int sig) {
        ASSERT_TRUE(signal_daemon(sig)) << rig.story();
        EXPECT_EQ(rig.daemon.wait_exit(10000), 0) << rig.story();
        EXPECT_EQ(server.wait_exit(20000), 0) << "unregistered" << rig.story();
        EXPECT_NE(rig.daemon.output().find(std::string(strsignal(sig)) +
                                           ": unregistering 1 contact(s), then stopping"),
                  std::string::npos)
            << rig.story();
    }

    // Signals the daemon while it runs (never a pid of 0 or -1, which would
    // reach other processes).
    bool signal_daemon(int sig) { return rig.daemon.running() && kill(rig.daemon.pid, sig) == 0; }

    // True once the daemon answers an OPTIONS with 200.
    bool answers_options(int n) const {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
        const std::string here = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        const std::string there = "127.0.0.1:" + std::to_string(rig.sip_port);
        const std::string id = "stop-options-" + std::to_string(n) + "@127.0.0.1";
        const std::string text =
            "OPTIONS sip:1001@" + there + " SIP/2.0\r\nVia: SIP/2.0/UDP " + here +
            ";branch=z9hG4bK-stop-" + std::to_string(n) + ";rport\r\nFrom: <sip:2001@" + here +
            ">;tag=stop-" + std::to_string(n) + "\r\nTo: <sip:1001@" + there +
            ">\r\nCall-ID: " + id +
            "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        sockaddr_in to = a;
        to.sin_port = htons(static_cast<uint16_t>(rig.sip_port));
        ok = ok && sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to),
                          sizeof to) == static_cast<ssize_t>(text.size());
        bool answered = false;
        for (const long end = itest::now_ms() + 10000; ok && !answered && itest::now_ms() < end;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 500) <= 0) continue;
            char buf[65536];
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            const std::string reply = got > 0 ? std::string(buf, static_cast<size_t>(got)) : "";
            answered = reply.rfind("SIP/2.0 200", 0) == 0 && reply.find(id) != std::string::npos;
        }
        if (fd >= 0) close(fd);
        return answered;
    }
};

} // namespace

// The answered call gets a BYE, the waiting one 480, before the
// un-REGISTER.
TEST_F(stop, sigterm_ends_the_calls_first) {
    start_registered(1);
    process answered, waiting;
    ASSERT_TRUE(call_in(answered, "answered.xml", "answered")) << rig.story();
    ASSERT_TRUE(rig.ui.say({"expect ^rg1$ 10000", "key lift", "expect ^CONNECTED$ 10000"}));
    ASSERT_TRUE(rig.daemon.wait_for("send msg:CONNECTED to ui", 15000)) << rig.story();
    ASSERT_TRUE(call_in(waiting, "waiting.xml", "waiting")) << rig.story();
    ASSERT_TRUE(rig.ui.say({"expect ^SCRI 2001 pending$ 10000"}));
    ASSERT_TRUE(rig.daemon.wait_for("send msg:SCRI 2001 pending to ui", 15000)) << rig.story();

    expect_clean_stop(SIGTERM);
    EXPECT_EQ(answered.wait_exit(20000), 0) << "BYE" << rig.story();
    EXPECT_EQ(waiting.wait_exit(20000), 0) << "480" << rig.story();
    const std::string out = rig.daemon.output();
    EXPECT_LT(out.find("Terminated: ending 2 call(s)"), out.find("unregistering")) << rig.story();
}

// An outgoing call that rings is cancelled before the un-REGISTER.
TEST_F(stop, sigterm_cancels_a_ringing_call) {
    start_registered(2);
    ASSERT_TRUE(rig.ui.say({"key lift", "expect ^dl$", "key d 2001", "expect ^wt$ 10000"}));
    ASSERT_TRUE(rig.daemon.wait_for("send msg:wt to ui", 15000)) << rig.story();
    expect_clean_stop(SIGTERM);
    const std::string out = rig.daemon.output();
    EXPECT_LT(out.find("Terminated: ending 1 call(s)"), out.find("unregistering")) << rig.story();
}

struct signal_case {
    int sig;
    bool stops;
    const char *logged; // the line a taken signal leaves, after its name
};

void PrintTo(const signal_case &c, std::ostream *os) {
    *os << sigabbrev_np(c.sig);
}

class signals : public stop, public ::testing::WithParamInterface<signal_case> {};

TEST_P(signals, stop_cleanly_or_are_taken) {
    const signal_case &c = GetParam();
    start_registered(1);
    if (c.stops) {
        expect_clean_stop(c.sig);
        return;
    }
    ASSERT_TRUE(signal_daemon(c.sig)) << rig.story();
    const std::string line = std::string(strsignal(c.sig)) + ": " + c.logged;
    EXPECT_TRUE(rig.daemon.wait_for(line, 10000)) << line << rig.story();
    // SIGUSR1's status block follows its line.
    if (c.sig == SIGUSR1) {
        EXPECT_TRUE(rig.daemon.wait_for("_STATE ", 10000)) << rig.story();
    }
    EXPECT_TRUE(answers_options(c.sig)) << rig.story();
    ASSERT_TRUE(rig.daemon.running()) << rig.story();
    // And it still stops the clean way.
    expect_clean_stop(SIGTERM);
}

const signal_case signal_cases[] = {
    {SIGHUP, false, "the settings are read only at start; a restart applies them"},
    {SIGUSR1, false, "status requested"},
    {SIGUSR2, false, "ignored"},
    {SIGALRM, false, "ignored"},
    {SIGVTALRM, false, "ignored"},
    {SIGTERM, true, ""},
    {SIGINT, true, ""},
    {SIGQUIT, true, ""},
};

INSTANTIATE_TEST_SUITE_P(table, signals, ::testing::ValuesIn(signal_cases),
                         [](const ::testing::TestParamInfo<signal_case> &info) {
                             return std::string(sigabbrev_np(info.param.sig));
                         });
