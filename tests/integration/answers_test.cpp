// Every request the real daemon receives gets one final answer, the way
// RFC 3261 asks, whatever its method: hand-made requests from a stranger on
// the loopback, each followed by an OPTIONS that shows the daemon still
// serves and that no second answer to the request came before it. The
// account's server is a socket that never answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "line_rig.h"

namespace {

using itest::now_ms;

// The methods the daemon answers: nothing it leaves unanswered or refuses.
constexpr char ALLOWED[] = "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, MESSAGE, INFO";

// One received answer: its status and the headers the tests read.
struct answer {
    int status = 0;
    std::string text;

    // The value of the first header named name (case ignored), or nullopt.
    std::optional<std::string> header(const std::string &name) const {
        size_t at = text.find("\r\n");
        while (at != std::string::npos && at + 2 < text.size()) {
            const size_t start = at + 2;
            const size_t end = text.find("\r\n", start);
            const std::string line = text.substr(start, end - start);
            if (line.empty()) break;
            const size_t colon = line.find(':');
            if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
                const size_t value = line.find_first_not_of(' ', colon + 1);
                return value == std::string::npos ? std::string() : line.substr(value);
            }
            at = end;
        }
        return std::nullopt;
    }
};

// A request as a stranger writes it; the text fields fill its variable parts.
struct request_form {
    std::string method;
    std::string cseq = "1";
    std::string to_tag;  // empty: outside any dialog
    std::string headers; // more header lines, each with its CRLF
    std::string body;    // Content-Length is its size unless length is set
    std::optional<std::string> length;
    std::string uri; // the Request-URI; empty: sip:1001 at the daemon
    std::string via; // the top Via's sent-by and parameters; empty: this socket's, with rport
    std::string version = "SIP/2.0";
};

// r with its Request-URI or top Via replaced.
request_form with_uri(request_form r, std::string uri) {
    r.uri = std::move(uri);
    return r;
}
request_form with_via(request_form r, std::string via) {
    r.via = std::move(via);
    return r;
}
request_form with_version(request_form r, std::string version) {
    r.version = std::move(version);
    return r;
}

request_form form(std::string method, std::string cseq = "1", std::string to_tag = "",
                  std::string headers = "", std::string body = "",
                  std::optional<std::string> length = std::nullopt) {
    return request_form{std::move(method),
                        std::move(cseq),
                        std::move(to_tag),
                        std::move(headers),
                        std::move(body),
                        std::move(length),
                        "",
                        "",
                        "SIP/2.0"};
}

class answers : public ::testing::Test {
  protected:
    itest::line_rig rig;
    fxtest::silent_udp_peer server; // the account's server, which never answers
    int fd = -1;                    // this test's SIP socket
    int port = 0;
    int sent = 0; // requests sent: each has its own Call-ID and branch

    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
        port = ntohs(a.sin_port);
        ASSERT_TRUE(rig.start_standins()) << rig.story();
        ASSERT_TRUE(rig.start_daemon(
            {"-s", server.address(), "-u", "1001", "-l", "1001", "-p", "secret1001", "-e", "3600"},
            fxtest::free_udp_port()))
            << rig.story();
        // Serving once an OPTIONS is answered.
        bool up = false;
        for (const long end = now_ms() + 20000; !up && now_ms() < end;)
            up = probe(200).has_value();
        ASSERT_TRUE(up) << rig.story();
    }
    void TearDown() override {
        if (fd >= 0) close(fd);
    }

    std::string call_id(int n) const { return "answers-" + std::to_string(n) + "@127.0.0.1"; }

    // Sends r as request number n (its Call-ID, branch and From tag).
    void send_request(const request_form &r, int n) {
        const std::string here = "127.0.0.1:" + std::to_string(port);
        const std::string there = "127.0.0.1:" + std::to_string(rig.sip_port);
        const std::string id = std::to_string(n);
        const std::string uri = r.uri.empty() ? "sip:1001@" + there : r.uri;
        const std::string via = r.via.empty() ? here + ";rport" : r.via;
        std::string text = r.method + " " + uri + " " + r.version + "\r\n" + "Via: SIP/2.0/UDP " +
                           via + ";branch=z9hG4bK-answers-" + id + "\r\n" + "From: <sip:2001@" +
                           here + ">;tag=from-" + id + "\r\n" + "To: <sip:1001@" + there + ">" +
                           (r.to_tag.empty() ? "" : ";tag=" + r.to_tag) + "\r\n" +
                           "Call-ID: " + call_id(n) + "\r\n" + "CSeq: " + r.cseq + " " + r.method +
                           "\r\n" + "Contact: <sip:2001@" + here + ">\r\nMax-Forwards: 70\r\n" +
                           r.headers +
                           "Content-Length: " + r.length.value_or(std::to_string(r.body.size())) +
                           "\r\n\r\n" + r.body;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(rig.sip_port));
        ASSERT_EQ(
            sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
            static_cast<ssize_t>(text.size()));
    }

    // The next final answer with the Call-ID of request n; final answers to
    // others are counted in *others. nullopt after timeout_ms.
    std::optional<answer> answer_to(int n, int timeout_ms, int *others = nullptr,
                                    int lowest = 200) {
        const long end = now_ms() + timeout_ms;
        char buf[65536];
        while (now_ms() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(end - now_ms())) <= 0) break;
            const ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) continue;
            answer a;
            a.text.assign(buf, static_cast<size_t>(got));
            if (a.text.rfind("SIP/2.0 ", 0) != 0) continue;
            a.status = std::atoi(a.text.c_str() + 8);
            if (a.status < lowest) continue; // provisional
            if (a.header("Call-ID") == call_id(n)) return a;
            if (others) ++*others;
        }
        return std::nullopt;
    }

    // An OPTIONS to the account answered with status: the answer, after
    // every other answer that came before it (counted in *before).
    std::optional<answer> probe(int status, int *before = nullptr) {
        const int n = ++sent;
        send_request(form("OPTIONS"), n);
        std::optional<answer> a = answer_to(n, 2000, before);
        if (!a || a->status != status) return std::nullopt;
        return a;
    }
};

} // namespace

TEST_F(answers, every_request_gets_one_final_answer) {
    struct row {
        const char *name;
        request_form request;
        int status;
        const char *header = nullptr; // one header of the answer, and its value
        const char *value = nullptr;
    };
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                            "t=0 0\r\nm=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    const std::string sdp_type = "Content-Type: application/sdp\r\n";
    const std::string sipfrag = "SIP/2.0 200 OK\r\n";
    const row rows[] = {
        {"UPDATE in a dialog that does not exist", form("UPDATE", "2", "gone"), 481},
        {"UPDATE outside any dialog", form("UPDATE"), 481},
        {"PRACK in a dialog that does not exist",
         form("PRACK", "2", "gone", "RAck: 1 1 INVITE\r\n"), 481},
        {"SUBSCRIBE", form("SUBSCRIBE", "1", "", "Event: presence\r\nExpires: 3600\r\n"), 489},
        {"SUBSCRIBE that unsubscribes",
         form("SUBSCRIBE", "1", "", "Event: message-summary\r\nExpires: 0\r\n"), 489},
        {"SUBSCRIBE refreshing no subscription",
         form("SUBSCRIBE", "5", "gone", "Event: presence\r\nExpires: 600\r\n"), 481},
        {"REGISTER", form("REGISTER", "1", "", "Expires: 3600\r\n"), 405},
        {"PUBLISH", form("PUBLISH", "1", "", "Event: presence\r\nExpires: 60\r\n"), 405},
        {"a method of no standard", form("FROBNICATE"), 501},
        {"NOTIFY refer from a stranger",
         form("NOTIFY", "1", "",
              "Event: refer\r\nSubscription-State: active\r\n"
              "Content-Type: message/sipfrag\r\n",
              sipfrag),
         481},
        {"NOTIFY refer in a dialog that does not exist",
         form("NOTIFY", "3", "gone",
              "Event: refer;id=7\r\nSubscription-State: terminated\r\n"
              "Content-Type: message/sipfrag\r\n",
              sipfrag),
         481},
        {"NOTIFY of a package not served", form("NOTIFY", "1", "", "Event: presence\r\n"), 489},
        {"NOTIFY without Event", form("NOTIFY"), 489},
        {"unsolicited message-summary NOTIFY",
         form("NOTIFY", "1", "",
              "Event: message-summary\r\n"
              "Content-Type: application/simple-message-summary\r\n",
              "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/0)\r\n"),
         200},
        {"the largest CSeq", form("OPTIONS", "2147483647"), 200},
        {"CSeq 2^31", form("OPTIONS", "2147483648"), 400},
        {"CSeq beyond 64 bits", form("OPTIONS", "18446744073709551617"), 400},
        {"INVITE with CSeq 2^32", form("INVITE", "4294967296"), 400},
        {"BYE with CSeq 2^31", form("BYE", "2147483648", "gone"), 400},
        {"negative Content-Length", form("OPTIONS", "1", "", "", "", "-5"), 400},
        {"MESSAGE with a negative Content-Length",
         form("MESSAGE", "1", "", "Content-Type: text/plain\r\n", "hi", "-1"), 400},
        // Answered at the sender whatever its Via names.
        {"OPTIONS whose Via names another host", with_via(form("OPTIONS"), "192.0.2.1:5999;rport"),
         200},
        {"OPTIONS whose Via names another port", with_via(form("OPTIONS"), "127.0.0.1:9;rport"),
         200},
        {"BYE whose Via names another host", with_via(form("BYE", "2", "gone"), "192.0.2.1;rport"),
         481},
        {"OPTIONS to the device's address",
         with_uri(form("OPTIONS"), "sip:127.0.0.1:" + std::to_string(rig.sip_port)), 200},
        // What a user agent refuses before a line sees it.
        {"INVITE requiring 100rel", form("INVITE", "1", "", "Require: 100rel\r\n" + sdp_type, sdp),
         420, "Unsupported", "100rel"},
        {"OPTIONS requiring replaces and an unknown extension",
         form("OPTIONS", "1", "", "Require: replaces, x-frob\r\n"), 420, "Unsupported", "x-frob"},
        {"INVITE of SIP/3.0", with_version(form("INVITE", "1", "", sdp_type, sdp), "SIP/3.0"), 505},
        {"OPTIONS of SIP/1.0", with_version(form("OPTIONS"), "SIP/1.0"), 505},
        {"INVITE to a tel URI", with_uri(form("INVITE", "1", "", sdp_type, sdp), "tel:+15551001"),
         416},
        {"OPTIONS to a mailto URI", with_uri(form("OPTIONS"), "mailto:a@example.com"), 416},
        {"INVITE with a text body",
         form("INVITE", "1", "", "Content-Type: text/plain\r\n", "hello"), 415, "Accept",
         "application/sdp"},
        {"INVITE with a multipart body",
         form("INVITE", "1", "", "Content-Type: multipart/mixed;boundary=b\r\n",
              "--b\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b--\r\n"),
         415, "Accept", "application/sdp"},
        {"INVITE accepting no SDP",
         form("INVITE", "1", "", "Accept: text/plain\r\n" + sdp_type, sdp), 406},
        {"INVITE in a dialog that does not exist", form("INVITE", "2", "gone", sdp_type, sdp), 481},
    };
    // A peer at a normal pace: a request and its probe every 100 ms keep the
    // daemon's log inside its budget for received datagrams, so every line
    // the check below counts is written.
    const long t0 = itest::now_ms();
    long row_number = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        while (itest::now_ms() < t0 + 100 * row_number)
            usleep(1000);
        ++row_number;
        const int n = ++sent;
        send_request(r.request, n);
        const std::optional<answer> got = answer_to(n, 5000);
        if (!got) {
            ADD_FAILURE() << "no answer";
        } else {
            EXPECT_EQ(got->status, r.status) << got->text;
            if (r.header) {
                EXPECT_EQ(got->header(r.header), r.value) << got->text;
            }
            if (r.status == 405 || r.status == 501) {
                EXPECT_EQ(got->header("Allow"), ALLOWED) << got->text;
            }
        }
        if (got && r.request.method == "INVITE") {
            request_form ack = r.request;
            ack.method = "ACK";
            const std::string to = got->header("To").value_or("");
            if (const size_t tag = to.find(";tag="); tag != std::string::npos)
                ack.to_tag = to.substr(tag + 5);
            send_request(ack, n);
        }
        // The answer came once: nothing more for the request before the
        // daemon answers the next one.
        int repeated = 0;
        const std::optional<answer> options = probe(200, &repeated);
        ASSERT_TRUE(options) << "no 200 to OPTIONS after it" << rig.story();
        EXPECT_EQ(repeated, 0) << rig.story();
        EXPECT_EQ(options->header("Allow"), ALLOWED);
    }
    // Each malformed one named in the log.
    int malformed = 0;
    for (const row &r : rows)
        malformed += r.status == 400;
    EXPECT_EQ(itest::count_matches(rig.daemon.output(),
                                   "request with a CSeq or Content-Length out of range: 400"),
              malformed);
    EXPECT_TRUE(rig.daemon.running());
}

TEST_F(answers, the_top_via_learns_the_source) {
    struct row {
        const char *via;
        bool received; // the source address is added
    };
    constexpr row rows[] = {{"192.0.2.1:5999;rport", true}, {"127.0.0.1:9;rport", false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.via);
        const int n = ++sent;
        send_request(with_via(form("OPTIONS"), r.via), n);
        const std::optional<answer> got = answer_to(n, 5000);
        ASSERT_TRUE(got) << rig.story();
        const std::string via = got->header("Via").value_or("");
        EXPECT_NE(via.find(";rport=" + std::to_string(port)), std::string::npos) << via;
        EXPECT_EQ(via.find(";received=127.0.0.1") != std::string::npos, r.received) << via;
    }
}

// A person dialling the device's address rings the line.
TEST_F(answers, an_invite_without_a_user_rings_the_line) {
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                            "t=0 0\r\nm=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    const int n = ++sent;
    send_request(with_uri(form("INVITE", "1", "", "Content-Type: application/sdp\r\n", sdp),
                          "sip:127.0.0.1:" + std::to_string(rig.sip_port)),
                 n);
    const std::optional<answer> got = answer_to(n, 5000, nullptr, 101);
    ASSERT_TRUE(got) << rig.story();
    EXPECT_EQ(got->status, 180) << got->text;
}
