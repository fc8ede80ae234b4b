// A runaway UI process at the real daemon: line 0's UI sends hook changes,
// digits, hook-flashes, hold, transfer, log-outs, log-ins and messages
// (some of 64 KB) as fast as the daemon takes them, and reads what comes
// back as fast as it comes. The provider is a hand-made UDP registrar and
// callee here in the test that answers every request and counts what
// arrives. The provider must see the line's requests at a human pace at
// most, the daemon's resident memory must come back to where it was, and
// the line must then place and take a call as usual.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line_rig.h"
#include "sip/pace.h"

#include "../common/udp_peers.h"

namespace {

#ifdef __SANITIZE_ADDRESS__
// The sanitizer keeps freed memory in quarantine (256 MB) on purpose: the
// resident memory says nothing there.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
constexpr long RSS_SLACK_KB = 1024;

using itest::now_ms;
using itest::process;
using itest::temp_dir;
using itest::ui_peer;

// The value of header name (the whole line after the colon), or "".
std::string header(const std::string &msg, const std::string &name) {
    const size_t pos = msg.find("\r\n" + name + ":");
    if (pos == std::string::npos) return "";
    const size_t start = msg.find_first_not_of(' ', pos + name.size() + 3);
    return msg.substr(start, msg.find("\r\n", start) - start);
}

// A provider on 127.0.0.1: rings and answers each INVITE at once, answers
// every other request (REGISTER, MESSAGE, NOTIFY, REFER, BYE, CANCEL) with
// 200, and can call the daemon. Every request is kept with the time it came.
class provider {
  public:
    fxtest::silent_udp_peer sock;
    int daemon_port = 0;

    struct arrival {
        long ms;
        std::string method;
    };

    provider() {
        if (sock.port > 0) reader_ = std::thread([this] { run(); });
    }
    ~provider() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }

    std::vector<arrival> arrivals() {
        std::lock_guard<std::mutex> g(m_);
        return arrivals_;
    }
    std::vector<std::string> answers() {
        std::lock_guard<std::mutex> g(m_);
        return answers_;
    }
    int count(const std::string &method) {
        int n = 0;
        for (const arrival &a : arrivals())
            n += a.method == method;
        return n;
    }
    // Waits until count(method) exceeds before.
    bool wait_request(const std::string &method, int before, int timeout_ms = 15000) {
        const long end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            if (count(method) > before) return true;
            usleep(20000);
        }
        return false;
    }
    // Waits for an answer to our own INVITE whose start line begins so.
    bool wait_answer(const std::string &start, int timeout_ms = 15000) {
        const long end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            for (const std::string &a : answers())
                if (a.rfind(start, 0) == 0) return true;
            usleep(20000);
        }
        return false;
    }

    // An INVITE from the provider to the daemon's account 1001.
    void call_in() {
        {
            std::lock_guard<std::mutex> g(m_);
            answers_.clear();
        }
        const std::string here = "127.0.0.1:" + std::to_string(sock.port);
        const std::string sdp = "v=0\r\no=p 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                                "t=0 0\r\nm=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
        const std::string n = std::to_string(++calls_in_);
        in_call_head_ = "Via: SIP/2.0/UDP " + here + ";branch=z9hG4bKin" + n +
                        "\r\nFrom: <sip:2000@127.0.0.1>;tag=in" + n +
                        "\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: incall" + n + "@127.0.0.1\r\n";
        send("INVITE sip:1001@127.0.0.1:" + std::to_string(daemon_port) + " SIP/2.0\r\n" +
             in_call_head_ + "CSeq: 1 INVITE\r\nContact: <sip:2000@" + here +
             ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
             std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    }

  private:
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<arrival> arrivals_;
    std::vector<std::string> answers_;
    std::string in_call_head_;
    int tag_ = 0;
    int calls_in_ = 0;

    void send(const std::string &text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(daemon_port));
        (void)sendto(sock.fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to);
    }

    void answer(const std::string &req, const std::string &status, const std::string &extra = "",
                const std::string &body = "") {
        std::string to = header(req, "To");
        if (to.find(";tag=") == std::string::npos) to += ";tag=p" + std::to_string(++tag_);
        std::string text = "SIP/2.0 " + status + "\r\nVia: " + header(req, "Via") +
                           "\r\nFrom: " + header(req, "From") + "\r\nTo: " + to +
                           "\r\nCall-ID: " + header(req, "Call-ID") +
                           "\r\nCSeq: " + header(req, "CSeq") + "\r\n" + extra +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        send(text);
    }

    void handle(const std::string &msg) {
        const std::string here = "127.0.0.1:" + std::to_string(sock.port);
        if (msg.rfind("SIP/2.0 ", 0) == 0) { // an answer to our own INVITE
            {
                std::lock_guard<std::mutex> g(m_);
                answers_.push_back(msg);
            }
            if (msg.rfind("SIP/2.0 200", 0) == 0 &&
                header(msg, "CSeq").find("INVITE") != std::string::npos)
                send("ACK sip:1001@127.0.0.1:" + std::to_string(daemon_port) + " SIP/2.0\r\n" +
                     "Via: SIP/2.0/UDP " + here + ";branch=z9hG4bKack" + std::to_string(++tag_) +
                     "\r\nFrom: " + header(msg, "From") + "\r\nTo: " + header(msg, "To") +
                     "\r\nCall-ID: " + header(msg, "Call-ID") +
                     "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const std::string method = msg.substr(0, msg.find(' '));
        {
            std::lock_guard<std::mutex> g(m_);
            arrivals_.push_back({now_ms(), method});
        }
        if (method == "ACK") return;
        if (method == "REGISTER") {
            answer(msg, "200 OK", "Contact: " + header(msg, "Contact") + "\r\n");
        } else if (method == "INVITE") {
            const bool reinvite = header(msg, "To").find(";tag=") != std::string::npos;
            const std::string contact = "Contact: <sip:2000@" + here + ">\r\n";
            const std::string sdp = "v=0\r\no=p 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 "
                                    "127.0.0.1\r\nt=0 0\r\nm=audio 40002 RTP/AVP 0\r\n"
                                    "a=rtpmap:0 PCMU/8000\r\n";
            std::string req = msg;
            if (!reinvite) {
                // One tag for the 180 and the 200 of this call.
                const size_t to = req.find("\r\nTo:");
                const size_t eol = req.find("\r\n", to + 2);
                req.insert(eol, ";tag=c" + std::to_string(++tag_));
                answer(req, "180 Ringing", contact);
            }
            answer(req, "200 OK", contact + "Content-Type: application/sdp\r\n", sdp);
        } else {
            answer(msg, "200 OK");
        }
    }

    void run() {
        std::vector<char> buf(65536);
        while (!stop_) {
            pollfd p{sock.fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(sock.fd, buf.data(), buf.size(), 0);
            if (n > 0) handle(std::string(buf.data(), static_cast<size_t>(n)));
        }
    }
};

// VmRSS of pid in kB, or -1.
long rss_kb(pid_t pid) {
    const std::string status = itest::read_file("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

class uiflood : public ::testing::Test {
  protected:
    temp_dir dir;
    provider prov;
    process mg;
    process daemon;
    std::unique_ptr<ui_peer> ui;
    int port = 0;

    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        ASSERT_FALSE(dir.path.empty());
        ASSERT_GT(prov.sock.port, 0);
        ASSERT_TRUE(mg.start({FXSIPD_MGSIM, dir / "mg0"}, dir / "mgsim.log"));
        ASSERT_TRUE(mg.wait_for("listening .*mg0")) << mg.output();
        ui = std::make_unique<ui_peer>(dir / ".ippui0");
        ASSERT_GE(ui->fd, 0);
        port = fxtest::free_udp_port();
        prov.daemon_port = port;
        ASSERT_TRUE(daemon.start({FXSIPD_BIN, "-s", "127.0.0.1:" + std::to_string(prov.sock.port),
                                  "-u", "1001", "--lport", std::to_string(port)},
                                 dir / "fxsipd.log", dir.path));
        ASSERT_TRUE(prov.wait_request("REGISTER", 0)) << daemon.output();
        ASSERT_TRUE(mg.wait_for("get description", 15000)) << daemon.output();
    }

    std::string daemon_ui() const { return dir / ".ippui_cli0"; }
    void say(const std::string &text) { ASSERT_TRUE(ui->send_to(daemon_ui(), text)); }

    // A call placed from the line and one taken by it, each up and ended.
    void calls_work() {
        const int invites = prov.count("INVITE");
        const int acks = prov.count("ACK");
        const int byes = prov.count("BYE");
        say("hd");
        say("2000");
        ASSERT_TRUE(prov.wait_request("INVITE", invites)) << daemon.output();
        ASSERT_TRUE(prov.wait_request("ACK", acks)) << daemon.output();
        say("hu");
        ASSERT_TRUE(prov.wait_request("BYE", byes)) << daemon.output();
        prov.call_in();
        ASSERT_TRUE(prov.wait_answer("SIP/2.0 180")) << daemon.output();
        say("hd");
        ASSERT_TRUE(prov.wait_answer("SIP/2.0 200")) << daemon.output();
        say("hu");
        ASSERT_TRUE(prov.wait_request("BYE", byes + 1)) << daemon.output();
    }
};

TEST_F(uiflood, runaway_ui_keeps_memory_and_the_provider_at_a_human_pace) {
    // The UI reads everything the daemon sends, as linesim does.
    std::atomic<bool> reading{true};
    std::atomic<long> ui_messages{0};
    std::thread reader([&] {
        std::string d;
        while (reading)
            if (ui->recv(d, 50)) ++ui_messages;
    });
    struct reader_join {
        std::atomic<bool> &flag;
        std::thread &t;
        ~reader_join() {
            flag = false;
            t.join();
        }
    } join{reading, reader};

    // Warms up what a call allocates, and the fixed buffers that a 64 KB
    // command fills (the datagram buffer, the log's).
    calls_work();
    say("MSG 2000\n" + std::string(65000, 'w'));
    ASSERT_TRUE(prov.wait_request("MESSAGE", 0)) << daemon.output();
    ASSERT_FALSE(HasFatalFailure());
    const pid_t pid = daemon.pid; // the wrapper execs the daemon
    long before = -1;
    {
        // Settled: two readings a second apart agree within 64 kB.
        long last = rss_kb(pid);
        for (int i = 0; i < 20; ++i) {
            usleep(500000);
            const long now = rss_kb(pid);
            if (std::labs(now - last) < 64) break;
            last = now;
        }
        before = rss_kb(pid);
    }
    ASSERT_GT(before, 0);

    const std::string big_msg = "MSG 2000\n" + std::string(65000, 'm');
    const std::vector<std::string> mix = {"hd",        "2000", ":hold", ":hold", "hf",
                                          ":transfer", "2001", "hf",    "hu",    "MSG 2000\nhello",
                                          "hd",        "hu",   "2000",  "hf1",   "NTF 2000 42",
                                          "hd",        "3",    "hu",    big_msg, ":logout",
                                          ":login"};
    timeval tv{0, 200000}; // a daemon that stops reading ends the flood, not the test
    ASSERT_EQ(setsockopt(ui->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), 0);
    const long flood_start = now_ms();
    const long flood_ms = 3000;
    long sent = 0, big = 0;
    while (now_ms() - flood_start < flood_ms) {
        const std::string &c = mix[static_cast<size_t>(sent) % mix.size()];
        if (ui->send_to(daemon_ui(), c)) {
            ++sent;
            big += c.size() > 1000;
        }
    }
    const long flood_end = now_ms();
    say("hu");
    std::fprintf(stderr, "flood: %ld commands (%ld of 64 KB) in %ld ms, %ld UI messages back\n",
                 sent, big, flood_end - flood_start, ui_messages.load());
    ASSERT_TRUE(daemon.running()) << daemon.output();
    EXPECT_GT(sent, 2000) << "the daemon took too few commands for a flood";

    // At a human pace: a burst and a second's worth in any second, a few
    // more for the BYEs of answers that crossed a CANCEL, and not more than
    // the rate over the whole flood.
    usleep(2000000);
    say(":login"); // should the flood have ended logged out; the pace has room again
    std::vector<long> times;
    std::map<std::string, int> by_method;
    for (const provider::arrival &a : prov.arrivals()) {
        if (a.ms < flood_start || a.method == "ACK") continue;
        times.push_back(a.ms);
        ++by_method[a.method];
    }
    std::string counts;
    for (const auto &[m, n] : by_method)
        counts += m + " " + std::to_string(n) + " ";
    std::fprintf(stderr, "provider: %zu requests: %s\n", times.size(), counts.c_str());
    size_t busiest = 0; // the most requests within one second
    for (size_t i = 0, j = 0; i < times.size(); ++i) {
        while (times[i] - times[j] >= 1000)
            ++j;
        busiest = std::max(busiest, i - j + 1);
    }
    EXPECT_LE(busiest, static_cast<size_t>(LINE_PACE_BURST + LINE_PACE_PER_SECOND + 5)) << counts;
    EXPECT_LE(static_cast<long>(times.size()),
              LINE_PACE_PER_SECOND * (now_ms() - flood_start) / 1000 + LINE_PACE_BURST + 5)
        << counts;
    const std::string log = daemon.output();
    const int refusals = itest::count_matches(log, "UI requests refused");
    EXPECT_GE(refusals, 1) << itest::plain(log.substr(log.size() > 8000 ? log.size() - 8000 : 0));
    EXPECT_LE(refusals, 2 * (now_ms() - flood_start) / 1000 + 4);

    // Back within 1 MB once the daemon has settled: the transactions of the
    // requests that went out wait out their timers (up to 32 s).
    long after = rss_kb(pid);
    const long end = flood_end + 70000;
    while (
        !SANITIZED && now_ms() < end &&
        (after > before + RSS_SLACK_KB || (now_ms() < flood_end + 35000 && after > before + 256))) {
        usleep(500000);
        after = rss_kb(pid);
    }
    std::fprintf(stderr, "resident: %ld kB before, %ld kB after\n", before, after);
    if (!SANITIZED) {
        EXPECT_LE(after, before + RSS_SLACK_KB);
    }

    calls_work();
}

} // namespace
