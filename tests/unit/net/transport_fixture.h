// A phone with its SIP stack and a SIP socket on 127.0.0.1 (kernel-chosen
// port), driven by the real transport, a fake timer clock and a UDP peer.
#pragma once

#include <fcntl.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/phone.h"
#include "model/settings.h"
#include "net/phone_addr.h"
#include "net/resolv.h"
#include "net/transport.h"
#include "net_test_util.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "sipstack/execute.h"
#include "sipstack/timers.h"

namespace transport_test {

// SetUp hands the address of this object to the resolver and the phone as their application, and
// the client tests set it as the instance of their transactions. The header has to be filled
// before that.
struct test_app {
    obj_header hdr;
    phone ph;
    ktimer timers;
    klist sockets;
    resolver res;
};

// Fake time moves only when a test calls advance_ms, and SetUp puts it back, so waiting in a poll
// does not bring a program timer any nearer.
inline timeval g_now{100000, 0};
inline void fake_clock(timeval *now) {
    *now = g_now;
}
// Moves the clock but fires nothing; due timers run at the next ktimer_run. Both microsecond parts
// are below 1000000, so one carry is enough: 501 ms twice from zero gives 1002000, stored as 1 s
// and 2000 us. A negative ms could leave tv_usec below zero.
inline void advance_ms(int ms) {
    g_now.tv_sec += ms / 1000;
    g_now.tv_usec += (ms % 1000) * 1000;
    if (g_now.tv_usec >= 1000000) {
        g_now.tv_sec += 1;
        g_now.tv_usec -= 1000000;
    }
}

// What the stack handed to the daemon's callbacks.
inline std::vector<osip_transaction_t *> g_requests; // server transactions with a new request
inline std::vector<std::string> g_methods;

// Both vectors grow together, so an index means the same request in each. The transaction pointers
// are borrowed from the stack and must not be used once the transaction has been reaped.
inline void on_request(int, osip_transaction_t *tr, osip_message_t *msg) {
    g_requests.push_back(tr);
    g_methods.emplace_back(msg && msg->sip_method ? msg->sip_method : "");
}
// Only queues the ended transaction, because the stack is still working on it during this
// callback; phone_trans_remove reaps it from turn(). The search keeps a transaction from being
// queued, and so reaped, twice.
inline void on_kill(int, osip_transaction_t *tr) {
    auto *p = static_cast<phone *>(osip_get_application_context(static_cast<osip_t *>(tr->config)));
    if (!klist_search_ex(&p->dead_transactions, tr, klist_ptr_cmp))
        (void)klist_push_back(&p->dead_transactions, tr);
}

// SetUp points each of these events at on_request. A retransmitted INVITE or an ACK that the stack
// reports therefore adds an entry too, not just a new transaction.
constexpr int request_events[] = {
    OSIP_IST_INVITE_RECEIVED,    OSIP_IST_INVITE_RECEIVED_AGAIN,
    OSIP_NIST_REGISTER_RECEIVED, OSIP_NIST_BYE_RECEIVED,
    OSIP_NIST_CANCEL_RECEIVED,   OSIP_NIST_INFO_RECEIVED,
    OSIP_NIST_OPTIONS_RECEIVED,  OSIP_NIST_SUBSCRIBE_RECEIVED,
    OSIP_NIST_NOTIFY_RECEIVED,   OSIP_NIST_UNKNOWN_REQUEST_RECEIVED,
    OSIP_IST_ACK_RECEIVED,
};

class transport_fixture : public ::testing::Test {
  public:
    test_app app;
    net_test::udp_peer peer;
    sockaddr_in sip_addr{};
    int sip_port = 0;
    net_test::log_capture logs;

    void SetUp() override {
        settings_reset();
        osip_timers_reset();
        g_requests.clear();
        g_methods.clear();
        g_now = {100000, 0};
        // The fake clock goes in before the timer list is set up, so no timer is armed by real
        // time and then measured against fake time.
        ktimer_set_clock(fake_clock);
        obj_header_set(app.hdr, "app", nullptr, OBJ_MAGIC_INIT, nullptr);
        ASSERT_EQ(ktimer_init(&app.timers), 0);
        ASSERT_EQ(ksock_init_registry(&app.sockets), 0);
        ASSERT_EQ(resolver_init(&app.res, &app), 0);
        ASSERT_EQ(phone_init(&app.ph, &app), 0);
        // The phone reaches sockets, timers and resolver through these pointers, so all three are
        // initialised first.
        app.ph.loop = loop_context{&app.sockets, &app.timers, &app.res};
        osip_set_cb_send_message(app.ph.osip, send_msg);
        for (int kind : {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION,
                         OSIP_NICT_KILL_TRANSACTION, OSIP_NIST_KILL_TRANSACTION})
            osip_set_kill_transaction_callback(app.ph.osip, kind, on_kill);
        for (int e : request_events)
            osip_set_message_callback(app.ph.osip, e, on_request);

        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        // Port 0 lets the kernel choose; getsockname then writes the chosen port back into
        // sip_addr, which send_to_phone uses as its target.
        sip_addr = net_test::loopback("127.0.0.1", 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sip_addr), sizeof sip_addr), 0);
        socklen_t len = sizeof sip_addr;
        getsockname(fd, reinterpret_cast<sockaddr *>(&sip_addr), &len);
        sip_port = ntohs(sip_addr.sin_port);
        app.ph.sip_socket = fd;
        ASSERT_EQ(ksock_register(&app.sockets, fd, transport_send, transport_recv, transport_error,
                                 &app.ph),
                  0);
        ASSERT_GT(peer.port, 0);
    }

    void TearDown() override {
        // The phone goes first, while the sockets, timers and resolver its loop context points at
        // still exist. The descriptor is closed after the registry that refers to it is gone.
        phone_destroy(&app.ph);
        resolver_destroy(&app.res);
        klist_destroy(&app.sockets);
        if (app.ph.sip_socket >= 0) close(app.ph.sip_socket);
        ktimer_destroy(&app.timers);
        ktimer_set_clock(nullptr);
        settings_reset();
        osip_timers_reset();
    }

    // One main-loop turn: stack machines, one reaped transaction, one poll
    // pass, stack timers, program timers.
    void turn(int poll_ms = 5) {
        // The machines run before the poll, so an answer queued by a test can go out in the same
        // turn. A datagram received by ksock_run waits for the next turn's machines, so a request
        // needs two turns to reach its callback.
        osip_execute_machines(app.ph.osip);
        (void)phone_trans_remove(&app.ph);
        resolver_run(&app.res);
        ksock_run(&app.sockets, poll_ms);
        osip_timers_ict_execute(app.ph.osip);
        osip_timers_ist_execute(app.ph.osip);
        osip_timers_nict_execute(app.ph.osip);
        osip_timers_nist_execute(app.ph.osip);
        ktimer_run(&app.timers);
    }
    // Turns until done() or about timeout_ms of polling.
    bool run_until(const std::function<bool()> &done, int timeout_ms = 5000) {
        // The default 5000 ms makes 1001 turns of 5 ms. The condition is tested before each turn
        // and once after the last, so one that already holds costs no turn.
        for (int i = 0; i < timeout_ms / 5 + 1; i++) {
            if (done()) return true;
            turn();
        }
        return done();
    }
    // Turns until the send queue is empty (everything queued went out).
    void flush() {
        // Looks at the socket's queue before turning, so an answer that is still only an event of
        // its transaction is not waited for. After 100 turns it gives up without reporting it.
        for (int i = 0; i < 100; i++) {
            ksock *s = ksock_find(&app.sockets, app.ph.sip_socket);
            if (!s || s->send_queue.count == 0) return;
            turn(0);
        }
    }
    void send_to_phone(const std::string &text) { peer.send_to(text, sip_addr); }
    // The next datagram at the peer within timeout_ms, "" when none.
    std::string peer_receive(int timeout_ms = 5000) {
        std::string data;
        // Each round turns the loop without waiting, then gives the peer 10 ms; a timeout of 300
        // makes 31 rounds.
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            turn(0);
            if (peer.receive(&data, nullptr, 10)) return data;
        }
        return {};
    }
    // Answers the server transaction tr with a response of status.
    void answer(osip_transaction_t *tr, int status, const char *to_tag = "t-local") {
        osip_message_t *raw = nullptr;
        ASSERT_EQ(osip_message_init(&raw), 0);
        // Owns the response while it is being built, so a failed ASSERT, which returns from here,
        // does not leak it.
        osip_message_ptr resp(raw);
        osip_message_set_version(raw, osip_strdup("SIP/2.0"));
        osip_message_set_status_code(raw, status);
        osip_message_set_reason_phrase(raw, osip_strdup(status == 180 ? "Ringing" : "OK"));
        // The headers are cloned because request and response are freed separately. A null to_tag
        // leaves the To header as the request had it.
        ASSERT_EQ(osip_to_clone(tr->orig_request->to, &raw->to), 0);
        if (to_tag) osip_to_set_tag(raw->to, osip_strdup(to_tag));
        ASSERT_EQ(osip_from_clone(tr->orig_request->from, &raw->from), 0);
        ASSERT_EQ(osip_call_id_clone(tr->orig_request->call_id, &raw->call_id), 0);
        ASSERT_EQ(osip_cseq_clone(tr->orig_request->cseq, &raw->cseq), 0);
        // A SIP response carries the Vias of its request in the same order; position -1 appends.
        for (int i = 0; i < osip_list_size(&tr->orig_request->vias); i++) {
            auto *via = static_cast<osip_via_t *>(osip_list_get(&tr->orig_request->vias, i));
            osip_via_t *copy = nullptr;
            ASSERT_EQ(osip_via_clone(via, &copy), 0);
            osip_list_add(&raw->vias, copy, -1);
        }
        // This only queues the event; the response leaves in a later turn.
        osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(resp.release())); // tr owns it
    }
    int resend_count() const { return app.ph.resend_list.count; }
};

// A request from the peer; extra headers before Content-Length.
inline std::string request_text(const std::string &method, int peer_port,
                                const std::string &branch = "z9hG4bK-p1",
                                const std::string &to_tag = "", const std::string &extra = "",
                                const std::string &cseq = "1", const std::string &body = "") {
    std::string to = "<sip:200@127.0.0.1>";
    if (!to_tag.empty()) to += ";tag=" + to_tag;
    std::string cseq_method = method == "ACK" ? "ACK" : method;
    // Call-ID and From tag are the same in every request, so requests belong to one call unless a
    // test edits the text. The branch tells transactions apart, and the length is taken from the
    // body.
    return method + " sip:200@127.0.0.1 SIP/2.0\r\n" +
           "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer_port) + ";branch=" + branch +
           ";rport\r\n" + "From: <sip:100@127.0.0.1>;tag=f-peer\r\n" + "To: " + to + "\r\n" +
           "Call-ID: call-1@127.0.0.1\r\n" + "CSeq: " + cseq + " " + cseq_method + "\r\n" +
           "Max-Forwards: 70\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

inline std::string first_line(const std::string &text) {
    // Without a line end, find gives npos and the whole text comes back, so an empty receive stays
    // "".
    return text.substr(0, text.find("\r\n"));
}

} // namespace transport_test
