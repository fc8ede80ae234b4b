// Transfers against SIPp peers, for what a softphone will not do on
// demand. The line registers at a SIPp registrar (tests/sipp/registrar);
// a SIPp caller calls it straight, the line answers, and the caller refers
// it to a SIPp target (tests/sipp/refer_in), which is also the line's
// server (it takes the REGISTER) while the Refer-To names a host where
// nobody listens: the line calls the target at its server. The target answers (with or
// without a Replaces header to check), refuses with a status, or stays
// silent; the caller checks the line's NOTIFY sipfrag and the end of its
// call, the line's channels are checked at mgsim.

#include <string>
#include <vector>

#include "../kamailio/kamailio_registrar.h"
#include "line_rig.h"

namespace {

using itest::line_rig;
using itest::process;

// What the target does, and so what the line reports and keeps.
enum class outcome { answered, refused };

struct refer_case {
    const char *name;
    const char *caller;   // under tests/sipp/refer_in/
    const char *target;   // under tests/sipp/refer_in/
    std::string status;   // the target's refusal, filled into its scenario
    std::string replaces; // URI header of the Refer-To, escaped, or ""
    std::string syscfg;   // the daemon's configuration store
    outcome result;
    std::string reported; // refused: the final status the caller hears of
};

void PrintTo(const refer_case &c, std::ostream *os) {
    *os << c.name;
}

// A Call-ID and tags the target's scenario looks for, escaped as a URI
// header value.
const std::string replaces = "Replaces=consult-1%40127.0.0.1%3Bto-tag%3Dt-2%3Bfrom-tag%3Df-3";
// A short INVITE transaction: the silent target's INVITE times out soon.
const std::string short_invite = "RETRANSMIT_T1=200\nINVITE_TS_EXP=5\n";

const refer_case refer_cases[] = {
    {"target_answers", "caller_answered.xml", "target_answer.xml", "", "", "", outcome::answered,
     ""},
    {"target_answers_replacing", "caller_answered.xml", "target_replaces.xml", "", replaces, "",
     outcome::answered, ""},
    {"target_busy_486", "caller_refused.xml", "target_refuse.xml", "486", "", "", outcome::refused,
     "486 Busy Here"},
    {"target_not_found_404", "caller_refused.xml", "target_refuse.xml", "404", "", "",
     outcome::refused, "404 Not Found"},
    {"target_unavailable_503", "caller_refused.xml", "target_refuse.xml", "503", "", "",
     outcome::refused, "503 Service Unavailable"},
    {"target_declines_603", "caller_refused.xml", "target_refuse.xml", "603", "", "",
     outcome::refused, "603 Decline"},
    // No answer at all: a timeout, reported as the stack counts it.
    {"target_silent", "caller_refused.xml", "target_silent.xml", "", "", short_invite,
     outcome::refused, "408 Request Timeout"},
};

// SIPp with its RTP echo on ports of its own (line_rig.h), its messages
// and errors traced in its directory; true once it has bound them, its SIP
// port in *port.
bool start_sipp(process &p, const std::string &dir, const std::string &scenario, int *port,
                const std::vector<std::string> &more) {
    std::vector<std::string> argv = {"-sf",      scenario,     "-rtp_echo",
                                     "-timeout", "90",         "-timeout_error",
                                     "-nostdin", "-trace_err", "-trace_msg"};
    argv.insert(argv.end(), more.begin(), more.end());
    std::filesystem::create_directories(dir);
    return itest::start_sipp(p, argv, dir + "/sipp.log", port);
}

// A NOTIFY the daemon sent with the subscription state and the sipfrag
// status line (a regular expression each).
std::string sent_notify(const std::string &state, const std::string &status) {
    return "Sending Message to [^\n]*\nNOTIFY sip:[^\n]*\n(?:[^\n]*\n)*?"
           "Subscription-State: " +
           state + "(?:[^\n]*\n)*?SIP/2\\.0 " + status + "\r?\n";
}

// Packets each way that show a call's media flows (20 ms each).
constexpr long FLOWING = 25;

class refer : public ::testing::TestWithParam<refer_case> {
  protected:
    line_rig rig;
    process caller, target;

    // The target is the line's server: it takes the REGISTER first, and
    // the call to the target goes there whatever host the Refer-To names.
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        ASSERT_TRUE(rig.start_standins()) << rig.story();
        const refer_case &c = GetParam();
        // SIPp takes no key in a status line: the test writes the status in.
        std::string target_scenario = folder("refer_in") + "/" + c.target;
        if (!c.status.empty()) {
            std::string text = itest::read_file(target_scenario);
            for (size_t at; (at = text.find("@STATUS@")) != std::string::npos;)
                text.replace(at, 8, c.status);
            target_scenario = rig.dir / "target.xml";
            std::ofstream(target_scenario) << text;
        }
        int port = -1;
        ASSERT_TRUE(start_sipp(target, rig.dir / "target", target_scenario, &port, {"-m", "2"}));
        ASSERT_TRUE(rig.start_daemon({"-s", "127.0.0.1:" + std::to_string(port), "-u", "1001", "-l",
                                      "1001", "-p", "secret1001", "-e", "3600"},
                                     kamtest::free_udp_port(), c.syscfg))
            << rig.story();
        ASSERT_TRUE(rig.registered_and_media_up("^SVRD")) << rig.story();
    }

    static std::string folder(const std::string &name) {
        return std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/" + name;
    }

    std::string story() const {
        return rig.story() + "\n--- caller\n" + caller.output() + "\n--- target\n" +
               target.output();
    }
};

} // namespace

TEST_P(refer, the_line_follows_the_referred_call) {
    const refer_case &c = GetParam();
    // A host where nobody listens: the line calls the target at its server.
    std::string refer_to = "sip:2002@127.0.0.1:" + std::to_string(kamtest::free_udp_port());
    if (!c.replaces.empty()) refer_to += "?" + c.replaces;
    int caller_port = -1;
    ASSERT_TRUE(start_sipp(
        caller, rig.dir / "caller", folder("refer_in") + "/" + c.caller, &caller_port,
        {"127.0.0.1:" + std::to_string(rig.sip_port), "-m", "1", "-key", "refer_to", refer_to}));
    ASSERT_TRUE(rig.ui.say({"expect ^rg[0-9]+$ 10000", "key lift", "expect ^CONNECTED$"}));
    const int first = rig.mg.wait_new_flowing(0, FLOWING, 20000);
    ASSERT_GT(first, 0) << story();

    if (c.result == outcome::answered) {
        // The target's call carries the line's media; the caller got the
        // NOTIFY "200 OK" and the BYE of its call.
        const int second = rig.mg.wait_new_flowing(first, FLOWING, 20000);
        ASSERT_GT(second, 0) << story();
        EXPECT_EQ(caller.wait_exit(30000), 0) << story();
        EXPECT_TRUE(rig.mg.wait_closed(first, 10000).sent >= FLOWING) << story();
        ASSERT_TRUE(rig.ui.say({"key hang", "expect ^idle$"}));
        EXPECT_EQ(target.wait_exit(30000), 0) << story();
        const itest::rtp_counts rtp = rig.mg.wait_closed(second, 10000);
        EXPECT_GE(rtp.sent, FLOWING) << story();
        EXPECT_GE(rtp.received, FLOWING) << "SIPp echoes what it gets" << story();
    } else {
        // The caller hears of the target's ringing (a silent one has none)
        // and of its own final status; it stays the line's party: after
        // that NOTIFY its channel sends again, until the caller hangs up.
        ASSERT_TRUE(rig.daemon.wait_for(sent_notify("terminated", c.reported), 40000)) << story();
        EXPECT_EQ(rig.daemon.wait_for(sent_notify("active", "180 Ringing"), 0), c.status != "")
            << story();
        const long before = rig.mg.counts_of(first).sent;
        EXPECT_TRUE(rig.mg.wait_sending(first, before + FLOWING, 10000))
            << "the referring party's call stays silent after the failed transfer" << story();
        ASSERT_TRUE(rig.ui.say({"expect ^bz$ 20000", "key hang", "expect ^idle$"}));
        EXPECT_EQ(caller.wait_exit(30000), 0) << story();
        EXPECT_EQ(target.wait_exit(30000), 0) << story();
    }
    EXPECT_EQ(rig.ui.finish(), 0) << story();
    EXPECT_TRUE(rig.daemon.running()) << story();
}

INSTANTIATE_TEST_SUITE_P(targets, refer, ::testing::ValuesIn(refer_cases),
                         [](const ::testing::TestParamInfo<refer_case> &info) {
                             return std::string(info.param.name);
                         });
