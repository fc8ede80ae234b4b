// The operation modes end to end: the daemon started with "--mode N",
// linesim as the line's UI process, mgsim as its media process, and SIPp
// (tests/sipp/mode_peer) as the registrar and every party the line calls,
// which accepts holds (or refuses them with 488), INFO, and REFER, which it
// reports as a transfer that worked with a NOTIFY. Each case walks the
// mode's own path from a call to 2001: the blind transfer as soon as the
// target is dialled (1), the blind transfer by hanging up and a call right
// after (2), the transfer key twice for an attended transfer (3), the
// hook-flash sent to the server (4), the refused hold (5). The line's side
// is checked by linesim, the wire by SIPp and by the daemon's log.

#include <string>
#include <vector>

#include "../kamailio/kamailio_registrar.h"
#include "line_rig.h"

namespace {

using itest::count_matches;
using itest::line_rig;
using itest::process;

// A count of messages the daemon logged as sent (or received) whose start
// line begins with start and whose text, up to the end of its headers,
// has a line that matches header.
struct wire_count {
    bool sent;
    std::string start;
    std::string header;
    int count;
};

struct mode_case {
    const char *name;
    int mode;
    const char *scenario;           // in tests/sipp/mode_peer/
    int calls;                      // the calls SIPp takes, the REGISTER one of them
    std::vector<std::string> steps; // linesim, after the call to 2001 is answered
    std::vector<wire_count> wire;
};

void PrintTo(const mode_case &c, std::ostream *os) {
    *os << c.name;
}

std::string message(const wire_count &w) {
    return std::string(w.sent ? "Sending Message to [^\n]*\n" : "Receive a Message:\n") + w.start +
           "[^\n]*\n(?:[^\r\n][^\n]*\n)*?" + w.header;
}

constexpr bool SENT = true;
constexpr bool RECEIVED = false;

const std::vector<std::string> connected = {"expect ^CONNECTED$ 10000"};

const mode_case cases[] = {
    // ":transfer" holds the call; the number dialled gets it at once by
    // REFER; the NOTIFY of success ends it with BYE. The number is dialled
    // half a second after the dial tone, as a hand would: the hold's answer
    // and its ACK come first, as the peer's script expects.
    {"mode1_blind_transfer_when_dialled",
     1,
     "scenario.xml",
     2,
     {"key :transfer", "expect ^dl$", "wait 500", "key d 2002", "expect ^idle$", "wait 3000"},
     {{SENT, "REFER sip:", "Refer-[Tt]o: <sip:2002@", 1},
      {SENT, "INVITE sip:2002@", "CSeq: [0-9]+ INVITE", 0},
      {RECEIVED, "SIP/2.0 202", "CSeq: [0-9]+ REFER", 1},
      {SENT, "BYE sip:", "CSeq: [0-9]+ BYE", 1}}},
    // A flash holds the call; 2002 dialled and the handset put down at
    // once: REFER, no INVITE to 2002. Lifted again and 2003 dialled within
    // the two seconds: one call to 2003, nothing else when they are over.
    {"mode2_blind_transfer_by_hang_up_then_a_call",
     2,
     "scenario.xml",
     3,
     {"key f", "expect ^dl$", "key d 2002", "expect ^display HANGUP FOR BLNDXFR$", "key hang",
      "key lift", "expect ^dl$", "key d 2003", "expect ^CONNECTED$ 10000",
      "absent ^display LINE ERROR$ 3000", "key hang", "expect ^idle$", "wait 1000"},
     {{SENT, "REFER sip:", "Refer-[Tt]o: <sip:2002@", 1},
      {SENT, "INVITE sip:2002@", "CSeq: [0-9]+ INVITE", 0},
      {SENT, "INVITE sip:2003@", "CSeq: [0-9]+ INVITE", 1},
      {SENT, "BYE sip:", "CSeq: [0-9]+ BYE", 2}}},
    // The first press of the transfer key gives dial tone; 2002 is called
    // after two seconds and answers; the second press hands the held call
    // over with Replaces. The NOTIFY of success ends the held call, the
    // session's release the consultation call.
    {"mode3_transfer_key_twice",
     3,
     "scenario.xml",
     3,
     {"key :transfer", "expect ^dl$", "key d 2002", "expect ^display HANGUP FOR BLNDXFR$",
      "expect ^CONNECTED$ 15000", "key :transfer", "expect ^idle$", "wait 3500"},
     {{SENT, "REFER sip:", "Refer-[Tt]o: <sip:2002@[^>\n]*\\?Replaces=", 1},
      {SENT, "INVITE sip:2002@", "CSeq: [0-9]+ INVITE", 1},
      {SENT, "BYE sip:", "CSeq: [0-9]+ BYE", 2}}},
    // The flash goes to the server as INFO; the line keeps its call (no
    // dial tone, no hold re-INVITE).
    {"mode4_hook_flash_to_the_server",
     4,
     "scenario.xml",
     2,
     {"key f", "absent ^dl$ 1500", "key hang", "expect ^idle$"},
     {{SENT, "INFO sip:", "Content-Type: application/broadsoft", 1},
      {SENT, "INVITE sip:", "CSeq: [0-9]+ INVITE", 1},
      {SENT, "BYE sip:", "CSeq: [0-9]+ BYE", 1}}},
    // The far end refuses the hold with 488: the call is the line's again
    // (its call state shown), twice, then hung up.
    {"mode5_hold_refused",
     5,
     "refuse_hold.xml",
     2,
     {"key f", "expect ^dl$", "expect ^callstate 2001,", "key f", "expect ^dl$",
      "expect ^callstate 2001,", "key hang", "expect ^idle$"},
     {{RECEIVED, "SIP/2.0 488", "CSeq: [0-9]+ INVITE", 2},
      {SENT, "BYE sip:", "CSeq: [0-9]+ BYE", 1}}},
};

class operation_mode : public ::testing::TestWithParam<mode_case> {
  protected:
    line_rig rig;
    process sipp;

    void SetUp() override { SKIP_WITHOUT_PRIVATE_TMP(); }
};

} // namespace

TEST_P(operation_mode, walks_its_path) {
    const mode_case &c = GetParam();
    ASSERT_TRUE(rig.start_standins()) << rig.story();
    rig.show_in_story("sipp", rig.dir / "sipp.log");
    rig.show_in_story("sipp messages", rig.dir / "sipp-messages.log");
    rig.show_in_story("sipp errors", rig.dir / "sipp-errors.log");
    const std::vector<std::string> sipp_argv = {"-sf",
                                                std::string(FXSIPD_SOURCE_DIR) +
                                                    "/tests/sipp/mode_peer/" + c.scenario,
                                                "-rtp_echo",
                                                "-timeout",
                                                "90",
                                                "-timeout_error",
                                                "-nostdin",
                                                "-trace_err",
                                                "-error_file",
                                                rig.dir / "sipp-errors.log",
                                                "-trace_msg",
                                                "-message_file",
                                                rig.dir / "sipp-messages.log",
                                                "-m",
                                                std::to_string(c.calls)};
    int sipp_port = -1;
    ASSERT_TRUE(itest::start_sipp(sipp, sipp_argv, rig.dir / "sipp.log", &sipp_port))
        << rig.story();

    const std::vector<std::string> options = {"-s",     "127.0.0.1:" + std::to_string(sipp_port),
                                              "-u",     "1001",
                                              "-l",     "1001",
                                              "-p",     "secret1001",
                                              "-e",     "3600",
                                              "--mode", std::to_string(c.mode)};
    ASSERT_TRUE(rig.start_daemon(options, kamtest::free_udp_port())) << rig.story();
    ASSERT_TRUE(rig.registered_and_media_up("^SVRD")) << rig.story();

    std::vector<std::string> steps = {"key lift", "expect ^dl$", "key d 2001"};
    steps.insert(steps.end(), connected.begin(), connected.end());
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    ASSERT_TRUE(rig.ui.say(steps));
    const int line_status = rig.ui.finish(90000);
    EXPECT_EQ(line_status, 0) << rig.story();
    if (line_status != 0) return; // SIPp still waits for what did not come
    EXPECT_EQ(sipp.wait_exit(60000), 0) << rig.story();

    const std::string log = rig.daemon.output();
    for (const wire_count &w : c.wire) {
        SCOPED_TRACE(message(w));
        EXPECT_EQ(count_matches(log, message(w)), w.count) << rig.story();
    }
    EXPECT_TRUE(rig.daemon.running()) << rig.story();
}

INSTANTIATE_TEST_SUITE_P(modes, operation_mode, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<mode_case> &info) {
                             return std::string(info.param.name);
                         });
