#include "runtime/ktimer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
timeval g_now{};
void fake_clock(timeval *now) {
    *now = g_now;
}
void set_now(long sec, long usec) {
    g_now.tv_sec = sec;
    g_now.tv_usec = usec;
}

// A timer list on the fake clock, restored and released at the end.
struct timer_env {
    ktimer t;
    timer_env() {
        ktimer_set_clock(fake_clock);
        set_now(0, 0);
        EXPECT_EQ(ktimer_init(&t), 0);
    }
    ~timer_env() {
        ktimer_destroy(&t);
        // A null function brings the default clock back, so later tests do not stay on the fake
        // one.
        ktimer_set_clock(nullptr);
    }
    // Items are kept by expiry, so the first is the next to fire. Fetch it again after each run,
    // since firing can change which item is first.
    ktimer_item *head() { return static_cast<ktimer_item *>(klist_first(&t.items)); }
};

// Records which argument fired; returns the value stored in `result`.
struct probe {
    int id = 0;
    // 0 makes the timer one-shot, 1 makes it periodic.
    int result = 0;
    std::vector<int> *log = nullptr;
};
int record(void *arg) {
    auto *p = static_cast<probe *>(arg);
    p->log->push_back(p->id);
    return p->result;
}

// Null counts as a mismatch, so an empty list fails the expectation instead of crashing.
bool expiry_is(const ktimer_item *i, long sec, long usec) {
    return i && i->expiry.tv_sec == sec && i->expiry.tv_usec == usec;
}
} // namespace

TEST(ktimer, zero_delay_fires_once_the_clock_has_moved) {
    timer_env env;
    std::vector<int> fired;
    probe p{1, 0, &fired};
    set_now(5, 0);
    ASSERT_EQ(ktimer_set(&env.t, 0, record, &p), 0);
    int count = -1;
    EXPECT_EQ(ktimer_run(&env.t, &count), 0);
    EXPECT_TRUE(fired.empty()) << "expiry equal to now is not yet due";
    EXPECT_EQ(count, 0);
    set_now(5, 1);
    EXPECT_EQ(ktimer_run(&env.t, &count), 0);
    EXPECT_EQ(fired, std::vector<int>{1});
    EXPECT_EQ(count, 1);
    EXPECT_EQ(env.t.items.count, 0) << "a one-shot timer is destroyed after its call";
}

TEST(ktimer, periodic_keeps_its_phase_after_short_delays) {
    timer_env env;
    std::vector<int> fired;
    probe p{1, 1, &fired};
    set_now(10, 900000);
    ASSERT_EQ(ktimer_set(&env.t, 1500, record, &p), 0);
    // 10.900000 plus 1500 ms is 11 s and 1400000 us, which carries into 12.400000.
    EXPECT_TRUE(expiry_is(env.head(), 12, 400000));
    set_now(12, 400000);
    ktimer_run(&env.t);
    EXPECT_TRUE(fired.empty());
    set_now(12, 400001);
    ktimer_run(&env.t);
    EXPECT_EQ(fired.size(), 1u);
    // Counted from the old expiry, 12.4 + 1.5, not from the clock at 12.400001; otherwise every
    // late run would push the timer further back.
    EXPECT_TRUE(expiry_is(env.head(), 13, 900000));
    set_now(13, 950000);
    ktimer_run(&env.t);
    EXPECT_EQ(fired.size(), 2u);
    EXPECT_TRUE(expiry_is(env.head(), 15, 400000));
}

TEST(ktimer, periodic_restarts_from_now_after_stall) {
    struct row {
        long sec, usec; // when the list is run (armed at 10.900000, 1500 ms)
        size_t fires;   // calls in that run
        long next_sec, next_usec;
    };
    // In the second row the expiries 12.4 and 13.9 are both past at 14.5, so the timer fires twice
    // and waits for 15.4. In the third the delay has reached two whole intervals: one call, then
    // 15.4 + 1.5 = 16.9.
    constexpr row rows[] = {
        {12, 400001, 1, 13, 900000}, // on time
        {14, 500000, 2, 15, 400000}, // 2 s late: catches up, keeps the phase
        {15, 400000, 1, 16, 900000}, // 3 s late: restarts from now
        {17, 400000, 1, 18, 900000}, // 5 s late: now + interval
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "run at " << r.sec << "." << r.usec);
        // A new environment for each row resets the clock and the list, so no row inherits an
        // expiry.
        timer_env env;
        std::vector<int> fired;
        probe p{1, 1, &fired};
        set_now(10, 900000);
        ASSERT_EQ(ktimer_set(&env.t, 1500, record, &p), 0);
        set_now(r.sec, r.usec);
        ktimer_run(&env.t);
        EXPECT_EQ(fired.size(), r.fires);
        EXPECT_TRUE(expiry_is(env.head(), r.next_sec, r.next_usec));
    }
}

TEST(ktimer, equal_expiries_fire_in_arming_order) {
    timer_env env;
    std::vector<int> fired;
    probe a{1, 0, &fired}, b{2, 0, &fired}, c{3, 0, &fired}, early{4, 0, &fired};
    set_now(1, 0);
    ASSERT_EQ(ktimer_set(&env.t, 100, record, &a), 0);
    ASSERT_EQ(ktimer_set(&env.t, 100, record, &b), 0);
    // Armed third but due at 1.050000, ahead of the others at 1.100000; those three share one
    // expiry, so only arming order separates them.
    ASSERT_EQ(ktimer_set(&env.t, 50, record, &early), 0);
    ASSERT_EQ(ktimer_set(&env.t, 100, record, &c), 0);
    set_now(2, 0);
    ktimer_run(&env.t);
    EXPECT_EQ(fired, (std::vector<int>{4, 1, 2, 3}));
}

TEST(ktimer, reset_cancels_only_the_earliest_matching_timer) {
    timer_env env;
    std::vector<int> fired;
    probe p{1, 0, &fired}, other{2, 0, &fired};
    ASSERT_EQ(ktimer_set(&env.t, 2000, record, &p), 0);
    ASSERT_EQ(ktimer_set(&env.t, 1000, record, &p), 0);
    ASSERT_EQ(ktimer_set(&env.t, 500, record, &other), 0);
    // A match needs both the callback and the argument: the timer for other uses the same function
    // and is due sooner, yet it stays. Of the two for p, the one at 1 s goes.
    EXPECT_EQ(ktimer_reset(&env.t, record, &p), 0);
    ASSERT_EQ(env.t.items.count, 2);
    EXPECT_TRUE(expiry_is(env.head(), 0, 500000));
    EXPECT_TRUE(expiry_is(static_cast<ktimer_item *>(klist_last(&env.t.items)), 2, 0))
        << "the later one of the pair stays";
    EXPECT_EQ(ktimer_reset(&env.t, record, &p), 0);
    EXPECT_EQ(ktimer_reset(&env.t, record, &p), 0) << "nothing left to cancel is still 0";
    EXPECT_EQ(env.t.items.count, 1);
}

TEST(ktimer, get_timeout_counts_milliseconds_to_the_earliest) {
    struct row {
        long sec, usec;
        int expected;
    };
    // One timer expiring at 12.400000.
    constexpr row rows[] = {
        {10, 900000, 1500}, {11, 400500, 1000}, // (1 s)*1000 + (-500 us)/1000 truncates to 0
        {12, 399999, 0},    {12, 400000, 0},    {13, 0, 0}, // overdue
    };
    timer_env env;
    // -1 is kept for a list without timers, the value poll takes as waiting without limit; an
    // overdue timer gives 0 instead.
    EXPECT_EQ(ktimer_get_timeout(&env.t), -1) << "empty list";
    std::vector<int> fired;
    probe p{1, 0, &fired};
    set_now(10, 900000);
    ASSERT_EQ(ktimer_set(&env.t, 1500, record, &p), 0);
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "now " << r.sec << "." << r.usec);
        // Only the clock moves and the list is not run, so the same timer stays armed even in the
        // overdue rows.
        set_now(r.sec, r.usec);
        EXPECT_EQ(ktimer_get_timeout(&env.t), r.expected);
    }
}

namespace {
struct slow_env {
    timer_env *env;
    std::vector<int> *log;
};
// Takes 2 s of the clock, as a slow callback would.
int slow(void *arg) {
    auto *s = static_cast<slow_env *>(arg);
    s->log->push_back(0);
    g_now.tv_sec += 2;
    return 0;
}
// Arms a new zero-delay timer on the same list while the list runs.
probe g_armed;
int arm_another(void *arg) {
    auto *s = static_cast<slow_env *>(arg);
    s->log->push_back(9);
    EXPECT_EQ(ktimer_set(&s->env->t, 0, record, &g_armed), 0);
    return 0;
}
} // namespace

TEST(ktimer, run_reads_the_clock_again_before_each_timer) {
    timer_env env;
    std::vector<int> fired;
    slow_env s{&env, &fired};
    probe later{1, 0, &fired};
    // Due at 0.1 s, while the other is due at 1.5 s. At 0.2 s only this one has expired, but its
    // callback moves the clock to 2.2 s and the same run then fires the second.
    ASSERT_EQ(ktimer_set(&env.t, 100, slow, &s), 0);
    ASSERT_EQ(ktimer_set(&env.t, 1500, record, &later), 0);
    set_now(0, 200000);
    ktimer_run(&env.t);
    EXPECT_EQ(fired, (std::vector<int>{0, 1})) << "the slow callback let the later timer fall due";
}

TEST(ktimer, callback_may_arm_timers_on_the_running_list) {
    timer_env env;
    std::vector<int> fired;
    slow_env s{&env, &fired};
    // Filled in before the run, because arm_another hands its address to the new timer, which
    // fires only after that callback has returned.
    g_armed = probe{2, 0, &fired};
    ASSERT_EQ(ktimer_set(&env.t, 10, arm_another, &s), 0);
    set_now(1, 0);
    ktimer_run(&env.t);
    EXPECT_EQ(fired, std::vector<int>{9}) << "armed at now, not yet strictly past";
    EXPECT_EQ(env.t.items.count, 1);
    set_now(1, 1);
    ktimer_run(&env.t);
    EXPECT_EQ(fired, (std::vector<int>{9, 2}));
}

namespace {
ktimer *g_list = nullptr;
// Tries to cancel the timer that is calling it. The item is off the list during the call, so the
// reset finds no match, and returning 1 still arms it again.
int cancel_self_and_repeat(void *arg) {
    auto *p = static_cast<probe *>(arg);
    p->log->push_back(p->id);
    (void)ktimer_reset(g_list, cancel_self_and_repeat, arg);
    return 1;
}
} // namespace

TEST(ktimer, running_item_is_unlinked_during_its_callback) {
    timer_env env;
    g_list = &env.t;
    std::vector<int> fired;
    probe p{7, 1, &fired};
    ASSERT_EQ(ktimer_set(&env.t, 1000, cancel_self_and_repeat, &p), 0);
    set_now(1, 1);
    ktimer_run(&env.t);
    EXPECT_EQ(fired, std::vector<int>{7});
    ASSERT_EQ(env.t.items.count, 1) << "the reset did not meet the running item; it repeats";
    // The old expiry of 1 s plus the interval of 1 s; the run at 1.000001 does not shift it.
    EXPECT_TRUE(expiry_is(env.head(), 2, 0));
}

TEST(ktimer, periodic_zero_interval_fires_once_per_run) {
    timer_env env;
    std::vector<int> fired;
    probe p{1, 1, &fired};
    ASSERT_EQ(ktimer_set(&env.t, 0, record, &p), 0);
    set_now(0, 1);
    ktimer_run(&env.t);
    // If the next expiry were still before the clock, the timer would be due again within the same
    // run; one call shows that it is not.
    EXPECT_EQ(fired.size(), 1u);
    set_now(0, 2);
    ktimer_run(&env.t);
    EXPECT_EQ(fired.size(), 2u);
    EXPECT_EQ(env.t.items.count, 1);
}

TEST(ktimer, correct_timeval_moves_whole_seconds) {
    struct row {
        long sec, usec, want_sec, want_usec;
    };
    // The microseconds must end up below 1000000: exactly 1000000 already carries, and 2500000
    // moves two seconds at once.
    constexpr row rows[] = {
        {1, 999999, 1, 999999}, {1, 1000000, 2, 0}, {1, 2500000, 3, 500000}, {0, 0, 0, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.sec << "." << r.usec);
        timeval tv{r.sec, r.usec};
        correct_timeval(&tv);
        EXPECT_EQ(tv.tv_sec, r.want_sec);
        EXPECT_EQ(tv.tv_usec, r.want_usec);
    }
}

TEST(ktimer, default_clock_is_monotonic) {
    ktimer_set_clock(nullptr);
    timeval a{}, b{};
    ktimer_now(&a);
    ktimer_now(&b);
    EXPECT_TRUE(b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_usec >= a.tv_usec));
    EXPECT_LT(a.tv_usec, 1000000);
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // The reference is read after b, so b cannot be ahead of it; wall-clock seconds would normally
    // be far larger than the monotonic count.
    EXPECT_LE(b.tv_sec, mono.tv_sec) << "read from CLOCK_MONOTONIC, not the wall clock";
    // Five seconds of slack allow for a slow machine between the two readings.
    EXPECT_GE(b.tv_sec + 5, mono.tv_sec);
}
