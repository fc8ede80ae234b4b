// A call out on a line with a real UI link: dialling, the progress of the
// call (ringing, early media, answer, refusal, time-out, abandonment), its
// end by either side, and the line timers, run on a test clock through the
// timer list of the line's phone.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../model/model_fixture.h"
#include "line/handlers.h"
#include "line/state.h"
#include "line_fixture.h"
#include "model/call.h"
#include "model/events.h"
#include "model/group.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/ktimer.h"
#include "ui/ccp.h"

namespace {

// The body comes before two closing newlines, so its own ending shows in the result. An empty body
// leaves three newlines after the name, "reason: LINE BUSY" ends with two and "reason: LINE
// BUSY\n" with three. The tests compare whole strings, so each row must give its body with the
// exact newline the line handler sends.
std::string ccp_state(const std::string &name, const std::string &body = "") {
    return "STATE CCP/1.0\nphone-state: " + name + "\n" + body + "\n\n";
}

// Start and duration are fixed at 0, so this fits a call that was refused, timed out or given up
// before an answer. An empty name still leaves "name: " with its trailing space.
std::string ccp_cdr(const std::string &number, const std::string &name) {
    return "INFO CCP/1.0\ninfo-type: CDR\ndirection: OUT\nnumber: " + number + "\nname: " + name +
           "\nstart: 0\nduration: 0\n\n";
}

// Sets up calls by hand instead of dialling, so a test can put the line straight into a state and
// post one event to it.
class line_calls : public linetest::line_on_phone {
  protected:
    // The line's current call to 2002, dialled as such; with a dialog once
    // the far end has answered anything (its display name "Bob").
    call *place_call(bool with_dialog) {
        // Tests call this in loops, so a call left by the pass before is dropped before the new
        // one becomes current.
        drop_call();
        call *c = call_create(&l);
        (void)ui_texts(); // a new call tells the UI its digits go in band
        // No dialling runs here, so the two fields it would leave behind are filled in directly:
        // the current call, and the number that the call records show.
        l.current_call = c;
        l.dialed_number = "2002";
        if (with_dialog) {
            // A provisional reply is enough to build a dialog because its To header already has a
            // tag. The display name in that To is where the "Bob" of the expected texts comes
            // from; without a dialog the name in the record is empty.
            osip_message_ptr ok = modeltest::sip(
                {"SIP/2.0 180 Ringing", "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKc1",
                 "From: <sip:1001@127.0.0.1>;tag=local", "To: \"Bob\" <sip:2002@127.0.0.2>;tag=far",
                 "Call-ID: calls-1", "CSeq: 1 INVITE", "Contact: <sip:2002@127.0.0.2>",
                 "Content-Length: 0"});
            // The dialog clones the headers it needs, so the parsed reply may be freed at the end
            // of this block.
            EXPECT_EQ(osip_dialog_init_as_uac(&c->dialog, ok.get()), 0);
        }
        // Returned so that a test can go on to set start_time or early_media on the call.
        return c;
    }
};

// One row is one step: a starting state, one stimulus, then the state and texts expected. The
// starting state is assigned, not reached through events, so its entry actions do not run and
// their texts do not appear in want_texts.
struct progress_case {
    const char *what;
    // Goes into gi_old_ui: 0 expects the plain text commands, 1 the old UI's "REASON ..." and "hu"
    // on a refusal, 2 the CCP messages.
    int dialect;
    int state;
    int call; // 0 none, 1 without dialog, 2 with dialog
    // SIP status put on the line before the event. It selects the refusal text: 404 gives VACANT
    // NUMBER, 408 NO ANSWER, 484 PARTIAL DIAL, 486 and 503 LINE BUSY.
    int fail_status;
    int event;           // posted when command is NULL
    // When set, this is sent as UI input and the event field is not used.
    const char *command; // from the UI
    int want_state;
    // Compared as a whole, so order counts and an empty list means that nothing may be sent.
    std::vector<std::string> want_texts;
};

} // namespace

TEST_F(line_calls, progress_events_move_the_line_with_the_dialects_texts) {
    // The fields are direction, number, quoted name, start and duration. Both times are 0 because
    // the call was not answered, and the name is empty because these rows have no dialog.
    const std::string cdr_dialing = "CDR O 2002 \"\" 0 0";
    const std::string cdr_rung = "CDR O 2002 \"Bob\" 0 0";
    const std::vector<std::string> idle = {"idle", "SCRI", "LED:OFF"};
    // The 0 after the name is the call's duration, which has just begun to count.
    const std::vector<std::string> answered = {"ss", "callstate 2002,Bob,0", "SCRI", "LED:OFF",
                                               "CONNECTED"};
    // The order of the record depends on the dialect. On a refusal the plain dialect sends its
    // display text and tone first and the CDR last, CCP sends the CDR before the new state, and
    // the old UI gets no record. The text and tone also swap places: "display LINE BUSY" then "bz"
    // from DIALING, but "bz" first once the far end has rung.
    const progress_case cases[] = {
        {"ringing", 0, LS_DIALING, 2, 0, LNE_REMOTE_RINGING, nullptr, LS_REMOTE_RINGING, {"wt"}},
        {"ringing, old UI",
         1,
         LS_DIALING,
         2,
         0,
         LNE_REMOTE_RINGING,
         nullptr,
         LS_REMOTE_RINGING,
         {"wt"}},
        {"ringing, CCP",
         2,
         LS_DIALING,
         2,
         0,
         LNE_REMOTE_RINGING,
         nullptr,
         LS_REMOTE_RINGING,
         {ccp_state("REMOTE-RINGING")}},
        {"early media",
         0,
         LS_DIALING,
         2,
         0,
         LNE_REMOTE_IN_PROG,
         nullptr,
         LS_REMOTE_IN_PROG,
         {"ss"}},
        {"early media after ringing",
         2,
         LS_REMOTE_RINGING,
         2,
         0,
         LNE_REMOTE_IN_PROG,
         nullptr,
         LS_REMOTE_IN_PROG,
         {"ss", ccp_state("REMOTE-IN-PROG")}},
        {"answer", 0, LS_DIALING, 2, 0, LNE_REMOTE_ANSWER, nullptr, LS_CONNECTED, answered},
        {"answer after ringing", 0, LS_REMOTE_RINGING, 2, 0, LNE_REMOTE_ANSWER, nullptr,
         LS_CONNECTED, answered},
        {"answer after early media", 0, LS_REMOTE_IN_PROG, 2, 0, LNE_REMOTE_ANSWER, nullptr,
         LS_CONNECTED, answered},
        {"answer, CCP",
         2,
         LS_DIALING,
         2,
         0,
         LNE_REMOTE_ANSWER,
         nullptr,
         LS_CONNECTED,
         {ccp_state("CONNECTED", "number: 2002\nname: Bob\nduration: 0\npending: \n")}},
        {"held party resumes", 0, LS_HELD_ON_DIALING, 2, 0, LNE_RETRIEVE, nullptr, LS_CONNECTED,
         answered},
        {"answered with a held stream",
         2,
         LS_DIALING,
         2,
         0,
         LNE_HELD,
         nullptr,
         LS_HELD_ON_DIALING,
         {ccp_state("UNKNOWN")}},
        {"answer without a call", 0, LS_DIALING, 0, 0, LNE_REMOTE_ANSWER, nullptr, LS_IDLE, idle},
        {"answer without a call, CCP",
         2,
         LS_REMOTE_RINGING,
         0,
         0,
         LNE_REMOTE_ANSWER,
         nullptr,
         LS_IDLE,
         {ccp_state("IDLE", "pending: \n")}},
        {"404",
         0,
         LS_DIALING,
         1,
         404,
         LNE_REMOTE_BUSY,
         nullptr,
         LS_REMOTE_BUSY,
         {"display VACANT NUMBER", "bz", cdr_dialing}},
        {"408",
         0,
         LS_DIALING,
         1,
         408,
         LNE_REMOTE_BUSY,
         nullptr,
         LS_REMOTE_BUSY,
         {"display NO ANSWER", "bz", cdr_dialing}},
        {"484",
         0,
         LS_DIALING,
         1,
         484,
         LNE_REMOTE_BUSY,
         nullptr,
         LS_REMOTE_BUSY,
         {"display PARTIAL DIAL", "bz", cdr_dialing}},
        {"486",
         0,
         LS_DIALING,
         1,
         486,
         LNE_REMOTE_BUSY,
         nullptr,
         LS_REMOTE_BUSY,
         {"display LINE BUSY", "bz", cdr_dialing}},
        {"503",
         0,
         LS_DIALING,
         1,
         503,
         LNE_REMOTE_BUSY,
         nullptr,
         LS_REMOTE_BUSY,
         {"display LINE BUSY", "bz", cdr_dialing}},
        {"refused, no number: no record",
         0,
         LS_DIALING,
         0,
         486,
         LNE_REMOTE_BUSY,
         nullptr,
         LS_REMOTE_BUSY,
         {"display LINE BUSY", "bz"}},
        {"refused, old UI",
         1,
         LS_DIALING,
         1,
         486,
         LNE_REMOTE_BUSY,
         nullptr,
         LS_REMOTE_BUSY,
         {"REASON LINEBUSY", "hu"}},
        {"refused, CCP",
         2,
         LS_DIALING,
         1,
         404,
         LNE_REMOTE_BUSY,
         nullptr,
         LS_REMOTE_BUSY,
         {ccp_cdr("2002", ""), ccp_state("REMOTE-BUSY", "VACANT NUMBER\n")}},
        {"refused after ringing",
         0,
         LS_REMOTE_RINGING,
         2,
         486,
         LNE_REMOTE_BUSY,
         nullptr,
         LS_REMOTE_BUSY,
         {"bz", "display LINE BUSY", cdr_rung}},
        {"refused after ringing, CCP",
         2,
         LS_REMOTE_RINGING,
         2,
         486,
         LNE_REMOTE_BUSY,
         nullptr,
         LS_REMOTE_BUSY,
         {ccp_cdr("2002", "Bob"), ccp_state("REMOTE-BUSY", "reason: LINE BUSY")}},
        {"refused after early media, CCP",
         2,
         LS_REMOTE_IN_PROG,
         2,
         486,
         LNE_REMOTE_BUSY,
         nullptr,
         LS_REMOTE_BUSY,
         {ccp_cdr("2002", "Bob"), ccp_state("REMOTE-BUSY", "reason: LINE BUSY\n")}},
        {"timed out",
         0,
         LS_DIALING,
         1,
         0,
         LNE_TIMEOUT,
         nullptr,
         LS_CALL_END,
         {"display CALL END", "bz", cdr_dialing}},
        {"timed out, old UI",
         1,
         LS_DIALING,
         1,
         0,
         LNE_TIMEOUT,
         nullptr,
         LS_CALL_END,
         {"REASON CALLEND", "hu"}},
        {"timed out, CCP",
         2,
         LS_DIALING,
         1,
         0,
         LNE_TIMEOUT,
         nullptr,
         LS_CALL_END,
         {ccp_cdr("2002", ""), ccp_state("CALL-END", "reason: TIME OUT\n")}},
        {"unanswered while ringing",
         0,
         LS_REMOTE_RINGING,
         2,
         0,
         LNE_NOANSWER_TIMEOUT,
         nullptr,
         LS_CALL_END,
         {"display CALL END", "bz", cdr_rung}},
        {"timed out in early media",
         0,
         LS_REMOTE_IN_PROG,
         2,
         0,
         LNE_TIMEOUT,
         nullptr,
         LS_CALL_END,
         {"bz", "display CALL END", cdr_rung}},
        {"caller gives up",
         0,
         LS_DIALING,
         1,
         0,
         0,
         "hu",
         LS_IDLE,
         {"idle", "SCRI", "LED:OFF", cdr_dialing}},
        {"caller gives up, CCP",
         2,
         LS_DIALING,
         1,
         0,
         0,
         "hu",
         LS_IDLE,
         {ccp_cdr("2002", ""), ccp_state("IDLE")}},
        {"caller gives up while ringing",
         0,
         LS_REMOTE_RINGING,
         2,
         0,
         0,
         "hu",
         LS_IDLE,
         {"idle", "SCRI", "LED:OFF", cdr_rung}},
        {"caller gives up in early media, CCP",
         2,
         LS_REMOTE_IN_PROG,
         2,
         0,
         0,
         "hu",
         LS_IDLE,
         {ccp_cdr("2002", "Bob"), ccp_state("IDLE", "pending: \n")}},
        {"busy tone ends", 0, LS_REMOTE_BUSY, 0, 0, LNE_LOCAL_TIMEOUT, nullptr, LS_IDLE, idle},
        {"hang-up on busy tone",
         2,
         LS_REMOTE_BUSY,
         0,
         0,
         0,
         "hu",
         LS_IDLE,
         {ccp_state("IDLE", "pending: \n")}},
        {"registration lost on busy tone",
         0,
         LS_REMOTE_BUSY,
         0,
         0,
         LNE_DISCONNECT,
         nullptr,
         LS_DIAL_ERROR,
         {}},
        {"hang-up after the call ended", 0, LS_CALL_END, 0, 0, 0, "hu", LS_IDLE, idle},
        {"call-end period over",
         2,
         LS_CALL_END,
         0,
         0,
         LNE_LOCAL_TIMEOUT,
         nullptr,
         LS_IDLE,
         {ccp_state("IDLE", "pending: \n")}},
        {"indication tone",
         2,
         LS_CONNECTED,
         2,
         0,
         LNE_LOCAL_TIMEOUT,
         nullptr,
         LS_CONNECTED,
         {"tonef5", ccp_state("CONNECTED")}},
        {"transfer with nothing held", 0, LS_DIALING, 1, 0, 0, ":transfer", LS_DIALING, {}},
    };
    for (const progress_case &c : cases) {
        SCOPED_TRACE(c.what);
        gi_old_ui = c.dialect;
        // Call and number are both cleared so that a row with call 0 starts with neither; the row
        // "refused, no number" relies on this to get no record.
        drop_call();
        l.dialed_number.reset();
        // Call 1 passes false and gets a bare call, call 2 passes true and gets the dialog with
        // "Bob".
        if (c.call) place_call(c.call == 2);
        l.fail_status = c.fail_status;
        // Assigned after the call is placed, so that the row's state is what the handler finds.
        l.state = c.state;
        // This buffer lives on the line from row to row, so it is emptied to keep one row's text
        // out of the next row's messages.
        l.state_text.fill('\0');
        if (c.command)
            ui_sends(c.command);
        else
            (void)line_change_state(&l, c.event);
        EXPECT_EQ(l.state, c.want_state);
        EXPECT_EQ(ui_texts(), c.want_texts);
        // Answered calls are connected from now on.
        if (c.event == LNE_REMOTE_ANSWER && l.current_call) {
            // place_call leaves start_time alone, so a value other than 0 here was set by the
            // answer. The rows that answer without a call are skipped by the check on
            // current_call.
            EXPECT_NE(l.current_call->start_time, 0);
        }
    }
}

TEST_F(line_calls, an_abandoned_attempt_ends_its_call) {
    for (int state : {LS_DIALING, LS_REMOTE_RINGING, LS_REMOTE_IN_PROG}) {
        SCOPED_TRACE(line_state_name(state));
        // A dialog is given just to the two later states, since in DIALING the far end has not
        // replied yet. Early media is marked in each state, so the hang-up has to cope with it
        // everywhere.
        place_call(state != LS_DIALING)->early_media = 1;
        l.state = state;
        ui_sends("hu");
        EXPECT_EQ(l.state, LS_IDLE);
        // The line must let go of the ended call, or the next attempt would find a stale one.
        EXPECT_EQ(l.current_call, nullptr);
        (void)ui_texts();
    }
}

TEST_F(line_calls, the_busy_period_ends_after_30_seconds_or_at_hang_up) {
    place_call(false);
    l.state = LS_DIALING;
    l.fail_status = 486;
    (void)line_change_state(&l, LNE_REMOTE_BUSY);
    (void)ui_texts();
    // Entering REMOTE-BUSY arms a single timer, the one for the busy period.
    EXPECT_EQ(armed(), 1);
    // One millisecond short of 30000, so this step and the next pin the limit from both sides.
    advance_ms(29999);
    EXPECT_EQ(l.state, LS_REMOTE_BUSY);
    advance_ms(1);
    EXPECT_EQ(l.state, LS_IDLE);
    // No CDR here: the record went out with the refusal and was already read away above.
    EXPECT_EQ(ui_texts(), (std::vector<std::string>{"idle", "SCRI", "LED:OFF"}));

    // A second busy period without a new call, this time ended by the user before its timer is
    // due.
    l.state = LS_DIALING;
    (void)line_change_state(&l, LNE_REMOTE_BUSY);
    ui_sends("hu");
    EXPECT_EQ(l.state, LS_IDLE);
    // The hang-up has to cancel the timer too, or it would fire later into whatever state the line
    // is in by then.
    EXPECT_EQ(armed(), 0);
}

TEST_F(line_calls, a_state_timer_never_outlives_its_state) {
    // Busy tone, then the registration is lost: DIAL-ERROR cancels nothing
    // itself, yet the busy period's timer must not reach what comes next.
    place_call(false);
    l.state = LS_DIALING;
    (void)line_change_state(&l, LNE_REMOTE_BUSY);
    // Counted before the event as well, so that the 0 further down proves a cancelled timer and
    // not one that was missing from the start.
    EXPECT_EQ(armed(), 1);
    (void)line_change_state(&l, LNE_DISCONNECT);
    EXPECT_EQ(l.state, LS_DIAL_ERROR);
    EXPECT_EQ(armed(), 0);

    // auto-idle after a remote hang-up, left by hook-flash to a held call
    // that cannot be resumed: the line stays; hanging up cancels.
    gi_auto_idle = 5000;
    // Any start_time other than 0 makes this an answered call; the exact value does not matter
    // here.
    place_call(true)->start_time = 1;
    l.state = LS_CONNECTED;
    (void)line_change_state(&l, LNE_CALL_END);
    EXPECT_EQ(l.state, LS_CALL_END);
    EXPECT_EQ(l.current_call, nullptr);
    // The auto-idle timer, armed on entry to CALL-END.
    EXPECT_EQ(armed(), 1);
    (void)ui_texts();
    // A later call on the line: the old timer is gone once the line left
    // CALL-END, so the connected call hears no indication tone from it.
    (void)line_change_state(&l, LNE_DISCONNECT); // CALL-END -> DIAL-ERROR
    EXPECT_EQ(armed(), 0);
    place_call(true);
    l.state = LS_CONNECTED;
    // Far beyond the 5000 ms of the old timer, so it would have fired by now if it were still on
    // the list.
    advance_ms(60000);
    EXPECT_EQ(l.state, LS_CONNECTED);
    EXPECT_TRUE(ui_texts().empty());

    // With auto-idle the line returns to IDLE by itself.
    l.state = LS_CONNECTED;
    (void)line_change_state(&l, LNE_CALL_END);
    (void)ui_texts();
    // Exactly the auto-idle time set above, counted from the entry to CALL-END.
    advance_ms(5000);
    EXPECT_EQ(l.state, LS_IDLE);
    EXPECT_EQ(ui_texts(), (std::vector<std::string>{"idle", "SCRI", "LED:OFF"}));
}

TEST_F(line_calls, a_caller_drop_time_ends_a_ringing_call) {
    // In milliseconds, and set before the events because the timer is armed on entry to the
    // ringing states.
    gi_caller_drop_call_exp = 20000;
    place_call(true);
    l.state = LS_DIALING;
    (void)line_change_state(&l, LNE_REMOTE_RINGING);
    (void)line_change_state(&l, LNE_REMOTE_IN_PROG); // armed again, not twice
    // Ringing and early media both arm this timer; a second copy would end the call twice or
    // outlive the first.
    EXPECT_EQ(armed(), 1);
    (void)ui_texts();
    // The clock has not moved since the last arming, so the full 20000 ms are needed.
    advance_ms(20000);
    EXPECT_EQ(l.state, LS_CALL_END);
    EXPECT_EQ(ui_texts(),
              (std::vector<std::string>{"bz", "display CALL END", "CDR O 2002 \"Bob\" 0 0"}));
    // The drop timer has fired and is gone; what is armed now belongs to CALL-END.
    EXPECT_EQ(armed(), 1); // the call-end period

    // An answer cancels it, and so does leaving the ringing states any other
    // way (an INVITE transaction timing out).
    for (int event : {LNE_REMOTE_ANSWER, LNE_TIMEOUT, LNE_REMOTE_BUSY}) {
        SCOPED_TRACE(line_event_name(event));
        // Clears what the pass before left, which is CALL-END on the first pass and a connected
        // call after the answer.
        ui_sends("hu");
        place_call(true);
        l.state = LS_DIALING;
        (void)line_change_state(&l, LNE_REMOTE_RINGING);
        (void)line_change_state(&l, event);
        (void)ui_texts();
        // Another timer may rightly be here, such as the busy or call-end period, so the callback
        // is compared and not the count. The list may also be empty.
        ktimer_item *left = static_cast<ktimer_item *>(klist_first(&timers.items));
        if (left) {
            EXPECT_NE(left->callback, lne_caller_drop_call_timer);
        }
    }
}

TEST_F(line_calls, hook_flash_gives_up_the_attempt_and_gives_dial_tone_again) {
    for (int state : {LS_REMOTE_RINGING, LS_REMOTE_IN_PROG, LS_DIALING, LS_REMOTE_BUSY}) {
        SCOPED_TRACE(line_state_name(state));
        // The busy state comes last and gets no call: the record of a refused call has been sent
        // by then, and the pass before has left current_call null.
        if (state != LS_REMOTE_BUSY) place_call(state != LS_DIALING);
        l.state = state;
        ui_sends("hf");
        // The flash does not change the state at once. It arms timers, and the move to DIAL
        // happens when the due ones run.
        EXPECT_EQ(l.state, state);
        EXPECT_EQ(armed(), 2);
        // No time passes; this runs the timers that are already due.
        advance_ms(0);
        EXPECT_EQ(l.state, LS_DIAL);
        EXPECT_EQ(l.current_call, nullptr);
        std::vector<std::string> texts = ui_texts();
        // A fatal check, because the next lines index from the end of the list.
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(texts[texts.size() - 2], "dial");
        EXPECT_EQ(texts.back(), "dl");
        if (state != LS_REMOTE_BUSY) {
            EXPECT_EQ(texts[0], "idle");
            // The record follows "idle", "SCRI" and "LED:OFF", hence index 3. Its start alone is
            // compared because the name differs: "Bob" in the ringing states, empty in DIALING.
            EXPECT_EQ(texts[3].rfind("CDR O 2002", 0), 0u) << texts[3];
        }
    }
}

TEST_F(line_calls, a_call_ends_by_either_side_with_its_record) {
    struct end_case {
        const char *what;
        int dialect;
        int state;
        const char *command; // else LNE_CALL_END
        int want_state;
        // Empty for CCP, where the record is the first message sent.
        std::vector<std::string> want_first; // texts before the record
    };
    const end_case cases[] = {
        {"hang-up", 0, LS_CONNECTED, "hu", LS_IDLE, {"idle", "SCRI", "LED:OFF"}},
        {"hang-up while held", 0, LS_HELD, "hu", LS_IDLE, {"idle", "SCRI", "LED:OFF"}},
        {"far end hangs up", 0, LS_CONNECTED, nullptr, LS_CALL_END, {"bz", "display CALL END"}},
        {"far end hangs up while holding us",
         0,
         LS_HELD,
         nullptr,
         LS_CALL_END,
         {"bz", "display CALL END"}},
        {"far end hangs up, CCP", 2, LS_CONNECTED, nullptr, LS_CALL_END, {}},
        {"hang-up, CCP", 2, LS_CONNECTED, "hu", LS_IDLE, {}},
    };
    for (const end_case &c : cases) {
        SCOPED_TRACE(c.what);
        gi_old_ui = c.dialect;
        // Seven seconds back gives a known start and a duration above 0. The duration itself is
        // not compared, since the real clock may tick during the test.
        const time_t started = time(nullptr) - 7;
        place_call(true)->start_time = started;
        l.state = c.state;
        if (c.command)
            ui_sends(c.command);
        else
            (void)line_change_state(&l, LNE_CALL_END);
        EXPECT_EQ(l.state, c.want_state);
        EXPECT_EQ(l.current_call, nullptr);
        std::vector<std::string> texts = ui_texts();
        // Strictly greater, so that the record after the leading texts can be indexed.
        ASSERT_GT(texts.size(), c.want_first.size());
        EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + c.want_first.size()),
                  c.want_first);
        const std::string &record = texts[c.want_first.size()];
        const std::string start = std::to_string(started);
        // The space after the start closes that field, so a longer number with the same leading
        // digits would not match. What follows is the duration, left open.
        if (c.dialect == 0)
            EXPECT_EQ(record.rfind("CDR O 2002 \"Bob\" " + start + " ", 0), 0u) << record;
        else
            EXPECT_NE(record.find("direction: OUT\nnumber: 2002\nname: Bob\nstart: " + start),
                      std::string::npos)
                << record;
    }
}

TEST_F(line_calls, a_call_answered_on_hold_and_hung_up_never_connected) {
    place_call(true);
    // The far end answered with a held stream, so start_time is still 0 and the record shows 0 for
    // both start and duration, as for an unanswered call.
    l.state = LS_HELD_ON_DIALING;
    ui_sends("hu");
    EXPECT_EQ(l.state, LS_IDLE);
    EXPECT_EQ(ui_texts(),
              (std::vector<std::string>{"idle", "SCRI", "LED:OFF", "CDR O 2002 \"Bob\" 0 0"}));
}

TEST_F(line_calls, the_call_taken_back_from_hold_gets_an_indication_tone) {
    place_call(true)->start_time = time(nullptr);
    // The call is already current while the line is in DIAL, which is how LNE_RETRIEVE finds what
    // to connect.
    l.state = LS_DIAL;
    (void)line_change_state(&l, LNE_RETRIEVE);
    EXPECT_EQ(l.state, LS_CONNECTED);
    std::vector<std::string> texts = ui_texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "ss");
    // The duration is left out of the match because a second may pass between setting start_time
    // and this text.
    EXPECT_EQ(texts[1].rfind("callstate 2002,Bob,", 0), 0u) << texts[1];
    // The tone is due half a second after the retrieval, so it is absent from the four texts
    // above.
    advance_ms(500);
    EXPECT_EQ(ui_texts(), (std::vector<std::string>{"tonef5"}));

    // Hung up before the tone: it never comes.
    l.state = LS_DIAL;
    (void)line_change_state(&l, LNE_RETRIEVE);
    ui_sends("hu");
    (void)ui_texts();
    // The hang-up takes the pending tone off the list, so it cannot sound in a later call.
    EXPECT_EQ(armed(), 0);
}

TEST_F(line_calls, the_dialled_number_is_cut_at_its_last_pound) {
    struct cut_case {
        const char *digits;
        // Copied to gi_pound_key_as_digit; 1 keeps every pound as dialled.
        int pkey;
        const char *want;
    };
    // "12#34#" has its last pound at index 5, so the first five characters stay and the inner
    // pound survives. "#5" is cut at index 0 and leaves an empty number, while a lone "#" is kept
    // whole.
    const cut_case cases[] = {
        {"123#", 0, "123"}, {"12#34#", 0, "12#34"}, {"#", 0, "#"},
        {"#5", 0, ""},      {"123#", 1, "123#"},    {"2002", 0, "2002"},
    };
    for (const cut_case &c : cases) {
        SCOPED_TRACE(c.digits);
        gi_pound_key_as_digit = c.pkey;
        l.state = LS_DIAL;
        ui_sends(c.digits);
        // Fatal because the next line reads the value. For "#5" the number is present but empty,
        // which is not the same as unset.
        ASSERT_TRUE(l.dialed_number.has_value());
        EXPECT_EQ(*l.dialed_number, c.want);
        // No account can carry it here: busy tone, the line stays in DIAL.
        EXPECT_EQ(l.state, LS_DIAL);
        EXPECT_EQ(l.current_call, nullptr);
        std::vector<std::string> texts = ui_texts();
        ASSERT_EQ(texts.size(), 3u);
        EXPECT_EQ(texts[0], "ss");
        // The wording after "display " is left open; this test is about the number.
        EXPECT_EQ(texts[1].rfind("display ", 0), 0u);
        EXPECT_EQ(texts[2], "bz");
    }
}
