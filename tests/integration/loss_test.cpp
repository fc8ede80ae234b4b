// The daemon on a network that loses a fifth of its SIP datagrams at
// random (a network namespace of the test's own, nftables on its
// loopback), mgsim as its media process and the test's own UI socket
// (CCP/1.0 states) as the line's hand. It registers at Kamailio through
// the loss and its refreshes keep the binding, while SIPp calls the line
// one call after another: the hand answers each ringing call and hangs up.
// And the line calls a SIPp callee (also its server) over and over. Every
// call must complete or fail by the SIP timers, none may hang, every
// excursion of the line out of IDLE must end in IDLE, and every media
// channel the daemon opened must be closed. FXSIPD_LONG=1 makes 100 calls
// each way (else a few, fewer under the sanitizers); the figures are
// printed either way (FXSIPD_LOSS_PERCENT=N loses another share).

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

// The share lost; FXSIPD_LOSS_PERCENT changes it for a run by hand.
int loss_percent() {
    const char *v = std::getenv("FXSIPD_LOSS_PERCENT");
    const int p = v ? std::atoi(v) : 0;
    return p > 0 && p < 100 ? p : 20;
}
constexpr int EXPIRES_S = 30;           // granted as asked: refreshed every 15 s
constexpr int ANSWER_AFTER_MS = 150;    // ringing until the UI lifts the handset
constexpr int TALK_MS = 500;            // connected until the UI hangs up
constexpr int DIAL_AFTER_MS = 300;      // idle until the UI lifts the handset to call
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

// The daemon's resident memory in kB (VmRSS), -1 when unknown.
long resident_kb(pid_t pid) {
    static const std::regex re("VmRSS:\\s+([0-9]+) kB");
    const std::string status = itest::read_file("/proc/" + std::to_string(pid) + "/status");
    std::smatch m;
    return std::regex_search(status, m, re) ? std::stol(m[1]) : -1;
}

long stat_of(const std::map<std::string, std::string> &stats, const std::string &name) {
    const auto it = stats.find(name);
    return it == stats.end() || it->second.empty() ? -1 : std::stol(it->second);
}

// The line as its CCP/1.0 UI sees it: the state reports, and the keys the
// test's hand presses in answer: it lifts a ringing line, dials when it
// has calls to make, hangs up a connected call after a while and an ended
// or refused one at once.
struct line_hand {
    itest::ui_peer ui;
    std::string daemon_ui;
    std::string state = "?";
    long since = now_ms(); // when the line left IDLE
    long longest_away = 0; // the longest time out of IDLE that ended
    int excursions = 0;    // times the line left IDLE and came back
    int rings = 0, connects = 0, registration_losses = 0, dialled = 0;
    int to_dial = 0;    // calls still to make
    std::string number; // what it dials
    bool was_idle = false;
    std::string key; // what to send, and when
    long key_at = 0;
    std::vector<std::string> states_seen;

    line_hand(const std::string &ui_path, const std::string &daemon_path)
        : ui(ui_path), daemon_ui(daemon_path) {}

    void press(const std::string &what, int after_ms) {
        key = what;
        key_at = now_ms() + after_ms;
    }

    void on_state(const std::string &s) {
        if (states_seen.size() < 1000) states_seen.push_back(s);
        const long now = now_ms();
        const bool idle = s == "IDLE";
        if (idle && was_idle && state != "IDLE") {
            ++excursions;
            longest_away = std::max(longest_away, now - since);
        }
        if (state == "IDLE" && !idle) since = now;
        if (s == "IDLE-ERROR" && was_idle) ++registration_losses;
        if (idle) was_idle = true;
        state = s;
        key.clear();
        if (idle && to_dial > 0) {
            press("hd", DIAL_AFTER_MS);
        } else if (s == "RINGING") {
            ++rings;
            press("hd", ANSWER_AFTER_MS);
        } else if (s == "DIAL" && to_dial > 0) {
            --to_dial;
            ++dialled;
            press(number, 50);
        } else if (s == "CONNECTED") {
            ++connects;
            press("hu", TALK_MS);
        } else if (s != "IDLE" && s != "IDLE-ERROR" && s != "DIALING" && s != "REMOTE-RINGING" &&
                   s != "REMOTE-IN-PROG" && s != "START-IN-PROGRESS") {
            press("hu", 100); // CALL-END, REMOTE-BUSY, DIAL-ERROR, or a handset left up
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

    std::string figures() const {
        return "line: " + std::to_string(dialled) + " dialled, " + std::to_string(rings) +
               " rings, " + std::to_string(connects) + " connected, " + std::to_string(excursions) +
               " returns to IDLE, longest away " + std::to_string(longest_away) +
               " ms, registration lost " + std::to_string(registration_losses) + " times";
    }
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
    int sip_port = -1, sipp_port = -1, media_port = -1;
    const int calls = calls_to_make();
    long started = 0;
    long rss_registered = -1; // the daemon's memory once registered

    void SetUp() override {
        if (!net.unavailable.empty()) GTEST_SKIP() << net.unavailable;
        SKIP_WITHOUT_PRIVATE_TMP();
        if (access("/usr/bin/sipp", X_OK) != 0) GTEST_SKIP() << "sipp is not installed";
        ASSERT_FALSE(dir.path.empty());
        ASSERT_TRUE(mg.start(dir / "mg0", dir / "mgsim.log")) << mg.proc.output();
        hand = std::make_unique<line_hand>(dir / "ui0", dir / ".ippui_cli0");
        ASSERT_GE(hand->ui.fd, 0);
        sip_port = kamtest::free_udp_port();
        sipp_port = kamtest::free_udp_port();
        media_port = kamtest::free_udp_port();
        ASSERT_TRUE(sip_port > 0 && sipp_port > 0 && media_port > 0);
    }

    // The daemon on the CCP/1.0 dialect with account 1001 at server
    // (host:port) and the given expiry.
    void start_daemon(const std::string &server, int expires) {
        std::ofstream(dir / "syscfg.conf") << "";
        started = now_ms();
        ASSERT_TRUE(
            daemon.start({FXSIPD_BIN, "--lport", std::to_string(sip_port), "--ui", "/tmp/ui%d",
                          "--mg", "/tmp/mg%d", "--newui", "-s", server, "-u", "1001", "-l", "1001",
                          "-p", "secret1001", "-e", std::to_string(expires)},
                         dir / "fxsipd.log", dir.path, {"FXSIPD_SYSCFG=/tmp/syscfg.conf"}));
    }

    // Registered through the loss: the line reaches IDLE, and mgsim has
    // been asked for its description.
    void wait_registered() {
        const long end = now_ms() + 60000;
        while (hand->state != "IDLE" && now_ms() < end && daemon.running())
            hand->step(50);
        ASSERT_EQ(hand->state, "IDLE") << story();
        ASSERT_TRUE(mg.proc.wait_for("get description", 15000)) << story();
        rss_registered = resident_kb(daemon.pid);
    }

    // SIPp running scenario (under tests/sipp/) with the options given.
    void start_sipp(const std::string &scenario, std::vector<std::string> options) {
        std::vector<std::string> argv = {"sipp",
                                         "-sf",
                                         std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/" + scenario,
                                         "-i",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(sipp_port),
                                         "-mp",
                                         std::to_string(media_port),
                                         "-rtp_echo",
                                         "-nostdin",
                                         "-trace_stat",
                                         "-stf",
                                         dir / "sipp.csv",
                                         "-fd",
                                         "1",
                                         "-trace_err",
                                         "-error_file",
                                         dir / "sipp.errors",
                                         "-timeout",
                                         std::to_string(calls * 50 + 60),
                                         "-timeout_error"};
        argv.insert(argv.end(), options.begin(), options.end());
        ASSERT_TRUE(sipp.start(argv, dir / "sipp.log"));
    }

    // Runs the hand until SIPp ends (or, with done, until done says the
    // test's part is over: SIPp is then asked to end once its calls have
    // ended, SIGUSR1), every_2s in between; then until the line is back in
    // IDLE. The longest time the line was away from IDLE meanwhile.
    template <class Done, class Every> long run(Done done, Every every_2s) {
        long next = now_ms() + 2000, stuck_for = 0;
        bool asked = false;
        while (sipp.running() && daemon.running()) {
            hand->step(20);
            stuck_for = std::max(stuck_for, hand->away_now());
            if (now_ms() >= next) {
                every_2s();
                next = now_ms() + 2000;
            }
            if (!asked && done()) {
                asked = true;
                kill(sipp.pid, SIGUSR1);
            }
        }
        (void)sipp.wait_exit(5000);
        const long end = now_ms() + LONGEST_AWAY_MS;
        while (hand->state != "IDLE" && now_ms() < end && daemon.running())
            hand->step(50);
        return std::max(stuck_for, hand->away_now());
    }

    // What the calls did: SIPp's counts, the daemon's messages, the loss.
    struct outcome {
        long ok = -1, failed = -1, retrans = -1, seen = -1, dropped = -1, elapsed_ms = 0;
        std::string figures;
    };

    outcome tally() {
        outcome o;
        net.counts(&o.seen, &o.dropped);
        net.stop_losing();
        o.elapsed_ms = now_ms() - started;
        const long rss_end = resident_kb(daemon.pid);
        const auto st = last_stats(dir / "sipp.csv");
        o.ok = stat_of(st, "SuccessfulCall(C)");
        o.failed = stat_of(st, "FailedCall(C)");
        o.retrans = stat_of(st, "Retransmissions(C)");
        const std::string log = daemon.output();
        o.figures = "calls " + std::to_string(calls) + "; SIPp: completed " + std::to_string(o.ok) +
                    ", failed " + std::to_string(o.failed) + ", retransmissions " +
                    std::to_string(o.retrans) + "; daemon: sent " +
                    std::to_string(count_matches(log, "Sending Message to ")) + " SIP messages, " +
                    std::to_string(count_matches(log, "INVITE sip:[^\n]*\n")) + " INVITEs, " +
                    std::to_string(count_matches(log, "BYE sip:[^\n]*\n")) +
                    " BYEs (sent and received, retransmissions included), " +
                    std::to_string(count_matches(log, received("SIP/2.0 200", "REGISTER"))) +
                    " REGISTERs answered 200; SIP datagrams " + std::to_string(o.seen) +
                    ", dropped " + std::to_string(o.dropped) + "; " + hand->figures() +
                    "; daemon memory " + std::to_string(rss_registered) + " kB once registered, " +
                    std::to_string(rss_end) + " kB at the end; " +
                    std::to_string(o.elapsed_ms / 1000) + " s in all";
        std::printf("loss figures: %s\n", o.figures.c_str());
        RecordProperty("figures", o.figures);
        return o;
    }

    // What must hold whichever way the calls went: the daemon alive, SIPp
    // ended by itself (0: every call completed, 1: some failed) with each
    // call accounted for, most of them through, the loss at work, the line
    // back in IDLE and never stuck, every media channel closed again.
    void check(const outcome &o, long stuck_for, int sipp_calls, bool exactly = true) {
        ASSERT_TRUE(daemon.running()) << "the daemon ended: " << daemon.status << story();
        EXPECT_TRUE(sipp.status == 0 || sipp.status == 1) << sipp.status << o.figures << story();
        if (exactly)
            EXPECT_EQ(o.ok + o.failed, sipp_calls) << o.figures << story();
        else
            EXPECT_GE(o.ok + o.failed, sipp_calls) << o.figures << story();
        // A failed call is one a whole series of retransmissions was lost for.
        EXPECT_GE(o.ok, sipp_calls / 2) << o.figures << story();
        EXPECT_GT(o.dropped, 0) << o.figures;
        EXPECT_EQ(hand->state, "IDLE") << o.figures << story();
        EXPECT_LT(stuck_for, LONGEST_AWAY_MS) << o.figures << story();
        const long media_end = now_ms() + 10000;
        int opened = 0, closed = 0;
        do {
            const std::string m = mg.proc.output();
            opened = count_matches(m, ": open channel [0-9]+");
            closed = count_matches(m, ": (?:close channel [0-9]+|channel [0-9]+ released)");
            if (closed >= opened) break;
            kamtest::short_wait(100);
        } while (now_ms() < media_end);
        EXPECT_EQ(closed, opened) << "a call's media left open" << o.figures << story();
        EXPECT_GE(opened, hand->connects) << o.figures;
    }

    std::string story() const {
        std::string states;
        for (const std::string &s : hand->states_seen)
            states += s + " ";
        const std::string log = daemon.output();
        const std::string m = mg.proc.output();
        return "\n--- line states\n" + states + "\n--- fxsipd (" + daemon.log_path + ", tail)\n" +
               (log.size() > 12000 ? log.substr(log.size() - 12000) : log) + "\n--- sipp\n" +
               sipp.output() + itest::read_file(dir / "sipp.errors").substr(0, 6000) +
               "\n--- mgsim (tail)\n" + (m.size() > 3000 ? m.substr(m.size() - 3000) : m);
    }
};

} // namespace

TEST_F(loss, registration_and_incoming_calls_survive_a_fifth_of_the_datagrams_lost) {
    if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
    ASSERT_TRUE(kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", dir / "kamailio"))
        << kam.log();
    const std::string failure = net.lose(loss_percent(), {sip_port, kam.port, sipp_port});
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_NO_FATAL_FAILURE(start_daemon(kam.host_port(), EXPIRES_S));
    ASSERT_NO_FATAL_FAILURE(wait_registered());
    const auto bound = [&] {
        return kam.ul_dump().find("sip:1001@127.0.0.1:" + std::to_string(sip_port)) !=
               std::string::npos;
    };
    ASSERT_TRUE(bound()) << kam.log() << story();

    // One call at a time; the binding looked at every two seconds.
    ASSERT_NO_FATAL_FAILURE(start_sipp("loss_caller/scenario.xml",
                                       {"-s", "1001", "-m", std::to_string(calls), "-l", "1", "-r",
                                        "10", "127.0.0.1:" + std::to_string(sip_port)}));
    int looks = 0, unbound = 0;
    const long stuck_for = run([] { return false; },
                               [&] {
                                   ++looks;
                                   if (!bound()) ++unbound;
                               });
    const outcome o = tally();
    check(o, stuck_for, calls);
    EXPECT_GE(hand->connects, o.ok) << o.figures << story();

    // Registration: bound throughout, refreshed all along.
    const std::string reg =
        "binding missing in " + std::to_string(unbound) + " of " + std::to_string(looks) + " looks";
    std::printf("loss registration: %s\n", reg.c_str());
    EXPECT_EQ(unbound, 0) << reg << o.figures << story();
    EXPECT_TRUE(bound()) << o.figures;
    EXPECT_GE(count_matches(daemon.output(), received("SIP/2.0 200", "REGISTER")),
              static_cast<int>(o.elapsed_ms / 1000 / EXPIRES_S))
        << o.figures;
}

TEST_F(loss, outgoing_calls_survive_a_fifth_of_the_datagrams_lost) {
    // SIPp is the line's server and callee; it takes the REGISTER as a call
    // of its own (more than one when a REGISTER is sent again).
    const std::string failure = net.lose(loss_percent(), {sip_port, sipp_port});
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_NO_FATAL_FAILURE(start_sipp("loss_callee/scenario.xml", {}));
    ASSERT_TRUE(itest::holds_udp_ports(sipp, {sipp_port})) << sipp.output();
    ASSERT_NO_FATAL_FAILURE(start_daemon("127.0.0.1:" + std::to_string(sipp_port), 3600));
    ASSERT_NO_FATAL_FAILURE(wait_registered());
    hand->number = "2001";
    hand->to_dial = calls;
    hand->press("hd", DIAL_AFTER_MS);
    const long stuck_for = run([&] { return hand->to_dial == 0 && hand->state == "IDLE"; }, [] {});
    const outcome o = tally();
    check(o, stuck_for, calls + 1, false);
    EXPECT_EQ(hand->dialled, calls) << o.figures << story();
    EXPECT_EQ(hand->excursions, calls) << o.figures << story();
}
