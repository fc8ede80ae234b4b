// A line driven by UI commands through the real line handlers, with the
// real stack and transport to a loopback peer and a stand-in media client;
// the line timers on a test clock. What a test checks is what leaves the
// daemon: the UI texts, the SIP requests on the wire and the requests to
// the media client.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "../sip/call_fixture.h"
#include "../ui/ui_fixture.h"
#include "line/handlers.h"
#include "line/state.h"
#include "model/call.h"
#include "model/events.h"
#include "runtime/ktimer.h"
#include "ui/ccp.h"
#include "ui/uitrans.h"

namespace linetest {

using namespace calltest;
using texts = std::vector<std::string>;

inline timeval g_now{};
inline void test_clock(timeval *now) {
    *now = g_now;
}

inline bool has_line(const std::string &body, const std::string &line) {
    return body.find(line + "\r\n") != std::string::npos;
}

class line_wire : public call_wire {
  protected:
    ktimer timers{};
    contact *ct2 = nullptr; // 1002, the account's second identity
    std::string dir;        // the UI sockets' directory
    unique_fd ui_peer;      // the stand-in UI process

    void SetUp() override {
        call_wire::SetUp();
        g_now = {1000, 0};
        ktimer_set_clock(test_clock);
        ASSERT_EQ(ktimer_init(&timers), 0);
        p.loop.timers = &timers;
        ct2 = add_contact(a, "1002");
        a->outbound_proxy = strf("127.0.0.1:%d", peer_port);
        attach_media();
        app_wire(); // the real handlers take the line's events, the real UI link its texts
        char tmpl[] = "/tmp/line-wire-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        l->ui_address = dir + "/ui";
        l->ui_bind_path = dir + "/cli";
        ui_peer = uitest::bind_unix(l->ui_address);
        ASSERT_TRUE(ui_peer);
        ASSERT_EQ(line_connect_ui(l), 0); // in the loop registry, g_sockets
        (void)ui_sent();                  // the greeting
        l->state = LS_IDLE;
    }
    void TearDown() override {
        if (l) {
            klist_destroy(&l->ct_sessions);
            klist_destroy(&l->calls);
            if (l->current_call) call_destroy(l->current_call);
        }
        if (l && l->ui_socket >= 0) {
            (void)ksock_unregister(&g_sockets, l->ui_socket);
            close(l->ui_socket);
            l->ui_socket = -1;
        }
        unlink((dir + "/ui").c_str());
        unlink((dir + "/cli").c_str());
        rmdir(dir.c_str());
        call_wire::TearDown();
        p.loop.timers = nullptr;
        ktimer_destroy(&timers);
        ktimer_set_clock(nullptr);
        line_state_select(0);
    }

    // One command from the UI process.
    void ui(const std::string &command) {
        std::string text = command;
        (void)ui_process_command(l, text.data(), static_cast<int>(text.size()));
    }
    // What the line sent to its UI since the last look (each text without
    // its NUL; the new-call notice of the model left out).
    texts ui_sent() {
        texts out;
        // What was sent at once (the greeting) and what the queue holds.
        auto take = [&] {
            std::string d;
            while (uitest::recv_datagram(ui_peer.get(), d, 0)) {
                if (!d.empty() && d.back() == '\0') d.pop_back();
                if (d != "T_OB_DTMF 0") out.push_back(d);
            }
        };
        take();
        for (int pass = 0; pass < 1000; ++pass) {
            ksock *s = ksock_find(&g_sockets, l->ui_socket);
            if (!s || s->send_queue.count == 0) break;
            if (ksock_run(&g_sockets, 1000) != 0) break;
            take();
        }
        modeltest::ui_texts().clear();
        return out;
    }
    void advance_ms(int ms) {
        g_now.tv_sec += ms / 1000;
        g_now.tv_usec += (ms % 1000) * 1000 + 1;
        if (g_now.tv_usec >= 1000000) {
            g_now.tv_sec += 1;
            g_now.tv_usec -= 1000000;
        }
        (void)ktimer_run(&timers);
    }
    bool armed_with(ktimer_fn callback) const {
        for (klist_node *n = timers.items.head; n; n = n->next)
            if (static_cast<ktimer_item *>(n->item)->callback == callback) return true;
        return false;
    }

    // The peer answers the request with 200 (and a description for an
    // INVITE); the ACK goes out.
    void peer_answers(osip_message_t *request, const std::string &tag = "tp") {
        deliver(answer_to(request, 200, tag, "", "application/sdp", sdp_with("127.0.0.2", "")));
    }
    // The one INVITE on the wire (after an ACK the stack may still send).
    osip_message_ptr sent_invite() {
        auto sent = wire();
        osip_message_ptr found;
        for (auto &m : sent)
            if (m && MSG_IS_REQUEST(m.get()) && std::strcmp(m->sip_method, "INVITE") == 0)
                found = std::move(m);
        EXPECT_TRUE(found) << methods(sent);
        return found;
    }

    // The user lifts the handset and dials user at the peer, who answers:
    // the line is CONNECTED with that call.
    call *call_out(const std::string &user, const std::string &tag) {
        ui("hd");
        ui(peer_uri(user));
        EXPECT_EQ(l->state, LS_DIALING);
        osip_message_ptr invite = sent_invite();
        if (!invite) return nullptr;
        peer_answers(invite.get(), tag);
        EXPECT_EQ(methods(wire()), "ACK");
        EXPECT_EQ(l->state, LS_CONNECTED);
        l->current_call->start_time = time(nullptr);
        (void)ui_sent();
        fake.enables.clear();
        return l->current_call;
    }
    // A call from user at the peer that waits while the line is busy, as
    // the SIP side queues it: a dialog as callee on the identity ct,
    // pending_state 1 at the tail of the pending calls, LNE_REFRESH.
    call *call_waiting(const std::string &user, contact *identity) {
        call *c = call_create(l);
        const std::string from = "<" + peer_uri(user) + ">;tag=far-" + user;
        osip_message_ptr invite =
            sip({"INVITE sip:1001@127.0.0.1 SIP/2.0",
                 strf("Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKw%s", peer_port, user.c_str()),
                 "From: " + from, "To: <sip:1001@127.0.0.1>", "Call-ID: waiting-" + user,
                 "CSeq: 1 INVITE", "Contact: <" + peer_uri(user) + ">", "Content-Length: 0"});
        osip_message_ptr ringing =
            sip({"SIP/2.0 180 Ringing",
                 strf("Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKw%s", peer_port, user.c_str()),
                 "From: " + from, "To: <sip:1001@127.0.0.1>;tag=near-" + user,
                 "Call-ID: waiting-" + user, "CSeq: 1 INVITE", "Content-Length: 0"});
        EXPECT_EQ(osip_dialog_init_as_uas(&c->dialog, invite.get(), ringing.get()), 0);
        c->alias = a;
        c->contact = identity;
        identity->active_calls++;
        c->pending_state = 1;
        c->local_sdp = line_create_sdp(l).release();
        c->mg_session = fake.session;
        EXPECT_EQ(klist_push_back(&l->calls, c), 0);
        (void)line_change_state(l, LNE_REFRESH);
        return c;
    }
    // The peer's datagram reaches the daemon's socket and its stack, whose
    // server transactions then run (the handler's answer queued).
    void peer_sends(const std::string &text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(sip_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(peer_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof to),
                  static_cast<ssize_t>(text.size()));
        pollfd pfd{sip_fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        ksock_run(&g_sockets, 0);
        for (int i = 0; i < 2; ++i)
            osip_nist_execute(p.osip);
    }
    std::vector<call *> pending() const {
        std::vector<call *> out;
        for (klist_node *n = l->calls.head; n; n = n->next)
            out.push_back(static_cast<call *>(n->item));
        return out;
    }
};

inline std::string call_id_of(osip_message_t *m) {
    if (!m || !m->call_id) return {};
    std::string id = m->call_id->number ? m->call_id->number : "";
    if (m->call_id->host) id += std::string("@") + m->call_id->host;
    return id;
}

// The offer of a re-INVITE holds (sendonly towards 0.0.0.0) or not.
inline bool holds(osip_message_t *m) {
    const std::string body = body_of(m);
    return has_line(body, "a=sendonly") && has_line(body, "c=IN IP4 0.0.0.0");
}

} // namespace linetest
