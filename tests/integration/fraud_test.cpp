// What a hostile peer may make the line do on the subscriber's account,
// against SIPp peers: a callee's redirects are followed at most three times
// and never to the device itself, and a call is taken over with Replaces
// when the INVITE comes through the configured server. (The REFERs of a
// ringing stranger and Replaces from one are in caller_test.cpp.)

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
// once). The caller's own Replaces straight to the line is refused
// (caller_test.cpp).
TEST_F(fraud, replaces_from_the_server_takes_over_the_call) {
    start_at_server("registrar/scenario.xml", {"-m", "1"}, kamtest::free_udp_port());
    if (HasFatalFailure()) return;
    ASSERT_EQ(server.wait_exit(10000), 0) << story();

    const std::string line = "127.0.0.1:" + std::to_string(rig.sip_port);
    std::filesystem::create_directories(rig.dir / "caller");
    int caller_port = -1;
    ASSERT_TRUE(itest::start_sipp(
        caller,
        sipp_args(folder("caller_replaces/first.xml"),
                  {"-s", "1001", "-m", "1", "-cid_str", "replaced-%u@fxsipd.test", line}),
        rig.dir / "caller/sipp.log", &caller_port));
    ASSERT_TRUE(rig.ui.say({"expect ^rg1$ 10000", "key lift", "expect ^CONNECTED$"}));
    ASSERT_TRUE(rig.daemon.wait_for(received("ACK sip:", "ACK"), 10000)) << story();

    // The second INVITE comes from the server's own address and port.
    const int media = fxtest::free_udp_port();
    ASSERT_GT(media, 0);
    std::vector<std::string> argv = {
        "sipp", "-i", "127.0.0.1", "-p", std::to_string(server_port), "-mp", std::to_string(media)};
    for (const std::string &a :
         sipp_args(folder("caller_replaces/second.xml"),
                   {"-s", "1001", "-m", "1", "-key", "replaces", "replaced-1@fxsipd.test", line}))
        argv.push_back(a);
    ASSERT_TRUE(second.start(argv, rig.dir / "second.log")) << story();

    ASSERT_TRUE(rig.ui.say({"expect ^display CALL END$ 20000", "key hang", "expect ^idle$"}));
    EXPECT_EQ(rig.ui.finish(60000), 0) << story();
    EXPECT_EQ(caller.wait_exit(30000), 0) << "the old party gets BYE" << story();
    EXPECT_EQ(second.wait_exit(30000), 0) << "the new party is answered" << story();
    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, sent("SIP/2.0 200", "INVITE")), 2) << story();
    EXPECT_EQ(count_matches(log, sent("BYE sip:", "BYE")), 1) << story();
    EXPECT_TRUE(rig.daemon.running());
}
