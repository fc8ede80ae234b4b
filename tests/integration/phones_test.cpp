// Two simulated phones talk. First two lines of one daemon: its account
// holds the identities 1001 and 1002, both registered at Kamailio; line 1
// dials 1002, Kamailio challenges the INVITE and relays it back to the
// same daemon, whose other line rings and answers. Then two daemons
// without any server (--p2p): the first dials the second's address. In
// both, RTP flows both ways at both lines' media processes, the caller
// hangs up and both lines keep their call records.

#include <regex>
#include <string>
#include <vector>

#include "../kamailio/kamailio_registrar.h"
#include "line_rig.h"

namespace {

using itest::count_matches;
using itest::line_rig;
using itest::linesim_proc;
using itest::mgsim_proc;
using itest::process;
using itest::received;
using itest::sent;
using itest::temp_dir;

std::string expect(const std::string &pattern, int timeout_ms = 5000) {
    return "expect " + pattern + " " + std::to_string(timeout_ms);
}

// One daemon with two lines: mgsim and linesim for each, found by their
// sockets as lines 1 (index 0) and 2 (index 1).
struct two_lines {
    temp_dir dir;
    mgsim_proc mg[2];
    linesim_proc ui[2];
    process daemon;

    bool start_standins() {
        for (int k = 0; k < 2; ++k) {
            const std::string n = std::to_string(k);
            if (dir.path.empty() || !mg[k].start(dir / ("mg" + n), dir / ("mgsim" + n + ".log")) ||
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

    std::string story() const {
        std::string s;
        for (int k = 0; k < 2; ++k)
            s += "\n--- linesim " + std::to_string(k) + "\n" + ui[k].output() + "\n--- mgsim " +
                 std::to_string(k) + "\n" + mg[k].proc.output();
        return s + "\n--- fxsipd (tail)\n" + line_rig::tail(daemon.output(), 16000);
    }
};

// Both ends of a call that was answered: RTP both ways at each.
void expect_rtp_both_ways(const mgsim_proc &a, const mgsim_proc &b, const std::string &story) {
    for (const mgsim_proc *m : {&a, &b}) {
        const itest::rtp_counts c = m->last_closed(10000);
        EXPECT_GE(c.sent, 50) << story;
        EXPECT_GE(c.received, 50) << story;
    }
}

} // namespace

TEST(phones, two_lines_of_one_daemon_through_kamailio) {
    SKIP_WITHOUT_PRIVATE_TMP();
    if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
    two_lines rig;
    kamtest::registrar kam;
    ASSERT_TRUE(kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", rig.dir / "kamailio"))
        << kam.log();
    ASSERT_TRUE(rig.start_standins()) << rig.story();
    ASSERT_TRUE(
        rig.start_daemon({"-s", kam.host_port(), "-u", "1001", "-l", "1001", "-p", "secret1001",
                          "--u2", "1002", "--l2", "1002", "--p2", "secret1002", "-e", "300"}))
        << rig.story();
    for (auto &ui : rig.ui)
        ASSERT_TRUE(ui.say({expect("^SVRD", 15000)}));
    ASSERT_TRUE(rig.mg[0].proc.wait_for("get description", 15000)) << rig.story();
    ASSERT_TRUE(rig.mg[1].proc.wait_for("get description", 15000)) << rig.story();
    // Both identities are registered before the call.
    const long end = itest::now_ms() + 15000;
    while (count_matches(rig.daemon.output(), received("SIP/2.0 200", "REGISTER")) < 2 &&
           itest::now_ms() < end)
        usleep(50000);
    ASSERT_GE(count_matches(rig.daemon.output(), received("SIP/2.0 200", "REGISTER")), 2)
        << rig.story();

    ASSERT_TRUE(rig.ui[0].say({"key lift", expect("^dl$"), "key d 1002", expect("^wt$", 10000)}));
    ASSERT_TRUE(rig.ui[1].say({expect("^ci\\(1001,[^)]*\\)$", 10000), expect("^rg1$"), "key lift",
                               expect("^CONNECTED$")}));
    ASSERT_TRUE(rig.ui[0].say({expect("^CONNECTED$", 10000)}));
    ASSERT_TRUE(rig.mg[0].wait_flowing(100, 15000)) << rig.story();
    ASSERT_TRUE(rig.mg[1].wait_flowing(100, 15000)) << rig.story();

    ASSERT_TRUE(rig.ui[0].say(
        {"key hang", expect("^idle$"), expect("^CDR O 1002 \"[^\"]*\" [1-9][0-9]* [0-9]+$")}));
    ASSERT_TRUE(rig.ui[1].say({expect("^display CALL END$", 10000),
                               expect("^CDR I 1001 \"[^\"]*\" [1-9][0-9]* [0-9]+$"), "key hang",
                               expect("^idle$")}));
    EXPECT_EQ(rig.ui[0].finish(), 0) << rig.story();
    EXPECT_EQ(rig.ui[1].finish(), 0) << rig.story();
    expect_rtp_both_ways(rig.mg[0], rig.mg[1], rig.story());
    const std::string log = rig.daemon.output();
    // The INVITE left once (after the 407) and came back once.
    EXPECT_EQ(count_matches(log, received("SIP/2.0 407", "INVITE")), 1) << rig.story();
    EXPECT_EQ(count_matches(log, received("INVITE sip:1002@", "INVITE")), 1) << rig.story();
    EXPECT_EQ(count_matches(log, sent("BYE sip:", "BYE")), 1) << rig.story();
    EXPECT_EQ(count_matches(log, received("BYE sip:", "BYE")), 1) << rig.story();
    EXPECT_TRUE(rig.daemon.running()) << rig.story();
}

// Peer to peer: no server; each daemon tells its line "SVRD2" (ready
// without registration) and takes the loopback's address as its own
// (FXSIPD_IFACE=lo: the device's interface); the caller dials the other's
// address with its SIP port, and the INVITE goes straight there.
TEST(phones, two_daemons_peer_to_peer) {
    SKIP_WITHOUT_PRIVATE_TMP();
    line_rig a, b;
    ASSERT_TRUE(a.start_standins()) << a.story();
    ASSERT_TRUE(b.start_standins()) << b.story();
    ASSERT_TRUE(a.start_daemon({"--p2p"}, kamtest::free_udp_port(), "", {"FXSIPD_IFACE=lo"}))
        << a.story();
    ASSERT_TRUE(b.start_daemon({"--p2p"}, kamtest::free_udp_port(), "", {"FXSIPD_IFACE=lo"}))
        << b.story();
    ASSERT_TRUE(a.registered_and_media_up("^SVRD2$")) << a.story();
    ASSERT_TRUE(b.registered_and_media_up("^SVRD2$")) << b.story();

    const std::string target = "127.0.0.1@127.0.0.1:" + std::to_string(b.sip_port);
    ASSERT_TRUE(a.ui.say({"key lift", expect("^dl$"), "send " + target, expect("^wt$", 10000)}));
    ASSERT_TRUE(b.ui.say({expect("^ci\\(127\\.0\\.0\\.1,[^)]*\\)$", 10000), expect("^rg1$"),
                          "key lift", expect("^CONNECTED$")}));
    ASSERT_TRUE(a.ui.say({expect("^CONNECTED$", 10000)}));
    ASSERT_TRUE(a.mg.wait_flowing(100, 15000)) << a.story();
    ASSERT_TRUE(b.mg.wait_flowing(100, 15000)) << b.story();

    ASSERT_TRUE(a.ui.say({"key hang", expect("^idle$"), expect("^CDR O 127\\.0\\.0\\.1 ")}));
    ASSERT_TRUE(b.ui.say({expect("^display CALL END$", 10000), expect("^CDR I 127\\.0\\.0\\.1 "),
                          "key hang", expect("^idle$")}));
    EXPECT_EQ(a.ui.finish(), 0) << a.story();
    EXPECT_EQ(b.ui.finish(), 0) << b.story();
    expect_rtp_both_ways(a.mg, b.mg, a.story() + b.story());
    // The caller's From is its line's identity at the caller's own address.
    const std::regex invite_from(
        "Sending Message to [^\n]*\nINVITE sip:[^\n]*\n(?:[^\r\n][^\n]*\n)*?"
        "From: ([^\r\n]*)");
    std::smatch from;
    const std::string a_log = a.daemon.output();
    ASSERT_TRUE(std::regex_search(a_log, from, invite_from)) << a.story();
    EXPECT_TRUE(
        std::regex_search(from[1].str(), std::regex("<sip:127\\.0\\.0\\.1@127\\.0\\.0\\.1:" +
                                                    std::to_string(a.sip_port) + ";user=phone>")))
        << from[1];
    EXPECT_EQ(count_matches(a.daemon.output(), "REGISTER sip:"), 0) << a.story();
    EXPECT_EQ(count_matches(a.daemon.output(), sent("INVITE sip:", "INVITE")), 1) << a.story();
    EXPECT_EQ(count_matches(b.daemon.output(), received("SIP/2.0 200", "BYE")), 0) << b.story();
    EXPECT_TRUE(a.daemon.running());
    EXPECT_TRUE(b.daemon.running());
}
