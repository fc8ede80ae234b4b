// Posting events to lines through the model's entry: before the state
// machine is installed, after, and over a list of lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/wiring.h"
#include "line/state.h"
#include "model/events.h"
#include "model/line.h"
#include "model/ops.h"
#include "model/settings.h"
#include "runtime/klist.h"
#include "runtime/log.h"

#include "../../common/log_capture.h"

namespace {

// Posts events through line_change_state to single lines and to a klist, then checks the return
// value, the resulting state and the log. The lines have no UI link, so an accepted step shows up
// as a dropped STATE message. The log sink fills captured and reported() turns it back into line
// ids. The fixture empties captured and wires the machine before each test, and one test then
// removes that wiring.
std::vector<std::string> &captured = fxtest::log_lines();

// The lines whose accepted steps were reported to their UI, in order: in
// the CCP dialect each report is a STATE message, which a line without a UI
// link drops with a log line naming the line.
std::vector<int> reported() {
    std::vector<int> ids;
    const std::string dropped = " has no UI link, dropped: STATE CCP/1.0";
    for (const std::string &text : captured) {
        size_t at = text.find(dropped);
        size_t start = text.rfind("line ", at);
        if (at == std::string::npos || start == std::string::npos) continue;
        ids.push_back(std::stoi(text.substr(start + 5, at - start - 5)));
    }
    return ids;
}

class line_post : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_reset();
        // Set after settings_reset so that the reset cannot undo it; reported() recognises only
        // the STATE form.
        gi_old_ui = 2; // reports are STATE messages
        captured.clear();
        log_set_sink(fxtest::record_log);
        app_wire();
    }
    void TearDown() override {
        // Puts back the upcalls that a test may have cleared, and the next line undoes any mode it
        // selected, since both outlive the fixture.
        app_wire();
        line_state_select(0);
        log_set_sink(nullptr);
        settings_reset();
    }
};

} // namespace

TEST_F(line_post, without_a_state_machine_an_event_is_logged_and_fails) {
    upcall_ops_set(nullptr); // nothing installed: the defaults
    line l;
    EXPECT_EQ(line_change_state(&l, LNE_HW_FAIL), -1);
    // The state a new line starts in, so the dropped event changed nothing.
    EXPECT_EQ(l.state, LS_IDLE_ERROR);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_NE(captured[0].find("event 20 dropped"), std::string::npos) << captured[0];
}

// The engine's -1 for an ignored event does not reach the caller here: accepted, unlisted, unknown
// and null-line posts all give 0. Only the state and the report tell them apart, hence a single id
// after four posts.
TEST_F(line_post, installed_machine_steps_the_line_and_always_answers_0) {
    line l;
    l.id = 1;
    l.state = LS_IDLE;
    EXPECT_EQ(line_change_state(&l, LNE_HW_FAIL), 0);
    EXPECT_EQ(l.state, LS_HW_FAIL);
    EXPECT_EQ(line_change_state(&l, LNE_CALL_IN), 0); // not listed: ignored
    EXPECT_EQ(l.state, LS_HW_FAIL);
    EXPECT_EQ(line_change_state(&l, 9999), 0); // no such event
    EXPECT_EQ(line_change_state(nullptr, LUE_HOOK_ON), 0);
    EXPECT_EQ(reported(), (std::vector<int>{1}));
}

TEST_F(line_post, list_callback_posts_one_event_to_every_line) {
    line a, b, c;
    a.id = 1;
    b.id = 2;
    c.id = 3;
    a.state = LS_IDLE;
    b.state = LS_IDLE_ERROR;
    c.state = LS_DIAL; // does not list the event
    klist lines;
    // The lines live on the stack, so the list must not destroy them.
    ASSERT_EQ(klist_init(&lines, KLIST_UNORDERED, klist_no_destroy, nullptr), 0);
    ASSERT_EQ(klist_push_back(&lines, &a), 0);
    ASSERT_EQ(klist_push_back(&lines, &b), 0);
    ASSERT_EQ(klist_push_back(&lines, &c), 0);
    int event = LNE_REGISTRY_FAIL;
    EXPECT_EQ(klist_do(&lines, &event, line_change_state), 0);
    EXPECT_EQ(a.state, LS_REGISTRY_FAIL);
    EXPECT_EQ(b.state, LS_REGISTRY_FAIL);
    EXPECT_EQ(c.state, LS_DIAL);
    EXPECT_EQ(reported(), (std::vector<int>{1, 2}));
    klist_destroy(&lines);
}

TEST_F(line_post, the_selected_mode_decides_which_tables_run) {
    struct mode_case {
        int mode;
        int want_state; // from IDLE on LNE_HW_FAIL
    };
    // Mode 2 has no LNE_HW_FAIL row for LS_IDLE, so the line stays put; 7 is no mode of its own
    // and gets the default tables.
    const mode_case cases[] = {{0, LS_HW_FAIL}, {2, LS_IDLE}, {5, LS_HW_FAIL}, {7, LS_HW_FAIL}};
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.mode);
        line_state_select(c.mode);
        line l;
        l.state = LS_IDLE;
        EXPECT_EQ(line_change_state(&l, LNE_HW_FAIL), 0);
        EXPECT_EQ(l.state, c.want_state);
    }
}

TEST_F(line_post, every_event_has_its_name_and_every_state_its_report_name) {
    const std::pair<int, const char *> states[] = {
        {LS_IDLE, "IDLE"},
        {LS_IDLE_IN_HELD, "UNKNOWN"},
        {LS_LOCAL_RINGING, "CT-FAILED"},
        {LS_START_IN_PROGRESS, "START-IN-PROGRESS"},
        {LS_REGISTRY_FAIL, "REGISTRY-FAIL"},
        {LS_HW_FAIL, "UNKNOWN"},
        {LS_REFER, "UNKNOWN"},
        {27, "UNKNOWN"},
        {-1, "UNKNOWN"},
    };
    // UNKNOWN does not mean an invalid state here: LS_HW_FAIL is a real one and still reports it.
    for (const auto &[state, name] : states) {
        SCOPED_TRACE(state);
        EXPECT_STREQ(line_state_name(state), name);
    }
    const std::pair<int, const char *> events[] = {
        {LUE_HOOK_ON, "LUE_HOOK_ON"},
        {LNE_NOANSWER_FORWARD, "LNE_NOANSWER_FORWARD"},
        {9, "UNKNOWN"},
        {37, "UNKNOWN"},
        {53, "UNKNOWN"},
        {-1, "UNKNOWN"},
    };
    for (const auto &[event, name] : events) {
        SCOPED_TRACE(event);
        EXPECT_STREQ(line_event_name(event), name);
        // For events the name and the validity must agree. The std::string makes this compare
        // text, not pointers.
        EXPECT_EQ(line_event_valid(event), std::string(name) != "UNKNOWN");
    }
}
