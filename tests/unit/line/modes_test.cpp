// The operation modes 1 to 5 on a line driven by UI commands through the
// real handlers of the selected mode: the blind transfer as soon as the
// target is dialled (1), transfer and conference by REFER (2), the transfer
// key that completes an attended transfer (3), the hook-flash signalled to
// the server (4), the restricted hold and the unattended-transfer hint (5);
// and the default tables standing in for a state a mode has none for.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "line_wire_fixture.h"
#include "model/settings.h"

using namespace linetest;

namespace {

class mode_line : public line_wire {
  protected:
    // The header's value of the one request with that method on the wire.
    static std::string header_of(osip_message_t *m, const char *name) {
        osip_header_t *h = nullptr;
        if (!m || osip_message_header_get_byname(m, name, 0, &h) < 0 || !h || !h->hvalue) return {};
        return h->hvalue;
    }
    static osip_message_ptr take(std::vector<osip_message_ptr> &sent, const char *method) {
        for (auto &m : sent)
            if (m && MSG_IS_REQUEST(m.get()) && std::strcmp(m->sip_method, method) == 0)
                return std::move(m);
        return nullptr;
    }
    static int count(const std::vector<osip_message_ptr> &sent, const char *method) {
        int n = 0;
        for (const auto &m : sent)
            if (m && MSG_IS_REQUEST(m.get()) && std::strcmp(m->sip_method, method) == 0) ++n;
        return n;
    }
    // The Call-ID of the call's dialog up to its "@" (escaped in Replaces).
    static std::string id_number(call *c) {
        const std::string id = c->dialog->call_id;
        return id.substr(0, id.find('@'));
    }
    // The call held by a hook-flash (or ":hold") whose re-INVITE the peer
    // accepted; dial tone follows.
    void hold_answered() {
        osip_message_ptr hold = sent_invite();
        ASSERT_TRUE(hold);
        EXPECT_TRUE(holds(hold.get()));
        peer_answers(hold.get());
        (void)wire();
    }
};

} // namespace

// --- Every mode -------------------------------------------------------------------

// States the shared tables lead to but a mode has no table for are run by
// the default table, so the line comes out of them.
TEST_F(mode_line, a_state_without_a_table_in_the_mode_runs_on_the_default_one) {
    struct fallback_case {
        int mode;
        int state;
        const char *command;
        int want_state;
    };
    const fallback_case cases[] = {
        {1, LS_HW_FAIL, "HWO", LS_IDLE},
        {2, LS_HW_FAIL, "HWO", LS_IDLE},
        {3, LS_HW_FAIL, "HWO", LS_IDLE},
        {4, LS_HW_FAIL, "HWO", LS_IDLE},
        {5, LS_HW_FAIL, "HWO", LS_IDLE},
        {1, LS_LOGOUT, ":login", LS_IDLE_ERROR},
        {1, LS_HELD_ON_REMOTE_RINGING, "hu", LS_IDLE},
        {4, LS_HELD_ON_REMOTE_RINGING, "hu", LS_IDLE},
        {5, LS_HELD_ON_DIALING, "hu", LS_IDLE},
    };
    for (const fallback_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " state " << c.state);
        line_state_select(c.mode);
        l->state = c.state;
        ui(c.command);
        EXPECT_EQ(l->state, c.want_state);
        (void)ui_sent();
    }
    // A state the mode has a table for keeps the mode's: mode 2's IDLE
    // ignores a hardware fault.
    line_state_select(2);
    l->state = LS_IDLE;
    ui("HWF");
    EXPECT_EQ(l->state, LS_IDLE);
}

// --- Mode 1 -------------------------------------------------------------------------

TEST_F(mode_line, mode1_refers_the_held_call_to_the_number_as_soon_as_it_is_dialled) {
    line_state_select(1);
    call *held = call_out("2002", "tp");
    ASSERT_NE(held, nullptr);
    const std::string held_id = held->dialog->call_id;
    ui(":transfer");
    EXPECT_EQ(l->state, LS_CT_DIAL);
    hold_answered();
    (void)ui_sent();

    ui("3003");
    EXPECT_EQ(l->state, LS_IDLE);
    auto sent = wire();
    EXPECT_EQ(count(sent, "INVITE"), 0) << methods(sent);
    osip_message_ptr refer = take(sent, "REFER");
    ASSERT_TRUE(refer) << methods(sent);
    EXPECT_EQ(call_id_of(refer.get()), held_id);
    const std::string refer_to = header_of(refer.get(), "refer-to");
    EXPECT_NE(refer_to.find("sip:3003@"), std::string::npos) << refer_to;
    EXPECT_EQ(refer_to.find("Replaces"), std::string::npos) << refer_to;
    EXPECT_EQ(l->ct_sessions.count, 1);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(l->transfer_mode, 0);
    EXPECT_EQ(ui_sent(), (texts{"idle", "SCRI", "LED:OFF"}));
}

// --- Mode 2 -------------------------------------------------------------------------

// With a held call, the number dialled is a transfer target: hanging up
// within two seconds refers the held call and places no INVITE. The
// CT-waiting timer of that choice ends with it, so a number dialled at
// once after places exactly one call.
TEST_F(mode_line, mode2_blind_transfer_by_hang_up_and_a_call_right_after) {
    struct path {
        const char *what;
        std::vector<std::string> commands; // after the hold's dial tone
        std::vector<std::string> shown;
    };
    const path paths[] = {
        {"hang-up in DIALING", {"3003"}, {"ss", "display HANGUP FOR BLNDXFR"}},
        {"hang-up in CT-WAITING", {":transfer", "3003"}, {"ss", "display HANGUP FOR BLNDXFR"}},
    };
    line_state_select(2);
    for (const path &p : paths) {
        SCOPED_TRACE(p.what);
        call *held = call_out("2002", "tp-" + std::to_string(&p - paths));
        ASSERT_NE(held, nullptr);
        const std::string held_id = held->dialog->call_id;
        ui("hf");
        EXPECT_EQ(l->state, LS_DIAL);
        hold_answered();
        (void)ui_sent();
        for (const std::string &c : p.commands)
            ui(c);
        EXPECT_EQ(ui_sent(), p.shown);
        EXPECT_TRUE(armed_with(line_ct_waiting_timeout));
        EXPECT_TRUE(wire().empty());

        ui("hu");
        EXPECT_EQ(l->state, LS_IDLE);
        auto sent = wire();
        EXPECT_EQ(count(sent, "INVITE"), 0) << methods(sent);
        osip_message_ptr refer = take(sent, "REFER");
        ASSERT_TRUE(refer) << methods(sent);
        EXPECT_EQ(call_id_of(refer.get()), held_id);
        EXPECT_NE(header_of(refer.get(), "refer-to").find("sip:3003@"), std::string::npos);
        EXPECT_FALSE(armed_with(line_ct_waiting_timeout));

        // Lifted and dialled again at once: one call, and nothing more
        // when the two seconds are over.
        ui("hd");
        ui(peer_uri("4004"));
        EXPECT_EQ(l->state, LS_DIALING);
        sent = wire();
        EXPECT_EQ(count(sent, "INVITE"), 1) << methods(sent);
        call *placed = l->current_call;
        ASSERT_NE(placed, nullptr);
        (void)ui_sent();
        advance_ms(2500);
        EXPECT_EQ(count(wire(), "INVITE"), 0);
        EXPECT_EQ(l->state, LS_DIALING);
        EXPECT_EQ(l->current_call, placed);
        EXPECT_TRUE(ui_sent().empty());
        klist_destroy(&l->ct_sessions);
        ui("hu");
        (void)wire();
        (void)ui_sent();
    }
}

// Waiting longer places the consultation call; the transfer key then
// hands the held call over with Replaces at once, to the target dialled
// (not to a digit sent during the consultation).
TEST_F(mode_line, mode2_transfer_key_makes_the_attended_transfer) {
    line_state_select(2);
    call *held = call_out("2002", "tp");
    ASSERT_NE(held, nullptr);
    ui("hf");
    hold_answered();
    ui(peer_uri("3003"));
    EXPECT_TRUE(wire().empty());
    (void)ui_sent();
    advance_ms(2000);
    EXPECT_EQ(l->state, LS_DIALING);
    EXPECT_EQ(ui_sent(), (texts{"ss", "display CONNECTING " + peer_uri("3003")}));
    osip_message_ptr consult = sent_invite();
    ASSERT_TRUE(consult);
    EXPECT_STREQ(consult->req_uri->username, "3003");
    peer_answers(consult.get(), "tq");
    (void)wire();
    ASSERT_EQ(l->state, LS_CONNECTED);
    call *consulted = l->current_call;
    const std::string consult_id = id_number(consulted);
    ui("5"); // a digit to the consultation party
    (void)wire();
    (void)ui_sent();

    // A REFER that cannot be built (the held call without its dialog):
    // refused, both calls stay.
    osip_dialog_t *dialog = std::exchange(held->dialog, nullptr);
    ui(":transfer");
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, consulted);
    EXPECT_EQ(pending(), (std::vector<call *>{held}));
    EXPECT_EQ(l->ct_sessions.count, 0);
    EXPECT_TRUE(wire().empty());
    held->dialog = dialog;

    ui(":transfer");
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(ui_sent(), (texts{"idle", "SCRI", "LED:OFF"}));
    auto sent = wire();
    osip_message_ptr refer = take(sent, "REFER");
    ASSERT_TRUE(refer) << methods(sent);
    EXPECT_EQ(call_id_of(refer.get()), held->dialog->call_id);
    const std::string refer_to = header_of(refer.get(), "refer-to");
    EXPECT_NE(refer_to.find("sip:3003@"), std::string::npos) << refer_to;
    EXPECT_NE(refer_to.find("Replaces=" + consult_id), std::string::npos) << refer_to;
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(l->ct_sessions.count, 1);
    EXPECT_EQ(count(sent, "BYE"), 0); // the session ends the calls
}

TEST_F(mode_line, mode2_conference_refers_the_current_party_to_the_conference) {
    line_state_select(2);
    call *held = call_out("2002", "tp");
    ASSERT_NE(held, nullptr);
    ui("hf");
    hold_answered();
    ui(peer_uri("3003"));
    advance_ms(2000);
    peer_answers(sent_invite().get(), "tq");
    (void)wire();
    ASSERT_EQ(l->state, LS_CONNECTED);
    call *current = l->current_call;
    (void)ui_sent();

    ui(":conf");
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->transfer_mode, 2);
    auto sent = wire();
    osip_message_ptr refer = take(sent, "REFER");
    ASSERT_TRUE(refer) << methods(sent);
    EXPECT_EQ(call_id_of(refer.get()), current->dialog->call_id);
    const std::string refer_to = header_of(refer.get(), "refer-to");
    EXPECT_NE(refer_to.find("conf_1001@"), std::string::npos) << refer_to;
    EXPECT_NE(refer_to.find("Replaces=" + id_number(held)), std::string::npos) << refer_to;
    // Its answer changes nothing on the line.
    deliver(answer_to(refer.get(), 202, ""));
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, current);
    EXPECT_EQ(pending(), (std::vector<call *>{held}));

    // CONF-WAITING, which no transition enters, goes back to CONNECTED.
    for (int event : {LNE_SUCCESS, LNE_FAIL}) {
        l->state = LS_CONF_WAITING;
        (void)line_change_state(l, event);
        EXPECT_EQ(l->state, LS_CONNECTED);
    }
    EXPECT_TRUE(wire().empty());
}

TEST_F(mode_line, mode2_ccp_lines_start_in_progress_and_report_registry_failures) {
    line_state_select(2);
    gi_old_ui = UI_CCP;
    (void)ui_sent();
    l->state = LS_START_IN_PROGRESS;
    (void)line_change_state(l, LNE_REGISTRY_FAIL);
    EXPECT_EQ(l->state, LS_REGISTRY_FAIL);
    EXPECT_EQ(ui_sent(), (texts{"STATE CCP/1.0\nphone-state: REGISTRY-FAIL\n\n\n"}));
    (void)line_change_state(l, LNE_CONNECT);
    EXPECT_EQ(l->state, LS_IDLE);
    // In mode 2's IDLE a refusal is reported too; a new registration is not.
    (void)line_change_state(l, LNE_CONNECT);
    EXPECT_EQ(l->state, LS_IDLE);
    (void)line_change_state(l, LNE_REGISTRY_FAIL);
    EXPECT_EQ(l->state, LS_REGISTRY_FAIL);
}

// A number that cannot be placed is refused in DIAL with the reason, in
// modes 2 and 5 as in the default tables.
TEST_F(mode_line, a_call_that_cannot_be_placed_stays_in_dial) {
    (void)ui_sent();
    for (int mode : {2, 5}) {
        SCOPED_TRACE(mode);
        line_state_select(mode);
        a->reg_state = 0;
        l->state = LS_DIAL;
        ui(peer_uri("2002"));
        EXPECT_EQ(l->state, LS_DIAL);
        EXPECT_EQ(l->current_call, nullptr);
        EXPECT_EQ(ui_sent(), (texts{"ss", "display NOT REGISTERED", "bz"}));
        EXPECT_TRUE(wire().empty());
        // Hanging up then finds no call to cancel.
        ui("hu");
        EXPECT_EQ(l->state, LS_IDLE);
        (void)ui_sent();
        a->reg_state = 1;
    }
}

// --- Mode 3 -------------------------------------------------------------------------

TEST_F(mode_line, mode3_first_press_gives_dial_tone_the_second_hands_the_call_over) {
    line_state_select(3);
    call *held = call_out("2002", "tp");
    ASSERT_NE(held, nullptr);
    ui(":transfer");
    EXPECT_EQ(l->state, LS_CONNECTED); // the transfer starts on the next pass
    EXPECT_TRUE(armed_with(line_transfer_ex_timer));
    EXPECT_TRUE(wire().empty());
    advance_ms(0);
    EXPECT_EQ(l->state, LS_CT_DIAL);
    EXPECT_EQ(l->transfer_mode, 1);
    EXPECT_EQ(ui_sent(), (texts{"LED:ON", "dial", "dl"}));
    hold_answered();

    ui("3003#");
    EXPECT_EQ(l->state, LS_CT_WAITING);
    advance_ms(2000);
    EXPECT_EQ(l->state, LS_DIALING);
    osip_message_ptr consult = sent_invite();
    ASSERT_TRUE(consult);
    peer_answers(consult.get(), "tq");
    (void)wire();
    ASSERT_EQ(l->state, LS_CONNECTED);
    const std::string consult_id = id_number(l->current_call);
    (void)ui_sent();

    ui(":transfer");
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_EQ(ui_sent(), (texts{"idle", "SCRI", "LED:OFF"}));
    auto sent = wire();
    osip_message_ptr refer = take(sent, "REFER");
    ASSERT_TRUE(refer) << methods(sent);
    EXPECT_EQ(call_id_of(refer.get()), held->dialog->call_id);
    const std::string refer_to = header_of(refer.get(), "refer-to");
    EXPECT_NE(refer_to.find("sip:3003@"), std::string::npos) << refer_to;
    EXPECT_NE(refer_to.find("Replaces=" + consult_id), std::string::npos) << refer_to;
    EXPECT_EQ(l->ct_sessions.count, 1);
    EXPECT_EQ(l->transfer_mode, 0);
}

// --- Mode 4 -------------------------------------------------------------------------

TEST_F(mode_line, mode4_hook_flash_goes_to_the_server) {
    line_state_select(4);
    call *c = call_out("2002", "tp");
    ASSERT_NE(c, nullptr);
    ui("hf");
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_EQ(l->current_call, c);
    EXPECT_EQ(l->flash_hold, 1);
    EXPECT_TRUE(ui_sent().empty());
    EXPECT_TRUE(fake.enables.empty()); // the media stay as they are
    auto sent = wire();
    ASSERT_EQ(methods(sent), "INFO");
    EXPECT_EQ(content_type_of(sent[0].get()), "application/broadsoft");
    EXPECT_EQ(body_of(sent[0].get()), "event flashhook\r\n");
    EXPECT_EQ(call_id_of(sent[0].get()), c->dialog->call_id);
    // Nothing of the default hook-flash: no hold, no transfer key.
    ui(":transfer");
    EXPECT_EQ(l->state, LS_CONNECTED);
    EXPECT_TRUE(wire().empty());
}

// LNE_RETRIEVE in CONNECTED: the call ends and the line waits in
// IDLE-IN-HELD, or, with a transfer being set up, the held call is
// handed over; and the REFER state refers the call to what is dialled
// there, through the proxy.
TEST_F(mode_line, mode4_retrieve_and_the_refer_state) {
    line_state_select(4);
    p.proxy = strf("127.0.0.1:%d", peer_port);
    call *c = call_out("2002", "tp");
    ASSERT_NE(c, nullptr);
    (void)line_change_state(l, LNE_RETRIEVE);
    EXPECT_EQ(l->state, LS_IDLE_IN_HELD);
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(methods(wire()), "BYE");
    // No call: nothing to end, the line goes back to IDLE.
    l->state = LS_CONNECTED;
    (void)line_change_state(l, LNE_RETRIEVE);
    EXPECT_EQ(l->state, LS_IDLE);
    EXPECT_TRUE(wire().empty());
    (void)ui_sent();

    // A transfer set up from dial tone: hold by ":hold", ":transfer" in DIAL.
    call *held = call_out("2002", "tp2");
    ASSERT_NE(held, nullptr);
    ui(":hold");
    hold_answered();
    ui("hf");
    EXPECT_EQ(l->state, LS_DIAL);
    ui(":transfer");
    EXPECT_EQ(l->state, LS_CT_DIAL);
    ui(peer_uri("3003"));
    advance_ms(2000);
    peer_answers(sent_invite().get(), "tq");
    (void)wire();
    ASSERT_EQ(l->state, LS_CONNECTED);
    (void)line_change_state(l, LNE_RETRIEVE);
    EXPECT_EQ(l->state, LS_IDLE_IN_HELD);
    auto sent = wire();
    osip_message_ptr refer = take(sent, "REFER");
    ASSERT_TRUE(refer) << methods(sent);
    EXPECT_EQ(call_id_of(refer.get()), held->dialog->call_id);
    EXPECT_NE(header_of(refer.get(), "refer-to").find("Replaces="), std::string::npos);
    EXPECT_EQ(l->ct_sessions.count, 1);
    klist_destroy(&l->ct_sessions);
    (void)ui_sent();

    // REFER: the number typed goes to the current call's party as a REFER
    // whose Request-URI is the proxy, the phone shows it; the line stays.
    call *referred = call_out("2002", "tp3");
    ASSERT_NE(referred, nullptr);
    l->state = LS_REFER;
    ui("5005#");
    EXPECT_EQ(l->state, LS_REFER);
    EXPECT_EQ(ui_sent(), (texts{"display REFERING"}));
    EXPECT_EQ(l->current_call, referred);
    sent = wire();
    refer = take(sent, "REFER");
    ASSERT_TRUE(refer) << methods(sent);
    EXPECT_EQ(call_id_of(refer.get()), referred->dialog->call_id);
    EXPECT_NE(header_of(refer.get(), "refer-to").find("sip:5005@"), std::string::npos);
    EXPECT_EQ(strf("%s:%s", refer->req_uri->host, refer->req_uri->port), *p.proxy);
    // The server ends the call.
    l->state = LS_REFER;
    (void)line_change_state(l, LNE_CALL_END);
    EXPECT_EQ(l->state, LS_CALL_END);
    // Without a call, nothing is sent.
    (void)ui_sent();
    l->state = LS_REFER;
    ui("5005");
    EXPECT_EQ(l->state, LS_REFER);
    EXPECT_TRUE(wire().empty());
    EXPECT_TRUE(ui_sent().empty());
}

// --- Mode 5 -------------------------------------------------------------------------

TEST_F(mode_line, mode5_hold_is_refused_with_a_call_pending) {
    line_state_select(5);
    call *first = call_out("2002", "tp");
    ASSERT_NE(first, nullptr);
    call *waiting = call_waiting("3003", ct);
    (void)ui_sent();
    for (const char *command : {"hf", ":hold"}) {
        SCOPED_TRACE(command);
        ui(command);
        EXPECT_EQ(l->state, LS_CONNECTED);
        EXPECT_EQ(l->current_call, first);
        EXPECT_TRUE(wire().empty());
        EXPECT_TRUE(ui_sent().empty());
    }
    EXPECT_EQ(pending(), (std::vector<call *>{waiting}));
}

// The hold re-INVITE refused with 488: the call is the line's again with
// its media switched back on, from DIAL (hook-flash) and from HOLDING.
TEST_F(mode_line, mode5_a_refused_hold_returns_to_the_call) {
    line_state_select(5);
    call *c = call_out("2002", "tp");
    ASSERT_NE(c, nullptr);
    struct hold_case {
        const char *command;
        int held_state;
        texts shown;
    };
    const hold_case cases[] = {
        {"hf", LS_DIAL, {"LED:ON", "dial", "dl"}},
        {":hold", LS_HOLDING, {"LED:ON", "display HOLDING", "ss"}},
    };
    for (const hold_case &hc : cases) {
        SCOPED_TRACE(hc.command);
        fake.enables.clear();
        ui(hc.command);
        EXPECT_EQ(l->state, hc.held_state);
        EXPECT_EQ(ui_sent(), hc.shown);
        EXPECT_EQ(l->current_call, nullptr);
        osip_message_ptr hold = sent_invite();
        ASSERT_TRUE(hold);
        deliver(answer_to(hold.get(), 488, "tp"));
        EXPECT_EQ(l->state, LS_CONNECTED);
        EXPECT_EQ(l->current_call, c);
        EXPECT_TRUE(pending().empty());
        EXPECT_EQ(fake.enables, (std::vector<int>{MG_ENABLE_OFF, MG_ENABLE_ON}));
        EXPECT_EQ(ui_sent(), (texts{"callstate 2002,,0"}));
        (void)wire(); // the ACK of the 488
    }
    // With nothing pending the refusal finds no call.
    l->state = LS_DIAL;
    (void)line_change_state(l, LNE_INVITE_FAIL);
    EXPECT_EQ(l->state, LS_DIAL);
}

// ":btransfer" (or hanging up) while the second call is set up ends both
// calls from this side; no REFER.
TEST_F(mode_line, mode5_unattended_transfer_ends_both_calls) {
    line_state_select(5);
    struct path {
        const char *what;
        std::vector<std::string> commands; // from CONNECTED to the second call
        const char *end;
        texts shown;
    };
    const path paths[] = {
        {"dialled after a flash, :btransfer",
         {"hf"},
         ":btransfer",
         {"ss", "display PRESS 'Esc' FOR UNATTENDED TRANSFER"}},
        {"the transfer key, hang-up", {":transfer"}, "hu", {"ss", "display HANGUP FOR BLNDXFR"}},
    };
    for (const path &pt : paths) {
        SCOPED_TRACE(pt.what);
        call *held = call_out("2002", std::string("tp-") + pt.end);
        ASSERT_NE(held, nullptr);
        const std::string held_id = held->dialog->call_id;
        for (const std::string &c : pt.commands)
            ui(c);
        hold_answered();
        (void)ui_sent();
        ui(peer_uri("3003"));
        const std::vector<std::string> shown = ui_sent();
        ASSERT_GE(shown.size(), pt.shown.size());
        EXPECT_EQ(texts(shown.end() - static_cast<long>(pt.shown.size()), shown.end()), pt.shown);
        osip_message_ptr consult = sent_invite(); // placed at once
        ASSERT_TRUE(consult);
        EXPECT_STREQ(consult->req_uri->username, "3003");
        ui(pt.end);
        EXPECT_EQ(l->state, LS_IDLE);
        auto sent = wire();
        EXPECT_EQ(count(sent, "REFER"), 0) << methods(sent);
        osip_message_ptr bye = take(sent, "BYE");
        ASSERT_TRUE(bye) << methods(sent);
        EXPECT_EQ(call_id_of(bye.get()), held_id);
        osip_message_ptr cancel = take(sent, "CANCEL");
        ASSERT_TRUE(cancel) << methods(sent);
        EXPECT_EQ(call_id_of(cancel.get()), call_id_of(consult.get()));
        EXPECT_EQ(l->current_call, nullptr);
        EXPECT_TRUE(pending().empty());
        EXPECT_EQ(ui_sent(), (texts{"idle", "SCRI", "LED:OFF"}));
    }
}

// The remote party hangs up the held call: its record names it, CCP gets
// "CALLEND" and the record as messages of their own.
TEST_F(mode_line, mode5_held_call_ended_by_the_remote_party) {
    line_state_select(5);
    gi_old_ui = UI_CCP;
    call *c = call_out("2002", "tp");
    ASSERT_NE(c, nullptr);
    ui(":hold");
    EXPECT_EQ(l->state, LS_HOLDING);
    EXPECT_EQ(ui_sent(),
              (texts{"IDLE\nreason: hold\n", "STATE CCP/1.0\nphone-state: HOLDING\n\n\n"}));
    hold_answered();
    l->released_call = c;
    (void)line_change_state(l, LNE_REFRESH);
    EXPECT_EQ(l->state, LS_CALL_END);
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_TRUE(pending().empty());
    const texts shown = ui_sent();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0], "CALLEND\n");
    EXPECT_EQ(shown[1].rfind("CDR\ndirection: OUT\nnumber: 2002\nname: \nstart: ", 0), 0u)
        << shown[1];
    EXPECT_EQ(shown[2], "STATE CCP/1.0\nphone-state: CALL-END\n\n\n");
    EXPECT_TRUE(armed_with(line_call_end_timeout_timer));
}
