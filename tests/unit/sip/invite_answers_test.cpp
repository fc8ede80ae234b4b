/*
 * Drives the INVITE client transaction's answer handlers with real message texts and checks what
 * becomes of the call, the line and the account. A test starts a transaction, feeds answers to it,
 * then compares the events posted, the requests sent and the log. Requests read through wire() are
 * not seen again, so many tests drain the INVITE first and afterwards see just what the answer
 * caused. The global g_reaction decides how the line responds to an event, and g_events must be
 * cleared between rows. Later fixtures build on the first: one with a connected dialog for
 * re-INVITEs, one with a fake transfer session that gets the events in place of the line.
 */
#include "sip/invite_answers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../media/media_fixture.h"
#include "call_fixture.h"
#include "media/sdp.h"
#include "model/events.h"
#include "net/phone_addr.h"
#include "net/transport.h"
#include "runtime/ksock.h"
#include "runtime/strf.h"
#include "sip/actions.h"
#include "sip/callback.h"
#include "sip/register.h"
#include "sip/responses.h"

using namespace calltest;

namespace {

// The CONNECTED handler of a failed re-INVITE hangs up itself.
void bye_on_reinvite_fail(line *l, int event) {
    // The BYE goes out inside the event, before the code that posted it regains control. The
    // failure test uses this to check that a second BYE does not follow.
    if (event == LNE_REINVITE_FAIL && l->current_call) (void)phone_bye(g_phone, l->current_call);
}

// The same text is parsed into a call's local_sdp and sent as the INVITE body, so the offer a call
// remembers is the one its transaction carried.
const std::string kOffer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                           "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

// A line dialling: its current call has an offer, and the tests start its
// INVITE transaction themselves.
class invite_answers : public call_wire {
  protected:
    // Not cleared when a handler ends the call. The loops therefore look at l->current_call, not
    // at this pointer, to decide whether the next row needs a new call.
    call *c = nullptr;

    void SetUp() override {
        call_wire::SetUp();
        c = new_call();
    }

    call *new_call() {
        call *n = add_call(l, false);
        n->alias = a;
        n->contact = ct;
        // Counted by hand, because several tests expect the count to be back at 0 once the call
        // has ended.
        ct->active_calls++;
        // release() hands the parsed SDP over to the call. Whoever replaces local_sdp later has to
        // free the old one first, as the fax test does.
        n->local_sdp = sdp_message_parse_ptr(kOffer.c_str()).release();
        return n;
    }

    // An INVITE client transaction of the call, its INVITE already sent.
    osip_transaction_t *start_invite(call *owner, const std::string &call_id,
                                     const std::string &to_tag = "", int cseq = 20) {
        std::string text = "INVITE " + peer_uri() + " SIP/2.0\r\n" + headers(call_id, to_tag, cseq);
        text += strf("Contact: <sip:1001@127.0.0.1:%d>\r\n", sip_port);
        // The length is taken from kOffer itself, so the parser gets the whole body even if the
        // offer is edited.
        text += "Content-Type: application/sdp\r\n" +
                strf("Content-Length: %zu\r\n\r\n", kOffer.size());
        text += kOffer;
        osip_message_ptr inv = osip_message_parse_ptr(text.data(), text.size());
        EXPECT_TRUE(inv);
        osip_transaction_t *tr = nullptr;
        EXPECT_EQ(phone_start_transaction(&p, std::move(inv), ICT, &tr), 0);
        // Runs the client state machine at once, so the INVITE is on the wire and the transaction
        // can accept an answer when this method returns.
        osip_ict_execute(p.osip);
        // A To tag exists only inside a dialog, so an empty one means a first INVITE and a given
        // one means a re-INVITE. The call keeps the two in separate fields, and the handlers treat
        // their answers differently.
        if (to_tag.empty()) {
            owner->invite_transaction = tr;
            // The request still belongs to the transaction; the call just points at it.
            owner->invite_request = tr->orig_request;
        } else {
            owner->reinvite_transaction = tr;
        }
        // Set for a re-INVITE too. Tests check that a final answer clears it.
        a->invite_transaction = tr;
        return tr;
    }
};

} // namespace

// Feeds 100, 180 and 183 to one transaction. The 100 leaves a log line but no event, the 180
// creates the dialog, and the 183 with the same tag must find that dialog again. None of them is
// final, so the call keeps its transaction.
TEST_F(invite_answers, ringing_then_early_media_share_one_dialog) {
    osip_transaction_t *tr = start_invite(c, "c1");
    EXPECT_EQ(methods(wire()), "INVITE");
    answer(tr, response(100, "c1", ""));
    EXPECT_TRUE(logged("100 received!"));
    answer(tr, response(180, "c1", "tt"));
    ASSERT_NE(c->dialog, nullptr);
    // Kept to compare by address: a dialog built anew for the 183 would hold the same values but
    // be another object.
    osip_dialog_t *first = c->dialog;
    answer(tr, response(183, "c1", "tt", "", "application/sdp", sdp_with("127.0.0.2", "")));
    EXPECT_EQ(events(), (std::vector<int>{LNE_REMOTE_RINGING, LNE_REMOTE_IN_PROG}));
    EXPECT_EQ(c->dialog, first);
    ASSERT_NE(c->remote_sdp, nullptr);
    EXPECT_STREQ(sdp_connection_address(c->remote_sdp), "127.0.0.2");
    ASSERT_NE(c->dialog->remote_contact_uri, nullptr);
    EXPECT_EQ(c->invite_transaction, tr);
}

TEST_F(invite_answers, progress_without_usable_sdp_posts_nothing) {
    struct row {
        int status;
        const char *type;
        std::string body;
        const char *log;
    };
    // The last row reaches "sdp error!" and not "no sdp in message!", which shows that the content
    // type is matched without regard to case and that the body is then parsed. The third row shows
    // a 180 with a foreign body getting no ringing event either.
    const row rows[] = {
        {183, "", "", "no body in message!"},
        {183, "text/plain", "hello", "no sdp in message!"},
        {180, "text/plain", "hello", "no sdp in message!"},
        {183, "application/SDP", "this is not sdp", "sdp error!"},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.log);
        const std::string id = strf("p%d", n++);
        osip_transaction_t *tr = start_invite(c, id);
        // Two rows expect the same log text, so a line left over from one would let the next pass
        // without cause. The call itself is reused, since no provisional answer ends it.
        log_lines().clear();
        answer(tr, response(r.status, id, "tt", "", r.type, r.body));
        EXPECT_TRUE(logged(r.log));
        EXPECT_TRUE(g_events.empty());
        EXPECT_EQ(c->remote_sdp, nullptr);
    }
    // A 180 that carries SDP is early media like a 183.
    osip_transaction_t *tr = start_invite(c, "p-sdp");
    answer(tr, response(180, "p-sdp", "tt", "", "application/sdp", sdp_with("127.0.0.2", "")));
    EXPECT_EQ(events(), (std::vector<int>{LNE_REMOTE_IN_PROG}));
}

TEST_F(invite_answers, answer_event_follows_the_connection_address) {
    struct row {
        const char *name;
        std::string sdp;
        int event;
    };
    const row rows[] = {
        {"session address", sdp_with("127.0.0.2", ""), LNE_REMOTE_ANSWER},
        {"held session", sdp_with("0.0.0.0", ""), LNE_HELD},
        {"media address only", sdp_with("", "127.0.0.2"), LNE_REMOTE_ANSWER},
        {"held media only", sdp_with("", "0.0.0.0"), LNE_HELD},
        {"no address at all", sdp_with("", ""), LNE_REMOTE_ANSWER},
    };
    // The line has to acknowledge the answer in its reaction. Otherwise the answer counts as not
    // taken and the call is ended with a BYE.
    g_reaction = ack_answers;
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // An answered call stays current, so it is removed here to give the next row a call
        // without the dialog and SDP of the last answer.
        if (l->current_call) call_destroy(l->current_call);
        c = new_call();
        g_events.clear();
        const std::string id = strf("a%d", n++);
        osip_transaction_t *tr = start_invite(c, id);
        (void)wire();
        answer(tr, response(200, id, "tt" + id, "", "application/sdp", r.sdp));
        EXPECT_EQ(events(), (std::vector<int>{r.event}));
        EXPECT_EQ(c->invite_transaction, nullptr);
        EXPECT_EQ(a->invite_transaction, nullptr);
        EXPECT_EQ(l->current_call, c);
        auto sent = wire();
        ASSERT_EQ(methods(sent), "ACK");
        // The ACK of a 200 is a request of its own, yet it repeats the number of the INVITE it
        // belongs to: 20 INVITE gives 20 ACK.
        EXPECT_EQ(std::string(sent[0]->cseq->number) + " " + sent[0]->cseq->method, "20 ACK");
        EXPECT_EQ(std::string(to_tag_of(sent[0].get())), "tt" + id);
    }
}

// A 200 sets up the call on the peer's side whatever its body holds. Dropping the call here would
// leave the peer connected, so it has to be acknowledged first and then ended with a BYE, in that
// order.
TEST_F(invite_answers, answer_without_usable_sdp_is_acknowledged_and_ended) {
    struct row {
        const char *name;
        const char *type;
        std::string body;
    };
    const row rows[] = {
        {"no body", "", ""},
        {"body that is no sdp", "application/sdp", "garbage"},
    };
    g_reaction = ack_answers;
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (!l->current_call) c = new_call();
        g_events.clear();
        // A stale status, so the check below notices if the handler leaves the field alone.
        l->fail_status = 404;
        const std::string id = strf("u%d", n++);
        osip_transaction_t *tr = start_invite(c, id);
        (void)wire();
        answer(tr, response(200, id, "tt", "", r.type, r.body));
        EXPECT_EQ(events(), (std::vector<int>{LNE_REMOTE_BUSY}));
        EXPECT_EQ(l->current_call, nullptr);
        EXPECT_EQ(l->fail_status, 200); // not the last call's "VACANT NUMBER"
        EXPECT_EQ(ct->active_calls, 0);
        auto sent = wire();
        ASSERT_EQ(methods(sent), "ACK,BYE");
        EXPECT_STREQ(sent[1]->cseq->method, "BYE");
        EXPECT_STREQ(to_tag_of(sent[1].get()), "tt");
    }
}

// With no call left, the ACK and the BYE have to be built from the answer alone: its Contact gives
// the request URI, its Record-Route the route, its headers the tags and the Call-ID. The ACK
// repeats CSeq 20 and the BYE takes the next number, 21.
TEST_F(invite_answers, answer_to_cancelled_call_is_acknowledged_and_ended) {
    osip_transaction_t *tr = start_invite(c, "gone");
    (void)wire();
    // The transaction outlives the call, which is why a late 200 can still arrive on it.
    call_destroy(c); // hung up while ringing: the CANCEL action drops the call
    c = nullptr;
    answer(tr,
           response(200, "gone", "tg", strf("Record-Route: <sip:127.0.0.1:%d;lr>\r\n", peer_port),
                    "application/sdp", sdp_with("127.0.0.2", "")));
    EXPECT_TRUE(g_events.empty());
    EXPECT_TRUE(logged("something very wrong!"));
    auto sent = wire();
    ASSERT_EQ(methods(sent), "ACK,BYE");
    for (const auto &m : sent) {
        SCOPED_TRACE(m->sip_method);
        char *uri = nullptr;
        ASSERT_EQ(osip_uri_to_str(m->req_uri, &uri), 0);
        // osip_uri_to_str allocates the text; this owner frees it at the end of the pass, even
        // after a failed check.
        osip_text_ptr owned(uri);
        EXPECT_EQ(std::string(uri), peer_uri()); // the answer's Contact
        EXPECT_STREQ(to_tag_of(m.get()), "tg");
        EXPECT_STREQ(from_tag_of(m.get()), "ft-gone");
        EXPECT_STREQ(m->call_id->number, "gone");
        osip_route_t *route = nullptr;
        // The getter returns the position it found, so 0 is a hit and a negative value means there
        // is no such header.
        ASSERT_GE(osip_message_get_route(m.get(), 0, &route), 0);
        EXPECT_EQ(std::string(route->url->port), std::to_string(peer_port));
    }
    EXPECT_STREQ(sent[0]->cseq->number, "20");
    EXPECT_STREQ(sent[1]->cseq->number, "21");
}

// No reaction is set, so nothing acknowledges the answer during LNE_REMOTE_ANSWER. The handler has
// to notice this when the event returns, send the ACK and the BYE itself, and post LNE_REMOTE_BUSY
// so that the line is told the call failed.
TEST_F(invite_answers, answer_the_line_does_not_take_is_acknowledged_and_ended) {
    osip_transaction_t *tr = start_invite(c, "nt");
    (void)wire();
    answer(tr, response(200, "nt", "tt", "", "application/sdp", sdp_with("127.0.0.2", "")));
    EXPECT_EQ(events(), (std::vector<int>{LNE_REMOTE_ANSWER, LNE_REMOTE_BUSY}));
    EXPECT_TRUE(logged("LNE_REMOTE_ANSWER not taken by the line"));
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(methods(wire()), "ACK,BYE");
}

// Each accepted challenge replaces the transaction with a new one that carries credentials, while
// the call and its Call-ID stay. The line hears nothing until the limit is passed; then the next
// 401 is handled like any other refusal.
TEST_F(invite_answers, challenges_are_answered_five_times_then_fail) {
    osip_transaction_t *tr = start_invite(c, "auth");
    (void)wire();
    for (int attempt = 1; attempt <= INVITE_MAX_AUTH_ATTEMPTS; ++attempt) {
        SCOPED_TRACE(attempt);
        // One 407 among the 401s shows that both kinds count towards the same limit and that each
        // gets its own credentials header.
        const bool proxy = attempt == 2;
        const std::string challenge =
            strf("%s: Digest realm=\"r\", nonce=\"n%d\"\r\n",
                 proxy ? "Proxy-Authenticate" : "WWW-Authenticate", attempt);
        // The answer must carry the CSeq of the INVITE it is for, and each repeat raises that by
        // one: attempt 1 answers 20, attempt 2 answers 21, attempt 3 answers 22.
        answer(tr, response(proxy ? 407 : 401, "auth", "ch", challenge, "", "", 20 + attempt - 1));
        ASSERT_NE(c->invite_transaction, tr);
        // From here on tr names the repeated INVITE, so the next challenge goes to the newest
        // transaction and not to the one already finished.
        tr = c->invite_transaction;
        ASSERT_NE(tr, nullptr);
        EXPECT_EQ(a->invite_transaction, tr);
        EXPECT_EQ(c->invite_auth_attempts, attempt);
        auto sent = wire();
        ASSERT_EQ(methods(sent), "ACK,INVITE"); // the stack's ACK of the challenge, then ours
        osip_message_t *inv = sent[1].get();
        EXPECT_STREQ(inv->call_id->number, "auth");
        EXPECT_STREQ(from_tag_of(inv), "ft-auth");
        // The challenge's tag "ch" must not be copied: a refused INVITE made no dialog, and a To
        // tag would turn the repeat into a request inside one.
        EXPECT_STREQ(to_tag_of(inv), "");
        EXPECT_STREQ(inv->to->url->username, "2002");
        EXPECT_EQ(strf("%s:%s", inv->to->url->host, inv->to->url->port), a->proxy);
        osip_authorization_t *cred = nullptr;
        if (proxy)
            EXPECT_GE(osip_message_get_proxy_authorization(inv, 0, &cred), 0);
        else
            EXPECT_GE(osip_message_get_authorization(inv, 0, &cred), 0);
        ASSERT_NE(cred, nullptr);
        // Searched for and not compared, because the parsed nonce keeps its quotes.
        EXPECT_NE(std::string(cred->nonce).find(strf("n%d", attempt)), std::string::npos);
        // The repeat must still carry the offer; a list already at its end at position 0 would
        // mean the body was lost.
        ASSERT_FALSE(osip_list_eol(&inv->bodies, 0));
        EXPECT_TRUE(g_events.empty());
    }
    // One challenge more than the limit allows. No INVITE follows, only the stack's ACK, and the
    // 401 itself becomes the fail status.
    answer(tr, response(401, "auth", "ch", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n6\"\r\n",
                        "", "", 20 + INVITE_MAX_AUTH_ATTEMPTS));
    EXPECT_EQ(events(), (std::vector<int>{LNE_REMOTE_BUSY}));
    EXPECT_EQ(l->fail_status, 401);
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(a->invite_transaction, nullptr);
    EXPECT_EQ(methods(wire()), "ACK");
}

TEST_F(invite_answers, failure_answers_end_the_call) {
    struct row {
        int status;
        int fail_status; // what the busy display reads afterwards
    };
    const row rows[] = {{404, 404}, {486, 486}, {488, 488}, {500, 500}, {603, 603}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.status);
        if (!l->current_call) c = new_call();
        g_events.clear();
        // A value that no row expects, so a status this answer did not write would show.
        l->fail_status = -1;
        const std::string id = strf("f%d", r.status);
        osip_transaction_t *tr = start_invite(c, id);
        (void)wire();
        answer(tr, response(r.status, id, "tf"));
        EXPECT_EQ(events(), (std::vector<int>{LNE_REMOTE_BUSY}));
        EXPECT_EQ(l->fail_status, r.fail_status);
        EXPECT_EQ(l->current_call, nullptr);
        EXPECT_EQ(a->invite_transaction, nullptr);
        EXPECT_EQ(ct->active_calls, 0);
        // The transaction acknowledges a refusal by itself. No dialog was set up, so there is
        // nothing to end with a BYE.
        EXPECT_EQ(methods(wire()), "ACK");
    }
}

TEST_F(invite_answers, answer_notes_how_the_peer_takes_digits) {
    g_reaction = ack_answers;
    osip_transaction_t *tr = start_invite(c, "dt");
    (void)wire();
    answer(tr, response(200, "dt", "tt", "Accept: application/sdp, application/dtmf-relay\r\n",
                        "application/sdp", sdp_with("127.0.0.2", "")));
    // The call's value and the one shown to the user differ: an Accept header naming
    // application/dtmf-relay stores 2 here, while the display text below carries 1.
    EXPECT_EQ(c->outband_dtmf, 2);
    bool told = false;
    for (const ui_text &t : ui_texts())
        told = told || (t.l == l && t.text == "T_OB_DTMF 1");
    EXPECT_TRUE(told);
}

// The call stays on the line but nothing points at the transaction any more, so the search for an
// owner must fail. The handlers must not fall back on the line's current call, which would ring or
// end a call the answer has nothing to do with.
TEST_F(invite_answers, answers_nobody_owns_change_nothing) {
    struct row {
        int status;
        const char *log; // "" when the answer passes silently
    };
    const row rows[] = {{180, "something wrong!"}, {183, "something wrong!"}, {486, ""}, {503, ""}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.status);
        const std::string id = strf("n%d", r.status);
        osip_transaction_t *tr = start_invite(c, id);
        c->invite_transaction = nullptr; // no call refers to it any more
        a->invite_transaction = nullptr;
        (void)wire();
        log_lines().clear();
        answer(tr, response(r.status, id, "tn", "", "application/sdp", sdp_with("127.0.0.2", "")));
        if (*r.log) {
            EXPECT_TRUE(logged(r.log));
        }
        EXPECT_TRUE(g_events.empty());
        EXPECT_EQ(l->current_call, c);
        EXPECT_EQ(c->dialog, nullptr);
    }
    // A 4xx whose CSeq is not an INVITE's is none of these handlers' business.
    osip_transaction_t *tr = start_invite(c, "cseq");
    (void)wire();
    std::string text = response(486, "cseq", "tn");
    // 15 is the length of "CSeq: 20 INVITE", so the rest of the answer stays as it was. The
    // transaction is still an INVITE's; only the answer names another method.
    text.replace(text.find("CSeq: 20 INVITE"), 15, "CSeq: 20 OPTIONS");
    answer(tr, text);
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(l->current_call, c);
}

// Both requests need the dialog for their tags and target, and a call that was not answered has
// none. The refusal must leave the call, its answer_acked mark and the wire as they were.
TEST_F(invite_answers, ack_and_bye_refuse_a_call_without_dialog) {
    EXPECT_EQ(phone_ack(&p, c), -1);
    EXPECT_TRUE(logged("build ack message error!"));
    EXPECT_EQ(phone_bye(&p, c), -1);
    EXPECT_TRUE(logged("build bye msg error!"));
    EXPECT_EQ(l->current_call, c); // unchanged
    EXPECT_EQ(c->answer_acked, 0);
    EXPECT_TRUE(wire().empty());
}

TEST_F(invite_answers, unanswered_invite_ends_in_timeout_and_registers_again) {
    static ktimer timers;
    ASSERT_EQ(ktimer_init(&timers), 0);
    // The loop needs a timer queue here, because the new REGISTER is scheduled on it and not sent
    // directly.
    p.loop.timers = &timers;
    struct row {
        const char *name;
        int provisional; // 0: nothing ever came
        std::vector<int> events;
    };
    // Silence suggests that the registration no longer works, so the first row drops reg_state to
    // 0 and posts LNE_TIMEOUT. A 180 proves the way to the peer is open: in the second row the
    // kill adds no event after the ringing and the registration stays.
    const row rows[] = {{"nothing came", 0, {LNE_TIMEOUT}},
                        {"a 180 made the dialog", 180, {LNE_REMOTE_RINGING}}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (!l->current_call) c = new_call();
        g_events.clear();
        a->reg_state = 1;
        const std::string id = strf("k%d", r.provisional);
        osip_transaction_t *tr = start_invite(c, id);
        if (r.provisional) answer(tr, response(r.provisional, id, "tk"));
        log_lines().clear();
        kill_transaction(OSIP_ICT_KILL_TRANSACTION, tr); // the stack gave up on it
        EXPECT_EQ(events(), r.events);
        EXPECT_TRUE(logged("remove call's inv trans!"));
        EXPECT_EQ(c->invite_transaction, nullptr);
        // The transaction is put on a list and not freed in the callback, since the stack can
        // still be using it at that moment.
        EXPECT_NE(klist_search_ex(&p.dead_transactions, tr, klist_ptr_cmp), nullptr);
        if (!r.provisional) {
            EXPECT_EQ(a->reg_state, 0);
            EXPECT_EQ(a->invite_transaction, nullptr);
            EXPECT_EQ(ktimer_get_timeout(&timers), 0); // the REGISTER goes at once
        } else {
            EXPECT_EQ(a->reg_state, 1);
        }
    }
    // Detached before it is destroyed, so the fixture's teardown does not reach a dead timer
    // queue.
    p.loop.timers = nullptr;
    ktimer_destroy(&timers);
}

class invite_answers_reinvite : public invite_answers {
  protected:
    // The call is connected: its dialog comes from the answer to its INVITE.
    void SetUp() override {
        // The dialog is built straight from a 200 text, so no handler runs and no event or request
        // is left over from it. Its Call-ID "re" and tag "tr" are the ones the re-INVITEs below
        // use, with CSeq 21 after the first INVITE's 20.
        invite_answers::SetUp();
        const std::string ok =
            response(200, "re", "tr", "", "application/sdp", sdp_with("127.0.0.2", ""));
        osip_message_ptr m = osip_message_parse_ptr(ok.data(), ok.size());
        ASSERT_TRUE(m);
        ASSERT_EQ(osip_dialog_init_as_uac(&c->dialog, m.get()), 0);
        l->state = LS_CONNECTED;
    }
};

// A 488 refuses just the proposed change, so the session agreed before goes on: the line gets
// LNE_INVITE_FAIL and no BYE is sent. The next test shows a 500 ending the call.
TEST_F(invite_answers_reinvite, not_acceptable_keeps_the_call) {
    osip_transaction_t *tr = start_invite(c, "re", "tr", 21);
    (void)wire();
    answer(tr, response(488, "re", "tr", "", "", "", 21));
    EXPECT_EQ(events(), (std::vector<int>{LNE_INVITE_FAIL}));
    EXPECT_EQ(l->current_call, c);
    EXPECT_EQ(methods(wire()), "ACK");
}

TEST_F(invite_answers_reinvite, failure_ends_the_call_once_with_one_bye) {
    struct row {
        const char *name;
        void (*reaction)(line *, int);
    };
    // In the first row the line does nothing, so the answer handler must send the BYE itself. In
    // the second the line has already sent it when the event returns, and the handler must not end
    // the call again.
    const row rows[] = {{"handler keeps the call", nullptr},
                        {"handler hangs up itself", bye_on_reinvite_fail}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (!l->current_call) {
            // The first row ended the call, so the second needs a new one with the same dialog.
            c = new_call();
            const std::string ok = response(200, "re", "tr");
            osip_message_ptr m = osip_message_parse_ptr(ok.data(), ok.size());
            ASSERT_EQ(osip_dialog_init_as_uac(&c->dialog, m.get()), 0);
        }
        g_events.clear();
        g_reaction = r.reaction;
        osip_transaction_t *tr = start_invite(c, "re", "tr", 21);
        (void)wire();
        answer(tr, response(500, "re", "tr", "", "", "", 21));
        EXPECT_EQ(events(), (std::vector<int>{LNE_REINVITE_FAIL}));
        EXPECT_EQ(l->current_call, nullptr);
        EXPECT_EQ(ct->active_calls, 0);
        EXPECT_EQ(methods(wire()), "ACK,BYE");
        // The account holds the BYE's transaction, since the call it belonged to is already gone.
        EXPECT_NE(a->bye_transaction, nullptr);
    }
}

// The call is already connected, so a second LNE_REMOTE_ANSWER would be wrong. With no event to
// prompt the line, the ACK has to come from the answer handler itself.
TEST_F(invite_answers_reinvite, answer_is_acknowledged_without_line_event) {
    osip_transaction_t *tr = start_invite(c, "re", "tr", 21);
    (void)wire();
    answer(tr, response(200, "re", "tr", "", "application/sdp", sdp_with("127.0.0.2", ""), 21));
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(c->reinvite_transaction, nullptr);
    EXPECT_EQ(l->current_call, c);
    auto sent = wire();
    ASSERT_EQ(methods(sent), "ACK");
    EXPECT_STREQ(to_tag_of(sent[0].get()), "tr");
}

// Unlike the repeat of a first INVITE, this one must keep its To tag, or the peer would take it
// for a new call. The new transaction goes into reinvite_transaction, not invite_transaction.
TEST_F(invite_answers_reinvite, challenge_sends_the_reinvite_again_in_its_dialog) {
    osip_transaction_t *tr = start_invite(c, "re", "tr", 21);
    (void)wire();
    answer(tr, response(401, "re", "tr", "WWW-Authenticate: Digest realm=\"r\", nonce=\"x\"\r\n",
                        "", "", 21));
    ASSERT_NE(c->reinvite_transaction, nullptr);
    EXPECT_NE(c->reinvite_transaction, tr);
    EXPECT_EQ(c->invite_auth_attempts, 1);
    auto sent = wire();
    ASSERT_EQ(methods(sent), "ACK,INVITE");
    EXPECT_STREQ(to_tag_of(sent[1].get()), "tr"); // still in the dialog
    EXPECT_STREQ(sent[1]->call_id->number, "re");
    osip_authorization_t *cred = nullptr;
    EXPECT_GE(osip_message_get_authorization(sent[1].get(), 0, &cred), 0);
    EXPECT_TRUE(g_events.empty());
}

TEST_F(invite_answers_reinvite, fax_answer_reopens_the_channel_for_t38) {
    media_test::fake_mg fake;
    media_test::g_fake = &fake;
    fake.cli.ops = &media_test::fake_ops;
    fake.channel.id = 1;
    fake.channel.endpoint[0] = media_test::endpoint("127.0.0.1", 40000);
    fake.open_session = fake.session;
    l->mgcli = &fake.cli;
    c->mg_session = fake.session;
    c->t38_active = 1;
    const std::string image = "v=0\r\no=- 3 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                              "t=0 0\r\nm=image 40000 udptl t38\r\na=T38FaxVersion:0\r\n";
    // Takes back the pointer that new_call released and frees it; overwriting the field alone
    // would leak the voice offer.
    sdp_message_ptr(c->local_sdp).reset();
    c->local_sdp = sdp_message_parse_ptr(image.c_str()).release();
    osip_transaction_t *tr = start_invite(c, "re", "tr", 21);
    (void)wire();
    std::string answer_sdp = image;
    answer_sdp.replace(answer_sdp.find("127.0.0.1\r\nt="), 9, "127.0.0.2");
    answer(tr, response(200, "re", "tr", "", "application/sdp", answer_sdp, 21));
    EXPECT_EQ(methods(wire()), "ACK");
    EXPECT_EQ(fake.closed_sessions, (std::vector<int>{0}));
    EXPECT_EQ(fake.opened.size(), 1u);
    ASSERT_EQ(fake.infos.size(), 1u);
    EXPECT_EQ(media_test::endpoint_text(fake.infos[0].endpoint[2]), "127.0.0.2:40000");
    EXPECT_EQ(fake.enables, (std::vector<int>{MG_ENABLE_ON}));
    EXPECT_FALSE(logged("FUNCTION FAILED"));
    EXPECT_STREQ(sdp_connection_address(c->remote_sdp), "127.0.0.2");
    EXPECT_TRUE(g_events.empty());
    // The fake lives in this function's frame, so the line and the global must let go of it before
    // teardown runs.
    l->mgcli = nullptr;
    media_test::g_fake = nullptr;
}

namespace {

// The targets handed to place_call, in order; their number tells how many redirects were followed.
std::vector<std::string> g_placed;

// Stands in for the placing action where only the redirect's bookkeeping
// is looked at: the new call becomes the line's current call.
int place_call(phone *, line *ln, char *target) {
    g_placed.emplace_back(target);
    ln->current_call = call_create(ln);
    return 0;
}

} // namespace

// A redirect is a new call, not a repeat of the old transaction: it gets its own Call-ID, offer
// and transaction. The target is noted in redirect_targets, so that a later redirect can be
// checked against it.
TEST_F(invite_answers, redirect_places_a_new_call_on_the_line) {
    attach_media();
    osip_transaction_t *tr = start_invite(c, "r1");
    (void)wire();
    answer(tr, response(302, "r1", "tm", strf("Contact: <sip:3003@127.0.0.1:%d>\r\n", peer_port)));
    auto sent = wire();
    ASSERT_EQ(methods(sent), "ACK,INVITE"); // the stack's own ACK of the 3xx, then the new call
    EXPECT_EQ(uri_text(sent[1]->req_uri), peer_uri("3003") + ";transport=udp"); // the first Contact
    EXPECT_STRNE(sent[1]->call_id->number, "r1");
    ASSERT_NE(l->current_call, nullptr);
    EXPECT_NE(l->current_call->invite_transaction, nullptr);
    EXPECT_NE(l->current_call->local_sdp, nullptr); // its own offer
    EXPECT_EQ(l->current_call->redirect_targets.size(), 1u);
    EXPECT_EQ(ct->active_calls, 1); // the new call's; the first one gave its count back
    EXPECT_TRUE(g_events.empty());
}

// The account search fails before any media is opened. The redirect must then end like a refusal,
// with 302 as the fail status, or the line would be left with a call that goes nowhere.
TEST_F(invite_answers, redirect_that_cannot_be_placed_ends_as_busy) {
    attach_media();
    a->reg_state = 0; // no account left to place the new call on
    osip_transaction_t *tr = start_invite(c, "r2");
    (void)wire();
    answer(tr, response(302, "r2", "tm", strf("Contact: <sip:3003@127.0.0.1:%d>\r\n", peer_port)));
    EXPECT_TRUE(logged("Alias not found!"));
    EXPECT_EQ(methods(wire()), "ACK");
    EXPECT_EQ(events(), (std::vector<int>{LNE_REMOTE_BUSY}));
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(l->fail_status, 302);
    EXPECT_EQ(ct->active_calls, 0);
    EXPECT_TRUE(fake.opened.empty()); // nothing was opened for it
}

TEST_F(invite_answers, redirects_stop_at_a_repeated_target_or_the_limit) {
    wire_upcalls([](upcall_ops &ops) {
        recorders(ops);
        ops.invite_place = place_call;
    });
    struct row {
        const char *name;
        std::vector<int> contacts; // the Contact user of each 302 in turn
        size_t placed;
    };
    // In the first row 3001 and 3002 are placed and the second 3001 is refused as already tried,
    // which makes 2. In the second no target repeats, but 3004 comes after three placed ones and
    // is refused by the limit, which makes 3. This works only if the list of targets passes from
    // each call to the next.
    const row rows[] = {
        {"loop back to a target", {3001, 3002, 3001}, 2},
        {"distinct targets", {3001, 3002, 3003, 3004}, 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_placed.clear();
        g_events.clear();
        if (!l->current_call) c = new_call();
        int n = 0;
        for (int user : r.contacts) {
            const std::string id = strf("loop%d", n++);
            // Each call's INVITE is a real transaction the redirect is for.
            osip_transaction_t *tr = start_invite(l->current_call, id);
            const std::string moved =
                response(302, id, "tm", strf("Contact: <sip:%d@127.0.0.1:9>\r\n", user));
            osip_message_ptr m = osip_message_parse_ptr(moved.data(), moved.size());
            // Called directly and not through the stack, so this test looks at the redirect's
            // decision alone.
            ict_invite_redirect(&p, tr, m.get());
        }
        EXPECT_EQ(g_placed.size(), r.placed);
        EXPECT_EQ(events(), (std::vector<int>{LNE_REMOTE_BUSY}));
        EXPECT_EQ(l->current_call, nullptr);
    }
}

namespace {

// A transfer session as the session machine keeps it: its two calls and
// the events it was given.
struct fake_session {
    call *first = nullptr;
    call *second = nullptr;
    std::vector<int> events;
    bool ends_second_on_failure = false; // as while waiting for the NOTIFY
};

// The hooks get back the address that SetUp put on the line's list, so a fake can pass for a
// session. This holds only while nothing reads a field of ct_session through that pointer.
fake_session *as_fake(ct_session *s) {
    return reinterpret_cast<fake_session *>(s);
}

// Returns 0 for a match, as the list search expects. Either call can be missing, so each is tested
// before its transaction is compared.
int session_by_transaction(void *item, void *tr, klist_node *) {
    auto *s = static_cast<fake_session *>(item);
    return (s->first && s->first->invite_transaction == tr) ||
                   (s->second && s->second->invite_transaction == tr)
               ? 0
               : -1;
}

// Looks at the second call alone, the one being placed, and needs its dialog, which exists only
// after an answer with a tag.
int session_by_dialog(void *item, void *msg, klist_node *) {
    auto *s = static_cast<fake_session *>(item);
    return s->second && s->second->dialog &&
                   osip_dialog_match_as_uac(s->second->dialog,
                                            static_cast<osip_message_t *>(msg)) == 0
               ? 0
               : -1;
}

int session_post(ct_session *cs, int event) {
    fake_session *s = as_fake(cs);
    s->events.push_back(event);
    // Clearing the pointer along with the call is what lets the code that posted the event see,
    // through second_call, that nothing is left to destroy.
    if (event == CT_EVENT_REMOTE_FAILED && s->ends_second_on_failure && s->second) {
        call_destroy(s->second);
        s->second = nullptr;
    }
    return 0;
}

class invite_answers_session : public invite_answers {
  protected:
    fake_session session;

    void SetUp() override {
        invite_answers::SetUp();
        wire_sessions([](session_ops &ops) {
            ops.cmp_trans = session_by_transaction;
            ops.cmp_dialog_uac = session_by_dialog;
            ops.first_call = [](ct_session *s) { return as_fake(s)->first; };
            ops.second_call = [](ct_session *s) { return as_fake(s)->second; };
            ops.set_second_call = [](ct_session *s, call *n) { as_fake(s)->second = n; };
            ops.post = session_post;
        });
        l->state = LS_CONNECTED;
        session.first = c; // the call on which the REFER came
        // Made with call_create and not new_call, so c stays the line's current call and the
        // contact's count is not raised.
        session.second = call_create(l);
        session.second->alias = a;
        session.second->local_sdp = sdp_message_parse_ptr(kOffer.c_str()).release();
        ASSERT_EQ(klist_push(&l->ct_sessions, &session), 0);
    }
    // The session is a member of this fixture, so it has to leave the line's list before the base
    // teardown. Its second call also goes first, while the line is still there.
    void TearDown() override {
        if (session.second) call_destroy(session.second);
        (void)klist_remove_get(&l->ct_sessions, &session, klist_ptr_cmp);
        invite_answers::TearDown();
    }
};

} // namespace

// Answers to the second call go to its session as CT events. session_post sends nothing, so the
// one ACK on the wire comes from the answer handler.
TEST_F(invite_answers_session, new_call_rings_and_answers_through_its_session) {
    osip_transaction_t *tr = start_invite(session.second, "s1");
    (void)wire();
    answer(tr, response(180, "s1", "ts"));
    ASSERT_NE(session.second->dialog, nullptr);
    answer(tr, response(200, "s1", "ts", "", "application/sdp", sdp_with("127.0.0.2", "")));
    EXPECT_EQ(session.events,
              (std::vector<int>{CT_EVENT_REMOTE_RINGING, CT_EVENT_REMOTE_ANSWERED}));
    ASSERT_NE(session.second->remote_sdp, nullptr);
    EXPECT_TRUE(g_events.empty()); // the line hears of it from the session
    EXPECT_EQ(l->current_call, c);
    EXPECT_EQ(methods(wire()), "ACK");
}

// If the session leaves its second call alone, the handler must destroy it and clear it through
// set_second_call. If the session already ended it during the event, the handler must find none
// and do nothing more.
TEST_F(invite_answers_session, refused_new_call_is_destroyed_once) {
    struct row {
        const char *name;
        bool handler_ends_it;
    };
    const row rows[] = {{"session keeps its second call", false},
                        {"session ends its second call itself", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        if (!session.second) {
            // This call gets no local_sdp; start_invite takes the body from kOffer, and a refusal
            // brings no answer to set against it.
            session.second = call_create(l);
            session.second->alias = a;
        }
        session.events.clear();
        session.ends_second_on_failure = r.handler_ends_it;
        osip_transaction_t *tr = start_invite(session.second, strf("s-%d", r.handler_ends_it));
        (void)wire();
        answer(tr, response(486, strf("s-%d", r.handler_ends_it), "ts"));
        EXPECT_EQ(session.events, (std::vector<int>{CT_EVENT_REMOTE_FAILED}));
        EXPECT_EQ(session.second, nullptr);
        EXPECT_EQ(l->current_call, c); // the call that was referred stays
        EXPECT_EQ(methods(wire()), "ACK");
    }
}
