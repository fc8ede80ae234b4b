// Requests from a far end over loopback: the peer's datagrams go through
// the daemon's real receive path and stack, the answers come back on the
// peer's socket; the line events are recorded (and acted on where a test
// plays the line's handler).
#include <functional>
#include <string>
#include <vector>

#include "call_fixture.h"
#include "media/sdp.h"
#include "sip/requests.h"

using namespace calltest;

namespace {

std::string audio_sdp(const std::string &session_c = "127.0.0.2", const std::string &media_c = "") {
    return sdp_with(session_c, media_c);
}

// Plays the far end of a call. A test passes request text to peer_sends, which pushes it through
// the daemon's socket and steps the server transactions, and then takes the answers from
// replies(). The line's own handler does not run: its events are recorded, so the tests set the
// line state and release calls themselves where the handler would have done so.
class incoming : public call_wire {
  protected:
    // Number of the last Via branch that request() made up. A CANCEL has to repeat the branch of
    // its INVITE, so tests read it right after sending one; passing an explicit branch does not
    // advance it.
    int branch = 0;

    void SetUp() override {
        call_wire::SetUp();
        l->state = LS_IDLE;
        l->call_alias = nullptr;
        a->call_waiting = 1;
        attach_media();
    }

    // The peer's datagram reaches the daemon's socket and its stack.
    void peer_sends(const std::string &text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(sip_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(peer_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof to),
                  static_cast<ssize_t>(text.size()));
        // Waits up to five seconds for the datagram to arrive, so that the single pass over the
        // sockets below has something to read.
        pollfd pfd{sip_fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        ksock_run(&g_sockets, 0);
        run_server();
    }
    void run_server() {
        // The second round picks up what the first one queued. INVITE transactions are stepped
        // first, so an event put on one of them while the others run would otherwise be left
        // waiting.
        for (int i = 0; i < 2; ++i) {
            osip_ist_execute(p.osip);
            osip_nist_execute(p.osip);
        }
    }
    // What the daemon sent since the last look.
    std::vector<osip_message_ptr> replies() {
        // Answers that a test caused by calling the phone directly are still queued in their
        // transactions; this step sends them before the wire is read.
        run_server();
        return wire();
    }

    // Builds a request from the peer as text. The From tag is always ft- plus the Call-ID, which
    // the Replaces tests rely on, and an empty to_tag makes a request outside any dialog. Header
    // lines passed in extra must bring their own line ends. A later request in a dialog needs a
    // higher cseq than the one before.
    std::string request(const std::string &method, const std::string &call_id,
                        const std::string &extra = "", const std::string &content_type = "",
                        const std::string &body = "", const std::string &to_tag = "",
                        const std::string &ruri_user = "1001", int cseq = 1,
                        const std::string &via_branch = "") {
        const std::string br = via_branch.empty() ? strf("z9hG4bK-%d", ++branch) : via_branch;
        std::string t =
            strf("%s sip:%s@127.0.0.1:%d SIP/2.0\r\n", method.c_str(), ruri_user.c_str(), sip_port);
        t += strf("Via: SIP/2.0/UDP 127.0.0.1:%d;branch=%s\r\n", peer_port, br.c_str());
        t += strf("From: \"Desk\" <sip:2002@127.0.0.1:%d>;tag=ft-%s\r\n", peer_port,
                  call_id.c_str());
        t += "To: <sip:1001@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
        t += "Call-ID: " + call_id + "\r\n" + strf("CSeq: %d %s\r\n", cseq, method.c_str());
        t += strf("Contact: <sip:2002@127.0.0.1:%d>\r\nMax-Forwards: 70\r\n", peer_port);
        t += extra;
        if (!content_type.empty()) t += "Content-Type: " + content_type + "\r\n";
        // The length comes from the string's size and the body is appended as a string, so a body
        // with zero bytes in it is sent whole.
        return t + strf("Content-Length: %zu\r\n\r\n", body.size()) + body;
    }
    std::string invite(const std::string &call_id, const std::string &extra = "",
                       const std::string &body = audio_sdp(),
                       const std::string &ruri_user = "1001") {
        // An empty body also drops the Content-Type, which gives an INVITE without an offer.
        return request("INVITE", call_id, extra, body.empty() ? "" : "application/sdp", body, "",
                       ruri_user);
    }
    // An incoming call that rang and was answered: the line CONNECTED.
    call *connected_call(const std::string &call_id) {
        // Takes a call through ringing to answered. The state is set by hand because no line
        // handler runs here, and the pending answers are read away so that the caller's next
        // replies() starts empty.
        peer_sends(invite(call_id));
        call *c = l->current_call;
        EXPECT_NE(c, nullptr);
        if (!c) return nullptr;
        (void)phone_connect(&p, l);
        l->state = LS_CONNECTED;
        (void)replies();
        return c;
    }
    // The phone's own tag, which the peer must send as To tag in later requests of the dialog.
    // Without a call or dialog it is empty, and a request built with it would fall outside the
    // dialog.
    std::string local_tag(call *c) const { return c && c->dialog ? c->dialog->local_tag : ""; }
};

// --- Which line and account, or which refusal ---------------------------------------

class incoming_routing : public incoming {
  public:
    // The setup functions in the table below are plain lambdas, not members, so they cannot reach
    // the fixture's protected fields and go through these public accessors.
    alias *acc() { return a; }
    line *ln() { return l; }
    void add_busy_line_2() { (void)add_line(g, 2, LS_DIAL); }
};

// One row of the routing table. A null setup leaves the defaults, wire is the list of answers
// joined by commas in the order sent, and events are what the line is told, empty for a refused
// call.
struct routing_case {
    const char *name;
    // A plain function pointer, so the lambdas cannot capture and get the fixture as their
    // argument.
    void (*setup)(incoming_routing &t);
    const char *ruri_user;
    const char *ruri_params;
    bool to_tag;
    const char *wire;
    std::vector<int> events;
};

} // namespace

TEST_F(incoming_routing, an_invite_is_routed_or_refused_by_the_rules) {
    const routing_case cases[] = {
        {"idle line rings", nullptr, "1001", "", false, "100,180", {LNE_CALL_IN}},
        {"to tag outside a dialog", nullptr, "1001", "", true, "481", {}},
        {"unknown number", nullptr, "3003", "", false, "404", {}},
        {"port names a busy line",
         [](incoming_routing &t) { t.add_busy_line_2(); },
         "1001",
         ";port=2",
         false,
         "403",
         {}},
        {"port names the idle line", nullptr, "1001", ";port=0x1", false, "100,180", {LNE_CALL_IN}},
        {"busy without call waiting",
         [](incoming_routing &t) {
             t.ln()->state = LS_CONNECTED;
             t.acc()->call_waiting = 0;
         },
         "1001",
         "",
         false,
         "486",
         {}},
        {"unconditional forward",
         [](incoming_routing &t) {
             // This type forwards even though the line is idle.
             t.acc()->forward_type = 1;
             t.acc()->forward_number = "3003";
         },
         "1001",
         "",
         false,
         "302",
         {}},
        {"forward on busy with a free line rings",
         [](incoming_routing &t) {
             t.acc()->forward_type = 2;
             t.acc()->forward_number = "3003";
         },
         "1001",
         "",
         false,
         "100,180",
         {LNE_CALL_IN}},
        {"forward on busy with the line busy",
         [](incoming_routing &t) {
             // Call waiting is on again in this row, because the loop resets it, so the 302 shows
             // that forwarding comes before queueing the call.
             t.acc()->forward_type = 4;
             t.acc()->forward_number = "3003";
             t.ln()->state = LS_CONNECTED;
         },
         "1001",
         "",
         false,
         "302",
         {}},
        {"operation mode 5 busy: 180 then 486",
         [](incoming_routing &t) {
             // Call waiting is on here too, but in this mode a busy line answers with ringing and
             // then busy, and does not queue the call.
             gi_omode = 5;
             t.ln()->state = LS_CONNECTED;
         },
         "1001",
         "",
         false,
         "180,486",
         {}},
    };
    a->server = "10.0.0.9";
    int n = 0;
    for (const routing_case &rc : cases) {
        SCOPED_TRACE(rc.name);
        gi_omode = 0;
        l->state = LS_IDLE;
        a->forward_type = 0;
        a->call_waiting = 1;
        g_events.clear();
        if (rc.setup) rc.setup(*this);
        std::string text = invite(strf("route-%d", ++n));
        // This is exactly how the text from invite() begins. Replacing that prefix swaps the user
        // and inserts parameters in front of the protocol version, for example ;port=2 directly
        // after the port number.
        const std::string line1 = strf("INVITE sip:1001@127.0.0.1:%d", sip_port);
        text.replace(0, line1.size(),
                     strf("INVITE sip:%s@127.0.0.1:%d%s", rc.ruri_user, sip_port, rc.ruri_params));
        if (rc.to_tag) {
            const std::string to = "To: <sip:1001@127.0.0.1>";
            text.replace(text.find(to), to.size(), to + ";tag=x");
        }
        peer_sends(text);
        std::vector<osip_message_ptr> got = replies();
        EXPECT_EQ(methods(got), rc.wire);
        EXPECT_EQ(events(), rc.events);
        if (std::string(rc.wire) == "302") {
            osip_contact_t *ct = nullptr;
            ASSERT_GE(osip_message_get_contact(got[0].get(), 0, &ct), 0);
            EXPECT_EQ(uri_text(ct->url), "sip:3003@10.0.0.9");
            EXPECT_STRNE(to_tag_of(got[0].get()), "");
        }
        // The ringing answer has already opened a dialog, so the refusal that follows must carry
        // the same To tag.
        if (std::string(rc.wire) == "180,486") {
            EXPECT_STRNE(to_tag_of(got[0].get()), "");
            EXPECT_STREQ(to_tag_of(got[0].get()), to_tag_of(got[1].get()));
        }
        // A row that rings leaves a live call behind. It has to be refused, its media closed and
        // the call destroyed before the next row, or the line would not be free.
        if (!rc.events.empty()) {
            ASSERT_NE(l->current_call, nullptr);
            EXPECT_EQ(l->call_alias, a);
            EXPECT_EQ(l->current_call->contact, a->primary_contact);
            EXPECT_EQ(a->primary_contact->active_calls, 1);
            // The line's handler refuses it; the test plays that part.
            (void)phone_unanswer(&p, l, 486);
            (void)phone_close_media(&p, l->current_call);
            call_destroy(l->current_call);
            EXPECT_EQ(methods(replies()), "486");
        }
        // Checked for refused and ringing rows alike: no call is left on the line and the
        // contact's count of active calls is back to zero.
        EXPECT_EQ(l->current_call, nullptr);
        EXPECT_EQ(l->calls.count, 0);
        EXPECT_EQ(a->primary_contact->active_calls, 0);
    }
}

TEST_F(incoming, the_number_of_a_second_group_rings_that_groups_first_idle_line) {
    group *g2 = add_group();
    alias *a2 = add_alias(g2, 3, "2001");
    // The busy line comes first in the group, so the call reaches the next one only if the search
    // skips lines that are not idle.
    line *busy = add_line(g2, 2, LS_CONNECTED);
    line *free_line = add_line(g2, 3, LS_IDLE);
    // The second line borrows the media connection of the first so that it can open a channel too.
    free_line->mgcli = l->mgcli;
    ASSERT_NE(free_line->sdp_negotiation, nullptr); // made with the line
    free_line->mg_info = l->mg_info;
    ASSERT_EQ(line_media_init(free_line), 0);
    peer_sends(invite("second-group", "", audio_sdp(), "2001"));
    EXPECT_EQ(methods(replies()), "100,180");
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(busy->current_call, nullptr);
    ASSERT_NE(free_line->current_call, nullptr);
    EXPECT_EQ(free_line->call_alias, a2);
    (void)phone_close_media(&p, free_line->current_call);
    call_destroy(free_line->current_call);
    // The borrowed pointers are cleared so that teardown sees them on their owner only. The
    // negotiation object is the line's own, so it is freed here and its pointer cleared as well.
    free_line->mgcli = nullptr;
    free_line->mg_info = nullptr;
    osip_rfc3264_free(free_line->sdp_negotiation);
    free_line->sdp_negotiation = nullptr;
}

// --- Call waiting -----------------------------------------------------------------------

TEST_F(incoming, a_busy_line_queues_one_waiting_call_and_refuses_the_next_in_the_dialog) {
    l->state = LS_CONNECTED;
    // With this limit one call may wait on the busy line, and the next one is turned away.
    gi_max_pending_call = 2;
    peer_sends(invite("wait-1"));
    EXPECT_EQ(methods(replies()), "100,180");
    EXPECT_EQ(events(), (std::vector<int>{LNE_REFRESH}));
    ASSERT_EQ(l->calls.count, 1);
    auto *waiting = static_cast<call *>(klist_first(&l->calls));
    // 1 marks a call that is still waiting to be answered; tests that put a call on hold use 2.
    EXPECT_EQ(waiting->pending_state, 1);
    // The test set only the state to connected and gave the line no call, so a value here would
    // mean the waiting call had wrongly become the current one.
    EXPECT_EQ(l->current_call, nullptr);

    peer_sends(invite("wait-2"));
    std::vector<osip_message_ptr> got = replies();
    ASSERT_EQ(methods(got), "100,180,486");
    // The refusal stays in the dialog of the 180.
    EXPECT_STREQ(to_tag_of(got[1].get()), to_tag_of(got[2].get()));
    EXPECT_EQ(l->calls.count, 1);
    // The refused call must have given back its place in the count, leaving just the waiting one.
    EXPECT_EQ(a->primary_contact->active_calls, 1);
}

TEST_F(incoming, a_waiting_call_is_announced_by_pend_when_dispatching) {
    l->state = LS_CONNECTED;
    // With dispatching on, the line gets no event for a waiting call; the user interface is told
    // by a text that ends in the caller's number, 2002.
    gi_dispatch = 1;
    peer_sends(invite("pend-1"));
    EXPECT_EQ(methods(replies()), "100,180");
    EXPECT_TRUE(events().empty());
    bool announced = false;
    for (const ui_text &t : ui_texts())
        announced |= t.text == "PEND12002";
    EXPECT_TRUE(announced);
}

// --- Media, SDP and ringing -------------------------------------------------------------

TEST_F(incoming, the_offer_decides_the_answer_or_the_refusal) {
    struct offer_case {
        const char *name;
        std::string body;
        const char *wire;
        bool rings;
    };
    // The only codec offered is GSM, so the negotiation finds nothing in common and the answer is
    // 488. A body that cannot be parsed at all gives 400 instead.
    const std::string gsm_only = "v=0\r\no=- 2 2 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\n"
                                 "t=0 0\r\nm=audio 5000 RTP/AVP 3\r\na=rtpmap:3 GSM/8000\r\n";
    const offer_case cases[] = {
        {"session c=", audio_sdp(), "100,180", true},
        {"media-level c= only", audio_sdp("", "127.0.0.2"), "100,180", true},
        {"no offer", "", "100,180", true},
        {"no common codec", gsm_only, "488", false},
        {"unparsable", "this is no sdp\r\n", "400", false},
    };
    int n = 0;
    for (const offer_case &oc : cases) {
        SCOPED_TRACE(oc.name);
        g_events.clear();
        fake.closed_sessions.clear();
        peer_sends(invite(strf("offer-%d", ++n), "", oc.body));
        EXPECT_EQ(methods(replies()), oc.wire);
        if (!oc.rings) {
            EXPECT_EQ(l->current_call, nullptr);
            EXPECT_TRUE(events().empty());
            EXPECT_EQ(a->primary_contact->active_calls, 0);
            EXPECT_EQ(fake.open_session, -1); // nothing left open at the media process
            continue;
        }
        call *c = l->current_call;
        ASSERT_NE(c, nullptr);
        // Remembers whether the INVITE carried an offer. Without one the phone still needs its own
        // description, because the 200 then has to make the offer; that is why local_sdp is
        // expected in both cases.
        EXPECT_EQ(c->invite_had_sdp, oc.body.empty() ? 0 : 1);
        ASSERT_NE(c->local_sdp, nullptr);
        (void)phone_connect(&p, l);
        std::vector<osip_message_ptr> ok = replies();
        ASSERT_EQ(methods(ok), "200");
        EXPECT_EQ(content_type_of(ok[0].get()), "application/sdp");
        EXPECT_NE(body_of(ok[0].get()).find("m=audio 40000"), std::string::npos);
        (void)phone_close_media(&p, c);
        call_destroy(c);
    }
}

TEST_F(incoming, a_call_to_this_phone_itself_opens_its_channel_without_the_server_address) {
    // A server address is set so that there is something to leave out. The channel must be opened
    // with address 0 in its fourth endpoint, while the phone's own setting is intact afterwards.
    inet_pton(AF_INET, "127.0.0.9", &p.server_addr.sin_addr);
    p.server_addr.sin_family = AF_INET;
    // The address of the first test is this phone's host, not a text prefix of it.
    peer_sends(invite("self-1", "", audio_sdp("127.0.0.1")));
    ASSERT_EQ(methods(replies()), "100,180");
    ASSERT_EQ(fake.opened.size(), 1u);
    ASSERT_TRUE(fake.opened[0].endpoint[3].has_value());
    EXPECT_EQ(fake.opened[0].endpoint[3]->sin_addr.s_addr, 0u);
    EXPECT_TRUE(logged("Is is local address"));
    EXPECT_EQ(p.server_addr.sin_addr.s_addr, htonl(0x7f000009)); // restored
    (void)phone_close_media(&p, l->current_call);
    call_destroy(l->current_call);

    log_lines().clear();
    // 127.0.0. is a prefix of the phone's address, so a comparison by prefix would take this call
    // for a local one.
    peer_sends(invite("self-2", "", audio_sdp("127.0.0.")));
    (void)replies();
    EXPECT_FALSE(logged("Is is local address"));
}

TEST_F(incoming, alert_info_chooses_the_ring_cadence) {
    // Only a number between angle brackets that is not zero selects a cadence: <3> gives 3. A web
    // address, a number without brackets, a missing closing bracket, <0> and a missing header all
    // fall back to 1.
    const std::pair<const char *, int> cases[] = {
        {"Alert-Info: <3>\r\n", 3}, {"Alert-Info: <http://x/ring.wav>\r\n", 1},
        {"Alert-Info: 3\r\n", 1},   {"Alert-Info: <7\r\n", 1},
        {"Alert-Info: <0>\r\n", 1}, {"", 1},
    };
    int n = 0;
    for (const auto &[header, ring] : cases) {
        SCOPED_TRACE(header);
        // Zero is neither the default nor a chosen cadence, so finding 1 afterwards proves that
        // the INVITE handler wrote it.
        l->ring_type = 0;
        peer_sends(invite(strf("alert-%d", ++n), header));
        EXPECT_EQ(methods(replies()), "100,180");
        EXPECT_EQ(l->ring_type, ring);
        ASSERT_NE(l->current_call, nullptr);
        (void)phone_close_media(&p, l->current_call);
        call_destroy(l->current_call);
    }
}

TEST_F(incoming, caller_identity_and_digit_way_come_from_the_invite) {
    peer_sends(invite("rpid-1",
                      "Remote-Party-ID: \"  Front Desk\" <sip:2002@127.0.0.1>;party=calling\r\n"
                      "Accept: application/sdp, application/dtmf-relay\r\n"));
    (void)replies();
    call *c = l->current_call;
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->rpid_name.has_value());
    // The spaces inside the quotes before the name are trimmed.
    EXPECT_EQ(*c->rpid_name, "Front Desk");
    // This follows from application/dtmf-relay in the Accept header, which stands second in its
    // list, so the whole list has to be searched.
    EXPECT_EQ(c->outband_dtmf, 2);
    (void)phone_close_media(&p, c);
    call_destroy(c);

    // This header has an address but no display name, and the result must be no name at all and
    // not an empty one.
    peer_sends(invite("rpid-2", "Remote-Party-ID: <sip:2002@127.0.0.1>\r\n"));
    (void)replies();
    ASSERT_NE(l->current_call, nullptr);
    EXPECT_FALSE(l->current_call->rpid_name.has_value());
}

// --- Answering ----------------------------------------------------------------------------

TEST_F(incoming, the_answer_starts_the_media_and_drops_retransmissions_of_the_invite) {
    // Kept so that the very same bytes, with the same branch and CSeq, can be sent again below as
    // a retransmission.
    const std::string text = invite("answer-1");
    peer_sends(text);
    std::vector<osip_message_ptr> ringing = replies();
    ASSERT_EQ(methods(ringing), "100,180");
    const std::string tag = to_tag_of(ringing[1].get());
    EXPECT_EQ(tag, to_tag_of(ringing[0].get()));
    (void)phone_connect(&p, l);
    std::vector<osip_message_ptr> ok = replies();
    ASSERT_EQ(methods(ok), "200");
    EXPECT_EQ(to_tag_of(ok[0].get()), tag);
    EXPECT_EQ(fake.enables, (std::vector<int>{1})); // started before the answer went out
    // The IST is over: the call keeps no pointer to it.
    EXPECT_EQ(l->current_call->invite_transaction, nullptr);

    g_events.clear();
    // The 200 has ended the server transaction, so the stack no longer absorbs the repeated
    // INVITE. The phone has to recognise it itself, or the line would be told of a second call.
    peer_sends(text);
    EXPECT_TRUE(logged("rerecv message filtered!"));
    EXPECT_TRUE(events().empty());
}

TEST_F(incoming, with_stun_the_media_wait_for_the_ack) {
    // With a STUN server set, answering does not start the media. The peer sends no ACK in this
    // test, so the list of starts stays empty even after the 200.
    p.stun_server = "stun.example";
    peer_sends(invite("stun-1"));
    (void)replies();
    (void)phone_connect(&p, l);
    EXPECT_EQ(methods(replies()), "200");
    EXPECT_TRUE(fake.enables.empty());
}

TEST_F(incoming, refusing_and_the_mode_5_answers_stay_in_the_dialog_and_keep_the_call) {
    peer_sends(invite("refuse-1"));
    std::vector<osip_message_ptr> ringing = replies();
    ASSERT_EQ(methods(ringing), "100,180");
    call *c = l->current_call;
    (void)phone_unanswer(&p, l, 180);
    (void)phone_unanswer(&p, l, 408);
    std::vector<osip_message_ptr> got = replies();
    ASSERT_EQ(methods(got), "180,408");
    EXPECT_STREQ(to_tag_of(got[1].get()), to_tag_of(ringing[1].get()));
    EXPECT_EQ(l->current_call, c);
    // A null line is accepted and reported as success.
    EXPECT_EQ(phone_unanswer(&p, nullptr, 486), 0);
}

// --- Replaces ---------------------------------------------------------------------------

TEST_F(incoming, replaces_of_the_current_call_ends_it_and_answers_the_new_one_at_once) {
    call *old = connected_call("repl-old");
    ASSERT_NE(old, nullptr);
    // The tags are given from the phone's side: to-tag is its own tag in the old dialog, and
    // from-tag is the peer's, which request() built as ft- plus the Call-ID.
    const std::string replaces =
        "Replaces: repl-old;to-tag=" + local_tag(old) + ";from-tag=ft-repl-old\r\n";
    peer_sends(invite("repl-new", replaces));
    // Looked up piece by piece, since the place of the BYE among the answers to the new INVITE is
    // not part of what is tested.
    const std::string got = methods(replies());
    EXPECT_NE(got.find("BYE"), std::string::npos) << got;
    EXPECT_NE(got.find("100,180"), std::string::npos) << got;
    EXPECT_NE(got.find("200"), std::string::npos) << got;
    ASSERT_NE(l->current_call, nullptr);
    ASSERT_NE(l->current_call->dialog, nullptr);
    EXPECT_STREQ(l->current_call->dialog->call_id, "repl-new");
    // The line hears of the new call and then of a refresh, but of no call end, although the old
    // call is gone.
    EXPECT_EQ(events(), (std::vector<int>{LNE_CALL_IN, LNE_REFRESH}));
}

// A call is taken over only by an INVITE from a configured server (the
// account's proxy is the peer here) or, with no server at all, from any
// peer; with a server elsewhere the peer's INVITE is refused and the call
// goes on.
TEST_F(incoming, replaces_is_taken_from_a_configured_server_or_between_peers) {
    const std::string peer = strf("127.0.0.1:%d", peer_port);
    // Each row sets both addresses of the account. The last one has a server that is not the peer,
    // because port 9 is not the peer's port, so the host alone is not enough to be accepted.
    const struct {
        const char *name;
        std::string proxy, server; // the account's
        bool taken;
    } rows[] = {
        {"from the account's proxy", peer, "", true},
        {"from the account's registrar", "", peer, true},
        {"between peers", "", "", true},
        {"with a server elsewhere", "127.0.0.1:9", "", false},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        a->proxy = r.proxy;
        a->server = r.server;
        // The first name raises n before the second one reads it, so taken-1 is paired with
        // taker-1.
        const std::string old_id = strf("taken-%d", ++n), new_id = strf("taker-%d", n);
        call *old = connected_call(old_id);
        ASSERT_NE(old, nullptr);
        peer_sends(invite(new_id, "Replaces: " + old_id + ";to-tag=" + local_tag(old) +
                                      ";from-tag=ft-" + old_id + "\r\n"));
        const std::string got = methods(replies());
        ASSERT_NE(l->current_call, nullptr);
        if (r.taken) {
            EXPECT_NE(got.find("BYE"), std::string::npos) << got;
            EXPECT_STREQ(l->current_call->dialog->call_id, new_id.c_str());
        } else {
            // The refusal comes before any ringing, and the old call remains the current one.
            EXPECT_EQ(got, "403");
            EXPECT_EQ(l->current_call, old);
        }
        call_destroy(l->current_call); // the line is free for the next row
        l->state = LS_IDLE;
        g_events.clear();
    }
}

TEST_F(incoming, replaces_of_a_call_that_is_not_current_is_refused_and_leaves_nothing) {
    call *held = connected_call("repl-held");
    ASSERT_NE(held, nullptr);
    // The call goes on hold on the pending list; the line is free again.
    l->current_call = nullptr;
    // 2 marks a call on hold. Together with its place on the line's list this makes it a call that
    // exists but is not current, while the line looks idle.
    held->pending_state = 2;
    ASSERT_EQ(klist_push_back(&l->calls, held), 0);
    l->state = LS_IDLE;
    g_events.clear();
    peer_sends(invite("repl-2", "Replaces: repl-held;to-tag=" + local_tag(held) +
                                    ";from-tag=ft-repl-held\r\n"));
    std::vector<osip_message_ptr> got = replies();
    // The new call is set up as far as ringing before it is refused, so the 486 must use the
    // dialog of the 180 and everything taken for the call must be given back.
    ASSERT_EQ(methods(got), "100,180,486");
    EXPECT_STREQ(to_tag_of(got[1].get()), to_tag_of(got[2].get()));
    EXPECT_EQ(l->current_call, nullptr);
    EXPECT_EQ(l->calls.count, 1);
    EXPECT_TRUE(events().empty());
    // The one active call is the held one.
    EXPECT_EQ(a->primary_contact->active_calls, 1);
}

// --- CANCEL -----------------------------------------------------------------------------

TEST_F(incoming, cancel_of_a_ringing_call_goes_through_the_line_and_frees_the_call_once) {
    // The call has to be released exactly once, whether the line's handler does it on LNE_CALL_END
    // or leaves it. In the second pass nobody reacts, so the CANCEL handling must free the call
    // itself; in the first it must notice that the call is already gone.
    for (bool handler_releases : {true, false}) {
        SCOPED_TRACE(handler_releases ? "the line releases the call" : "the line does not");
        g_events.clear();
        // The ringing handler releases the call, as the line does.
        void (*releases)(line *, int) = [](line *ln, int event) {
            // Other events must not release anything, and the current call may already be missing.
            // As a plain function pointer the lambda cannot capture the fixture, hence the global
            // phone below.
            if (event != LNE_CALL_END || !ln->current_call) return;
            (void)phone_close_media(g_phone, ln->current_call);
            call_destroy(ln->current_call);
        };
        g_reaction = handler_releases ? releases : nullptr;
        const std::string id = handler_releases ? "cancel-1" : "cancel-2";
        peer_sends(invite(id));
        (void)replies();
        ASSERT_NE(l->current_call, nullptr);
        g_events.clear();
        // A CANCEL is matched to its INVITE by the Via branch, so the number just used is
        // repeated: the first pass sends z9hG4bK-1 twice, the second z9hG4bK-2. The CSeq number
        // stays 1 for the same reason.
        peer_sends(request("CANCEL", id, "", "", "", "", "1001", 1, strf("z9hG4bK-%d", branch)));
        std::vector<osip_message_ptr> got = replies();
        // Two transactions are answered: 200 goes to the CANCEL itself and 487 to the INVITE it
        // stopped.
        ASSERT_EQ(methods(got), "200,487");
        EXPECT_EQ(events(), (std::vector<int>{LNE_CALL_END}));
        EXPECT_EQ(l->current_call, nullptr);
        EXPECT_EQ(fake.open_session, -1);
        EXPECT_EQ(a->primary_contact->active_calls, 0);
    }
    // Here the Call-ID and branch belong to no INVITE, so there is nothing to cancel.
    peer_sends(request("CANCEL", "nobody"));
    EXPECT_EQ(methods(replies()), "481");
}

TEST_F(incoming, cancel_of_a_waiting_call_leaves_a_missed_call_record) {
    l->state = LS_CONNECTED;
    gi_mul_svr = 1;
    peer_sends(invite("cancel-w"));
    EXPECT_EQ(methods(replies()), "100,180");
    ASSERT_EQ(l->calls.count, 1);
    g_events.clear();
    peer_sends(
        request("CANCEL", "cancel-w", "", "", "", "", "1001", 1, strf("z9hG4bK-%d", branch)));
    EXPECT_EQ(methods(replies()), "200,487");
    EXPECT_EQ(l->calls.count, 0);
    // Only the waiting call ended, so the line is asked to refresh and is not told that its own
    // call is over.
    EXPECT_EQ(events(), (std::vector<int>{LNE_REFRESH}));
    // The record carries the display name Desk, which request() puts in From. It is one of several
    // texts shown, so the whole list is searched.
    bool recorded = false;
    for (const ui_text &t : ui_texts())
        recorded |= t.text == "CDR I #12002 \"Desk\" 0 0";
    EXPECT_TRUE(recorded);
}

TEST_F(incoming, a_late_cancel_of_an_answered_call_changes_nothing) {
    call *c = connected_call("cancel-late");
    ASSERT_NE(c, nullptr);
    g_events.clear();
    // The INVITE already has its 200, so no pending transaction is left for the CANCEL, and the
    // answered call must survive it.
    peer_sends(request("CANCEL", "cancel-late"));
    EXPECT_EQ(methods(replies()), "481");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(l->current_call, c);
}

// A From or To "tag" without a value is dropped on arrival: matching it to a
// dialog would read the missing value.
TEST_F(incoming, a_tag_without_a_value_is_dropped_and_the_call_goes_on) {
    call *c = connected_call("tagless");
    ASSERT_NE(c, nullptr);
    const std::string tag = local_tag(c);
    // Cuts the first occurrence of a complete tag parameter down to a bare ;tag with no value. The
    // check on the position makes a test fail if the request did not contain the tag in the first
    // place.
    auto bare = [](std::string text, const std::string &tagged) {
        const size_t at = text.find(tagged);
        EXPECT_NE(at, std::string::npos) << tagged;
        if (at != std::string::npos) text.replace(at, tagged.size(), ";tag");
        return text;
    };
    const std::string from_tag = ";tag=ft-tagless";
    // The requests within the dialog use rising CSeq numbers from 2 to 4, and the good BYE at the
    // end uses 5, so none of them can be taken for a repeat of an earlier one.
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"BYE, From", bare(request("BYE", "tagless", "", "", "", tag, "1001", 2), from_tag)},
        {"re-INVITE, From",
         bare(request("INVITE", "tagless", "", "application/sdp", audio_sdp(), tag, "1001", 3),
              from_tag)},
        {"CANCEL, From", bare(request("CANCEL", "tagless"), from_tag)},
        {"BYE, To", bare(request("BYE", "tagless", "", "", "", tag, "1001", 4), ";tag=" + tag)},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        log_lines().clear();
        g_events.clear();
        peer_sends(k.text);
        // Not even an error answer is sent, and the line hears nothing.
        EXPECT_EQ(methods(replies()), "");
        EXPECT_TRUE(events().empty());
        EXPECT_TRUE(logged("SIP message with a From or To tag without a value dropped"));
        EXPECT_EQ(l->current_call, c);
    }
    // The same BYE with both tags intact ends the call, which proves that the dropped messages
    // left the dialog usable.
    peer_sends(request("BYE", "tagless", "", "", "", tag, "1001", 5));
    EXPECT_EQ(methods(replies()), "200");
    EXPECT_EQ(events(), (std::vector<int>{LNE_CALL_END}));
}

// --- re-INVITE ----------------------------------------------------------------------------

TEST_F(incoming, a_reinvite_holds_resumes_or_switches_to_fax) {
    call *c = connected_call("re-1");
    ASSERT_NE(c, nullptr);
    const std::string tag = local_tag(c);
    // Builds a request inside the dialog. The caller raises cseq each time, since a repeated
    // number would make it a retransmission.
    auto reinvite = [&](const std::string &body, int cseq) {
        return request("INVITE", "re-1", "", "application/sdp", body, tag, "1001", cseq);
    };
    struct step {
        const char *name;
        std::string body;
        int state;
        std::vector<int> events;
    };
    const std::string t38 = "v=0\r\no=- 3 3 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\n"
                            "t=0 0\r\nm=image 6000 udptl t38\r\n";
    const step steps[] = {
        {"hold by session c=", audio_sdp("0.0.0.0"), LS_CONNECTED, {LNE_HELD}},
        {"resume while held", audio_sdp(), LS_HELD, {LNE_RETRIEVE}},
        {"hold by media-level c=", audio_sdp("", "0.0.0.0"), LS_CONNECTED, {LNE_HELD}},
        {"new address while connected", audio_sdp("127.0.0.3"), LS_CONNECTED, {LNE_REFRESH}},
    };
    int cseq = 1;
    for (const step &s : steps) {
        SCOPED_TRACE(s.name);
        // Set by hand for each step, because the recorded events do not move the line from one
        // state to the next.
        l->state = s.state;
        g_events.clear();
        peer_sends(reinvite(s.body, ++cseq));
        std::vector<osip_message_ptr> got = replies();
        // There is no 180 as in a new call: the dialog exists and nobody has to pick up.
        ASSERT_EQ(methods(got), "100,200");
        EXPECT_EQ(content_type_of(got[1].get()), "application/sdp");
        EXPECT_EQ(to_tag_of(got[1].get()), tag);
        EXPECT_EQ(events(), s.events);
    }
    // The answered re-INVITE's retransmission is dropped.
    const std::string again = reinvite(audio_sdp("127.0.0.4"), ++cseq);
    // This uses CSeq 6, one above the last step, so the first copy is handled as new and only the
    // second is filtered.
    peer_sends(again);
    (void)replies();
    g_events.clear();
    peer_sends(again);
    EXPECT_TRUE(logged("rerecv message filtered!"));
    EXPECT_TRUE(events().empty());

    l->t38_enabled = 1;
    l->state = LS_CONNECTED;
    ui_texts().clear();
    // The offer has an image stream and no audio, and the answer must accept it as such. The user
    // interface is told with its own text.
    peer_sends(reinvite(t38, ++cseq));
    std::vector<osip_message_ptr> fax = replies();
    ASSERT_EQ(methods(fax), "100,200");
    EXPECT_NE(body_of(fax[1].get()).find("m=image"), std::string::npos);
    bool told = false;
    for (const ui_text &t : ui_texts())
        told |= t.text == "T38";
    EXPECT_TRUE(told);

    g_events.clear();
    peer_sends(
        request("INVITE", "re-1", "", "application/sdp", "garbage\r\n", tag, "1001", ++cseq));
    EXPECT_EQ(methods(replies()), "400");
    // A description that cannot be parsed is refused with 400, and the line learns that the change
    // failed, so it does not wait for a result.
    EXPECT_EQ(events(), (std::vector<int>{LNE_RETRIEVE_FAIL}));
}

TEST_F(incoming, a_reinvite_of_a_pending_call_while_another_is_current_is_refused) {
    call *c = connected_call("re-p");
    ASSERT_NE(c, nullptr);
    const std::string tag = local_tag(c);
    l->current_call = nullptr;
    c->pending_state = 2;
    ASSERT_EQ(klist_push_back(&l->calls, c), 0);
    // This becomes the line's current call, so the re-INVITE for the call on the list would have
    // to push it aside.
    call *other = add_call(l, false);
    peer_sends(request("INVITE", "re-p", "", "application/sdp", audio_sdp(), tag));
    EXPECT_EQ(methods(replies()), "403");
    EXPECT_EQ(l->current_call, other);
    call_destroy(other);
    // Without a current call the pending call is taken back.
    l->state = LS_HOLDING;
    g_events.clear();
    // The CSeq is higher than in the refused attempt, so this counts as a new request and not as
    // its repeat.
    peer_sends(request("INVITE", "re-p", "", "application/sdp", audio_sdp(), tag, "1001", 3));
    EXPECT_EQ(methods(replies()), "100,200");
    EXPECT_EQ(l->current_call, c);
    // The call must leave the list when it becomes current, or the line would hold it in two
    // places.
    EXPECT_EQ(l->calls.count, 0);
    EXPECT_EQ(events(), (std::vector<int>{LNE_RETRIEVE}));
}

// --- INFO, OPTIONS, NOTIFY, MESSAGE and the rest -------------------------------------------

TEST_F(incoming, info_bodies_give_digits_and_caller_number_notices) {
    call *c = connected_call("info-1");
    ASSERT_NE(c, nullptr);
    const std::string tag = local_tag(c);
    struct info_case {
        const char *type;
        std::string body;
        const char *notice; // "" for none
    };
    // The key is found in any letter case, on any line, with spaces around it and with either line
    // end. A line without its = or colon gives no notice but is still answered 200. For
    // telephone-event the first byte is the digit, so 5 gives DTMF 5 and an empty body counts as
    // 0. The explicit length 4 keeps the zero byte in the middle from ending the string.
    const info_case cases[] = {
        {"application/dtmf-relay", "Signal=5\r\nDuration=160\r\n", "DTMF 5"},
        {"application/dtmf-relay", "Signal= #\r\n", "DTMF #"},
        {"application/dtmf-relay", "  Duration=160\r\n  SIGNAL=9\r\n", "DTMF 9"},
        {"application/dtmf-relay", "Signal=7\nDuration=160\n", "DTMF 7"},
        {"text/plain", "calling-number: 123\r\n", "SCRI 123 pending"},
        {"text/plain", "stop CallWaitingTone\r\n", "SCRI"},
        {"application/dtmf-relay", "Signal 5\r\n", ""},
        {"text/plain", "calling-number 123", ""},
        {"audio/telephone-event", std::string("\x05\x07\x00\xa0", 4), "DTMF 5"},
        {"audio/telephone-event", "", "DTMF 0"},
    };
    int cseq = 1;
    for (const info_case &ic : cases) {
        SCOPED_TRACE(ic.body);
        ui_texts().clear();
        peer_sends(request("INFO", "info-1", "", ic.type, ic.body, tag, "1001", ++cseq));
        EXPECT_EQ(methods(replies()), "200");
        std::string dtmf;
        // Other texts may be shown as well, so only these two kinds are looked at, and the last
        // one counts.
        for (const ui_text &t : ui_texts())
            if (t.text.rfind("DTMF", 0) == 0 || t.text.rfind("SCRI", 0) == 0) dtmf = t.text;
        EXPECT_EQ(dtmf, ic.notice);
    }
    // The To tag claims a dialog that the phone does not have, so no digit is taken from it.
    peer_sends(request("INFO", "no-call", "", "application/dtmf-relay", "Signal=1\r\n", "x"));
    EXPECT_EQ(methods(replies()), "481");
}

TEST_F(incoming, options_answers_for_configured_numbers_only) {
    const std::tuple<const char *, const char *, const char *> cases[] = {
        {"configured number", "1001", "200"},
        {"unknown number", "3003", "404"},
    };
    for (const auto &[name, user, status] : cases) {
        SCOPED_TRACE(name);
        peer_sends(request("OPTIONS", std::string("opt-") + user, "", "", "", "", user));
        std::vector<osip_message_ptr> got = replies();
        ASSERT_EQ(methods(got), status);
        // The phone answers outside a dialog here and has to supply the missing To tag, for the
        // refusal too.
        EXPECT_STRNE(to_tag_of(got[0].get()), "");
        if (std::string(status) != "200") continue;
        osip_allow_t *allow = nullptr;
        ASSERT_GE(osip_message_get_allow(got[0].get(), 0, &allow), 0);
        // Compared in the raw text, because the header lists all methods in one value and the
        // order is checked as well.
        EXPECT_NE(raw[0].find("Allow: INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, "
                              "MESSAGE, INFO\r\n"),
                  std::string::npos);
    }
    std::string no_user = request("OPTIONS", "opt-none");
    const std::string line1 = strf("OPTIONS sip:1001@127.0.0.1:%d", sip_port);
    // Removes the user from the request line only; the To header still names 1001, so the 200
    // comes from the missing user and not from a number in To.
    no_user.replace(0, line1.size(), strf("OPTIONS sip:127.0.0.1:%d", sip_port));
    // An OPTIONS to the device's address, as proxies ping a gateway.
    peer_sends(no_user);
    EXPECT_EQ(methods(replies()), "200");
}

TEST_F(incoming, message_summary_notifies_show_the_waiting_messages) {
    struct mwi_case {
        const char *name;
        std::string body;
        int mwi, mul_svr;
        const char *notice; // "" for none
    };
    // The first number of Voice-Message is shown, so 2/8 gives MWI2, and waiting messages without
    // a count give MWI1. A line without its colon is read like none waiting. A count without a
    // slash, and a last line without a line feed, produce no notice.
    const mwi_case cases[] = {
        {"count", "Messages-Waiting: yes\nVoice-Message: 2/8 (0/0)\n", 1, 0, "MWI2"},
        {"count per account", "Messages-Waiting: yes\nVoice-Message: 2/8 (0/0)\n", 1, 1,
         "LINE1 MWI2"},
        {"waiting, no count", "Messages-Waiting: yes\n", 1, 0, "MWI1"},
        {"none waiting", "Messages-Waiting: no\n", 1, 0, "MWI"},
        {"count without mwi", "Voice-Message: 3/0\n", 0, 0, ""},
        {"line without colon", "Messages-Waiting yes\n", 1, 0, "MWI"},
        {"count without slash", "Messages-Waiting: yes\nVoice-Message: 2\n", 1, 0, ""},
        {"last line without LF", "Messages-Waiting: yes", 1, 0, ""},
    };
    int n = 0;
    for (const mwi_case &mc : cases) {
        SCOPED_TRACE(mc.name);
        p.mwi = mc.mwi;
        // With this set, the notice also names the line it belongs to, as in the second row.
        gi_mul_svr = mc.mul_svr;
        ui_texts().clear();
        peer_sends(request("NOTIFY", strf("mwi-%d", ++n), "Event: message-summary\r\n",
                           "application/simple-message-summary", mc.body));
        std::vector<osip_message_ptr> got = replies();
        ASSERT_EQ(methods(got), "200");
        EXPECT_NE(raw[0].find("Date: "), std::string::npos);
        // Stays empty if no such text is shown, which is what the rows with an empty notice
        // expect.
        std::string shown;
        for (const ui_text &t : ui_texts())
            if (t.text.find("MWI") != std::string::npos) shown = t.text;
        EXPECT_EQ(shown, mc.notice);
    }
}

TEST_F(incoming, message_texts_reach_the_line) {
    peer_sends(request("MESSAGE", "msg-1", "", "text/plain", "hi"));
    EXPECT_EQ(methods(replies()), "200");
    bool shown = false;
    // The shown text names the sender from the From header and ends with the body.
    for (const ui_text &t : ui_texts())
        shown |= t.text == "MSG 2002 0 hi";
    EXPECT_TRUE(shown);
    // The body is fine here, but 3003 is not a number of this phone. The next message has the
    // right number but no body; both are refused with 400.
    peer_sends(request("MESSAGE", "msg-2", "Message-ID: 77\r\n", "text/plain", "yo", "", "3003"));
    EXPECT_EQ(methods(replies()), "400");
    peer_sends(request("MESSAGE", "msg-3"));
    EXPECT_EQ(methods(replies()), "400");
}

// What the daemon does not take is refused once, with a fresh To tag; the
// refusals of a method name what is taken instead.
TEST_F(incoming, requests_not_taken_are_refused) {
    struct row {
        const char *method;
        const char *extra;
        const char *to_tag;
        const char *status;
    };
    // The To tag gone claims a dialog that does not exist and gives 481 for each method that
    // carries it. Without a tag, an event that is not supported gives 489, a known method that is
    // not taken gives 405 and an unknown one 501. A NOTIFY for refer is the exception: it makes
    // sense only inside a dialog, so it gets 481 even without a tag.
    const row rows[] = {
        {"NOTIFY", "Event: presence\r\n", "", "489"},
        {"NOTIFY", "", "", "489"},
        {"NOTIFY", "Event: presence\r\n", "gone", "481"},
        {"NOTIFY", "Event: refer\r\n", "", "481"},
        {"REGISTER", "", "", "405"},
        {"SUBSCRIBE", "Event: dialog\r\n", "", "489"},
        {"SUBSCRIBE", "Event: dialog\r\nExpires: 0\r\n", "gone", "481"},
        {"PUBLISH", "", "", "405"},
        {"UPDATE", "", "gone", "481"},
        {"PRACK", "RAck: 1 1 INVITE\r\n", "gone", "481"},
        {"FROBNICATE", "", "", "501"},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.extra + r.to_tag);
        peer_sends(request(r.method, strf("refused-%d", ++n), r.extra, "", "", r.to_tag));
        std::vector<osip_message_ptr> got = replies();
        ASSERT_EQ(methods(got), r.status);
        EXPECT_STRNE(to_tag_of(got[0].get()), "");
        const bool allow = raw[0].find("\r\nAllow: INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, "
                                       "REFER, MESSAGE, INFO\r\n") != std::string::npos;
        // Only 405 and 501 turn down the method itself, so only they must list the accepted ones;
        // in the other rows the header must be missing.
        EXPECT_EQ(allow, r.status == std::string("405") || r.status == std::string("501"))
            << raw[0];
    }
    // A REFER outside any dialog is refused, and nothing is dialled.
    peer_sends(request("REFER", "refer-1", "Refer-To: <sip:3003@127.0.0.1>\r\n"));
    EXPECT_EQ(methods(replies()), "403");
}

// An UPDATE or PRACK in the dialog of a call is left to the call as before:
// no answer, and its transaction goes at once.
TEST_F(incoming, updates_in_a_call_release_their_transaction_at_once) {
    call *c = connected_call("upd-call");
    ASSERT_NE(c, nullptr);
    for (const char *method : {"UPDATE", "PRACK"}) {
        SCOPED_TRACE(method);
        // Transactions from setting up the call, or from the pass before, may already be waiting.
        // Emptying the list first makes the count of 1 below belong to this request alone.
        while (phone_trans_remove(&p) > 0) {
        }
        // The stack may still hold other live transactions, so the check at the end compares with
        // this number and not with zero.
        const size_t live = osip_list_size(&p.osip->osip_nist_transactions);
        peer_sends(request(method, "upd-call", "", "", "", local_tag(c), "1001", 2));
        EXPECT_EQ(methods(replies()), "");
        // With no answer sent, nothing else would end the transaction, so the handler has to pass
        // it to the reaper itself.
        EXPECT_EQ(p.dead_transactions.count, 1);
        EXPECT_EQ(phone_trans_remove(&p), 1);
        EXPECT_EQ(static_cast<size_t>(osip_list_size(&p.osip->osip_nist_transactions)), live);
    }
    EXPECT_EQ(l->current_call, c);
}
