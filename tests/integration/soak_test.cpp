// Memory over many calls: SIPp calls the line one call after another (the
// line answers, then on every other call the line hangs up, on the others
// the caller), and the line calls SIPp the same way; the daemon's resident
// memory (VmRSS and its peak VmHWM from /proc) is read every so many calls
// and must not grow after the first hundred beyond allocator noise. At the
// end SIGTERM stops the daemon, which releases everything and ends with 0
// (under the sanitizers LeakSanitizer has its say there). A thousand calls
// each way here (two hundred under the sanitizers, which do not keep the
// resident memory flat by design: their quarantine holds freed blocks);
// FXSIPD_LONG=1 runs 10 000, FXSIPD_SOAK_CALLS any number.

#include <cstdio>
#include <string>
#include <vector>

#include "soak.h"

namespace {

#ifdef FXSIPD_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The calls after which the first sample is the baseline.
constexpr long WARM_CALLS = 100;
// Growth of VmRSS and VmHWM allowed after the warm-up: allocator noise
// (arenas and pages touched once more), far below what a call left behind
// would add over the run.
constexpr long NOISE_KIB = 512;

long calls_of_the_run() {
    if (soak::long_run()) return 10000;
    return soak::env_number("FXSIPD_SOAK_CALLS", sanitized ? 200 : 1000);
}

// Samples every step calls (and at the warm-up): about twenty on a run.
long step_of(long calls) {
    const long step = calls / 20;
    return step < WARM_CALLS ? WARM_CALLS : step / WARM_CALLS * WARM_CALLS;
}

void check_flat(const std::vector<soak::sample> &samples, long calls, const char *what) {
    std::printf("%s, %ld calls:\n%s", what, calls, soak::curve(samples).c_str());
    const soak::sample *warm = nullptr;
    for (const soak::sample &s : samples)
        if (s.calls == WARM_CALLS) warm = &s;
    ASSERT_NE(warm, nullptr) << soak::curve(samples);
    const soak::sample &last = samples.back();
    ASSERT_EQ(last.calls, calls) << soak::curve(samples);
    std::printf("growth after %ld calls: VmRSS %+ld KiB, VmHWM %+ld KiB (allowed %ld KiB%s)\n",
                WARM_CALLS, last.at.rss_kib - warm->at.rss_kib, last.at.hwm_kib - warm->at.hwm_kib,
                NOISE_KIB, sanitized ? ", not checked under the sanitizers" : "");
    if (sanitized) return;
    EXPECT_LE(last.at.rss_kib - warm->at.rss_kib, NOISE_KIB) << soak::curve(samples);
    EXPECT_LE(last.at.hwm_kib - warm->at.hwm_kib, NOISE_KIB) << soak::curve(samples);
}

} // namespace

TEST(memory, calls_to_the_line_leave_it_flat) {
    SKIP_WITHOUT_PRIVATE_TMP();
    const long calls = calls_of_the_run();
    const long step = step_of(calls);
    soak::rig r;
    ASSERT_TRUE(r.start({}, 20000)) << r.story();
    const pid_t pid = r.line.daemon.pid;
    std::vector<soak::sample> samples = {{0, soak::memory_of(pid)}};
    itest::process caller;
    ASSERT_TRUE(r.start_caller(caller, calls, sanitized ? 300 : 100)) << r.story();
    const int rc = r.answer_calls(caller, static_cast<int>(60000 + calls * 1000), [&](long n) {
        if (n == WARM_CALLS || n % step == 0) samples.push_back({n, soak::memory_of(pid)});
    });
    ASSERT_EQ(rc, 0) << caller.output() << r.story();
    check_flat(samples, calls, "calls to the line");
    EXPECT_TRUE(r.line.daemon.running()) << r.story();
    EXPECT_EQ(r.stop_daemon(30000), 0) << r.story();
}

TEST(memory, calls_from_the_line_leave_it_flat) {
    SKIP_WITHOUT_PRIVATE_TMP();
    const long calls = calls_of_the_run();
    const long step = step_of(calls);
    soak::rig r;
    ASSERT_TRUE(r.start({}, 20000)) << r.story();
    const pid_t pid = r.line.daemon.pid;
    std::vector<soak::sample> samples = {{0, soak::memory_of(pid)}};
    for (long n = 1; n <= calls; ++n) {
        ASSERT_TRUE(r.place_call(n % 2 == 0, 20000)) << "call " << n << r.story();
        if (n == WARM_CALLS || n % step == 0) samples.push_back({n, soak::memory_of(pid)});
    }
    check_flat(samples, calls, "calls from the line");
    EXPECT_TRUE(r.line.daemon.running()) << r.story();
    EXPECT_EQ(r.stop_daemon(30000), 0) << r.story();
}
