// One simulated line for call tests: mgsim as the line's media process,
// linesim as its UI process (fed its script line by line through a pipe,
// so a test can act on the far side between two steps), and the real
// daemon with its own /tmp (daemon.h). The stand-ins run outside the
// daemon's mount namespace and reach its sockets through the test's
// directory.
#pragma once

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "../common/udp_peers.h"
#include "daemon.h"

namespace itest {

// linesim in script mode, reading its script from a pipe.
struct linesim_proc {
    pid_t pid = -1;
    int script_fd = -1; // write end of its standard input
    std::string log_path;
    int status = -1;

    linesim_proc() = default;
    linesim_proc(const linesim_proc &) = delete;
    linesim_proc &operator=(const linesim_proc &) = delete;
    ~linesim_proc() {
        if (script_fd >= 0) close(script_fd);
        if (pid > 0) {
            kill(pid, SIGTERM);
            (void)waitpid(pid, nullptr, 0);
        }
    }

    // Binds ui (its socket) and sends to daemon (the daemon's UI socket).
    bool start(const std::string &ui, const std::string &daemon, const std::string &log) {
        log_path = log;
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        // A linesim that ended early makes a later say() fail, not end the test.
        (void)signal(SIGPIPE, SIG_IGN);
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            child_stdio(p[0], log);
            execl(FXSIPD_LINESIM, "linesim", "--ui", ui.c_str(), "--daemon", daemon.c_str(),
                  "--script", "-", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(p[0]);
        script_fd = p[1];
        // It binds its socket before it reads the first script line (a
        // loaded machine may take its time to start it).
        const long end = now_ms() + 20000;
        while (access(ui.c_str(), F_OK) != 0 && now_ms() < end && running())
            usleep(10000);
        return access(ui.c_str(), F_OK) == 0;
    }

    // Hands it more script lines (each ends in a line feed here).
    bool say(const std::vector<std::string> &lines) {
        std::string text;
        for (const auto &l : lines)
            text += l + "\n";
        return script_fd >= 0 &&
               write(script_fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    std::string output() const { return read_file(log_path); }

    // Waits until its output (messages received, keys sent) matches.
    bool wait_for(const std::string &pattern, int timeout_ms) {
        const std::regex re(pattern);
        const long end = now_ms() + timeout_ms;
        do {
            if (std::regex_search(output(), re)) return true;
            if (!running()) return std::regex_search(output(), re);
            usleep(20000);
        } while (now_ms() < end);
        return false;
    }

    bool running() {
        if (pid <= 0) return false;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return false;
        }
        return true;
    }

    // Ends the script ("exit") and waits: 0 when every expectation held.
    int finish(int timeout_ms = 60000) {
        if (script_fd >= 0) {
            (void)say({"exit"});
            close(script_fd);
            script_fd = -1;
        }
        const long end = now_ms() + timeout_ms;
        while (running() && now_ms() < end)
            usleep(20000);
        if (running()) {
            kill(pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
            pid = -1;
            status = -1;
        }
        return status;
    }
};

// RTP counts of one mgsim channel.
struct rtp_counts {
    long sent = -1;
    long received = -1;
};

// mgsim serving the media process socket of line 0.
struct mgsim_proc {
    process proc;

    bool start(const std::string &socket_path, const std::string &log) {
        return proc.start({FXSIPD_MGSIM, socket_path}, log) && proc.wait_for("listening", 20000);
    }

    // The counts of the last channel the daemon closed, or released with
    // its session's connection; -1 when none has been within timeout_ms.
    // The daemon's close reaches mgsim a moment after the line hears of
    // the hang-up, so a caller that knows a channel was open waits.
    rtp_counts last_closed(int timeout_ms = 0) const {
        static const std::regex re("(?:close channel [0-9]+|channel [0-9]+ released): rtp sent "
                                   "([0-9]+) received ([0-9]+)");
        const long end = now_ms() + timeout_ms;
        rtp_counts c;
        for (;;) {
            const std::string out = proc.output();
            for (auto it = std::sregex_iterator(out.begin(), out.end(), re);
                 it != std::sregex_iterator(); ++it) {
                c.sent = std::stol((*it)[1]);
                c.received = std::stol((*it)[2]);
            }
            if (c.sent >= 0 || now_ms() >= end) return c;
            usleep(20000);
        }
    }

    // The media session of each call is a connection of its own: the
    // number of the newest one the daemon opened, 0 before the first.
    int newest_connection() const {
        static const std::regex re("connection ([0-9]+): accepted");
        int newest = 0;
        const std::string out = proc.output();
        for (auto it = std::sregex_iterator(out.begin(), out.end(), re);
             it != std::sregex_iterator(); ++it)
            newest = std::max(newest, std::stoi((*it)[1]));
        return newest;
    }

    // The latest counts of the channel on connection number: from its close
    // (or release) once it is closed, else from the latest status report.
    rtp_counts counts_of(int number) const {
        const std::regex re("(?:connection " + std::to_string(number) +
                            ": close channel [0-9]+|connection " + std::to_string(number) +
                            ": channel [0-9]+ released|: connection " + std::to_string(number) +
                            " channel [0-9]+ codec [^:]*): rtp sent ([0-9]+) received ([0-9]+)");
        rtp_counts c;
        const std::string out = proc.output();
        for (auto it = std::sregex_iterator(out.begin(), out.end(), re);
             it != std::sregex_iterator(); ++it) {
            c.sent = std::stol((*it)[1]);
            c.received = std::stol((*it)[2]);
        }
        return c;
    }

    // True once the channel on connection number is closed.
    bool closed(int number) const {
        const std::regex re("connection " + std::to_string(number) +
                            ": (?:close channel|channel [0-9]+ released)");
        return std::regex_search(proc.output(), re);
    }

    // Waits until a channel on a connection after `after` has sent and
    // received at least n packets (status reports by SIGUSR1); that
    // connection's number, or -1.
    int wait_new_flowing(int after, long n, int timeout_ms) {
        const long end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            if (proc.pid > 0) kill(proc.pid, SIGUSR1);
            usleep(100000);
            for (int k = newest_connection(); k > after; --k) {
                const rtp_counts c = counts_of(k);
                if (c.sent >= n && c.received >= n) return k;
            }
        }
        return -1;
    }

    // Waits until the channel on connection number has sent n packets.
    bool wait_sending(int number, long n, int timeout_ms) {
        const long end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            if (proc.pid > 0) kill(proc.pid, SIGUSR1);
            usleep(100000);
            if (counts_of(number).sent >= n) return true;
        }
        return false;
    }

    // Waits until the channel on connection number is closed; its counts.
    rtp_counts wait_closed(int number, int timeout_ms) const {
        const long end = now_ms() + timeout_ms;
        while (!closed(number) && now_ms() < end)
            usleep(50000);
        return closed(number) ? counts_of(number) : rtp_counts{};
    }

    // Asks for the counts of the open channels (SIGUSR1): those of the
    // last channel printed; -1 when none is open.
    rtp_counts open_counts() {
        static const std::regex re("[a-z0-9]+: connection [0-9]+ channel [0-9]+ codec [^:]*: rtp "
                                   "sent ([0-9]+) received ([0-9]+)");
        if (proc.pid > 0) kill(proc.pid, SIGUSR1);
        usleep(100000);
        const std::string out = proc.output();
        rtp_counts c;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), re);
             it != std::sregex_iterator(); ++it) {
            c.sent = std::stol((*it)[1]);
            c.received = std::stol((*it)[2]);
        }
        return c;
    }

    // Waits until the open channel has sent and received at least n
    // packets.
    bool wait_flowing(long n, int timeout_ms) {
        const long end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            const rtp_counts c = open_counts();
            if (c.sent >= n && c.received >= n) return true;
        }
        return false;
    }
};

// SIPp with its own loopback ports: the SIP port (-p) and, for its RTP
// echo, a media port (-mp) whose audio and video RTP and RTCP ports (four
// in a row) are free; each the first of a block held for this test
// (ports.h), so that no other socket takes them before SIPp binds them.
// True once SIPp holds its SIP port and both echo ports; *sip_port is its
// port.
inline bool start_sipp(process &p, std::vector<std::string> argv, const std::string &log,
                       int *sip_port) {
    const int port = fxtest::free_udp_port();
    const int media = fxtest::free_udp_port();
    if (port <= 0 || media <= 0) return false;
    std::vector<std::string> args = {
        "sipp", "-i", "127.0.0.1", "-p", std::to_string(port), "-mp", std::to_string(media)};
    args.insert(args.end(), argv.begin(), argv.end());
    if (!p.start(args, log) || !holds_udp_ports(p, {port, media, media + 2})) return false;
    *sip_port = port;
    return true;
}

// Counts the lines of text that match pattern.
inline int count_matches(const std::string &text, const std::string &pattern) {
    const std::regex re(pattern);
    return static_cast<int>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

// A message the daemon logged as received (or sent) whose start line
// begins with start and whose CSeq names method; the logged message keeps
// the wire's CRLF line ends, and its end is the first line of only CR.
inline std::string received(const std::string &start, const std::string &method) {
    return "Receive a Message:\n" + start + "[^\n]*\n(?:[^\r\n][^\n]*\n)*?CSeq: [0-9]+ " + method +
           "\r?\n";
}
inline std::string sent(const std::string &start, const std::string &method) {
    return "Sending Message to [^\n]*\n" + start + "[^\n]*\n(?:[^\r\n][^\n]*\n)*?CSeq: [0-9]+ " +
           method + "\r?\n";
}

// The line rig: a test directory, the stand-ins and the daemon.
struct line_rig {
    temp_dir dir;
    mgsim_proc mg;
    linesim_proc ui;
    process daemon;
    int sip_port = -1;
    std::vector<std::string> wrapper; // runs the daemon (nsenter into a network namespace)

    // mgsim and linesim first: the daemon finds its line by their sockets.
    bool start_standins() {
        return !dir.path.empty() && mg.start(dir / "mg0", dir / "mgsim.log") &&
               ui.start(dir / "ui0", dir / ".ippui_cli0", dir / "linesim.log");
    }

    // The daemon with line 0, the store text syscfg and the given options
    // (server, account, dialect...); env: more of its environment.
    bool start_daemon(const std::vector<std::string> &options, int port,
                      const std::string &syscfg = "", std::vector<std::string> env = {}) {
        sip_port = port;
        std::ofstream(dir / "syscfg.conf") << syscfg;
        std::vector<std::string> argv = wrapper;
        argv.insert(argv.end(), {FXSIPD_BIN, "--lport", std::to_string(port), "--ui", "/tmp/ui%d",
                                 "--mg", "/tmp/mg%d"});
        argv.insert(argv.end(), options.begin(), options.end());
        env.push_back("FXSIPD_SYSCFG=/tmp/syscfg.conf");
        return daemon.start(argv, dir / "fxsipd.log", dir.path, env);
    }

    // Lets linesim wait for the registration notice (pattern), and waits
    // until the daemon has connected the line to mgsim (a second after its
    // start): a number dialled before that finds no media process.
    bool registered_and_media_up(const std::string &pattern, int timeout_ms = 15000) {
        return ui.say({"expect " + pattern + " " + std::to_string(timeout_ms)}) &&
               mg.proc.wait_for("get description", timeout_ms);
    }

    // Logs of the test's other peers (SIPp, Kamailio, baresip) that the
    // story shows after the rig's own: a name and a file.
    std::vector<std::pair<std::string, std::string>> peer_logs;

    void show_in_story(const std::string &name, const std::string &path) {
        peer_logs.emplace_back(name, path);
    }

    // What to show when a step fails: each stand-in's output and the
    // daemon's, then the peers' (long ones by their ends).
    std::string story() const {
        std::string text = "\n--- linesim (" + ui.log_path + ")\n" + ui.output() + "\n--- mgsim (" +
                           mg.proc.log_path + ")\n" + mg.proc.output() + "\n--- fxsipd (" +
                           daemon.log_path + ", tail)\n" + tail(daemon.output(), 12000);
        for (const auto &[name, path] : peer_logs)
            text += "\n--- " + name + " (" + path + ", tail)\n" + tail(read_file(path), 6000);
        return text;
    }

    static std::string tail(const std::string &s, size_t n) {
        return s.size() <= n ? s : s.substr(s.size() - n);
    }
};

} // namespace itest
