// The spam filter's cost per datagram for crafted inputs: regexec over the
// whole datagram as the filter did before (the pattern's alternatives each
// begin at thousands of places, and glibc runs from each to the end), and
// the filter as it is (one linear pass per piece, regexec only on the
// stretch found). Prints the time of each input (the best of a few runs),
// the worst of each way beside the goal, and instructions from callgrind:
// the filter on the 64 KB inputs, regexec on the same inputs cut to 4 KB
// (at 64 KB callgrind would take an hour; the cost grows with the square
// of the length).
//
//   spam_bench
//   spam_bench --count-instructions=<before|after>:<input>:<bytes>   (under callgrind)
#include <fcntl.h>
#include <regex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <valgrind/callgrind.h>

#include "bench_util.h"

#include "model/settings.h"
#include "net/transport.h"
#include "runtime/log.h"

namespace {

constexpr size_t DATAGRAM = 65534; // the most the receive buffer keeps
constexpr size_t COUNTED_BEFORE = 4096;
constexpr double GOAL_MS = 1.0; // worst case per datagram, filter on

struct input {
    const char *name;
    std::string unit;
    std::string tail;
    bool spam;
};

const std::vector<input> &inputs() {
    static const std::vector<input> all = {
        {"bye", "bye", "", false},
        {"cancel", "cancel", "", false},
        {"bye_user_agent", "byeuser-agent", "", false},
        {"cancel_chain", "cancelUser-AgentRTC/1.2server", "", false},
        {"busy_chain", "486 do not disturbUser-Agent RTC/1.2 Server", "", false},
        {"bye_then_match", "bye", "User-Agent: RTC/1.2", true},
        {"sip_like", "BYE sip:1@x SIP/2.0\r\nUser-Agent: RTC/1.\r\n", "", false},
    };
    return all;
}

std::string text_of(const input &in, size_t bytes) {
    std::string t;
    while (t.size() + in.unit.size() + in.tail.size() <= bytes)
        t += in.unit;
    return t + in.tail;
}

bool before(const std::string &t) {
    return regexec(&gt_regex, t.c_str(), 0, nullptr, 0) == 0;
}
bool after(const std::string &t) {
    return transport_spam_filter(t.c_str()) == 1;
}

double best_ms(bool (*way)(const std::string &), const std::string &t, bool spam, int runs) {
    double best = 1e12;
    for (int i = 0; i < runs; ++i) {
        const auto a = std::chrono::steady_clock::now();
        const bool got = way(t);
        const auto b = std::chrono::steady_clock::now();
        if (got != spam) std::printf("  WRONG ANSWER (%s)\n", got ? "spam" : "not spam");
        best = std::min(best, std::chrono::duration<double, std::milli>(b - a).count());
    }
    return best;
}

bool set_up() {
    gi_spam_filter = 1;
    // The filter's log line goes nowhere, as the benchmark's standard error
    // is not the subject.
    log_set_sink([](std::string_view) {});
    return regcomp(&gt_regex, gs_spam_pattern, REG_EXTENDED | REG_NOSUB) == 0;
}

int count_instructions(std::string_view what) {
    if (!set_up()) return 1;
    const size_t c1 = what.find(':');
    const size_t c2 = what.rfind(':');
    if (c1 == std::string_view::npos || c2 == c1) return 2;
    const std::string_view way = what.substr(0, c1);
    const std::string_view name = what.substr(c1 + 1, c2 - c1 - 1);
    const size_t bytes = std::strtoul(std::string(what.substr(c2 + 1)).c_str(), nullptr, 10);
    for (const input &in : inputs()) {
        if (name != in.name) continue;
        const std::string t = text_of(in, bytes);
        CALLGRIND_TOGGLE_COLLECT;
        const bool got = way == "before" ? before(t) : after(t);
        CALLGRIND_TOGGLE_COLLECT;
        return got == in.spam ? 0 : 3;
    }
    return 4;
}

long long instructions(const char *self, const std::string &what) {
    if (!bench::valgrind_installed()) return -1;
    char dir[] = "/tmp/spam-bench.XXXXXX";
    if (!mkdtemp(dir)) return -1;
    const std::string out = std::string(dir) + "/callgrind.out";
    const std::string count = "--count-instructions=" + what;
    const std::string file = "--callgrind-out-file=" + out;
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        execl(bench::VALGRIND, bench::VALGRIND, "--tool=callgrind", "--collect-atstart=no",
              file.c_str(), self, count.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        status = -1;
    const long long total = status == 0 ? bench::callgrind_total(out) : -1;
    (void)!std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return total;
}

} // namespace

int main(int argc, char **argv) {
    constexpr std::string_view COUNT = "--count-instructions=";
    if (argc == 2 && std::string_view(argv[1]).substr(0, COUNT.size()) == COUNT)
        return count_instructions(std::string_view(argv[1]).substr(COUNT.size()));
    if (!set_up()) {
        std::printf("the spam pattern does not compile\n");
        return 1;
    }
    std::printf("spam filter, cost of one %zu-byte datagram (best of runs)\n", DATAGRAM);
    std::printf("%-16s %14s %14s\n", "input", "before (ms)", "after (ms)");
    double worst_before = 0;
    double worst_after = 0;
    for (const input &in : inputs()) {
        const std::string t = text_of(in, DATAGRAM);
        const double b = best_ms(before, t, in.spam, 1);
        const double a = best_ms(after, t, in.spam, 20);
        worst_before = std::max(worst_before, b);
        worst_after = std::max(worst_after, a);
        std::printf("%-16s %14.3f %14.3f\n", in.name, b, a);
        std::fflush(stdout);
    }
    std::printf("worst per datagram: before %.3f ms, after %.3f ms (goal: under %.1f ms)\n",
                worst_before, worst_after, GOAL_MS);

    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 0;
    self[n] = '\0';
    std::printf("instructions (callgrind): before on %zu bytes, after on %zu bytes\n",
                COUNTED_BEFORE, DATAGRAM);
    long long worst_b = -1;
    long long worst_a = -1;
    for (const input &in : inputs()) {
        const long long b = instructions(self, std::string("before:") + in.name + ":" +
                                                   std::to_string(COUNTED_BEFORE));
        const long long a =
            instructions(self, std::string("after:") + in.name + ":" + std::to_string(DATAGRAM));
        if (b < 0 || a < 0) {
            std::printf("instructions not counted (valgrind missing or failed)\n");
            return 0;
        }
        worst_b = std::max(worst_b, b);
        worst_a = std::max(worst_a, a);
        std::printf("%-16s %14lld %14lld\n", in.name, b, a);
        std::fflush(stdout);
    }
    std::printf(
        "worst: before %lld instructions for %zu bytes (about %lld for %zu), after %lld "
        "for %zu bytes\n",
        worst_b, COUNTED_BEFORE,
        worst_b * static_cast<long long>((DATAGRAM / COUNTED_BEFORE) * (DATAGRAM / COUNTED_BEFORE)),
        DATAGRAM, worst_a, DATAGRAM);
    return 0;
}
