// SIPp callers do to a simulated line what a softphone will not do on
// demand: an INVITE without SDP, calls while the line is busy (call
// waiting and its limit), calls to a forwarding account, Replaces,
// retransmitted INVITEs, unusual offers, a T.38 re-INVITE, hold by
// c=0.0.0.0 and by sendonly or inactive streams, digits by INFO,
// message-summary NOTIFYs and requests the daemon refuses. The daemon is
// registered as 1001 at Kamailio (tests/kamailio); the callers send
// straight to its SIP port. Each scenario lives in its folder under
// tests/sipp/caller_* with a README.
// Every case has the same shape: the line's script runs from the start,
// while one SIPp caller after another starts when what it waits for has
// happened; then the line's script, every SIPp caller and the counts of
// the case must all have passed.

#include <memory>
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

enum class rtp { none, both_ways };

// Where a pattern is looked for.
enum class in { daemon, line, media };

// One SIPp caller: its scenario file, its options, and what has to have
// happened before it starts (nothing: at once).
struct party {
    const char *file; // under tests/sipp/
    std::vector<std::string> args = {};
    std::string after_line = {};   // linesim's output matches this
    std::string after_daemon = {}; // the daemon's log has after_count of this
    int after_count = 1;
};

// A pattern that must occur between at_least and at_most times.
struct count_check {
    in where;
    std::string pattern;
    int at_least;
    int at_most;
};

struct caller_case {
    const char *name;
    std::string syscfg;               // the daemon's configuration store
    std::vector<std::string> options; // more daemon options
    std::vector<std::string> steps;   // linesim script, from the start
    std::vector<party> parties;
    rtp media;
    std::vector<count_check> checks = {};
};

void PrintTo(const caller_case &c, std::ostream *os) {
    *os << c.name;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The line rings for 2001, is answered, and the caller hangs up.
const std::vector<std::string> rings = {"expect ^ci\\(2001,[^)]*\\)$ 10000", "expect ^rg1$"};
const std::vector<std::string> answers = {"key lift", "expect ^CONNECTED$"};
const std::vector<std::string> caller_hangs_up = {
    "expect ^display CALL END$ 20000", "expect ^CDR I 2001 \"[^\"]*\" [1-9][0-9]* [0-9]+$",
    "key hang", "expect ^idle$"};
const std::string missed_record = "expect ^CDR I 2001 \"[^\"]*\" 0 0$ 15000";
const std::string connected = "<- CONNECTED";

const caller_case cases[] = {
    {"invite_without_sdp",
     "",
     {},
     rings + answers + caller_hangs_up,
     {{"caller_no_sdp/scenario.xml"}},
     rtp::both_ways},
    {"call_waiting_and_its_limit",
     "",
     {},
     rings + answers +
         std::vector<std::string>{"expect ^SCRI 2001 pending$ 10000", "expect ^LED:ON$",
                                  missed_record, "expect ^SCRI$", "expect ^LED:OFF$"} +
         caller_hangs_up,
     {{"caller_waiting/first.xml"},
      {"caller_waiting/second.xml", {}, connected},
      {"caller_waiting/third.xml", {}, "", sent("SIP/2.0 180", "INVITE"), 2}},
     rtp::both_ways,
     {{in::daemon, sent("SIP/2.0 486", "INVITE"), 1, 1},
      {in::daemon, sent("SIP/2.0 487", "INVITE"), 1, 1},
      {in::line, "<- ci\\(", 1, 1}}},
    {"forward_unconditional",
     "",
     {"-f", "3000", "-t", "1"},
     {"absent ^ci 3000"},
     {{"caller_forward/unconditional.xml"}},
     rtp::none,
     {{in::daemon, sent("SIP/2.0 302", "INVITE"), 1, 1},
      {in::daemon, sent("SIP/2.0 180", "INVITE"), 0, 0}}},
    {"forward_on_busy",
     "",
     {"-f", "3000", "-t", "2"},
     rings + answers + caller_hangs_up,
     {{"caller_waiting/first.xml"}, {"caller_forward/busy.xml", {}, connected}},
     rtp::both_ways,
     {{in::daemon, sent("SIP/2.0 302", "INVITE"), 1, 1}, {in::line, "<- ci\\(", 1, 1}}},
    {"forward_on_no_answer",
     "UNANSWER_FW_EXP=5\n",
     {"-f", "3000", "-t", "3"},
     rings + std::vector<std::string>{"expect ^ss$ 15000", "expect ^idle$", missed_record},
     {{"caller_forward/no_answer.xml"}},
     rtp::none,
     {{in::daemon, sent("SIP/2.0 302", "INVITE"), 1, 1}}},
    // A Replaces naming the answered call by its Call-ID but with other
    // tags names no dialog of the line: 481, and the call goes on.
    {"replaces_with_other_tags_gets_481",
     "",
     {},
     rings + answers + caller_hangs_up,
     {{"caller_waiting/first.xml", {"-cid_str", "replaced-%u@fxsipd.test"}},
      {"caller_replaces_refused/scenario.xml",
       {"-key", "replaces", "replaced-1@fxsipd.test;to-tag=x;from-tag=y"},
       connected}},
     rtp::both_ways,
     {{in::daemon, sent("SIP/2.0 481", "INVITE"), 1, 1},
      {in::daemon, sent("BYE sip:", "BYE"), 0, 0},
      {in::line, "<- ci\\(", 1, 1}}},
    // A stranger's ringing call: REFERs outside any dialog and in the early
    // dialog dial nothing; Replaces of the ringing call, or of no call at
    // all, get 481 and ring nothing.
    {"ringing_line_is_neither_referred_nor_replaced",
     "",
     {},
     rings + std::vector<std::string>{missed_record},
     {{"caller_refer_early/scenario.xml", {"-cid_str", "ringing-%u@fxsipd.test"}},
      {"caller_replaces_refused/scenario.xml",
       {"-key", "replaces", "ringing-1@fxsipd.test;to-tag=x;from-tag=y"},
       "",
       sent("SIP/2.0 403", "REFER"),
       2},
      {"caller_replaces_refused/scenario.xml",
       {"-key", "replaces", "nosuch-1@fxsipd.test;to-tag=x;from-tag=y"},
       "",
       sent("SIP/2.0 481", "INVITE"),
       1}},
     rtp::none,
     {{in::daemon, sent("SIP/2.0 403", "REFER"), 2, 2},
      {in::daemon, sent("SIP/2.0 202", "REFER"), 0, 0},
      {in::daemon, sent("INVITE sip:0900777", "INVITE"), 0, 0},
      {in::daemon, sent("SIP/2.0 481", "INVITE"), 2, 2},
      {in::line, "<- ci\\(", 1, 1}}},
    // The answered caller's REFER to the line's own identity at the
    // device's own address would ring the device itself.
    {"refer_to_the_device_itself_refused",
     "",
     {},
     rings + answers + caller_hangs_up,
     {{"caller_refer_itself/scenario.xml"}},
     rtp::both_ways,
     {{in::daemon, sent("SIP/2.0 403", "REFER"), 1, 1},
      {in::daemon, sent("INVITE sip:1001", "INVITE"), 0, 0},
      {in::line, "<- ci\\(", 1, 1}}},
    {"invite_retransmitted_after_the_answer",
     "",
     {},
     rings + answers + caller_hangs_up,
     {{"caller_invite_retransmitted/scenario.xml"}},
     rtp::both_ways,
     {{in::line, "<- ci\\(", 1, 1}, {in::daemon, sent("SIP/2.0 180", "INVITE"), 1, 1}}},
    {"offer_with_media_level_connection",
     "",
     {},
     rings + answers + caller_hangs_up,
     {{"caller_media_level_c/scenario.xml"}},
     rtp::both_ways,
     {{in::media, "remote rtp 127\\.0\\.0\\.1:", 1, 99}}},
    {"offer_without_common_codec",
     "",
     {},
     rings + answers + caller_hangs_up,
     {{"caller_no_common_codec/refused.xml"},
      {"caller_no_common_codec/then.xml", {}, "", sent("SIP/2.0 488", "INVITE")}},
     rtp::both_ways,
     {{in::daemon, sent("SIP/2.0 488", "INVITE"), 1, 1},
      {in::daemon, sent("SIP/2.0 606", "INVITE"), 0, 0},
      {in::line, "<- ci\\(", 1, 1}}},
    {"t38_reinvite",
     "",
     {"--t38"},
     rings + answers + std::vector<std::string>{"expect ^T38$ 10000"} + caller_hangs_up,
     {{"caller_t38/scenario.xml"}},
     rtp::none,
     {{in::media, "t38 version", 1, 9}}},
    {"hold_and_resume_by_the_caller",
     "",
     {},
     rings + answers + caller_hangs_up,
     {{"caller_hold/scenario.xml"}},
     rtp::both_ways,
     {{in::media, "channel [0-9]+ off", 1, 9}}},
    {"hold_by_sendonly_and_inactive_with_multi_rate_digits",
     "",
     {"--obddtmf", "1"}, // RFC 2833 events
     rings + answers + caller_hangs_up,
     {{"caller_hold_sendonly/scenario.xml"}},
     rtp::both_ways,
     {{in::daemon, "SDP has hold message", 2, 2},
      {in::media, "channel [0-9]+ off", 1, 9},
      {in::media, "telephone events pt 101", 1, 99},
      {in::media, "telephone events pt (?!101)", 0, 0}}},
    {"digits_by_info",
     "",
     {},
     rings + answers + std::vector<std::string>{"expect ^DTMF 5$ 10000", "expect ^DTMF #$ 10000"} +
         caller_hangs_up,
     {{"caller_info_digits/scenario.xml"}},
     rtp::both_ways},
    {"message_summary_notify",
     "",
     {"--mwi", "1"},
     {"expect ^MWI2$ 10000", "expect ^MWI$ 10000"},
     {{"caller_mwi/scenario.xml"}},
     rtp::none,
     {{in::daemon, sent("SIP/2.0 200", "NOTIFY"), 2, 2}}},
    {"requests_not_taken_are_refused_once",
     "",
     {},
     {"absent ^ci 3000"},
     {{"caller_unknown_methods/scenario.xml", {"-nr"}}},
     rtp::none,
     {{in::daemon, sent("SIP/2.0 [0-9]+", "(?:PUBLISH|FOO|REGISTER|SUBSCRIBE|NOTIFY)"), 5, 5},
      {in::daemon, sent("SIP/2.0 200", "OPTIONS"), 1, 1}}},
};

class caller : public ::testing::TestWithParam<caller_case> {
  protected:
    line_rig rig;
    kamtest::registrar kam;

    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
    }

    std::string text_of(in where) const {
        switch (where) {
        case in::daemon:
            return rig.daemon.output();
        case in::line:
            return rig.ui.output();
        case in::media:
            return rig.mg.proc.output();
        }
        return "";
    }

    // Waits until the party may start; false after 30 s.
    bool wait_turn(const party &p) {
        const long end = itest::now_ms() + 30000;
        while (itest::now_ms() < end) {
            const bool line_ok =
                p.after_line.empty() || count_matches(rig.ui.output(), p.after_line) > 0;
            const bool daemon_ok =
                p.after_daemon.empty() ||
                count_matches(rig.daemon.output(), p.after_daemon) >= p.after_count;
            if (line_ok && daemon_ok) return true;
            usleep(20000);
        }
        return false;
    }

    // SIPp as a caller of the daemon's account 1001.
    bool start_sipp(process &p, const party &who, const std::string &log) {
        std::vector<std::string> argv = {"sipp",
                                         "-sf",
                                         std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/" + who.file,
                                         "-i",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(kamtest::free_udp_port()),
                                         "-mp",
                                         std::to_string(kamtest::free_udp_port()),
                                         "-rtp_echo",
                                         "-s",
                                         "1001",
                                         "-m",
                                         "1",
                                         "-timeout",
                                         "60",
                                         "-timeout_error",
                                         "-nostdin",
                                         "-trace_err",
                                         "-error_file",
                                         log + ".errors"};
        argv.insert(argv.end(), who.args.begin(), who.args.end());
        argv.push_back("127.0.0.1:" + std::to_string(rig.sip_port));
        return p.start(argv, log) && p.running();
    }
};

} // namespace

TEST_P(caller, the_line_and_the_caller_see_what_they_must) {
    const caller_case &c = GetParam();
    ASSERT_TRUE(kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", rig.dir / "kamailio"))
        << kam.log();
    ASSERT_TRUE(rig.start_standins()) << rig.story();
    std::vector<std::string> options = {"-s", kam.host_port(), "-u", "1001", "-l", "1001",
                                        "-p", "secret1001",    "-e", "300"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(rig.start_daemon(options, kamtest::free_udp_port(), c.syscfg)) << rig.story();
    ASSERT_TRUE(rig.registered_and_media_up("^SVRD")) << rig.story();
    ASSERT_TRUE(rig.ui.say(c.steps));

    std::vector<std::unique_ptr<process>> callers;
    for (size_t i = 0; i < c.parties.size(); ++i) {
        const party &p = c.parties[i];
        ASSERT_TRUE(wait_turn(p)) << "caller " << p.file << " never got its turn" << rig.story();
        callers.push_back(std::make_unique<process>());
        ASSERT_TRUE(start_sipp(*callers.back(), p, rig.dir / ("sipp" + std::to_string(i) + ".log")))
            << p.file;
    }
    const int line_status = rig.ui.finish(90000);
    EXPECT_EQ(line_status, 0) << rig.story();
    for (size_t i = 0; i < callers.size(); ++i)
        EXPECT_EQ(callers[i]->wait_exit(line_status == 0 ? 60000 : 1000), 0)
            << c.parties[i].file << "\n"
            << callers[i]->output() << itest::read_file(callers[i]->log_path + ".errors")
            << rig.story();

    for (const count_check &k : c.checks) {
        const int n = count_matches(text_of(k.where), k.pattern);
        EXPECT_GE(n, k.at_least) << k.pattern << rig.story();
        EXPECT_LE(n, k.at_most) << k.pattern << rig.story();
    }
    if (c.media == rtp::both_ways) {
        const itest::rtp_counts counts = rig.mg.last_closed(10000);
        EXPECT_GT(counts.sent, 0) << rig.story();
        EXPECT_GT(counts.received, 0) << "SIPp echoes what it gets" << rig.story();
    }
    EXPECT_TRUE(rig.daemon.running()) << rig.story();
}

INSTANTIATE_TEST_SUITE_P(scenarios, caller, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<caller_case> &info) {
                             return std::string(info.param.name);
                         });
