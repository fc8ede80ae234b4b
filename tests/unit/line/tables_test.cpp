// Structure of the line tables of every operation mode, walked through the
// handles as the engine walks them.
#include <array>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "line/handlers.h"
#include "line/state.h"
#include "model/events.h"

namespace {

// Checks the transition tables as data, without running a handler. A mode's handle leads to entry
// rows, each pairing a state with an op array, whose rows give an event, a handler and the next
// state. ops_of and row_of follow that path for the tests, which check that tables end properly,
// which states each mode covers, which arrays are shared with the default, selected rows, and the
// totals. Only the test of handle selection changes the global line_state_handle, and it selects
// mode 0 again when done.
constexpr int MAX_ROWS = 64; // far more than any table has: a missing end row shows up

// Pairs a mode number with its handle directly, so the table checks do not depend on
// line_state_handle_for_mode. The number also serves as the bit position in the state masks.
struct mode_case {
    int mode;
    const line_state_handle_t *handle;
};
const mode_case modes[] = {
    {0, &default_line_state_handle}, {1, &mode1_line_state_handle}, {2, &mode2_line_state_handle},
    {3, &mode3_line_state_handle},   {4, &mode4_line_state_handle}, {5, &mode5_line_state_handle},
};

// The op array of a state in a handle, or NULL.
const state_op<line> *ops_of(const line_state_handle_t *h, int state) {
    // The null ops pointer marks the end, not the state number. The bound is tested first, so the
    // walk stops after 64 rows at the latest.
    for (int i = 0; i < MAX_ROWS && h->entry[i].ops != nullptr; ++i)
        if (h->entry[i].state == state) return h->entry[i].ops;
    return nullptr;
}

// The first row of event in the state's op array, or NULL.
const state_op<line> *row_of(const line_state_handle_t *h, int state, int event) {
    const state_op<line> *ops = ops_of(h, state);
    // An absent state gives null ops, which ends the loop at once and returns null, just like an
    // unlisted event. Event 0 is a real event, so the end is told by the null handler.
    for (int i = 0; ops != nullptr && i < MAX_ROWS && ops[i].handler != nullptr; ++i)
        if (ops[i].event == event) return &ops[i];
    return nullptr;
}

} // namespace

TEST(tables, every_table_of_every_mode_ends_and_names_known_numbers) {
    for (const mode_case &m : modes) {
        SCOPED_TRACE(m.mode);
        ASSERT_NE(m.handle->entry, nullptr);
        // The engine steps even without a change callback, so a missing one would silently lose
        // the reports.
        EXPECT_EQ(m.handle->change, line_state_changed);
        std::set<int> states;
        // Declared outside the loop because its final value is checked afterwards: reaching
        // MAX_ROWS means no end row was met.
        int e = 0;
        for (; e < MAX_ROWS && m.handle->entry[e].ops != nullptr; ++e) {
            const state_entry<line> &row = m.handle->entry[e];
            SCOPED_TRACE(row.state);
            EXPECT_TRUE(line_state_valid(row.state));
            EXPECT_TRUE(states.insert(row.state).second) << "state listed twice";
            std::set<int> events;
            int o = 0;
            for (; o < MAX_ROWS && row.ops[o].handler != nullptr; ++o) {
                SCOPED_TRACE(row.ops[o].event);
                EXPECT_TRUE(line_event_valid(row.ops[o].event));
                EXPECT_TRUE(line_state_valid(row.ops[o].next_state));
                // The first matching row wins, so a second row for the same event could never run.
                EXPECT_TRUE(events.insert(row.ops[o].event).second) << "event listed twice";
            }
            EXPECT_LT(o, MAX_ROWS) << "op array without end row";
            // A state with an empty array would ignore every event, just as if it were not listed.
            EXPECT_GT(o, 0) << "empty op array";
        }
        EXPECT_LT(e, MAX_ROWS) << "entry table without end row";
    }
}

TEST(tables, each_mode_has_rows_for_exactly_its_states) {
    // Which modes (bit 0 default, bit n mode n) have an op array per state.
    constexpr int ALL = 0x3f;
    // ALL has bits 0 to 5 set. ALL & ~(1 << 1) is 0x3d, every mode but 1, and 1 << 4 is mode 4
    // alone. A state added to or dropped from a mode needs its mask changed here.
    constexpr std::array<std::pair<int, int>, 27> has{{
        {LS_IDLE, ALL},
        {LS_IDLE_IN_HELD, 1 << 4},
        {LS_IDLE_ERROR, ALL},
        {LS_DIAL, ALL},
        {LS_DIAL_ERROR, ALL},
        {LS_DIALING, ALL},
        {LS_REMOTE_BUSY, ALL},
        {LS_REMOTE_RINGING, ALL},
        {LS_REMOTE_IN_PROG, ALL},
        {LS_CONNECTED, ALL},
        {LS_CALL_END, ALL},
        {LS_RINGING, ALL},
        {LS_HOLDING, ALL},
        {LS_HELD, ALL},
        {LS_CT_DIAL, ALL},
        {LS_CT_WAITING, ALL & ~(1 << 1)},
        {LS_CONF_WAITING, 1 << 2},
        {LS_LOCAL_RINGING, ALL},
        {LS_LOCAL_CONF, ALL & ~(1 << 2)},
        {LS_LOGOUT, ALL & ~(1 << 1)},
        {LS_REFER, 1 << 4},
        {LS_RETRIEVING, ALL},
        {LS_START_IN_PROGRESS, 1 << 2},
        {LS_REGISTRY_FAIL, 1 << 2},
        {LS_HELD_ON_DIALING, ALL & ~(1 << 5)},
        {LS_HELD_ON_REMOTE_RINGING, 1 << 0},
        {LS_HW_FAIL, 1 << 0},
    }};
    for (const mode_case &m : modes) {
        for (const auto &[state, mask] : has) {
            SCOPED_TRACE(::testing::Message() << "mode " << m.mode << " state " << state);
            // Compares both ways, so an unexpected table fails as much as an absent one. For
            // LS_CT_WAITING in mode 1, 0x3d & 2 is 0 and ops_of must return null.
            EXPECT_EQ(ops_of(m.handle, state) != nullptr, (mask & (1 << m.mode)) != 0);
        }
    }
}

// Sharing is judged by address, so a copy with equal rows counts as replaced. Where an array is
// shared, editing the default one changes the other mode too.
TEST(tables, modes_share_the_default_op_arrays_they_do_not_replace) {
    struct shared_case {
        int mode;
        int state;
        bool same_as_default;
    };
    const shared_case cases[] = {
        {1, LS_IDLE, true},        {1, LS_CT_DIAL, false},    {2, LS_IDLE, false},
        {2, LS_IDLE_ERROR, true},  {2, LS_CONNECTED, false},  {2, LS_RINGING, true},
        {3, LS_CONNECTED, false},  {3, LS_DIALING, true},     {4, LS_CONNECTED, false},
        {4, LS_HELD, true},        {5, LS_HOLDING, false},    {5, LS_HELD, true},
        {5, LS_CT_WAITING, false}, {5, LS_REMOTE_BUSY, true},
    };
    for (const shared_case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " state " << c.state);
        const line_state_handle_t *h = line_state_handle_for_mode(c.mode);
        // Needed before the comparison, because two missing arrays would both be null and pass as
        // shared.
        ASSERT_NE(ops_of(h, c.state), nullptr);
        EXPECT_EQ(ops_of(h, c.state) == ops_of(&default_line_state_handle, c.state),
                  c.same_as_default);
    }
}

TEST(tables, chosen_rows_name_their_handler_and_next_state) {
    struct row_case {
        int mode;
        int state;
        int event;
        state_handler_fn<line> handler; // NULL: the event is not listed
        int next_state;
    };
    // A handler's name need not match its row: LS_HELD_ON_DIALING borrows the remote-answer
    // handler of dialing, and LUE_HOLD in mode 5 runs a hook-off one. A row whose next state is
    // its own state, such as LNE_REFRESH in LS_IDLE, is still an accepted step, unlike an unlisted
    // event.
    const row_case cases[] = {
        {0, LS_IDLE, LUE_HOOK_ON, on_idle_lue_hook_on, LS_DIAL},
        {0, LS_IDLE, LNE_REFRESH, on_idle_lne_refresh, LS_IDLE},
        {0, LS_IDLE_ERROR, LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_DIAL_ERROR},
        {0, LS_DIAL, LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE},
        {0, LS_DIAL_ERROR, LUE_HOOK_OFF, on_dial_error_lue_hook_off, LS_IDLE_ERROR},
        {0, LS_HW_FAIL, LNE_HW_OK, on_hw_fail, LS_IDLE},
        {0, LS_CT_DIAL, LUE_INPUT, on_ct_dial_lue_input, LS_CT_WAITING},
        {1, LS_CT_DIAL, LUE_INPUT, on_mode1_ct_dial_lue_input, LS_IDLE},
        {2, LS_CT_DIAL, LUE_INPUT, on_ct_dial_lue_input, LS_CT_WAITING},
        {5, LS_CT_DIAL, LUE_INPUT, mode5_on_ct_dial_lue_input, LS_CT_WAITING},
        {2, LS_START_IN_PROGRESS, LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_START_IN_PROGRESS},
        {2, LS_REGISTRY_FAIL, LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_REGISTRY_FAIL},
        {2, LS_IDLE, LUE_RETRIEVE, nullptr, 0},
        {2, LS_IDLE, LNE_CONNECT, nullptr, 0},
        {2, LS_IDLE, LNE_HW_FAIL, nullptr, 0},
        {2, LS_DIAL, LNE_CALL_IN, nullptr, 0},
        {3, LS_CONNECTED, LUE_TRANSFER_EX, on_mode3_connected_lue_transfer_ex, LS_CT_DIAL},
        {4, LS_CONNECTED, LNE_RETRIEVE, mode4_on_connected_lne_retrieve, LS_IDLE_IN_HELD},
        {5, LS_HOLDING, LNE_REFRESH, mode5_on_holding_lne_refresh, LS_CALL_END},
        {5, LS_CT_WAITING, LUE_HOLD, mode5_on_ct_waiting_lue_hook_off, LS_IDLE},
        {0, LS_HELD_ON_DIALING, LNE_RETRIEVE, on_dialing_lne_remote_answer, LS_CONNECTED},
    };
    for (const row_case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "mode " << c.mode << " state " << c.state << " event " << c.event);
        const state_op<line> *row = row_of(line_state_handle_for_mode(c.mode), c.state, c.event);
        if (c.handler == nullptr) {
            EXPECT_EQ(row, nullptr);
            // The row is expected to be null here, so the checks below must not dereference it.
            continue;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->handler, c.handler);
        EXPECT_EQ(row->next_state, c.next_state);
    }
}

TEST(tables, held_on_dialing_takes_only_hang_up_retrieve_and_call_end) {
    std::set<int> listed;
    const state_op<line> *ops = ops_of(&default_line_state_handle, LS_HELD_ON_DIALING);
    ASSERT_NE(ops, nullptr);
    for (int i = 0; i < MAX_ROWS && ops[i].handler != nullptr; ++i)
        listed.insert(ops[i].event);
    // Comparing whole sets also catches an extra event, not only a missing one.
    EXPECT_EQ(listed, (std::set<int>{LUE_HOOK_OFF, LNE_RETRIEVE, LNE_CALL_END}));
}

// Numbers outside 0 to 5, negative ones included, fall back to the default handle. Selecting a
// mode must store the same handle that the lookup returns.
TEST(tables, mode_number_picks_the_handle) {
    const std::pair<int, const line_state_handle_t *> cases[] = {
        {0, &default_line_state_handle},  {1, &mode1_line_state_handle},
        {2, &mode2_line_state_handle},    {3, &mode3_line_state_handle},
        {4, &mode4_line_state_handle},    {5, &mode5_line_state_handle},
        {6, &default_line_state_handle},  {7, &default_line_state_handle},
        {-1, &default_line_state_handle},
    };
    for (const auto &[mode, handle] : cases) {
        SCOPED_TRACE(mode);
        EXPECT_EQ(line_state_handle_for_mode(mode), handle);
        line_state_select(mode);
        EXPECT_EQ(line_state_handle, handle);
    }
    // The selection is global and this test has no fixture to restore it.
    line_state_select(0);
}

TEST(tables, every_mode_has_its_number_of_states_and_rows) {
    // A row lost to a misplaced end row shows up here.
    struct count_case {
        int mode;
        int states;
        int rows;
    };
    // The state counts follow from the masks above: sixteen states are in all modes, and mode 1
    // adds LS_LOCAL_CONF and LS_HELD_ON_DIALING to make 18. Adding a row to a shared default array
    // raises the row count of each mode that uses it.
    const count_case cases[] = {{0, 22, 130}, {1, 18, 122}, {2, 22, 127},
                                {3, 20, 117}, {4, 22, 126}, {5, 19, 115}};
    for (const count_case &c : cases) {
        SCOPED_TRACE(c.mode);
        const line_state_handle_t *h = line_state_handle_for_mode(c.mode);
        int states = 0, rows = 0;
        // An end row placed too early still ends its array properly, so the structure test passes;
        // only the smaller total gives it away.
        for (; states < MAX_ROWS && h->entry[states].ops != nullptr; ++states)
            for (int o = 0; o < MAX_ROWS && h->entry[states].ops[o].handler != nullptr; ++o)
                ++rows;
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(rows, c.rows);
    }
}
