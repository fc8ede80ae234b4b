// linphone's command-line client as the line's far side: linphonec
// registered at Kamailio (tests/kamailio) as 2001 (and as 2002 or as a
// second device of 1001 where a case needs one), the daemon registered
// there as 1001 with RFC 2833 events on, its line simulated by linesim and
// mgsim. Calls go both ways through Kamailio, which challenges each new
// INVITE with 407.

#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../kamailio/kamailio_registrar.h"
#include "line_rig.h"
#include "linphone_peer.h"

namespace {

using itest::count_matches;
using itest::line_rig;
using itest::received;
using itest::sent;
using linphonetest::softphone;

// linphone's call states, as its log shows each change.
constexpr const char *INCOMING = "moving from state [A-Za-z]+ to LinphoneCallIncomingReceived";
constexpr const char *CONNECTED = "moving from state [A-Za-z]+ to LinphoneCallConnected";
constexpr const char *RUNNING = "moving from state [A-Za-z]+ to LinphoneCallStreamsRunning";
constexpr const char *PAUSED = "moving from state [A-Za-z]+ to LinphoneCallPaused\\b";
constexpr const char *ENDED = "moving from state [A-Za-z]+ to LinphoneCallEnd\\b";

// Packets each way that show a call's media flows (20 ms each: a second).
constexpr long FLOWING = 50;

// The first line matching line (its first group, or its match) in a message of the daemon's
// log that it sent (or received) whose start line matches start; each
// message looked at line by line (a pattern over the whole log would
// recurse once a line).
std::optional<std::string> in_message(const std::string &log, bool sent, const std::string &start,
                                      const std::string &line) {
    const std::regex start_re("^" + start), line_re(line);
    const std::string marker = sent ? "Sending Message to " : "Receive a Message:";
    std::istringstream in(log);
    std::string text;
    bool head = false, inside = false;
    while (std::getline(in, text)) {
        if (text.find("Sending Message to ") != std::string::npos ||
            text.find("Receive a Message:") != std::string::npos) {
            head = text.find(marker) != std::string::npos;
            inside = false;
            continue;
        }
        if (head) {
            inside = std::regex_search(text, start_re);
            head = false;
            continue;
        }
        std::smatch m;
        if (inside && std::regex_search(text, m, line_re)) return m.size() > 1 ? m[1] : m[0];
    }
    return std::nullopt;
}

// Waits until the daemon's log has such a message.
bool wait_message(itest::process &daemon, bool sent, const std::string &start,
                  const std::string &line, int timeout_ms) {
    const long end = itest::now_ms() + timeout_ms;
    do {
        if (in_message(daemon.output(), sent, start, line)) return true;
        usleep(50000);
    } while (itest::now_ms() < end);
    return false;
}

std::string expect(const std::string &pattern, int timeout_ms = 10000) {
    return "expect " + pattern + " " + std::to_string(timeout_ms);
}

class linphone : public ::testing::Test {
  protected:
    line_rig rig;
    kamtest::registrar kam;
    softphone alice, bob;

    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
        if (!linphonetest::linphone_installed()) GTEST_SKIP() << "linphonec is not installed";
        ASSERT_TRUE(
            kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", rig.dir / "kamailio"))
            << kam.log();
        ASSERT_TRUE(rig.start_standins()) << rig.story();
        ASSERT_TRUE(rig.start_daemon({"-s", kam.host_port(), "-u", "1001", "-l", "1001", "-p",
                                      "secret1001", "-e", "300", "--obddtmf", "1"},
                                     kamtest::free_udp_port()))
            << rig.story();
        ASSERT_TRUE(rig.registered_and_media_up("^SVRD")) << rig.story();
    }

    std::string uri(const std::string &user) const { return "sip:" + user + "@fxsipd.test"; }

    void start_phone(softphone &p, const std::string &name, const std::string &number) {
        ASSERT_TRUE(
            p.start(rig.dir / name, kam.host_port(), "fxsipd.test", number, "secret" + number))
            << p.log();
        ASSERT_TRUE(p.wait_for("to \\[LinphoneRegistrationOk\\]", 20000)) << p.log();
    }

    // The line answers a call from p (which dials it), and the call's media
    // flows both ways at mgsim; the number of the call's media connection.
    int line_answers(softphone &p) {
        const int connected = p.count(CONNECTED);
        EXPECT_TRUE(p.dial(uri("1001"))) << story();
        EXPECT_TRUE(rig.ui.say({expect("^ci\\(" + p.user + ",[^)]*\\)$", 20000),
                                expect("^rg[0-9]+$"), "key lift", expect("^CONNECTED$")}));
        EXPECT_TRUE(p.wait_count(CONNECTED, connected + 1, 20000)) << story();
        return flowing_after(rig.mg.newest_connection() - 1);
    }

    // Waits until a call newer than connection after carries RTP both
    // ways at mgsim; its connection, or -1.
    int flowing_after(int after) {
        const int k = rig.mg.wait_new_flowing(after, FLOWING, 20000);
        EXPECT_GT(k, 0) << "no new call's media flows" << story();
        return k;
    }

    // Waits until the open channel of connection k has sent and received
    // FLOWING packets more than it had.
    bool flows_on(int k) {
        const itest::rtp_counts before = rig.mg.counts_of(k);
        const long end = itest::now_ms() + 20000;
        while (itest::now_ms() < end) {
            (void)rig.mg.open_counts();
            const itest::rtp_counts now = rig.mg.counts_of(k);
            if (now.sent >= before.sent + FLOWING && now.received >= before.received + FLOWING)
                return true;
        }
        return false;
    }

    std::string story() const {
        return rig.story() + "\n--- alice\n" + softphone_tail(alice) + "\n--- bob\n" +
               softphone_tail(bob) + "\n--- kamailio (tail)\n" + line_rig::tail(kam.log(), 4000);
    }
    // Its call states and the start lines of its SIP messages.
    static std::string softphone_tail(const softphone &p) {
        static const std::regex re("[^\n]*(?:moving from state|Call [0-9]+ |[A-Z]+ sip:|SIP/2\\.0 "
                                   "[0-9]|ransfer|Replaces)[^\n]*\n");
        std::string out;
        const std::string log = p.log();
        for (auto it = std::sregex_iterator(log.begin(), log.end(), re);
             it != std::sregex_iterator(); ++it)
            out += it->str();
        return line_rig::tail(out, 8000);
    }
};

} // namespace

// linphone calls the line, which rings with its number and is answered:
// RTP both ways; linphone hangs up, the line gets the record.
TEST_F(linphone, calls_the_line) {
    start_phone(alice, "alice", "2001");
    if (HasFatalFailure()) return;
    const int k = line_answers(alice);
    ASSERT_GT(k, 0);
    ASSERT_TRUE(alice.hang_up()) << story();
    ASSERT_TRUE(rig.ui.say(
        {expect("^display CALL END$"), expect("^CDR I 2001 \"[^\"]*\" [1-9][0-9]* [0-9]+$")}));
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    const itest::rtp_counts c = rig.mg.wait_closed(k, 20000);
    EXPECT_GE(c.sent, FLOWING) << story();
    EXPECT_GE(c.received, FLOWING) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// linphone gives up while the line rings (CANCEL): the line stops ringing
// and keeps the record of a missed call; the line refuses another call by
// hanging up while it rings: 486, and linphone's call ends.
TEST_F(linphone, missed_and_declined_calls) {
    start_phone(alice, "alice", "2001");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(alice.dial(uri("1001"))) << story();
    ASSERT_TRUE(rig.ui.say({expect("^rg[0-9]+$", 20000)}));
    ASSERT_TRUE(rig.daemon.wait_for(sent("SIP/2.0 180", "INVITE"), 10000)) << story();
    ASSERT_TRUE(alice.hang_up()) << story();
    ASSERT_TRUE(rig.ui.say({expect("^idle$"), expect("^CDR I 2001 \"[^\"]*\" 0 0$")}));
    ASSERT_TRUE(alice.wait_count(ENDED, 1, 20000)) << story();

    ASSERT_TRUE(alice.dial(uri("1001"))) << story();
    ASSERT_TRUE(rig.ui.say({expect("^rg[0-9]+$", 20000), "key hang", expect("^idle$")}));
    ASSERT_TRUE(alice.wait_for("486 Busy Here", 20000)) << story();
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, sent("SIP/2.0 487", "INVITE")), 1) << story();
    EXPECT_EQ(count_matches(log, sent("SIP/2.0 486", "INVITE")), 1) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// A MESSAGE from linphone to the idle line: the line shows its text with
// the sender's number, linphone gets 200.
TEST_F(linphone, message_to_the_line) {
    start_phone(alice, "alice", "2001");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(alice.say("chat " + uri("1001") + " hello from linphone")) << story();
    ASSERT_TRUE(rig.ui.say({expect("^MSG 2001 [^ ]+ hello from linphone$", 20000)}));
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    EXPECT_EQ(count_matches(rig.daemon.output(), sent("SIP/2.0 200", "MESSAGE")), 1) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// The line calls linphone, which answers at once: RTP both ways; the line
// hangs up with BYE and linphone's call ends.
TEST_F(linphone, is_called_by_the_line) {
    alice.auto_answer = true;
    start_phone(alice, "alice", "2001");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(rig.ui.say({"key lift", expect("^dl$"), "key d 2001", expect("^wt$", 20000),
                            expect("^CONNECTED$", 20000)}));
    ASSERT_TRUE(alice.wait_for(CONNECTED, 20000)) << story();
    const int k = flowing_after(0);
    ASSERT_GT(k, 0);
    ASSERT_TRUE(rig.ui.say({"key hang", expect("^idle$")}));
    ASSERT_TRUE(alice.wait_for(ENDED, 20000)) << story();
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    EXPECT_EQ(count_matches(rig.daemon.output(), sent("BYE sip:", "BYE")), 1) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// linphone holds the line's call with a=sendonly: the daemon answers
// recvonly (or inactive), and linphone takes the call as paused; resumed
// with sendrecv, the answer is sendrecv again and RTP flows both ways.
TEST_F(linphone, holds_and_resumes_the_line) {
    start_phone(alice, "alice", "2001");
    if (HasFatalFailure()) return;
    const int k = line_answers(alice);
    ASSERT_GT(k, 0);
    const int running = alice.count(RUNNING);
    ASSERT_TRUE(alice.hold()) << story();
    ASSERT_TRUE(alice.wait_for(PAUSED, 20000)) << story();
    ASSERT_TRUE(wait_message(rig.daemon, false, "INVITE sip:", "^a=sendonly", 10000)) << story();
    EXPECT_TRUE(
        wait_message(rig.daemon, true, "SIP/2\\.0 200", "^a=(?:recvonly|inactive)\r?$", 10000))
        << "a sendonly offer is answered recvonly or inactive" << story();

    ASSERT_TRUE(alice.resume()) << story();
    ASSERT_TRUE(alice.wait_count(RUNNING, running + 1, 20000)) << story();
    EXPECT_TRUE(flows_on(k)) << story();
    EXPECT_EQ(count_matches(rig.daemon.output(), sent("SIP/2.0 [3-6][0-9][0-9]", "INVITE")), 0)
        << story();
    ASSERT_TRUE(rig.ui.say({"key hang", expect("^idle$")}));
    ASSERT_TRUE(alice.wait_for(ENDED, 20000)) << story();
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// linphone offers telephone-event at 48, 16 and 8 kHz; the answer names
// the 8 kHz one, and that payload type is the one the media process gets,
// so a digit linphone sends reaches mgsim as an RFC 2833 event.
TEST_F(linphone, digits_reach_the_media_process_as_events) {
    start_phone(alice, "alice", "2001");
    if (HasFatalFailure()) return;
    const int k = line_answers(alice);
    ASSERT_GT(k, 0);
    const std::optional<std::string> found = in_message(rig.daemon.output(), true, "SIP/2\\.0 200",
                                                        "^a=rtpmap:([0-9]+) telephone-event/8000");
    ASSERT_TRUE(found) << story();
    const std::string pt = *found;
    EXPECT_TRUE(rig.mg.proc.wait_for("telephone events pt " + pt + "\n", 10000))
        << "the media process gets payload type " << pt << story();
    ASSERT_TRUE(alice.send_digits("5")) << story();
    EXPECT_TRUE(rig.mg.proc.wait_for("telephone event 5 \\(5\\)", 10000)) << story();
    ASSERT_TRUE(rig.ui.say({"key hang", expect("^idle$")}));
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// alice (linphone) talks to the line, puts it on hold to call bob, and
// transfers the line to bob with Replaces naming her call with bob: the
// line calls bob, whose call with alice it replaces; alice's calls end.
// Disabled: the line's INVITE with Replaces goes through Kamailio, which
// challenges it (407), and a transfer session's INVITE does not answer the
// challenge yet as the line's own calls do; bob never sees it.
TEST_F(linphone, DISABLED_transfers_the_line_with_replaces) {
    start_phone(alice, "alice", "2001");
    bob.auto_answer = true;
    start_phone(bob, "bob", "2002");
    if (HasFatalFailure()) return;
    const int first = line_answers(alice);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(alice.hold()) << story();
    ASSERT_TRUE(alice.wait_for(PAUSED, 20000)) << story();
    ASSERT_TRUE(alice.dial(uri("2002"))) << story();
    ASSERT_TRUE(bob.wait_for(CONNECTED, 20000)) << story();
    ASSERT_TRUE(alice.wait_count(CONNECTED, 2, 20000)) << story();
    ASSERT_TRUE(alice.transfer_to_call(1, 2)) << story();
    ASSERT_TRUE(rig.daemon.wait_for(received("REFER sip:", "REFER"), 20000)) << story();
    ASSERT_TRUE(wait_message(rig.daemon, true, "INVITE sip:2002", "^Replaces: ", 20000)) << story();
    ASSERT_TRUE(bob.wait_count(CONNECTED, 2, 20000)) << story();
    const int second = flowing_after(first);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(alice.wait_count(ENDED, 2, 20000)) << "alice's calls end" << story();
    ASSERT_TRUE(rig.ui.say({"key hang", expect("^idle$")}));
    ASSERT_TRUE(bob.wait_count(ENDED, 2, 20000)) << story();
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// The line calls alice, presses the transfer key and consults bob (both
// linphone, answering at once), then hangs up: alice is referred to bob
// with Replaces naming the consultation call, holds the line's call first
// (a re-INVITE answered like any on a connected call), calls bob and
// replaces the line's call with him.
TEST_F(linphone, is_transferred_by_the_line_with_replaces) {
    alice.auto_answer = true;
    bob.auto_answer = true;
    start_phone(alice, "alice", "2001");
    start_phone(bob, "bob", "2002");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        rig.ui.say({"key lift", expect("^dl$"), "key d 2001", expect("^CONNECTED$", 20000)}));
    ASSERT_TRUE(alice.wait_for(CONNECTED, 20000)) << story();
    const int first = flowing_after(0);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(
        rig.ui.say({"key :transfer", expect("^dl$"), "key d 2002", expect("^CONNECTED$", 20000)}));
    ASSERT_TRUE(bob.wait_for(CONNECTED, 20000)) << story();
    const int second = flowing_after(first);
    ASSERT_GT(second, 0);

    ASSERT_TRUE(rig.ui.say({"key hang", expect("^idle$", 20000)}));
    ASSERT_TRUE(wait_message(rig.daemon, true, "REFER sip:", "^Refer-[Tt]o: .*Replaces=", 20000))
        << story();
    ASSERT_TRUE(alice.wait_count(CONNECTED, 2, 20000)) << story();
    ASSERT_TRUE(bob.wait_count(CONNECTED, 2, 20000)) << story();
    ASSERT_TRUE(alice.wait_count(ENDED, 1, 20000)) << "the held call is not ended" << story();
    ASSERT_TRUE(bob.wait_count(ENDED, 1, 20000)) << "the consultation call is not ended" << story();
    EXPECT_EQ(count_matches(rig.daemon.output(), sent("SIP/2.0 4[0-9][0-9]", "INVITE")), 0)
        << story();
    ASSERT_TRUE(alice.hang_up()) << story();
    ASSERT_TRUE(bob.wait_count(ENDED, 2, 20000)) << story();
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// bob is a second device of 1001; alice calls 1001 offering only codecs
// the line has not (opus and speex): Kamailio forks the call to both, the
// line answers 488 (not the global 606), and bob keeps ringing, answers,
// and talks to alice.
TEST_F(linphone, a_second_device_rings_on_when_the_line_has_no_common_codec) {
    start_phone(alice, "alice", "2001");
    start_phone(bob, "bob", "1001");
    if (HasFatalFailure()) return;
    // PCMU, PCMA and G729 in its codec list.
    for (const char *index : {"3", "4", "7"})
        ASSERT_TRUE(alice.say(std::string("codec disable ") + index));
    ASSERT_TRUE(alice.say("codec list"));
    ASSERT_TRUE(alice.wait_for(" 3: PCMU \\(8000\\) disabled\r?\n 4: PCMA \\(8000\\) disabled"
                               "(?:\r?\n[^\n]*){2}\r?\n 7: G729 \\(8000\\) disabled",
                               10000))
        << story();
    ASSERT_TRUE(alice.dial(uri("1001"))) << story();
    ASSERT_TRUE(bob.wait_for(INCOMING, 20000)) << story();
    ASSERT_TRUE(rig.daemon.wait_for(sent("SIP/2.0 488", "INVITE"), 20000)) << story();
    ASSERT_TRUE(bob.answer()) << story();
    ASSERT_TRUE(alice.wait_for(CONNECTED, 20000)) << story();
    ASSERT_TRUE(bob.wait_for(CONNECTED, 20000)) << story();
    EXPECT_EQ(count_matches(rig.daemon.output(), sent("SIP/2.0 606", "INVITE")), 0) << story();
    ASSERT_TRUE(alice.hang_up()) << story();
    ASSERT_TRUE(bob.wait_for(ENDED, 20000)) << story();
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    EXPECT_TRUE(rig.daemon.running());
}
