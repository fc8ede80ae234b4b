// The log under a flood: every line a received datagram causes (its dump,
// what its handlers write, the dump of the answer they send at once) shares
// the budget of received datagrams' lines; an answer sent later, from
// outside (the line's UI answering, a timer), keeps its lines.
#include <string>

#include <gtest/gtest.h>

#include "runtime/log.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

using fxtest::count_logged;
using fxtest::logged;

class transport_log_budget : public transport_fixture {
  public:
    static transport_log_budget *current;
    bool answer_at_once = true;

    void SetUp() override {
        transport_fixture::SetUp();
        current = this;
        osip_set_message_callback(app.ph.osip, OSIP_NIST_OPTIONS_RECEIVED, on_options);
    }
    void TearDown() override {
        log_set_received_budget(LOG_RECEIVED_BYTES_PER_SECOND);
        current = nullptr;
        transport_fixture::TearDown();
    }

    // Answers in the stack's callback, as the daemon's handlers answer an
    // OPTIONS; or keeps the request for the test to answer later.
    static void on_options(int type, osip_transaction_t *tr, osip_message_t *msg) {
        on_request(type, tr, msg);
        if (current->answer_at_once) current->answer(tr, 200);
    }

    std::string options(int n) const {
        return request_text("OPTIONS", peer.port, "z9hG4bK-o" + std::to_string(n), "", "",
                            std::to_string(n));
    }
    // Sends OPTIONS number first to last at once and takes their 200s.
    void exchange(int first, int last) {
        for (int n = first; n <= last; ++n)
            send_to_phone(options(n));
        for (int n = first; n <= last; ++n) {
            const std::string answer = peer_receive();
            ASSERT_EQ(first_line(answer), "SIP/2.0 200 OK") << n;
            ASSERT_NE(answer.find("CSeq: " + std::to_string(n) + " OPTIONS"), std::string::npos);
        }
    }
    static size_t logged_bytes() {
        size_t bytes = 0;
        for (const std::string &line : fxtest::log_lines())
            bytes += line.size() + 1;
        return bytes;
    }
};
transport_log_budget *transport_log_budget::current = nullptr;

} // namespace

TEST_F(transport_log_budget, answers_sent_while_a_request_is_handled_share_the_budget) {
    constexpr size_t budget = 4000; // a few exchanges' lines
    log_set_received_budget(budget);
    fxtest::log_lines().clear();
    constexpr int flood = 40;
    exchange(1, 1);
    EXPECT_EQ(count_logged("CSeq: 1 OPTIONS"), 2); // the request's dump and the answer's
    exchange(2, flood);
    // All answered, the first ones logged in full, the rest left out; the
    // log holds about the budget (the clock does not move).
    EXPECT_LT(count_logged("Sending Message to 127.0.0.1"), flood / 4);
    EXPECT_FALSE(logged("CSeq: 40 OPTIONS"));
    EXPECT_LE(logged_bytes(), budget);

    // In the same second, an answer from outside (the line's UI, say) is
    // written in full, although the budget is spent.
    answer_at_once = false;
    send_to_phone(options(41));
    ASSERT_TRUE(run_until([] { return g_methods.size() == flood + 1; }));
    EXPECT_FALSE(logged("CSeq: 41 OPTIONS"));
    answer(g_requests.back(), 200);
    ASSERT_EQ(first_line(peer_receive()), "SIP/2.0 200 OK");
    EXPECT_EQ(count_logged("CSeq: 41 OPTIONS"), 1); // the answer's dump
    EXPECT_FALSE(logged("left out"));

    // The next second: the count of what was left out, once; then every
    // line of an exchange again.
    advance_ms(1001);
    answer_at_once = true;
    exchange(42, 42);
    EXPECT_EQ(count_logged("log lines of received datagrams left out"), 1);
    EXPECT_EQ(count_logged("CSeq: 42 OPTIONS"), 2); // the request's dump and the answer's
}
