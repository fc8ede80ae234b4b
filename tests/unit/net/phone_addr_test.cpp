/*
 * Checks how a phone splits a server text, picks the server it talks to, derives its local and
 * contact addresses and sends keepalives. The fixture wires a phone, one group and up to four
 * aliases to a socket registry and a resolver, all held as its own members. Most tests use numeric
 * loopback addresses, so the resolver need not be started; the last two start it, against dnsmasq
 * or with a hosts file. Keepalives are first counted in the socket's send queue and then pumped
 * out to real UDP peers.
 */
#include "net/phone_addr.h"

#include <gtest/gtest.h>

#include "runtime/ktimer.h"

#include <ctime>
#include <optional>

#include "model/alias.h"
#include "model/group.h"
#include "model/phone.h"
#include "model/settings.h"
#include "net_test_util.h"

using namespace net_test;

namespace {

// A phone with one group whose aliases have the given server texts; the
// phone's parent is a stand-in for the application.
class phone_addr_test : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_reset();
        // The lists must not free their elements, because the group and the aliases are members of
        // the fixture.
        ASSERT_EQ(klist_init(&p.groups, KLIST_UNORDERED, klist_no_destroy, nullptr), 0);
        ASSERT_EQ(klist_init(&g.aliases, KLIST_UNORDERED, klist_no_destroy, nullptr), 0);
        ASSERT_EQ(klist_init(&g.lines, KLIST_UNORDERED, klist_no_destroy, nullptr), 0);
        ASSERT_EQ(klist_push_back(&p.groups, &g), 0);
        obj_header_set(p.hdr, "phone", &app_standin, OBJ_MAGIC_INIT, nullptr);
        ASSERT_EQ(ksock_init_registry(&registry), 0);
        ASSERT_EQ(resolver_init(&r, nullptr), 0);
        // The phone reaches the socket registry and the resolver through this context, so both are
        // initialised first.
        p.loop = loop_context{&registry, nullptr, &r};
    }
    void TearDown() override {
        // The resolver may be registered with the registry, so it is destroyed while the registry
        // still exists.
        resolver_destroy(&r);
        klist_destroy(&registry);
        klist_destroy(&g.aliases);
        klist_destroy(&p.groups);
        settings_reset();
    }
    void add_alias(const std::string &server) {
        // used is the next free slot, and the list holds pointers into the array. There is room
        // for four aliases until a test empties the list and sets used back to 0.
        aliases[used].server = server;
        ASSERT_EQ(klist_push_back(&g.aliases, &aliases[used++]), 0);
    }
    // Registers the phone's SIP socket with a send callback that writes to the wire.
    void open_sip_socket() {
        // The socket is left unbound, so the kernel gives it a port at the first send. The fixture
        // owns the descriptor, and the phone gets only its number.
        sip.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        p.sip_socket = sip.get();
        ksock_register(&registry, sip.get(), test_sock_send, test_sock_ignore, test_sock_ignore,
                       nullptr);
    }
    void start_resolver(int port, const temp_dir &dir) {
        resolver_set_port(&r, port);
        ASSERT_EQ(resolver_start(&r, dir.write("resolv.conf", "nameserver 127.0.0.1\n").c_str(),
                                 dir.write("hosts", "").c_str()),
                  0);
        ASSERT_EQ(resolver_register(&r, &registry), 0);
    }
    // Needs open_sip_socket() first, since the result of the lookup is used unchecked.
    int queued() { return ksock_find(&registry, sip.get())->send_queue.count; }

    int app_standin = 0;
    phone p{};
    group g{};
    alias aliases[4]{};
    int used = 0;
    klist registry{};
    resolver r{};
    unique_fd sip;
};

std::string endpoint(const sockaddr_in &a) {
    return address_text(a.sin_addr.s_addr) + ":" + std::to_string(ntohs(a.sin_port));
}

} // namespace

TEST(phone_addr, contact_host_carries_the_port_unless_it_is_5060) {
    struct case_row {
        const char *address;
        int port;
        const char *expected;
    };
    // Ports 1 and 65535 are the ends of the valid range, and 5061 and 5062 show that only 5060
    // itself is left out.
    const case_row cases[] = {
        {"192.168.1.20", 5060, "192.168.1.20"}, {"192.168.1.20", 5062, "192.168.1.20:5062"},
        {"10.0.0.1", 1, "10.0.0.1:1"},          {"10.0.0.1", 65535, "10.0.0.1:65535"},
        {"127.0.0.1", 5061, "127.0.0.1:5061"},
    };
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.expected);
        in_addr a{};
        ASSERT_EQ(inet_pton(AF_INET, c.address, &a), 1);
        EXPECT_EQ(phone_contact_host(a, c.port), c.expected);
    }
}

TEST(phone_addr, server_text_splits_at_the_first_colon) {
    struct case_row {
        const char *text;
        int result;
        const char *host;
        int port;
    };
    // In "host:5070:1" the text after the first colon is "5070:1", which is not a number, so the
    // result is -1. An empty port, 0 and 65536 fail as well, and so does an empty host with a good
    // port.
    const case_row cases[] = {
        {"sip.example.test", 0, "sip.example.test", 5060},
        {"sip.example.test:5070", 0, "sip.example.test", 5070},
        {"10.1.2.3:65535", 0, "10.1.2.3", 65535},
        {"10.1.2.3:", -1, "10.1.2.3", 5060},
        {"10.1.2.3:0", -1, "10.1.2.3", 5060},
        {"10.1.2.3:65536", -1, "10.1.2.3", 5060},
        {"10.1.2.3:50a", -1, "10.1.2.3", 5060},
        {"host:5070:1", -1, "host", 5060},
        {":5060", -1, "", 5060},
    };
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        int port = 0;
        EXPECT_EQ(phone_split_host_port(c.text, &host, &port), c.result);
        // The host is checked in the failing rows too: it is filled in even when the port is
        // refused. The port has a defined value only on success, so the 5060 in those rows is not
        // compared.
        EXPECT_EQ(host, c.host);
        if (c.result == 0) {
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST_F(phone_addr_test, set_addr_picks_the_target_and_derives_the_local_address) {
    struct case_row {
        const char *what;
        std::optional<std::string> outbound_proxy, server;
        const char *alias_server;
        int local_port;
        int portfwd;
        std::optional<std::string> contact_host;
        const char *server_addr;
        const char *expected_contact;
    };
    // The rows follow the order of choice: outbound proxy, then the phone's server, then an alias
    // server. The last two rows start with a contact host already set, which has to survive.
    const case_row cases[] = {
        {"outbound proxy wins", "127.0.0.1:5070", "127.0.0.2", "127.0.0.3", 5060, 0, std::nullopt,
         "127.0.0.1:5070", "127.0.0.1"},
        {"server without port", std::nullopt, "127.0.0.2", "127.0.0.3", 5062, 0, std::nullopt,
         "127.0.0.2:5060", "127.0.0.1:5062"},
        {"first alias server", std::nullopt, std::nullopt, "127.0.0.3:5090", 5060, 0, std::nullopt,
         "127.0.0.3:5090", "127.0.0.1"},
        {"port forward keeps its address", std::nullopt, "127.0.0.2", "", 5064, 1,
         "203.0.113.5:5064", "127.0.0.2:5060", "203.0.113.5:5064"},
        {"contact already known", std::nullopt, "127.0.0.2", "", 5060, 0, "198.51.100.7",
         "127.0.0.2:5060", "198.51.100.7"},
    };
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.what);
        p.outbound_proxy = c.outbound_proxy;
        p.server = c.server;
        p.local_port = c.local_port;
        p.portfwd_enabled = c.portfwd;
        // Assigned in each row because phone_set_addr keeps a contact host it finds; the one from
        // the previous row would otherwise stay.
        p.contact_host = c.contact_host;
        // The list is emptied before used goes back to 0, so that no old entry points to a slot
        // about to be filled again.
        klist_destroy(&g.aliases);
        used = 0;
        // The empty alias comes first, so the alias row passes only if an alias without server is
        // skipped.
        add_alias("");
        add_alias(c.alias_server);
        log_capture logs;
        ASSERT_EQ(phone_set_addr(&p, &r), 0);
        EXPECT_EQ(endpoint(p.server_addr), c.server_addr);
        EXPECT_EQ(endpoint(p.local_addr), "127.0.0.1:" + std::to_string(c.local_port));
        ASSERT_TRUE(p.contact_host.has_value());
        EXPECT_EQ(*p.contact_host, c.expected_contact);
        EXPECT_TRUE(logs.contains("server: "));
    }
}

TEST_F(phone_addr_test, set_addr_without_any_server_or_with_a_bad_port_gives_minus_2) {
    struct case_row {
        std::optional<std::string> server;
        const char *log_text;
    };
    // An empty server text counts as not set, while a text with an unusable port is an error of
    // its own; both give -2.
    const case_row cases[] = {{std::nullopt, "no proxy or server set"},
                              {"", "no proxy or server set"},
                              {"127.0.0.1:port", "bad server address: 127.0.0.1:port"}};
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.log_text);
        p.server = c.server;
        // The aliases add up over the rows, three in the end, which fits the array. None has a
        // server, so the result does not depend on their number.
        add_alias("");
        log_capture logs;
        EXPECT_EQ(phone_set_addr(&p, &r), -2);
        EXPECT_TRUE(logs.contains(c.log_text));
        // After a failure no contact host may be left behind, as a later call would keep it.
        EXPECT_FALSE(p.contact_host.has_value());
    }
}

TEST_F(phone_addr_test, has_server_looks_at_the_phone_and_every_alias) {
    EXPECT_EQ(phone_has_server(&p), 0);
    add_alias("");
    EXPECT_EQ(phone_has_server(&p), 0);
    add_alias("10.1.2.3");
    EXPECT_EQ(phone_has_server(&p), 1);
    // With the aliases gone, only the phone's own server can give the 1. The name is not looked
    // up: the resolver has not been started here.
    klist_destroy(&g.aliases);
    p.server = "registrar";
    EXPECT_EQ(phone_has_server(&p), 1);
}

TEST_F(phone_addr_test, keepalive_goes_to_every_alias_server_only_when_idle_long_enough) {
    udp_peer first, second;
    add_alias("127.0.0.1:" + std::to_string(first.port));
    add_alias("");
    add_alias("127.0.0.1:" + std::to_string(second.port));
    p.outbound_proxy = "127.0.0.5:5060"; // keepalives still go to each alias's server
    open_sip_socket();
    // The rows sit on both sides of this limit: 9 seconds idle sends nothing, 10 seconds is
    // enough.
    keepalive_exp = 10;

    struct case_row {
        const char *what;
        int no_keepalive;
        time_t idle;
        const char *log_text;
        bool sent;
    };
    const case_row cases[] = {
        {"disabled", 1, 1000, "no keepalive!", false},
        {"recent traffic", 0, 9, "no need to keepalive!", false},
        {"idle", 0, 10, "UDP keepalive!", true},
    };
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.what);
        gi_no_keepalive = c.no_keepalive;
        time_t last = ktimer_seconds() - c.idle;
        p.last_activity = last;
        log_capture logs;
        EXPECT_EQ(phone_check_keepalive(&p), 1);
        EXPECT_TRUE(logs.contains(c.log_text));
        // Two of the three aliases name a server, so two datagrams are queued; the empty one adds
        // none. The return value is 1 whether or not anything is sent, so the log and the queue
        // tell the rows apart.
        EXPECT_EQ(queued(), c.sent ? 2 : 0);
        if (!c.sent) {
            // Only a keepalive that was sent may move the activity time; moving it here would put
            // off the next one.
            EXPECT_EQ(p.last_activity, last);
            continue;
        }
        EXPECT_GE(p.last_activity, last + c.idle);
        for (const udp_peer *peer : {&first, &second}) {
            std::string got;
            // The addresses are numeric, so the pump needs no resolver. The receive looks without
            // waiting and leaves the passes to the pump.
            ASSERT_TRUE(pump(&registry, nullptr, [&] { return peer->receive(&got, nullptr, 0); }));
            // The datagram has three bytes, the last of them zero; without the explicit length the
            // expected string would end before it.
            EXPECT_EQ(got, std::string("\r\n\0", 3));
        }
    }
}

TEST_F(phone_addr_test, phone_keepalive_marks_activity_now) {
    p.last_activity = 0;
    // The clock is read before and after the call, so the check holds even if a second passes in
    // between.
    time_t before = ktimer_seconds();
    phone_keepalive(&p);
    EXPECT_GE(p.last_activity, before);
    EXPECT_LE(p.last_activity, ktimer_seconds());
}

TEST_F(phone_addr_test, named_servers_resolve_through_dnsmasq) {
    if (find_dnsmasq().empty()) GTEST_SKIP() << "dnsmasq is not installed";
    temp_dir dir;
    dnsmasq_server dns;
    ASSERT_TRUE(dns.start(dir)) << "dnsmasq did not start";
    start_resolver(dns.port(), dir);

    udp_peer target("127.0.0.9");
    p.server = "sip.example.test:" + std::to_string(target.port);
    add_alias(*p.server);
    p.local_port = 5070;
    ASSERT_EQ(phone_set_addr(&p, &r), 0);
    EXPECT_EQ(endpoint(p.server_addr), "127.0.0.9:" + std::to_string(target.port));
    EXPECT_EQ(*p.contact_host, "127.0.0.1:5070");

    // The keepalive to the named server goes through the resolver (cached now).
    open_sip_socket();
    // Makes the phone look idle since the start of the clock, so the keepalive is due.
    p.last_activity = 0;
    EXPECT_EQ(phone_check_keepalive(&p), 1);
    std::string got;
    ASSERT_TRUE(pump(&registry, &r, [&] { return target.receive(&got, nullptr, 0); }));
    EXPECT_EQ(got, std::string("\r\n\0", 3));
    // The later destructor finds no process and does nothing.
    dns.stop();
}

// A server named in the hosts file resolves from the resolver's cache: the
// name server (silent here) is never asked, so start-up does not wait.
TEST_F(phone_addr_test, a_server_named_in_the_hosts_file_resolves_without_a_query) {
    temp_dir dir;
    udp_peer silent_dns("127.0.0.1");
    resolver_set_port(&r, silent_dns.port);
    // The name has to be in the hosts file, so the resolver is started directly here;
    // start_resolver writes an empty one. No registration follows, since the lookup needs no
    // network traffic.
    ASSERT_EQ(resolver_start(&r, dir.write("resolv.conf", "nameserver 127.0.0.1\n").c_str(),
                             dir.write("hosts", "127.0.0.9 registrar.test\n").c_str()),
              0);
    udp_peer target("127.0.0.9");
    p.server = "registrar.test:" + std::to_string(target.port);
    add_alias(*p.server);
    ASSERT_EQ(phone_set_addr(&p, &r), 0);
    EXPECT_EQ(endpoint(p.server_addr), "127.0.0.9:" + std::to_string(target.port));
    std::string query;
    // No wait is needed: over loopback, a query sent during phone_set_addr would already lie in
    // this socket.
    EXPECT_FALSE(silent_dns.receive(&query, nullptr, 0)) << "no DNS query for a hosts name";
}
