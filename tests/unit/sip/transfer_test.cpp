// Call transfer on the real stack and transport over loopback: the line as
// transferor (REFER sent, the NOTIFY sipfrag reports and their endings) and
// as transferee (REFER with Replaces received, the INVITE to the target and
// its outcome), with the session timers on a test clock.
#include "line/session.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "call_fixture.h"
#include "line/handlers.h"
#include "model/call.h"
#include "model/line.h"
#include "runtime/ktimer.h"
#include "runtime/strf.h"
#include "sipstack/timers.h"

using namespace calltest;

namespace {

// The session timers read this value through test_clock. It moves only in SetUp and advance_ms, so
// waits of seconds in the session code cost the tests no real time.
timeval g_now{};
void test_clock(timeval *now) {
    *now = g_now;
}

// Looks in osip's list of generic headers. Headers that osip parses into fields of their own, such
// as Call-ID, are not found there, so the tests read those from the message itself. A missing
// header and one without a value both give an empty string, so a comparison fails with a readable
// message instead of reading a null pointer.
std::string header_of(osip_message_t *m, const char *name) {
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(m, name, 0, &h) < 0 || !h || !h->hvalue) return {};
    return h->hvalue;
}

// Base of both roles: a line with one answered call, a timer list on the test clock, and helpers
// that play the peer. local_tag and call_id are captured from the INVITE that was really sent,
// because request_arrives must name the same dialog for its requests to find the call.
class transfer : public call_wire {
  protected:
    ktimer timers{};
    call *held = nullptr;  // the established call to 2002
    std::string local_tag; // this side's tag in that dialog
    std::string call_id;   // its Call-ID
    // CSeq of the peer's next request. The same number goes into the Via branch and is raised once
    // per request, so the first one has branch z9hG4bKpeer100 and CSeq 100, the second 101, and no
    // two share a transaction.
    int peer_cseq = 100;

    void SetUp() override {
        call_wire::SetUp();
        // The clock is set and installed before the timer list is made and the loop is pointed at
        // it, so whatever is armed later counts from second 1000.
        g_now = {1000, 0};
        ktimer_set_clock(test_clock);
        ASSERT_EQ(ktimer_init(&timers), 0);
        p.loop.timers = &timers;
        attach_media();
        held = established();
        ASSERT_NE(held, nullptr);
    }
    void TearDown() override {
        call_wire::TearDown(); // destroys the line, its sessions and calls
        // The list must outlive the line: a session can still have a timer armed in it when the
        // test ends, as the last transferee test does on purpose.
        ktimer_destroy(&timers);
        ktimer_set_clock(nullptr);
        // One test shortens the stack's timers for the whole process. The reset sits in the
        // tear-down so that it also runs when that test stops at a failed assertion.
        osip_timers_reset();
    }

    // A call to 2002 that the peer answered with tag "tp".
    call *established() {
        g_reaction = ack_answers;
        std::string number = peer_uri();
        EXPECT_EQ(phone_invite(&p, l, number.data()), 0);
        auto sent = wire();
        EXPECT_EQ(methods(sent), "INVITE");
        if (sent.empty()) return nullptr;
        osip_message_t *invite = sent[0].get();
        local_tag = from_tag_of(invite);
        call_id = invite->call_id->number;
        // osip splits a Call-ID at the "@" into number and host. The two are joined again because
        // request_arrives writes the identifier back as one text.
        if (invite->call_id->host) call_id += std::string("@") + invite->call_id->host;
        deliver(answer_to(invite, 200, "tp", "", "application/sdp", sdp_with("127.0.0.2", "")));
        // Reading the wire also empties it. The ACK is consumed here, and the events and the
        // reaction are cleared below, so a test sees only what its own transfer causes.
        EXPECT_EQ(methods(wire()), "ACK");
        g_events.clear();
        g_reaction = nullptr;
        l->state = LS_CONNECTED;
        return l->current_call;
    }

    // A request of the peer inside the established dialog, on a new server
    // transaction of the stack.
    void request_arrives(const std::string &method, const std::string &extra,
                         const std::string &content_type = "", const std::string &body = "") {
        // The request is written from the peer's side, so the tags are swapped against the INVITE:
        // From carries the peer's "tp" and To carries local_tag. The text in extra must consist of
        // whole lines ending in CRLF, because it is followed directly by Content-Type or
        // Content-Length. The transaction made below is a non-INVITE one, so this helper suits
        // REFER, NOTIFY and BYE, not INVITE. A failed ASSERT leaves only the helper, not the
        // calling test.
        std::string text = strf("%s sip:1001@127.0.0.1:%d SIP/2.0\r\n", method.c_str(), sip_port);
        text +=
            strf("Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKpeer%d\r\n", peer_port, peer_cseq);
        text += "From: <" + peer_uri() + ">;tag=tp\r\n";
        text += "To: <sip:1001@127.0.0.1>;tag=" + local_tag + "\r\n";
        text += "Call-ID: " + call_id + "\r\n";
        text += strf("CSeq: %d %s\r\n", peer_cseq++, method.c_str());
        text += "Contact: <" + peer_uri() + ">\r\n" + extra;
        if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
        text += strf("Content-Length: %zu\r\n\r\n", body.size()) + body;
        osip_event_t *evt = osip_parse(text.data(), text.size());
        ASSERT_NE(evt, nullptr);
        osip_transaction_t *tr = nullptr;
        ASSERT_EQ(osip_transaction_init(&tr, NIST, p.osip, evt->sip), 0);
        // Set before the event is queued, so that the instance is already in place when the first
        // execute below runs the handler.
        osip_transaction_set_your_instance(tr, &app);
        ASSERT_EQ(osip_transaction_add_event(tr, evt), 0);
        osip_nist_execute(p.osip); // the handler runs
        osip_nist_execute(p.osip); // its answer goes out
    }
    void notify_arrives(const std::string &sipfrag, const char *state = "terminated") {
        request_arrives("NOTIFY", strf("Event: refer\r\nSubscription-State: %s\r\n", state),
                        sipfrag.empty() ? "" : "message/sipfrag", sipfrag);
    }

    void advance_ms(int ms) {
        // The extra microsecond puts the clock just past a timer due after exactly ms, whichever
        // way the timer code compares equal times. From 1000 s, advance_ms(2500) gives 1002 s and
        // 500001 us. At most 999001 us are added to a value below one million, so a single carry
        // is enough.
        g_now.tv_sec += ms / 1000;
        g_now.tv_usec += (ms % 1000) * 1000 + 1;
        if (g_now.tv_usec >= 1000000) {
            g_now.tv_sec += 1;
            g_now.tv_usec -= 1000000;
        }
        (void)ktimer_run(&timers);
    }
    // The first session of the line, or null once the release has removed it. A released session
    // stays in the list until its timer runs, which is why the tests can still read its state
    // after the outcome.
    ct_session *session() { return static_cast<ct_session *>(klist_first(&l->ct_sessions)); }
};

// --- Transferor ---------------------------------------------------------------------

// The user put the call on hold for a transfer, dialled 3003 and hung up
// while it rang: the held call is handed over (blind transfer).
class transferor : public transfer {
  protected:
    osip_message_ptr refer;

    void SetUp() override {
        transfer::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function. Without this check
        // the code below would go on with a null held call.
        if (HasFatalFailure()) return;
        // Builds by hand what the line looks like after hold and dial: no current call, the old
        // one in l->calls with pending_state 2, and transfer mode on. line_transfer_on_hang_up
        // then takes the call out of the list and gives it to a new session as first_call.
        l->current_call = nullptr;
        held->pending_state = 2;
        ASSERT_EQ(klist_push(&l->calls, held), 0);
        l->transfer_mode = 1;
        l->dialed_number = "3003";
        line_transfer_on_hang_up(l);
        l->state = LS_IDLE;
        auto sent = wire();
        ASSERT_EQ(methods(sent), "REFER");
        refer = std::move(sent[0]);
        ASSERT_NE(session(), nullptr);
        EXPECT_EQ(session()->first_call, held);
        EXPECT_EQ(session()->state, CT_STATE_WAITING_REFER_RESPONSE);
        EXPECT_EQ(l->calls.count, 0);
        EXPECT_EQ(l->transfer_mode, 0);
        // An idle line rings back for a call handed back to it.
        g_reaction = ring_back;
    }
    static void ring_back(line *ln, int event) {
        // Rings only from LS_IDLE, so a line busy with another call keeps its state when a
        // transferred call comes back.
        if (event == LNE_LOCAL_RING && ln->state == LS_IDLE) ln->state = LS_LOCAL_RINGING;
    }
    void accept_refer() {
        deliver(answer_to(refer.get(), 202, ""));
        EXPECT_EQ(session()->state, CT_STATE_WAITING_NOTIFY);
    }
};

TEST_F(transferor, refer_names_the_dialled_number_at_the_account_proxy) {
    const std::string target = header_of(refer.get(), "refer-to");
    EXPECT_EQ(target, "<sip:3003@" + a->proxy + ">") << target;
    EXPECT_EQ(std::string(to_tag_of(refer.get())), "tp");
}

// Runs one hand-over per row up to its end. For "486 Busy Here" the NOTIFY gets 200, the session
// is released, the held call becomes current again and the idle line rings. For "180 Ringing" the
// session goes on waiting after the 200, and the call comes back only when
// CT_SESSION_NOTIFY_WAIT_MS has passed.
TEST_F(transferor, each_sipfrag_outcome_ends_the_session) {
    struct row {
        const char *sipfrag; // "" for no NOTIFY at all
        bool success;        // BYE to the held party, else the call comes back
        bool waits;          // no final report: the wait for one runs out
    };
    const row rows[] = {
        {"SIP/2.0 100 Trying\r\n", false, true},
        {"SIP/2.0 180 Ringing\r\n", false, true},
        {"SIP/2.0 200 OK\r\n", true, false},
        {"SIP/2.0 486 Busy Here\r\n", false, false},
        {"SIP/2.0 503 Service Unavailable\r\n", false, false},
        {"SIP/2.0 603 Decline\r\n", false, false},
        {"", false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.sipfrag[0] ? r.sipfrag : "no NOTIFY");
        // The first row uses the session made by SetUp. Later rows find none, because the release
        // at the end of the row before removed it, and repeat the steps of SetUp.
        if (!session()) {
            // Each row hands the call over again.
            held = established();
            ASSERT_NE(held, nullptr);
            l->current_call = nullptr;
            held->pending_state = 2;
            ASSERT_EQ(klist_push(&l->calls, held), 0);
            l->transfer_mode = 1;
            line_transfer_on_hang_up(l);
            l->state = LS_IDLE;
            auto sent = wire();
            ASSERT_EQ(methods(sent), "REFER");
            refer = std::move(sent[0]);
            g_events.clear();
            // established() left the reaction null, so it has to be installed again or the
            // returned call would not ring the line.
            g_reaction = ring_back;
        }
        accept_refer();
        if (r.sipfrag[0]) {
            // A provisional report keeps the subscription active.
            notify_arrives(r.sipfrag, r.waits ? "active" : "terminated");
            auto answers = wire();
            ASSERT_EQ(methods(answers), r.success ? "200,BYE" : "200");
        }
        if (r.waits) {
            EXPECT_EQ(session()->state, CT_STATE_WAITING_NOTIFY);
            advance_ms(CT_SESSION_NOTIFY_WAIT_MS);
        }
        // The outcome is already settled here while the session object still exists; it leaves the
        // list only after the release time below. The BYE of a successful row was read with the
        // answer to its NOTIFY, so the empty wire checked after the release also shows that no
        // second BYE follows.
        ASSERT_NE(session(), nullptr);
        EXPECT_EQ(session()->state, CT_STATE_RELEASED);
        EXPECT_EQ(session()->first_call, nullptr);
        if (r.success) {
            EXPECT_EQ(l->current_call, nullptr);
        } else {
            EXPECT_EQ(l->current_call, held) << "rung back on the idle line";
            EXPECT_EQ(l->state, LS_LOCAL_RINGING);
        }
        advance_ms(CT_SESSION_RELEASE_MS);
        EXPECT_EQ(l->ct_sessions.count, 0);
        EXPECT_EQ(methods(wire()), "") << "no BYE for a call handed back";
        EXPECT_EQ(timers.items.count, 0);
        // The next row starts without a call.
        if (l->current_call) call_destroy(l->current_call);
        l->state = LS_CONNECTED;
    }
}

// The NOTIFYs of a REFER may name the subscription (";id=" with the
// REFER's CSeq, as baresip sends it): the package still decides. A NOTIFY
// of another package is refused (489) and reaches no session.
TEST_F(transferor, notify_event_package_decides_whatever_its_parameters) {
    struct row {
        const char *event;
        bool refer;
    };
    const row rows[] = {
        {"refer", true},         {"refer;id=5", true}, {"Refer ; id=93809824", true},
        {" REFER\t;id=2", true}, {"referral", false},  {"presence;id=5", false},
    };
    accept_refer();
    for (const row &r : rows) {
        SCOPED_TRACE(r.event);
        if (!session()) {
            held = established();
            ASSERT_NE(held, nullptr);
            l->current_call = nullptr;
            held->pending_state = 2;
            ASSERT_EQ(klist_push(&l->calls, held), 0);
            l->transfer_mode = 1;
            line_transfer_on_hang_up(l);
            l->state = LS_IDLE;
            auto sent = wire();
            ASSERT_EQ(methods(sent), "REFER");
            refer = std::move(sent[0]);
            g_events.clear();
            accept_refer();
        }
        request_arrives("NOTIFY", strf("Event: %s\r\nSubscription-State: terminated\r\n", r.event),
                        "message/sipfrag", "SIP/2.0 200 OK\r\n");
        EXPECT_EQ(methods(wire()), r.refer ? "200,BYE" : "489");
        EXPECT_EQ(session()->state, r.refer ? CT_STATE_RELEASED : CT_STATE_WAITING_NOTIFY);
        if (r.refer) {
            advance_ms(CT_SESSION_RELEASE_MS);
            EXPECT_EQ(l->ct_sessions.count, 0);
        }
    }
}

// Only the party the REFER went to reports on the transfer: a NOTIFY refer
// in another dialog is refused and the session goes on waiting.
TEST_F(transferor, notify_refer_outside_the_transfer_dialog_is_refused) {
    accept_refer();
    const std::string transfer_dialog = call_id;
    call_id = "elsewhere-" + transfer_dialog;
    notify_arrives("SIP/2.0 200 OK\r\n");
    EXPECT_EQ(methods(wire()), "481");
    EXPECT_EQ(session()->state, CT_STATE_WAITING_NOTIFY);
    call_id = transfer_dialog;
    notify_arrives("SIP/2.0 200 OK\r\n");
    EXPECT_EQ(methods(wire()), "200,BYE");
}

// The returned call must not displace the one the user is in: it goes back to l->calls with
// pending_state 2, as before the transfer, and no ring event is raised. The single 200 on the
// wire, read after the release, is the answer to the NOTIFY, so neither call was sent a BYE.
TEST_F(transferor, failed_transfer_keeps_the_users_new_call_and_holds_the_returned_one) {
    accept_refer();
    call *mine = call_create(l); // the user dialled someone else meanwhile
    l->current_call = mine;
    l->state = LS_CONNECTED;
    notify_arrives("SIP/2.0 486 Busy Here\r\n");
    EXPECT_EQ(l->current_call, mine);
    EXPECT_EQ(klist_first(&l->calls), held);
    EXPECT_EQ(held->pending_state, 2);
    const std::vector<int> seen = events();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), LNE_LOCAL_RING), seen.end());
    advance_ms(CT_SESSION_RELEASE_MS);
    EXPECT_EQ(methods(wire()), "200");
    EXPECT_EQ(l->ct_sessions.count, 0);
}

// A final refusal of the REFER ends the session at once, without the wait for a NOTIFY, and the
// idle line gets its call back.
TEST_F(transferor, refused_refer_gives_the_call_back) {
    deliver(answer_to(refer.get(), 403, ""));
    EXPECT_EQ(session()->state, CT_STATE_RELEASED);
    EXPECT_EQ(l->current_call, held);
    advance_ms(CT_SESSION_RELEASE_MS);
    EXPECT_EQ(l->ct_sessions.count, 0);
}

// The peer's BYE has already ended the dialog, so the session must forget first_call at that
// moment; a release that still held it would send a BYE of its own. The timer list must be empty
// at the end, as a timer left there would outlive its session.
TEST_F(transferor, held_party_hanging_up_ends_the_session_without_a_second_bye) {
    accept_refer();
    request_arrives("BYE", "");
    EXPECT_EQ(methods(wire()), "200");
    EXPECT_EQ(session()->state, CT_STATE_RELEASED);
    EXPECT_EQ(session()->first_call, nullptr);
    advance_ms(CT_SESSION_RELEASE_MS);
    EXPECT_EQ(methods(wire()), "");
    EXPECT_EQ(l->ct_sessions.count, 0);
    EXPECT_EQ(timers.items.count, 0);
}

TEST_F(transferor, refer_that_cannot_be_sent_creates_no_session) {
    // The REFER of this row cannot be built: the call has no dialog.
    l->ct_sessions.destroy(klist_pop(&l->ct_sessions));
    call *c = call_create(l);
    c->pending_state = 2;
    ASSERT_EQ(klist_push(&l->calls, c), 0);
    l->transfer_mode = 1;
    line_transfer_on_hang_up(l);
    EXPECT_EQ(l->ct_sessions.count, 0);
    // The failure costs the user nothing: the call stays in the list it was in, and transfer mode
    // is left all the same.
    EXPECT_EQ(klist_first(&l->calls), c);
    EXPECT_EQ(l->transfer_mode, 0);
    EXPECT_EQ(methods(wire()), "");
}

// --- Transferee ---------------------------------------------------------------------

class transferee : public transfer {
  protected:
    osip_message_ptr invite; // the INVITE to the target
    // Borrowed from the session's second_call. After a successful transfer the same object is the
    // line's current call.
    call *target = nullptr;

    // Takes the complete Refer-To value, angle brackets included. The REFER is accepted with 202
    // before the INVITE leaves, and the call with the referring party stays the line's current one
    // until the target has answered.
    void refer_arrives(const std::string &refer_to) {
        request_arrives("REFER", "Refer-To: " + refer_to + "\r\n");
        auto sent = wire();
        ASSERT_EQ(methods(sent), "202,INVITE");
        invite = std::move(sent[1]);
        ASSERT_NE(session(), nullptr);
        EXPECT_EQ(session()->state, CT_STATE_CONNECTING);
        EXPECT_EQ(session()->first_call, held);
        target = session()->second_call;
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(l->current_call, held);
    }
};

TEST_F(transferee, refer_with_replaces_calls_the_target_replacing_that_dialog) {
    refer_arrives(strf(
        "<sip:3003@127.0.0.1:%d?Replaces=abc%%40h%%3Bto-tag%%3Dt1%%3Bfrom-tag%%3Df1>", peer_port));
    EXPECT_EQ(std::string(invite->req_uri->username), "3003");
    EXPECT_EQ(header_of(invite.get(), "replaces"), "abc@h;to-tag=t1;from-tag=f1");
    // The target answers: NOTIFY 200 to the referring party, ACK, the new
    // call is the line's, and the old one gets BYE two seconds later.
    // The ringing is reported once, the subscription still active.
    deliver(answer_to(invite.get(), 180, "tt"));
    EXPECT_EQ(session()->state, CT_STATE_REMOTE_RINGING);
    deliver(answer_to(invite.get(), 180, "tt"));
    auto ringing = wire();
    ASSERT_EQ(methods(ringing), "NOTIFY");
    EXPECT_EQ(body_of(ringing[0].get()), "SIP/2.0 180 Ringing\r\n");
    EXPECT_EQ(header_of(ringing[0].get(), "subscription-state"), "active;expires=60");
    deliver(answer_to(invite.get(), 200, "tt", "", "application/sdp", sdp_with("127.0.0.3", "")));
    auto sent = wire();
    ASSERT_EQ(methods(sent), "ACK,NOTIFY"); // the ACK leaves outside any transaction
    EXPECT_EQ(body_of(sent[1].get()), "SIP/2.0 200 OK\r\n");
    EXPECT_EQ(header_of(sent[1].get(), "event"), "refer");
    EXPECT_EQ(header_of(sent[1].get(), "subscription-state"), "terminated");
    EXPECT_EQ(l->current_call, target);
    const std::vector<int> seen = events();
    EXPECT_NE(std::find(seen.begin(), seen.end(), LNE_RETRIEVE), seen.end());
    advance_ms(CT_SESSION_RELEASE_MS);
    auto later = wire();
    ASSERT_EQ(methods(later), "BYE");
    EXPECT_EQ(std::string(later[0]->call_id->number) +
                  (later[0]->call_id->host ? std::string("@") + later[0]->call_id->host : ""),
              call_id);
    EXPECT_EQ(l->ct_sessions.count, 0);
    EXPECT_EQ(l->current_call, target);
}

// A REFER that would ring this device (the account's number at its own
// address and SIP port), or one in a dialog nobody answered yet, is
// refused with 403: no session, no INVITE.
TEST_F(transferee, refer_to_this_device_or_in_an_early_dialog_is_refused) {
    const std::string targets[] = {
        strf("<sip:1001@127.0.0.1:%d>", sip_port), // the advertised address
        "<sip:1001@LocalHost>",                    // loopback on the SIP port (5060 here)
        "<sip:1001@127.0.0.2:5060>",
    };
    for (const std::string &target : targets) {
        SCOPED_TRACE(target);
        request_arrives("REFER", "Refer-To: " + target + "\r\n");
        EXPECT_EQ(methods(wire()), "403");
        EXPECT_EQ(session(), nullptr);
    }
    held->dialog->state = DIALOG_EARLY;
    request_arrives("REFER", "Refer-To: <" + peer_uri("3003") + ">\r\n");
    EXPECT_EQ(methods(wire()), "403");
    EXPECT_EQ(session(), nullptr);
    held->dialog->state = DIALOG_CONFIRMED;
    // Another port of this host is another device.
    refer_arrives(strf("<sip:1001@127.0.0.1:%d>", peer_port));
}

// The INVITE to the target names who referred it when the REFER did (in
// either form of the header), and nobody when it did not.
TEST_F(transferee, invite_to_the_target_carries_the_referred_by) {
    const struct {
        const char *header;
        const char *carried;
    } cases[] = {
        {"Referred-By: <sip:2001@127.0.0.1>\r\n", "<sip:2001@127.0.0.1>"},
        {"b: \"Alice\" <sip:2001@127.0.0.1>\r\n", "\"Alice\" <sip:2001@127.0.0.1>"},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header);
        request_arrives("REFER", "Refer-To: <" + peer_uri("3003") + ">\r\n" + c.header);
        auto sent = wire();
        ASSERT_EQ(methods(sent), "202,INVITE");
        EXPECT_EQ(header_of(sent[1].get(), "referred-by"), c.carried);
        // The target refuses: the call stays, ready for the next REFER.
        deliver(answer_to(sent[1].get(), 486, "tt"));
        (void)wire();
        advance_ms(CT_SESSION_RELEASE_MS);
        (void)wire();
        ASSERT_EQ(l->ct_sessions.count, 0);
    }
}

// The referring party hears the target's own refusal.
TEST_F(transferee, refused_target_reports_its_status_and_keeps_the_call) {
    refer_arrives("<" + peer_uri("3003") + ">");
    deliver(answer_to(invite.get(), 404, "tt"));
    auto sent = wire();
    ASSERT_EQ(methods(sent), "ACK,NOTIFY");
    EXPECT_EQ(body_of(sent[1].get()), "SIP/2.0 404 Not Found\r\n");
    EXPECT_EQ(header_of(sent[1].get(), "subscription-state"), "terminated");
    EXPECT_EQ(l->current_call, held);
    EXPECT_EQ(session()->second_call, nullptr);
    advance_ms(CT_SESSION_RELEASE_MS);
    EXPECT_EQ(methods(wire()), "") << "no BYE for the call that stays";
    EXPECT_EQ(l->ct_sessions.count, 0);
    EXPECT_EQ(l->current_call, held);
}

TEST_F(transferee, unanswered_invite_reaches_the_session) {
    // Must come before the REFER, since the INVITE transaction takes its timer values when it is
    // created.
    set_osip_timer_value(20, 40, 150, 150); // the INVITE gives up quickly
    refer_arrives("<" + peer_uri("3003") + ">");
    // The stack's transaction timers run on real time, not on g_now, so this loop really sleeps:
    // at most 500 rounds of 10 ms, about five seconds. It stops as soon as the session leaves
    // CT_STATE_CONNECTING, and the check after it tells a result from a loop that ran out.
    for (int i = 0; i < 500 && session()->state == CT_STATE_CONNECTING; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        osip_timers_ict_execute(p.osip);
        run_stack();
        (void)wire();
    }
    EXPECT_EQ(session()->state, CT_STATE_RELEASED);
    EXPECT_EQ(session()->second_call, nullptr);
    EXPECT_EQ(l->current_call, held);
    advance_ms(CT_SESSION_RELEASE_MS);
    EXPECT_EQ(l->ct_sessions.count, 0);
}

// Both calls end at once: the BYE is answered with 200 and the INVITE still pending is cancelled.
// The release then finds no call to end and sends nothing.
TEST_F(transferee, referring_party_hanging_up_cancels_the_target) {
    refer_arrives("<" + peer_uri("3003") + ">");
    request_arrives("BYE", "");
    EXPECT_EQ(l->current_call, nullptr) << "the line ended its call";
    EXPECT_EQ(session()->first_call, nullptr);
    EXPECT_EQ(session()->second_call, nullptr);
    EXPECT_EQ(methods(wire()), "200,CANCEL");
    advance_ms(CT_SESSION_RELEASE_MS);
    EXPECT_EQ(methods(wire()), "");
    EXPECT_EQ(l->ct_sessions.count, 0);
}

// Here the peer has not hung up, so it is still owed a BYE. The line loses the call at once and
// the INVITE is cancelled, but the session keeps the first call and sends its BYE only when the
// release time has passed.
TEST_F(transferee, user_hanging_up_hands_the_call_to_the_session) {
    refer_arrives("<" + peer_uri("3003") + ">");
    ASSERT_EQ(ct_session_hang_up_first_call(l), 0);
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(methods(wire()), "CANCEL");
    advance_ms(CT_SESSION_RELEASE_MS);
    EXPECT_EQ(methods(wire()), "BYE");
    EXPECT_EQ(l->ct_sessions.count, 0);
}

// The first REFER fails for want of a Refer-To and must leave no trace, as a proper one is
// accepted right after it. The third arrives while that transfer runs; it gets 400 and adds no
// second session.
TEST_F(transferee, refer_on_a_call_being_transferred_or_without_refer_to_is_refused) {
    request_arrives("REFER", "");
    EXPECT_EQ(methods(wire()), "400");
    refer_arrives("<" + peer_uri("3003") + ">");
    request_arrives("REFER", "Refer-To: <" + peer_uri("4004") + ">\r\n");
    EXPECT_EQ(methods(wire()), "400");
    EXPECT_EQ(l->ct_sessions.count, 1);
}

// Calls can be destroyed from outside while a session points to them. Each destruction must clear
// the matching pointer, or the event posted below would reach freed memory.
TEST_F(transferee, destroyed_calls_leave_no_pointer_in_the_session) {
    refer_arrives("<" + peer_uri("3003") + ">");
    ct_session *s = session();
    call_destroy(held); // as a line handler ending it would
    EXPECT_EQ(s->first_call, nullptr);
    EXPECT_EQ(l->current_call, nullptr);
    call_destroy(target);
    EXPECT_EQ(s->second_call, nullptr);
    // Events after that end the session without touching the calls.
    EXPECT_EQ(ct_session_post(s, CT_EVENT_REMOTE_FAILED), 0);
    EXPECT_EQ(s->state, CT_STATE_RELEASED);
    advance_ms(CT_SESSION_RELEASE_MS);
    EXPECT_EQ(l->ct_sessions.count, 0);
}

TEST_F(transferee, line_destroyed_with_a_session_and_its_timer_armed) {
    refer_arrives("<" + peer_uri("3003") + ">");
    deliver(answer_to(invite.get(), 486, "tt"));
    (void)wire();
    // The refused target has put the session into its release wait, so exactly one timer is still
    // armed when the test body ends.
    EXPECT_EQ(timers.items.count, 1); // the release
    // The fixture's tear-down destroys the line: the session's timer goes
    // with it (ASan shows any use after).
}

} // namespace
