// Idle cost of the daemon with two lines: resident memory and wake-ups per
// second while nothing happens but its own timers. The daemon runs in a
// private /tmp (when run as root) with stand-in UI sockets and media
// listeners; after start-up with a SIP server address on loopback that never
// answers, and registered with a local Kamailio registrar.
//
//   idle_bench [--benchmark_min_time=...]   FXSIPD_IDLE_SECONDS=5 by default;
//                                           FXSIPD_IDLE_SMAPS=FILE keeps the
//                                           daemon's /proc/<pid>/smaps

#include <benchmark/benchmark.h>

#include "bench_util.h"

#include "../tests/kamailio/kamailio_registrar.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bench::now_ms;
using bench::read_file;
using bench::status_field;

// Makes a close-on-exec socket, so the daemon forked later does not inherit it, and returns its
// descriptor or -1. For AF_UNIX it binds to the path and leaves port alone, so port may be null.
// For any other family it binds to a loopback port the kernel picks and stores that number in
// *port, so port must be valid there.
int bound_socket(int family, int type, const std::string &path_or_empty, int *port) {
    int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (family == AF_UNIX) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_or_empty.c_str());
        // A socket file left at this path would make bind fail with "address in use".
        unlink(a.sun_path);
        // A stream socket also listens, so the daemon's connect completes from the backlog
        // although nothing here calls accept.
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            (type == SOCK_STREAM && listen(fd, 8) != 0)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 in the address lets the kernel choose; getsockname then reads back which port it was.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// The daemon and everything it talks to, removed again at the end.
struct idle_daemon {
    std::string dir;
    std::vector<int> fds;
    // Above 0 only while there is a child to stop; it goes back to -1 once the child has been
    // reaped.
    pid_t pid = -1;
    // Stays false on every early return of the constructor, so callers must check it before they
    // use pid.
    bool ok = false;

    kamtest::registrar kam;
    bool registered = false;

    // With_registrar: the daemon registers 1001 with Kamailio and is ready
    // once the registrar holds the binding.
    explicit idle_daemon(bool with_registrar = false) {
        // The constructor gives up by returning, not by throwing, so the destructor still runs and
        // clears what was made so far. dir is set only after mkdtemp succeeds, which keeps the
        // destructor's rm from running without a directory.
        char tmpl[] = "/tmp/fxsipd-bench.XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        const bool private_tmp = geteuid() == 0;
        // As root, a socket the bench binds at dir + "/ui0" is /tmp/ui0 to the daemon; otherwise
        // both use the same path.
        const std::string seen = private_tmp ? "/tmp" : dir; // the directory as the daemon sees it
        for (int k = 0; k < 2; ++k) {
            fds.push_back(
                bound_socket(AF_UNIX, SOCK_DGRAM, dir + "/ui" + std::to_string(k), nullptr));
            fds.push_back(
                bound_socket(AF_UNIX, SOCK_STREAM, dir + "/mg" + std::to_string(k), nullptr));
        }
        int server_port = 0, sip_port = 0;
        // Held open but never read: requests sent there stay unanswered, yet the port is in use,
        // so the kernel does not report it as unreachable.
        fds.push_back(bound_socket(AF_INET, SOCK_DGRAM, "", &server_port));
        // Bound only to learn a free port number, and closed again so that the daemon itself can
        // bind it through --lport.
        int probe = bound_socket(AF_INET, SOCK_DGRAM, "", &sip_port);
        if (probe >= 0) close(probe);
        // Checked after all sockets have been tried; those that did open are closed by the
        // destructor.
        for (int fd : fds)
            if (fd < 0) return;
        std::ofstream(dir + "/syscfg.conf") << "";
        std::string server = "127.0.0.1:" + std::to_string(server_port);
        if (with_registrar) {
            if (!kamtest::kamailio_installed() ||
                !kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", dir + "/kamailio")) {
                std::fprintf(stderr, "kamailio did not start\n");
                return;
            }
            server = kam.host_port();
        }

        std::vector<std::string> args;
        // unshare and the shell both replace themselves with exec, so the forked pid ends up being
        // the daemon's own and its /proc figures are the right ones.
        if (private_tmp) args = bench::private_tmp_words(dir);
        const std::vector<std::string> daemon = {FXSIPD_BIN,
                                                 "-s",
                                                 server,
                                                 "-u",
                                                 "1001",
                                                 "-l",
                                                 "1001",
                                                 "-p",
                                                 "secret1001",
                                                 "--lport",
                                                 std::to_string(sip_port),
                                                 "--ui",
                                                 seen + "/ui%d",
                                                 "--mg",
                                                 seen + "/mg%d"};
        args.insert(args.end(), daemon.begin(), daemon.end());
        const std::string log = dir + "/fxsipd.log";
        const std::string cfg = "FXSIPD_SYSCFG=" + seen + "/syscfg.conf";
        pid = fork();
        if (pid == 0) {
            // Opened before the exec, thus before /tmp is remounted, so the outside path still
            // works.
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            // putenv keeps the pointer instead of copying; cfg lives until the exec, as do the
            // strings argv points into.
            putenv(const_cast<char *>(cfg.c_str()));
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            // Reached only when the exec fails; _exit skips the exit handlers and stdio buffers
            // copied from the parent.
            _exit(127);
        }
        // Ready once the configuration summary is out.
        const long end = now_ms() + 20000;
        while (pid > 0 && now_ms() < end) {
            if (read_file(log).find("Display = ") != std::string::npos) {
                ok = true;
                break;
            }
            // The child ended before it was ready. This call has reaped it, so pid is cleared to
            // keep the destructor from signalling a number that may be reused.
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (ok && with_registrar) {
            // Readiness now depends on the registrar instead: up to 500 looks, 20 ms apart, so
            // about 10 s plus the time the dumps take.
            ok = false;
            for (int i = 0; i < 500 && !ok; ++i) {
                ok = kam.ul_dump().find("sip:1001@") != std::string::npos;
                if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            registered = ok;
        }
        if (!ok) std::fprintf(stderr, "daemon did not start:\n%s\n", read_file(log).c_str());
    }

    ~idle_daemon() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : fds)
            if (fd >= 0) close(fd);
        if (!dir.empty()) (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }
};

// The length of the measured window. Unset, non-numeric, zero or negative values give 5 s: "abc"
// and "-3" both become 5.0, while "2.5" stays 2.5.
double idle_seconds() {
    const char *s = std::getenv("FXSIPD_IDLE_SECONDS");
    const double v = s ? std::atof(s) : 5.0;
    return v > 0 ? v : 5.0;
}

void BM_idle_two_lines(benchmark::State &state) {
    const bool with_registrar = state.range(0) != 0;
    idle_daemon d(with_registrar);
    if (!d.ok) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    const double seconds = idle_seconds();
    long rss = 0, hwm = 0, pss = 0, wakeups = 0;
    for (auto _ : state) {
        // Let start-up settle (first registrations, media connections).
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // A voluntary switch is counted when the process blocks, so the difference over an idle
        // window stands for its wake-ups.
        const long before = status_field(d.pid, "voluntary_ctxt_switches");
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const auto t1 = std::chrono::steady_clock::now();
        // Read before the memory figures, right after the window closes.
        wakeups = status_field(d.pid, "voluntary_ctxt_switches") - before;
        rss = status_field(d.pid, "VmRSS");
        hwm = status_field(d.pid, "VmHWM");
        pss = status_field(d.pid, "Pss", "smaps_rollup"); // shared library pages split by user
        if (const char *keep = std::getenv("FXSIPD_IDLE_SMAPS"))
            std::ofstream(keep) << read_file("/proc/" + std::to_string(d.pid) + "/smaps");
        // Reports only the measured window, without the settling second or the /proc reads.
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    // With the default 5 s, 10 switches give 2.00 wake-ups per second.
    const double per_second = static_cast<double>(wakeups) / seconds;
    state.counters["rss_kib"] = static_cast<double>(rss);
    state.counters["peak_rss_kib"] = static_cast<double>(hwm);
    state.counters["pss_kib"] = static_cast<double>(pss);
    state.counters["wakeups_per_s"] = per_second;
    std::printf("idle daemon, two lines, %s: RSS %ld KiB (peak %ld KiB, PSS %ld KiB; goal RSS "
                "<= 3072 KiB: %s), %.2f wake-ups/s over %.1f s\n",
                with_registrar ? "registered" : "after start-up", rss, hwm, pss,
                rss <= 3072 ? "met" : "MISSED", per_second, seconds);
}
// Runs once without and once with the registrar. One iteration each, since every pass sleeps for
// the whole window; manual time makes the library use the value from SetIterationTime.
BENCHMARK(BM_idle_two_lines)
    ->ArgName("registered")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
