/*
 * Drives the resolver over loopback UDP, with written resolv.conf and hosts files, hand-made
 * replies or a dnsmasq as the other side. A non-blocking lookup waits in r.waiting; resolver_run
 * sends and expires queries, pump moves traffic through the socket registry, and the outcome
 * reaches a callback or a queued datagram. Blocking lookups go through resolver_instant_go and
 * wait in real time. Expiry is tested on a fake clock, so tests step time instead of sleeping. A
 * resolver is initialised, then started on its files, then registered, and only after that can
 * pump serve it.
 */
#include "net/resolv.h"

#include <gtest/gtest.h>

#include <thread>

#include "model/settings.h"
#include "net_test_util.h"

using namespace net_test;

namespace {

// Shared by the tests that install fake_clock and not reset between them, so each such test sets
// its own start time before the first lookup.
time_t fake_now = 0;
time_t fake_clock() {
    return fake_now;
}

struct lookup_result {
    // Counted rather than flagged, so that a callback run twice for one lookup shows up.
    int calls = 0;
    // Starts at -1, which is neither success (0) nor failure (1), so an untouched result cannot
    // pass for an outcome.
    int failed = -1;
    uint32_t address = 0;
};

int record_result(int failed, uint32_t address, void *user) {
    // The resolver hands back the pointer given to resolver_go, so the lookup_result has to live
    // until the callback has run or the waiting entry is gone.
    auto *r = static_cast<lookup_result *>(user);
    ++r->calls;
    r->failed = failed;
    r->address = address;
    return 0;
}

// Counts the used slots of the fixed array by their address family; the resolvers here start
// zeroed, so an unfilled slot does not read as AF_INET.
int count_servers(const resolver &r) {
    int n = 0;
    for (const sockaddr_in &ns : r.name_servers)
        if (ns.sin_family == AF_INET) ++n;
    return n;
}

// A resolver with its socket in a registry, started on files of the test's own.
class resolver_test : public ::testing::Test {
  protected:
    // Leaves the resolver initialised but not started: a test picks its name server port first and
    // then calls start_on.
    void SetUp() override {
        settings_reset();
        ASSERT_FALSE(dir.path.empty());
        ASSERT_EQ(ksock_init_registry(&registry), 0);
        ASSERT_EQ(resolver_init(&r, nullptr), 0);
        hosts = dir.write("hosts", "# static entries\n10.1.2.3 registrar alias2\n");
    }
    void TearDown() override {
        // The resolver goes before the registry. Destroying it fails the pending lookups, and that
        // releases datagrams held for sockets that are still looked up in the registry.
        resolver_destroy(&r);
        klist_destroy(&registry);
        settings_reset();
    }
    // Starts on one name server at 127.0.0.1:port.
    void start_on(int port) {
        // A nameserver line carries no port, so the port of the test's own server is given
        // separately, before the start reads the file.
        resolver_set_port(&r, port);
        ASSERT_EQ(resolver_start(&r, dir.write("resolv.conf", "nameserver 127.0.0.1\n").c_str(),
                                 hosts.c_str()),
                  0);
        ASSERT_EQ(resolver_register(&r, &registry), 0);
    }
    // A registered socket whose queued datagrams go out on the wire.
    int sender_socket() {
        sender.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // Only sending does real work here; the other two handlers ignore their events, since
        // these tests read at the target and not at the sender.
        ksock_register(&registry, sender.get(), test_sock_send, test_sock_ignore, test_sock_ignore,
                       nullptr);
        return sender.get();
    }

    temp_dir dir;
    klist registry{};
    resolver r{};
    std::string hosts;
    unique_fd sender;
};

// The same fixture with a dnsmasq as the name server.
class resolver_dnsmasq_test : public resolver_test {
  protected:
    void SetUp() override {
        // Runs first because dnsmasq needs the temporary directory, and because gtest calls
        // TearDown even after a skip, which then expects an initialised resolver and registry.
        resolver_test::SetUp();
        if (find_dnsmasq().empty()) GTEST_SKIP() << "dnsmasq is not installed";
        ASSERT_TRUE(dns.start(dir)) << "dnsmasq did not start";
        start_on(dns.port());
    }
    void TearDown() override {
        resolver_test::TearDown();
        dns.stop();
    }
    dnsmasq_server dns;
};

} // namespace

TEST(resolv, start_reads_ten_dotted_name_servers_in_order) {
    temp_dir dir;
    std::string conf = "# comment\nsearch example.test\nnameserver not.an.address\n";
    for (int i = 1; i <= 12; ++i)
        conf += "NameServer 10.0.0." + std::to_string(i) + "\n";
    resolver r{};
    ASSERT_EQ(resolver_init(&r, nullptr), 0);
    ASSERT_EQ(
        resolver_start(&r, dir.write("resolv.conf", conf).c_str(), dir.write("hosts", "").c_str()),
        0);
    EXPECT_EQ(count_servers(r), RESOLVER_MAX_SERVERS);
    for (int i = 0; i < RESOLVER_MAX_SERVERS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(address_text(r.name_servers[static_cast<size_t>(i)].sin_addr.s_addr),
                  "10.0.0." + std::to_string(i + 1));
        // No port was set on this resolver, so the standard DNS port is the default.
        EXPECT_EQ(ntohs(r.name_servers[static_cast<size_t>(i)].sin_port), 53);
    }
    EXPECT_GE(r.socket, 0);
    resolver_destroy(&r);
}

TEST(resolv, start_fails_on_missing_files_with_their_messages) {
    temp_dir dir;
    std::string present = dir.write("present", "nameserver 127.0.0.1\n");
    std::string missing = (dir.path / "missing").string();
    struct case_row {
        std::string conf, hosts;
        const char *message;
    };
    // Each row lacks exactly one file, so the message shows which of the two opens failed.
    const case_row cases[] = {
        {missing, present, "open config file error:"},
        {present, missing, "open hosts file error:"},
    };
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.message);
        log_capture logs;
        resolver r{};
        ASSERT_EQ(resolver_init(&r, nullptr), 0);
        EXPECT_EQ(resolver_start(&r, c.conf.c_str(), c.hosts.c_str()), -1);
        EXPECT_TRUE(logs.contains(c.message));
        // A failed start leaves no socket behind, and the resolver can still be destroyed.
        EXPECT_EQ(r.socket, -1);
        resolver_destroy(&r);
    }
}

TEST(resolv, line_of_99_characters_is_used_and_of_100_skipped) {
    struct case_row {
        size_t length;
        bool used;
    };
    // Lengths are without the newline, which is added when the files are written.
    const case_row cases[] = {{99, true}, {100, false}, {70000, false}};
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.length);
        temp_dir dir;
        // This prefix is 20 characters, so the 99 character row gets 79 of padding. The padding
        // stands after the address as a further word, which the parser has to ignore.
        std::string ns = "nameserver 10.9.9.9 ";
        ns += std::string(c.length - ns.size(), 'x');
        // Here the prefix is 9 characters and the padding is the host name itself: 90 characters
        // in the 99 character row.
        std::string host = "10.1.2.3 ";
        host += std::string(c.length - host.size(), 'h');
        log_capture logs;
        resolver r{};
        ASSERT_EQ(resolver_init(&r, nullptr), 0);
        ASSERT_EQ(resolver_start(&r, dir.write("resolv.conf", ns + "\n").c_str(),
                                 dir.write("hosts", host + "\n").c_str()),
                  0);
        // Skipping the only nameserver line leaves no server at all, yet the start above still
        // succeeds.
        EXPECT_EQ(count_servers(r), c.used ? 1 : 0);
        // Cutting the 9 characters of address and space leaves the name to look up.
        EXPECT_EQ(resolver_lookup(&r, host.substr(9).c_str()) != 0, c.used);
        EXPECT_EQ(logs.contains("the config line is too long!"), !c.used);
        EXPECT_EQ(logs.contains("hosts file line too long!"), !c.used);
        resolver_destroy(&r);
    }
}

TEST_F(resolver_test, hosts_entry_resolves_forever_and_only_its_first_name) {
    start_on(53);
    resolver_set_clock(&r, fake_clock);
    fake_now = 1000;
    EXPECT_EQ(address_text(resolver_lookup(&r, "registrar")), "10.1.2.3");
    EXPECT_EQ(resolver_lookup(&r, "alias2"), 0u);
    EXPECT_EQ(resolver_lookup(&r, "Registrar"), 0u); // exact, case-sensitive
    fake_now += 10 * 365 * 24 * 3600;
    // Ten years on, each run is a chance to expire entries; one from the hosts file must outlast
    // them.
    for (int i = 0; i < 5; ++i)
        resolver_run(&r);
    EXPECT_EQ(address_text(resolver_lookup(&r, "registrar")), "10.1.2.3");
}

TEST_F(resolver_test, unanswered_lookup_gives_up_after_60_seconds_and_drops_its_datagram) {
    udp_peer silent; // a name server that never answers
    start_on(silent.port);
    resolver_set_clock(&r, fake_clock);
    fake_now = 5000;
    udp_peer target;
    int fd = sender_socket();
    // The datagram cannot leave before its name is known, so it adds a waiting entry of its own.
    // The lookup below adds a second, hence the count of 2 further down.
    ASSERT_EQ(ksock_dns_sendto(&registry, fd, "ping", 4, "nowhere.test", target.port, &r), 0);
    lookup_result result;
    ASSERT_EQ(resolver_go(&r, "nowhere.test", &result, record_result), 0);

    std::string query;
    ASSERT_TRUE(pump(&registry, &r, [&] { return silent.receive(&query, nullptr, 0); }));
    // The limit itself still counts as waiting: at 5000 + RESOLVER_WAIT_TTL both entries stay, and
    // one second more ends them.
    fake_now += RESOLVER_WAIT_TTL; // not yet past the expiry
    resolver_run(&r);
    EXPECT_EQ(result.calls, 0);
    EXPECT_EQ(r.waiting.count, 2);
    fake_now += 1;
    resolver_run(&r);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.address, 0u);
    EXPECT_EQ(r.waiting.count, 0);
    // The datagram was dropped with its failed lookup and not queued for sending.
    EXPECT_EQ(ksock_find(&registry, fd)->send_queue.count, 0);
    std::string nothing;
    EXPECT_FALSE(target.receive(&nothing, nullptr, 100));
}

TEST_F(resolver_test, blocking_lookup_times_out_against_a_silent_server) {
    udp_peer silent;
    start_on(silent.port);
    log_capture logs;
    uint32_t address = 0;
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(resolver_instant_go(&r, "silent.test", &address, 1), 1);
    // Measured on the real clock against a time-out of 1 second; the 100 ms of slack allow for
    // coarse timing.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
    EXPECT_TRUE(logs.contains(" resolve timeout"));
    std::string query;
    // No waiting is needed: the query was sent during the blocking call and already lies in the
    // socket's buffer.
    ASSERT_TRUE(silent.receive(&query, nullptr, 0));
    EXPECT_EQ(query, dns_query("silent.test", 0)); // the first identifier of the counter
    // The counter gives the identifier and then moves on: the query carried 0, and 1 is next.
    EXPECT_EQ(r.query_counter, 1);
}

// Each spoof arrives before the real answer and must change nothing.
struct spoof_case {
    // More than a label: spoof_datagram and both tests compare this text to choose the datagram
    // and its sender. A row whose text matches none of them gets a well-formed reply from the real
    // server.
    const char *what;
    // A part of the log line expected when this spoof is dropped.
    const char *log_text;
};
constexpr spoof_case spoof_cases[] = {
    {"wrong id", "was not asked"},
    {"wrong sender port", "not a name server"},
    {"wrong question", "not the question for"},
    {"too short", "bytes"},
    {"a query, not a reply", "not a reply"},
    {"no address", "has no address"},
};

namespace {

std::string spoof_datagram(const spoof_case &c, const char *name, uint16_t id) {
    std::string what = c.what;
    // The cast keeps the identifier in 16 bits, so 65535 becomes 0, which still differs from the
    // one asked.
    if (what == "wrong id") return dns_reply(name, static_cast<uint16_t>(id + 1), "6.6.6.6");
    if (what == "wrong question") return dns_reply("evil.example.test", id, "6.6.6.6");
    // Five bytes keep the matching identifier but fall short of the 12-byte DNS header.
    if (what == "too short") return dns_reply(name, id, "6.6.6.6").substr(0, 5);
    if (what == "a query, not a reply") return dns_query(name, id);
    if (what == "no address") {
        std::string m = dns_query(name, id);
        // Turns the query into a reply by setting the response bit (0x80) and keeping recursion
        // desired (0x01). The next byte holds recursion available (0x80) and response code 3.
        m[2] = static_cast<char>(0x81);
        m[3] = static_cast<char>(0x83); // NXDOMAIN
        return m;
    }
    return dns_reply(name, id, "6.6.6.6"); // right content, sent from elsewhere
}

} // namespace

TEST_F(resolver_test, spoofed_replies_are_dropped_with_a_log_line) {
    udp_peer server;   // the configured name server
    udp_peer stranger; // same address, another port
    start_on(server.port);
    sockaddr_in resolver_addr{};
    for (const spoof_case &c : spoof_cases) {
        SCOPED_TRACE(c.what);
        log_capture logs;
        lookup_result result;
        ASSERT_EQ(resolver_go(&r, "sip.example.test", &result, record_result), 0);
        std::string query;
        // The query supplies both things a reply needs: the identifier and the address the
        // resolver sent from.
        ASSERT_TRUE(pump(&registry, &r, [&] { return server.receive(&query, &resolver_addr, 0); }));
        uint16_t id = dns_id(query);

        const udp_peer &from = std::string(c.what) == "wrong sender port" ? stranger : server;
        from.send_to(spoof_datagram(c, "sip.example.test", id), resolver_addr);
        // Waiting for the log line proves that the spoof was read; without it, the unchanged
        // result below could just mean that it had not arrived yet.
        ASSERT_TRUE(pump(&registry, &r, [&] { return logs.contains(c.log_text); }));
        EXPECT_EQ(result.calls, 0);
        EXPECT_EQ(resolver_lookup(&r, "sip.example.test"), 0u);

        // Uses the same identifier as the query, so it is accepted only if the spoof left the
        // lookup pending.
        server.send_to(dns_reply("sip.example.test", id, "127.0.0.9"), resolver_addr);
        ASSERT_TRUE(pump(&registry, &r, [&] { return result.calls > 0; }));
        EXPECT_EQ(result.failed, 0);
        EXPECT_EQ(address_text(result.address), "127.0.0.9");
        EXPECT_EQ(r.waiting.count, 0);
        // Cached: the next lookup needs no query.
        EXPECT_EQ(address_text(resolver_lookup(&r, "sip.example.test")), "127.0.0.9");
        // Every round asks for the same name, so the cached answer has to go, or the next round
        // would find it instead of sending a query.
        klist_destroy(&r.cache);
    }
}

TEST_F(resolver_test, blocking_lookup_drops_spoofs_and_takes_the_real_answer) {
    udp_peer server;
    udp_peer stranger;
    start_on(server.port);
    for (const spoof_case &c : spoof_cases) {
        SCOPED_TRACE(c.what);
        log_capture logs;
        // The name server side runs beside the blocking lookup.
        std::thread peer([&] {
            std::string query;
            sockaddr_in asker{};
            // The time limit lets the thread end when no query comes, so the join below cannot
            // hang.
            if (!server.receive(&query, &asker, 5000)) return;
            uint16_t id = dns_id(query);
            const udp_peer &from = std::string(c.what) == "wrong sender port" ? stranger : server;
            // The spoof goes out ahead of the real answer, so the blocking lookup has to drop one
            // datagram and keep reading within the same call.
            from.send_to(spoof_datagram(c, "sip.example.test", id), asker);
            server.send_to(dns_reply("sip.example.test", id, "127.0.0.9"), asker);
        });
        uint32_t address = 0;
        int rc = resolver_instant_go(&r, "sip.example.test", &address, 5);
        // Joined before anything is checked: a test that returned early with the thread still
        // joinable would end the whole process.
        peer.join();
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(address_text(address), "127.0.0.9");
        // The cache is not emptied between rounds here. The line still appears in each, because
        // the blocking lookup sends a query even for a name it has cached.
        EXPECT_TRUE(logs.contains(c.log_text));
    }
}

TEST_F(resolver_dnsmasq_test, two_datagrams_to_one_name_make_two_queries_and_leave_together) {
    udp_peer target("127.0.0.9");
    ASSERT_GT(target.port, 0);
    int fd = sender_socket();
    // Queries are counted as a difference, so the test does not depend on where the counter
    // stands.
    int before = r.query_counter;
    ASSERT_EQ(ksock_dns_sendto(&registry, fd, "first", 5, "sip.example.test", target.port, &r), 0);
    ASSERT_EQ(ksock_dns_sendto(&registry, fd, "second", 6, "sip.example.test", target.port, &r), 0);
    EXPECT_EQ(resolver_lookup(&r, "sip.example.test"), 0u);
    // One run sends a query for each waiting entry; entries for the same name are not merged.
    resolver_run(&r);
    EXPECT_EQ(r.query_counter - before, 2);

    std::vector<std::string> got;
    ASSERT_TRUE(pump(&registry, &r, [&] {
        std::string d;
        // Drains the socket, since one answer may release both datagrams before the next check.
        while (target.receive(&d, nullptr, 0))
            got.push_back(d);
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(r.waiting.count, 0);

    // Known now: the next datagram is queued at once, without a query.
    ASSERT_EQ(ksock_dns_sendto(&registry, fd, "third", 5, "sip.example.test", target.port, &r), 0);
    // Still 1 because sending is left to the registry: the datagram leaves in the pump below.
    EXPECT_EQ(ksock_find(&registry, fd)->send_queue.count, 1);
    EXPECT_EQ(r.waiting.count, 0);
    std::string third;
    ASSERT_TRUE(pump(&registry, &r, [&] { return target.receive(&third, nullptr, 0); }));
    EXPECT_EQ(third, "third");
    EXPECT_EQ(r.query_counter - before, 2);
}

TEST_F(resolver_dnsmasq_test, answer_is_cached_for_an_hour) {
    // Installed before the lookup, so that the cache entry is dated by the fake clock and its age
    // can be stepped exactly.
    resolver_set_clock(&r, fake_clock);
    fake_now = 100000;
    lookup_result result;
    ASSERT_EQ(resolver_go(&r, "cache.example.test", &result, record_result), 0);
    ASSERT_TRUE(pump(&registry, &r, [&] { return result.calls > 0; }));
    ASSERT_EQ(result.failed, 0);
    // An entry is good up to and including RESOLVER_CACHE_TTL; the single second added further
    // down removes it.
    fake_now += RESOLVER_CACHE_TTL;
    resolver_run(&r);
    EXPECT_EQ(address_text(resolver_lookup(&r, "cache.example.test")), "127.0.0.9");
    fake_now += 1;
    resolver_run(&r);
    EXPECT_EQ(resolver_lookup(&r, "cache.example.test"), 0u);
    EXPECT_EQ(address_text(resolver_lookup(&r, "registrar")), "10.1.2.3");
}

TEST_F(resolver_dnsmasq_test, blocking_lookup_answers_and_caches) {
    struct case_row {
        const char *name;
        const char *address;
    };
    // alias.test is a CNAME: the reply's host name is target.test, alias.test its alias.
    const case_row cases[] = {{"pbx.example.test", "127.0.0.9"}, {"alias.test", "127.0.0.11"}};
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t address = 0;
        EXPECT_EQ(resolver_instant_go(&r, c.name, &address, 5), 0);
        EXPECT_EQ(address_text(address), c.address);
        // The answer is cached under the name that was asked, also when the address belongs to the
        // CNAME's target.
        EXPECT_EQ(address_text(resolver_lookup(&r, c.name)), c.address);
    }
}

TEST_F(resolver_dnsmasq_test, refused_name_is_not_cached_and_times_out) {
    log_capture logs;
    uint32_t address = 0;
    // A reply without an address is logged and dropped like a spoof, so the call does not fail
    // early but waits out its full second and returns 1.
    EXPECT_EQ(resolver_instant_go(&r, "unknown.invalid", &address, 1), 1);
    EXPECT_TRUE(logs.contains("has no address"));
    EXPECT_EQ(resolver_lookup(&r, "unknown.invalid"), 0u);
}

TEST_F(resolver_test, datagram_for_an_unregistered_socket_is_refused) {
    start_on(53);
    log_capture logs;
    // The name is in the hosts file and needs no query, which leaves the unknown socket as the
    // only reason for the refusal.
    EXPECT_EQ(ksock_dns_sendto(&registry, 12345, "x", 1, "registrar", 5060, &r), -1);
    EXPECT_TRUE(logs.contains("sock = 12345 not found!"));
    EXPECT_EQ(r.waiting.count, 0);
}

TEST_F(resolver_test, destroy_fails_pending_lookups_so_their_datagrams_are_released) {
    start_on(53);
    int fd = sender_socket();
    // resolver_run is not called in this test, so both entries are still unsent when the resolver
    // is destroyed.
    ASSERT_EQ(ksock_dns_sendto(&registry, fd, "x", 1, "pending.test", 5060, &r), 0);
    lookup_result result;
    ASSERT_EQ(resolver_go(&r, "pending.test", &result, record_result), 0);
    resolver_destroy(&r);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(ksock_find(&registry, fd)->send_queue.count, 0);
    ASSERT_EQ(resolver_init(&r, nullptr), 0); // TearDown destroys it again
}

TEST_F(resolver_test, stored_replies_decode_or_drop_safely) {
    start_on(53);
    struct case_row {
        const char *file;
        const char *name;
        const char *address; // nullptr: dropped
    };
    const case_row cases[] = {
        {"a_reply.bin", "sip.example.test", "127.0.0.9"},
        {"cname_reply.bin", "alias.test", "127.0.0.11"},
        {"refused.bin", "nothing.test", nullptr},
        {"truncated.bin", "sip.example.test", nullptr},
        {"pointer_loop.bin", "sip.example.test", nullptr},
        {"count_too_large.bin", "sip.example.test", nullptr},
    };
    // Has to equal the configured server, address and port, or the replies would be dropped for
    // their sender before being decoded.
    const sockaddr_in from = loopback("127.0.0.1", 53);
    for (const case_row &c : cases) {
        SCOPED_TRACE(c.file);
        std::ifstream in(std::string(FXSIPD_TEST_DATA) + "/dns/" + c.file, std::ios::binary);
        std::string reply((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The identifier takes the first two bytes, which dns_id reads below.
        ASSERT_GE(reply.size(), 2u);
        lookup_result result;
        ASSERT_EQ(resolver_go(&r, c.name, &result, record_result), 0);
        auto *w = static_cast<wait_item *>(klist_last(&r.waiting));
        // Stands in for resolver_run: the stored replies have fixed identifiers, so the newest
        // waiting entry is marked as sent with the identifier of the file.
        w->sent = 1;
        w->query_id = dns_id(reply);
        log_capture logs;
        // Returns 0 for a dropped reply as well as for a used one, so the callback and the log
        // tell the two apart.
        EXPECT_EQ(resolv_reply(&r, reinterpret_cast<const unsigned char *>(reply.data()),
                               static_cast<int>(reply.size()), &from),
                  0);
        if (c.address) {
            EXPECT_EQ(result.calls, 1);
            EXPECT_EQ(address_text(result.address), c.address);
        } else {
            EXPECT_EQ(result.calls, 0);
            EXPECT_FALSE(fxtest::log_lines().empty());
        }
        // A dropped reply leaves its entry waiting with a pointer to this round's result. It is
        // removed before result goes out of scope, so that neither a later round nor TearDown can
        // call back into it.
        klist_destroy(&r.waiting);
    }
}
