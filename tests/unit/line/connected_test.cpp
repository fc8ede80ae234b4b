// A connected call on a line driven by UI commands through the real line
// handlers, with the real stack and transport to a loopback peer and a
// stand-in media client: hold and retrieve, hook-flash to a second call or
// to a waiting one and back, picking a waiting call by identity, the local
// three-party conference, the fax tone switching to T.38, the dispatch
// commands, the transfer key and its timer, and a call handed back after a
// failed transfer. What is checked is what leaves the daemon: the UI texts,
// the SIP requests on the wire and the requests to the media client.
#include <cstring>
#include <string>
#include <vector>

#include "line/handlers.h"
#include "line/state.h"
#include "line_wire_fixture.h"
#include "model/call.h"
#include "model/ct_session.h"
#include "model/events.h"
#include "runtime/ktimer.h"
#include "ui/ccp.h"
#include "ui/uitrans.h"

using namespace linetest;

namespace {

using texts = std::vector<std::string>;

using connected_line = line_wire;

} // namespace

TEST_F(connected_line, hold_and_retrieve) {
    call *c = call_out("2002", "tp");
    ASSERT_NE(c, nullptr);
    ui(":hold");
    EXPECT_EQ(l->state, LS_HOLDING);
    EXPECT_EQ(ui_sent(), (texts{"LED:ON", "display HOLDING", "ss"}));
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(pending(), (std::vector<call *>{c}));
    EXPECT_EQ(c->pending_state, 2);
    EXPECT_EQ(fake.enables, (std::vector<int>{MG_ENABLE_OFF}));
    osip_message_ptr hold = sent_invite();
    ASSERT_TRUE(hold);
    EXPECT_TRUE(holds(hold.get()));
    peer_answers(hold.get());

    ui(":hold");
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, c);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(ui_sent(), (texts{"ss", "callstate 2002,,0", "SCRI", "LED:OFF"}));
    EXPECT_EQ(fake.enables, (std::vector<int>{MG_ENABLE_OFF, MG_ENABLE_ON}));
    osip_message_ptr resume = sent_invite();
    ASSERT_TRUE(resume);
    EXPECT_FALSE(holds(resume.get()));
    peer_answers(resume.get());

    // A channel that cannot be stopped: no hold, the call stays connected.
    fake.fail_enable_value = MG_ENABLE_OFF;
    (void)wire();
    ui(":hold");
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, c);
    EXPECT_TRUE(ui_sent().empty());
    EXPECT_TRUE(wire().empty());

    // CCP: the held number goes with the HOLDING state.
    fake.fail_enable_value = -1;
    gi_old_ui = 2;
    ui(":hold");
    EXPECT_EQ(l->state, LS_HOLDING);
    EXPECT_EQ(ui_sent(), (texts{"STATE CCP/1.0\nphone-state: HOLDING\nnumber: 2002\n\n"}));
}

TEST_F(connected_line, hook_flash_takes_the_waiting_call_and_toggles_between_the_two) {
    call *first = call_out("2002", "tp");
    ASSERT_NE(first, nullptr);
    call *second = call_waiting("3003", ct);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(ui_sent(), (texts{"callstate 2002,,0", "SCRI 3003 pending", "LED:ON"}));

    // The first call is held; with the waiting call that makes the limit
    // of two, and the follow-up flash in DIAL answers the waiting call, no
    // dial tone between.
    ui("hf");
    EXPECT_EQ(l->state, LS_DIAL);
    osip_message_ptr hold = sent_invite();
    ASSERT_TRUE(hold);
    EXPECT_TRUE(holds(hold.get()));
    EXPECT_EQ(call_id_of(hold.get()), first->dialog->call_id);
    EXPECT_TRUE(ui_sent().empty());
    advance_ms(0);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, second);
    EXPECT_EQ(pending(), (std::vector<call *>{first}));
    EXPECT_EQ(ui_sent(), (texts{"ss", "callstate 3003,,0", "SCRI 2002 pending", "LED:ON"}));
    peer_answers(hold.get());
    (void)wire();

    // Flash again: the answered call is held and the first one resumed.
    ui("hf");
    osip_message_ptr hold2 = sent_invite();
    ASSERT_TRUE(hold2);
    EXPECT_TRUE(holds(hold2.get()));
    EXPECT_EQ(call_id_of(hold2.get()), "waiting-3003");
    EXPECT_STREQ(to_tag_of(hold2.get()), "far-3003");
    advance_ms(0);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, first);
    EXPECT_EQ(pending(), (std::vector<call *>{second}));
    EXPECT_EQ(second->pending_state, 2);
    osip_message_ptr resume = sent_invite();
    ASSERT_TRUE(resume);
    EXPECT_FALSE(holds(resume.get()));
    EXPECT_EQ(call_id_of(resume.get()), first->dialog->call_id);
    EXPECT_EQ(ui_sent(), (texts{"ss", "callstate 2002,,0", "SCRI 3003 pending", "LED:ON"}));
}

TEST_F(connected_line, hook_flash_alone_gives_dial_tone_for_a_second_call) {
    call *first = call_out("2002", "tp");
    ASSERT_NE(first, nullptr);
    ui("hf");
    EXPECT_EQ(l->state, LS_DIAL);
    EXPECT_EQ(ui_sent(), (texts{"LED:ON", "dial", "dl"}));
    EXPECT_EQ(l->flash_hold, 1);
    EXPECT_FALSE(armed_with(line_hook_flash_timer));
    peer_answers(sent_invite().get());
    (void)wire();

    // The second number places a second call; the first one stays held.
    ui(peer_uri("3003"));
    EXPECT_EQ(l->state, LS_DIALING);
    osip_message_ptr invite = sent_invite();
    ASSERT_TRUE(invite);
    EXPECT_NE(call_id_of(invite.get()), first->dialog->call_id);
    EXPECT_EQ(pending(), (std::vector<call *>{first}));
}

TEST_F(connected_line, a_flash_with_a_line_number_picks_the_call_of_that_identity) {
    gi_pending_lbc = 1;
    gi_mul_num = 1;
    call *first = call_out("2002", "tp"); // on identity 1 (1001)
    ASSERT_NE(first, nullptr);
    call *other = call_waiting("3003", ct2); // for identity 2 (1002)
    call *same = call_waiting("4004", ct);   // another for identity 1
    (void)ui_sent();

    // "hf3": no third identity; nothing is held.
    (void)wire();
    ui("hf3");
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, first);
    EXPECT_TRUE(wire().empty());

    // "hf2": the call of identity 2 is taken, though it is not first.
    ui("hf2");
    EXPECT_EQ(l->state, LS_DIAL);
    osip_message_ptr hold = sent_invite();
    ASSERT_TRUE(hold);
    EXPECT_TRUE(holds(hold.get()));
    advance_ms(0);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, other);
    EXPECT_EQ(l->pending_pick, 0);
    EXPECT_EQ(pending(), (std::vector<call *>{same, first}));
}

TEST_F(connected_line, a_local_conference_joins_the_held_and_the_current_call) {
    call *held = call_out("2002", "tp");
    ASSERT_NE(held, nullptr);
    ui(":hold");
    peer_answers(sent_invite().get());
    (void)wire();
    // Digits while holding place the second call.
    ui(peer_uri("3003"));
    EXPECT_EQ(l->state, LS_DIALING);
    osip_message_ptr invite = sent_invite();
    ASSERT_TRUE(invite);
    peer_answers(invite.get(), "tq");
    EXPECT_EQ(methods(wire()), "ACK");
    ASSERT_EQ(l->state, LS_CONNECTED);
    call *current = l->current_call;
    ASSERT_NE(current, held);
    (void)ui_sent();

    fake.enables.clear();
    ui(":conf");
    EXPECT_EQ(l->state, LS_LOCAL_CONF);
    EXPECT_EQ(ui_sent(), (texts{"CONF(3003,2002)"}));
    // Both channels into the line's mix: the current one, then the held
    // one as it is resumed.
    EXPECT_EQ(fake.enables,
              (std::vector<int>{MG_ENABLE_OFF, MG_ENABLE_CONF, MG_ENABLE_OFF, MG_ENABLE_CONF}));
    osip_message_ptr join = sent_invite();
    ASSERT_TRUE(join);
    EXPECT_EQ(call_id_of(join.get()), held->dialog->call_id);
    EXPECT_FALSE(holds(join.get()));
    EXPECT_EQ(l->current_call, current);
    EXPECT_EQ(current->pending_state, 4);
    EXPECT_EQ(held->pending_state, 4);
    peer_answers(join.get());
    (void)wire();

    // The current party leaves: the other is the call now.
    (void)line_change_state(l, LNE_CALL_END);
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, held);
    EXPECT_EQ(held->pending_state, 0);
    EXPECT_TRUE(pending().empty());
    texts shown = ui_sent();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].rfind("CDR O 3003 \"\" ", 0), 0u) << shown[0];
    EXPECT_EQ(shown[1], "callstate 2002,,0");
}

TEST_F(connected_line, hanging_up_a_conference_ends_both_calls) {
    call *held = call_out("2002", "tp");
    ASSERT_NE(held, nullptr);
    ui(":hold");
    peer_answers(sent_invite().get());
    (void)wire();
    ui(peer_uri("3003"));
    peer_answers(sent_invite().get(), "tq");
    (void)wire();
    ui(":conf");
    peer_answers(sent_invite().get());
    (void)wire();
    (void)ui_sent();

    ui("hu");
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(methods(wire()), "BYE,BYE");
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_TRUE(pending().empty());
    texts shown = ui_sent();
    ASSERT_EQ(shown.size(), 5u);
    EXPECT_EQ(shown[0].rfind("CDR O 3003 ", 0), 0u) << shown[0];
    EXPECT_EQ(shown[1], "idle");
    EXPECT_EQ(shown[4].rfind("CDR O 2002 ", 0), 0u) << shown[4];
    EXPECT_EQ(ct->active_calls, 0);
}

TEST_F(connected_line, a_conference_needs_an_answered_second_call) {
    call *c = call_out("2002", "tp");
    ASSERT_NE(c, nullptr);
    for (bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "a waiting call first" : "nobody else");
        if (waiting) call_waiting("3003", ct);
        (void)ui_sent();
        (void)wire();
        fake.enables.clear();
        ui(":conf");
        EXPECT_EQ(l->state, LS_CONNECTED);
        EXPECT_TRUE(ui_sent().empty());
        EXPECT_TRUE(fake.enables.empty());
        EXPECT_TRUE(wire().empty());
    }
}

TEST_F(connected_line, the_fax_tone_switches_the_call_to_t38) {
    call *c = call_out("2002", "tp");
    ASSERT_NE(c, nullptr);
    // Without T.38 on the line the tone changes nothing.
    ui("ced");
    EXPECT_TRUE(wire().empty());
    EXPECT_TRUE(fake.enables.empty());

    l->t38_enabled = 1;
    fake.infos.clear();
    ui("ced");
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(fake.enables, (std::vector<int>{MG_ENABLE_OFF}));
    osip_message_ptr offer = sent_invite();
    ASSERT_TRUE(offer);
    EXPECT_TRUE(has_line(body_of(offer.get()), "m=image 40000 udptl t38")) << body_of(offer.get());
    deliver(answer_to(offer.get(), 200, "tp", "", "application/sdp",
                      media_test::read_sdp("t38_reoffer.sdp")));
    EXPECT_EQ(methods(wire()), "ACK");
    ASSERT_EQ(fake.infos.size(), 1u);
    ASSERT_TRUE(fake.infos[0].format.has_value());
    EXPECT_EQ(fake.infos[0].format->name, "t38fax");
    EXPECT_EQ(media_test::endpoint_text(fake.infos[0].endpoint[2]), "192.0.2.40:40000");
    EXPECT_EQ(fake.enables, (std::vector<int>{MG_ENABLE_OFF, MG_ENABLE_ON}));
    EXPECT_EQ(c->t38_active, 0);
}

TEST_F(connected_line, dispatch_commands_decide_about_the_waiting_call) {
    gi_dispatch = 1;
    call *c = call_out("2002", "tp");
    ASSERT_NE(c, nullptr);

    // 1: answered and parked on hold; the current call stays.
    call *w = call_waiting("3003", ct);
    (void)ui_sent();
    (void)wire();
    ui("DISPATCH 1");
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, c);
    EXPECT_EQ(pending(), (std::vector<call *>{w}));
    EXPECT_EQ(w->pending_state, 2);
    EXPECT_NE(w->start_time, 0);
    osip_message_ptr hold = sent_invite();
    ASSERT_TRUE(hold);
    EXPECT_EQ(call_id_of(hold.get()), "waiting-3003");
    EXPECT_TRUE(holds(hold.get()));
    peer_answers(hold.get());
    EXPECT_EQ(ui_sent(), (texts{"callstate 2002,,0", "SCRI 3003 pending", "LED:ON"}));

    // With a held call first, the commands that would answer leave all as it is.
    (void)wire();
    for (const char *command : {"DISPATCH 1", "DISPATCH 2", "DISPATCH 4", "DISPATCH 5"}) {
        SCOPED_TRACE(command);
        ui(command);
        EXPECT_EQ(l->state, LS_CONNECTED);
        EXPECT_EQ(l->current_call, c);
        EXPECT_EQ(pending(), (std::vector<call *>{w}));
        EXPECT_TRUE(wire().empty());
    }
    (void)ui_sent();

    // 2: refused; it ends and the list is as before.
    call *refused = call_waiting("4004", ct);
    klist_remove_get(&l->calls, refused, klist_ptr_cmp);
    klist_push(&l->calls, refused); // the waiting call first
    const int before = ct->active_calls;
    ui("DISPATCH 2");
    EXPECT_EQ(pending(), (std::vector<call *>{w}));
    EXPECT_EQ(ct->active_calls, before - 1);
    EXPECT_EQ(l->current_call, c);

    // 5: the current call is held, the waiting one answered.
    call *next = call_waiting("5005", ct);
    klist_remove_get(&l->calls, next, klist_ptr_cmp);
    klist_push(&l->calls, next);
    (void)wire();
    ui("DISPATCH 5");
    EXPECT_EQ(l->current_call, next);
    EXPECT_EQ(pending(), (std::vector<call *>{w, c}));
    EXPECT_EQ(c->pending_state, 2);
    osip_message_ptr hold_current = sent_invite();
    ASSERT_TRUE(hold_current);
    EXPECT_EQ(call_id_of(hold_current.get()), c->dialog->call_id);
    peer_answers(hold_current.get());

    // 4: the current call is hung up and the waiting one answered.
    call *last = call_waiting("6006", ct);
    klist_remove_get(&l->calls, last, klist_ptr_cmp);
    klist_push(&l->calls, last);
    (void)wire();
    ui("DISPATCH 4");
    EXPECT_EQ(l->current_call, last);
    EXPECT_EQ(pending(), (std::vector<call *>{w, c}));
    EXPECT_EQ(methods(wire()), "BYE");

    // 3: it keeps waiting; the call state is shown again.
    (void)ui_sent();
    ui("DISPATCH 3");
    texts shown = ui_sent();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0], "callstate 6006,,0");
}

TEST_F(connected_line, a_waiting_call_whose_hold_fails_after_dispatch_1_stays_aside) {
    gi_dispatch = 1;
    call *c = call_out("2002", "tp");
    ASSERT_NE(c, nullptr);
    call *w = call_waiting("3003", ct);
    fake.fail_enable_value = MG_ENABLE_OFF; // the hold cannot stop its channel
    (void)wire();
    ui("DISPATCH 1");
    EXPECT_EQ(l->current_call, c);
    EXPECT_EQ(pending(), (std::vector<call *>{w}));
    EXPECT_EQ(w->pending_state, 2);
    EXPECT_TRUE(wire().empty());
}

TEST_F(connected_line, the_transfer_key_holds_the_call_and_takes_the_target) {
    call *held = call_out("2002", "tp");
    ASSERT_NE(held, nullptr);
    ui(":transfer");
    EXPECT_EQ(l->state, LS_CT_DIAL);
    EXPECT_EQ(l->transfer_mode, 1);
    EXPECT_EQ(ui_sent(), (texts{"LED:ON", "dial", "dl"}));
    osip_message_ptr hold = sent_invite();
    ASSERT_TRUE(hold);
    EXPECT_TRUE(holds(hold.get()));
    peer_answers(hold.get());
    (void)wire();

    // ":transfer" again gives it up and resumes the call.
    ui(":transfer");
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, held);
    EXPECT_EQ(l->transfer_mode, 0);
    EXPECT_EQ(ui_sent(), (texts{"ss", "callstate 2002,,0", "SCRI", "LED:OFF"}));
    peer_answers(sent_invite().get());
    (void)wire();

    // The target, typed with its "#": two seconds to hang up for a blind
    // transfer, else the target is called.
    ui(":transfer");
    peer_answers(sent_invite().get());
    (void)wire();
    (void)ui_sent();
    ui("3003#");
    EXPECT_EQ(l->state, LS_CT_WAITING);
    EXPECT_EQ(*l->transfer_target, "3003");
    EXPECT_EQ(ui_sent(), (texts{"ss", "display HANGUP FOR BLNDXFR"}));
    EXPECT_TRUE(armed_with(line_ct_waiting_timeout));
    advance_ms(2000);
    EXPECT_EQ(l->state, LS_DIALING);
    EXPECT_EQ(ui_sent(), (texts{"ss", "display CONNECTING 3003"}));
    osip_message_ptr consult = sent_invite();
    ASSERT_TRUE(consult);
    EXPECT_STREQ(consult->req_uri->username, "3003");
    EXPECT_EQ(pending(), (std::vector<call *>{held}));
    EXPECT_EQ(l->transfer_mode, 1);
}

TEST_F(connected_line, leaving_ct_waiting_ends_its_timer) {
    call *held = call_out("2002", "tp");
    ASSERT_NE(held, nullptr);
    ui(":transfer");
    peer_answers(sent_invite().get());
    ui("3003");
    ASSERT_TRUE(armed_with(line_ct_waiting_timeout));
    // Hung up at once: a blind transfer. The held party is asked to call
    // 3003 and a transfer session takes the held call.
    ui("hu");
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_FALSE(armed_with(line_ct_waiting_timeout));
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(l->ct_sessions.count, 1);
    EXPECT_EQ(l->transfer_mode, 0);
    auto sent = wire();
    osip_message_t *refer = nullptr;
    for (auto &m : sent)
        if (m && MSG_IS_REQUEST(m.get()) && std::strcmp(m->sip_method, "REFER") == 0)
            refer = m.get();
    ASSERT_NE(refer, nullptr) << methods(sent);
    EXPECT_EQ(call_id_of(refer), held->dialog->call_id);
    osip_header_t *refer_to = nullptr;
    ASSERT_GE(osip_message_header_get_byname(refer, "refer-to", 0, &refer_to), 0);
    EXPECT_EQ(std::string(refer_to->hvalue), "<" + peer_uri("3003") + ">");
    deliver(answer_to(refer, 202, "tp"));
    (void)wire();
    advance_ms(5000);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_TRUE(wire().empty());
}

// Hanging up on the consultation call hands the held call over with a
// REFER that replaces the consultation call. A REFER that cannot be made
// (the account's proxy gone, so the bare target has no host) keeps both
// calls as they were; once it can be made, the session takes both.
TEST_F(connected_line, an_attended_transfer_refers_the_held_call_to_the_consulted_party) {
    call *held = call_out("2002", "tp");
    ASSERT_NE(held, nullptr);
    ui(":transfer");
    peer_answers(sent_invite().get());
    ui("3003");
    advance_ms(2000);
    peer_answers(sent_invite().get(), "tq");
    (void)wire();
    ASSERT_EQ(l->state, LS_CONNECTED);
    call *consulted = l->current_call;
    (void)ui_sent();

    const std::string proxy = a->proxy;
    a->proxy.clear();
    ui("hu");
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, consulted);
    EXPECT_EQ(pending(), (std::vector<call *>{held}));
    EXPECT_EQ(l->ct_sessions.count, 0);
    EXPECT_TRUE(wire().empty()); // no REFER, no BYE for either call

    a->proxy = proxy;
    ui("hu");
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_TRUE(pending().empty());
    ASSERT_EQ(l->ct_sessions.count, 1);
    auto *s = static_cast<ct_session *>(klist_first(&l->ct_sessions));
    EXPECT_EQ(s->first_call, held);
    EXPECT_EQ(s->second_call, consulted);
    auto sent = wire();
    ASSERT_EQ(methods(sent), "REFER");
    EXPECT_EQ(call_id_of(sent[0].get()), held->dialog->call_id);
    osip_header_t *refer_to = nullptr;
    ASSERT_GE(osip_message_header_get_byname(sent[0].get(), "refer-to", 0, &refer_to), 0);
    const std::string value = refer_to->hvalue;
    EXPECT_EQ(value.rfind("<sip:3003@", 0), 0u) << value;
    // The consultation call's dialog, URI-escaped ("@" and ";" and "=").
    std::string call_id = consulted->dialog->call_id;
    call_id = call_id.substr(0, call_id.find('@'));
    EXPECT_NE(value.find("?Replaces=" + call_id + "%40"), std::string::npos) << value;
    const std::string tags =
        std::string("%3Bto-tag%3Dtq%3Bfrom-tag%3D") + consulted->dialog->local_tag + ">";
    EXPECT_NE(value.find(tags), std::string::npos) << value;
}

// A failed transfer hands the held call back to an idle line: the session
// makes it current and posts LNE_LOCAL_RING.
TEST_F(connected_line, a_call_handed_back_rings_and_is_taken_again) {
    call *c = call_out("2002", "tp");
    ASSERT_NE(c, nullptr);
    ui(":hold");
    peer_answers(sent_invite().get());
    (void)wire();
    ui("hu");
    ASSERT_EQ(l->state, LS_IDLE);
    (void)klist_remove_get(&l->calls, c, klist_ptr_cmp); // the session held it
    (void)ui_sent();

    // Nothing handed back: no ringing.
    (void)line_change_state(l, LNE_LOCAL_RING);
    EXPECT_EQ(l->state, LS_IDLE);

    l->current_call = c;
    (void)line_change_state(l, LNE_LOCAL_RING);
    EXPECT_EQ(l->state, LS_LOCAL_RINGING);
    EXPECT_EQ(ui_sent(), (texts{"rg1", "display TRANSFER FAILED"}));
    ui("hd");
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(ui_sent(), (texts{"ss", "dial", "callstate 2002,,0", "SCRI", "LED:OFF"}));
    osip_message_ptr resume = sent_invite();
    ASSERT_TRUE(resume);
    EXPECT_FALSE(holds(resume.get()));

    // A resume that cannot be sent: the call goes back on the list and the
    // line keeps ringing.
    l->state = LS_LOCAL_RINGING;
    fake.fail_enable_value = MG_ENABLE_ON;
    (void)wire();
    ui("hd");
    EXPECT_EQ(l->state, LS_LOCAL_RINGING);
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(pending(), (std::vector<call *>{c}));
    EXPECT_TRUE(wire().empty());
}

TEST_F(connected_line, a_call_that_came_back_and_hung_up_leaves_the_line_idle) {
    call *c = call_out("2002", "tp");
    ASSERT_NE(c, nullptr);
    l->state = LS_IDLE;
    (void)line_change_state(l, LNE_LOCAL_RING);
    ASSERT_EQ(l->state, LS_LOCAL_RINGING);
    (void)ui_sent();
    (void)line_change_state(l, LNE_CALL_END);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(ui_sent(), (texts{"ss", "idle", "SCRI", "LED:OFF"}));
    EXPECT_EQ(ct->active_calls, 0);
}

// Two calls held in HOLDING, then a BYE on the wire for the one at the tail
// of the pending calls: that call ends (200 to the BYE, its media closed,
// busy tone), the other stays held. A refresh for anything else (a call
// waiting now) ends nothing.
TEST_F(connected_line, holding_ends_the_held_call_whose_bye_arrived) {
    call *first = call_out("2002", "tp");
    ASSERT_NE(first, nullptr);
    call *second = call_waiting("3003", ct);
    ui("hf"); // first held, the waiting call answered
    osip_message_ptr hold = sent_invite();
    ASSERT_TRUE(hold);
    advance_ms(0);
    ASSERT_EQ(l->current_call, second);
    peer_answers(hold.get());
    (void)wire();
    ui(":hold");
    ASSERT_EQ(l->state, LS_HOLDING);
    osip_message_ptr hold2 = sent_invite();
    ASSERT_TRUE(hold2);
    peer_answers(hold2.get());
    (void)wire();
    ASSERT_EQ(pending(), (std::vector<call *>{first, second}));
    (void)ui_sent();

    // The far end of the second call (the dialog of the waiting call, this
    // side the callee) hangs up.
    peer_sends(strf("BYE sip:1001@127.0.0.1:%d SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKbye3003\r\n"
                    "From: <%s>;tag=far-3003\r\n"
                    "To: <sip:1001@127.0.0.1>;tag=near-3003\r\n"
                    "Call-ID: waiting-3003\r\nCSeq: 2 BYE\r\nMax-Forwards: 70\r\n"
                    "Content-Length: 0\r\n\r\n",
                    sip_port, peer_port, peer_uri("3003").c_str()));
    auto answers = wire();
    ASSERT_EQ(answers.size(), 1u) << methods(answers);
    EXPECT_EQ(answers[0]->status_code, 200);
    EXPECT_EQ(call_id_of(answers[0].get()), "waiting-3003");
    EXPECT_EQ(l->state, LS_CALL_END);
    EXPECT_EQ(l->released_call, nullptr);
    EXPECT_EQ(pending(), (std::vector<call *>{first}));
    EXPECT_EQ(first->pending_state, 2);
    texts shown = ui_sent();
    ASSERT_EQ(shown.size(), 3u) << shown.size();
    EXPECT_EQ(shown[0], "bz");
    EXPECT_EQ(shown[1], "display CALL END");
    EXPECT_EQ(shown[2].rfind("CDR I 3003 ", 0), 0u) << shown[2];
    EXPECT_TRUE(armed_with(line_call_end_timeout_timer));
    // Hanging up ends the busy period and its timer.
    ui("hu");
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_FALSE(armed_with(line_call_end_timeout_timer));
}

// A call waiting that arrives in HOLDING only refreshes the indication.
TEST_F(connected_line, a_call_waiting_in_holding_ends_nothing) {
    call *first = call_out("2002", "tp");
    ASSERT_NE(first, nullptr);
    ui(":hold");
    peer_answers(sent_invite().get());
    (void)wire();
    ASSERT_EQ(l->state, LS_HOLDING);
    call *waiting = call_waiting("3003", ct); // LNE_REFRESH
    EXPECT_EQ(l->state, LS_HOLDING);
    EXPECT_EQ(pending(), (std::vector<call *>{first, waiting}));
    EXPECT_EQ(first->pending_state, 2);
}
