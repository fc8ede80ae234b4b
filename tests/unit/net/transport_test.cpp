/*
 * Drives the transport's send and receive paths over loopback UDP and checks what reaches the
 * peer, the stack and the log. In most tests the peer sends a datagram, loop turns carry it
 * through the transport into the stack, a callback records the transaction, and the test answers
 * it and reads the result at the peer. Client tests instead queue a parsed message on a new
 * transaction of their own. Repetition intervals are crossed by moving the fake clock, while
 * waiting for datagrams takes real time. The transport_destination tests call the address
 * functions directly, without sockets or the fixture.
 */
#include "net/transport.h"

#include <regex.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sipstack/serialize.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

using transport = transport_fixture;

using fxtest::logged;

// Receives the INVITE from the peer and returns its server transaction.
osip_transaction_t *take_invite(transport_fixture &f, const std::string &branch = "z9hG4bK-p1") {
    // Compares with the earlier count because g_requests may already hold requests. An INVITE that
    // never reaches the stack ends in nullptr after the timeout, so callers check the result.
    size_t before = g_requests.size();
    f.send_to_phone(request_text("INVITE", f.peer.port, branch));
    if (!f.run_until([&] { return g_requests.size() > before; })) return nullptr;
    return g_requests.back();
}

} // namespace

TEST_F(transport, ok_is_repeated_every_half_second_until_the_ack) {
    osip_transaction_t *tr = take_invite(*this);
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(g_methods.back(), "INVITE");
    answer(tr, 200);
    EXPECT_EQ(first_line(peer_receive()), "SIP/2.0 200 OK");
    // Sending the 200 also left an entry in the resend list; that entry produces the repeats
    // below.
    ASSERT_EQ(resend_count(), 1);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // One millisecond more than the interval, so that each round makes exactly one repeat due.
        advance_ms(501);
        EXPECT_EQ(first_line(peer_receive()), "SIP/2.0 200 OK");
    }
    // An ACK with another To tag is not this dialog's: the 200 goes on.
    send_to_phone(request_text("ACK", peer.port, "z9hG4bK-a0", "t-other", "", "1"));
    // An ACK that matches no entry shows only in the log, so the wait is for that line; the entry
    // must still be there afterwards.
    ASSERT_TRUE(run_until([] { return logged("is ack!"); }));
    EXPECT_EQ(resend_count(), 1);
    advance_ms(501);
    EXPECT_EQ(first_line(peer_receive()), "SIP/2.0 200 OK");

    // The tag t-local is the one answer() puts into the To header by default, so this ACK belongs
    // to the dialog of the 200.
    send_to_phone(request_text("ACK", peer.port, "z9hG4bK-a1", "t-local", "", "1"));
    ASSERT_TRUE(run_until([&] { return resend_count() == 0; }));
    EXPECT_TRUE(logged("tag & cseq matched!"));
    advance_ms(501);
    // The clock is already past another interval, so an entry that was still alive would send
    // within these 300 ms.
    EXPECT_EQ(peer_receive(300), "");
}

TEST_F(transport, ok_repetitions_end_after_ten_seconds) {
    osip_transaction_t *tr = take_invite(*this);
    ASSERT_NE(tr, nullptr);
    answer(tr, 200);
    ASSERT_EQ(first_line(peer_receive()), "SIP/2.0 200 OK");
    int repeats = 0;
    for (int step = 0; step < 24; step++) { // 12 s of fake time
        advance_ms(500);
        // The timers must run before flush, which returns without a turn while the send queue is
        // empty. The repeats are queued here and sent there.
        ktimer_run(&app.timers);
        flush(); // sent: on the loopback a datagram is at the peer already
        std::string d;
        // Drains with no wait and counts every datagram, so two repeats in one step would both be
        // noticed.
        while (peer.receive(&d, nullptr, 0))
            repeats++;
    }
    // Ten seconds of half-second steps hold 20 repeats; the one on the limit itself may be
    // missing, which leaves 19. The four steps after that must add none.
    EXPECT_GE(repeats, 19);
    EXPECT_LE(repeats, 20);
    EXPECT_TRUE(logged("timeout!"));
    // The dead entry goes with the next datagram.
    send_to_phone(request_text("OPTIONS", peer.port, "z9hG4bK-o1"));
    // The timeout only marks the entry as finished. Removal happens while a datagram is being
    // received, so any request will do to trigger it.
    ASSERT_TRUE(run_until([&] { return resend_count() == 0; }));
    EXPECT_TRUE(logged("Delete 1 resend message!"));
}

TEST_F(transport, ringing_is_repeated_each_minute_until_ten_seconds_before_giving_up) {
    osip_transaction_t *tr = take_invite(*this);
    ASSERT_NE(tr, nullptr);
    answer(tr, 180);
    ASSERT_EQ(first_line(peer_receive()), "SIP/2.0 180 Ringing");
    // Holds the fake second of each repeat, so both the spacing and the end of the repeats are
    // checked by one comparison.
    std::vector<int> seen_at;
    for (int second = 1; second <= 200; second++) {
        advance_ms(1000);
        ktimer_run(&app.timers);
        flush(); // sent: on the loopback a datagram is at the peer already
        std::string d;
        // Takes at most one datagram a step; a doubled one would be read a second later and show
        // up as an extra number.
        if (peer.receive(&d, nullptr, 0)) seen_at.push_back(second);
    }
    // The repeats are 60 seconds apart, so a third would fall on second 181. The loop watches up
    // to 200, so its absence shows the limit.
    EXPECT_EQ(seen_at, (std::vector<int>{61, 121}));
}

TEST_F(transport, cancel_removes_the_newest_matching_entry_only) {
    osip_transaction_t *tr = take_invite(*this);
    ASSERT_NE(tr, nullptr);
    answer(tr, 180);
    ASSERT_EQ(first_line(peer_receive()), "SIP/2.0 180 Ringing");
    // The stack sends the 180 again for a retransmitted INVITE.
    send_to_phone(request_text("INVITE", peer.port));
    // This second sending gets an entry of its own although the 180 is the same, which gives the
    // CANCEL two candidates.
    ASSERT_EQ(first_line(peer_receive()), "SIP/2.0 180 Ringing");
    ASSERT_EQ(resend_count(), 2);
    // Uses the default branch, the same as the INVITE's, as a CANCEL must to name the transaction
    // it ends.
    send_to_phone(request_text("CANCEL", peer.port));
    ASSERT_TRUE(run_until([] { return logged("is Cancel!"); }));
    EXPECT_EQ(resend_count(), 1);
}

TEST_F(transport, answered_invite_repeated_within_ten_seconds_is_dropped) {
    std::string invite = request_text("INVITE", peer.port, "z9hG4bK-dup");
    // The kept entry is made by hand, so no call has to be set up and answered first.
    rerecv_msg *kept = resend_msg_create(&app.ph);
    ASSERT_NE(kept, nullptr);
    kept->message = osip_message_parse_ptr(invite.data(), invite.size()).release(); // entry owns it
    ASSERT_EQ(transport_rerecv_add(&app.ph, kept), 0);

    send_to_phone(invite);
    // A filtered INVITE never reaches a callback, so the log line is what ends the wait.
    ASSERT_TRUE(run_until([] { return logged("rerecv message filtered!"); }));
    EXPECT_TRUE(g_requests.empty());

    // Eleven seconds puts the entry past its ten. The same text then counts as a new request, and
    // the expired entry is removed while it is being received.
    advance_ms(11000);
    send_to_phone(invite);
    ASSERT_TRUE(run_until([] { return !g_requests.empty(); }));
    EXPECT_EQ(app.ph.rerecv_list.count, 0);
    EXPECT_TRUE(logged("find rerecv timeout item!"));
}

// A kept INVITE stops only its own retransmissions: a request that differs
// in one identifying field reaches the stack.
TEST_F(transport, kept_invite_lets_a_request_with_another_identity_through) {
    // The field named in what is changed by replacing the first match of from with to. In the
    // first row, z9hG4bK-row1 becomes z9hG4bK-other1.
    struct row {
        const char *what;
        std::string from, to; // replaced in the kept INVITE's text
    };
    const row rows[] = {
        {"branch", ";branch=z9hG4bK-row", ";branch=z9hG4bK-other"},
        {"CSeq number", "CSeq: 1 INVITE", "CSeq: 2 INVITE"},
        {"To tag", "To: <sip:200@127.0.0.1>", "To: <sip:200@127.0.0.1>;tag=t-new"},
        {"From tag", "tag=f-peer", "tag=f-other"},
        {"Call-ID", "Call-ID: call-1@", "Call-ID: call-2@"},
        {"Request-URI", "INVITE sip:200@", "INVITE sip:201@"},
        {"Via sent-by", "Via: SIP/2.0/UDP 127.0.0.1:", "Via: SIP/2.0/UDP 127.0.0.2:"},
    };
    int n = 0;
    for (const row &r : rows) {
        // The clock stands still, so the entries of earlier rows stay in the list and are compared
        // with later requests too.
        SCOPED_TRACE(r.what);
        // Each row its own branch, so that the stack sees a new transaction.
        const std::string branch = "z9hG4bK-row" + std::to_string(++n);
        const std::string invite = request_text("INVITE", peer.port, branch);
        rerecv_msg *kept = resend_msg_create(&app.ph);
        ASSERT_NE(kept, nullptr);
        kept->message =
            osip_message_parse_ptr(invite.data(), invite.size()).release(); // entry owns it
        ASSERT_EQ(transport_rerecv_add(&app.ph, kept), 0);

        std::string other = invite;
        const size_t at = other.find(r.from);
        // A pattern that no longer occurs in request_text's output would otherwise send the kept
        // INVITE unchanged.
        ASSERT_NE(at, std::string::npos);
        other.replace(at, r.from.size(), r.to);
        const size_t before = g_requests.size();
        send_to_phone(other);
        ASSERT_TRUE(run_until([&] { return g_requests.size() > before; }));
    }
    // The log is not cleared between rows, so one check covers them all.
    EXPECT_FALSE(logged("rerecv message filtered!"));
}

TEST_F(transport, repeated_ok_gets_the_kept_ack_again) {
    std::string ack = request_text("ACK", peer.port, "z9hG4bK-ack", "t-remote", "", "7");
    // Stands for the ACK sent for an earlier 200. Its CSeq number 7, Call-ID and tags agree with
    // those of the 200 below.
    rerecv_msg *kept = resend_msg_create(&app.ph);
    ASSERT_NE(kept, nullptr);
    kept->message = osip_message_parse_ptr(ack.data(), ack.size()).release(); // entry owns it
    // The kept ACK is sent to this address, so the entry needs it as well as the message.
    kept->host = "127.0.0.1";
    kept->port = peer.port;
    ASSERT_EQ(transport_rerecv_add(&app.ph, kept), 0);

    std::string ok = "SIP/2.0 200 OK\r\n"
                     "Via: SIP/2.0/UDP 127.0.0.1:" +
                     std::to_string(sip_port) +
                     ";branch=z9hG4bK-inv\r\n"
                     "From: <sip:100@127.0.0.1>;tag=f-peer\r\n"
                     "To: <sip:200@127.0.0.1>;tag=t-remote\r\n"
                     "Call-ID: call-1@127.0.0.1\r\nCSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n";
    // The second round shows that answering a repeat does not use up the entry.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        send_to_phone(ok);
        EXPECT_EQ(first_line(peer_receive()), "ACK sip:200@127.0.0.1 SIP/2.0");
    }
    EXPECT_EQ(net_test::log_capture::count("rerecv message filtered!"), 2);
}

TEST_F(transport, spam_pattern_drops_before_parsing_when_on) {
    // The filter matches against this compiled expression, so it must exist before the switch is
    // turned on. One compilation serves both rows.
    ASSERT_EQ(regcomp(&gt_regex, gs_spam_pattern, REG_EXTENDED | REG_NOSUB), 0);
    const std::string spam = "SIP/2.0 486 Do  Not Disturb\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-s\r\n"
                             "From: <sip:1@x>;tag=1\r\nTo: <sip:2@x>;tag=2\r\n"
                             "Call-ID: s@x\r\nCSeq: 1 INVITE\r\n"
                             "User-Agent: RTC/1.2.4949\r\n"
                             "Server: SJLabs-SJPhone/1.0\r\nContent-Length: 0\r\n\r\n";
    struct row {
        int filter;
        bool dropped;
    };
    constexpr row rows[] = {{1, true}, {0, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.filter);
        // A line left from the row before would end the wait below at once and spoil both checks.
        logs.clear();
        gi_spam_filter = r.filter;
        send_to_phone(spam);
        // Either outcome ends the wait, so a wrong one fails in the checks below instead of
        // running into the timeout.
        ASSERT_TRUE(run_until([] {
            return logged("message filtered by spam filter!") || logged("Receive a Message");
        }));
        EXPECT_EQ(logged("message filtered by spam filter!"), r.dropped);
        EXPECT_EQ(logged("Receive a Message"), !r.dropped);
    }
    regfree(&gt_regex);
}

TEST_F(transport, bad_datagrams_are_dropped_and_the_socket_still_serves) {
    // Still fits in one UDP datagram, whose payload over IPv4 can be 65507 bytes.
    std::string huge(65000, 'A');
    std::string binary;
    // As 131 is odd, every run of 256 bytes holds each byte value once, so zero bytes, control
    // characters and values above 127 all occur.
    for (int i = 0; i < 4096; i++)
        binary.push_back(static_cast<char>(i * 131 + 7));
    std::string good = request_text("OPTIONS", peer.port, "z9hG4bK-ok");
    // Besides cut and empty texts there are lengths that disagree with the body, numbers too large
    // for their field and ports out of range. The last case gives its length, 21 characters and
    // three zero bytes, because a plain literal would end at the first zero.
    const std::string cases[] = {
        "",
        "\r\n",
        binary,
        huge,
        good.substr(0, good.size() / 2),
        "INVITE sip:a@b SIP/2.0\r\n\r\n",
        "INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP 1.2.3.4\r\nContent-Length: 0\r\n\r\n",
        request_text("OPTIONS", peer.port, "z9hG4bK-cl", "", "", "1") + "x",
        request_text("OPTIONS", peer.port, "z9hG4bK-big", "", "", "99999999999999999999999"),
        request_text("BYE", peer.port, "z9hG4bK-cl2", "", "Content-Length: 4000000000\r\n"),
        request_text("INVITE", 99999, "z9hG4bK-port"),
        "SIP/2.0 999999 Huge\r\nVia: SIP/2.0/UDP 127.0.0.1\r\nFrom: <sip:a@b>\r\nTo: "
        "<sip:c@d>\r\nCall-ID: x\r\nCSeq: 1 INVITE\r\n\r\n",
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1\r\nFrom: <sip:a@b>;tag=\r\nTo: "
        "<sip:c@d>;tag=\r\nCall-ID: x\r\nCSeq: 1 INVITE\r\n\r\n",
        std::string("ACK sip:a@b SIP/2.0\r\n\0\0\0", 24),
    };
    for (const std::string &c : cases) {
        SCOPED_TRACE(c.substr(0, 40));
        logs.clear();
        send_to_phone(c);
        // The receive line is logged for each datagram, even the empty one. The turns after it let
        // the stack deal with whatever got through before the next case.
        ASSERT_TRUE(run_until([] { return logged("bytes from:127.0.0.1"); }));
        for (int i = 0; i < 5; i++)
            turn();
    }
    // Some cases may have reached the stack, OPTIONS among them, so the lists are emptied before
    // the good request is looked for.
    g_requests.clear();
    g_methods.clear();
    send_to_phone(good);
    ASSERT_TRUE(run_until([] { return !g_methods.empty() && g_methods.back() == "OPTIONS"; }));
}

TEST_F(transport, datagram_reaches_the_route_host_without_route_lines_when_asked) {
    gi_disable_route_field = 1;
    std::string route = "Route: <sip:127.0.0.1:" + std::to_string(peer.port) +
                        ";lr>\r\n"
                        "Record-Route: <sip:rr.example.com;lr>\r\n";
    std::string text = request_text("MESSAGE", peer.port, "z9hG4bK-r", "", route);
    osip_message_ptr msg = osip_message_parse_ptr(text.data(), text.size());
    ASSERT_TRUE(msg);
    // Send it to nowhere by its Request-URI: only the Route can bring it to the peer.
    osip_uri_set_port(msg->req_uri, osip_strdup("9"));
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(osip_transaction_init(&tr, NICT, app.ph.osip, msg.get()), 0);
    osip_transaction_set_your_instance(tr, &app);
    osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(msg.release())); // tr owns it
    std::string got = peer_receive();
    // The Request-URI still has port 9: with an lr route only the destination changes, not the
    // request line.
    ASSERT_EQ(first_line(got), "MESSAGE sip:200@127.0.0.1:9 SIP/2.0");
    // The search starts at the line break so that the Record-Route line, which must stay, does not
    // match.
    EXPECT_EQ(got.find("\r\nRoute:"), std::string::npos);
    EXPECT_NE(got.find("\r\nRecord-Route: <sip:rr.example.com;lr>"), std::string::npos);
}

TEST_F(transport, strict_routed_request_is_retransmitted_to_the_same_place) {
    // A Route without lr: the request goes to the route's address with the
    // Request-URI rewritten, and so must every retransmission of it.
    std::string route = "Route: <sip:127.0.0.1:" + std::to_string(peer.port) + ">\r\n";
    std::string text = request_text("MESSAGE", peer.port, "z9hG4bK-s", "", route);
    osip_message_ptr msg = osip_message_parse_ptr(text.data(), text.size());
    ASSERT_TRUE(msg);
    // As above, nothing would arrive by the original URI, so both copies must have used the route.
    osip_uri_set_port(msg->req_uri, osip_strdup("9"));
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(osip_transaction_init(&tr, NICT, app.ph.osip, msg.get()), 0);
    osip_transaction_set_your_instance(tr, &app);
    osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(msg.release())); // tr owns it
    const std::string first = peer_receive();
    // Without lr the route's address replaces the Request-URI, and user 200 disappears with it.
    ASSERT_EQ(first_line(first), "MESSAGE sip:127.0.0.1:" + std::to_string(peer.port) + " SIP/2.0");
    // The fake clock is not moved; the stack's own timer comes due in the real time spent waiting
    // here.
    const std::string again = peer_receive(3000); // timer E: after T1
    EXPECT_EQ(first_line(again), first_line(first));
}

TEST_F(transport, telephone_event_info_carries_all_four_bytes) {
    std::string text = request_text("INFO", peer.port, "z9hG4bK-i", "t-x");
    osip_message_ptr msg = osip_message_parse_ptr(text.data(), text.size());
    ASSERT_TRUE(msg);
    osip_uri_set_port(msg->req_uri, osip_strdup(std::to_string(peer.port).c_str()));
    // Three of the four bytes would be lost if the body were handled as a C string, since the
    // first one is zero.
    const char event[4] = {0x00, 0x07, 0x00, static_cast<char>(0xA0)};
    ASSERT_EQ(osip_message_set_content_type(msg.get(), "audio/telephone-event"), 0);
    ASSERT_EQ(osip_message_set_body2(msg.get(), event, 4), 0);
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(osip_transaction_init(&tr, NICT, app.ph.osip, msg.get()), 0);
    osip_transaction_set_your_instance(tr, &app);
    osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(msg.release())); // tr owns it
    std::string got = peer_receive();
    ASSERT_GT(got.size(), 4u);
    // The length is written right-aligned in five columns after a space-free colon. The searched
    // text is 25 characters: 15 for the name, 5 for the padded number's spaces, 1 digit and 4 for
    // the line ends.
    size_t cl = got.find("Content-Length:     4\r\n\r\n");
    ASSERT_NE(cl, std::string::npos);
    EXPECT_EQ(got.size(), cl + 25 + 4);
    EXPECT_EQ(std::memcmp(got.data() + got.size() - 4, event, 4), 0);
}

TEST_F(transport, names_go_through_the_resolver) {
    net_test::temp_dir dir;
    // The name exists only in this hosts file, so a datagram at the peer shows that it was looked
    // up there.
    std::string hosts = dir.write("hosts", "127.0.0.1 sip.test\n");
    std::string conf = dir.write("resolv.conf", "nameserver 127.0.0.1\n");
    ASSERT_EQ(resolver_start(&app.res, conf.c_str(), hosts.c_str()), 0);
    std::string text = request_text("OPTIONS", peer.port, "z9hG4bK-n");
    osip_message_ptr msg = osip_message_parse_ptr(text.data(), text.size());
    ASSERT_TRUE(msg);
    osip_text_ptr old_host(msg->req_uri->host); // the setter does not free it
    osip_uri_set_host(msg->req_uri, osip_strdup("sip.test"));
    osip_uri_set_port(msg->req_uri, osip_strdup(std::to_string(peer.port).c_str()));
    // Marks the message as changed, so it is written out from its fields and not from a stored
    // text with the old host.
    osip_message_force_update(msg.get());
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(osip_transaction_init(&tr, NICT, app.ph.osip, msg.get()), 0);
    osip_transaction_set_your_instance(tr, &app);
    osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(msg.release())); // tr owns it
    // Only the destination is resolved; the request line keeps the name.
    EXPECT_EQ(first_line(peer_receive()),
              "OPTIONS sip:200@sip.test:" + std::to_string(peer.port) + " SIP/2.0");
}

TEST_F(transport, lists_stay_bounded) {
    osip_transaction_t *tr = take_invite(*this);
    ASSERT_NE(tr, nullptr);
    // Eight answers more than the list holds, each of which would add an entry when sent.
    for (int i = 0; i < RESEND_LIST_MAX + 8; i++)
        answer(tr, 180);
    for (int i = 0; i < 20; i++)
        turn();
    EXPECT_EQ(resend_count(), RESEND_LIST_MAX);
    for (int i = 0; i < RERECV_LIST_MAX + 8; i++) {
        rerecv_msg *m = resend_msg_create(&app.ph);
        ASSERT_NE(m, nullptr);
        // Adding to a full list still reports success, so callers need not treat the limit as an
        // error; the count below shows that it holds.
        ASSERT_EQ(transport_rerecv_add(&app.ph, m), 0);
    }
    EXPECT_EQ(app.ph.rerecv_list.count, RERECV_LIST_MAX);
}

TEST(transport_destination, follows_route_uri_and_peer_to_peer_rules) {
    // No phone is set up here, so the parser has to be initialised by hand before the first
    // message is parsed.
    parser_init();
    struct row {
        const char *name;
        int p2p;
        const char *start;  // request line or status line
        const char *routes; // Route header lines
        int result;
        const char *host;
        int port;
        const char *new_start; // first line after the call, "" = unchanged
    };
    // A loose route without a port gives 5060, but a strict one takes the port of the old
    // Request-URI, 5070. With p2p on, a user part that looks like an address becomes the host,
    // stars included, and the URI still supplies the port. A bad port gives -1.
    constexpr row rows[] = {
        {"plain", 0, "INVITE sip:200@reg.example.com SIP/2.0", "", 0, "reg.example.com", 5060, ""},
        {"uri port", 0, "INVITE sip:200@reg.example.com:5070 SIP/2.0", "", 0, "reg.example.com",
         5070, ""},
        {"loose", 0, "INVITE sip:200@reg.example.com:5070 SIP/2.0",
         "Route: <sip:proxy.example.com:5080;lr>\r\nRoute: <sip:p2.example.com;lr>\r\n", 0,
         "proxy.example.com", 5080, ""},
        {"loose no port", 0, "INVITE sip:200@reg.example.com:5070 SIP/2.0",
         "Route: <sip:proxy.example.com;lr>\r\n", 0, "proxy.example.com", 5060, ""},
        {"strict", 0, "INVITE sip:200@reg.example.com:5070 SIP/2.0",
         "Route: <sip:strict.example.com>\r\n", 0, "strict.example.com", 5070,
         "INVITE sip:strict.example.com SIP/2.0"},
        {"p2p on", 1, "INVITE sip:192.168.1.20@reg.example.com SIP/2.0", "", 0, "192.168.1.20",
         5060, ""},
        {"p2p stars", 1, "INVITE sip:192*168*1*20@reg.example.com:5062 SIP/2.0", "", 0,
         "192*168*1*20", 5062, ""},
        {"p2p off", 0, "INVITE sip:192.168.1.20@reg.example.com SIP/2.0", "", 0, "reg.example.com",
         5060, ""},
        {"response", 0, "SIP/2.0 200 OK", "", 0, "stack.example.com", 4444, ""},
        {"response with route", 0, "SIP/2.0 200 OK", "Route: <sip:ob.example.com:5090;lr>\r\n", 0,
         "ob.example.com", 5090, ""},
        {"bad uri port", 0, "INVITE sip:200@reg.example.com:99999 SIP/2.0", "", -1,
         "stack.example.com", 4444, ""},
        {"bad route port", 0, "INVITE sip:200@reg.example.com SIP/2.0",
         "Route: <sip:proxy.example.com:0;lr>\r\n", -1, "stack.example.com", 4444, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        gi_p2p = r.p2p;
        std::string text = std::string(r.start) +
                           "\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-d\r\n" + r.routes +
                           "From: <sip:100@x>;tag=1\r\nTo: <sip:200@x>\r\nCall-ID: d@x\r\n"
                           "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
        osip_message_ptr msg = osip_message_parse_ptr(text.data(), text.size());
        ASSERT_TRUE(msg);
        // Preset as the stack would pass them in. Rows that expect stack.example.com and 4444 show
        // that a response without a route and a failed call leave both values alone.
        std::string host = "stack.example.com";
        int port = 4444;
        EXPECT_EQ(sipmsg_get_destination(msg.get(), &host, &port), r.result);
        EXPECT_EQ(host, r.host);
        EXPECT_EQ(port, r.port);
        if (*r.new_start) {
            char *out = nullptr;
            size_t n = 0;
            ASSERT_EQ(osip_message_to_str(msg.get(), &out, &n), 0);
            osip_text_ptr owned(out);
            std::string s(out, n);
            EXPECT_EQ(first_line(s), r.new_start);
            // In strict routing the old Request-URI moves to a Route header, so the target is not
            // lost, and the route that was used is taken out.
            EXPECT_NE(s.find("Route: <sip:200@reg.example.com:5070>"), std::string::npos) << s;
            EXPECT_EQ(s.find("Route: <sip:strict.example.com>"), std::string::npos);
        }
    }
    // There is no TearDown in this test, so the global is put back by hand for the tests that
    // follow.
    gi_p2p = 0;
}

TEST(transport_destination, is_ipaddr_counts_dots_and_stars) {
    struct row {
        const char *text;
        int want;
    };
    // Dots and stars count alike and there must be three: 1.2*3.4 has two dots and one star, 1.2.3
    // has two marks and 1.2.3.4.5 has four. A dial code such as *72# has one.
    constexpr row rows[] = {{"192.168.1.20", 1}, {"192*168*1*20", 1}, {"1.2*3.4", 1},
                            {"1.2.3", 0},        {"1.2.3.4.5", 0},    {"", 0},
                            {"*72#", 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(is_ipaddr(r.text), r.want);
    }
    EXPECT_EQ(is_ipaddr(nullptr), 0);
}

TEST_F(transport, credentials_are_not_logged) {
    std::string text =
        request_text("REGISTER", peer.port, "z9hG4bK-auth", "",
                     "Authorization: Digest username=\"alice\", realm=\"r\", nonce=\"n\", "
                     "uri=\"sip:x\", response=\"0123456789abcdef0123456789abcdef\"\r\n");
    send_to_phone(text);
    // Waits for the dump itself; checking earlier would let the absence test below pass on an
    // empty log.
    ASSERT_TRUE(run_until([] { return logged("Receive a Message"); }));
    EXPECT_TRUE(logged("Authorization: (credentials not shown)"));
    EXPECT_FALSE(logged("0123456789abcdef0123456789abcdef"));
}

// A busy peer's requests: a burst is taken in one loop turn, and answered
// transactions beyond the kept number make way, so no request is dropped
// and the stack's lists stay short; the newest answered request still
// absorbs its retransmission.
TEST_F(transport, answered_requests_make_way_and_a_burst_is_taken_at_once) {
    constexpr int burst = 8;
    for (int i = 0; i < burst; i++)
        send_to_phone(request_text("OPTIONS", peer.port, "z9hG4bK-b" + std::to_string(i)));
    turn(0); // one receive pass takes the whole burst
    turn(0); // the stack hands every request over
    EXPECT_EQ(static_cast<int>(g_requests.size()), burst);

    // More requests than the limit on server transactions, so some would be refused if answered
    // ones did not make way.
    constexpr int total = TRANSPORT_MAX_SERVER_TRANSACTIONS + 40;
    for (int i = burst; i < total; i++) {
        const size_t before = g_requests.size();
        send_to_phone(request_text("OPTIONS", peer.port, "z9hG4bK-b" + std::to_string(i)));
        ASSERT_TRUE(run_until([&] { return g_requests.size() > before; })) << i;
        answer(g_requests.back(), 200);
        turn(0);
        // Checked after every exchange, so a list that grows for a while and shrinks again is
        // noticed too.
        ASSERT_LE(osip_list_size(&app.ph.osip->osip_nist_transactions),
                  TRANSPORT_KEPT_COMPLETED_REQUESTS + 1);
        ASSERT_LE(app.ph.dead_transactions.count, 1); // retired ones are freed at once
    }
    EXPECT_EQ(static_cast<int>(g_requests.size()), total);
    flush();
    const size_t before = g_requests.size();
    // The branch of the last answered request: the stack must still know it, or this would count
    // as a new request.
    send_to_phone(request_text("OPTIONS", peer.port, "z9hG4bK-b" + std::to_string(total - 1)));
    // Nothing signals an absorbed request, so a fixed number of turns gives a wrong callback the
    // chance to show.
    for (int i = 0; i < 20; i++)
        turn(0);
    EXPECT_EQ(g_requests.size(), before);
    EXPECT_FALSE(logged("request dropped"));
}

// INVITEs from nowhere, each refused: the refused ones beyond the kept
// number make way (no call holds them), so the stack does not keep one per
// INVITE for timer H's 32 s; the newest refusal still answers its
// retransmission again.
TEST_F(transport, refused_invites_make_way) {
    constexpr int total = TRANSPORT_KEPT_COMPLETED_REQUESTS * 3;
    for (int i = 0; i < total; i++) {
        osip_transaction_t *tr = take_invite(*this, "z9hG4bK-r" + std::to_string(i));
        ASSERT_NE(tr, nullptr) << i;
        // The peer never sends an ACK, so each refused transaction would otherwise stay until its
        // timer ends it.
        answer(tr, 486);
        turn(0);
        ASSERT_LE(osip_list_size(&app.ph.osip->osip_ist_transactions),
                  TRANSPORT_KEPT_COMPLETED_REQUESTS + 1);
    }
    flush();
    // Takes all earlier refusals off the socket, so that the next datagram read is the answer to
    // the repeated INVITE.
    while (!peer_receive(100).empty()) {
    }
    send_to_phone(request_text("INVITE", peer.port, "z9hG4bK-r" + std::to_string(total - 1)));
    // Eleven characters reach just past the status code. answer() gives 486 the phrase OK, which
    // is of no interest here.
    EXPECT_EQ(first_line(peer_receive()).substr(0, 11), "SIP/2.0 486");
    EXPECT_FALSE(logged("request dropped"));
}
