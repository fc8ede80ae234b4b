/*
 * Checks how the phone is wired into the SIP stack: which handler a message type gets, how
 * outgoing messages reach the transport, and how finished transactions are collected for removal.
 * The fixture binds a loopback socket, registers it with the transport functions, points the
 * phone's loop at that registry and then installs the callbacks, so a sent message can be counted
 * in the socket's send queue. Tests build a transaction, add an event to it and step the matching
 * stack machine by hand. Killed transactions wait in the phone's dead list until
 * phone_trans_remove takes them out.
 */
#include "sip/callback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/transport.h"
#include "runtime/ksock.h"

#include "../model/model_fixture.h"

using namespace modeltest;

namespace {

// The phone's SIP socket (loopback, kernel-chosen port) in a socket
// registry of its own: what the transport sends waits in its queue.
class callback : public model_fixture {
  protected:
    klist sockets{};

    void SetUp() override {
        model_fixture::SetUp();
        ASSERT_EQ(ksock_init_registry(&sockets), 0);
        p.sip_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(p.sip_socket, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still zero from the value initialisation, which makes bind pick a free port;
        // a fixed number would fail whenever another process held it.
        ASSERT_EQ(bind(p.sip_socket, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(ksock_register(&sockets, p.sip_socket, transport_send, transport_recv,
                                 transport_error, &p),
                  0);
        // The phone has to send through the same registry that queued() inspects, otherwise the
        // counts in the tests would say nothing about the transport.
        p.loop.sockets = &sockets;
        ASSERT_EQ(phone_set_callback(&p), 0);
    }
    void TearDown() override {
        // The model goes down first, while the registry its loop points to still exists. The
        // descriptor is closed last, so the registry is not left holding a number the kernel may
        // hand out again.
        model_fixture::TearDown();
        klist_destroy(&sockets);
        close(p.sip_socket);
    }
    // Counts the messages waiting to be written. An unregistered socket also gives 0, so a zero
    // shows only that nothing is queued.
    int queued() {
        ksock *s = ksock_find(&sockets, p.sip_socket);
        return s ? s->send_queue.count : 0;
    }
    // Hands wire bytes to the stack as if they had arrived.
    osip_event_t *incoming(const std::vector<std::string> &lines) {
        std::string text;
        for (const auto &l : lines)
            text += l + "\r\n";
        // The extra empty line ends the header block, so callers pass the start line and headers
        // only. The caller checks the result for null before using it.
        text += "\r\n";
        return osip_parse(text.data(), text.size());
    }
};

// The order of the lines matters: a test turns this request into another one by overwriting
// entries by index, with 0 the request line, 3 To, 4 Call-ID and 5 CSeq.
std::vector<std::string> options_request(const std::string &branch) {
    return {"OPTIONS sip:1001@127.0.0.1 SIP/2.0",
            "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK" + branch,
            "From: <sip:2002@127.0.0.2>;tag=f1",
            "To: <sip:1001@127.0.0.1>",
            "Call-ID: opt-" + branch,
            "CSeq: 1 OPTIONS",
            "Content-Length: 0"};
}

} // namespace

TEST_F(callback, message_callbacks_follow_the_table) {
    struct row {
        int type;
        osip_message_cb_t handler;
    };
    // The nullptr row pins that a 1xx answer to a non-INVITE request has no handler. Some handlers
    // are shared: a 3xx to a non-INVITE uses the INVITE one, and REGISTER and SUBSCRIBE use the
    // one for unknown requests. The request rows expect the request_checked wrapper, not the bare
    // handler.
    const row rows[] = {
        {OSIP_NICT_STATUS_1XX_RECEIVED, nullptr},
        {OSIP_NICT_STATUS_2XX_RECEIVED, nict_status_2xx_received},
        {OSIP_NICT_STATUS_3XX_RECEIVED, ict_status_3xx_received},
        {OSIP_NICT_STATUS_4XX_RECEIVED, nict_status_4xx_received},
        {OSIP_NICT_STATUS_5XX_RECEIVED, nict_status_err_received},
        {OSIP_NICT_STATUS_6XX_RECEIVED, nict_status_err_received},
        {OSIP_ICT_STATUS_1XX_RECEIVED, ict_status_1xx_received},
        {OSIP_ICT_STATUS_2XX_RECEIVED, ict_status_2xx_received},
        {OSIP_ICT_STATUS_3XX_RECEIVED, ict_status_3xx_received},
        {OSIP_ICT_STATUS_4XX_RECEIVED, ict_status_4xx_received},
        {OSIP_ICT_STATUS_5XX_RECEIVED, ict_status_err_received},
        {OSIP_ICT_STATUS_6XX_RECEIVED, ict_status_err_received},
        {OSIP_IST_INVITE_RECEIVED, request_checked<ist_invite_received>},
        {OSIP_NIST_CANCEL_RECEIVED, request_checked<nist_cancel_received>},
        {OSIP_NIST_BYE_RECEIVED, request_checked<nist_bye_received>},
        {OSIP_NIST_OPTIONS_RECEIVED, request_checked<nist_options_received>},
        {OSIP_NIST_NOTIFY_RECEIVED, request_checked<nist_notify_received>},
        {OSIP_NIST_INFO_RECEIVED, request_checked<nist_info_received>},
        {OSIP_NIST_UNKNOWN_REQUEST_RECEIVED, request_checked<nist_unknown_request_received>},
        {OSIP_NIST_REGISTER_RECEIVED, request_checked<nist_unknown_request_received>},
        {OSIP_NIST_SUBSCRIBE_RECEIVED, request_checked<nist_unknown_request_received>},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        EXPECT_EQ(p.osip->msg_callbacks[r.type], r.handler);
    }
    for (int kind : {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION,
                     OSIP_NICT_KILL_TRANSACTION, OSIP_NIST_KILL_TRANSACTION})
        EXPECT_EQ(p.osip->kill_callbacks[kind], kill_transaction);
    EXPECT_NE(p.osip->cb_send_message, nullptr);
}

TEST_F(callback, kill_queues_a_transaction_once_for_the_reaper) {
    osip_message_ptr inv = invite_request("kill-1", "ft");
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(osip_transaction_init(&tr, IST, p.osip, inv.get()), 0);
    kill_transaction(OSIP_IST_KILL_TRANSACTION, tr);
    // The same transaction is reported dead twice, yet the list must hold it once; a second entry
    // would make the reaper release it twice.
    kill_transaction(OSIP_IST_KILL_TRANSACTION, tr);
    EXPECT_EQ(p.dead_transactions.count, 1);
    // The return value is the number of transactions removed, so the second call finds an empty
    // list and gives 0.
    EXPECT_EQ(phone_trans_remove(&p), 1);
    EXPECT_EQ(phone_trans_remove(&p), 0);
}

TEST_F(callback, requests_go_out_through_the_transport) {
    osip_message_ptr reg =
        sip({"REGISTER sip:127.0.0.1 SIP/2.0", "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKreg1",
             "From: <sip:1001@127.0.0.1>;tag=a", "To: <sip:1001@127.0.0.1>", "Call-ID: reg-1",
             "CSeq: 1 REGISTER", "Content-Length: 0"});
    ASSERT_NE(reg, nullptr);
    osip_transaction_t *tr = nullptr;
    // The transaction only borrows the request here; ownership moves with release() when the event
    // is added below.
    ASSERT_EQ(osip_transaction_init(&tr, NICT, p.osip, reg.get()), 0);
    // The transaction takes the request with the event.
    ASSERT_EQ(osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(reg.release())), 0);
    // Adding the event only queues it. The request is sent when the machine for non-INVITE client
    // transactions is stepped.
    osip_nict_execute(p.osip);
    ASSERT_EQ(queued(), 1);
    EXPECT_TRUE(logged("Sending Message to 127.0.0.1:5060:\nREGISTER sip:127.0.0.1 SIP/2.0"));

    // Its answer reaches the REGISTER handler, which knows no alias for it.
    osip_event_t *ok =
        incoming({"SIP/2.0 200 OK", "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKreg1",
                  "From: <sip:1001@127.0.0.1>;tag=a", "To: <sip:1001@127.0.0.1>;tag=b",
                  "Call-ID: reg-1", "CSeq: 1 REGISTER", "Content-Length: 0"});
    ASSERT_NE(ok, nullptr);
    // The answer repeats the request's Via branch, z9hG4bKreg1, and its CSeq, because the stack
    // uses them to find the waiting transaction.
    ASSERT_EQ(osip_find_transaction_and_add_event(p.osip, ok), 0);
    osip_nict_execute(p.osip);
    EXPECT_TRUE(logged("crtical error: alias not found!"));
}

TEST_F(callback, the_stack_sends_through_the_transport) {
    EXPECT_EQ(p.osip->cb_send_message, send_msg);
    // A writable array, as the callback takes a plain char pointer. With no transaction there is
    // no phone to send for, so the call gives -1 and the queue stays empty.
    char host[] = "127.0.0.1";
    EXPECT_EQ(p.osip->cb_send_message(nullptr, nullptr, host, 5060, -1), -1);
    EXPECT_TRUE(logged("transaction without application, not sent"));
    EXPECT_EQ(queued(), 0);
}

// An UPDATE in the dialog of a call is not answered: its transaction goes
// to the reaper at once.
TEST_F(callback, an_unanswered_request_goes_to_the_reaper) {
    call *c = add_call(add_line(add_group(), 1), false);
    // The strings are the Call-ID, the peer's tag and the phone's own tag. The request edited
    // below carries upd-1, keeps f1 in From and puts tt in To, which is how it finds this dialog.
    c->dialog = uas_dialog("upd-1", "f1", "tt");
    ASSERT_NE(c->dialog, nullptr);
    std::vector<std::string> update = options_request("o1");
    update[0] = "UPDATE sip:1001@127.0.0.1 SIP/2.0";
    update[3] = "To: <sip:1001@127.0.0.1>;tag=tt";
    update[4] = "Call-ID: upd-1";
    update[5] = "CSeq: 2 UPDATE";
    osip_event_t *evt = incoming(update);
    ASSERT_NE(evt, nullptr);
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(osip_transaction_init(&tr, NIST, p.osip, evt->sip), 0);
    ASSERT_EQ(osip_transaction_add_event(tr, evt), 0);
    osip_nist_execute(p.osip);
    EXPECT_TRUE(logged("UPDATE not handled, dropped"));
    EXPECT_EQ(queued(), 0);
    // Nothing was sent, so no final answer can end this transaction; if the handler did not queue
    // it for the reaper it would stay in the stack's list.
    EXPECT_EQ(p.dead_transactions.count, 1);
    EXPECT_EQ(phone_trans_remove(&p), 1);
    EXPECT_EQ(osip_list_size(&p.osip->osip_nist_transactions), 0);
}
