/*
 * Keeps one time per line, pace_due_ms, which granted and charged requests push forward; how far
 * it runs ahead of the clock decides whether the next request is refused.
 */
#include "sip/pace.h"

#include <algorithm>

#include "model/line.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"

namespace {

constexpr int64_t INTERVAL_MS = 1000 / LINE_PACE_PER_SECOND;
// How far ahead of the clock the line's account may run: the burst.
constexpr int64_t AHEAD_MS = LINE_PACE_BURST * INTERVAL_MS;
// How far requests that always go out may push it.
constexpr int64_t DEBT_MS = 2000;

} // namespace

bool line_pace_take(line *l, std::string_view what) {
    if (!l) return true;
    const int64_t now = ktimer_now_ms();
    const int64_t due = std::max(l->pace_due_ms, now);
    // At 100 ms a request, an idle line gets ten in the same millisecond; the eleventh would reach
    // 1100 and is refused until 100 ms have passed.
    if (due + INTERVAL_MS - now <= AHEAD_MS) {
        l->pace_due_ms = due + INTERVAL_MS;
        return true;
    }
    ++l->pace_refused;
    if (l->pace_reported_ms == 0 || now - l->pace_reported_ms >= 1000) {
        LOG("line %d: UI requests refused, more than %d a second for the provider: %.*s and %d "
            "more left out",
            l->id, LINE_PACE_PER_SECOND, static_cast<int>(what.size()), what.data(),
            l->pace_refused - 1);
        l->pace_reported_ms = now;
        l->pace_refused = 0;
    }
    return false;
}

void line_pace_charge(line *l, int requests) {
    if (!l || requests <= 0) return;
    const int64_t now = ktimer_now_ms();
    // From the 2000 ms cap, line_pace_take refuses for the next 1100 ms.
    l->pace_due_ms =
        std::min(std::max(l->pace_due_ms, now) + requests * INTERVAL_MS, now + DEBT_MS);
}
