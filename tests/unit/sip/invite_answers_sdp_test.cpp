// The peer's SDP in answers to an INVITE, as the stack hands the answer
// over: its body is a heap text exactly as long as the peer sent it.
#include "sip/invite_answers.h"

#include <string>
#include <vector>

#include "../model/model_fixture.h"
#include "media/sdp.h"
#include "model/events.h"
#include "sip/actions.h"
#include "sip/callback.h"

using namespace modeltest;

namespace {

std::vector<int> g_events;
phone *g_phone = nullptr;

// The line takes the answer and acknowledges it, as its handler does.
int take_answer(line *l, int event) {
    g_events.push_back(event);
    if (event == LNE_REMOTE_ANSWER && l->current_call) (void)phone_ack(g_phone, l->current_call);
    return 0;
}

class invite_answers_sdp : public model_fixture {
  protected:
    line *l = nullptr;
    call *c = nullptr;
    osip_transaction_t *tr = nullptr;

    void SetUp() override {
        model_fixture::SetUp();
        g_phone = &p;
        g_events.clear();
        wire_upcalls([](upcall_ops &ops) {
            ops.line_ui_send = record_ui;
            ops.line_change_state = take_answer;
        });
        group *g = add_group();
        alias *a = add_alias(g, 2, "1001");
        a->reg_state = 1;
        l = add_line(g, 1, LS_DIALING);
        l->call_alias = a;
        c = add_call(l, false);
        c->alias = a;
        osip_message_ptr invite =
            sip({"INVITE sip:2002@127.0.0.1:9 SIP/2.0",
                 "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKsdp1",
                 "From: <sip:1001@127.0.0.1>;tag=f1", "To: <sip:2002@127.0.0.1:9>", "Call-ID: sdp1",
                 "CSeq: 20 INVITE", "Contact: <sip:1001@127.0.0.1>", "Content-Length: 0"});
        ASSERT_TRUE(invite);
        // The stack holds the transaction; the phone's teardown frees it.
        ASSERT_EQ(osip_transaction_init(&tr, ICT, p.osip, invite.get()), 0);
        c->invite_transaction = tr;
    }
    void TearDown() override {
        model_fixture::TearDown();
        g_phone = nullptr;
    }

    osip_message_ptr answer(int status, const std::string &body) const {
        std::string text = "SIP/2.0 " + std::to_string(status) +
                           " Answer\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKsdp1\r\n"
                           "From: <sip:1001@127.0.0.1>;tag=f1\r\n"
                           "To: <sip:2002@127.0.0.1:9>;tag=t1\r\n"
                           "Call-ID: sdp1\r\nCSeq: 20 INVITE\r\n"
                           "Contact: <sip:2002@127.0.0.1:9>\r\n"
                           "Content-Type: application/sdp\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
        return osip_message_parse_ptr(text.data(), text.size());
    }
};

} // namespace

// The stack's SDP parser reads one byte past the end of a body whose last
// line is a media line without formats ending in a bare LF.
TEST_F(invite_answers_sdp, media_line_without_formats_at_the_end_is_read_within_the_body) {
    const std::string body = "v=0\no=- 2 2 IN IP4 127.0.0.2\ns=-\nc=IN IP4 127.0.0.2\nt=0 0\n"
                             "m=audio 5000 RTP/AVP\n";
    struct row {
        int status;
        int event;
    };
    const row rows[] = {{183, LNE_REMOTE_IN_PROG}, {200, LNE_REMOTE_ANSWER}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.status);
        g_events.clear();
        osip_message_ptr m = answer(r.status, body);
        ASSERT_TRUE(m);
        if (r.status == 183)
            ict_status_1xx_received(OSIP_ICT_STATUS_1XX_RECEIVED, tr, m.get());
        else
            ict_status_2xx_received(OSIP_ICT_STATUS_2XX_RECEIVED, tr, m.get());
        EXPECT_EQ(g_events, (std::vector<int>{r.event}));
        ASSERT_EQ(l->current_call, c);
        ASSERT_NE(c->remote_sdp, nullptr);
        EXPECT_STREQ(sdp_connection_address(c->remote_sdp), "127.0.0.2");
    }
}
