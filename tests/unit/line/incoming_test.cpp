// A call in on a line with a real UI link: the line gets LNE_CALL_IN with
// the call set up as the SIP side leaves it (the line's current call, its
// dialog as callee, the account and the ring cadence) and rings with the
// caller's identity; answered, refused, given up after UNANSWER_EXP or
// forwarded on no answer on a test clock, ended by the caller; a waiting
// call announced during a call and answered when taken; a call the remote
// party takes back from hold rings again; the remote party's hold and
// resume.
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../model/model_fixture.h"
#include "line/handlers.h"
#include "line/state.h"
#include "line_fixture.h"
#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/events.h"
#include "model/group.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/ktimer.h"
#include "ui/ccp.h"

namespace {

using texts = std::vector<std::string>;

// The body is inserted unchanged, so a row must spell out each field and line end it expects. The
// whole message is compared, not single fields.
std::string ccp_state(const std::string &name, const std::string &body = "") {
    return "STATE CCP/1.0\nphone-state: " + name + "\n" + body + "\n\n";
}

// The call record a CCP UI gets for an incoming call. start is in seconds since the epoch and
// duration in seconds; both default to 0, which is what a call that was never answered reports.
std::string ccp_cdr_in(const std::string &number, const std::string &name, long start = 0,
                       long duration = 0) {
    return "INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: " + number + "\nname: " + name +
           "\nstart: " + std::to_string(start) + "\nduration: " + std::to_string(duration) + "\n\n";
}

// want with a duration of d seconds read as d + 1: the wall clock may tick
// between setting a call's start time and the step that shows it.
texts ticked(texts want, int d) {
    // The first group keeps the space or comma before the number, and the lookahead stops 60 from
    // matching at the start of 600. So with d = 60, "callstate 2002,Alice,60" becomes "callstate
    // 2002,Alice,61", while the number 2002 stays.
    const std::regex secs("([ ,])" + std::to_string(d) + "(?![0-9])");
    for (std::string &t : want)
        t = std::regex_replace(t, secs, "$01" + std::to_string(d + 1));
    // The replacement above uses the two-digit form $01 because digits follow it: "$1" joined to
    // "61" would be read as group 16 and then a 1.
    return want;
}

::testing::AssertionResult texts_about(const texts &got, const texts &want, int d) {
    // Accepts the list as written or with its durations one second later, nothing in between.
    // Order, count and the other texts must still match exactly.
    if (got == want || got == ticked(want, d)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(got) << "\n  is not\n"
                                         << ::testing::PrintToString(want);
}

// Adds incoming calls to the phone line of the base fixture. new_call builds a call without
// ringing, call_in makes it current and posts LNE_CALL_IN, and drop_call releases what is left so
// that the next row of a table starts without calls.
class line_incoming : public linetest::line_on_phone {
  protected:
    // Calls made by new_call hold plain pointers to these two members. identity also serves as a
    // probe: its active_calls is back at 0 once the call that used it has been released.
    alias acc{};
    contact identity{};

    void SetUp() override {
        acc.id = 2;
        identity.index = 1;
        linetest::line_on_phone::SetUp();
    }

    // Releases the current call first, then takes waiting calls off the queue until it is empty.
    // Setting current_call to null keeps a second drop_call from destroying the same call again.
    void drop_call() override {
        if (l.current_call) call_destroy(l.current_call);
        l.current_call = nullptr;
        while (call *c = static_cast<call *>(klist_pop(&l.calls)))
            call_destroy(c);
    }
    // A call from number with display name, as the SIP side creates it for
    // an INVITE: a dialog as callee, the account's identity.
    call *new_call(const std::string &number, const std::string &name) {
        call *c = call_create(&l);
        (void)ui_texts(); // a new call tells the UI its digits go in band
        // The first request of a dialog has no tag in To. The far tag in From is the caller's; the
        // near tag comes with the 180 below. Both messages need the same Call-ID, CSeq and From to
        // belong to one dialog.
        osip_message_ptr invite = modeltest::sip(
            {"INVITE sip:1001@127.0.0.1 SIP/2.0", "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bKi",
             "From: \"" + name + "\" <sip:" + number + "@127.0.0.2>;tag=far",
             "To: <sip:1001@127.0.0.1>", "Call-ID: in-" + number, "CSeq: 1 INVITE",
             "Contact: <sip:" + number + "@127.0.0.2>", "Content-Length: 0"});
        osip_message_ptr ringing = modeltest::sip(
            {"SIP/2.0 180 Ringing", "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bKi",
             "From: \"" + name + "\" <sip:" + number + "@127.0.0.2>;tag=far",
             "To: <sip:1001@127.0.0.1>;tag=near", "Call-ID: in-" + number, "CSeq: 1 INVITE",
             "Content-Length: 0"});
        // As callee, the line needs both messages for the dialog: the INVITE for the caller's side
        // and the 180 for its own tag.
        EXPECT_EQ(osip_dialog_init_as_uas(&c->dialog, invite.get(), ringing.get()), 0);
        c->alias = &acc;
        c->contact = &identity;
        // The identity is attached by hand, so its count is raised by hand too. The tests that
        // expect 0 after a call has ended rely on this one being taken off again.
        identity.active_calls++;
        return c;
    }
    // LNE_CALL_IN for a new current call in state, with ring cadence 3.
    void call_in(int state) {
        // Earlier calls go first, so rows of a table do not pile up calls on the line. The account
        // and cadence are set before the event because the line reads them when it starts to ring;
        // cadence 3 appears as "rg3". The texts are left for the test to read or discard.
        drop_call();
        l.state = state;
        l.call_alias = &acc;
        l.ring_type = 3;
        l.current_call = new_call("2002", "Alice");
        (void)line_change_state(&l, LNE_CALL_IN);
    }
    // armed() only gives a number; this tells which timer is running, by looking for its callback
    // in the timer list.
    bool armed_with(ktimer_fn callback) const {
        for (klist_node *n = timers.items.head; n; n = n->next)
            if (static_cast<ktimer_item *>(n->item)->callback == callback) return true;
        return false;
    }
};

} // namespace

TEST_F(line_incoming, a_call_rings_with_the_callers_identity_and_cadence_in_each_dialect) {
    struct ring_case {
        const char *what;
        int dialect;
        int state;
        int mul_num;
        texts want;
    };
    // From dial tone the default dialect first gets "idle" and then the ring texts, CCP gets
    // RINGING without number and name, and the old UI gets nothing. With gi_mul_num at 1 the
    // caller's number is prefixed: "#2" and 2002 give "#22002".
    const ring_case cases[] = {
        {"idle", 0, LS_IDLE, 0, {"ci(2002,Alice)", "rg3"}},
        {"idle, old UI", 1, LS_IDLE, 0, {"ci(2002,Alice)"}},
        {"idle, CCP", 2, LS_IDLE, 0, {ccp_state("RINGING", "nunmber: 2002\nname: Alice\n")}},
        {"not registered", 0, LS_IDLE_ERROR, 0, {"ci(2002,Alice)", "rg3"}},
        {"second identity", 0, LS_IDLE, 1, {"ci(#22002,Alice)", "rg3"}},
        {"dial tone", 0, LS_DIAL, 0, {"idle", "ci(2002,Alice)", "rg3"}},
        {"dial tone, CCP", 2, LS_DIAL, 0, {ccp_state("RINGING")}},
        {"dial tone, old UI", 1, LS_DIAL, 0, {}},
    };
    for (const ring_case &c : cases) {
        SCOPED_TRACE(c.what);
        gi_old_ui = c.dialect;
        gi_mul_num = c.mul_num;
        call_in(c.state);
        EXPECT_EQ(l.state, LS_RINGING);
        EXPECT_EQ(ui_texts(), c.want);
        // Exactly one timer must run. No forwarding is set up on the account here, so it has to be
        // the one that gives the call up.
        EXPECT_EQ(armed(), 1);
        EXPECT_TRUE(armed_with(line_incoming_call_noresponse_timeout));
    }
}

TEST_F(line_incoming, a_ringing_call_is_answered_refused_or_given_up_by_the_caller) {
    // The two zeros at the end of the record are start and duration: the call was never answered,
    // so it has neither.
    const texts rung_off = {"ss", "idle", "SCRI", "LED:OFF", "CDR I 2002 \"Alice\" 0 0"};
    struct end_case {
        const char *what;
        int dialect;
        // A null command means that the row posts its event directly; in rows with a command the
        // event is not used.
        const char *command; // from the UI, else the event
        int event;
        int want_state;
        texts want;
    };
    const end_case cases[] = {
        {"answer",
         0,
         "hd",
         0,
         LS_CONNECTED,
         {"ss", "CONNECTED", "callstate 2002,Alice,0", "SCRI", "LED:OFF"}},
        {"answer, CCP",
         2,
         "hd",
         0,
         LS_CONNECTED,
         {ccp_state("CONNECTED", "number: 2002\nname: Alice\nduration: 0\npending: \n")}},
        {"answer, old UI", 1, "hd", 0, LS_CONNECTED, {}},
        {"refused", 0, "hu", 0, LS_IDLE, rung_off},
        {"refused, CCP",
         2,
         "hu",
         0,
         LS_IDLE,
         {ccp_cdr_in("2002", "Alice"), ccp_state("IDLE", "pending: \n")}},
        {"refused, old UI", 1, "hu", 0, LS_IDLE, {"hu"}},
        {"do not disturb", 0, "DND", 0, LS_IDLE, rung_off},
        {"caller gives up", 0, nullptr, LNE_CALL_END, LS_IDLE, rung_off},
        {"caller gives up, old UI", 1, nullptr, LNE_CALL_END, LS_IDLE, {"hu"}},
        {"no answer", 0, nullptr, LNE_LOCAL_TIMEOUT, LS_IDLE, rung_off},
        {"no answer, CCP",
         2,
         nullptr,
         LNE_LOCAL_TIMEOUT,
         LS_IDLE,
         {"ss", ccp_cdr_in("2002", "Alice"), ccp_state("IDLE", "pending: \n")}},
        {"no answer, old UI", 1, nullptr, LNE_LOCAL_TIMEOUT, LS_IDLE, {"ss"}},
        {"forwarded on no answer", 0, nullptr, LNE_NOANSWER_FORWARD, LS_IDLE, rung_off},
    };
    for (const end_case &c : cases) {
        SCOPED_TRACE(c.what);
        gi_old_ui = c.dialect;
        call_in(LS_IDLE);
        // Kept to show that answering connects this very call. The pointer is compared only in the
        // answered case; in the others the call has been destroyed by then.
        call *ringing = l.current_call;
        (void)ui_texts();
        if (c.command)
            ui_sends(c.command);
        else
            (void)line_change_state(&l, c.event);
        EXPECT_EQ(l.state, c.want_state);
        EXPECT_EQ(ui_texts(), c.want);
        EXPECT_EQ(armed(), 0); // no no-answer timer outlives the ringing
        if (c.want_state == LS_CONNECTED) {
            ASSERT_EQ(l.current_call, ringing);
            // The start time is set when the call is answered, and the clock may move on by a
            // second before it is read here.
            EXPECT_NEAR(static_cast<double>(ringing->start_time),
                        static_cast<double>(time(nullptr)), 1.0);
        } else {
            EXPECT_EQ(l.current_call, nullptr);
            EXPECT_EQ(identity.active_calls, 0); // the call is gone
        }
    }
}

TEST_F(line_incoming, a_line_without_its_call_never_rings_and_leaves_ringing) {
    l.state = LS_IDLE;
    (void)line_change_state(&l, LNE_CALL_IN);
    // LNE_CALL_IN without a current call must neither change the state nor arm a timer, or the
    // line would ring for nobody.
    EXPECT_EQ(l.state, LS_IDLE);
    EXPECT_EQ(armed(), 0);
    for (const char *command : {"hd", "hu"}) {
        SCOPED_TRACE(command);
        l.state = LS_RINGING;
        ui_sends(command);
        EXPECT_EQ(l.state, LS_IDLE);
        // Only the last text is compared for the two commands. A call record would come after
        // "LED:OFF", as in the refused calls above, so "LED:OFF" in last place shows that none was
        // sent.
        texts got = ui_texts();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "LED:OFF"); // idle screen, no record
    }
    for (int event : {LNE_LOCAL_TIMEOUT, LNE_NOANSWER_FORWARD, LNE_CALL_END}) {
        SCOPED_TRACE(line_event_name(event));
        l.state = LS_RINGING;
        (void)line_change_state(&l, event);
        EXPECT_EQ(l.state, LS_IDLE);
        EXPECT_EQ(ui_texts(), (texts{"ss", "idle", "SCRI", "LED:OFF"}));
    }
}

TEST_F(line_incoming, an_unanswered_call_is_given_up_after_unanswer_exp_or_forwarded) {
    // armed is the callback that must be waiting and after_ms the time at which it must fire.
    struct timer_case {
        const char *what;
        int forward_type;
        const char *forward_number;
        int dialect;
        ktimer_fn armed;
        int after_ms;
    };
    // The forward timer needs both a type that covers no answer, 3 or 4, and a number. Type 3 with
    // an empty number and type 2 with a number both fall back to the longer time, 180000 ms
    // instead of 30000.
    const timer_case cases[] = {
        {"no forwarding", 0, "", 0, line_incoming_call_noresponse_timeout, 180000},
        {"forward on no answer", 3, "200", 0, line_incoming_call_noanswer_forward, 30000},
        {"forward on busy and no answer", 4, "200", 0, line_incoming_call_noanswer_forward, 30000},
        {"forward on no answer without a number", 3, "", 0, line_incoming_call_noresponse_timeout,
         180000},
        {"forward on busy only", 2, "200", 0, line_incoming_call_noresponse_timeout, 180000},
    };
    for (const timer_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the call comes in, because the choice between the two timers is made when
        // ringing starts.
        acc.forward_type = c.forward_type;
        acc.forward_number = c.forward_number;
        call_in(LS_IDLE);
        (void)ui_texts();
        EXPECT_EQ(armed(), 1);
        EXPECT_TRUE(armed_with(c.armed));
        // Stops one millisecond short and then takes the last one: with forwarding the line still
        // rings at 29999 ms and has stopped at 30000. This catches a timer that fires early as
        // well as one that fires late.
        advance_ms(c.after_ms - 1);
        EXPECT_EQ(l.state, LS_RINGING);
        advance_ms(1);
        EXPECT_EQ(l.state, LS_IDLE);
        EXPECT_EQ(l.current_call, nullptr);
        EXPECT_EQ(ui_texts(), (texts{"ss", "idle", "SCRI", "LED:OFF", "CDR I 2002 \"Alice\" 0 0"}));
        EXPECT_EQ(armed(), 0);
    }

    // With dial tone the call is never forwarded.
    acc.forward_type = 3;
    acc.forward_number = "200";
    // Type and number would allow forwarding here, so the state the call arrives in is what
    // decides against it.
    call_in(LS_DIAL);
    EXPECT_TRUE(armed_with(line_incoming_call_noresponse_timeout));
    EXPECT_FALSE(armed_with(line_incoming_call_noanswer_forward));
    (void)ui_texts();

    // Mode 5 gives up the same way.
    acc.forward_type = 0;
    // Both the mode setting and the state tables are switched, so the call runs through mode 5
    // from its first event.
    gi_omode = 5;
    line_state_select(5);
    call_in(LS_IDLE);
    (void)ui_texts();
    advance_ms(unanswer_exp);
    EXPECT_EQ(l.state, LS_IDLE);
    EXPECT_EQ(l.current_call, nullptr);
}

TEST_F(line_incoming, the_ringing_timers_go_with_any_way_out_of_ringing) {
    // The ringing call is gone before the user lifts (released elsewhere):
    // the line goes back to IDLE without a ringing handler cancelling
    // anything, and the timer goes all the same.
    call_in(LS_IDLE);
    EXPECT_EQ(armed(), 1);
    call_destroy(l.current_call);
    ui_sends("hd");
    EXPECT_EQ(l.state, LS_IDLE);
    EXPECT_EQ(armed(), 0);

    // Two calls in a row: the second ringing has its own full time.
    call_in(LS_IDLE);
    // The first call uses up half of the time and is refused; the second then starts from zero.
    advance_ms(unanswer_exp / 2);
    ui_sends("hu");
    call_in(LS_IDLE);
    (void)ui_texts();
    // By now the first call's timer would have been due one millisecond ago. Had it survived, it
    // would have ended the second call's ringing.
    advance_ms(unanswer_exp / 2 + 1);
    EXPECT_EQ(l.state, LS_RINGING);
    // The second call has now rung for its full time and one millisecond more, so its own timer
    // must have fired.
    advance_ms(unanswer_exp / 2);
    EXPECT_EQ(l.state, LS_IDLE);
}

TEST_F(line_incoming, a_waiting_call_is_announced_during_a_call_and_answered_when_taken) {
    // The call in progress, connected a minute ago.
    l.current_call = new_call("2002", "Alice");
    // A start 60 seconds in the past is what makes the texts below show a duration of 60.
    l.current_call->start_time = time(nullptr) - 60;
    l.state = LS_CONNECTED;
    // The SIP side queues a second call as waiting and refreshes the line.
    call *waiting = new_call("3003", "Carol");
    // The call is marked as waiting before it is queued, and the refresh then makes the line look
    // for it. Once on l.calls it belongs to the queue, which drop_call empties.
    waiting->pending_state = 1;
    ASSERT_EQ(klist_push_back(&l.calls, waiting), 0);
    (void)line_change_state(&l, LNE_REFRESH);
    EXPECT_EQ(l.state, LS_CONNECTED);
    EXPECT_TRUE(
        texts_about(ui_texts(), {"callstate 2002,Alice,60", "SCRI 3003 pending", "LED:ON"}, 60));

    // The same refresh in the CCP dialect: the waiting number comes inside the CONNECTED message
    // instead of in texts of its own.
    gi_old_ui = 2;
    (void)line_change_state(&l, LNE_REFRESH);
    EXPECT_TRUE(texts_about(
        ui_texts(),
        {ccp_state("CONNECTED", "number: 2002\nname: Alice\nduration: 60pending: 3003\n")}, 60));
    gi_old_ui = 0;

    // The first call is over (as after a hold and hang-up); the user takes
    // the waiting call from dial tone: it is answered and connected now.
    call_destroy(l.current_call);
    l.state = LS_DIAL;
    ui_sends("hf");
    EXPECT_EQ(l.state, LS_CONNECTED);
    // The waiting call itself becomes the current one and must leave the queue. If it stayed in
    // both places, drop_call would destroy it twice.
    ASSERT_EQ(l.current_call, waiting);
    // Its time counts from the moment it is taken, not from when it was queued, so the UI shows a
    // duration of 0.
    EXPECT_NEAR(static_cast<double>(waiting->start_time), static_cast<double>(time(nullptr)), 1.0);
    EXPECT_EQ(l.calls.count, 0);
    EXPECT_EQ(ui_texts(), (texts{"ss", "callstate 3003,Carol,0", "SCRI", "LED:OFF"}));
}

TEST_F(line_incoming, a_call_taken_back_from_hold_while_idle_rings_again) {
    // Taken once for the whole table, since the expected records contain this absolute time. Only
    // the duration can be a second off.
    const time_t started = time(nullptr) - 60;
    struct retrieve_case {
        const char *what;
        int dialect;
        const char *command; // else the event
        int event;
        int want_state;
        texts want;
    };
    const std::string record = "CDR I 2002 \"Alice\" " + std::to_string(started) + " 60";
    // The call was answered before it was held, so lifting goes on counting at 60 instead of
    // starting at 0, and the record has a real start and duration. When nobody lifts in time, the
    // default dialect gets no record, unlike after "hu" or a hang-up by the remote party.
    const retrieve_case cases[] = {
        {"lifted",
         0,
         "hd",
         0,
         LS_CONNECTED,
         {"dial", "ss", "callstate 2002,Alice,60", "SCRI", "LED:OFF"}},
        {"lifted, CCP",
         2,
         "hd",
         0,
         LS_CONNECTED,
         {ccp_state("CONNECTED", "number: 2002\nname: Alice\nduration: 60pending: \n")}},
        {"not taken", 0, "hu", 0, LS_IDLE, {"ss", "idle", "SCRI", "LED:OFF", record}},
        {"not taken, CCP",
         2,
         "hu",
         0,
         LS_IDLE,
         {ccp_cdr_in("2002", "Alice", started, 60), ccp_state("IDLE", "pending: \n")}},
        {"remote party hangs up",
         0,
         nullptr,
         LNE_CALL_END,
         LS_IDLE,
         {"ss", "idle", "SCRI", "LED:OFF", record}},
        {"not lifted in time",
         0,
         nullptr,
         LNE_LOCAL_TIMEOUT,
         LS_IDLE,
         {"ss", "idle", "SCRI", "LED:OFF"}},
    };
    for (const retrieve_case &c : cases) {
        SCOPED_TRACE(c.what);
        gi_old_ui = c.dialect;
        drop_call();
        l.current_call = new_call("2002", "Alice");
        l.current_call->start_time = started;
        l.state = LS_IDLE;
        (void)line_change_state(&l, LNE_RETRIEVE);
        EXPECT_EQ(l.state, LS_RETRIEVING);
        // The table has only dialects 0 and 2, so the other branch is the CCP one.
        if (c.dialect == 0)
            EXPECT_EQ(ui_texts(), (texts{"SCRI PICK UP TO RECONNECT 2002", "lchold"}));
        else
            EXPECT_EQ(ui_texts(), (texts{ccp_state("RETRIEVING", "number: 2002\nname: Alice\n")}));
        EXPECT_TRUE(armed_with(line_incoming_call_noresponse_timeout));
        if (c.command)
            ui_sends(c.command);
        else
            (void)line_change_state(&l, c.event);
        EXPECT_EQ(l.state, c.want_state);
        EXPECT_TRUE(texts_about(ui_texts(), c.want, 60));
        // Asks for this one timer instead of comparing the count with 0, because a connected line
        // still has its indication tone ahead.
        EXPECT_FALSE(armed_with(line_incoming_call_noresponse_timeout));
        if (c.want_state == LS_CONNECTED) {
            // The indication tone follows shortly.
            advance_ms(500);
            // Advancing the test clock by 500 ms is enough for the tone to be sent; only the first
            // text is checked, in both dialects.
            texts tone = ui_texts();
            ASSERT_FALSE(tone.empty());
            EXPECT_EQ(tone[0], "tonef5");
        } else {
            EXPECT_EQ(l.current_call, nullptr);
            EXPECT_EQ(identity.active_calls, 0);
        }
    }

    // Not lifted: the ringing ends after UNANSWER_EXP.
    gi_old_ui = 0;
    drop_call();
    l.current_call = new_call("2002", "Alice");
    l.state = LS_IDLE;
    (void)line_change_state(&l, LNE_RETRIEVE);
    (void)ui_texts();
    // The handset stays down for the full time, so the timer itself must end the ringing, release
    // the call and leave no timer behind.
    advance_ms(unanswer_exp);
    EXPECT_EQ(l.state, LS_IDLE);
    EXPECT_EQ(l.current_call, nullptr);
    EXPECT_EQ(armed(), 0);
}

TEST_F(line_incoming, the_remote_party_holds_and_resumes_the_call) {
    const time_t started = time(nullptr) - 5;
    struct hold_case {
        const char *what;
        int dialect;
        int music;
        int state;
        int event;
        int want_state;
        texts want;
    };
    // LNE_RETRIEVE means something else here than in the test before: from HELD it resumes the
    // call at once, without ringing. The default dialect gets "music" on hold only when the
    // setting is on; the state changes to HELD either way.
    const hold_case cases[] = {
        {"held", 0, 1, LS_CONNECTED, LNE_HELD, LS_HELD, {"music"}},
        {"held, no music", 0, 0, LS_CONNECTED, LNE_HELD, LS_HELD, {}},
        {"held, CCP", 2, 1, LS_CONNECTED, LNE_HELD, LS_HELD, {ccp_state("HELD")}},
        {"resumed", 0, 1, LS_HELD, LNE_RETRIEVE, LS_CONNECTED, {"ss"}},
        {"resumed, CCP",
         2,
         1,
         LS_HELD,
         LNE_RETRIEVE,
         LS_CONNECTED,
         {ccp_state("CONNECTED", "number: 2002\nname: Alice\nduration: 5\n")}},
        {"resumed, old UI", 1, 1, LS_HELD, LNE_RETRIEVE, LS_CONNECTED, {}},
    };
    for (const hold_case &c : cases) {
        SCOPED_TRACE(c.what);
        gi_old_ui = c.dialect;
        gi_lc_music_on_hold = c.music;
        drop_call();
        l.current_call = new_call("2002", "Alice");
        l.current_call->start_time = started;
        // The resumed rows are put straight into HELD, so they do not depend on the held rows
        // having worked.
        l.state = c.state;
        (void)line_change_state(&l, c.event);
        EXPECT_EQ(l.state, c.want_state);
        EXPECT_TRUE(texts_about(ui_texts(), c.want, 5));
        // Neither hold nor resume may release the call; the line needs it to go on talking.
        EXPECT_NE(l.current_call, nullptr);
    }

    // Without its call the line goes back to IDLE.
    gi_old_ui = 0;
    for (int state : {LS_CONNECTED, LS_HELD}) {
        SCOPED_TRACE(line_state_name(state));
        // Leaves current_call null while the state still claims a call. The event is the one that
        // state expects, LNE_HELD for CONNECTED and LNE_RETRIEVE for HELD, so the missing call is
        // the only thing wrong.
        drop_call();
        l.state = state;
        (void)line_change_state(&l, state == LS_HELD ? LNE_RETRIEVE : LNE_HELD);
        EXPECT_EQ(l.state, LS_IDLE);
        // The UI gets the idle screen but no record, as there is no call to take one from.
        EXPECT_EQ(ui_texts(), (texts{"idle", "SCRI", "LED:OFF"}));
    }
}
