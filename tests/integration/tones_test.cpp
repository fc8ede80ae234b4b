// What each phone hears. Two lines of one daemon call each other through
// Kamailio; each line's media process (mgsim) sends a tone of its own
// frequency and tells the frequency it hears. Each party hears the other's
// tone and never its own: after the answer, during the line's hold (which
// silences both ways) and after the resume. A digit the caller's line
// sends leaves its media process as a telephone event and reaches the
// other media process as that event, with the payload type the call's
// descriptions agreed on. Then the caller transfers the call (blind) to a
// third phone, a second daemon's line: the transferred line and the third
// phone hear each other.

#include <regex>
#include <string>
#include <vector>

#include "../kamailio/kamailio_registrar.h"
#include "line_rig.h"

namespace {

using itest::count_matches;
using itest::linesim_proc;
using itest::process;
using itest::received;
using itest::temp_dir;

constexpr int tone_hz[2] = {1000, 1500}; // line 1's, line 2's
constexpr int third_hz = 2000;           // the transfer target's

// Waits until mgsim (its process) prints a line matching pattern after the
// first `from` characters of its output.
bool mg_prints(const process &mg, const std::string &pattern, size_t from, int timeout_ms = 10000) {
    const std::regex re(pattern);
    const long end = itest::now_ms() + timeout_ms;
    do {
        const std::string out = mg.output();
        if (out.size() > from &&
            std::regex_search(out.begin() + static_cast<long>(from), out.end(), re))
            return true;
        usleep(20000);
    } while (itest::now_ms() < end);
    return false;
}

// Every frequency an mgsim reported hearing after `from`.
std::vector<int> heard(const process &mg, size_t from) {
    static const std::regex re("hears ([0-9]+) Hz");
    const std::string out = mg.output();
    std::vector<int> hz;
    if (out.size() <= from) return hz;
    for (auto it = std::sregex_iterator(out.begin() + static_cast<long>(from), out.end(), re);
         it != std::sregex_iterator(); ++it)
        hz.push_back(std::stoi((*it)[1]));
    return hz;
}

// The phone whose mgsim is mg (sending own Hz) hears other Hz after from,
// and never its own.
void expect_hears(const process &mg, int own, int other, size_t from, const std::string &who,
                  const std::string &story) {
    EXPECT_TRUE(mg_prints(mg, "hears " + std::to_string(other) + " Hz", from))
        << who << " does not hear " << other << " Hz" << story;
    for (int hz : heard(mg, from))
        EXPECT_NE(hz, own) << who << " hears itself" << story;
}

std::string expect(const std::string &pattern, int timeout_ms = 5000) {
    return "expect " + pattern + " " + std::to_string(timeout_ms);
}

struct two_phones {
    temp_dir dir;
    process mg[2];
    linesim_proc ui[2];
    process daemon;

    bool start_standins() {
        for (int k = 0; k < 2; ++k) {
            const std::string n = std::to_string(k);
            if (dir.path.empty() ||
                !mg[k].start({FXSIPD_MGSIM, "--tone", std::to_string(tone_hz[k]), dir / ("mg" + n)},
                             dir / ("mgsim" + n + ".log")) ||
                !mg[k].wait_for("listening", 20000) ||
                !ui[k].start(dir / ("ui" + n), dir / (".ippui_cli" + n),
                             dir / ("linesim" + n + ".log")))
                return false;
        }
        return true;
    }

    bool start_daemon(const std::vector<std::string> &options) {
        std::ofstream(dir / "syscfg.conf") << "";
        std::vector<std::string> argv = {
            FXSIPD_BIN, "--lport",  std::to_string(kamtest::free_udp_port()), "--ui", "/tmp/ui%d",
            "--mg",     "/tmp/mg%d"};
        argv.insert(argv.end(), options.begin(), options.end());
        return daemon.start(argv, dir / "fxsipd.log", dir.path, {"FXSIPD_SYSCFG=/tmp/syscfg.conf"});
    }

    // Each phone hears the other's tone (after `from[k]` in its mgsim's
    // output), and neither ever its own.
    void expect_each_hears_the_other(const size_t from[2], const std::string &when) const {
        for (int k = 0; k < 2; ++k)
            expect_hears(mg[k], tone_hz[k], tone_hz[1 - k], from[k],
                         "phone " + std::to_string(k + 1) + " " + when, story());
    }

    std::string story() const {
        std::string s;
        for (int k = 0; k < 2; ++k)
            s += "\n--- linesim " + std::to_string(k) + "\n" + ui[k].output() + "\n--- mgsim " +
                 std::to_string(k) + "\n" + mg[k].output();
        return s + "\n--- fxsipd (tail)\n" + itest::line_rig::tail(daemon.output(), 16000);
    }
};

} // namespace

TEST(tones, each_phone_hears_the_other_and_digits_arrive_as_events) {
    SKIP_WITHOUT_PRIVATE_TMP();
    if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
    two_phones rig;
    kamtest::registrar kam;
    ASSERT_TRUE(kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", rig.dir / "kamailio"))
        << kam.log();
    ASSERT_TRUE(rig.start_standins()) << rig.story();
    ASSERT_TRUE(rig.start_daemon({"-s", kam.host_port(), "-u", "1001", "-l", "1001", "-p",
                                  "secret1001", "--u2", "1002", "--l2", "1002", "--p2",
                                  "secret1002", "-e", "300", "--obddtmf", "1"}))
        << rig.story();
    for (auto &ui : rig.ui)
        ASSERT_TRUE(ui.say({expect("^SVRD", 15000)}));
    ASSERT_TRUE(rig.mg[0].wait_for("get description", 15000)) << rig.story();
    ASSERT_TRUE(rig.mg[1].wait_for("get description", 15000)) << rig.story();
    const long end = itest::now_ms() + 15000;
    while (count_matches(rig.daemon.output(), received("SIP/2.0 200", "REGISTER")) < 2 &&
           itest::now_ms() < end)
        usleep(50000);
    ASSERT_GE(count_matches(rig.daemon.output(), received("SIP/2.0 200", "REGISTER")), 2)
        << rig.story();

    // Answered: each hears the other.
    ASSERT_TRUE(rig.ui[0].say({"key lift", expect("^dl$"), "key d 1002", expect("^wt$", 10000)}));
    ASSERT_TRUE(rig.ui[1].say({expect("^ci\\(1001,[^)]*\\)$", 10000), expect("^rg1$"), "key lift",
                               expect("^CONNECTED$")}));
    ASSERT_TRUE(rig.ui[0].say({expect("^CONNECTED$", 10000)}));
    const size_t start[2] = {0, 0};
    rig.expect_each_hears_the_other(start, "after the answer");

    // The line holds: neither hears anything.
    size_t mark[2] = {rig.mg[0].output().size(), rig.mg[1].output().size()};
    ASSERT_TRUE(rig.ui[0].say({"key :hold", expect("^display HOLDING$")}));
    for (int k = 0; k < 2; ++k)
        EXPECT_TRUE(mg_prints(rig.mg[k], "hears nothing", mark[k]))
            << "phone " << k + 1 << " still hears audio during the hold" << rig.story();

    // Resumed: each hears the other again.
    mark[0] = rig.mg[0].output().size();
    mark[1] = rig.mg[1].output().size();
    ASSERT_TRUE(rig.ui[0].say({"key :hold", expect("^callstate 1002,", 10000)}));
    rig.expect_each_hears_the_other(mark, "after the resume");

    // A digit: sent as a telephone event of the agreed payload type, and
    // heard as that event with that type.
    static const std::regex agreed("a=rtpmap:([0-9]+) telephone-event/8000");
    std::smatch m;
    const std::string log = rig.daemon.output();
    ASSERT_TRUE(std::regex_search(log, m, agreed)) << rig.story();
    const std::string pt = m[1];
    ASSERT_TRUE(rig.ui[0].say({"key d 5"}));
    EXPECT_TRUE(mg_prints(rig.mg[0], "digit '5' as telephone event pt " + pt + "\n", 0))
        << rig.story();
    EXPECT_TRUE(mg_prints(rig.mg[1], "telephone event 5 \\(5\\) pt " + pt + "\n", 0))
        << rig.story();

    // The third phone: a second daemon's line, registered as 2003.
    itest::line_rig third;
    ASSERT_TRUE(
        !third.dir.path.empty() &&
        third.mg.proc.start({FXSIPD_MGSIM, "--tone", std::to_string(third_hz), third.dir / "mg0"},
                            third.dir / "mgsim.log") &&
        third.mg.proc.wait_for("listening", 20000) &&
        third.ui.start(third.dir / "ui0", third.dir / ".ippui_cli0", third.dir / "linesim.log"))
        << third.story();
    ASSERT_TRUE(third.start_daemon({"-s", kam.host_port(), "-u", "2003", "-l", "2003", "-p",
                                    "secret2003", "-e", "300", "--obddtmf", "1"},
                                   kamtest::free_udp_port()))
        << third.story();
    ASSERT_TRUE(third.registered_and_media_up("^SVRD")) << third.story();
    const auto story = [&] { return rig.story() + "\n=== the third phone" + third.story(); };

    // Line 1 transfers line 2 to 2003 and hangs up; line 2 calls 2003,
    // which answers: they hear each other.
    const size_t transferred_from = rig.mg[1].output().size();
    ASSERT_TRUE(rig.ui[0].say({"key :transfer", expect("^dl$"), "key d 2003",
                               expect("^display HANGUP FOR BLNDXFR$", 10000), "key hang",
                               expect("^idle$", 10000)}))
        << story();
    ASSERT_TRUE(third.ui.say({expect("^rg1$", 20000), "key lift", expect("^CONNECTED$", 10000)}))
        << story();
    expect_hears(rig.mg[1], tone_hz[1], third_hz, transferred_from, "the transferred phone 2",
                 story());
    expect_hears(third.mg.proc, third_hz, tone_hz[1], 0, "phone 3", story());
    for (int hz : heard(rig.mg[1], transferred_from))
        EXPECT_NE(hz, tone_hz[0]) << "phone 2 still hears phone 1" << story();

    // Phone 3 hangs up once its answer is acknowledged (a callee ends a
    // dialog only after the ACK).
    const long acked = itest::now_ms() + 10000;
    while (count_matches(third.daemon.output(), received("ACK sip:", "ACK")) < 1 &&
           itest::now_ms() < acked)
        usleep(20000);
    ASSERT_GE(count_matches(third.daemon.output(), received("ACK sip:", "ACK")), 1) << story();
    ASSERT_TRUE(third.ui.say({"key hang", expect("^idle$")})) << story();
    // Line 2's call ends with it: its media channel is closed. (What the
    // daemon tells line 2's UI in that burst is not waited for: a UI
    // socket whose queue is full loses datagrams by design.)
    std::smatch conn;
    const std::string mg1 = rig.mg[1].output();
    const std::regex hearing_third("connection ([0-9]+): channel [0-9]+: hears " +
                                   std::to_string(third_hz) + " Hz");
    ASSERT_TRUE(std::regex_search(mg1, conn, hearing_third)) << story();
    EXPECT_TRUE(mg_prints(
        rig.mg[1], "connection " + conn[1].str() + ": (?:close channel|channel [0-9]+ released)",
        transferred_from))
        << story();
    ASSERT_TRUE(rig.ui[1].say({"key hang"})) << story();
    EXPECT_EQ(rig.ui[0].finish(), 0) << story();
    EXPECT_EQ(rig.ui[1].finish(), 0) << story();
    EXPECT_EQ(third.ui.finish(), 0) << story();
    EXPECT_TRUE(rig.daemon.running()) << story();
    EXPECT_TRUE(third.daemon.running()) << story();
}
