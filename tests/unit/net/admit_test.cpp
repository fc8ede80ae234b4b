/*
 * Sends requests from a loopback peer to check who counts as a configured server, who is dropped
 * under trusted-only, and how many calls a stranger may start. A request meets the drop rule
 * first; one that passes becomes a stack transaction, whose recorded source address admit_call
 * then judges. The counters and the call window are shared state, so the fixture resets them
 * around each test. The ten-second window is crossed with advance_ms, not by waiting.
 */
#include "net/admit.h"

#include <arpa/inet.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "model/alias.h"
#include "model/group.h"
#include "transport_fixture.h"

using namespace transport_test;

namespace {

class admit : public transport_fixture {
  protected:
    void SetUp() override {
        transport_fixture::SetUp();
        admit_reset();
    }
    void TearDown() override {
        admit_reset();
        transport_fixture::TearDown();
    }

    // Sends the peer's INVITE with its own branch and waits for the stack's
    // server transaction; nullptr when none came.
    osip_transaction_t *invite(int n) {
        // Counted before sending, so a transaction left by an earlier INVITE cannot be taken for
        // this one. Each call needs a new n: a repeated branch would make the request a
        // retransmission, which starts no new server transaction.
        const size_t before = g_requests.size();
        send_to_phone(request_text("INVITE", peer.port, "z9hG4bK-n" + std::to_string(n)));
        if (!run_until([&] { return g_requests.size() > before; }, 1000)) return nullptr;
        return g_requests.back();
    }

    sockaddr_in peer_address() const { return net_test::loopback("127.0.0.1", peer.port); }
};

sockaddr_in address(const char *ip, int port) {
    return net_test::loopback(ip, port);
}

} // namespace

TEST_F(admit, configured_servers_count_as_resolved_with_their_ports) {
    const std::string hosts = "/tmp/fxsipd-admit-hosts." + std::to_string(getpid());
    std::ofstream(hosts) << "192.0.2.7 proxy.example\n";
    ASSERT_EQ(resolver_start(&app.res, "/dev/null", hosts.c_str()), 0);
    std::remove(hosts.c_str());
    app.ph.server = "127.0.0.1:5070";
    app.ph.proxy = "10.0.0.9";
    app.ph.outbound_proxy = "proxy.example:5080";
    app.ph.server_addr = address("198.18.0.1", 5090);
    group *g = group_create(&app.ph);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(klist_push_back(&app.ph.groups, g), 0);
    alias *backup = alias_create(g);
    ASSERT_NE(backup, nullptr);
    backup->server = "203.0.113.5:6000";
    ASSERT_EQ(klist_push_back(&g->aliases, backup), 0);

    struct row {
        const char *ip;
        int port;
        int server;
        int host;
    };
    constexpr row rows[] = {
        {"127.0.0.1", 5070, 1, 1},   {"127.0.0.1", 5071, 0, 1},   {"10.0.0.9", 5060, 1, 1},
        {"192.0.2.7", 5080, 1, 1},   {"192.0.2.7", 5060, 0, 1},   {"198.18.0.1", 5090, 1, 1},
        {"203.0.113.5", 6000, 1, 1}, {"203.0.113.6", 6000, 0, 0}, {"198.51.100.1", 5060, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.ip) + ":" + std::to_string(r.port));
        const sockaddr_in from = address(r.ip, r.port);
        EXPECT_EQ(admit_is_server(&app.ph, &from), r.server);
        EXPECT_EQ(admit_is_server_host(&app.ph, &from), r.host);
    }
    EXPECT_EQ(admit_is_server(&app.ph, nullptr), 0);
}

TEST_F(admit, trusted_only_drops_a_strangers_requests_unanswered_logging_once_a_burst) {
    gi_trusted_only = 1;
    app.ph.server = "127.0.0.1:" + std::to_string(peer.port + 1); // the peer is not it
    for (int i = 0; i < 3; ++i)
        send_to_phone(request_text("INVITE", peer.port, "z9hG4bK-s" + std::to_string(i)));
    send_to_phone(request_text("OPTIONS", peer.port, "z9hG4bK-o"));
    // Three INVITEs and one OPTIONS make 4: every request is counted, while the whole burst writes
    // one log line.
    ASSERT_TRUE(run_until([] { return admit_counters().dropped == 4; }));
    EXPECT_TRUE(g_requests.empty());
    EXPECT_EQ(peer_receive(100), "");
    EXPECT_EQ(fxtest::count_logged("dropped unanswered: not a configured server"), 1);

    advance_ms(ADMIT_QUIET_MS + 1);
    ASSERT_TRUE(run_until([] { return fxtest::logged("4 requests from strangers dropped"); }));

    // From the server itself, the same request goes on to the stack.
    app.ph.server = "127.0.0.1:" + std::to_string(peer.port);
    ASSERT_NE(invite(9), nullptr);
    EXPECT_EQ(admit_counters().dropped, 4);
}

TEST_F(admit, requests_pass_without_trusted_only) {
    app.ph.server = "127.0.0.1:" + std::to_string(peer.port + 1);
    ASSERT_NE(invite(1), nullptr);
    EXPECT_EQ(admit_counters().dropped, 0);
}

TEST_F(admit, a_stranger_starts_five_calls_in_ten_seconds) {
    app.ph.server = "192.0.2.1"; // another host than the peer's
    for (int i = 0; i < ADMIT_CALLS_PER_WINDOW; ++i) {
        SCOPED_TRACE(i);
        osip_transaction_t *tr = invite(i);
        ASSERT_NE(tr, nullptr);
        sockaddr_in from{};
        ASSERT_EQ(admit_source(tr, &from), 1);
        EXPECT_EQ(ntohs(from.sin_port), peer.port);
        EXPECT_EQ(admit_call(&app.ph, tr), 0);
        advance_ms(1000);
    }
    osip_transaction_t *sixth = invite(5);
    ASSERT_NE(sixth, nullptr);
    // The first call leaves the window 10 s after it started: 5 s from now.
    EXPECT_EQ(admit_call(&app.ph, sixth), 5);
    EXPECT_EQ(admit_counters().refused, 1);
    EXPECT_EQ(fxtest::count_logged("refused with 503: it started too many calls"), 1);
    advance_ms(4000);
    // The result is the wait left in seconds, and 0 lets the call through. The starts were at 0 to
    // 4 s: at 9 s one second remains, at 10 s the first has left. A refused call takes no place in
    // the window, or the two refusals would keep it full.
    EXPECT_EQ(admit_call(&app.ph, sixth), 1);
    advance_ms(1000);
    EXPECT_EQ(admit_call(&app.ph, sixth), 0);
    // The second window is full again at once: four of the old starts are
    // still in it, and the one just let through.
    EXPECT_GT(admit_call(&app.ph, invite(6)), 0);
}

TEST_F(admit, a_configured_servers_host_is_not_limited) {
    // The address alone has to match, since port 1 is not the peer's. The clock is not advanced,
    // so all these calls would share one window if the limit applied.
    app.ph.server = "127.0.0.1:1"; // the peer's host, another port
    for (int i = 0; i < 2 * ADMIT_CALLS_PER_WINDOW; ++i) {
        SCOPED_TRACE(i);
        osip_transaction_t *tr = invite(i);
        ASSERT_NE(tr, nullptr);
        EXPECT_EQ(admit_call(&app.ph, tr), 0);
    }
    EXPECT_EQ(admit_counters().refused, 0);
}

TEST_F(admit, an_unmarked_transaction_is_not_limited) {
    osip_transaction_t *tr = invite(0);
    ASSERT_NE(tr, nullptr);
    admit_set_source(tr, nullptr); // leaves the mark as it is
    sockaddr_in from{};
    EXPECT_EQ(admit_source(tr, &from), 1);
    (void)osip_transaction_set_reserved4(tr, nullptr);
    // With the mark cleared there is no source to judge, and admit_call lets the call through.
    EXPECT_EQ(admit_source(tr, &from), 0);
    EXPECT_EQ(admit_call(&app.ph, tr), 0);
}
