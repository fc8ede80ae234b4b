// Memory over many calls: SIPp calls the line one call after another (the
// line answers, then on every other call the line hangs up, on the others
// the caller), and the line calls SIPp the same way; the daemon's resident
// memory (VmRSS and its peak VmHWM from /proc) is read every so many calls
// and must not grow after the first hundred (and the first 40 s, see
// WARM_MS) beyond allocator noise. At the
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

// The baseline is the first sample after at least WARM_CALLS calls and
// WARM_MS: a finished transaction stays with the SIP stack for up to
// 32 s (timer J of the BYE's server transaction), so at a fast call rate
// the resident memory climbs for the first half minute, with what the
// calls of that half minute left to the stack, and then stays level.
constexpr long WARM_CALLS = 100;
constexpr long WARM_MS = 40000;
// Growth of VmRSS and VmHWM allowed after the warm-up: allocator noise
// (arenas and pages touched once more), far below what a call left behind
// would add over the run.
constexpr long NOISE_KIB = 512;

// The line starts a call at most every CALL_INTERVAL_MS: five a second,
// the pace of the requests a line's UI may cause (soak::rig::place_call).
// Faster than twenty, the BYEs of the calls that SIPp ends would also fill
// the daemon's 512 server transactions (each stays 32 s), after which it
// drops requests by design.
constexpr long CALL_INTERVAL_MS = soak::rig::CALL_PACE_MS;

long calls_of_the_run() {
    if (soak::long_run()) return 10000;
    return soak::env_number("FXSIPD_SOAK_CALLS", sanitized ? 200 : 1000);
}

// Samples every step calls: about twenty on a run.
long step_of(long calls) {
    return calls / 20 < 10 ? 10 : calls / 20;
}

void check_flat(const std::vector<soak::sample> &samples, long calls, const char *what) {
    std::printf("%s, %ld calls:\n%s", what, calls, soak::curve(samples).c_str());
    const soak::sample &last = samples.back();
    ASSERT_EQ(last.calls, calls) << soak::curve(samples);
    const soak::sample *warm = nullptr;
    for (const soak::sample &s : samples)
        if (!warm && s.calls >= WARM_CALLS && s.ms >= WARM_MS) warm = &s;
    if (sanitized) {
        std::printf("(the resident memory is not checked under the sanitizers)\n");
        return;
    }
    ASSERT_TRUE(warm && warm != &last)
        << "the run ended before there was a baseline (" << WARM_CALLS << " calls and "
        << WARM_MS / 1000 << " s) and a later sample\n"
        << soak::curve(samples);
    std::printf("growth from %ld calls (%ld s) to %ld calls: VmRSS %+ld KiB, VmHWM %+ld KiB "
                "(allowed %ld KiB)\n",
                warm->calls, warm->ms / 1000, last.calls, last.at.rss_kib - warm->at.rss_kib,
                last.at.hwm_kib - warm->at.hwm_kib, NOISE_KIB);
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
    std::vector<soak::sample> samples = {{0, 0, soak::memory_of(pid)}};
    itest::process caller;
    const long t0 = itest::now_ms();
    ASSERT_TRUE(r.start_caller(caller, calls, sanitized ? 300 : 100)) << r.story();
    const int rc = r.answer_calls(caller, static_cast<int>(60000 + calls * 1000), [&](long n) {
        if (n % step == 0 || n == calls)
            samples.push_back({n, itest::now_ms() - t0, soak::memory_of(pid)});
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
    std::vector<soak::sample> samples = {{0, 0, soak::memory_of(pid)}};
    const long t0 = itest::now_ms();
    for (long n = 1; n <= calls; ++n) {
        while (itest::now_ms() < t0 + (n - 1) * CALL_INTERVAL_MS)
            usleep(1000);
        ASSERT_TRUE(r.place_call(
            n % 2 == 0 ? soak::rig::ending::line_hangs_up : soak::rig::ending::far_hangs_up, 20000))
            << "call " << n << r.story();
        if (n % step == 0 || n == calls)
            samples.push_back({n, itest::now_ms() - t0, soak::memory_of(pid)});
    }
    check_flat(samples, calls, "calls from the line");
    EXPECT_TRUE(r.line.daemon.running()) << r.story();
    EXPECT_EQ(r.stop_daemon(30000), 0) << r.story();
}
