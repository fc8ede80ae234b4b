// What a hostile peer may make the line do on the subscriber's account,
// against SIPp peers: a callee's redirects are followed at most three times
// and never to the device itself, and a call is taken over with Replaces
// only by an INVITE from the configured server that names an answered
// dialog by its Call-ID and both tags. (The REFERs of a ringing stranger,
// and Replaces with unknown Call-IDs or tags, are in caller_test.cpp.)

#include <regex>
#include <string>
#include <vector>

#include "../kamailio/kamailio_registrar.h"
#include "line_rig.h"

namespace {

using itest::count_matches;
using itest::line_rig;
using itest::process;
using itest::received;
using itest::sent;

std::string folder(const std::string &name) {
    return std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/" + name;
}

// SIPp's common options: a timeout, errors and messages traced in its log.
std::vector<std::string> sipp_args(const std::string &scenario, std::vector<std::string> more) {
    std::vector<std::string> argv = {"-sf",      scenario,         "-rtp_echo",  "-timeout",  "60",
                                     "-nostdin", "-timeout_error", "-trace_err", "-trace_msg"};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

// The Replaces value naming the line's dialog of call_id, read from the
// daemon's answer with status in its log: its To tag is the line's own
// (to-tag), its From tag the caller's (from-tag). "" when not logged.
std::string replaces_of(const std::string &log, const std::string &status,
                        const std::string &call_id) {
    const std::regex answer("Sending Message to [^\n]*\nSIP/2\\.0 " + status +
                            "[^\n]*\n((?:[^\r\n][^\n]*\n)*)");
    const std::regex from("(^|\n)From: [^\n]*;tag=([^;>\r\n ]+)");
    const std::regex to("(^|\n)To: [^\n]*;tag=([^;>\r\n ]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), answer);
         it != std::sregex_iterator(); ++it) {
        const std::string block = (*it)[1];
        std::smatch f, t;
        if (block.find("Call-ID: " + call_id) == std::string::npos ||
            !std::regex_search(block, f, from) || !std::regex_search(block, t, to))
            continue;
        return call_id + ";to-tag=" + t[2].str() + ";from-tag=" + f[2].str();
    }
    return "";
}

class fraud : public ::testing::Test {
  protected:
    line_rig rig;
    process server, caller, second;
    int server_port = -1;

    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        ASSERT_TRUE(rig.start_standins()) << rig.story();
    }

    // SIPp as the line's server (its scenario answers the REGISTER), then
    // the daemon registered there on daemon_port.
    void start_at_server(const std::string &scenario, const std::vector<std::string> &more,
                         int daemon_port) {
        std::filesystem::create_directories(rig.dir / "server");
        ASSERT_TRUE(itest::start_sipp(server, sipp_args(folder(scenario), more),
                                      rig.dir / "server/sipp.log", &server_port));
        ASSERT_TRUE(rig.start_daemon({"-s", "127.0.0.1:" + std::to_string(server_port), "-u",
                                      "1001", "-l", "1001", "-p", "secret1001", "-e", "3600"},
                                     daemon_port))
            << rig.story();
        ASSERT_TRUE(rig.registered_and_media_up("^SVRD")) << rig.story();
    }

    // The line dials 2001 and gets busy tone once the redirects end.
    void dial_until_busy() {
        ASSERT_TRUE(rig.ui.say({"key lift", "expect ^dl$", "key d 2001", "expect ^bz$ 20000",
                                "key hang", "expect ^idle$"}));
        EXPECT_EQ(rig.ui.finish(60000), 0) << story();
        EXPECT_EQ(server.wait_exit(30000), 0) << story();
    }

    // SIPp as a caller of the line; from the server's own address and
    // port when from_server.
    bool start_caller(process &p, const std::string &name, const std::string &scenario,
                      std::vector<std::string> more, bool from_server = false) {
        more.insert(more.end(), {"-s", "1001", "-m", "1"});
        more.push_back("127.0.0.1:" + std::to_string(rig.sip_port));
        const std::vector<std::string> args = sipp_args(folder(scenario), more);
        if (!from_server) {
            std::filesystem::create_directories(rig.dir / name);
            int port = -1;
            return itest::start_sipp(p, args, rig.dir / (name + "/sipp.log"), &port);
        }
        const int media = fxtest::free_udp_port();
        if (media <= 0) return false;
        std::vector<std::string> argv = {"sipp",
                                         "-i",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(server_port),
                                         "-mp",
                                         std::to_string(media)};
        argv.insert(argv.end(), args.begin(), args.end());
        return p.start(argv, rig.dir / (name + ".log"));
    }

    // The line registered at a SIPp registrar that then leaves its port.
    void start_registered() {
        start_at_server("registrar/scenario.xml", {"-m", "1"}, kamtest::free_udp_port());
        if (HasFatalFailure()) return;
        ASSERT_EQ(server.wait_exit(10000), 0) << story();
    }

    std::string story() const {
        return rig.story() + "\n--- server\n" + server.output() + "\n--- caller\n" +
               caller.output() + "\n--- second\n" + second.output();
    }
};

} // namespace

TEST_F(fraud, a_redirect_to_the_device_itself_is_not_followed) {
    const int daemon_port = kamtest::free_udp_port();
    start_at_server("callee_302_itself/scenario.xml",
                    {"-m", "2", "-key", "self", "127.0.0.1:" + std::to_string(daemon_port)},
                    daemon_port);
    if (HasFatalFailure()) return;
    dial_until_busy();
    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, sent("INVITE sip:1001", "INVITE")), 0) << story();
    EXPECT_EQ(count_matches(log, received("INVITE sip:1001", "INVITE")), 0) << story();
    EXPECT_EQ(count_matches(log, "redirect not followed: the target is this device"), 1) << story();
    EXPECT_TRUE(rig.daemon.running());
}

TEST_F(fraud, redirects_are_followed_three_times_per_call) {
    start_at_server("callee_302_chain/scenario.xml", {"-m", "5"}, kamtest::free_udp_port());
    if (HasFatalFailure()) return;
    dial_until_busy();
    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, sent("INVITE sip:2001", "INVITE")), 1) << story();
    EXPECT_EQ(count_matches(log, sent("INVITE sip:90", "INVITE")), 3) << story();
    EXPECT_EQ(count_matches(log, "redirect not followed: too many redirects"), 1) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// An attended transfer's INVITE with Replaces arrives from the server: the
// line's call is taken over (BYE to the old party, the new one answered at
// once).
TEST_F(fraud, replaces_from_the_server_takes_over_the_call) {
    start_registered();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_caller(caller, "caller", "caller_replaces/first.xml",
                             {"-cid_str", "replaced-%u@fxsipd.test"}));
    ASSERT_TRUE(rig.ui.say({"expect ^rg1$ 10000", "key lift", "expect ^CONNECTED$"}));
    ASSERT_TRUE(rig.daemon.wait_for(received("ACK sip:", "ACK"), 10000)) << story();
    const std::string replaces = replaces_of(rig.daemon.output(), "200", "replaced-1@fxsipd.test");
    ASSERT_FALSE(replaces.empty()) << story();

    ASSERT_TRUE(start_caller(second, "second", "caller_replaces/second.xml",
                             {"-key", "replaces", replaces}, true));
    ASSERT_TRUE(rig.ui.say({"expect ^display CALL END$ 20000", "key hang", "expect ^idle$"}));
    EXPECT_EQ(rig.ui.finish(60000), 0) << story();
    EXPECT_EQ(caller.wait_exit(30000), 0) << "the old party gets BYE" << story();
    EXPECT_EQ(second.wait_exit(30000), 0) << "the new party is answered" << story();
    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, sent("SIP/2.0 200", "INVITE")), 2) << story();
    EXPECT_EQ(count_matches(log, sent("BYE sip:", "BYE")), 1) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// A stranger who knows the answered call's Call-ID and both tags, sending
// straight to the line while a server is configured, is refused: the call
// goes on until its caller hangs up.
TEST_F(fraud, replaces_from_a_stranger_is_refused_even_with_the_right_tags) {
    start_registered();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_caller(caller, "caller", "caller_waiting/first.xml",
                             {"-cid_str", "replaced-%u@fxsipd.test"}));
    ASSERT_TRUE(rig.ui.say({"expect ^rg1$ 10000", "key lift", "expect ^CONNECTED$"}));
    ASSERT_TRUE(rig.daemon.wait_for(received("ACK sip:", "ACK"), 10000)) << story();
    const std::string replaces = replaces_of(rig.daemon.output(), "200", "replaced-1@fxsipd.test");
    ASSERT_FALSE(replaces.empty()) << story();

    ASSERT_TRUE(start_caller(second, "stranger", "caller_replaces_refused/scenario.xml",
                             {"-key", "replaces", replaces}));
    EXPECT_EQ(second.wait_exit(30000), 0) << story();
    ASSERT_TRUE(rig.ui.say({"expect ^display CALL END$ 20000", "key hang", "expect ^idle$"}));
    EXPECT_EQ(rig.ui.finish(60000), 0) << story();
    EXPECT_EQ(caller.wait_exit(30000), 0) << story();
    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, sent("SIP/2.0 403", "INVITE")), 1) << story();
    EXPECT_EQ(count_matches(log, sent("BYE sip:", "BYE")), 0) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// A call that still rings here is no call to take over, even from the
// server and with its tags: 481, and it goes on ringing until cancelled.
TEST_F(fraud, replaces_of_a_ringing_call_gets_481) {
    start_registered();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(start_caller(caller, "caller", "caller_refer_early/scenario.xml",
                             {"-cid_str", "ringing-%u@fxsipd.test"}));
    ASSERT_TRUE(rig.ui.say({"expect ^rg1$ 10000"}));
    ASSERT_TRUE(rig.daemon.wait_for(sent("SIP/2.0 180", "INVITE"), 10000)) << story();
    const std::string replaces = replaces_of(rig.daemon.output(), "180", "ringing-1@fxsipd.test");
    ASSERT_FALSE(replaces.empty()) << story();

    ASSERT_TRUE(start_caller(second, "second", "caller_replaces_refused/scenario.xml",
                             {"-key", "replaces", replaces}, true));
    EXPECT_EQ(second.wait_exit(30000), 0) << story();
    EXPECT_EQ(caller.wait_exit(30000), 0) << story();
    ASSERT_TRUE(rig.ui.say({"expect ^idle$ 20000"}));
    EXPECT_EQ(rig.ui.finish(60000), 0) << story();
    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, sent("SIP/2.0 481", "INVITE")), 1) << story();
    EXPECT_EQ(count_matches(rig.ui.output(), "<- ci\\("), 1)
        << "only the first call rings" << story();
    EXPECT_TRUE(rig.daemon.running());
}
