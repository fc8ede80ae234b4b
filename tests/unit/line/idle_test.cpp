// Lifting and putting down the handset on a line with a real UI link: the
// stand-in UI sends its commands as datagrams, the line's state machine
// runs, and the UI receives the texts of the line's dialect and, with a
// CCP/1.0 UI, a STATE message after every accepted step.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../ui/ui_fixture.h"
#include "line/state.h"
#include "model/alias.h"
#include "model/events.h"
#include "model/group.h"
#include "model/settings.h"
#include "ui/ccp.h"

namespace {

// Builds the whole datagram a CCP UI must get, so the comparison is exact down to the blank lines.
// A body has to bring its own line end: without a body, DIAL is followed by three line ends, and
// with "pending: " and its line end the message closes on three as well.
std::string ccp_state(const std::string &name, const std::string &body = "") {
    return "STATE CCP/1.0\nphone-state: " + name + "\n" + body + "\n\n";
}

// Connects the UI before each test, so a test can begin with ui_sends and read the answers with
// ui_texts. The tests write l.state directly instead of driving the line there, which lets a table
// start from states such as LS_HW_FAIL without the events that lead to them.
class line_idle : public uitest::ui_link {
  protected:
    void SetUp() override {
        uitest::ui_link::SetUp();
        app_wire();
        std::string greeting;
        connect(&greeting); // default dialect: "RSIP"
    }
    // line_state_select takes no line, so a mode picked by a test is not tied to this fixture's
    // line. The hook table ends in mode 1; going back to mode 0 here keeps that choice from
    // reaching the next test.
    void TearDown() override {
        line_state_select(0);
        uitest::ui_link::TearDown();
    }
};

// One row: the line is put in state, the UI sends command, and the line must end in want_state.
// want_texts is the full answer in order, so an empty list demands silence.
struct hook_case {
    const char *what;
    // 0 is the default dialect, 1 the old UI, 2 a CCP/1.0 UI. The same lift from IDLE gives "dial"
    // and "dl", only "dl", or one STATE message.
    int dialect; // gi_old_ui
    int p2p;     // gi_p2p
    int mode;    // operation mode tables
    int state;   // the line's state before
    const char *command;
    int want_state;
    std::vector<std::string> want_texts;
};

} // namespace

TEST_F(line_idle, hook_commands_move_the_line_with_the_dialects_texts) {
    // The state itself carries whether the line is registered: IDLE pairs with DIAL and IDLE-ERROR
    // with DIAL-ERROR, so lifting and putting down stay within a pair. p2p changes only what the
    // UI is told: an unregistered lift still ends in DIAL-ERROR, but with "dial" and "dl" instead
    // of "idle" and "bz", and for CCP without the reason line.
    const hook_case cases[] = {
        {"lift in IDLE", 0, 0, 0, LS_IDLE, "hd", LS_DIAL, {"dial", "dl"}},
        {"lift in IDLE, old UI", 1, 0, 0, LS_IDLE, "hd", LS_DIAL, {"dl"}},
        {"lift in IDLE, CCP", 2, 0, 0, LS_IDLE, "hd", LS_DIAL, {ccp_state("DIAL")}},
        {"lift unregistered", 0, 0, 0, LS_IDLE_ERROR, "hd", LS_DIAL_ERROR, {"idle", "bz"}},
        {"lift unregistered, old UI", 1, 0, 0, LS_IDLE_ERROR, "hd", LS_DIAL_ERROR, {"hu"}},
        {"lift unregistered, CCP",
         2,
         0,
         0,
         LS_IDLE_ERROR,
         "hd",
         LS_DIAL_ERROR,
         {ccp_state("DIAL-ERROR", "reason: NOT LOGIN\n")}},
        {"lift unregistered, p2p", 0, 1, 0, LS_IDLE_ERROR, "hd", LS_DIAL_ERROR, {"dial", "dl"}},
        {"lift unregistered, p2p, CCP",
         2,
         1,
         0,
         LS_IDLE_ERROR,
         "hd",
         LS_DIAL_ERROR,
         {ccp_state("DIAL-ERROR")}},
        {"lift with hardware fault", 0, 0, 0, LS_HW_FAIL, "hd", LS_DIAL_ERROR, {"idle", "bz"}},
        {"put down in DIAL", 0, 0, 0, LS_DIAL, "hu", LS_IDLE, {"ss", "idle", "SCRI", "LED:OFF"}},
        {"put down in DIAL, old UI", 1, 0, 0, LS_DIAL, "hu", LS_IDLE, {}},
        {"put down in DIAL, CCP",
         2,
         0,
         0,
         LS_DIAL,
         "hu",
         LS_IDLE,
         {ccp_state("IDLE", "pending: \n")}},
        {"put down in DIAL-ERROR",
         0,
         0,
         0,
         LS_DIAL_ERROR,
         "hu",
         LS_IDLE_ERROR,
         {"ss", "idle", "SCRI", "LED:OFF"}},
        {"put down in DIAL-ERROR, CCP",
         2,
         0,
         0,
         LS_DIAL_ERROR,
         "hu",
         LS_IDLE_ERROR,
         {ccp_state("IDLE-ERROR", "pending: \n")}},
        {"same state is reported: START-IN-PROGRESS",
         2,
         0,
         2,
         LS_START_IN_PROGRESS,
         "hd",
         LS_START_IN_PROGRESS,
         {ccp_state("START-IN-PROGRESS", "reason: NOT LOGIN\n")}},
        {"same state is reported: REGISTRY-FAIL",
         2,
         0,
         2,
         LS_REGISTRY_FAIL,
         "hd",
         LS_REGISTRY_FAIL,
         {ccp_state("REGISTRY-FAIL", "reason: NOT LOGIN\n")}},
        {"hardware fault from IDLE", 2, 0, 0, LS_IDLE, "HWF", LS_HW_FAIL, {ccp_state("UNKNOWN")}},
        {"hardware fault from IDLE-ERROR", 0, 0, 0, LS_IDLE_ERROR, "HWF", LS_HW_FAIL, {}},
        {"hardware back", 2, 0, 0, LS_HW_FAIL, "HWO", LS_IDLE, {ccp_state("IDLE")}},
        // A state the mode has no table for runs on the default table, so
        // the line is not left dead there.
        {"hardware back in mode 1, by the default table",
         2,
         0,
         1,
         LS_HW_FAIL,
         "HWO",
         LS_IDLE,
         {ccp_state("IDLE")}},
        {"event the state does not list", 2, 0, 0, LS_DIAL, "hd", LS_DIAL, {}},
        {"call not placed: DIAL stays, CCP is told nothing", 2, 0, 0, LS_DIAL, "123", LS_DIAL, {}},
        {"login again from LOGOUT in mode 1",
         2,
         0,
         1,
         LS_LOGOUT,
         ":login",
         LS_IDLE_ERROR,
         {"login", ccp_state("IDLE-ERROR")}},
    };
    for (const hook_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Dialect, p2p and mode are written for each row, because a row would otherwise run with
        // the settings of the one before it.
        gi_old_ui = c.dialect;
        gi_p2p = c.p2p;
        line_state_select(c.mode);
        l.state = c.state;
        // Emptied so that a reason left by an earlier row cannot turn up in this row's STATE
        // message.
        l.state_text.fill('\0');
        ui_sends(c.command);
        EXPECT_EQ(l.state, c.want_state);
        // Reading the texts also takes them out, so the next row is compared with its own answer
        // only.
        EXPECT_EQ(ui_texts(), c.want_texts);
    }
}

TEST_F(line_idle, putting_the_handset_down_drops_the_callers_identity_for_the_next_call) {
    ui_sends("hd");
    // Forces the registered side, whatever state the lift led to, because the test expects LS_IDLE
    // after the handset is put down.
    l.state = LS_DIAL;
    ui_sends("RPID 100");
    // Without this check the last expectation would also hold if the command had never stored an
    // identity.
    ASSERT_TRUE(l.rpid_text.has_value());
    ui_sends("hu");
    EXPECT_EQ(l.state, LS_IDLE);
    EXPECT_FALSE(l.rpid_text.has_value());
}

TEST_F(line_idle, ccp_state_text_is_sent_once_and_cleared) {
    gi_old_ui = 2;
    l.state = LS_IDLE_ERROR;
    // The lift from IDLE-ERROR puts a reason into the message. The next message carries only the
    // pending line, which shows that the reason was not kept.
    ui_sends("hd");
    EXPECT_EQ(ui_texts(),
              (std::vector<std::string>{ccp_state("DIAL-ERROR", "reason: NOT LOGIN\n")}));
    EXPECT_EQ(l.state_text[0], '\0');
    ui_sends("hu");
    EXPECT_EQ(ui_texts(), (std::vector<std::string>{ccp_state("IDLE-ERROR", "pending: \n")}));
    EXPECT_EQ(l.state_text[0], '\0');
}

TEST_F(line_idle, timer_callbacks_post_their_events) {
    l.state = LS_IDLE;
    // The callbacks are called directly with the line as their argument, so no clock is involved.
    // The on and off timers have the effect of "hd" and "hu"; their texts are read together after
    // both steps.
    EXPECT_EQ(line_hook_on_timer(&l), 0);
    EXPECT_EQ(l.state, LS_DIAL);
    EXPECT_EQ(line_hook_off_timer(&l), 0);
    EXPECT_EQ(l.state, LS_IDLE);
    EXPECT_EQ(ui_texts(),
              (std::vector<std::string>{"dial", "dl", "ss", "idle", "SCRI", "LED:OFF"}));
    // Events no state of the line lists here: nothing happens, nothing fails.
    EXPECT_EQ(line_hook_flash_timer(&l), 0);
    EXPECT_EQ(line_ct_waiting_timeout(&l), 0);
    EXPECT_EQ(line_call_end_timeout_timer(&l), 0);
    EXPECT_EQ(l.state, LS_IDLE);
    EXPECT_TRUE(ui_texts().empty());
}

TEST_F(line_idle, registration_news_reach_the_line_in_its_dialect) {
    group g{};
    ASSERT_EQ(group_init(&g, &owner.p), 0); // the line keeps its loop registry
    alias *a = alias_create(&g);
    ASSERT_NE(a, nullptr);
    klist_push_back(&g.aliases, a);
    a->id = 3;
    // The line is hung below a local group for this test. Its real parent is kept and put back
    // before the group is destroyed, or teardown would work on a line that points at a dead group.
    void *parent = l.hdr.parent;
    l.hdr.parent = &g;

    struct news_case {
        const char *what;
        int dialect;
        int reg_state; // of the group's one account
        int state;
        int event;
        int want_state;
        std::vector<std::string> want_texts;
    };
    // The id is added only when the account is in state 1: with id 3, "SVRD" becomes "SVRD3". A
    // line that is off-hook gets plain "SVRD" even then, followed by the dial tone texts. For the
    // refusal under CCP, the STATE message carries no reason.
    const news_case cases[] = {
        {"registered: id of the account", 0, 1, LS_IDLE_ERROR, LNE_CONNECT, LS_IDLE, {"SVRD3"}},
        {"registered, none in state 1", 0, 0, LS_IDLE_ERROR, LNE_CONNECT, LS_IDLE, {"SVRD"}},
        {"registered, old UI", 1, 1, LS_IDLE_ERROR, LNE_CONNECT, LS_IDLE, {"LOGIN"}},
        {"registered again while idle", 0, 1, LS_IDLE, LNE_CONNECT, LS_IDLE, {"SVRD3"}},
        {"registered while off-hook",
         0,
         1,
         LS_DIAL_ERROR,
         LNE_CONNECT,
         LS_DIAL,
         {"SVRD", "dial", "dl"}},
        {"lost", 0, 1, LS_IDLE, LNE_DISCONNECT, LS_IDLE_ERROR, {"RSIP"}},
        {"lost, old UI", 1, 1, LS_IDLE, LNE_DISCONNECT, LS_IDLE_ERROR, {"FAIL"}},
        {"lost while dialling",
         0,
         1,
         LS_DIAL,
         LNE_DISCONNECT,
         LS_DIAL_ERROR,
         {"RSIP", "idle", "bz"}},
        {"refused: authentication", 0, 0, LS_IDLE_ERROR, LNE_AUTH, LS_IDLE_ERROR, {"AUTH"}},
        {"refused: again", 0, 0, LS_IDLE_ERROR, LNE_REAUTH, LS_IDLE_ERROR, {"REAUTH"}},
        {"refused: identity", 0, 0, LS_IDLE_ERROR, LNE_ERRID, LS_IDLE_ERROR, {"ERRID"}},
        {"refused, CCP says nothing",
         2,
         0,
         LS_IDLE_ERROR,
         LNE_AUTH,
         LS_IDLE_ERROR,
         {ccp_state("IDLE-ERROR")}},
    };
    for (const news_case &c : cases) {
        SCOPED_TRACE(c.what);
        gi_old_ui = c.dialect;
        a->reg_state = c.reg_state;
        l.state = c.state;
        (void)line_change_state(&l, c.event);
        EXPECT_EQ(l.state, c.want_state);
        EXPECT_EQ(ui_texts(), c.want_texts);
    }

    // The last row left the CCP dialect on, and the texts below are those of the default one.
    // Logging out adds no text of its own: a single read after both commands must give just
    // "login".
    gi_old_ui = 0;
    l.state = LS_IDLE;
    ui_sends(":logout");
    EXPECT_EQ(l.state, LS_LOGOUT);
    ui_sends(":login");
    EXPECT_EQ(l.state, LS_IDLE_ERROR);
    EXPECT_EQ(ui_texts(), (std::vector<std::string>{"login"}));

    l.hdr.parent = parent;
    group_destroy(&g);
}
