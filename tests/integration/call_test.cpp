// A simulated line calls a real softphone: the daemon registers 1001 at
// Kamailio (the registrar and proxy of tests/kamailio), the line lifts
// and dials 2001, Kamailio challenges the INVITE with 407 and relays it to
// baresip registered there as 2001, which rings and answers at once. RTP
// flows between mgsim (the line's media process) and baresip; then one
// side hangs up with a BYE and the line gets its call record. Every step
// is checked in each of the three UI dialects, as the UI process sees it.

#include <string>
#include <vector>

#include "../baresip/baresip_ua.h"
#include "../kamailio/kamailio_registrar.h"
#include "line_rig.h"

namespace {

using itest::count_matches;
using itest::line_rig;

// What the line shows at each step, as linesim "expect" patterns (POSIX
// extended, "\n" a line feed); empty where the dialect shows nothing.
struct dialect {
    const char *name;
    std::vector<std::string> options;
    std::string registered;
    std::string dial_tone;
    std::string dialled;
    std::string ring_back;
    std::string answered;
    std::vector<std::string> local_hang_up;        // after the line hangs up
    std::vector<std::string> remote_hang_up;       // after baresip hangs up
    std::vector<std::string> not_registered;       // lifted while not registered
    std::vector<std::string> dialled_unregistered; // then dialled
};

const dialect dialects[] = {
    {"default",
     {},
     "^SVRD",
     "^dl$",
     "^display CONNECTING 2001$",
     "^wt$",
     "^CONNECTED$",
     {"^idle$", "^CDR O 2001 \"[^\"]*\" [1-9][0-9]* [0-9]+$"},
     {"^display CALL END$", "^CDR O 2001 \"[^\"]*\" [1-9][0-9]* [0-9]+$"},
     {"^idle$", "^bz$"},
     {"^ss$", "^display NOT REGISTERED$", "^bz$"}},
    {"oldui",
     {"--oldui"},
     "^LOGIN$",
     "^dl$",
     "",
     "^wt$",
     "",
     {},
     {"^REASON CALLEND$", "^hu$"},
     {"^hu$"},
     {}},
    {"newui",
     {"--newui"},
     "info-type: REGISTER\\nstate: LOGIN",
     "phone-state: DIAL\\n",
     "phone-state: DIALING\\nnumber: 2001\\n",
     "phone-state: REMOTE-RINGING\\n",
     "phone-state: CONNECTED\\nnumber: 2001\\nname: [^\\n]*\\nduration: 0\\n",
     {"info-type: CDR\\ndirection: OUT\\nnumber: 2001\\nname: [^\\n]*\\nstart: [1-9][0-9]*\\n"
      "duration: [0-9]+\\n",
      "phone-state: IDLE\\n"},
     {"info-type: CDR\\ndirection: OUT\\nnumber: 2001\\n", "phone-state: CALL-END\\n"},
     {"phone-state: DIAL-ERROR\\nreason: NOT LOGIN\\n"},
     {}},
};

void PrintTo(const dialect &d, std::ostream *os) {
    *os << d.name;
}

std::string expect(const std::string &pattern, int timeout_ms = 5000) {
    return "expect " + pattern + " " + std::to_string(timeout_ms);
}

using itest::received;
using itest::sent;

class softphone_call : public ::testing::TestWithParam<dialect> {
  protected:
    line_rig rig;
    kamtest::registrar kam;
    baresiptest::softphone phone;

    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
        if (!baresiptest::baresip_installed()) GTEST_SKIP() << "baresip is not installed";
        rig.show_in_story("kamailio", rig.dir / "kamailio/log");
        rig.show_in_story("baresip", rig.dir / "baresip/log");
        ASSERT_TRUE(
            kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", rig.dir / "kamailio"))
            << kam.log();
        ASSERT_TRUE(rig.start_standins()) << rig.story();
    }

    void start_daemon(const std::string &password) {
        std::vector<std::string> options = {"-s", kam.host_port(), "-u", "1001", "-l", "1001",
                                            "-p", password,        "-e", "300"};
        options.insert(options.end(), GetParam().options.begin(), GetParam().options.end());
        ASSERT_TRUE(rig.start_daemon(options, kamtest::free_udp_port())) << rig.story();
    }

    // The softphone registered, the daemon registered, the line lifted,
    // dialled 2001 and was answered; RTP flows both ways.
    void place_call() {
        const dialect &d = GetParam();
        ASSERT_TRUE(
            phone.start(rig.dir / "baresip", kam.host_port(), "fxsipd.test", "2001", "secret2001"))
            << phone.log();
        ASSERT_TRUE(phone.wait_registered(10000)) << phone.log();
        start_daemon("secret1001");
        ASSERT_TRUE(rig.registered_and_media_up(d.registered)) << rig.story();
        std::vector<std::string> steps = {"key lift", expect(d.dial_tone), "key d 2001"};
        if (!d.dialled.empty()) steps.push_back(expect(d.dialled));
        steps.push_back(expect(d.ring_back, 10000));
        if (!d.answered.empty()) steps.push_back(expect(d.answered, 10000));
        ASSERT_TRUE(rig.ui.say(steps));
        ASSERT_TRUE(phone.wait_for("Call established", 15000)) << phone.log() << rig.story();
        // 100 packets of 20 ms each way: the call has been up two seconds,
        // long enough for a 2xx retransmission had the ACK gone unmatched.
        ASSERT_TRUE(rig.mg.wait_flowing(100, 15000)) << rig.story();
        ASSERT_TRUE(rig.ui.running()) << rig.story();
    }

    // After the call: linesim met every expectation, the channel carried
    // RTP both ways, the daemon's ACK was taken (one 2xx to the INVITE).
    void check_after_call() {
        ASSERT_EQ(rig.ui.finish(), 0) << rig.story();
        ASSERT_TRUE(phone.wait_call_ended(10000)) << phone.log();
        const itest::rtp_counts rtp = rig.mg.last_closed(10000);
        EXPECT_GE(rtp.sent, 100) << rig.story();
        EXPECT_GE(rtp.received, 100) << rig.story();
        const std::string log = rig.daemon.output();
        EXPECT_EQ(count_matches(log, received("SIP/2.0 200", "INVITE")), 1)
            << "the softphone repeated its 2xx: the ACK was not taken" << rig.story();
        EXPECT_EQ(count_matches(log, received("SIP/2.0 407", "INVITE")), 1) << rig.story();
        EXPECT_GE(count_matches(log, sent("ACK sip:", "ACK")), 1) << rig.story();
        EXPECT_TRUE(rig.daemon.running());
    }
};

} // namespace

TEST_P(softphone_call, the_line_hangs_up) {
    place_call();
    if (HasFatalFailure()) return;
    std::vector<std::string> steps = {"key hang"};
    for (const auto &p : GetParam().local_hang_up)
        steps.push_back(expect(p));
    ASSERT_TRUE(rig.ui.say(steps));
    check_after_call();
    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, sent("BYE sip:", "BYE")), 1) << rig.story();
    EXPECT_EQ(count_matches(log, received("SIP/2.0 200", "BYE")), 1) << rig.story();
}

TEST_P(softphone_call, the_softphone_hangs_up) {
    place_call();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(phone.hang_up()) << phone.log();
    std::vector<std::string> steps;
    for (const auto &p : GetParam().remote_hang_up)
        steps.push_back(expect(p, 10000));
    steps.push_back("key hang");
    ASSERT_TRUE(rig.ui.say(steps));
    check_after_call();
    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, received("BYE sip:", "BYE")), 1) << rig.story();
    EXPECT_GE(count_matches(log, sent("SIP/2.0 200", "BYE")), 1) << rig.story();
}

// The registrar refuses the password: lifting the handset gives the
// not-registered indication instead of dial tone; a number dialled then is
// refused on the line (in the default dialect with its reason), and no
// INVITE leaves.
TEST_P(softphone_call, the_line_is_not_registered) {
    start_daemon("wrong-password");
    ASSERT_TRUE(rig.daemon.wait_for("SIP/2.0 401", 15000)) << rig.story();
    std::vector<std::string> steps = {"key lift"};
    for (const auto &p : GetParam().not_registered)
        steps.push_back(expect(p));
    steps.push_back("absent " + GetParam().dial_tone + " 1000");
    steps.push_back("key d 2001");
    for (const auto &p : GetParam().dialled_unregistered)
        steps.push_back(expect(p));
    steps.push_back("absent " + GetParam().ring_back + " 1000");
    steps.push_back("key hang");
    ASSERT_TRUE(rig.ui.say(steps));
    EXPECT_EQ(rig.ui.finish(), 0) << rig.story();
    EXPECT_EQ(count_matches(rig.daemon.output(), sent("INVITE sip:", "INVITE")), 0);
}

INSTANTIATE_TEST_SUITE_P(dialects, softphone_call, ::testing::ValuesIn(dialects),
                         [](const ::testing::TestParamInfo<dialect> &info) {
                             return std::string(info.param.name);
                         });
