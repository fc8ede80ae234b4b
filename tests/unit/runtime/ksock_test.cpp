#include "runtime/ksock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "runtime/log.h"

#include "../../common/log_capture.h"

namespace {
// A connected pair of local sockets; `mine` goes into the registry.
struct sock_pair {
    int mine = -1;
    int peer = -1;
    // Datagram by default, so each queued buffer arrives as a separate message and one read takes
    // exactly one of them.
    explicit sock_pair(int type = SOCK_DGRAM) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds), 0);
        mine = fds[0];
        peer = fds[1];
    }
    ~sock_pair() {
        // A test that closes an end itself sets it to -1, so it is not closed twice; by then the
        // number could belong to another descriptor.
        if (mine >= 0) close(mine);
        if (peer >= 0) close(peer);
    }
    void poke(const char *text = "x") const { ASSERT_GT(write(peer, text, strlen(text)), 0); }
};

// A registry released at the end of the test.
struct registry_env {
    klist reg;
    registry_env() { EXPECT_EQ(ksock_init_registry(&reg), 0); }
    ~registry_env() { klist_destroy(&reg); }
    std::vector<int> fds() const {
        std::vector<int> v;
        for (klist_node *n = reg.head; n; n = n->next)
            v.push_back(static_cast<ksock *>(n->item)->fd);
        return v;
    }
};

// What each callback saw, in order: "r<fd>", "s<fd>", "e<fd>".
std::vector<std::string> g_calls;
// Takes the pending datagram off the socket, so the next pass does not find it readable again.
// MSG_DONTWAIT keeps a call without data from blocking the test.
int on_recv_drain(ksock *s) {
    g_calls.push_back("r" + std::to_string(s->fd));
    char buf[256];
    (void)!recv(s->fd, buf, sizeof buf, MSG_DONTWAIT);
    return 0;
}
// Sends at most one buffer per call. The call is logged before the queue is looked at, so a call
// with an empty queue would show up in g_calls too.
int on_send_one(ksock *s) {
    g_calls.push_back("s" + std::to_string(s->fd));
    auto *b = static_cast<send_buf *>(klist_pop(&s->send_queue));
    if (!b) return 0;
    (void)!sendto(s->fd, b->data, static_cast<size_t>(b->length), 0, b->address,
                  static_cast<socklen_t>(b->address_length));
    // The pop unlinked the buffer without destroying it, so it has to be released here, whether or
    // not the send worked.
    send_buf_destroy(b);
    return 0;
}
int on_error_note(ksock *s) {
    g_calls.push_back("e" + std::to_string(s->fd));
    return 0;
}
// Marks its own entry for removal, as an owner closing its socket does.
int on_recv_mark(ksock *s) {
    // Logged before the mark, so this entry shows the real descriptor while a later send check on
    // the same entry shows "s-1".
    g_calls.push_back("r" + std::to_string(s->fd));
    s->fd = -1;
    return 0;
}

using fxtest::log_capture;

// Waits up to five seconds for data. A timeout, an error and an empty message all come back as an
// empty string, so a comparison with the expected text fails instead of hanging.
std::string read_peer(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return "";
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}
} // namespace

TEST(ksock, registry_is_kept_in_descriptor_order) {
    registry_env env;
    sock_pair a, b, c;
    for (int fd : {b.mine, c.mine, a.mine})
        ASSERT_EQ(ksock_register(&env.reg, fd, nullptr, nullptr, nullptr, nullptr), 0);
    std::vector<int> want{a.mine, b.mine, c.mine};
    // The expected order is sorted by number because the system may reuse free descriptors, so
    // creation order proves nothing.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(env.fds(), want);
    ASSERT_NE(ksock_find(&env.reg, b.mine), nullptr);
    EXPECT_EQ(ksock_find(&env.reg, -1), nullptr);
    EXPECT_EQ(ksock_unregister(&env.reg, b.mine), 0);
    EXPECT_EQ(ksock_find(&env.reg, b.mine), nullptr);
    // Outside a pass the entry goes at once, so a second attempt finds nothing and fails.
    EXPECT_EQ(ksock_unregister(&env.reg, b.mine), -1);
}

TEST(ksock, readable_socket_gets_on_recv_and_writable_only_with_a_queue) {
    registry_env env;
    sock_pair p;
    int owner = 0;
    ASSERT_EQ(ksock_register(&env.reg, p.mine, on_send_one, on_recv_drain, on_error_note, &owner),
              0);
    EXPECT_EQ(static_cast<ksock *>(klist_first(&env.reg))->user, &owner);
    g_calls.clear();
    EXPECT_EQ(ksock_run(&env.reg, 0), 0);
    EXPECT_TRUE(g_calls.empty()) << "idle and nothing queued: no callback";

    p.poke();
    g_calls.clear();
    int handled = -1;
    EXPECT_EQ(ksock_run(&env.reg, 5000, &handled), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"r" + std::to_string(p.mine)});
    EXPECT_EQ(handled, 1) << "a receive callback counts";

    ASSERT_EQ(ksock_send(&env.reg, p.mine, "hello", 5), 0);
    ASSERT_EQ(ksock_send(&env.reg, p.mine, "world", 5), 0);
    g_calls.clear();
    EXPECT_EQ(ksock_run(&env.reg, 5000, &handled), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"s" + std::to_string(p.mine)});
    EXPECT_EQ(handled, 0) << "a send callback does not";
    EXPECT_EQ(read_peer(p.peer), "hello") << "one datagram per pass, in queue order";
    EXPECT_EQ(ksock_run(&env.reg, 5000), 0);
    EXPECT_EQ(read_peer(p.peer), "world");
    g_calls.clear();
    EXPECT_EQ(ksock_run(&env.reg, 0), 0);
    EXPECT_TRUE(g_calls.empty());
}

TEST(ksock, marked_socket_keeps_its_checks_and_leaves_at_the_end_of_the_pass) {
    registry_env env;
    sock_pair a, b, keep;
    for (const sock_pair *p : {&a, &b})
        ASSERT_EQ(
            ksock_register(&env.reg, p->mine, on_send_one, on_recv_mark, on_error_note, nullptr),
            0);
    // This entry gets queued data but has no send callback, a combination the pass has to cope
    // with.
    ASSERT_EQ(ksock_register(&env.reg, keep.mine, nullptr, on_recv_drain, nullptr, nullptr), 0);
    for (const sock_pair *p : {&a, &b, &keep}) {
        p->poke();
        ASSERT_EQ(ksock_send(&env.reg, p->mine, "q", 1), 0);
    }
    g_calls.clear();
    ASSERT_EQ(ksock_run(&env.reg, 5000), 0);
    // Both marked sockets saw their receive and then their send check.
    EXPECT_NE(std::find(g_calls.begin(), g_calls.end(), "s-1"), g_calls.end());
    // Each of the two had its descriptor set to -1 in the receive callback and was still offered
    // its send. The sendto on -1 fails and is ignored, but the buffer is popped and released.
    EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "s-1"), 2);
    EXPECT_EQ(env.reg.count, 2) << "one marked socket leaves per pass";
    ASSERT_EQ(ksock_run(&env.reg, 0), 0);
    EXPECT_EQ(env.reg.count, 1) << "the second leaves in the next pass";
    EXPECT_EQ(env.fds(), std::vector<int>{keep.mine});
}

namespace {
// Both are set by the test before the pass. g_reg points into that test's stack frame, so it is
// valid only while the test runs.
int g_victim = -1;
klist *g_reg = nullptr;
// Unregisters another socket in the middle of a pass.
int on_recv_unregister_victim(ksock *s) {
    g_calls.push_back("r" + std::to_string(s->fd));
    // The call succeeds although a pass is walking the registry; the entry itself has to outlast
    // the walk.
    EXPECT_EQ(ksock_unregister(g_reg, g_victim), 0);
    return 0;
}
sock_pair *g_late = nullptr;
// Registers a new socket in the middle of a pass.
int on_recv_register_late(ksock *s) {
    // Draining first keeps this socket quiet in the second pass, so only the late one is logged
    // there and no second registration is tried.
    on_recv_drain(s);
    EXPECT_EQ(ksock_register(g_reg, g_late->mine, nullptr, on_recv_drain, nullptr, nullptr), 0);
    return 0;
}
} // namespace

TEST(ksock, unregister_inside_a_pass_waits_for_its_end_and_stops_callbacks) {
    registry_env env;
    sock_pair first, victim;
    g_reg = &env.reg;
    // The victim's descriptor is higher, so the walk meets it after the first.
    ASSERT_LT(first.mine, victim.mine);
    g_victim = victim.mine;
    ASSERT_EQ(
        ksock_register(&env.reg, first.mine, nullptr, on_recv_unregister_victim, nullptr, nullptr),
        0);
    ASSERT_EQ(
        ksock_register(&env.reg, victim.mine, on_send_one, on_recv_drain, on_error_note, nullptr),
        0);
    first.poke();
    victim.poke();
    // The victim now has both input and queued output, so either callback would appear in g_calls
    // if the pass still served it.
    ASSERT_EQ(ksock_send(&env.reg, victim.mine, "q", 1), 0);
    g_calls.clear();
    ASSERT_EQ(ksock_run(&env.reg, 5000), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"r" + std::to_string(first.mine)})
        << "the unregistered socket gets no callback in the rest of the pass";
    EXPECT_EQ(env.fds(), std::vector<int>{first.mine});
}

TEST(ksock, socket_registered_inside_a_pass_is_polled_from_the_next) {
    registry_env env;
    sock_pair first, late;
    g_reg = &env.reg;
    g_late = &late;
    ASSERT_EQ(
        ksock_register(&env.reg, first.mine, nullptr, on_recv_register_late, nullptr, nullptr), 0);
    first.poke();
    // The data is there before the first pass, so silence from this socket means it was not
    // polled, not that it had nothing to read.
    late.poke();
    g_calls.clear();
    ASSERT_EQ(ksock_run(&env.reg, 5000), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"r" + std::to_string(first.mine)});
    EXPECT_EQ(env.reg.count, 2);
    g_calls.clear();
    ASSERT_EQ(ksock_run(&env.reg, 5000), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"r" + std::to_string(late.mine)});
}

TEST(ksock, hang_up_reaches_on_error) {
    registry_env env;
    // A stream pair is needed: closing its peer makes the other end readable with end of stream
    // and raises the hang-up as well.
    sock_pair p(SOCK_STREAM);
    ASSERT_EQ(ksock_register(&env.reg, p.mine, nullptr, on_recv_drain, on_error_note, nullptr), 0);
    close(p.peer);
    p.peer = -1;
    g_calls.clear();
    ASSERT_EQ(ksock_run(&env.reg, 5000), 0);
    const std::string fd = std::to_string(p.mine);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"r" + fd, "e" + fd}))
        << "end of stream is readable, and the hang-up is reported";
}

TEST(ksock, sendto_queues_a_copy_of_data_and_address) {
    registry_env env;
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(tx, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname then reads it back, so the same
    // structure can serve as the destination.
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    socklen_t len = sizeof to;
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr *>(&to), &len), 0);
    ASSERT_EQ(ksock_register(&env.reg, tx, on_send_one, nullptr, nullptr, nullptr), 0);
    {
        // The block ends before the pass, so text and dest no longer exist when the datagram is
        // sent.
        std::string text = "REGISTER";
        sockaddr_in dest = to;
        ASSERT_EQ(ksock_sendto(&env.reg, tx, text.data(), static_cast<int>(text.size()),
                               reinterpret_cast<sockaddr *>(&dest), sizeof dest),
                  0);
        text.assign("XXXXXXXX"); // the queue holds its own copies
        dest.sin_port = 0;
    }
    ASSERT_EQ(ksock_run(&env.reg, 5000), 0);
    EXPECT_EQ(read_peer(rx), "REGISTER");
    close(tx);
    close(rx);
}

TEST(ksock, queueing_to_an_unregistered_descriptor_fails_and_queues_nothing) {
    registry_env env;
    sock_pair p;
    ASSERT_EQ(ksock_register(&env.reg, p.mine, nullptr, nullptr, nullptr, nullptr), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    log_capture logs;
    // The peer is an open descriptor, but it was not registered; only the registry decides what
    // can be queued.
    EXPECT_EQ(ksock_send(&env.reg, p.peer, "x", 1), -1);
    EXPECT_TRUE(logs.contains("sock " + std::to_string(p.peer) + " not found!"));
    EXPECT_EQ(ksock_sendto(&env.reg, p.peer, "x", 1, reinterpret_cast<sockaddr *>(&to), sizeof to),
              -1);
    EXPECT_TRUE(logs.contains("not found!"));
    EXPECT_EQ(ksock_send(&env.reg, -1, "x", 1), -1);
    EXPECT_EQ(ksock_send(&env.reg, p.mine, "x", -1), -1) << "a negative length is refused";
    // The length has to be refused before any copy, since reading 4096 bytes would run far past
    // the sockaddr_in.
    EXPECT_EQ(ksock_sendto(&env.reg, p.mine, "x", 1, reinterpret_cast<sockaddr *>(&to), 4096), -1)
        << "an address longer than any socket address is refused";
    EXPECT_EQ(static_cast<ksock *>(klist_first(&env.reg))->send_queue.count, 0);
}

TEST(ksock, destroying_the_registry_releases_queued_datagrams) {
    // Allocated on the heap, so the list object and its contents are released separately:
    // klist_destroy empties it, and obj_delete frees the object, which is why count can still be
    // read in between.
    auto *reg = obj_new<klist>();
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(ksock_init_registry(reg), 0);
    sock_pair p;
    ASSERT_EQ(ksock_register(reg, p.mine, nullptr, nullptr, nullptr, nullptr), 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(ksock_send(reg, p.mine, "abc", 3), 0);
    EXPECT_EQ(klist_destroy(reg), 0); // the leak checker sees what would remain
    EXPECT_EQ(reg->count, 0);
    obj_delete(reg);
}

TEST(ksock, poll_timeout_without_events_calls_nothing) {
    registry_env env;
    sock_pair p;
    ASSERT_EQ(ksock_register(&env.reg, p.mine, on_send_one, on_recv_drain, on_error_note, nullptr),
              0);
    g_calls.clear();
    EXPECT_EQ(ksock_run(&env.reg, 10), 0);
    EXPECT_TRUE(g_calls.empty());
    // The entry's pollfd pointer is null again once the pass is over.
    EXPECT_EQ(static_cast<ksock *>(klist_first(&env.reg))->pollfd, nullptr);
}

TEST(ksock, descriptor_closed_behind_the_registry_reaches_on_error) {
    registry_env env;
    // Plain descriptors instead of a sock_pair, because the test closes both itself and the
    // destructor would close them again.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(ksock_register(&env.reg, fds[0], nullptr, on_recv_drain, on_error_note, nullptr), 0);
    close(fds[0]); // closed without marking the entry: poll answers POLLNVAL at once
    close(fds[1]);
    g_calls.clear();
    ASSERT_EQ(ksock_run(&env.reg, 5000), 0);
    EXPECT_EQ(g_calls, std::vector<std::string>{"e" + std::to_string(fds[0])});
}
