// The stepping rules of the state machine engine, on a small machine of its
// own: which row runs, what a refusal keeps, what an acceptance writes and
// reports.
#include "line/state.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct toy {
    int state = 0;
    int result = 0;         // what every handler returns
    int write_state = -1;   // >= 0: handlers write this into state first
    std::vector<int> calls; // which handler ran (1, 2, 3)
    std::vector<int> reported;
    std::vector<int> stored_at_report; // the state variable when reported
};

int run(toy *t, int which) {
    t->calls.push_back(which);
    if (t->write_state >= 0) t->state = t->write_state;
    return t->result;
}
int handler_1(toy *t) {
    return run(t, 1);
}
int handler_2(toy *t) {
    return run(t, 2);
}
int handler_3(toy *t) {
    return run(t, 3);
}

void report(toy *t, int new_state) {
    t->reported.push_back(new_state);
    t->stored_at_report.push_back(t->state);
}

// State 0: event 0 -> 1 (handler 1), event 5 -> 0 (handler 2), event 5 again
// (never reached: the first row wins). State 1: event 0 -> 2 (handler 3).
// State 2 is listed twice: event 1 in the first row, event 0 in the second.
constexpr std::array<state_op<toy>, 4> ops_0{
    {{0, handler_1, 1}, {5, handler_2, 0}, {5, handler_3, 2}, {0, nullptr, 0}}};
constexpr std::array<state_op<toy>, 2> ops_1{{{0, handler_3, 2}, {0, nullptr, 0}}};
constexpr std::array<state_op<toy>, 2> ops_2a{{{1, handler_1, 0}, {0, nullptr, 0}}};
constexpr std::array<state_op<toy>, 2> ops_2b{{{0, handler_2, 1}, {0, nullptr, 0}}};
constexpr std::array<state_entry<toy>, 5> toy_entry{
    {{0, ops_0.data()}, {1, ops_1.data()}, {2, ops_2a.data()}, {2, ops_2b.data()}, {0, nullptr}}};
constexpr state_handle<toy> toy_handle{toy_entry.data(), report};
constexpr state_handle<toy> silent_handle{toy_entry.data(), nullptr};

} // namespace

TEST(state, steps_follow_the_first_matching_rows) {
    struct step_case {
        const char *what;
        int state;
        int event;
        int result;      // handlers return this
        int write_state; // handlers write this first (-1: they do not)
        int want_return;
        int want_state;
        std::vector<int> want_calls;
        std::vector<int> want_reported;
    };
    const step_case cases[] = {
        {"accepted step", 0, 0, 0, -1, 0, 1, {1}, {1}},
        {"same-state step is reported", 0, 5, 0, -1, 0, 0, {2}, {0}},
        {"first row of a repeated event wins", 0, 5, 0, -1, 0, 0, {2}, {0}},
        {"event not listed is ignored", 0, 3, 0, -1, -1, 0, {}, {}},
        {"state without rows ignores everything", 7, 0, 0, -1, -1, 7, {}, {}},
        {"refused step keeps the state", 1, 0, -1, -1, -1, 1, {3}, {}},
        {"any nonzero result refuses", 1, 0, 7, -1, -1, 1, {3}, {}},
        {"refusal keeps what the handler wrote", 1, 0, -1, 5, -1, 5, {3}, {}},
        {"next state overwrites what the handler wrote", 1, 0, 0, 5, 0, 2, {3}, {2}},
        {"a state listed twice: first entry row", 2, 1, 0, -1, 0, 0, {1}, {0}},
        {"a state listed twice: searched on into the second", 2, 0, 0, -1, 0, 1, {2}, {1}},
        {"event 0 is a real event, not an end mark", 1, 0, 0, -1, 0, 2, {3}, {2}},
    };
    for (const step_case &c : cases) {
        SCOPED_TRACE(c.what);
        toy t;
        t.state = c.state;
        t.result = c.result;
        t.write_state = c.write_state;
        EXPECT_EQ(state_proc_event(&toy_handle, c.event, &t.state, &t), c.want_return);
        EXPECT_EQ(t.state, c.want_state);
        EXPECT_EQ(t.calls, c.want_calls);
        EXPECT_EQ(t.reported, c.want_reported);
    }
}

TEST(state, change_callback_sees_the_new_state_already_stored) {
    toy t;
    t.state = 1;
    t.write_state = 5;
    EXPECT_EQ(state_proc_event(&toy_handle, 0, &t.state, &t), 0);
    EXPECT_EQ(t.stored_at_report, (std::vector<int>{2}));
}

TEST(state, handle_without_change_callback_still_steps) {
    toy t;
    EXPECT_EQ(state_proc_event(&silent_handle, 0, &t.state, &t), 0);
    EXPECT_EQ(t.state, 1);
    EXPECT_TRUE(t.reported.empty());
}

TEST(state, missing_handle_table_or_state_is_refused) {
    toy t;
    constexpr state_handle<toy> empty{};
    EXPECT_EQ(state_proc_event<toy>(nullptr, 0, &t.state, &t), -1);
    EXPECT_EQ(state_proc_event(&empty, 0, &t.state, &t), -1);
    EXPECT_EQ(state_proc_event(&toy_handle, 0, nullptr, &t), -1);
    EXPECT_TRUE(t.calls.empty());
}

TEST(state, a_machine_of_one_step_at_a_time_walks_a_sequence) {
    toy t;
    const int events[] = {0, 0, 1, 0, 0};
    const int want[] = {1, 2, 0, 1, 2};
    for (std::size_t i = 0; i < std::size(events); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(state_proc_event(&toy_handle, events[i], &t.state, &t), 0);
        EXPECT_EQ(t.state, want[i]);
    }
    EXPECT_EQ(t.reported, (std::vector<int>{1, 2, 0, 1, 2}));
}
