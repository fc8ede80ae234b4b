// What peers write reaches the line's UI cleaned: a caller's display name
// and a MESSAGE's text with terminal escapes, bells, right-to-left
// overrides and ill-formed UTF-8, sent as hand-made datagrams to the real
// daemon, arrive at the line's UI socket with those replaced.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <vector>

#include "daemon.h"

#include "../common/udp_peers.h"

namespace {

using itest::process;
using itest::temp_dir;
using itest::ui_peer;

using fxtest::free_udp_port;
using fxtest::silent_udp_peer;

const std::string R = "\xEF\xBF\xBD"; // U+FFFD
const std::string RLO = "\xE2\x80\xAE";

std::string times(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// The daemon with one line registered at a registrar the test plays, its
// media stand-in and a UI socket the test reads; a UDP peer that sends it
// requests.
class remote_text : public ::testing::Test {
  protected:
    temp_dir dir;
    silent_udp_peer registrar;
    silent_udp_peer peer;
    process mg;
    process daemon;
    std::unique_ptr<ui_peer> ui;
    int sip_port = -1;

    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        ASSERT_FALSE(dir.path.empty());
        ASSERT_GT(registrar.port, 0);
        ASSERT_GT(peer.port, 0);
        ASSERT_TRUE(mg.start({FXSIPD_MGSIM, dir / "mg0"}, dir / "mgsim.log"));
        ASSERT_TRUE(mg.wait_for("listening .*mg0")) << mg.output();
        ui = std::make_unique<ui_peer>(dir / ".ippui0");
        ASSERT_GE(ui->fd, 0);
        sip_port = free_udp_port();
        ASSERT_GT(sip_port, 0);
        ASSERT_TRUE(daemon.start({FXSIPD_BIN, "-s", registrar.address(), "-u", "1001", "--lport",
                                  std::to_string(sip_port), "--mg", "/tmp/mg%d"},
                                 dir / "fxsipd.log", dir.path));
        expect_message("RSIP"); // greeted: the daemon listens
        answer_register();
        expect_message(std::string("SVRD0") + '\0');
        // The line reaches its media process a second after the start.
        ASSERT_TRUE(mg.wait_for("get description", 15000)) << mg.output();
    }

    // The registrar grants the daemon's first REGISTER an hour.
    void answer_register() {
        pollfd pfd{registrar.fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 10000), 1) << daemon.output();
        char buf[4096];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(registrar.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        ASSERT_GT(n, 0);
        const std::string req(buf, static_cast<size_t>(n));
        ASSERT_EQ(req.rfind("REGISTER ", 0), 0u) << req;
        std::string ok = "SIP/2.0 200 OK\r\n";
        for (const char *name : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"}) {
            const size_t at = req.find(std::string("\r\n") + name);
            ASSERT_NE(at, std::string::npos) << req;
            ok += req.substr(at + 2, req.find("\r\n", at + 2) - at);
        }
        const size_t contact = req.find("\r\nContact: <");
        ASSERT_NE(contact, std::string::npos) << req;
        ok += req.substr(contact + 2, req.find('>', contact) - contact - 1) + ";expires=3600\r\n";
        ok += "Content-Length: 0\r\n\r\n";
        ASSERT_EQ(
            sendto(registrar.fd, ok.data(), ok.size(), 0, reinterpret_cast<sockaddr *>(&from), len),
            static_cast<ssize_t>(ok.size()));
    }

    void send_sip(const std::string &text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(sip_port));
        ASSERT_EQ(sendto(peer.fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof to),
                  static_cast<ssize_t>(text.size()));
    }

    // A request from the peer to 1001; headers after the start line's
    // own, each ending in CRLF.
    std::string request(const std::string &method, const std::string &from,
                        const std::string &extra, const std::string &body) const {
        const std::string here = "127.0.0.1:" + std::to_string(peer.port);
        const std::string there = "127.0.0.1:" + std::to_string(sip_port);
        return method + " sip:1001@" + there + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP " + here +
               ";branch=z9hG4bK" + method + "7\r\n" + "Max-Forwards: 70\r\n" + "From: " + from +
               " <sip:6666@" + here + ">;tag=p1\r\n" + "To: <sip:1001@" + there + ">\r\n" +
               "Call-ID: " + method + "-hostile@" + here + "\r\n" + "CSeq: 1 " + method + "\r\n" +
               "Contact: <sip:6666@" + here + ">\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // Takes the line's messages until one equals expected (its NUL
    // included); the ones before it are passed over.
    void expect_message(const std::string &expected, int timeout_ms = 10000) {
        std::string all;
        const long end = itest::now_ms() + timeout_ms;
        std::string d;
        while (itest::now_ms() < end) {
            if (!ui->recv(d, static_cast<int>(end - itest::now_ms()))) break;
            if (d == expected) return;
            all += "[" + d + "] ";
        }
        FAIL() << "waited for [" << expected << "], got " << all << "\n" << daemon.output();
    }
};

} // namespace

TEST_F(remote_text, a_hostile_display_name_rings_the_line_cleaned) {
    const std::string sdp = "v=0\r\n"
                            "o=- 1 1 IN IP4 127.0.0.1\r\n"
                            "s=-\r\n"
                            "c=IN IP4 127.0.0.1\r\n"
                            "t=0 0\r\n"
                            "m=audio 40000 RTP/AVP 0\r\n"
                            "a=rtpmap:0 PCMU/8000\r\n";
    const std::string name = "\x1b[2J\a" + times(RLO, 20) + "Mallory\xC0\xAF\x7f";
    send_sip(request("INVITE", "\"" + name + "\"", "Content-Type: application/sdp\r\n", sdp));
    expect_message("ci(6666," + R + "[2J" + R + times(R, 20) + "Mallory" + R + R + R + ")" +
                   std::string(1, '\0'));
    EXPECT_TRUE(daemon.running());
}

TEST_F(remote_text, a_hostile_message_reaches_the_line_cleaned) {
    const std::string text = "pay\x1b[8m\a now" + RLO +
                             "\xC2\x9B"
                             "2J\xED\xA0\x80\r\nbye";
    send_sip(request("MESSAGE", "\"x\"", "Content-Type: text/plain\r\n", text));
    expect_message("MSG 6666 0 pay" + R + "[8m" + R + " now" + R + R + "2J" + R + R + R + " bye" +
                   std::string(1, '\0'));
    EXPECT_TRUE(daemon.running());
}
