// Calls in, seen on the wire: the line handlers' call actions through the
// real stack and transport to a loopback peer.
#include <string>

#include <gtest/gtest.h>

#include "../sip/call_fixture.h"
#include "line/state.h"
#include "model/call.h"

namespace {

class incoming_wire : public calltest::call_wire {
  protected:
    // An incoming call from the peer's 2002, answered long ago: its dialog
    // as callee, on the account of the line.
    call *established_call() {
        call *c = call_create(l);
        const std::string from = "<" + peer_uri() + ">;tag=far";
        osip_message_ptr invite =
            calltest::sip({"INVITE sip:1001@127.0.0.1 SIP/2.0",
                           strf("Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKin1", peer_port),
                           "From: " + from, "To: <sip:1001@127.0.0.1>", "Call-ID: in-1",
                           "CSeq: 1 INVITE", "Contact: <" + peer_uri() + ">", "Content-Length: 0"});
        osip_message_ptr ok = calltest::sip(
            {"SIP/2.0 200 OK", strf("Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKin1", peer_port),
             "From: " + from, "To: <sip:1001@127.0.0.1>;tag=near", "Call-ID: in-1",
             "CSeq: 1 INVITE", "Content-Length: 0"});
        EXPECT_EQ(osip_dialog_init_as_uas(&c->dialog, invite.get(), ok.get()), 0);
        c->alias = a;
        c->contact = ct;
        ct->active_calls++;
        c->start_time = time(nullptr) - 60;
        l->current_call = c;
        return c;
    }
};

} // namespace

// The remote party took its held call back while the handset was down and
// the line rings for it; the user hangs up instead of lifting. The INVITE
// of that call was answered long ago, so the call ends with BYE (a 486
// would go to a finished transaction and leave the session up).
TEST_F(incoming_wire, a_call_not_taken_back_from_hold_ends_with_bye) {
    for (int event : {LUE_HOOK_OFF, LNE_LOCAL_TIMEOUT}) {
        SCOPED_TRACE(line_event_name(event));
        established_call();
        l->state = LS_IDLE;
        (void)line_state_post(l, LNE_RETRIEVE);
        ASSERT_EQ(l->state, LS_RETRIEVING);
        (void)line_state_post(l, event);
        EXPECT_EQ(l->state, LS_IDLE);
        EXPECT_EQ(l->current_call, nullptr);
        std::vector<osip_message_ptr> sent = wire();
        ASSERT_EQ(methods(sent), "BYE");
        EXPECT_STREQ(sent[0]->call_id->number, "in-1");
        EXPECT_STREQ(calltest::from_tag_of(sent[0].get()), "near");
        EXPECT_STREQ(calltest::to_tag_of(sent[0].get()), "far");
        EXPECT_EQ(ct->active_calls, 0);
    }
}
