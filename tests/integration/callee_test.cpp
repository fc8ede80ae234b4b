// A simulated line calls SIPp callees that do what a softphone will not do
// on demand: refuse with each failure status, answer with early media or a
// held stream, ring for ever, stay silent, redirect, challenge the BYE,
// take a digit by INFO; and, once a call is up, report a blind transfer's
// outcome by NOTIFY sipfrag (or never), answer or refuse a T.38 re-INVITE,
// refuse a hold. SIPp is the daemon's server (it first accepts the
// REGISTER); each scenario lives in its folder under tests/sipp/ with a
// README. Every case has the same shape: register, lift, dial 2001, then
// the line's expectations of the case while SIPp checks the wire, and
// mgsim's log shows what the channel was told.

#include <string>
#include <vector>

#include "../kamailio/kamailio_registrar.h"
#include "line_rig.h"

namespace {

using itest::count_matches;
using itest::line_rig;
using itest::process;

enum class rtp { none, both_ways, silent };

struct callee_case {
    const char *name;
    const char *folder;                 // under tests/sipp/
    std::string syscfg;                 // the daemon's configuration store
    std::vector<std::string> options;   // more daemon options
    std::vector<std::string> steps;     // linesim script after the dialling
    rtp media;                          // what the channel carried
    bool with_target = false;           // a second SIPp runs target.xml
    std::vector<std::string> keys = {}; // SIPp -key NAME VALUE pairs
    std::vector<std::string> mg = {};   // patterns mgsim's log must match
};

void PrintTo(const callee_case &c, std::ostream *os) {
    *os << c.name;
}

// Ring-back, then (refused while ringing) busy tone, the reason and the
// record of a call that never connected, then the hang-up.
std::vector<std::string> refused(const std::string &shown) {
    return {"expect ^wt$ 10000",
            "expect ^bz$",
            "expect ^display " + shown + "$",
            "expect ^CDR O 2001 \"[^\"]*\" 0 0$",
            "key hang",
            "expect ^idle$"};
}

const std::string connected_record = "expect ^CDR O 200[12] \"[^\"]*\" [1-9][0-9]* [0-9]+$";

// Connected to 2001, the transfer key, 3001 dialled and the hang-up
// within two seconds: a blind transfer of the held call; then more.
std::vector<std::string> blind_transfer(const std::vector<std::string> &then) {
    std::vector<std::string> steps = {"expect ^CONNECTED$ 10000",
                                      "wait 500",
                                      "key :transfer",
                                      "expect ^dl$",
                                      "key d 3001",
                                      "expect ^display HANGUP FOR BLNDXFR$",
                                      "key hang",
                                      "expect ^idle$"};
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

// A failed transfer hands the call back: the idle line rings, the user
// takes the call again and hangs up.
const std::vector<std::string> handed_back = {"expect ^display TRANSFER FAILED$ 10000", "key lift",
                                              "wait 1500", "key hang", "expect ^idle$"};

// The fax tone during the call, then the hang-up.
const std::vector<std::string> fax_tone = {
    "expect ^CONNECTED$ 10000", "wait 500", "key ced", "wait 2000", "key hang", "expect ^idle$"};

// mgsim: the channel switched off, and later on again (the voice back).
const std::string back_on = "channel [0-9]+ off\n(?:[^\n]*\n)*?[^\n]*channel [0-9]+ on\n";

const callee_case cases[] = {
    {"busy_486", "callee_486", "", {}, refused("LINE BUSY"), rtp::none},
    {"not_found_404", "callee_404", "", {}, refused("VACANT NUMBER"), rtp::none},
    {"timeout_408", "callee_408", "", {}, refused("NO ANSWER"), rtp::none},
    {"incomplete_484", "callee_484", "", {}, refused("PARTIAL DIAL"), rtp::none},
    {"unavailable_503", "callee_503", "", {}, refused("LINE BUSY"), rtp::none},
    {"early_media_183",
     "callee_183_early_media",
     "",
     {},
     {"expect ^display CONNECTING 2001$", "expect ^ss$ 10000", "absent ^wt$ 500",
      "expect ^CONNECTED$ 10000", "wait 1000", "key hang", "expect ^idle$", connected_record},
     rtp::both_ways},
    {"ringing_unanswered",
     "callee_unanswered",
     "CALLEE_UNANSWER_EXP=16\n",
     {},
     {"expect ^wt$ 10000", "expect ^display CALL END$ 40000", "expect ^bz$",
      "expect ^CDR O 2001 \"[^\"]*\" 0 0$", "key hang", "expect ^idle$"},
     rtp::none},
    {"held_answer",
     "callee_held_answer",
     "",
     {},
     {"expect ^display CONNECTING 2001$", "wait 1500", "key hang", "expect ^idle$",
      "expect ^CDR O 2001 "},
     rtp::silent},
    {"invite_times_out",
     "callee_invite_timeout",
     "RETRANSMIT_T1=200\nINVITE_TS_EXP=5\n",
     {},
     {"expect ^display CALL END$ 40000", "expect ^bz$", "expect ^CDR O 2001 \"[^\"]*\" 0 0$",
      "key hang", "expect ^idle$"},
     rtp::none},
    {"redirected_302",
     "callee_302",
     "",
     {},
     {"expect ^wt$ 10000", "expect ^CONNECTED$ 10000", "wait 1000", "key hang", "expect ^idle$",
      connected_record},
     rtp::both_ways,
     true},
    {"bye_challenged_401",
     "callee_bye_401",
     "",
     {},
     {"expect ^CONNECTED$ 10000", "wait 500", "key hang", "expect ^idle$", connected_record},
     rtp::both_ways},
    {"digits_by_info",
     "callee_info_digits",
     "",
     {"--obddtmf", "2"},
     {"expect ^CONNECTED$ 10000", "key d 5", "wait 1000", "key hang", "expect ^idle$",
      connected_record},
     rtp::both_ways},
    // Blind transfers: the held party's NOTIFY sipfrag decides.
    {"transfer_notify_200",
     "transfer_notify_ok",
     "",
     {},
     blind_transfer({"wait 2500"}),
     rtp::both_ways},
    // The party being transferred holds the call before it calls the
    // target: answered as on a connected call, the transfer goes on.
    {"transfer_held_by_the_transferee",
     "transfer_held_by_transferee",
     "",
     {},
     blind_transfer({"wait 2500"}),
     rtp::both_ways},
    {"transfer_notify_100_then_200",
     "transfer_notify_progress",
     "",
     {},
     blind_transfer({"wait 5000"}),
     rtp::both_ways,
     false,
     {"-key", "progress", "100 Trying"}},
    {"transfer_notify_180_then_200",
     "transfer_notify_progress",
     "",
     {},
     blind_transfer({"wait 5000"}),
     rtp::both_ways,
     false,
     {"-key", "progress", "180 Ringing"}},
    {"transfer_notify_486",
     "transfer_notify_failed",
     "",
     {},
     blind_transfer(handed_back),
     rtp::both_ways,
     false,
     {"-key", "status", "486 Busy Here"},
     {back_on}},
    {"transfer_notify_503",
     "transfer_notify_failed",
     "",
     {},
     blind_transfer(handed_back),
     rtp::both_ways,
     false,
     {"-key", "status", "503 Service Unavailable"},
     {back_on}},
    {"transfer_notify_603",
     "transfer_notify_failed",
     "",
     {},
     blind_transfer(handed_back),
     rtp::both_ways,
     false,
     {"-key", "status", "603 Decline"},
     {back_on}},
    {"transfer_notify_none",
     "transfer_notify_none",
     "",
     {},
     blind_transfer({"wait 4000"}),
     rtp::both_ways},
    // The fax tone: a T.38 re-INVITE, answered (the channel is set to
    // T.38 from the answer) or refused (the voice call goes on).
    {"t38_answered",
     "t38_reinvite",
     "",
     {"--t38"},
     fax_tone,
     rtp::none,
     false,
     {},
     // The answer's attributes, as the channel record carries them.
     {"set channel [0-9]+: t38 version 0 word 0 rate management 1 max buffer 200 max "
      "datagram 72 error correction redundancy, remote rtp 127\\.0\\.0\\.1:[1-9][0-9]*\n"}},
    {"t38_refused_488",
     "t38_refused",
     "",
     {"--t38"},
     fax_tone,
     rtp::both_ways,
     false,
     {},
     {back_on}},
    // The peer refuses to be held: the line shows the hold (its side is
    // muted) and a second ":hold" takes the call back, media on again.
    {"hold_refused_488",
     "hold_refused",
     "",
     {},
     {"expect ^CONNECTED$ 10000", "wait 500", "key :hold", "expect ^display HOLDING$", "wait 1500",
      "key :hold", "expect ^callstate 2001,", "wait 1000", "key hang", "expect ^idle$"},
     rtp::both_ways,
     false,
     {},
     {back_on}},
};

class callee : public ::testing::TestWithParam<callee_case> {
  protected:
    line_rig rig;
    process sipp;
    process target;

    void SetUp() override { SKIP_WITHOUT_PRIVATE_TMP(); }

    // SIPp with its RTP echo on ports of its own (line_rig.h), its screen
    // in name.log and the messages it traced in name-messages.log and
    // name-errors.log of the test's directory, all three in the story;
    // true once it has bound its ports, its SIP port in *port.
    bool start_sipp(process &p, const std::string &scenario, int *port,
                    const std::vector<std::string> &more, const std::string &name) {
        const std::string log = rig.dir / (name + ".log");
        const std::string messages = rig.dir / (name + "-messages.log");
        const std::string errors = rig.dir / (name + "-errors.log");
        rig.show_in_story(name, log);
        rig.show_in_story(name + " messages", messages);
        rig.show_in_story(name + " errors", errors);
        std::vector<std::string> argv = {
            "-sf",      scenario,     "-rtp_echo",   "-timeout", "90",         "-timeout_error",
            "-nostdin", "-trace_err", "-error_file", errors,     "-trace_msg", "-message_file",
            messages};
        argv.insert(argv.end(), more.begin(), more.end());
        return itest::start_sipp(p, argv, log, port);
    }
};

} // namespace

TEST_P(callee, the_line_sees_what_the_callee_does) {
    const callee_case &c = GetParam();
    const std::string folder = std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/" + c.folder;
    ASSERT_TRUE(rig.start_standins()) << rig.story();

    std::vector<std::string> more = {"-m", "2"}; // the REGISTER, then the call
    more.insert(more.end(), c.keys.begin(), c.keys.end());
    if (c.with_target) {
        int target_port = -1;
        ASSERT_TRUE(start_sipp(target, folder + "/target.xml", &target_port, {"-m", "1"}, "target"))
            << rig.story();
        more.insert(more.end(), {"-key", "target", "127.0.0.1:" + std::to_string(target_port)});
    }
    int sipp_port = -1;
    ASSERT_TRUE(start_sipp(sipp, folder + "/scenario.xml", &sipp_port, more, "sipp"))
        << rig.story();

    std::vector<std::string> options = {"-s", "127.0.0.1:" + std::to_string(sipp_port),
                                        "-u", "1001",
                                        "-l", "1001",
                                        "-p", "secret1001",
                                        "-e", "3600"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(rig.start_daemon(options, kamtest::free_udp_port(), c.syscfg)) << rig.story();

    ASSERT_TRUE(rig.registered_and_media_up("^SVRD")) << rig.story();
    std::vector<std::string> steps = {"key lift", "expect ^dl$", "key d 2001"};
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    ASSERT_TRUE(rig.ui.say(steps));
    const int line_status = rig.ui.finish(90000);
    EXPECT_EQ(line_status, 0) << rig.story();
    if (line_status != 0) return; // SIPp still waits for what did not come
    EXPECT_EQ(sipp.wait_exit(60000), 0) << rig.story();
    if (c.with_target) {
        EXPECT_EQ(target.wait_exit(30000), 0) << rig.story();
    }

    const itest::rtp_counts counts = rig.mg.last_closed(c.media == rtp::none ? 0 : 10000);
    switch (c.media) {
    case rtp::both_ways:
        EXPECT_GT(counts.sent, 0) << rig.story();
        EXPECT_GT(counts.received, 0) << "SIPp echoes what it gets" << rig.story();
        break;
    case rtp::silent:
        EXPECT_EQ(counts.sent, 0) << "no media toward a held party" << rig.story();
        break;
    case rtp::none:
        break;
    }
    for (const std::string &pattern : c.mg)
        EXPECT_TRUE(std::regex_search(rig.mg.proc.output(), std::regex(pattern)))
            << "mgsim was not told: " << pattern << rig.story();
    EXPECT_TRUE(rig.daemon.running()) << rig.story();
}

INSTANTIATE_TEST_SUITE_P(scenarios, callee, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<callee_case> &info) {
                             return std::string(info.param.name);
                         });
