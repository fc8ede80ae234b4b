// The daemon on a network that loses a fifth of its SIP datagrams at
// random (a network namespace of the test's own, nftables on its
// loopback). It registers at Kamailio through the loss and its refreshes
// keep the binding; SIPp calls the line one call after another, the test's
// own UI socket (CCP/1.0 states) answers each ringing call and hangs up,
// mgsim is the media process. Every call must complete or fail by the SIP
// timers, none may hang, every excursion of the line out of IDLE must end
// in IDLE, and every media session the daemon opened must be closed.
// FXSIPD_LONG=1 runs 100 calls (else a few, fewer under the sanitizers)
// and prints the figures either way.

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "../kamailio/kamailio_registrar.h"
#include "line_rig.h"
#include "lossy_network.h"

namespace {

using itest::count_matches;
using itest::now_ms;
using itest::process;
using itest::received;
using itest::sent;

constexpr int LOSS_PERCENT = 20;
constexpr int EXPIRES_S = 30;          // granted as asked: refreshed every 15 s
constexpr int ANSWER_AFTER_MS = 150;   // ringing until the UI lifts the handset
constexpr int TALK_MS = 500;           // connected until the UI hangs up
constexpr long LONGEST_AWAY_MS = 60000; // beyond every SIP timer of a call

bool long_run() {
    const char *v = std::getenv("FXSIPD_LONG");
    return v && std::string(v) == "1";
}

int calls_to_make() {
    if (long_run()) return 100;
#if defined(__SANITIZE_ADDRESS__)
    return 10;
#else
    return 20;
#endif
}

// The last row of SIPp's statistics file by column name (cumulative counts).
std::map<std::string, std::string> last_stats(const std::string &path) {
    const std::string text = itest::read_file(path);
    std::vector<std::string> rows;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) rows.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::map<std::string, std::string> out;
    if (rows.size() < 2) return out;
    auto split = [](const std::string &row) {
        std::vector<std::string> cells;
        size_t from = 0;
        for (size_t semi; (semi = row.find(';', from)) != std::string::npos; from = semi + 1)
            cells.push_back(row.substr(from, semi - from));
        cells.push_back(row.substr(from));
        return cells;
    };
    const std::vector<std::string> names = split(rows.front()), values = split(rows.back());
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        out[names[i]] = values[i];
    return out;
}

long stat_of(const std::map<std::string, std::string> &stats, const std::string &name) {
    const auto it = stats.find(name);
    return it == stats.end() || it->second.empty() ? -1 : std::stol(it->second);
}

// The line as its CCP/1.0 UI sees it: the state reports, and the keys the
// test's hand presses in answer (lift a ringing line, hang up a connected
// or ended call, put down any other handset).
struct line_hand {
    itest::ui_peer ui;
    std::string daemon_ui;
    std::string state = "?";
    long since = now_ms();  // when the line left IDLE (or took its state)
    long longest_away = 0;  // the longest time out of IDLE that ended
    int excursions = 0;     // times the line left IDLE and came back
    int rings = 0, connects = 0, registration_losses = 0;
    bool was_idle = false;
    std::string key;  // what to send, and when
    long key_at = 0;
    std::vector<std::string> states_seen;

    line_hand(const std::string &ui_path, const std::string &daemon_path)
        : ui(ui_path), daemon_ui(daemon_path) {}

    void press(const std::string &what, int after_ms) {
        key = what;
        key_at = now_ms() + after_ms;
    }

    void on_state(const std::string &s) {
        if (states_seen.size() < 400) states_seen.push_back(s);
        const long now = now_ms();
        const bool idle = s == "IDLE";
        if (idle && was_idle && state != "IDLE") {
            ++excursions;
            longest_away = std::max(longest_away, now - since);
        }
        if (state == "IDLE" && !idle) since = now;
        if (idle) was_idle = true;
        if (s == "IDLE-ERROR" && was_idle) ++registration_losses;
        state = s;
        key.clear();
        if (s == "RINGING") {
            ++rings;
            press("hd", ANSWER_AFTER_MS);
        } else if (s == "CONNECTED") {
            ++connects;
            press("hu", TALK_MS);
        } else if (s == "CALL-END" || s == "REMOTE-BUSY" || s == "DIAL" || s == "DIAL-ERROR" ||
                   s == "DIALING" || s == "REMOTE-RINGING" || s == "REMOTE-IN-PROG") {
            press("hu", 100);
        }
    }

    // Takes what has arrived within wait_ms and presses a key that is due.
    void step(int wait_ms) {
        std::string d;
        static const std::regex re("phone-state: ([A-Z-]+)");
        const long end = now_ms() + wait_ms;
        while (ui.recv(d, static_cast<int>(std::max(0L, end - now_ms())))) {
            std::smatch m;
            if (std::regex_search(d, m, re)) on_state(m[1]);
            if (now_ms() >= end) break;
        }
        if (!key.empty() && now_ms() >= key_at) {
            (void)ui.send_to(daemon_ui, key);
            key.clear();
        }
    }

    // How long the line has been away from IDLE now (0 in IDLE).
    long away_now() const { return state == "IDLE" ? 0 : now_ms() - since; }
};

class loss : public ::testing::Test {
  protected:
    itest::lossy_network net;
    itest::temp_dir dir;
    itest::mgsim_proc mg;
    kamtest::registrar kam;
    process daemon;
    process sipp;
    std::unique_ptr<line_hand> hand;
    int sip_port = -1;

    void SetUp() override {
        if (!net.unavailable.empty()) GTEST_SKIP() << net.unavailable;
        SKIP_WITHOUT_PRIVATE_TMP();
        if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
        if (access("/usr/bin/sipp", X_OK) != 0) GTEST_SKIP() << "sipp is not installed";
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", dir / "kamailio"))
            << kam.log();
        ASSERT_TRUE(mg.start(dir / "mg0", dir / "mgsim.log")) << mg.proc.output();
        hand = std::make_unique<line_hand>(dir / "ui0", dir / ".ippui_cli0");
        ASSERT_GE(hand->ui.fd, 0);
        sip_port = kamtest::free_udp_port();
    }

    void start_daemon() {
        std::ofstream(dir / "syscfg.conf") << "";
        ASSERT_TRUE(daemon.start({FXSIPD_BIN, "--lport", std::to_string(sip_port), "--ui",
                                  "/tmp/ui%d", "--mg", "/tmp/mg%d", "--newui", "-s",
                                  kam.host_port(), "-u", "1001", "-l", "1001", "-p", "secret1001",
                                  "-e", std::to_string(EXPIRES_S)},
                                 dir / "fxsipd.log", dir.path, {"FXSIPD_SYSCFG=/tmp/syscfg.conf"}));
    }

    bool bound() const {
        return kam.ul_dump().find("sip:1001@127.0.0.1:" + std::to_string(sip_port)) !=
               std::string::npos;
    }

    std::string story() const {
        std::string states;
        for (const std::string &s : hand->states_seen)
            states += s + " ";
        const std::string log = daemon.output();
        return "\n--- line states\n" + states + "\n--- fxsipd (" + daemon.log_path + ", tail)\n" +
               (log.size() > 12000 ? log.substr(log.size() - 12000) : log) + "\n--- sipp\n" +
               sipp.output() + itest::read_file(dir / "sipp.errors") + "\n--- mgsim (tail)\n" +
               [&] {
                   const std::string m = mg.proc.output();
                   return m.size() > 3000 ? m.substr(m.size() - 3000) : m;
               }();
    }
};

} // namespace

TEST_F(loss, registration_and_calls_survive_a_fifth_of_the_datagrams_lost) {
    const int calls = calls_to_make();
    const int sipp_port = kamtest::free_udp_port();
    const int media_port = kamtest::free_udp_port();
    ASSERT_GT(sipp_port, 0);
    ASSERT_GT(media_port, 0);
    const std::string failure = net.lose(LOSS_PERCENT, {sip_port, kam.port, sipp_port});
    ASSERT_TRUE(failure.empty()) << failure;
    const long started = now_ms();
    start_daemon();

    // Registered through the loss: the line reaches IDLE and the binding is
    // in Kamailio's table.
    const long reg_end = now_ms() + 60000;
    while (hand->state != "IDLE" && now_ms() < reg_end && daemon.running())
        hand->step(50);
    ASSERT_EQ(hand->state, "IDLE") << story();
    ASSERT_TRUE(mg.proc.wait_for("get description", 15000)) << story();
    const long registered_after = now_ms() - started;
    ASSERT_TRUE(bound()) << kam.log() << story();

    const std::string stats = dir / "sipp.csv";
    ASSERT_TRUE(sipp.start({"sipp",
                            "-sf",
                            std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/loss_caller/scenario.xml",
                            "-i",
                            "127.0.0.1",
                            "-p",
                            std::to_string(sipp_port),
                            "-mp",
                            std::to_string(media_port),
                            "-rtp_echo",
                            "-s",
                            "1001",
                            "-m",
                            std::to_string(calls),
                            "-l",
                            "1",
                            "-r",
                            "10",
                            "-nostdin",
                            "-trace_stat",
                            "-stf",
                            stats,
                            "-fd",
                            "1",
                            "-trace_err",
                            "-error_file",
                            dir / "sipp.errors",
                            "-timeout",
                            std::to_string(calls * 50 + 60),
                            "-timeout_error",
                            "127.0.0.1:" + std::to_string(sip_port)},
                           dir / "sipp.log"));

    // The calls: the hand answers and hangs up; the binding is looked at
    // every two seconds; a line away from IDLE for longer than any call's
    // timers allow is stuck.
    int samples = 0, unbound_samples = 0;
    long next_sample = now_ms() + 2000, stuck_for = 0;
    while (sipp.running() && daemon.running()) {
        hand->step(20);
        stuck_for = std::max(stuck_for, hand->away_now());
        if (now_ms() >= next_sample) {
            ++samples;
            if (!bound()) ++unbound_samples;
            next_sample = now_ms() + 2000;
        }
    }
    const int sipp_status = sipp.wait_exit(5000);
    // The last call's end, and anything a failed call left behind.
    const long settle_end = now_ms() + LONGEST_AWAY_MS;
    while (hand->state != "IDLE" && now_ms() < settle_end && daemon.running())
        hand->step(50);
    stuck_for = std::max(stuck_for, hand->away_now());
    const long elapsed_ms = now_ms() - started;

    long seen = -1, dropped = -1;
    net.counts(&seen, &dropped);
    net.stop_losing();

    ASSERT_TRUE(daemon.running()) << "the daemon ended: " << daemon.status << story();
    const auto st = last_stats(stats);
    const long ok = stat_of(st, "SuccessfulCall(C)");
    const long failed = stat_of(st, "FailedCall(C)");
    const long retrans = stat_of(st, "Retransmissions(C)");
    const std::string log = daemon.output();
    const int daemon_sent = count_matches(log, "Sending Message to ");
    const int reg_ok = count_matches(log, received("SIP/2.0 200", "REGISTER"));
    const int invites_in = count_matches(log, received("INVITE sip:", "INVITE"));
    const int byes_out = count_matches(log, sent("BYE sip:", "BYE"));
    const std::string figures =
        "calls " + std::to_string(calls) + ": completed " + std::to_string(ok) + ", failed " +
        std::to_string(failed) + "; SIPp retransmissions " + std::to_string(retrans) +
        "; daemon: sent " + std::to_string(daemon_sent) + " SIP messages, received " +
        std::to_string(invites_in) + " INVITEs (retransmissions included), sent " +
        std::to_string(byes_out) + " BYEs (retransmissions included), " + std::to_string(reg_ok) +
        " REGISTERs answered 200; SIP datagrams " + std::to_string(seen) + ", dropped " +
        std::to_string(dropped) + "; line: " + std::to_string(hand->rings) + " rings, " +
        std::to_string(hand->connects) + " connected, " + std::to_string(hand->excursions) +
        " returns to IDLE, longest away " + std::to_string(hand->longest_away) +
        " ms, registration lost " + std::to_string(hand->registration_losses) +
        " times; binding missing in " + std::to_string(unbound_samples) + " of " +
        std::to_string(samples) + " looks; registered after " + std::to_string(registered_after) +
        " ms; " + std::to_string(elapsed_ms / 1000) + " s in all";
    std::printf("loss figures: %s\n", figures.c_str());
    RecordProperty("figures", figures);

    // SIPp ended by itself (0: every call completed, 1: some failed), with
    // every call accounted for.
    EXPECT_TRUE(sipp_status == 0 || sipp_status == 1) << sipp_status << story();
    EXPECT_EQ(ok + failed, calls) << figures << story();
    // Most calls get through a fifth of the datagrams lost; a failed one is
    // one a whole series of retransmissions was lost for.
    EXPECT_GE(ok, calls / 2) << figures << story();
    EXPECT_GT(dropped, 0) << figures;
    EXPECT_GT(retrans, 0) << figures;

    // The line: back in IDLE after every call, never away for longer than
    // its timers allow.
    EXPECT_EQ(hand->state, "IDLE") << figures << story();
    EXPECT_LT(stuck_for, LONGEST_AWAY_MS) << figures << story();
    EXPECT_GE(hand->connects, ok) << figures << story();

    // Every media channel the calls opened is closed again: no call was
    // left behind in the daemon.
    const long media_end = now_ms() + 10000;
    int opened = 0, closed = 0;
    do {
        const std::string m = mg.proc.output();
        opened = count_matches(m, ": open channel [0-9]+");
        closed = count_matches(m, ": (?:close channel [0-9]+|channel [0-9]+ released)");
        if (closed >= opened) break;
        kamtest::short_wait(100);
    } while (now_ms() < media_end);
    EXPECT_EQ(closed, opened) << figures << story();
    EXPECT_GE(opened, ok) << figures;

    // Registration: bound throughout, refreshed all along.
    EXPECT_EQ(unbound_samples, 0) << figures << story();
    EXPECT_TRUE(bound()) << figures;
    EXPECT_GE(reg_ok, static_cast<int>(elapsed_ms / 1000 / (EXPIRES_S / 2))) << figures;
}
