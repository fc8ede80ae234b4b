// The soak rig: the real daemon with one line, mgsim as its media process,
// the test's own socket as the line's UI process, and SIPp
// (tests/sipp/soak_server) as its registrar and callee. The UI end answers
// the calls SIPp places to the line (tests/sipp/soak_caller) and places
// calls of its own, one after another; on every call one side hangs up,
// the line on some calls and SIPp on the others. The daemon's resident
// memory is read from /proc between calls.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "line_rig.h"
#include "sip/pace.h"

namespace soak {

// The daemon's resident memory, in KiB: now and at its peak.
struct memory {
    long rss_kib = -1;
    long hwm_kib = -1;
};

inline memory memory_of(pid_t pid) {
    memory m;
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (f >> key) {
        if (key == "VmRSS:") f >> m.rss_kib;
        if (key == "VmHWM:") f >> m.hwm_kib;
    }
    return m;
}

// The memory after so many completed calls, ms after the first call.
struct sample {
    long calls;
    long ms;
    memory at;
};

inline std::string curve(const std::vector<sample> &samples) {
    std::string s;
    for (const sample &x : samples)
        s += "  after " + std::to_string(x.calls) + " calls (" + std::to_string(x.ms / 1000) +
             " s): VmRSS " + std::to_string(x.at.rss_kib) + " KiB, VmHWM " +
             std::to_string(x.at.hwm_kib) + " KiB\n";
    return s;
}

inline bool long_run() {
    const char *v = std::getenv("FXSIPD_LONG");
    return v && std::string(v) == "1";
}

// A number from the environment, else fallback.
inline long env_number(const char *name, long fallback) {
    const char *s = std::getenv(name);
    const long v = s ? std::atol(s) : 0;
    return v > 0 ? v : fallback;
}

// Longest silence towards the line while SIPp calls it.
inline constexpr long QUIET_MS = 30000;

struct rig {
    itest::line_rig line;
    itest::process server; // SIPp: registrar and callee
    std::unique_ptr<itest::ui_peer> ui;
    int server_port = -1;
    std::vector<std::string> seen; // the UI messages of the latest call
    std::string error;

    std::string ui_daemon() const { return line.dir / ".ippui_cli0"; }

    // mgsim, the UI end, SIPp, then the daemon (run by wrapper, such as
    // valgrind); true once it is registered and has reached mgsim.
    bool start(const std::vector<std::string> &wrapper, int timeout_ms,
               const std::vector<std::string> &env = {}) {
        if (line.dir.path.empty() || !line.mg.start(line.dir / "mg0", line.dir / "mgsim.log")) {
            error = "mgsim did not start";
            return false;
        }
        ui = std::make_unique<itest::ui_peer>(line.dir / "ui0");
        if (ui->fd < 0) {
            error = "the UI socket";
            return false;
        }
        const std::string sipp_log = line.dir / "sipp-server.log";
        if (!itest::start_sipp(
                server,
                {"-sf", std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/soak_server/scenario.xml",
                 "-rtp_echo", "-nostdin", "-trace_err", "-error_file", sipp_log + ".errors"},
                sipp_log, &server_port)) {
            error = "SIPp (the server) did not start";
            return false;
        }
        line.show_in_story("SIPp server", sipp_log);
        line.show_in_story("SIPp server errors", sipp_log + ".errors");
        line.wrapper = wrapper;
        if (!line.start_daemon({"-s", "127.0.0.1:" + std::to_string(server_port), "-u", "1001",
                                "-l", "1001", "-p", "secret1001", "-e", "3600"},
                               fxtest::free_udp_port(), "", env)) {
            error = "the daemon did not start";
            return false;
        }
        if (!ui->expect("^SVRD", &seen, timeout_ms)) {
            error = "no registration notice";
            return false;
        }
        if (!line.mg.proc.wait_for("get description", timeout_ms)) {
            error = "the daemon did not reach mgsim";
            return false;
        }
        return true;
    }

    bool say(const std::string &text) const { return ui->send_to(ui_daemon(), text); }

    // Receives until a message begins with prefix; false after timeout_ms.
    bool until(const std::string &prefix, int timeout_ms) {
        const long end = itest::now_ms() + timeout_ms;
        std::string m;
        while (itest::now_ms() < end) {
            if (!ui->recv(m, static_cast<int>(end - itest::now_ms()))) break;
            keep(m);
            if (m.compare(0, prefix.size(), prefix) == 0) return true;
        }
        error = "no UI message " + prefix;
        return false;
    }

    // Keeps m (without its NUL) among the latest messages.
    void keep(std::string &m) {
        if (!m.empty() && m.back() == '\0') m.pop_back();
        seen.push_back(m);
        if (seen.size() > 40) seen.erase(seen.begin());
    }

    // Answers the calls of a SIPp caller (tests/sipp/soak_caller) until it
    // ends. The caller's name is the call number: the line lifts on
    // ringing and on an even call hangs up once connected, on an odd one
    // when the caller has hung up. A name of "u" and the number is a call
    // that does not connect (unanswered.xml): the line refuses an even one
    // while it rings and lets an odd one ring until the caller cancels.
    // after_call(n) runs after the record of the n-th call. SIPp's exit
    // status, -1 when the time ran out.
    int answer_calls(itest::process &caller, int timeout_ms,
                     const std::function<void(long)> &after_call) {
        const long end = itest::now_ms() + timeout_ms;
        long records = 0;
        bool even = false, unanswered = false;
        std::string m;
        long quiet_since = itest::now_ms();
        while (itest::now_ms() < end) {
            if (itest::now_ms() - quiet_since > QUIET_MS) {
                error = "the line was told nothing for " + std::to_string(QUIET_MS / 1000) +
                        " s after call " + std::to_string(records);
                return -1;
            }
            if (!caller.running()) {
                // What the line was told after SIPp's last message.
                while (ui->recv(m, 200)) {
                    keep(m);
                    if (m.compare(0, 16, "display CALL END") == 0) (void)say("hu");
                    if (m.compare(0, 4, "CDR ") == 0) after_call(++records);
                }
                return caller.status;
            }
            if (!ui->recv(m, 100)) continue;
            keep(m);
            quiet_since = itest::now_ms();
            if (m.compare(0, 3, "ci(") == 0) {
                // ci(2001,NAME)
                const size_t comma = m.find(',');
                const char *name = comma == std::string::npos ? "" : m.c_str() + comma + 1;
                unanswered = *name == 'u';
                even = std::atol(name + (unanswered ? 1 : 0)) % 2 == 0;
            } else if (m.compare(0, 2, "rg") == 0) {
                if (!unanswered)
                    (void)say("hd");
                else if (even)
                    (void)say("hu");
            } else if (m == "CONNECTED") {
                if (even) (void)say("hu");
            } else if (m.compare(0, 16, "display CALL END") == 0) {
                (void)say("hu");
            } else if (m.compare(0, 4, "CDR ") == 0) {
                after_call(++records);
            }
        }
        error = "the caller did not end in time";
        return -1;
    }

    // How a call that the line places ends (tests/sipp/soak_server).
    enum class ending {
        line_hangs_up, // 2001: answered, then the line hangs up
        far_hangs_up,  // 2002: answered, then SIPp hangs up
        busy,          // 2003: refused with 486
    };

    // One call placed by the line: lift, dial, the call ends as ending
    // says, the line hangs up, and it is idle again. Calls start at most
    // every CALL_PACE_MS: each one's INVITE and BYE are two of the
    // requests a line's UI may cause in a second (sip/pace.h).
    static constexpr long CALL_PACE_MS = 2 * 1000 / LINE_PACE_PER_SECOND;
    long last_call_ms = 0;
    bool place_call(ending how, int timeout_ms) {
        while (itest::now_ms() < last_call_ms + CALL_PACE_MS)
            usleep(1000);
        last_call_ms = itest::now_ms();
        seen.clear();
        const char *number = how == ending::line_hangs_up  ? "2001"
                             : how == ending::far_hangs_up ? "2002"
                                                           : "2003";
        if (!say("hd") || !until("dl", timeout_ms) || !say(number)) return false;
        if (how == ending::busy) {
            if (!until("bz", timeout_ms)) return false;
        } else if (!until("CONNECTED", timeout_ms) ||
                   (how == ending::far_hangs_up && !until("display CALL END", timeout_ms))) {
            return false;
        }
        if (!say("hu")) return false;
        // The record and the idle state, in either order.
        bool record = false, idle = false;
        const long end = itest::now_ms() + timeout_ms;
        std::string m;
        while (!(record && idle) && itest::now_ms() < end) {
            if (!ui->recv(m, static_cast<int>(end - itest::now_ms()))) break;
            keep(m);
            record = record || m.compare(0, 4, "CDR ") == 0;
            idle = idle || m == "idle";
        }
        if (!(record && idle)) error = record ? "the line did not go idle" : "no call record";
        return record && idle;
    }

    // A SIPp caller of the line's account (tests/sipp/soak_caller/ file),
    // calls calls one at a time; pause_ms: its pause after a call it ended
    // itself, so that the line is back on the hook before the next INVITE.
    bool start_caller(itest::process &caller, long calls, int pause_ms,
                      const std::string &file = "scenario.xml") {
        const std::string log = line.dir / ("sipp-caller-" + file + ".log");
        int port = -1;
        line.show_in_story("SIPp caller", log);
        line.show_in_story("SIPp caller errors", log + ".errors");
        return itest::start_sipp(
            caller,
            {"-sf",
             std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/soak_caller/" + file,
             "-rtp_echo",
             "-s",
             "1001",
             "-m",
             std::to_string(calls),
             "-l",
             "1",
             "-r",
             "1000",
             "-d",
             std::to_string(pause_ms),
             "-nostdin",
             "-timeout",
             "3600",
             "-timeout_error",
             "-trace_err",
             "-error_file",
             log + ".errors",
             "127.0.0.1:" + std::to_string(line.sip_port)},
            log, &port);
    }

    // SIGTERM, and the daemon's exit status (-1 when it did not end
    // within timeout_ms).
    int stop_daemon(int timeout_ms) {
        if (line.daemon.pid <= 0) return line.daemon.status;
        kill(line.daemon.pid, SIGTERM);
        return line.daemon.wait_exit(timeout_ms);
    }

    std::string story() const {
        std::string last;
        for (const auto &m : seen)
            last += "  " + m + "\n";
        return "\n" + error + "\n--- the UI's latest messages\n" + last + line.story();
    }
};

} // namespace soak
