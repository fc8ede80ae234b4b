// Strangers' INVITEs at the real daemon's SIP port, hand-made on UDP, beside
// the configured server's: the limits a stranger meets whatever the
// options (one ringing or waiting call, five calls in ten seconds, then
// 503 with Retry-After), --trusted-only (a stranger gets no answer at all,
// requests inside a known dialog still pass from anywhere), its refusal in
// peer-to-peer mode without a server, and SIPVicious's svwar as a real
// scanner.
//
// The configured server is a socket of the test on 127.0.0.1; strangers
// send from 127.0.0.2 (the limits spare the server's host) or, for
// --trusted-only, from other ports of 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "line_rig.h"
#include "net/admit.h"

namespace {

using itest::now_ms;

// A UDP socket on ip with a kernel-chosen port, and the SIP it exchanges
// with the daemon.
struct sip_endpoint {
    int fd = -1;
    std::string ip;
    int port = -1;
    int daemon_port = -1;

    sip_endpoint(const char *address, int to_port) : ip(address), daemon_port(to_port) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~sip_endpoint() {
        if (fd >= 0) close(fd);
    }
    sip_endpoint(const sip_endpoint &) = delete;
    sip_endpoint &operator=(const sip_endpoint &) = delete;

    bool send(const std::string &text) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(daemon_port));
        return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to),
                      sizeof to) == static_cast<ssize_t>(text.size());
    }

    // The next answer within timeout_ms whose status line begins with start
    // and whose CSeq names method; other datagrams are passed over. "" when
    // none came.
    std::string answer(const std::string &start, const std::string &method,
                       int timeout_ms = 10000) const {
        const long end = now_ms() + timeout_ms;
        char buf[65536];
        while (now_ms() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(end - now_ms())) <= 0) return "";
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) continue;
            const std::string text(buf, static_cast<size_t>(n));
            if (text.rfind(start, 0) == 0 &&
                std::regex_search(text, std::regex("\r\nCSeq: *[0-9]+ " + method + "\r\n")))
                return text;
        }
        return "";
    }

    // Whatever waits at the socket now (nothing is waited for).
    std::vector<std::string> pending() const {
        std::vector<std::string> got;
        char buf[65536];
        for (;;) {
            const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0) return got;
            got.emplace_back(buf, static_cast<size_t>(n));
        }
    }

    // A request of a call from here to the line's number 1001; to_tag set
    // for one inside the call's dialog.
    std::string request(const std::string &method, const std::string &call_id, int cseq = 1,
                        const std::string &to_tag = "", const std::string &cseq_method = "") const {
        const std::string here = ip + ":" + std::to_string(port);
        return method + " sip:1001@127.0.0.1:" + std::to_string(daemon_port) + " SIP/2.0\r\n" +
               "Via: SIP/2.0/UDP " + here + ";branch=z9hG4bK-" + call_id + "-" + method +
               std::to_string(cseq) + ";rport\r\n" + "From: <sip:2002@" + ip + ">;tag=f-" +
               call_id + "\r\n" + "To: <sip:1001@127.0.0.1>" +
               (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n" + "Call-ID: " + call_id + "@" +
               ip + "\r\n" + "CSeq: " + std::to_string(cseq) + " " +
               (cseq_method.empty() ? method : cseq_method) + "\r\n" + "Contact: <sip:2002@" +
               here + ">\r\n" + "Max-Forwards: 70\r\n" + "Content-Length: 0\r\n\r\n";
    }
};

// The CANCEL of the INVITE that request() made for call_id, sent from the
// endpoint that sent the INVITE (Via and branch are that INVITE's).
std::string cancel_of(const sip_endpoint &caller, const std::string &call_id) {
    std::string text = caller.request("CANCEL", call_id);
    // The CANCEL carries the INVITE's branch.
    return std::regex_replace(text, std::regex("-CANCEL1;"), "-INVITE1;");
}

std::string header(const std::string &message, const std::string &name) {
    std::smatch m;
    if (!std::regex_search(message, m, std::regex("\r\n" + name + ": *([^\r]*)\r\n"))) return "";
    return m[1];
}

// How many times the daemon's log matches pattern.
long count(const itest::process &daemon, const std::string &pattern) {
    const std::string log = daemon.output();
    const std::regex re(pattern);
    return std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator());
}

class trust : public ::testing::Test {
  protected:
    itest::line_rig rig;
    int port = fxtest::free_udp_port();
    std::unique_ptr<sip_endpoint> server; // the configured registrar, on 127.0.0.1

    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        ASSERT_GT(port, 0);
        server = std::make_unique<sip_endpoint>("127.0.0.1", port);
        ASSERT_GT(server->port, 0);
        sip_endpoint probe("127.0.0.2", port);
        if (probe.port <= 0) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
    }

    // The daemon with line 1001 registering at the test's server (which
    // never answers the REGISTER), named by host, and the media process
    // connected.
    void start(const std::vector<std::string> &more = {}, const std::string &host = "127.0.0.1") {
        ASSERT_TRUE(rig.start_standins()) << rig.story();
        std::vector<std::string> options = {"-s", host + ":" + std::to_string(server->port),
                                            "-u", "1001",
                                            "-l", "1001",
                                            "-p", "secret1001",
                                            "-e", "3600"};
        options.insert(options.end(), more.begin(), more.end());
        ASSERT_TRUE(rig.start_daemon(options, port)) << rig.story();
        ASSERT_TRUE(rig.mg.proc.wait_for("get description", 15000)) << rig.story();
    }

    std::string story() { return rig.story(); }
};

} // namespace

// Six INVITEs that are never cancelled, from one stranger: the first rings,
// the others get 503 with Retry-After, so the waiting slot stays free and
// the server's call still waits (180) instead of getting 486.
TEST_F(trust, a_stranger_holds_one_ringing_call_and_real_calls_still_wait) {
    start();
    if (HasFatalFailure()) return;
    sip_endpoint stranger("127.0.0.2", port);
    ASSERT_TRUE(stranger.send(stranger.request("INVITE", "bomb0")));
    ASSERT_NE(stranger.answer("SIP/2.0 180", "INVITE"), "") << story();
    for (int i = 1; i < 6; ++i) {
        SCOPED_TRACE(i);
        // Another port of the same host is the same source.
        sip_endpoint again("127.0.0.2", port);
        ASSERT_TRUE(again.send(again.request("INVITE", "bomb" + std::to_string(i))));
        const std::string refused = again.answer("SIP/2.0 503", "INVITE");
        ASSERT_NE(refused, "") << story();
        EXPECT_GE(std::atoi(header(refused, "Retry-After").c_str()), 1) << refused;
    }
    EXPECT_EQ(count(rig.daemon, "refused with 503: it has a call ringing or waiting already"), 1)
        << story();

    ASSERT_TRUE(server->send(server->request("INVITE", "real")));
    EXPECT_NE(server->answer("SIP/2.0 180", "INVITE"), "") << story();
}

// Rung and cancelled five times in a row, a stranger's sixth INVITE within
// ten seconds gets 503; the server's own calls are not limited.
TEST_F(trust, a_stranger_starts_at_most_five_calls_in_ten_seconds) {
    start();
    if (HasFatalFailure()) return;
    sip_endpoint stranger("127.0.0.2", port);
    const long began = now_ms();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const std::string id = "ring" + std::to_string(i);
        ASSERT_TRUE(stranger.send(stranger.request("INVITE", id)));
        ASSERT_NE(stranger.answer("SIP/2.0 180", "INVITE"), "") << story();
        ASSERT_TRUE(stranger.send(cancel_of(stranger, id)));
        ASSERT_NE(stranger.answer("SIP/2.0 487", "INVITE"), "") << story();
    }
    const long sixth_at = now_ms();
    ASSERT_TRUE(stranger.send(stranger.request("INVITE", "ring5")));
    const std::string refused = stranger.answer("SIP/2.0 503", "INVITE");
    if (refused.empty() && sixth_at - began >= ADMIT_WINDOW_MS)
        GTEST_SKIP() << "the five calls took more than the window on this machine";
    ASSERT_NE(refused, "") << story();
    const int wait_s = std::atoi(header(refused, "Retry-After").c_str());
    EXPECT_GE(wait_s, 1);
    EXPECT_LE(wait_s, ADMIT_WINDOW_MS / 1000);
    EXPECT_TRUE(rig.daemon.wait_for("refused with 503: it started too many calls", 5000))
        << story();

    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const std::string id = "srv" + std::to_string(i);
        ASSERT_TRUE(server->send(server->request("INVITE", id)));
        ASSERT_NE(server->answer("SIP/2.0 180", "INVITE"), "") << story();
        ASSERT_TRUE(server->send(cancel_of(*server, id)));
        ASSERT_NE(server->answer("SIP/2.0 487", "INVITE"), "") << story();
    }
}

// With --trusted-only a stranger (another port of the server's own host)
// gets no answer to its INVITE or OPTIONS and rings nothing; the server's
// call rings, and a CANCEL of it from anywhere matches its dialog. The
// server is named by its address, or by a name the resolver finds.
class trust_named : public trust, public ::testing::WithParamInterface<const char *> {};

INSTANTIATE_TEST_SUITE_P(server, trust_named, ::testing::Values("127.0.0.1", "localhost"));

TEST_P(trust_named, trusted_only_leaves_strangers_unanswered) {
    start({"--trusted-only"}, GetParam());
    if (HasFatalFailure()) return;
    sip_endpoint stranger("127.0.0.1", port);
    ASSERT_TRUE(stranger.send(stranger.request("INVITE", "scan")));
    ASSERT_TRUE(stranger.send(stranger.request("OPTIONS", "scan-o")));
    // The daemon reads in order: once the server's OPTIONS is answered,
    // the stranger's requests have been handled.
    ASSERT_TRUE(server->send(server->request("OPTIONS", "alive")));
    ASSERT_NE(server->answer("SIP/2.0 200", "OPTIONS"), "") << story();
    EXPECT_TRUE(stranger.pending().empty()) << story();
    EXPECT_EQ(count(rig.daemon, "dropped unanswered: not a configured server"), 1) << story();

    ASSERT_TRUE(server->send(server->request("INVITE", "real")));
    ASSERT_NE(server->answer("SIP/2.0 180", "INVITE"), "") << story();
    sip_endpoint elsewhere("127.0.0.1", port);
    // Its answers follow the Via, the server's.
    ASSERT_TRUE(elsewhere.send(cancel_of(*server, "real")));
    EXPECT_NE(server->answer("SIP/2.0 487", "INVITE"), "") << story();
    EXPECT_EQ(count(rig.daemon, "dropped unanswered: not a configured server"), 1) << story();
}

// Peer-to-peer mode without a server has nobody to trust: refused at start.
TEST_F(trust, trusted_only_is_refused_in_peer_to_peer_mode_without_a_server) {
    ASSERT_TRUE(rig.start_standins()) << rig.story();
    ASSERT_TRUE(rig.start_daemon({"--p2p", "--trusted-only", "-u", "1001"}, port)) << story();
    const int status = rig.daemon.wait_exit(15000);
    EXPECT_GT(status, 0) << story();
    EXPECT_TRUE(rig.daemon.wait_for("--trusted-only needs a configured SIP server", 1000))
        << story();
}

// SIPVicious's extension scanner, INVITE method, over the numbers around the
// line's: with --trusted-only it finds nothing and rings nothing.
TEST_F(trust, svwar_finds_nothing_with_trusted_only) {
    if (system("command -v svwar >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "svwar (Debian package sipvicious) is not installed";
    start({"--trusted-only"});
    if (HasFatalFailure()) return;
    itest::process scanner;
    const std::string log = rig.dir / "svwar.log";
    rig.show_in_story("svwar", log);
    ASSERT_TRUE(scanner.start(
        {"svwar", "-m", "INVITE", "-e", "1000-1003", "-p", std::to_string(port), "127.0.0.1"}, log,
        "", {"HOME=" + rig.dir.path}));
    ASSERT_GE(scanner.wait_exit(60000), 0) << story();
    EXPECT_GE(count(rig.daemon, "dropped unanswered: not a configured server"), 1) << story();
    EXPECT_EQ(count(rig.daemon, itest::sent("SIP/2.0 180", "INVITE")), 0) << story();
    EXPECT_FALSE(std::regex_search(itest::read_file(log), std::regex("\\| *1001 *\\|"))) << story();
}
