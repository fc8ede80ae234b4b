// Placing, cancelling, holding and resuming calls, digits and hook-flash,
// on the real stack and transport: what reaches the peer over loopback and
// what the stand-in media client is asked.
#include "sip/actions.h"

#include <cstring>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "media/sdp.h"
#include "model/events.h"
#include "runtime/strf.h"

using namespace calltest;

namespace {

// Every occurrence of "{peer}" in text replaced by the peer's address.
std::string with_peer(std::string text, int port) {
    const std::string peer = strf("127.0.0.1:%d", port);
    // The search starts from the beginning after each replacement and still ends, because the
    // address put in does not itself contain the placeholder. The 6 is the length of "{peer}".
    for (size_t at = text.find("{peer}"); at != std::string::npos; at = text.find("{peer}"))
        text.replace(at, 6, peer);
    return text;
}

// The line break is part of the search, so "a=ptime:20" is not found in a body that says
// "a=ptime:200". The start of the line is not checked.
bool has_line(const std::string &body, const std::string &line) {
    return body.find(line + "\r\n") != std::string::npos;
}

// The session version of a description's origin line.
long origin_version(const std::string &body) {
    // Steps over two spaces to reach the third field: for "o=1001 55 7 IN IP4 ..." the number is
    // read from "7 IN", where strtol stops at the space and gives 7. A body without an origin line
    // gives -1.
    const size_t o = body.find("o=");
    if (o == std::string::npos) return -1;
    // o=<user> <id> <version> ...
    size_t at = body.find(' ', o);
    at = body.find(' ', at + 1);
    return std::strtol(body.c_str() + at + 1, nullptr, 10);
}

// A line dialling in a group with two registered accounts: id 2 with the
// numbers 1001 and 1002, id 3 with 2001. Every request goes to the peer
// (the accounts' outbound proxy), whatever host it names.
class call_actions : public call_wire {
  protected:
    alias *second = nullptr;
    contact *ct2 = nullptr;   // 1002, identity 1 of the first account
    contact *other = nullptr; // 2001, the second account's

    void SetUp() override {
        // The base fixture has to be set up first: the group, the line, the first account and the
        // peer's port used below come from it.
        call_wire::SetUp();
        ct2 = add_contact(a, "1002");
        second = add_alias(g, 3, "2001");
        other = second->primary_contact;
        second->reg_state = 1;
        // The second account shares the first one's proxy and domain, so in the tests below the
        // user part of From, not the host, shows which account placed a call.
        second->proxy = a->proxy;
        second->domain = a->domain;
        a->outbound_proxy = second->outbound_proxy = strf("127.0.0.1:%d", peer_port);
        l->call_alias = nullptr;
        l->state = LS_DIAL;
        attach_media();
    }

    // phone_invite takes a writable buffer, so the number is copied into a local string that lives
    // until the call returns. The result is passed on: 0 when placed, -1 or -2 when refused.
    int dial(const std::string &number) {
        std::string text = number;
        return phone_invite(&p, l, text.data());
    }

    // A call to 2002 that the peer answered (the line acknowledged it): its
    // dialog is made, the peer's tag is "tp". The INVITE is kept in invite.
    call *connected_call() {
        // With this reaction the line acknowledges the answer to the first INVITE. It is removed
        // again below, so an ACK seen after a later re-INVITE comes from the code under test and
        // not from the fixture.
        g_reaction = ack_answers;
        EXPECT_EQ(dial(peer_uri()), 0);
        auto sent = wire();
        EXPECT_EQ(methods(sent), "INVITE");
        // Without an INVITE there is nothing to answer. The null result makes the caller's
        // ASSERT_NE stop the test, since an ASSERT cannot be used in a function that returns a
        // value.
        if (sent.empty()) return nullptr;
        invite = std::move(sent[0]);
        deliver(
            answer_to(invite.get(), 200, "tp", "", "application/sdp", sdp_with("127.0.0.2", "")));
        EXPECT_EQ(methods(wire()), "ACK");
        // Forgets the events of call setup, so that tests can compare the event list exactly with
        // what their own steps cause.
        g_events.clear();
        g_reaction = nullptr;
        return l->current_call;
    }
    // Kept so that later requests can be compared with it: same Call-ID and From tag, a higher
    // CSeq and a higher session version.
    osip_message_ptr invite;

    // Ends what a row placed, so that the next row starts from a line
    // without call and a media process without session.
    void clear_call() {
        if (l->current_call) call_destroy(l->current_call);
        l->call_alias = nullptr;
        l->pace_due_ms = 0; // each row is a call of its own, not one burst of a UI
        a->invite_transaction = second->invite_transaction = nullptr;
        a->primary_contact = ct;
        second->primary_contact = other;
        fake.open_session = -1;
        fake.opened.clear();
        fake.closed_sessions.clear();
        (void)wire();
    }
};

} // namespace

TEST_F(call_actions, invite_follows_the_account_and_identity_choice) {
    struct row {
        const char *name;
        int mul_svr, mul_num, p2p;
        int registered; // bit 0: account 2, bit 1: account 3
        const char *dialled;
        int result;
        const char *request_uri; // without ";transport=udp"
        const char *from_user;
        int alias_id;
        bool anonymous;
    };
    // The rows hold plain pointers to their text, so the string behind peer_target.c_str() needs a
    // name and has to outlive the table.
    const std::string peer_target = peer_uri();
    // With several servers or numbers enabled, "#2" in front picks the second one and is cut off:
    // "#21234" dials 1234. Where no digit follows the sign, or in peer to peer mode, the sign
    // belongs to the number and is escaped in the URI, so "#21234" becomes "%2321234". Result -2
    // means that no usable account or number was found, -1 that no target could be made from the
    // input.
    const row rows[] = {
        {"bare number at the proxy", 0, 0, 0, 3, "1234", 0, "sip:1234@{peer}", "1001", 2, false},
        {"SIP URI as it is", 0, 0, 0, 3, "sip:2002@example.com", 0, "sip:2002@example.com:5060",
         "1001", 2, false},
        {"name-address", 0, 0, 0, 3, "\"Bob\" <sip:2002@10.0.0.9:5070>", 0,
         "sip:2002@10.0.0.9:5070", "1001", 2, false},
        {"feature code", 0, 0, 0, 3, "*72", 0, "sip:*72@{peer}", "1001", 2, false},
        {"anonymous", 0, 0, 0, 3, "_1234", 0, "sip:1234@{peer}", "anonymous", 2, true},
        {"second server by prefix", 1, 0, 0, 3, "#21234", 0, "sip:1234@{peer}", "2001", 3, false},
        {"first server without prefix", 1, 0, 0, 3, "1234", 0, "sip:1234@{peer}", "1001", 2, false},
        {"second server unregistered", 1, 0, 0, 1, "#21234", -2, "", "", 0, false},
        {"no such server", 1, 0, 0, 3, "#51234", -2, "", "", 0, false},
        {"second number by prefix", 0, 1, 0, 3, "#21234", 0, "sip:1234@{peer}", "1002", 2, false},
        {"no such number", 0, 1, 0, 3, "#41234", -2, "", "", 0, false},
        {"lone number sign is dialled", 0, 1, 0, 3, "#", 0, "sip:%23@{peer}", "1001", 2, false},
        {"number sign before a star", 0, 1, 0, 3, "#*1", 0, "sip:%23*1@{peer}", "1001", 2, false},
        {"no registered account", 0, 0, 0, 0, "1234", -2, "", "", 0, false},
        {"peer to peer takes the first account", 0, 0, 2, 0, peer_target.c_str(), 0,
         "sip:2002@{peer}", "1001", 2, false},
        {"peer to peer ignores the prefix", 1, 0, 2, 3, "#21234", 0, "sip:%2321234@{peer}", "1001",
         2, false},
        {"empty number", 0, 0, 0, 3, "", -1, "", "", 0, false},
    };
    gi_ptime = 20;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        clear_call();
        log_lines().clear();
        gi_mul_svr = r.mul_svr;
        gi_mul_num = r.mul_num;
        gi_p2p = r.p2p;
        // Takes the bits apart: 3 registers both accounts, while 1 gives 1 for the first and (1 >>
        // 1) & 1 = 0 for the second, the row in which the prefix names an unregistered server.
        a->reg_state = r.registered & 1;
        second->reg_state = (r.registered >> 1) & 1;
        l->fail_status = 486; // the last call's refusal
        // A value that no packet time has, so that the 20 expected after a placed call must have
        // been written by this call and is not left from the row before.
        gi_set_ptime = -1;

        EXPECT_EQ(dial(r.dialled), r.result);
        // Checked before the rows part ways: the old refusal is cleared even when the new call is
        // not placed.
        EXPECT_EQ(l->fail_status, 0);
        auto sent = wire();
        if (r.result != 0) {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(l->current_call, nullptr);
            EXPECT_EQ(l->call_alias, nullptr);
            EXPECT_TRUE(fake.opened.empty());
            // A refused call must not leave a count on any of the three numbers, whichever one was
            // being considered when it failed.
            EXPECT_EQ(ct->active_calls + ct2->active_calls + other->active_calls, 0);
            EXPECT_EQ(a->primary_contact, ct);
            // The two results have different log texts, so a row also proves that it failed for
            // the expected reason and not at some other step.
            EXPECT_TRUE(logged(r.result == -2 ? "Alias not found!" : "contact error!"));
            continue;
        }
        ASSERT_EQ(methods(sent), "INVITE");
        osip_message_t *m = sent[0].get();
        EXPECT_EQ(uri_text(m->req_uri), with_peer(r.request_uri, peer_port) + ";transport=udp");
        ASSERT_NE(m->from->url, nullptr);
        EXPECT_STREQ(m->from->url->username, r.from_user);
        // A missing display name counts as empty. The comparison works in both directions: the
        // anonymous row needs the name, and the other rows must not have it.
        EXPECT_EQ(std::string(m->from->displayname ? m->from->displayname : "") == "Anonymous",
                  r.anonymous);
        EXPECT_STRNE(from_tag_of(m), "");
        // The To tag is chosen by the called side, so a first INVITE has none; the From tag must
        // be there already.
        EXPECT_STREQ(to_tag_of(m), "");
        EXPECT_EQ(content_type_of(m), "application/sdp");
        const std::string offer = body_of(m);
        EXPECT_TRUE(has_line(offer, "m=audio 40000 RTP/AVP 18 0 8")) << offer;
        EXPECT_TRUE(has_line(offer, "a=ptime:20")) << offer; // the configured packet time
        EXPECT_EQ(gi_set_ptime, 20);

        call *c = l->current_call;
        ASSERT_NE(c, nullptr);
        alias *chosen = r.alias_id == 2 ? a : second;
        // The expected number is derived from the From user. The anonymous row ends up at 1001, as
        // hiding the caller changes the header but not the number that the call is counted on.
        contact *identity = std::string(r.from_user) == "1002"   ? ct2
                            : std::string(r.from_user) == "2001" ? other
                                                                 : ct;
        EXPECT_EQ(l->call_alias, chosen);
        EXPECT_EQ(c->alias, chosen);
        EXPECT_EQ(c->contact, identity);
        EXPECT_EQ(chosen->primary_contact, identity);
        EXPECT_EQ(identity->active_calls, 1);
        ASSERT_NE(c->invite_transaction, nullptr);
        EXPECT_EQ(chosen->invite_transaction, c->invite_transaction);
        // Compared by address: the call refers to the transaction's own message and does not hold
        // a copy, so the two share one lifetime.
        EXPECT_EQ(c->invite_request, c->invite_transaction->orig_request); // sent by now
        ASSERT_NE(c->local_sdp, nullptr);
        EXPECT_EQ(fake.opened.size(), 1u);
        EXPECT_EQ(c->mg_session, fake.session);
    }
}

TEST_F(call_actions, failed_invite_leaves_nothing_behind) {
    // Each value breaks a different step of placing a call, from finding the target to building
    // the offer, so the rows show how much has to be undone at each point.
    enum spoil { no_media_process, channel_refused, no_channel_info, no_proxy };
    struct row {
        const char *name;
        spoil what;
        const char *log;
        bool session_closed; // a session was opened and closed again
    };
    const row rows[] = {
        {"no media process", no_media_process, "open media error!", false},
        {"channel refused", channel_refused, "open media error!", true},
        {"no local address for the offer", no_channel_info, "create local sdp error!", true},
        {"no proxy for a bare number", no_proxy, "contact error!", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        clear_call();
        log_lines().clear();
        // All the switches are set anew in each row, so the failure of one row is not still active
        // in the next.
        l->mgcli = r.what == no_media_process ? nullptr : &fake.cli;
        fake.fail_open = r.what == channel_refused;
        fake.no_channel_info = r.what == no_channel_info;
        // Saved because the row without proxy clears it; a bare number takes its host from there.
        // It is put back at the end of the loop body for the rows and calls that follow.
        const std::string proxy = a->proxy;
        if (r.what == no_proxy) a->proxy.clear();
        EXPECT_EQ(dial("1234"), -1);
        EXPECT_TRUE(logged(r.log));
        EXPECT_EQ(l->current_call, nullptr);
        EXPECT_EQ(ct->active_calls, 0);
        EXPECT_EQ(a->invite_transaction, nullptr);
        EXPECT_EQ(fake.open_session, -1); // nothing left open at the media process
        // A refused channel or a failed offer comes after the session was opened, so one close is
        // expected. With no media process or no proxy the session was not opened and there is
        // nothing to close.
        EXPECT_EQ(fake.closed_sessions.size(), r.session_closed ? 1u : 0u);
        EXPECT_TRUE(wire().empty());
        a->proxy = proxy;
    }

    // A line that has a call keeps it: no second call is placed over it.
    clear_call();
    l->mgcli = &fake.cli;
    fake.fail_open = fake.no_channel_info = 0;
    ASSERT_EQ(dial("1234"), 0);
    call *first = l->current_call;
    (void)wire();
    // The refusal must leave the first call untouched: the same object on the line, a count of 1
    // and not 2, and nothing sent.
    EXPECT_EQ(dial("5678"), -1);
    EXPECT_EQ(l->current_call, first);
    EXPECT_EQ(ct->active_calls, 1);
    EXPECT_TRUE(wire().empty());
}

TEST_F(call_actions, cancel_ends_the_call_at_once_and_the_487_changes_nothing) {
    ASSERT_EQ(dial(peer_uri()), 0);
    auto sent = wire();
    ASSERT_EQ(methods(sent), "INVITE");
    osip_message_t *inv = sent[0].get();
    // A provisional answer comes first because SIP allows a CANCEL only once the INVITE has been
    // answered with a 1xx.
    deliver(answer_to(inv, 180, "tc"));
    EXPECT_EQ(events(), (std::vector<int>{LNE_REMOTE_RINGING}));
    g_events.clear();

    call *c = l->current_call;
    ASSERT_EQ(phone_cancel(&p, c), 0);
    // Line, count, transaction and media session are released before the peer has answered the
    // CANCEL; the rest of the test shows that the late answers find nothing to change.
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(ct->active_calls, 0);
    EXPECT_EQ(a->invite_transaction, nullptr);
    EXPECT_EQ(fake.closed_sessions, (std::vector<int>{fake.session}));
    auto cancel = wire();
    ASSERT_EQ(methods(cancel), "CANCEL");
    osip_message_t *m = cancel[0].get();
    // A CANCEL is matched to its INVITE by these fields: request URI, Call-ID, From tag and CSeq
    // number are repeated, and only the CSeq method differs.
    EXPECT_EQ(uri_text(m->req_uri), uri_text(inv->req_uri));
    EXPECT_STREQ(m->call_id->number, inv->call_id->number);
    EXPECT_STREQ(m->cseq->number, inv->cseq->number);
    EXPECT_STREQ(m->cseq->method, "CANCEL");
    EXPECT_STREQ(from_tag_of(m), from_tag_of(inv));
    osip_via_t *v1 = nullptr, *v2 = nullptr;
    ASSERT_GE(osip_message_get_via(m, 0, &v1), 0);
    ASSERT_GE(osip_message_get_via(inv, 0, &v2), 0);
    osip_generic_param_t *b1 = nullptr, *b2 = nullptr;
    // The library's lookup takes a non-const name, hence the cast on the literal.
    ASSERT_EQ(osip_via_param_get_byname(v1, const_cast<char *>("branch"), &b1), 0);
    ASSERT_EQ(osip_via_param_get_byname(v2, const_cast<char *>("branch"), &b2), 0);
    EXPECT_STREQ(b1->gvalue, b2->gvalue); // the INVITE's own transaction

    // Two transactions end here: the 200 answers the CANCEL and the 487 answers the INVITE. Only
    // the second calls for an ACK, and neither raises an event, as the line has already let go of
    // the call.
    deliver(answer_to(m, 200, "tc"));
    deliver(answer_to(inv, 487, "tc"));
    EXPECT_EQ(methods(wire()), "ACK"); // the stack acknowledges the 487 itself
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(l->current_call, nullptr);

    // A call whose INVITE is gone cannot be cancelled; it stays as it is.
    call *answered = connected_call();
    // Placing this call also shows that the cancelled one left the line free. Once the INVITE has
    // its final answer there is no pending transaction from which a CANCEL could be built.
    ASSERT_NE(answered, nullptr);
    log_lines().clear();
    EXPECT_EQ(phone_cancel(&p, answered), -1);
    EXPECT_TRUE(logged("build cancel message error!"));
    EXPECT_EQ(l->current_call, answered);
    EXPECT_TRUE(wire().empty());
}

TEST_F(call_actions, hold_and_resume_offer_in_the_dialog_with_rising_versions) {
    call *c = connected_call();
    ASSERT_NE(c, nullptr);
    // The versions in the table are counted from this one: if the first offer had version 100, the
    // four re-INVITEs would carry 101 to 104.
    const long first_version = origin_version(body_of(invite.get()));
    struct row {
        int mode;
        const char *log;
        int enable;          // what the media channel is switched to
        const char *address; // the offer's connection line
        bool sendonly;
        long version; // above the first offer's
    };
    // Hold and resume alternate twice, to show that a resume raises the version as well instead of
    // going back to that of the first offer, and that the address and direction of a hold do not
    // stay in the next offer.
    const row rows[] = {
        {REINVITE_HOLD, "hold!!", MG_ENABLE_OFF, "c=IN IP4 0.0.0.0", true, 1},
        {REINVITE_RESUME, "retrieve!!", MG_ENABLE_ON, "c=IN IP4 127.0.0.1", false, 2},
        {REINVITE_HOLD, "hold!!", MG_ENABLE_OFF, "c=IN IP4 0.0.0.0", true, 3},
        {REINVITE_RESUME, "retrieve!!", MG_ENABLE_ON, "c=IN IP4 127.0.0.1", false, 4},
    };
    int cseq = std::atoi(invite->cseq->number);
    for (const row &r : rows) {
        SCOPED_TRACE(r.log);
        log_lines().clear();
        fake.enables.clear();
        ASSERT_EQ(phone_reinvite(&p, l, r.mode), 0);
        EXPECT_TRUE(logged(r.log));
        EXPECT_EQ(fake.enables, (std::vector<int>{r.enable}));
        // The call keeps the transaction only while the re-INVITE is unanswered; after the 200 the
        // field must be null again, as checked at the end of the row.
        ASSERT_NE(c->reinvite_transaction, nullptr);
        EXPECT_EQ(a->invite_transaction, c->reinvite_transaction);
        auto sent = wire();
        ASSERT_EQ(methods(sent), "INVITE");
        osip_message_t *m = sent[0].get();
        EXPECT_STREQ(m->call_id->number, invite->call_id->number);
        EXPECT_STREQ(to_tag_of(m), "tp");
        EXPECT_STREQ(from_tag_of(m), from_tag_of(invite.get()));
        // Compared with the request before it and not with the first INVITE, so the numbers must
        // rise at every step.
        EXPECT_GT(std::atoi(m->cseq->number), cseq);
        cseq = std::atoi(m->cseq->number);
        EXPECT_EQ(content_type_of(m), "application/sdp");
        const std::string offer = body_of(m);
        EXPECT_TRUE(has_line(offer, r.address)) << offer;
        EXPECT_EQ(has_line(offer, "a=sendonly"), r.sendonly) << offer;
        EXPECT_TRUE(has_line(offer, "m=audio 40000 RTP/AVP 18 0 8")) << offer;
        EXPECT_EQ(origin_version(offer), first_version + r.version) << offer;
        deliver(answer_to(m, 200, "tp", "", "application/sdp", sdp_with("127.0.0.2", "")));
        EXPECT_EQ(methods(wire()), "ACK");
        EXPECT_EQ(c->reinvite_transaction, nullptr);
        EXPECT_TRUE(g_events.empty());
    }

    // Refused steps leave the call as it is and send nothing.
    fake.fail_enable_value = MG_ENABLE_OFF;
    log_lines().clear();
    // The media channel is switched before the offer is sent, so a media process that refuses the
    // switch stops the hold with no request on the wire.
    EXPECT_EQ(phone_reinvite(&p, l, REINVITE_HOLD), -1);
    EXPECT_TRUE(logged("disable media error!"));
    fake.fail_enable_value = -1;
    // 7 stands for a mode that phone_reinvite does not know; it is refused without touching the
    // call.
    EXPECT_EQ(phone_reinvite(&p, l, 7), -1);
    EXPECT_EQ(c->reinvite_transaction, nullptr);
    EXPECT_EQ(l->current_call, c);
    EXPECT_TRUE(wire().empty());
    // The call is taken off the line only for this check and put back two lines below, since the
    // following steps and the clean-up need it there.
    l->current_call = nullptr;
    EXPECT_EQ(phone_reinvite(&p, l, REINVITE_RESUME), -1);
    l->current_call = c;

    // The fax offer replaces the call's description once the media follow.
    ASSERT_EQ(phone_reinvite(&p, l, REINVITE_T38), 0);
    auto sent = wire();
    ASSERT_EQ(methods(sent), "INVITE");
    EXPECT_TRUE(has_line(body_of(sent[0].get()), "m=image 40000 udptl t38"));
    // The flag is set while the fax offer waits for its answer; the local description is already
    // the image one at that point.
    EXPECT_EQ(c->t38_active, 1);
    ASSERT_NE(c->local_sdp, nullptr);
    EXPECT_STREQ(sdp_message_m_media_get(c->local_sdp, 0), "image");
}

TEST_F(call_actions, conference_and_fax_reinvites_switch_the_channel) {
    call *c = connected_call();
    ASSERT_NE(c, nullptr);

    // Conference: the channel off, then into the line's mix; the call's own
    // description, active, goes with it and the answer changes no media.
    log_lines().clear();
    fake.enables.clear();
    fake.infos.clear();
    ASSERT_EQ(phone_reinvite(&p, l, REINVITE_CONFERENCE), 0);
    EXPECT_TRUE(logged("conference!!"));
    // The order counts: the channel is stopped before it joins the mix. Both switches happen
    // before the answer arrives, and the same list is expected again after it.
    EXPECT_EQ(fake.enables, (std::vector<int>{MG_ENABLE_OFF, MG_ENABLE_CONF}));
    EXPECT_EQ(a->invite_transaction, c->reinvite_transaction);
    auto sent = wire();
    ASSERT_EQ(methods(sent), "INVITE");
    std::string offer = body_of(sent[0].get());
    EXPECT_TRUE(has_line(offer, "c=IN IP4 127.0.0.1")) << offer;
    EXPECT_TRUE(has_line(offer, "m=audio 40000 RTP/AVP 18 0 8")) << offer;
    EXPECT_FALSE(has_line(offer, "a=sendonly")) << offer;
    deliver(answer_to(sent[0].get(), 200, "tp", "", "application/sdp", sdp_with("127.0.0.2", "")));
    EXPECT_EQ(methods(wire()), "ACK");
    EXPECT_EQ(c->reinvite_transaction, nullptr);
    EXPECT_EQ(fake.enables, (std::vector<int>{MG_ENABLE_OFF, MG_ENABLE_CONF}));
    // The peer's answer carries a description, yet the channel is not configured again, which
    // would show up here as an entry.
    EXPECT_TRUE(fake.infos.empty());
    EXPECT_STREQ(sdp_message_m_media_get(c->local_sdp, 0), "audio");
    EXPECT_TRUE(g_events.empty());

    // A channel the media process will not mix: nothing is sent.
    fake.fail_enable_value = MG_ENABLE_CONF;
    log_lines().clear();
    // The first switch, to off, still succeeds and the second, into the mix, fails. The request is
    // sent only after both, so the wire stays empty.
    EXPECT_EQ(phone_reinvite(&p, l, REINVITE_CONFERENCE), -1);
    EXPECT_TRUE(logged("enable media error!"));
    EXPECT_TRUE(wire().empty());
    EXPECT_EQ(c->reinvite_transaction, nullptr);
    fake.fail_enable_value = -1;

    // Fax: the audio stops, the T.38 offer goes and becomes the call's
    // description; the answer re-opens the channel for T.38 with the
    // peer's fax parameters and starts it.
    log_lines().clear();
    // The lists are compared exactly below, so what the conference steps recorded has to go first.
    fake.enables.clear();
    fake.opened.clear();
    fake.closed_sessions.clear();
    fake.closed_channels.clear();
    ASSERT_EQ(phone_reinvite(&p, l, REINVITE_T38), 0);
    EXPECT_TRUE(logged("T38!!"));
    EXPECT_EQ(fake.enables, (std::vector<int>{MG_ENABLE_OFF}));
    sent = wire();
    ASSERT_EQ(methods(sent), "INVITE");
    offer = body_of(sent[0].get());
    EXPECT_TRUE(has_line(offer, "m=image 40000 udptl t38")) << offer;
    // The image line replaces the audio line and is not added as a second medium, though the port
    // stays 40000.
    EXPECT_EQ(offer.find("m=audio"), std::string::npos) << offer;
    EXPECT_EQ(c->t38_active, 1);
    deliver(answer_to(sent[0].get(), 200, "tp", "", "application/sdp",
                      media_test::read_sdp("t38_reoffer.sdp")));
    EXPECT_EQ(methods(wire()), "ACK");
    // T.38 needs a channel of another kind, so the audio channel and its session are closed and
    // one new channel is opened, configured once and then switched on.
    EXPECT_EQ(fake.closed_sessions, (std::vector<int>{fake.session}));
    EXPECT_EQ(fake.closed_channels, (std::vector<int>{1}));
    ASSERT_EQ(fake.opened.size(), 1u);
    ASSERT_EQ(fake.infos.size(), 1u);
    const mg_channel_info &fax = fake.infos[0];
    // Asserted and not merely expected, because the checks below read through the optional.
    ASSERT_TRUE(fax.format.has_value());
    EXPECT_EQ(fax.format->name, "t38fax");
    EXPECT_EQ(fax.format->payload_type, 0); // T38FaxVersion
    EXPECT_EQ(fax.format->value1, 0u);      // the word of this side's switch
    EXPECT_EQ(fax.format->value2, 1u);      // transferred TCF
    EXPECT_EQ(fax.format->param[0], 262);   // T38FaxMaxBuffer
    EXPECT_EQ(fax.format->param[1], 176);   // T38FaxMaxDatagram
    EXPECT_EQ(fax.format->param[2], 0);     // redundancy
    // The endpoints come in two pairs, this side's and then the peer's. Each pair is the port from
    // the description followed by the next one up, 40000 and 40001.
    EXPECT_EQ(media_test::endpoint_text(fax.endpoint[0]), "127.0.0.1:40000");
    EXPECT_EQ(media_test::endpoint_text(fax.endpoint[1]), "127.0.0.1:40001");
    EXPECT_EQ(media_test::endpoint_text(fax.endpoint[2]), "192.0.2.40:40000");
    EXPECT_EQ(media_test::endpoint_text(fax.endpoint[3]), "192.0.2.40:40001");
    EXPECT_EQ(fake.enables, (std::vector<int>{MG_ENABLE_OFF, MG_ENABLE_ON}));
    // The flag goes back to 0 once the channel runs: it marks an offer that is waited for, not a
    // fax call in progress.
    EXPECT_EQ(c->t38_active, 0);
    EXPECT_EQ(c->mg_session, fake.session);
    EXPECT_STREQ(sdp_message_m_media_get(c->remote_sdp, 0), "image");
    EXPECT_TRUE(g_events.empty());
}

// A 488 leaves the call to the line; any other refusal ends it with BYE.
TEST_F(call_actions, a_refused_reinvite_tells_the_line) {
    struct refusal {
        int mode;
        int status;
        int event;
        const char *after; // what goes out after the stack's ACK
    };
    // The 503 has to be the last row because it takes the call off the line, while both 488 rows
    // leave it there for the next one.
    const refusal rows[] = {
        {REINVITE_T38, 488, LNE_INVITE_FAIL, "ACK"},
        {REINVITE_CONFERENCE, 488, LNE_INVITE_FAIL, "ACK"},
        {REINVITE_HOLD, 503, LNE_REINVITE_FAIL, "ACK,BYE"},
    };
    call *c = connected_call();
    ASSERT_NE(c, nullptr);
    (void)wire();
    for (const refusal &r : rows) {
        SCOPED_TRACE(r.status);
        g_events.clear();
        ASSERT_EQ(phone_reinvite(&p, l, r.mode), 0);
        auto sent = wire();
        ASSERT_EQ(methods(sent), "INVITE");
        deliver(answer_to(sent[0].get(), r.status, "tp"));
        // The ACK belongs to the refused INVITE and is sent by the stack; the BYE is a new request
        // in the dialog and appears only where the refusal ends the call.
        EXPECT_EQ(methods(wire()), r.after);
        EXPECT_EQ(events(), (std::vector<int>{r.event}));
        EXPECT_EQ(l->current_call, r.status == 488 ? c : nullptr);
    }
}

// A fax offer refused with 488: the call stays with its audio (its own
// description again, no T.38 channel awaited, the channel switched back
// on as it was configured), so the next re-INVITE offers audio, and a
// later fax offer that is accepted still switches the channel to T.38.
TEST_F(call_actions, a_refused_fax_offer_leaves_the_audio_running) {
    call *c = connected_call();
    ASSERT_NE(c, nullptr);
    (void)wire();
    ASSERT_NE(c->local_sdp, nullptr);
    // The pointer and the text are both kept: the pointer shows later that the same description
    // object was put back, the text that nobody changed it in the meantime.
    sdp_message_t *audio = c->local_sdp;
    const std::string audio_text = sdp_message_to_str_ptr(audio).get();
    fake.enables.clear();
    fake.infos.clear();
    fake.opened.clear();

    ASSERT_EQ(phone_reinvite(&p, l, REINVITE_T38), 0);
    auto sent = wire();
    ASSERT_EQ(methods(sent), "INVITE");
    EXPECT_TRUE(has_line(body_of(sent[0].get()), "m=image 40000 udptl t38"));
    log_lines().clear();
    deliver(answer_to(sent[0].get(), 488, "tp"));
    EXPECT_EQ(methods(wire()), "ACK");
    EXPECT_EQ(events(), (std::vector<int>{LNE_INVITE_FAIL}));
    EXPECT_TRUE(logged("T.38 offer refused: the call goes back to audio"));
    EXPECT_EQ(l->current_call, c);
    EXPECT_EQ(c->t38_active, 0);
    EXPECT_EQ(c->local_sdp, audio);
    EXPECT_EQ(c->audio_sdp, nullptr);
    EXPECT_EQ(sdp_message_to_str_ptr(c->local_sdp).get(), audio_text);
    // Off came with the fax offer and on with its refusal. No close, open or configuration lies
    // between them, so the audio goes on with the settings it had.
    EXPECT_EQ(fake.enables, (std::vector<int>{MG_ENABLE_OFF, MG_ENABLE_ON}));
    EXPECT_TRUE(fake.infos.empty()); // the audio configuration stayed
    EXPECT_TRUE(fake.opened.empty());
    EXPECT_EQ(c->mg_session, fake.session);

    // The next offer is audio again.
    ASSERT_EQ(phone_reinvite(&p, l, REINVITE_HOLD), 0);
    sent = wire();
    ASSERT_EQ(methods(sent), "INVITE");
    std::string offer = body_of(sent[0].get());
    EXPECT_TRUE(has_line(offer, "m=audio 40000 RTP/AVP 18 0 8")) << offer;
    EXPECT_TRUE(has_line(offer, "a=sendonly")) << offer;
    deliver(answer_to(sent[0].get(), 200, "tp", "", "application/sdp", sdp_with("127.0.0.2", "")));
    EXPECT_EQ(methods(wire()), "ACK");
    ASSERT_EQ(phone_reinvite(&p, l, REINVITE_RESUME), 0);
    sent = wire();
    ASSERT_EQ(methods(sent), "INVITE");
    deliver(answer_to(sent[0].get(), 200, "tp", "", "application/sdp", sdp_with("127.0.0.2", "")));
    EXPECT_EQ(methods(wire()), "ACK");

    // A fax offer accepted after all: T.38, and the audio description goes.
    fake.infos.clear();
    ASSERT_EQ(phone_reinvite(&p, l, REINVITE_T38), 0);
    sent = wire();
    ASSERT_EQ(methods(sent), "INVITE");
    // While a fax offer is open the call holds its audio description here as a way back. A refusal
    // moves it to local_sdp again, an acceptance drops it, and either way the field ends up null.
    EXPECT_NE(c->audio_sdp, nullptr);
    deliver(answer_to(sent[0].get(), 200, "tp", "", "application/sdp",
                      media_test::read_sdp("t38_reoffer.sdp")));
    EXPECT_EQ(methods(wire()), "ACK");
    EXPECT_EQ(c->audio_sdp, nullptr);
    EXPECT_STREQ(sdp_message_m_media_get(c->local_sdp, 0), "image");
    ASSERT_EQ(fake.infos.size(), 1u);
    ASSERT_TRUE(fake.infos[0].format.has_value());
    EXPECT_EQ(fake.infos[0].format->name, "t38fax");
    EXPECT_EQ(c->t38_active, 0);

    // A fax offer still out when the call ends goes with it (ASan: no leak).
    ASSERT_EQ(phone_reinvite(&p, l, REINVITE_T38), 0);
    // The test stops on purpose with the offer unanswered and both descriptions held, so that
    // destroying the call has to release the two of them.
    EXPECT_NE(c->audio_sdp, nullptr);
    (void)wire();
}

TEST_F(call_actions, digits_go_the_way_of_the_call) {
    call *c = connected_call();
    ASSERT_NE(c, nullptr);
    struct row {
        const char *name;
        int configured; // gi_outband_dtmf_type
        int peer_way;   // the call's outband_dtmf
        char digit;
        int result;
        const char *content_type; // of the INFO; "" when none is sent
        std::string body;
        int events; // telephone events asked of the media process
    };
    // The configured way decides unless the peer's way is set on the call: in the last row 1 alone
    // would ask for a telephone event, but the peer's 2 makes it an INFO. The binary bodies are
    // given with their length of 4, as a string built from the literal alone would end at the zero
    // byte after two characters.
    const row rows[] = {
        {"RFC 2833 event", 1, 0, '5', 0, "", "", 1},
        {"INFO text", 2, 0, '5', 0, "application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", 0},
        {"INFO telephone event", 3, 0, '5', 0, "audio/telephone-event",
         std::string("\x05\x07\x00\xa0", 4), 0},
        {"INFO telephone event for #", 3, 0, '#', 0, "audio/telephone-event",
         std::string("\x0b\x07\x00\xa0", 4), 0},
        {"no telephone event for A", 3, 0, 'A', -1, "", "", 0},
        {"in band", 0, 0, '5', 0, "", "", 0},
        {"the peer takes INFO", 1, 2, '*', 0, "application/dtmf-relay",
         "Signal=*\r\nDuration=160\r\n", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        fake.events.clear();
        gi_outband_dtmf_type = r.configured;
        c->outband_dtmf = r.peer_way;
        l->dialed_number = std::string(1, r.digit);
        EXPECT_EQ(phone_dtmf(&p, l), r.result);
        auto sent = wire();
        EXPECT_EQ(fake.events.size(), static_cast<size_t>(r.events));
        // Rows without a content type send nothing, whether the result is 0 (media event, in band)
        // or -1 (no event for the letter), so the message checks are skipped for them.
        if (!*r.content_type) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(methods(sent), "INFO");
        osip_message_t *m = sent[0].get();
        EXPECT_STREQ(m->call_id->number, invite->call_id->number);
        EXPECT_STREQ(to_tag_of(m), "tp");
        EXPECT_EQ(content_type_of(m), r.content_type);
        // The datagram ends in the body exactly as it was sent.
        ASSERT_EQ(raw.size(), 1u);
        ASSERT_GE(raw[0].size(), r.body.size());
        EXPECT_EQ(raw[0].substr(raw[0].size() - r.body.size()), r.body);
        ASSERT_NE(m->content_length, nullptr);
        // The header must count bytes, including the zero in the binary body: 4 there, and 24 for
        // "Signal=5" and "Duration=160" with their line breaks.
        EXPECT_EQ(std::atoi(m->content_length->value), static_cast<int>(r.body.size()));
        deliver(answer_to(m, 200, "tp"));
    }

    // The media process is asked for the event on the call's channel: the
    // payload type and the digit.
    gi_outband_dtmf_type = 1;
    c->outband_dtmf = 0;
    // The number ends up as the first byte of the event data: 101 is 0x65.
    c->dtmf_payload_type = 101;
    l->dialed_number = "5";
    fake.events.clear();
    ASSERT_EQ(phone_dtmf(&p, l), 0);
    ASSERT_EQ(fake.events.size(), 1u);
    EXPECT_EQ(fake.events[0].type, MG_EVENT_TELEPHONE);
    EXPECT_EQ(fake.events[0].session, c->mg_session);
    EXPECT_EQ(fake.events[0].channel_id, static_cast<uint32_t>(c->mg_channel));
    // The literal is split because a hex escape takes in every hex digit after it; written as one,
    // the 5 would become part of the escape.
    EXPECT_EQ(fake.events[0].data, std::string("\x65"
                                               "5"));
    EXPECT_TRUE(logged("send '5' to mg,payload type=101"));

    // Nothing to send without a digit or a call.
    l->dialed_number.reset();
    EXPECT_EQ(phone_dtmf(&p, l), -1);
    EXPECT_EQ(dtmf_with_sip_info(&p, l, nullptr), -1);
    l->dialed_number = "5";
    // The digit is back and the call is gone, so each of the two conditions is shown to be enough
    // for a refusal on its own.
    l->current_call = nullptr;
    EXPECT_EQ(phone_dtmf(&p, l), -1);
    EXPECT_EQ(dtmf_with_sip_info(&p, l, nullptr), -1);
    EXPECT_EQ(phone_flashhook(&p, l), -1);
    EXPECT_TRUE(logged("build info msg error!"));
    // The call goes back to the line, which the fixture knows it by. The check after this covers
    // all the refused steps above at once: none of them put anything on the wire.
    l->current_call = c;
    EXPECT_TRUE(wire().empty());
}

TEST_F(call_actions, hook_flash_is_an_info_in_the_dialog) {
    call *c = connected_call();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(phone_flashhook(&p, l), 0);
    auto sent = wire();
    ASSERT_EQ(methods(sent), "INFO");
    EXPECT_EQ(content_type_of(sent[0].get()), "application/broadsoft");
    EXPECT_EQ(body_of(sent[0].get()), "event flashhook\r\n");
    // The peer's tag places the request inside the existing dialog; without it the INFO would not
    // belong to the call.
    EXPECT_STREQ(to_tag_of(sent[0].get()), "tp");
    EXPECT_EQ(l->current_call, c);
}
