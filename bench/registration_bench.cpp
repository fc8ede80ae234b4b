// Registering every account of configured devices: profiles of four
// identities each (1 profile: 4 contacts, 6: 24, and 18, a full device: 72),
// configured by keys in the configuration store and run with --syscfg
// --mul-svr so that every profile registers, against a local Kamailio
// registrar that knows the users. A daemon carries at most 18 profiles, so
// 256 contacts (64 profiles) are 4 daemons of 16 profiles or 64 daemons of
// one, started together against the same registrar. Measures the time from
// the daemons' start until the registrar holds every binding, the daemons'
// CPU time (user + system, all of them) and resident memory (the largest)
// at that point, and Kamailio's CPU time for the same registrations (all
// its processes); the CPU time per contact shows whether registration cost
// grows faster than the number of contacts. Each daemon runs in a private
// /tmp (when run as root) with two stand-in UI sockets and media listeners.
//
//   registration_bench    FXSIPD_REG_TIMEOUT=60 (seconds) by default;
//                         FXSIPD_REG_LOG=FILE keeps the daemon's log;
//                         FXSIPD_REG_CALLGRIND=1 runs the daemon under
//                         callgrind and prints its instructions (all of
//                         them and those of the receive path per answer),
//                         FXSIPD_REG_PROFILE=FILE keeps the profile
//   registration_bench --benchmark_filter=profiles:18/   only the full device

#include <benchmark/benchmark.h>

#include "bench_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../tests/kamailio/kamailio_registrar.h"

namespace {

constexpr int MAX_PROFILES = 18;
constexpr int IDENTITIES = 4;
constexpr const char *IDENTITY_SUFFIXES[IDENTITIES] = {"", "_2", "_3", "_4"};

using bench::now_ms;
using bench::read_file;
using bench::status_field;

// User plus system CPU time of pid in milliseconds, -1 when unreadable.
long cpu_ms(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    long utime = -1, stime = -1;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::strtol(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtol(field.c_str(), nullptr, 10);
    }
    if (utime < 0 || stime < 0) return -1;
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// Time pid spent on a CPU in microseconds (/proc/<pid>/schedstat, finer
// than the clock ticks of stat), -1 when unreadable.
long schedstat_us(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/schedstat"));
    long long ns = -1;
    return in >> ns ? static_cast<long>(ns / 1000) : -1;
}

int bound_unix(int type, const std::string &path) {
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    unlink(a.sun_path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, 8) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string user_of(int profile, int identity) {
    return std::to_string(3000 + profile * IDENTITIES + identity);
}
std::string password_of(const std::string &user) {
    return "pw" + user;
}

// Occurrences of needle in text.
int count_of(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Kamailio's time on a CPU in microseconds: every process of its process group.
long group_cpu_us(pid_t group) {
    long sum = 0;
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file("/proc/" + name + "/stat");
        const size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        std::istringstream in(stat.substr(close_paren + 2));
        std::string field;
        long pgrp = -1, utime = -1, stime = -1;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 5) pgrp = std::strtol(field.c_str(), nullptr, 10);
            if (i == 14) utime = std::strtol(field.c_str(), nullptr, 10);
            if (i == 15) stime = std::strtol(field.c_str(), nullptr, 10);
        }
        if (pgrp != group || utime < 0 || stime < 0) continue;
        // Time on a CPU (finer than the clock ticks of stat), else the ticks.
        const long on_cpu = schedstat_us(static_cast<pid_t>(std::atol(name.c_str())));
        sum += on_cpu >= 0 ? on_cpu : (utime + stime) * 1000000 / sysconf(_SC_CLK_TCK);
    }
    return sum;
}

// One daemon with profiles profile profiles from first_profile on (in the
// registrar's numbering), its stand-ins and its directory.
struct one_daemon {
    std::string dir;
    std::vector<int> fds;
    pid_t pid = -1;
    std::string error;

    ~one_daemon() {
        stop();
        for (int fd : fds)
            if (fd >= 0) close(fd);
        if (!dir.empty()) (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }

    bool start(const std::string &registrar, int first_profile, int profiles, bool callgrind) {
        char tmpl[] = "/tmp/fxsipd-bench.XXXXXX";
        if (!mkdtemp(tmpl)) {
            error = "mkdtemp failed";
            return false;
        }
        dir = tmpl;
        const bool private_tmp = geteuid() == 0;
        const std::string seen = private_tmp ? "/tmp" : dir; // the directory as the daemon sees it
        for (int k = 0; k < 2; ++k) {
            fds.push_back(bound_unix(SOCK_DGRAM, dir + "/ui" + std::to_string(k)));
            fds.push_back(bound_unix(SOCK_STREAM, dir + "/mg" + std::to_string(k)));
        }
        for (int fd : fds)
            if (fd < 0) {
                error = "stand-in sockets could not be bound";
                return false;
            }
        const int sip_port = kamtest::free_udp_port();
        std::ofstream cfg(dir + "/syscfg.conf");
        cfg << "SIP_GROUP_NUM=1\nSIP_REGISTRAR=" << registrar << "\nSIP_LOCAL_PORT=" << sip_port
            << "\n";
        for (int k = 0; k < 2; ++k)
            cfg << "SIP_LINE" << k << "_GROUP=0\nSIP_LINE" << k << "_UI=" << seen << "/ui" << k
                << "\nSIP_LINE" << k << "_MG=" << seen << "/mg" << k << "\nSIP_LINE" << k
                << "_UI_CLI=" << seen << "/.ippui_cli" << k << "\n";
        for (int j = 0; j < profiles; ++j) {
            cfg << "SIP_CONTACT" << j << "_GROUP=0\n";
            for (int i = 0; i < IDENTITIES; ++i) {
                const std::string user = user_of(first_profile + j, i);
                const std::string p = "SIP_CONTACT" + std::to_string(j) + "_";
                const char *s = IDENTITY_SUFFIXES[i];
                cfg << p << "DIAL_DIGITS" << s << "=" << user << "\n"
                    << p << "LOGIN" << s << "=" << user << "\n"
                    << p << "PASSWD" << s << "=" << password_of(user) << "\n"
                    << p << "DISPLAY_NAME" << s << "=Bench " << user << "\n";
            }
        }
        cfg.close();

        // Under callgrind the profile is written, as the daemon sees it, to
        // its /tmp when it ends.
        const std::string wrapper =
            callgrind ? std::string(bench::VALGRIND) +
                            " --tool=callgrind --callgrind-out-file=" + seen + "/callgrind.out"
                      : "";
        std::vector<std::string> args;
        if (private_tmp) {
            args = bench::private_tmp_words(dir, wrapper);
        } else if (callgrind) {
            std::istringstream words(wrapper);
            for (std::string w; words >> w;)
                args.push_back(w);
        }
        args.insert(args.end(), {FXSIPD_BIN, "--syscfg", "--mul-svr"});
        const std::string log = dir + "/fxsipd.log";
        const std::string env = "FXSIPD_SYSCFG=" + seen + "/syscfg.conf";
        pid = fork();
        if (pid == 0) {
            int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            putenv(const_cast<char *>(env.c_str()));
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        if (pid < 0) error = "fork failed";
        return pid > 0;
    }

    bool running() {
        if (pid <= 0) return false;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        return true;
    }

    // Ends the daemon; under callgrind the profile is written then.
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }

    std::string log() const { return read_file(dir + "/fxsipd.log"); }
};

// The registrar and the daemons, removed again at the end.
struct registering_daemon {
    const int daemons;
    const int profiles; // of each daemon
    const bool callgrind;
    std::string dir;
    kamtest::registrar kam;
    std::vector<std::unique_ptr<one_daemon>> d;
    long started_ms = 0;
    long kam_cpu_at_start = 0;
    std::string error;
    std::atomic<bool> draining{true};
    std::thread drain; // reads the UI sockets, as a UI process does: a full
                       // queue would block the daemon's sends

    registering_daemon(int daemon_count, int profile_count, bool under_callgrind)
        : daemons(daemon_count), profiles(profile_count), callgrind(under_callgrind) {
        char tmpl[] = "/tmp/fxsipd-bench.XXXXXX";
        if (!mkdtemp(tmpl)) {
            error = "mkdtemp failed";
            return;
        }
        dir = tmpl;
        if (!kamtest::kamailio_installed()) {
            error = "kamailio is not installed";
            return;
        }
        if (callgrind && !bench::valgrind_installed()) {
            error = "valgrind is not installed";
            return;
        }
        if (!start_registrar()) return;
        kam_cpu_at_start = group_cpu_us(kam.pid);
        started_ms = now_ms();
        for (int i = 0; i < daemons; ++i) {
            d.push_back(std::make_unique<one_daemon>());
            if (!d.back()->start(kam.host_port(), i * profiles, profiles, callgrind)) {
                error = d.back()->error;
                return;
            }
        }
        drain = std::thread([this] {
            std::vector<pollfd> ui;
            for (const auto &one : d)
                for (size_t i = 0; i < one->fds.size(); i += 2)
                    ui.push_back({one->fds[i], POLLIN, 0});
            char buf[65536];
            while (draining)
                if (poll(ui.data(), ui.size(), 50) > 0)
                    for (const pollfd &p : ui)
                        if (p.revents & POLLIN) (void)recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        });
    }

    ~registering_daemon() {
        for (auto &one : d)
            one->stop();
        draining = false;
        if (drain.joinable()) drain.join();
        kam.stop();
        d.clear();
        if (!dir.empty()) (void)!std::system(("rm -rf '" + dir + "'").c_str());
    }

    // The project's registrar configuration with a user table of every
    // identity, in a source directory of its own.
    bool start_registrar() {
        namespace fs = std::filesystem;
        const std::string source = dir + "/kamailio-source";
        const std::string project = std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio";
        fs::create_directories(source + "/db");
        fs::copy_file(project + "/registrar.cfg", source + "/registrar.cfg");
        fs::copy_file(project + "/db/version", source + "/db/version");
        std::ofstream users(source + "/db/subscriber");
        users << "id(int,auto) username(string) domain(string,null) password(string)\n";
        int id = 1;
        for (int j = 0; j < daemons * profiles; ++j)
            for (int i = 0; i < IDENTITIES; ++i) {
                const std::string user = user_of(j, i);
                users << id++ << ":" << user << ":fxsipd.test:" << password_of(user) << "\n";
            }
        users.close();
        if (!kam.start(source, dir + "/kamailio")) {
            error = "kamailio did not start:\n" + kam.log();
            return false;
        }
        return true;
    }

    bool running() {
        for (auto &one : d)
            if (!one->running()) return false;
        return !d.empty();
    }
    void stop() {
        for (auto &one : d)
            one->stop();
    }
    int bindings() const { return count_of(kam.ul_dump(), "Address:"); }
    int answered() const {
        int n = 0;
        for (const auto &one : d)
            n += count_of(one->log(), "\nSIP/2.0 200");
        return n;
    }
};

long timeout_ms() {
    const char *s = std::getenv("FXSIPD_REG_TIMEOUT");
    const long v = s ? std::atol(s) : 60;
    return (v > 0 ? v : 60) * 1000;
}

void BM_register_contacts(benchmark::State &state) {
    const int profiles = static_cast<int>(state.range(0));
    const int daemons = static_cast<int>(state.range(1));
    const int contacts = daemons * profiles * IDENTITIES;
    const char *cg = std::getenv("FXSIPD_REG_CALLGRIND");
    registering_daemon d(daemons, profiles, cg && *cg && std::strcmp(cg, "0") != 0);
    if (!d.error.empty()) {
        std::fprintf(stderr, "%s\n", d.error.c_str());
        state.SkipWithError("the registrar or the daemon did not start");
        return;
    }
    int bound = 0, answered = 0;
    long elapsed = 0, cpu = 0, on_cpu_us = 0, rss = -1, hwm = -1, kam_cpu = -1;
    for (auto _ : state) {
        // Registered: the registrar holds every binding (it answers 200
        // right after saving one). The daemons' logs cannot tell: the
        // received messages they show are bounded to 64 KiB a second.
        const long end = d.started_ms + timeout_ms();
        int dumps = 0;
        while (d.running() && now_ms() < end) {
            bound = d.bindings();
            ++dumps;
            if (bound >= contacts) break;
            kamtest::short_wait(10);
        }
        elapsed = now_ms() - d.started_ms;
        kam_cpu = group_cpu_us(d.kam.pid) - d.kam_cpu_at_start;
        // Kamailio's CPU for the registrations: less what the bench's
        // contact-table dumps cost it (measured on a few more of them).
        const long before_extra = group_cpu_us(d.kam.pid);
        constexpr int EXTRA_DUMPS = 20;
        for (int i = 0; i < EXTRA_DUMPS; ++i)
            (void)d.bindings();
        const long per_dump = (group_cpu_us(d.kam.pid) - before_extra) / EXTRA_DUMPS;
        kam_cpu = std::max(0L, kam_cpu - per_dump * dumps);
        answered = d.answered();
        if (d.running())
            for (const auto &one : d.d) {
                cpu += cpu_ms(one->pid);
                on_cpu_us += schedstat_us(one->pid);
                rss = std::max(rss, status_field(one->pid, "VmRSS"));
                hwm = std::max(hwm, status_field(one->pid, "VmHWM"));
            }
        state.SetIterationTime(static_cast<double>(elapsed) / 1000.0);
    }
    d.stop();
    std::string log;
    for (const auto &one : d.d)
        log += kamtest::read_text(one->dir + "/fxsipd.log");
    const int registers = count_of(log, "\nREGISTER sip:");
    const int answers = count_of(log, "Receive a Message:\nSIP/2.0 ");
    if (const char *keep = std::getenv("FXSIPD_REG_LOG")) std::ofstream(keep) << log;
    state.counters["contacts"] = bound;
    state.counters["cpu_ms"] = static_cast<double>(cpu);
    state.counters["on_cpu_us"] = static_cast<double>(on_cpu_us);
    state.counters["rss_kib"] = static_cast<double>(rss);
    state.counters["peak_rss_kib"] = static_cast<double>(hwm);
    state.counters["kamailio_on_cpu_us"] = static_cast<double>(kam_cpu);
    const double per_contact_us = bound > 0 ? static_cast<double>(on_cpu_us) / bound : 0;
    state.counters["on_cpu_us_per_contact"] = per_contact_us;
    std::printf(
        "%d daemon(s) x %d profiles x 4 contacts: %d of %d registered in %ld ms (%d "
        "REGISTERs sent, %d 200s shown in the logs); daemons' CPU %ld ms (on CPU %ld us, %.0f us "
        "per contact); Kamailio on CPU %ld us (less the bench's table dumps, %.0f us per contact); "
        "RSS %ld KiB (peak %ld KiB) the largest\n",
        daemons, profiles, bound, contacts, elapsed, registers, answered, cpu, on_cpu_us,
        per_contact_us, kam_cpu, bound > 0 ? static_cast<double>(kam_cpu) / bound : 0.0, rss, hwm);
    if (d.callgrind) {
        // Everything up to the end (start-up, registration and the wait for
        // the last binding), and per answer the receive path with the
        // stack's callback for the answer.
        long long total = 0, receiving = 0;
        for (const auto &one : d.d) {
            const std::string profile = one->dir + "/callgrind.out";
            if (const char *keep = std::getenv("FXSIPD_REG_PROFILE"))
                std::filesystem::copy_file(profile, keep,
                                           std::filesystem::copy_options::overwrite_existing);
            total += bench::callgrind_total(profile);
            receiving +=
                bench::callgrind_inclusive(profile, {"transport_recv(", "nict_status_2xx_received(",
                                                     "nict_status_4xx_received("});
        }
        std::printf("under callgrind: %lld instructions in all, %lld per contact; receiving and "
                    "handling an answer %lld each (%d answers)\n",
                    total, bound > 0 ? total / bound : -1,
                    answers > 0 && receiving >= 0 ? receiving / answers : -1, answers);
        state.counters["instructions"] = static_cast<double>(total);
        state.counters["instructions_per_answer"] =
            answers > 0 ? static_cast<double>(receiving) / answers : 0;
    }
    if (bound < contacts) {
        std::fprintf(stderr, "not every contact registered; the daemons' log ends:\n%s\n",
                     log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
        state.SkipWithError("not every contact registered");
    }
}
// One daemon with 1, 6 and 18 profiles (4, 24, 72 contacts); 64 profiles
// (256 contacts) as 4 daemons of 16 and as 64 daemons of one.
BENCHMARK(BM_register_contacts)
    ->ArgNames({"profiles", "daemons"})
    ->Args({1, 1})
    ->Args({6, 1})
    ->Args({MAX_PROFILES, 1})
    ->Args({16, 4})
    ->Args({1, 64})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
