// The relay client against the tests' own SOCKS 5 relay (tests/relay): the
// method selection, both logins, the UDP framing and scrambling, the
// keep-alive and the server list at start. Dante carries the daemon's SIP
// in tests/integration/relay_test.cpp.

#include "net/relay.h"

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../relay/test_relay.h"
#include "net_test_util.h"

namespace {

using relaytest::test_relay;

struct relay_owner {
    relay *r = nullptr;
    ~relay_owner() { relay_close(r); }
};

// A relay associated with server (user and password of the server's own).
int associate(relay_owner *o, test_relay &server, int encrypt, const char *user = "fxuser",
              const char *password = "relay-pass") {
    o->r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!o->r) return -1;
    const sockaddr_in at = server.tcp_address();
    const int limit = 2;
    (void)relay_setopt(o->r, RELAY_OPT_TIME_LIMIT, &limit, sizeof limit);
    (void)relay_setopt(o->r, RELAY_OPT_SERVER, &at, sizeof at);
    if (user) (void)relay_setopt(o->r, RELAY_OPT_USER, user, std::strlen(user));
    if (password) (void)relay_setopt(o->r, RELAY_OPT_PASSWORD, password, std::strlen(password));
    (void)relay_setopt(o->r, RELAY_OPT_SCRAMBLE, &encrypt, sizeof encrypt);
    // A port the kernel knows to be free rather than a drawn one, which
    // another test running beside could hold by chance.
    net_test::udp_peer probe("0.0.0.0");
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(static_cast<uint16_t>(probe.port));
    probe.fd.reset();
    return relay_bind(o->r, reinterpret_cast<sockaddr *>(&any), sizeof any);
}

// A loopback TCP port that refuses connections: bound but not listening,
// so that no other test can take it while it lives.
struct refusing_port {
    unique_fd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = -1;
    refusing_port() {
        sockaddr_in a = net_test::loopback("127.0.0.1", 0);
        socklen_t len = sizeof a;
        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
};

bool receive(relay *r, std::string *out, sockaddr_in *from, int timeout_ms = 2000) {
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        pollfd p{relay_socket_no(r), POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buf[2048];
        socklen_t len = sizeof *from;
        const ssize_t n =
            relay_recvfrom(r, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), &len);
        if (n >= 0) {
            out->assign(buf, static_cast<size_t>(n));
            return true;
        }
    }
    return false;
}

TEST(relay, method_selection_and_login) {
    struct row {
        const char *name;
        int encrypt;
        int server_method;
        const char *password;
        std::string selection;
        int result;
        int error;
    };
    const row rows[] = {
        {"user name and password", 0, -1, "relay-pass", std::string("\x05\x01\x02", 3), 0, 0},
        {"private method offered", 1, -1, "relay-pass", std::string("\x05\x02\xA5\x02", 4), 0, 0},
        {"no authentication chosen", 0, 0, "relay-pass", std::string("\x05\x01\x02", 3), 0, 0},
        {"method 1 chosen", 0, 1, "relay-pass", std::string("\x05\x01\x02", 3), -1, RELAY_EAUTH},
        {"wrong password", 0, -1, "other", std::string("\x05\x01\x02", 3), -1, RELAY_EAUTH},
        {"wrong password, private", 1, -1, "other", std::string("\x05\x02\xA5\x02", 4), -1,
         RELAY_EAUTH},
        {"no password", 0, -1, nullptr, std::string("\x05\x01\x02", 3), -1, RELAY_EAUTH},
    };
    net_test::log_capture logs;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        test_relay server;
        server.choose_method = r.server_method;
        server.start();
        relay_owner o;
        EXPECT_EQ(associate(&o, server, r.encrypt, "fxuser", r.password), r.result);
        if (r.result < 0) {
            EXPECT_EQ(relay_get_last_error(o.r), r.error);
        }
        server.stop();
        EXPECT_EQ(server.record().method_selection, r.selection);
        if (r.server_method == 0) {
            EXPECT_EQ(server.record().login, "");
        }
    }
    EXPECT_FALSE(net_test::log_capture::contains("relay-pass"));
}

TEST(relay, private_method_hides_the_password_and_scrambles_the_payload) {
    test_relay server;
    server.user = "abcd";
    server.password = "pw-XYZ";
    server.start();
    net_test::udp_peer far; // where the SIP datagram goes
    relay_owner o;
    ASSERT_EQ(associate(&o, server, 1, "abcd", "pw-XYZ"), 0);
    const test_relay::seen login = server.record();
    ASSERT_EQ(login.login.size(), 26u);
    EXPECT_EQ(login.login.find("pw-XYZ"), std::string::npos);
    ASSERT_NE(login.session_key & 0xFF, 0u);

    // The mapped address: the relay server's address with the data
    // socket's own port (not BND.PORT of the association reply).
    sockaddr_in mapped{};
    socklen_t len = 8;
    EXPECT_EQ(relay_getsockname(o.r, reinterpret_cast<sockaddr *>(&mapped), &len), -1);
    len = sizeof mapped;
    ASSERT_EQ(relay_getsockname(o.r, reinterpret_cast<sockaddr *>(&mapped), &len), 0);
    sockaddr_in own{};
    socklen_t own_len = sizeof own;
    ASSERT_EQ(getsockname(relay_socket_no(o.r), reinterpret_cast<sockaddr *>(&own), &own_len), 0);
    EXPECT_EQ(mapped.sin_port, own.sin_port);
    EXPECT_NE(ntohs(mapped.sin_port), server.udp_port());
    EXPECT_EQ(mapped.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    // 500 bytes out: 510 on the wire, scrambled after the header.
    const std::string sip(500, 'S');
    const sockaddr_in to = net_test::loopback("127.0.0.1", far.port);
    EXPECT_EQ(relay_sendto(o.r, sip.data(), sip.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                           sizeof to),
              500);
    std::string got;
    ASSERT_TRUE(far.receive(&got));
    EXPECT_EQ(got, sip);
    const test_relay::seen seen = server.record();
    ASSERT_FALSE(seen.client_datagrams.empty());
    const std::string &wire = seen.client_datagrams.back();
    ASSERT_EQ(wire.size(), 510u);
    EXPECT_EQ(wire.substr(0, 4), std::string("\0\0\0\x01", 4));
    EXPECT_EQ(static_cast<uint8_t>(wire[10]),
              static_cast<uint8_t>('S' ^ (seen.session_key & 0xFF)));

    // And back: unscrambled, with the far end as its source.
    server.to_client("SIP/2.0 200 OK", to);
    sockaddr_in from{};
    ASSERT_TRUE(receive(o.r, &got, &from));
    EXPECT_EQ(got, "SIP/2.0 200 OK");
    EXPECT_EQ(from.sin_port, to.sin_port);
    server.stop();
}

TEST(relay, keepalives_are_answered_and_never_reach_sip) {
    test_relay server;
    server.start();
    relay_owner o;
    ASSERT_EQ(associate(&o, server, 0), 0);
    // A keep-alive request from the relay is acknowledged and consumed.
    const std::string request("\xA5\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    server.to_client(request, sockaddr_in{}, true);
    std::string got;
    sockaddr_in from{};
    EXPECT_FALSE(receive(o.r, &got, &from, 300));
    EXPECT_EQ(relay_get_last_error(o.r), RELAY_EAGAIN);
    // Datagrams that are no SOCKS UDP frames are refused.
    server.to_client(std::string("\x00\x00\x01\x01", 4) + std::string(6, 0) + "x", {}, true);
    EXPECT_FALSE(receive(o.r, &got, &from, 300));
    EXPECT_EQ(relay_get_last_error(o.r), RELAY_EMALFORMED);
    server.to_client(std::string("\x00\x00", 2), {}, true);
    EXPECT_FALSE(receive(o.r, &got, &from, 300));
    EXPECT_EQ(relay_get_last_error(o.r), RELAY_EMALFORMED);
    server.stop();
    // The relay's UDP side saw our acknowledgement of its request.
    bool acked = false;
    for (const std::string &d : server.record().client_datagrams)
        acked |= d == std::string("\xA5\x01\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    EXPECT_TRUE(acked);
}

TEST(relay, unacknowledged_keepalives_end_only_a_private_relay) {
    // A relay that never acknowledges: with the private method the seventh
    // round gives it up (the association's own round was the first); a
    // standard SOCKS 5 server never acknowledges, and stays in use.
    struct row {
        const char *name;
        int encrypt;
        int rounds_kept; // after the association's own
        int last;        // result of the round after those
    };
    const row rows[] = {{"private method", 1, 5, -1}, {"standard method", 0, 12, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        test_relay server;
        server.ack_keepalives = false;
        server.start();
        relay_owner o;
        ASSERT_EQ(associate(&o, server, r.encrypt), 0);
        for (int round = 0; round < r.rounds_kept; ++round)
            EXPECT_EQ(relay_keepalive(o.r), 0) << round;
        EXPECT_EQ(relay_keepalive(o.r), r.last);
        const int sent = r.rounds_kept + 2;
        for (int i = 0; i < 500 && (server.record().udp_keepalives < sent ||
                                    server.record().control_keepalives < sent);
             ++i)
            (void)poll(nullptr, 0, 10);
        server.stop();
        const test_relay::seen seen = server.record();
        EXPECT_EQ(seen.control_keepalives, sent);
        EXPECT_EQ(seen.udp_keepalives, sent);
    }
}

TEST(relay, acknowledged_keepalives_keep_it_and_a_closed_control_ends_it) {
    test_relay server;
    server.start();
    relay_owner o;
    ASSERT_EQ(associate(&o, server, 0), 0);
    for (int round = 0; round < 10; ++round) {
        // The acknowledgements arrive on both paths; reading UDP takes them.
        std::string got;
        sockaddr_in from{};
        (void)receive(o.r, &got, &from, 50);
        ASSERT_EQ(relay_keepalive(o.r), 0) << round;
    }
    server.go_away();
    (void)poll(nullptr, 0, 200);
    EXPECT_EQ(relay_keepalive(o.r), -1); // closed, or reset when our requests were unread
}

TEST(relay, each_process_draws_its_own_data_port) {
    // Processes started from one parent draw their first port from the
    // kernel, not from a generator state they all inherit alike.
    const refusing_port refusing;
    ASSERT_GT(refusing.port, 0);
    std::vector<int> ports;
    for (int child = 0; child < 3; ++child) {
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Binds the data socket on a drawn port, then finds the server
            // refusing: the bound port is what the child reports.
            relay *r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            const sockaddr_in at = net_test::loopback("127.0.0.1", refusing.port);
            (void)relay_setopt(r, RELAY_OPT_SERVER, &at, sizeof at);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            (void)relay_bind(r, reinterpret_cast<sockaddr *>(&any), sizeof any);
            sockaddr_in own{};
            socklen_t len = sizeof own;
            int port = -1;
            if (getsockname(relay_socket_no(r), reinterpret_cast<sockaddr *>(&own), &len) == 0)
                port = ntohs(own.sin_port);
            (void)!write(pipe_fds[1], &port, sizeof port);
            _exit(0);
        }
        close(pipe_fds[1]);
        int port = -1;
        EXPECT_EQ(read(pipe_fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
        close(pipe_fds[0]);
        int status = 0;
        (void)waitpid(pid, &status, 0);
        ASSERT_GT(port, 0);
        ports.push_back(port);
    }
    EXPECT_FALSE(ports[0] == ports[1] && ports[1] == ports[2])
        << ports[0] << " " << ports[1] << " " << ports[2];
}

TEST(relay, server_list_moves_on_after_a_time_out_and_retries_a_refusal) {
    net_test::log_capture logs;
    // A listener that never accepts and whose queue is full: connecting
    // to it times out.
    unique_fd full(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at = net_test::loopback("127.0.0.1", 0);
    ASSERT_EQ(bind(full.get(), reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(full.get(), 0), 0);
    socklen_t len = sizeof at;
    getsockname(full.get(), reinterpret_cast<sockaddr *>(&at), &len);
    std::vector<unique_fd> fillers;
    for (int i = 0; i < 4; ++i) {
        unique_fd f(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        (void)connect(f.get(), reinterpret_cast<sockaddr *>(&at), sizeof at);
        fillers.push_back(std::move(f));
    }
    const refusing_port refusing;
    ASSERT_GT(refusing.port, 0);
    const int closed_port = refusing.port;

    test_relay server;
    server.start();
    const std::string list = "127.0.0.1:" + std::to_string(ntohs(at.sin_port)) +
                             ",no-such-host.invalid:1,127.0.0.1:" + std::to_string(closed_port) +
                             ",localhost";
    relay_settings s{list.c_str(), server.tcp_port, "fxuser", "relay-pass", 0, 1};
    int failure = 0;
    relay_owner o;
    o.r = relay_bind_server_list(s, &failure);
    ASSERT_NE(o.r, nullptr) << failure;
    EXPECT_TRUE(net_test::log_capture::contains("cannot relove relay server name"));
    EXPECT_EQ(net_test::log_capture::count("trying relay server: "), 3);
    // One attempt on the silent server, five on the refusing one, each
    // logging the address it connects to.
    auto connects = [](int port) {
        return net_test::log_capture::count("\t\t127.0.0.1:" + std::to_string(port));
    };
    EXPECT_EQ(connects(ntohs(at.sin_port)), 1);
    EXPECT_EQ(connects(closed_port), RELAY_ATTEMPTS);
    EXPECT_EQ(connects(server.tcp_port), 1);
    server.stop();
    EXPECT_TRUE(server.record().login.size() > 0);

    const std::string refusing_only = "127.0.0.1:" + std::to_string(closed_port);
    relay_settings none{refusing_only.c_str(), 0, "fxuser", "relay-pass", 0, 1};
    EXPECT_EQ(relay_bind_server_list(none, &failure), nullptr);
    EXPECT_EQ(failure, -2);
    EXPECT_TRUE(net_test::log_capture::contains("cannot bind relay socket!"));
}

} // namespace
