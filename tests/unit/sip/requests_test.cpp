// Requests from the far end on server transactions of the real stack: the
// stack parses the bytes, runs the handler, and the answer goes out through
// the stack's send callback.
#include "sip/requests.h"

#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "line/state.h"
#include "model/events.h"
#include "sip/callback.h"

using namespace modeltest;

namespace {

// Kept outside the fixture because record_event is a free function with no object to write to;
// SetUp empties it for each test.
std::vector<int> g_events;
// Takes the place of the real state change: the event is noted and the line stays as it is. Tests
// using it see what the handler asked for, not what the line would do.
int record_event(line *, int event) {
    g_events.push_back(event);
    return 0;
}

class requests : public model_fixture {
  protected:
    sip_socket_loop sip_socket;
    line *l = nullptr;

    void SetUp() override {
        model_fixture::SetUp();
        g_events.clear();
        wire_upcalls([](upcall_ops &ops) {
            ops.line_ui_send = record_ui;
            ops.line_change_state = record_event;
        });
        ASSERT_TRUE(sip_socket.attach(&p));
        ASSERT_EQ(phone_set_callback(&p), 0);
        group *g = add_group();
        add_alias(g, 1, "1001");
        l = add_line(g, 1, LS_CONNECTED);
    }
    void TearDown() override { model_fixture::TearDown(); }
    // The status lines of what the stack sent.
    std::vector<std::string> sent() const { return sent_first_lines(log_lines()); }

    // A call placed by this side to 2002 and answered: its dialog as caller.
    call *answered_call(const std::string &call_id, bool pending) {
        // pending is handed on to add_call() and decides whether the call becomes a pending one or
        // the line's current one.
        call *c = add_call(l, pending);
        osip_message_ptr ok =
            sip({"SIP/2.0 200 OK", "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK" + call_id,
                 "From: <sip:1001@127.0.0.1>;tag=local", "To: <sip:2002@127.0.0.2>;tag=far",
                 "Call-ID: " + call_id, "CSeq: 1 INVITE", "Contact: <sip:2002@127.0.0.2>",
                 "Content-Length: 0"});
        // For the caller's side, the From tag "local" of the 200 becomes the local tag and the To
        // tag "far" the remote one. bye_arrives() sends them swapped, as the far end would, and
        // that is how its BYE fits this dialog.
        EXPECT_EQ(osip_dialog_init_as_uac(&c->dialog, ok.get()), 0);
        return c;
    }
    // The far end's BYE arrives and the stack runs its server transaction.
    void bye_arrives(const std::string &call_id, const std::string &branch) {
        // Give each BYE its own branch: a repeated one would stand for a retransmission and not
        // for a new request.
        std::string text = "BYE sip:1001@127.0.0.1 SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK" +
                           branch +
                           "\r\n"
                           "From: <sip:2002@127.0.0.2>;tag=far\r\n"
                           "To: <sip:1001@127.0.0.1>;tag=local\r\n"
                           "Call-ID: " +
                           call_id + "\r\nCSeq: 2 BYE\r\nContent-Length: 0\r\n\r\n";
        osip_event_t *evt = osip_parse(text.data(), text.size());
        ASSERT_NE(evt, nullptr);
        osip_transaction_t *tr = nullptr;
        ASSERT_EQ(osip_transaction_init(&tr, NIST, p.osip, evt->sip), 0);
        // Adding the event only queues it. No stack loop runs in this test, so the queue is worked
        // off by the calls that follow.
        ASSERT_EQ(osip_transaction_add_event(tr, evt), 0);
        osip_nist_execute(p.osip); // the handler answers
        osip_nist_execute(p.osip); // the answer goes out
    }
};

} // namespace

TEST_F(requests, bye_for_the_current_call_ends_it_through_the_line) {
    answered_call("bye-1", false);
    bye_arrives("bye-1", "b1");
    EXPECT_EQ(sent(), (std::vector<std::string>{"SIP/2.0 200 OK"}));
    EXPECT_EQ(g_events, (std::vector<int>{LNE_CALL_END}));
}

TEST_F(requests, bye_without_a_call_is_481_or_200_in_pmode_1) {
    answered_call("bye-2", false);
    bye_arrives("other", "b2");
    // The same unmatched BYE is sent in both modes; only this setting differs, so it alone
    // accounts for 481 turning into 200.
    gi_pmode = 1;
    bye_arrives("other", "b3");
    EXPECT_EQ(sent(), (std::vector<std::string>{"SIP/2.0 481 Call/Transaction Does Not Exist",
                                                "SIP/2.0 200 OK"}));
    EXPECT_TRUE(g_events.empty());
    // A BYE with a foreign Call-ID must not touch the call that is up.
    EXPECT_NE(l->current_call, nullptr);
}

TEST_F(requests, bye_for_a_pending_call_releases_it_unless_held_here) {
    answered_call("bye-3", true);
    l->state = LS_HOLDING; // the held call's release is the line's
    bye_arrives("bye-3", "b4");
    // The BYE was answered with 200 and a refresh was sent, but the held call is still in the
    // list. Once the line is connected, the next BYE takes the count from 1 to 0.
    EXPECT_EQ(l->calls.count, 1);
    l->state = LS_CONNECTED;
    bye_arrives("bye-3", "b5");
    EXPECT_EQ(l->calls.count, 0);
    EXPECT_EQ(sent(), (std::vector<std::string>{"SIP/2.0 200 OK", "SIP/2.0 200 OK"}));
    EXPECT_EQ(g_events, (std::vector<int>{LNE_REFRESH, LNE_REFRESH}));
}

TEST_F(requests, the_far_ends_bye_leaves_the_line_in_call_end_without_its_call) {
    // Wired again without record_event, so that the event drives the line's real state change, and
    // the state and current_call can be checked.
    wire_upcalls([](upcall_ops &ops) { ops.line_ui_send = record_ui; });
    answered_call("bye-4", false)->start_time = time(nullptr);
    bye_arrives("bye-4", "b6");
    EXPECT_EQ(l->state, LS_CALL_END);
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(sent(), (std::vector<std::string>{"SIP/2.0 200 OK"}));
}
