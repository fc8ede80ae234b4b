// What a sender can make the receive path spend: parser time on datagrams
// built to be costly, and log volume on floods.
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/log.h"
#include "sipstack/prescan.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

using receive_bounds = transport_fixture;

using fxtest::count_logged;
using fxtest::logged;

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::string repeat(const std::string &piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += piece;
    return out;
}

// An OPTIONS from the peer whose To carries to_params.
std::string options(int peer_port, int n, const std::string &to_params = "") {
    return "OPTIONS sip:200@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(peer_port) + ";branch=z9hG4bK-b" + std::to_string(n) +
           "\r\n"
           "From: <sip:100@127.0.0.1>;tag=f" +
           std::to_string(n) +
           "\r\n"
           "To: <sip:200@127.0.0.1>" +
           to_params +
           "\r\n"
           "Call-ID: bounds-" +
           std::to_string(n) +
           "@127.0.0.1\r\n"
           "CSeq: 1 OPTIONS\r\n"
           "Max-Forwards: 70\r\n"
           "Content-Length: 0\r\n\r\n";
}

} // namespace

TEST_F(receive_bounds, a_datagram_built_to_stall_the_parser_is_refused_and_logged_once_a_burst) {
    const std::string attack = options(peer.port, 0, repeat(";a", 32000));
    ASSERT_GT(attack.size(), 64000u);
    constexpr int burst = 5; // the parser took about 5 s of CPU for each
    const double start = cpu_ms();
    for (int i = 0; i < burst; ++i) {
        send_to_phone(attack);
        ASSERT_TRUE(run_until([&] { return count_logged("recv 64") == i + 1; }));
    }
    const double spent = cpu_ms() - start;
    std::printf("%d datagrams of %zu bytes received and refused in %.1f ms of CPU (the parser "
                "alone: about 5 s each)\n",
                burst, attack.size(), spent);
    EXPECT_LT(spent, 2000.0); // generous: the receive loop itself polls in between
    EXPECT_TRUE(g_requests.empty());
    EXPECT_EQ(count_logged("refused unparsed"), 1);
    EXPECT_TRUE(logged("more parameters in one header than 64 (line 4)"));
    EXPECT_FALSE(logged("Receive a Message"));

    // The burst ends when none has come for two seconds: its count, once.
    advance_ms(1000);
    ktimer_run(&app.timers);
    EXPECT_FALSE(logged("datagrams refused unparsed in a burst"));
    advance_ms(1100);
    ktimer_run(&app.timers);
    EXPECT_EQ(count_logged("5 datagrams refused unparsed in a burst"), 1);
    advance_ms(5000);
    ktimer_run(&app.timers);
    EXPECT_EQ(count_logged("refused unparsed"), 2);

    // Real traffic goes on, up to the limits; a later attack is a new burst.
    send_to_phone(options(peer.port, 1, repeat(";a", PRESCAN_MAX_PARAMS - 1)));
    ASSERT_TRUE(run_until([] { return g_requests.size() == 1; }));
    EXPECT_EQ(g_methods.back(), "OPTIONS");
    send_to_phone(attack);
    ASSERT_TRUE(run_until([] { return count_logged("datagram from 127.0.0.1") == 2; }));
    EXPECT_EQ(g_requests.size(), 1u);
}

TEST_F(receive_bounds, a_flood_writes_a_bounded_log_and_says_once_how_much_was_left_out) {
    // Every datagram in the same second of the (fake) clock.
    constexpr int flood = 300;
    size_t first_line = fxtest::log_lines().size();
    for (int sent = 0; sent < flood; sent += 20) {
        for (int i = sent; i < sent + 20; ++i)
            send_to_phone(options(peer.port, 100 + i));
        ASSERT_TRUE(run_until([&] { return g_requests.size() == static_cast<size_t>(sent + 20); }));
    }
    size_t bytes = 0;
    for (size_t i = first_line; i < fxtest::log_lines().size(); ++i)
        bytes += fxtest::log_lines()[i].size() + 1;
    std::printf("%d datagrams wrote %zu bytes of log (budget %zu a second)\n", flood, bytes,
                LOG_RECEIVED_BYTES_PER_SECOND);
    EXPECT_LE(bytes, LOG_RECEIVED_BYTES_PER_SECOND);
    EXPECT_GT(bytes, LOG_RECEIVED_BYTES_PER_SECOND / 2);
    // The first messages are shown in full; every one reached the stack.
    EXPECT_TRUE(logged("Call-ID: bounds-100@127.0.0.1"));
    EXPECT_FALSE(logged("Call-ID: bounds-399@127.0.0.1"));
    EXPECT_EQ(g_requests.size(), static_cast<size_t>(flood));
    EXPECT_FALSE(logged("left out"));

    // The next second: how many lines were left out, once, then the dumps again.
    advance_ms(1001);
    send_to_phone(options(peer.port, 1000));
    ASSERT_TRUE(run_until([] { return logged("Call-ID: bounds-1000@127.0.0.1"); }));
    EXPECT_EQ(count_logged("log lines of received datagrams left out"), 1);
    advance_ms(1001);
    send_to_phone(options(peer.port, 1001));
    ASSERT_TRUE(run_until([] { return logged("Call-ID: bounds-1001@127.0.0.1"); }));
    EXPECT_EQ(count_logged("left out"), 1);
}
