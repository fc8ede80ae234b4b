// Call transfers with three softphones: Debian's baresip as alice (2001),
// bob (2002) and carol (2003), each an instance of its own registered at
// Kamailio (tests/kamailio, the registrar and proxy that challenges every
// new INVITE with 407), and a simulated line registered there as 1001.
// The line is the party being transferred (alice refers it to bob), the
// target of a transfer (carol refers alice to it), and the party that
// transfers (alice to bob, blind and after a consultation call). Every
// call the line takes part in is checked at mgsim: its channel carried RTP
// both ways.
//
// Debian's baresip 1.0 sends a REFER without Replaces and ignores one in
// an INVITE; the transfers with Replaces are SIPp's (refer_test.cpp).

#include <string>
#include <vector>

#include "../baresip/baresip_ua.h"
#include "../kamailio/kamailio_registrar.h"
#include "line_rig.h"

namespace {

using baresiptest::softphone;
using itest::count_matches;
using itest::line_rig;
using itest::received;
using itest::sent;

std::string expect(const std::string &pattern, int timeout_ms = 10000) {
    return "expect " + pattern + " " + std::to_string(timeout_ms);
}

// A NOTIFY the daemon sent whose sipfrag body carries status.
std::string sent_notify(const std::string &status) {
    return "Sending Message to [^\n]*\nNOTIFY sip:[^\n]*\n(?:[^\n]*\n)*?SIP/2\\.0 " + status;
}

// Packets each way that show a call's media flows (20 ms each: a second).
constexpr long FLOWING = 50;

// A call established, and one ended (its audio stream goes), in baresip's log.
constexpr const char *ESTABLISHED = "Call established";
constexpr const char *CLOSED = "audio: destroyed";

class transfer : public ::testing::Test {
  protected:
    line_rig rig;
    kamtest::registrar kam;
    softphone alice, bob, carol;

    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
        if (!baresiptest::baresip_installed()) GTEST_SKIP() << "baresip is not installed";
        ASSERT_TRUE(
            kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", rig.dir / "kamailio"))
            << kam.log();
        ASSERT_TRUE(rig.start_standins()) << rig.story();
    }

    // A URI of user at the proxy: where softphones and the daemon send.
    std::string uri(const std::string &user) const { return "sip:" + user + "@" + kam.host_port(); }

    void start_phone(softphone &p, const std::string &name, const std::string &number) {
        ASSERT_TRUE(
            p.start(rig.dir / name, kam.host_port(), "fxsipd.test", number, "secret" + number))
            << p.log();
        ASSERT_TRUE(p.wait_registered(10000)) << p.log();
    }

    // The daemon registered as 1001 and its line connected to mgsim.
    void start_line() {
        ASSERT_TRUE(rig.start_daemon(
            {"-s", kam.host_port(), "-u", "1001", "-l", "1001", "-p", "secret1001", "-e", "300"},
            kamtest::free_udp_port()))
            << rig.story();
        ASSERT_TRUE(rig.registered_and_media_up("^SVRD")) << rig.story();
    }

    // The line calls number (a softphone that answers at once), lifting
    // the handset first unless it has dial tone already.
    void line_calls(softphone &p, const std::string &number, bool lift = true) {
        const int established = p.count(ESTABLISHED);
        std::vector<std::string> steps = {"key d " + number, expect("^wt$"), expect("^CONNECTED$")};
        if (lift) steps.insert(steps.begin(), {"key lift", expect("^dl$")});
        ASSERT_TRUE(rig.ui.say(steps));
        ASSERT_TRUE(p.wait_count(ESTABLISHED, established + 1, 15000)) << p.log() << rig.story();
    }

    // softphone p calls the line, which rings and is answered.
    void line_answers(softphone &p) {
        const int established = p.count(ESTABLISHED);
        ASSERT_TRUE(p.dial(uri("1001"))) << p.log();
        ASSERT_TRUE(rig.ui.say({expect("^rg[0-9]+$", 15000), "key lift", expect("^CONNECTED$")}));
        ASSERT_TRUE(p.wait_count(ESTABLISHED, established + 1, 15000)) << p.log() << rig.story();
    }

    // Waits until a call newer than connection after carries RTP both
    // ways at mgsim; its connection.
    int flowing_after(int after) {
        const int k = rig.mg.wait_new_flowing(after, FLOWING, 20000);
        EXPECT_GT(k, 0) << "no new call's media flows" << rig.story();
        return k;
    }

    // The channel of connection k was closed after carrying RTP both ways.
    void carried_rtp(int k) {
        const itest::rtp_counts c = rig.mg.wait_closed(k, 20000);
        EXPECT_GE(c.sent, FLOWING) << "connection " << k << rig.story();
        EXPECT_GE(c.received, FLOWING) << "connection " << k << rig.story();
    }

    std::string story() const {
        return rig.story() + "\n--- alice\n" + alice.log() + "\n--- bob\n" + bob.log() +
               "\n--- carol\n" + carol.log() + "\n--- kamailio (tail)\n" +
               line_rig::tail(kam.log(), 4000);
    }
};

} // namespace

// alice calls the line and refers it to bob: the line answers the REFER
// with 202, calls bob through the proxy (answering its 407), reports the
// answer to alice with a NOTIFY "200 OK", and talks to bob; alice's call
// ends.
TEST_F(transfer, the_line_is_referred_to_bob) {
    start_phone(alice, "alice", "2001");
    start_phone(bob, "bob", "2002");
    start_line();
    if (HasFatalFailure()) return;
    line_answers(alice);
    if (HasFatalFailure()) return;
    const int first = flowing_after(0);
    ASSERT_GT(first, 0);

    ASSERT_TRUE(alice.transfer(uri("2002"))) << alice.log();
    ASSERT_TRUE(bob.wait_count(ESTABLISHED, 1, 20000)) << story();
    const int second = flowing_after(first);
    ASSERT_GT(second, 0);
    ASSERT_TRUE(rig.daemon.wait_for(sent_notify("200"), 10000)) << story();
    ASSERT_TRUE(alice.wait_for(CLOSED, 15000)) << story();
    carried_rtp(first);

    ASSERT_TRUE(rig.ui.say({"wait 500", "key hang"}));
    ASSERT_TRUE(bob.wait_for(CLOSED, 15000)) << story();
    carried_rtp(second);
    EXPECT_EQ(rig.ui.finish(), 0) << story();

    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, received("REFER sip:", "REFER")), 1) << story();
    EXPECT_EQ(count_matches(log, sent("SIP/2.0 202", "REFER")), 1) << story();
    EXPECT_GE(count_matches(log, received("SIP/2.0 407", "INVITE")), 1) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// alice calls carol, and carol refers alice to the line: the line rings
// for alice's new call, is answered, and talks to alice.
TEST_F(transfer, the_line_is_the_target_of_carols_transfer) {
    start_phone(alice, "alice", "2001");
    start_phone(carol, "carol", "2003");
    start_line();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(alice.dial(uri("2003"))) << alice.log();
    ASSERT_TRUE(carol.wait_count(ESTABLISHED, 1, 15000)) << story();
    ASSERT_TRUE(alice.wait_count(ESTABLISHED, 1, 15000)) << story();

    ASSERT_TRUE(carol.transfer(uri("1001"))) << carol.log();
    ASSERT_TRUE(rig.ui.say(
        {expect("^ci\\(2001,", 15000), expect("^rg[0-9]+$"), "key lift", expect("^CONNECTED$")}));
    ASSERT_TRUE(alice.wait_count(ESTABLISHED, 2, 15000)) << story();
    const int k = flowing_after(0);
    ASSERT_GT(k, 0);
    ASSERT_TRUE(carol.wait_for(CLOSED, 15000)) << story();

    ASSERT_TRUE(rig.ui.say({"key hang", expect("^idle$")}));
    ASSERT_TRUE(alice.wait_count(CLOSED, 2, 15000)) << story();
    carried_rtp(k);
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// The line calls alice, presses the transfer key, dials bob and hangs up
// within two seconds: a blind transfer. alice is referred to bob, calls
// him, reports it with a NOTIFY "200 OK", and the line ends its held call.
TEST_F(transfer, the_line_refers_alice_to_bob_blind) {
    start_phone(alice, "alice", "2001");
    start_phone(bob, "bob", "2002");
    start_line();
    if (HasFatalFailure()) return;
    line_calls(alice, "2001");
    if (HasFatalFailure()) return;
    const int first = flowing_after(0);
    ASSERT_GT(first, 0);

    ASSERT_TRUE(rig.ui.say({"key :transfer", expect("^dl$"), "key d 2002",
                            expect("^display HANGUP FOR BLNDXFR$"), "key hang", expect("^idle$")}));
    ASSERT_TRUE(bob.wait_count(ESTABLISHED, 1, 20000)) << story();
    ASSERT_TRUE(alice.wait_count(ESTABLISHED, 2, 20000)) << story();
    ASSERT_TRUE(alice.wait_count(CLOSED, 1, 20000)) << "the held call is not ended" << story();
    carried_rtp(first);

    ASSERT_TRUE(alice.hang_up()) << alice.log();
    ASSERT_TRUE(bob.wait_count(CLOSED, 1, 15000)) << story();
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, sent("REFER sip:", "REFER")), 1) << story();
    EXPECT_GE(count_matches(log, received("NOTIFY sip:", "NOTIFY")), 1) << story();
    EXPECT_EQ(count_matches(log, sent("INVITE sip:2002", "INVITE")), 0)
        << "a blind transfer places no consultation call" << story();
    EXPECT_TRUE(rig.daemon.running());
}

// The line calls alice, presses the transfer key, dials bob and stays
// off-hook: the consultation call to bob. Hanging up then refers alice to
// bob with Replaces naming the consultation call; alice calls bob, and
// once she reports it the line ends both of its calls.
TEST_F(transfer, the_line_refers_alice_to_bob_after_consulting_him) {
    start_phone(alice, "alice", "2001");
    start_phone(bob, "bob", "2002");
    start_line();
    if (HasFatalFailure()) return;
    line_calls(alice, "2001");
    if (HasFatalFailure()) return;
    const int first = flowing_after(0);
    ASSERT_GT(first, 0);

    ASSERT_TRUE(rig.ui.say({"key :transfer", expect("^dl$"), "key d 2002",
                            expect("^display HANGUP FOR BLNDXFR$"),
                            expect("^display CONNECTING 2002$"), expect("^CONNECTED$")}));
    ASSERT_TRUE(bob.wait_count(ESTABLISHED, 1, 20000)) << story();
    const int second = flowing_after(first);
    ASSERT_GT(second, 0);

    ASSERT_TRUE(rig.ui.say({"key hang", expect("^idle$")}));
    ASSERT_TRUE(alice.wait_count(ESTABLISHED, 2, 20000)) << story();
    ASSERT_TRUE(bob.wait_count(ESTABLISHED, 2, 20000)) << story();
    ASSERT_TRUE(alice.wait_count(CLOSED, 1, 20000)) << "the held call is not ended" << story();
    ASSERT_TRUE(bob.wait_count(CLOSED, 1, 20000))
        << "the consultation call is not ended" << story();
    carried_rtp(first);
    carried_rtp(second);

    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, sent("REFER sip:", "REFER")), 1) << story();
    EXPECT_EQ(
        count_matches(
            log,
            "\nRefer-[Tt]o: <sip:2002@[^\n]*[?]Replaces=[^\n]*%3Bto-tag%3D[^\n]*%3Bfrom-tag%3D"),
        1)
        << story();
    // alice and bob still talk to each other.
    ASSERT_TRUE(alice.hang_up()) << alice.log();
    ASSERT_TRUE(bob.wait_count(CLOSED, 2, 15000)) << story();
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    EXPECT_TRUE(rig.daemon.running());
}

// The line calls alice, holds her with hook-flash, calls bob and joins
// the two in its local conference: both channels are switched to the
// conference (enable value 2) at mgsim, and hanging up ends both calls.
TEST_F(transfer, the_line_joins_alice_and_bob_in_a_conference) {
    start_phone(alice, "alice", "2001");
    start_phone(bob, "bob", "2002");
    start_line();
    if (HasFatalFailure()) return;
    line_calls(alice, "2001");
    if (HasFatalFailure()) return;
    const int first = flowing_after(0);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(rig.ui.say({"key flash", expect("^dl$")}));
    line_calls(bob, "2002", false);
    if (HasFatalFailure()) return;
    const int second = flowing_after(first);
    ASSERT_GT(second, 0);

    ASSERT_TRUE(rig.ui.say({"key :conf", expect("^CONF\\(200[12],200[12]\\)$")}));
    for (const int k : {first, second})
        EXPECT_TRUE(rig.mg.proc.wait_for(
            "connection " + std::to_string(k) + ": channel [0-9]+ conference", 10000))
            << "connection " << k << story();
    // Both parties still get the line's media.
    for (const int k : {first, second}) {
        const long before = rig.mg.counts_of(k).sent;
        EXPECT_TRUE(rig.mg.wait_sending(k, before + FLOWING, 10000))
            << "connection " << k << story();
    }

    ASSERT_TRUE(rig.ui.say({"key hang", expect("^idle$")}));
    ASSERT_TRUE(alice.wait_count(CLOSED, 1, 15000)) << story();
    ASSERT_TRUE(bob.wait_count(CLOSED, 1, 15000)) << story();
    carried_rtp(first);
    carried_rtp(second);
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    EXPECT_TRUE(rig.daemon.running());
}
