// A real softphone calls a simulated line: baresip registered at Kamailio
// as 2001 dials 1001, the daemon's account there. Kamailio challenges the
// INVITE with 407 and relays it to the daemon, whose line rings with the
// caller's identity. The cases: the line answers and RTP flows both ways
// between baresip and mgsim (the line's media process), baresip holds and
// resumes the call and sends a digit as an RFC 2833 event; the line
// refuses the call; baresip gives up while the line rings; baresip sends
// a MESSAGE to the idle line. The default UI dialect throughout.

#include <string>
#include <vector>

#include "../baresip/baresip_ua.h"
#include "../kamailio/kamailio_registrar.h"
#include "line_rig.h"

namespace {

using itest::count_matches;
using itest::line_rig;
using itest::received;
using itest::sent;

std::string expect(const std::string &pattern, int timeout_ms = 5000) {
    return "expect " + pattern + " " + std::to_string(timeout_ms);
}

// The record of an incoming call from 2001: answered (a start time) or not.
const std::string answered_record = "^CDR I 2001 \"[^\"]*\" [1-9][0-9]* [0-9]+$";
const std::string missed_record = "^CDR I 2001 \"[^\"]*\" 0 0$";

class softphone_calls_line : public ::testing::Test {
  protected:
    line_rig rig;
    kamtest::registrar kam;
    baresiptest::softphone phone;

    // Kamailio, the line's stand-ins, the daemon registered as 1001 (with
    // RFC 2833 events) and baresip registered as 2001 with 1001 as its
    // contact.
    void SetUp() override { start({"--obddtmf", "1"}); }

    void start(const std::vector<std::string> &more) {
        SKIP_WITHOUT_PRIVATE_TMP();
        if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
        if (!baresiptest::baresip_installed()) GTEST_SKIP() << "baresip is not installed";
        ASSERT_TRUE(
            kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", rig.dir / "kamailio"))
            << kam.log();
        ASSERT_TRUE(rig.start_standins()) << rig.story();
        std::vector<std::string> options = {"-s", kam.host_port(), "-u", "1001", "-l", "1001",
                                            "-p", "secret1001",    "-e", "300"};
        options.insert(options.end(), more.begin(), more.end());
        ASSERT_TRUE(rig.start_daemon(options, kamtest::free_udp_port())) << rig.story();
        ASSERT_TRUE(rig.registered_and_media_up("^SVRD")) << rig.story();
        phone.contact = "sip:1001@fxsipd.test";
        ASSERT_TRUE(
            phone.start(rig.dir / "baresip", kam.host_port(), "fxsipd.test", "2001", "secret2001"))
            << phone.log();
        ASSERT_TRUE(phone.wait_registered(10000)) << phone.log();
    }

    // baresip dials 1001 and the line rings with its identity.
    void ring() {
        ASSERT_TRUE(phone.dial("sip:1001@fxsipd.test")) << phone.log();
        ASSERT_TRUE(rig.ui.say({expect("^ci\\(2001,[^)]*\\)$", 10000), expect("^rg1$")}));
        ASSERT_TRUE(rig.daemon.wait_for(sent("SIP/2.0 180", "INVITE"), 10000)) << rig.story();
    }

    // mgsim's lines that match pattern.
    int mg_count(const std::string &pattern) const {
        return count_matches(rig.mg.proc.output(), pattern);
    }

    // Waits until the daemon's log has at least n messages matching pattern.
    bool wait_count(const std::string &pattern, int n, int timeout_ms = 10000) const {
        const long end = itest::now_ms() + timeout_ms;
        do {
            if (count_matches(rig.daemon.output(), pattern) >= n) return true;
            usleep(50000);
        } while (itest::now_ms() < end);
        return false;
    }

    std::string story() const { return rig.story() + "\n--- baresip\n" + phone.log(); }
};

} // namespace

// Answered: RTP both ways; baresip holds and resumes (re-INVITEs, both
// answered, RTP both ways afterwards); a digit from baresip reaches mgsim
// as a telephone event (RFC 2833 events on: --obddtmf 1 puts
// telephone-event into the answer); the line hangs up with BYE and gets
// the record of an answered incoming call.
TEST_F(softphone_calls_line, answered_held_resumed_digit_hung_up) {
    ring();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rig.ui.say(
        {"key lift", expect("^ss$"), expect("^CONNECTED$"), expect("^callstate 2001,[^,]*,0$")}));
    ASSERT_TRUE(phone.wait_for("Call established", 15000)) << story();
    ASSERT_TRUE(rig.mg.wait_flowing(100, 15000)) << story();
    ASSERT_TRUE(rig.mg.proc.wait_for("telephone events pt 101", 1000))
        << "the answer names baresip's telephone events" << story();

    // Hold from baresip: a re-INVITE with a=sendonly and its own address
    // in c=, answered 200 with this side's SDP. Only c=0.0.0.0 is hold to
    // the daemon, so the line stays connected and its channel is set
    // again with the new description; baresip takes the answer.
    const int answers = count_matches(rig.daemon.output(), sent("SIP/2.0 200", "INVITE"));
    ASSERT_TRUE(phone.hold()) << story();
    EXPECT_TRUE(wait_count(sent("SIP/2.0 200", "INVITE"), answers + 1))
        << "no answer to the hold re-INVITE" << story();
    EXPECT_TRUE(phone.wait_for("call: hold(?:.*\n)+.*got SDP answer", 10000)) << story();

    // Resume: a re-INVITE with a=sendrecv, answered; RTP both ways again.
    const itest::rtp_counts before = rig.mg.open_counts();
    ASSERT_TRUE(phone.resume()) << story();
    EXPECT_TRUE(wait_count(sent("SIP/2.0 200", "INVITE"), answers + 2))
        << "no answer to the resuming re-INVITE" << story();
    EXPECT_TRUE(rig.mg.wait_flowing(std::max(before.sent, before.received) + 50, 10000)) << story();
    EXPECT_EQ(count_matches(rig.daemon.output(), sent("SIP/2.0 [3-6][0-9][0-9]", "INVITE")), 0)
        << story();

    // A digit by RFC 2833: the events go to the media process, not to SIP.
    ASSERT_TRUE(phone.send_digits("5")) << story();
    EXPECT_TRUE(rig.mg.proc.wait_for("telephone event 5 \\(5\\)", 10000)) << story();

    ASSERT_TRUE(rig.ui.say({"key hang", expect("^idle$"), expect(answered_record)}));
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    ASSERT_TRUE(phone.wait_call_ended(10000)) << story();
    const itest::rtp_counts rtp = rig.mg.last_closed(10000);
    EXPECT_GE(rtp.sent, 100) << story();
    EXPECT_GE(rtp.received, 100) << story();
    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, sent("BYE sip:", "BYE")), 1) << story();
    EXPECT_EQ(count_matches(log, received("SIP/2.0 200", "BYE")), 1) << story();
    EXPECT_GE(count_matches(log, received("ACK sip:", "ACK")), 1) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// The line refuses the ringing call (the handset is hung up, "hu"): 486.
TEST_F(softphone_calls_line, refused) {
    ring();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rig.ui.say({"key hang", expect("^ss$"), expect("^idle$"), expect(missed_record)}));
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    EXPECT_TRUE(phone.wait_for("486 Busy Here", 10000)) << story();
    EXPECT_EQ(count_matches(rig.daemon.output(), sent("SIP/2.0 486", "INVITE")), 1) << story();
    EXPECT_EQ(mg_count("telephone event"), 0);
    EXPECT_TRUE(rig.daemon.running());
}

// baresip gives up while the line rings: CANCEL, 200 and 487; the line
// stops ringing and keeps the record of a missed call.
TEST_F(softphone_calls_line, caller_gives_up_while_ringing) {
    ring();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(phone.hang_up()) << story();
    ASSERT_TRUE(rig.ui.say({expect("^ss$", 10000), expect("^idle$"), expect(missed_record)}));
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, received("CANCEL sip:", "CANCEL")), 1) << story();
    EXPECT_EQ(count_matches(log, sent("SIP/2.0 200", "CANCEL")), 1) << story();
    EXPECT_EQ(count_matches(log, sent("SIP/2.0 487", "INVITE")), 1) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// A MESSAGE from baresip to the idle line: the line gets its text with
// the sender's number; baresip gets 200.
TEST_F(softphone_calls_line, message_to_the_line) {
    ASSERT_TRUE(phone.message("hello from 2001")) << story();
    ASSERT_TRUE(rig.ui.say({expect("^MSG 2001 [^ ]+ hello from 2001$", 10000)}));
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    EXPECT_EQ(count_matches(rig.daemon.output(), sent("SIP/2.0 200", "MESSAGE")), 1) << story();
    EXPECT_TRUE(rig.daemon.running());
}
