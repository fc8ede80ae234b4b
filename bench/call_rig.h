// The pieces the call benchmarks share: child processes in their own
// process groups, the line's UI end, the daemon with one line and mgsim in
// a private /tmp (optionally under a tool such as valgrind), percentiles
// and callgrind's counters of a running process.
#pragma once

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../tests/kamailio/kamailio_registrar.h"
#include "bench_util.h"

namespace callbench {

// Microseconds on the monotonic clock, so a step of the wall clock can't bend a latency: 2 s and
// 1500000 ns give 2001500. Only differences between two readings mean anything.
inline long us_now() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000L;
}

// Unset, non-numeric, zero and negative values all give fallback, so callers may divide by the
// result. Trailing text is ignored: "50x" gives 50.
inline long env_number(const char *name, long fallback) {
    const char *s = std::getenv(name);
    const long v = s ? std::atol(s) : 0;
    return v > 0 ? v : fallback;
}

// Returns as soon as the fork is done, -1 if that failed. A program that can't be executed shows
// up only later, as a child with exit status 127.
inline pid_t spawn(const std::vector<std::string> &args, const std::string &log,
                   const std::vector<std::string> &env = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leads a group numbered like its own pid, which is what lets stop() signal it
        // and its descendants with kill(-pid).
        setpgid(0, 0);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        int in = open("/dev/null", O_RDONLY);
        if (in >= 0) dup2(in, 0);
        for (const auto &e : env)
            putenv(strdup(e.c_str()));
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit, because exit would run the handlers and flush the stdio buffers inherited from
        // the bench.
        _exit(127);
    }
    return pid;
}

// Sets pid to -1 once the child is reaped, so a second call does nothing. The guard also matters
// for kill: a pid of 0 would signal the bench's own group.
inline void stop(pid_t &pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        kamtest::short_wait(20);
    }
    kill(-pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
    pid = -1;
}

// The line's UI process: a datagram socket at dir/ui0.
struct ui_end {
    int fd = -1;
    std::string daemon; // the daemon's UI socket, seen from outside
    // The last 64 messages, including those expect() passed over.
    std::vector<std::string> seen;

    bool open_at(const std::string &path, const std::string &daemon_path) {
        daemon = daemon_path;
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        return fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~ui_end() {
        if (fd >= 0) close(fd);
    }
    // Addresses the daemon on each send instead of connecting, so its socket need not exist yet
    // when open_at() runs.
    bool send(const std::string &text) const {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", daemon.c_str());
        return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&a),
                      sizeof a) == static_cast<ssize_t>(text.size());
    }
    // Waits for a message that begins with prefix.
    bool expect(const std::string &prefix, int timeout_ms) {
        // Messages that don't match are consumed and never looked at again, so waits must follow
        // the order in which the daemon sends.
        const long end = bench::now_ms() + timeout_ms;
        char buf[65536];
        while (bench::now_ms() < end) {
            pollfd p{fd, POLLIN, 0};
            // Waits only for what is left of the time, so a stream of other messages can't stretch
            // the timeout.
            if (poll(&p, 1, static_cast<int>(end - bench::now_ms())) <= 0) break;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) continue;
            std::string m(buf, static_cast<size_t>(n));
            if (!m.empty() && m.back() == '\0') m.pop_back();
            seen.push_back(m);
            if (seen.size() > 64) seen.erase(seen.begin());
            if (m.compare(0, prefix.size(), prefix) == 0) return true;
        }
        return false;
    }
};

// The daemon with one line, mgsim, and the bench's UI end.
struct rig {
    std::string dir;
    pid_t mg = -1;
    pid_t daemon = -1;
    int sip_port = -1; // the daemon's
    ui_end ui;
    std::string error;

    rig() {
        char tmpl[] = "/tmp/fxsipd-callbench.XXXXXX";
        if (const char *p = mkdtemp(tmpl)) dir = p;
    }
    // Both children go before the directory, which holds their sockets and logs and is the
    // daemon's /tmp.
    ~rig() {
        stop(daemon);
        stop(mg);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // mgsim and the UI socket come first, so the daemon finds its peers when it starts. True means
    // only that the daemon was forked; ready() tells whether it came up.
    bool start(const std::string &server, const std::vector<std::string> &prefix) {
        mg = spawn({FXSIPD_MGSIM, dir + "/mg0"}, dir + "/mgsim.log");
        // Waits for mgsim's socket to appear; when the polls run out, start goes on regardless.
        for (int i = 0; i < 250 && access((dir + "/mg0").c_str(), F_OK) != 0; ++i)
            kamtest::short_wait(20);
        if (!ui.open_at(dir + "/ui0", dir + "/.ippui_cli0")) {
            error = "UI socket";
            return false;
        }
        std::ofstream(dir + "/syscfg.conf") << "";
        // sh takes dir as $0 and the words after it as "$@", so dir must come directly after the
        // script. unshare and sh both exec, so the pid from spawn() ends up as the daemon's, or
        // valgrind's, as callgrind_ir() needs.
        std::vector<std::string> args = {"unshare",
                                         "-m",
                                         "--propagation",
                                         "private",
                                         "sh",
                                         "-c",
                                         "mount --bind \"$0\" /tmp && exec \"$@\"",
                                         dir};
        args.insert(args.end(), prefix.begin(), prefix.end());
        sip_port = kamtest::free_udp_port();
        // These paths are resolved after the mount: /tmp there is dir outside, where ui0 and mg0
        // were made.
        args.insert(args.end(), {FXSIPD_BIN, "--lport", std::to_string(sip_port), "--ui",
                                 "/tmp/ui%d", "--mg", "/tmp/mg%d", "-s", server, "-u", "1001", "-l",
                                 "1001", "-p", "secret1001", "-e", "3600"});
        if (geteuid() != 0) {
            error = "the bench needs root for the daemon's private /tmp";
            return false;
        }
        daemon = spawn(args, dir + "/fxsipd.log", {"FXSIPD_SYSCFG=/tmp/syscfg.conf"});
        return daemon > 0;
    }

    // Registered and connected to mgsim.
    bool ready(int timeout_ms) {
        // Each of the two waits gets the full timeout, so ready(15000) may take about 30 seconds.
        if (!ui.expect("SVRD", timeout_ms)) {
            error = "no registration notice";
            return false;
        }
        const long end = bench::now_ms() + timeout_ms;
        while (bench::now_ms() < end) {
            if (bench::read_file(dir + "/mgsim.log").find("get description") != std::string::npos)
                return true;
            kamtest::short_wait(20);
        }
        error = "the daemon did not reach mgsim";
        return false;
    }

    std::string tail() const {
        const std::string log = bench::read_file(dir + "/fxsipd.log");
        return log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
    }
};

// Sorts its own copy, so the caller's order stays. The index is p times the size, capped at the
// last: of 300 values, 0.50 takes index 150 and 1.0 gives 300, capped to 299, the maximum.
inline long percentile(std::vector<long> v, double p) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

// callgrind_control's counters (Ir) of a process, all its threads; -1 when
// unreadable. With zero, the counters are zeroed instead (0 when done).
inline long callgrind_ir(const std::string &prefix, pid_t pid, bool zero) {
    // prefix must name valgrind's --vgdb-prefix as seen from outside the mount: dir/vgdb for the
    // daemon's /tmp/vgdb.
    const std::string cmd = "callgrind_control --vgdb-prefix=" + prefix +
                            (zero ? " -z " : " -e Ir ") + std::to_string(pid) + " 2>&1";
    std::string out;
    if (FILE *f = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        pclose(f);
    }
    if (zero) return out.find("OK.") != std::string::npos ? 0 : -1;
    // "Totals: Ir", then one line per thread: the sum of the threads.
    static const std::regex re("Th [0-9]+ +([0-9,]+)");
    // Threads showing 1,234 and 766 add up to 2000, once the commas are removed.
    long total = 0;
    bool any = false;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
         ++it) {
        std::string digits = (*it)[1];
        digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
        total += std::atol(digits.c_str());
        any = true;
    }
    // Keeps a true total of 0 apart from output without a thread line, which is printed since it
    // may hold the tool's error.
    if (!any) {
        std::fprintf(stderr, "callgrind_control: %s\n", out.c_str());
        return -1;
    }
    return total;
}

} // namespace callbench
