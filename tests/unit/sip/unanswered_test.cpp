// Requests the daemon refuses (methods it does not take, event packages it
// does not serve) must not pile up as server transactions: the receive
// path creates one for each, the request callbacks answer it once, and the
// answered ones beyond a few dozen make way for new requests.
#include <string>

#include <gtest/gtest.h>

#include "../net/transport_fixture.h"
#include "net/transport.h"
#include "sip/callback.h"

using namespace transport_test;

namespace {

class refused_requests : public transport_fixture {
  public:
    void SetUp() override {
        transport_fixture::SetUp();
        ASSERT_EQ(phone_set_callback(&app.ph), 0); // the daemon's own callbacks
        log_set_received_budget(0); // every line is counted below, in one second of the clock
    }
    void TearDown() override {
        log_set_received_budget(LOG_RECEIVED_BYTES_PER_SECOND);
        transport_fixture::TearDown();
    }
    int live_server_transactions() const {
        return osip_list_size(&app.ph.osip->osip_nist_transactions) +
               osip_list_size(&app.ph.osip->osip_ist_transactions);
    }
};

} // namespace

TEST_F(refused_requests, are_answered_once_and_keep_few_transactions) {
    struct kind {
        const char *method;
        const char *extra;
    };
    constexpr kind kinds[] = {
        {"REGISTER", "Contact: <sip:100@127.0.0.1>\r\nExpires: 3600\r\n"},
        {"SUBSCRIBE", "Event: presence\r\nExpires: 3600\r\n"},
        {"NOTIFY", "Event: x-unknown-event\r\nSubscription-State: active\r\n"},
        {"FROBNICATE", ""},
    };
    constexpr int ROUNDS = 150;
    int worst = 0;
    int answered = 0;
    std::string answer;
    for (int i = 0; i < ROUNDS; i++) {
        for (const kind &k : kinds) {
            std::string branch = "z9hG4bK-u" + std::to_string(i) + k.method;
            send_to_phone(
                request_text(k.method, peer.port, branch, "", k.extra, std::to_string(i + 1)));
            // The main loop reads one datagram per pass.
            for (int pass = 0; pass < 3; pass++)
                turn(pass == 0 ? 50 : 0);
            worst = std::max(worst, live_server_transactions());
            while (peer.receive(&answer, nullptr, 0))
                answered += answer.rfind("SIP/2.0 4", 0) == 0 || answer.rfind("SIP/2.0 5", 0) == 0;
        }
    }
    for (int pass = 0; pass < 20; pass++)
        turn(0);
    while (peer.receive(&answer, nullptr, 0))
        answered += answer.rfind("SIP/2.0 4", 0) == 0 || answer.rfind("SIP/2.0 5", 0) == 0;
    EXPECT_LE(worst, TRANSPORT_KEPT_COMPLETED_REQUESTS + 1);
    EXPECT_EQ(app.ph.dead_transactions.count, 0);
    EXPECT_EQ(net_test::log_capture::count("new transaction!"), ROUNDS * 4);
    EXPECT_EQ(answered, ROUNDS * 4); // each refused once on the wire
}
