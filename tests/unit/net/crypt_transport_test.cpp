// The signalling ciphers in the real transport: what the phone queues on
// its SIP socket reaches a UDP peer scrambled with the scheme that is on,
// and what the peer scrambles reaches the SIP stack; the datagrams the
// transport must drop are dropped with a log line.

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "crypt_fixture.h"
#include "model/alias.h"
#include "model/contact.h"
#include "model/group.h"
#include "net/crypt/avscrypt.h"
#include "net/crypt/et263_encrypt.h"
#include "net/crypt/fast_crypt.h"
#include "net/crypt/n2c_crypt.h"
#include "net/crypt/rc4_crypt.h"
#include "net/crypt/voscrypt.h"
#include "transport_fixture.h"

using namespace transport_test;
using namespace crypt_test;

namespace {

// The flags that switch a scheme on are globals that outlive a test, so crypt_reset runs at both
// ends: after the base SetUp and before the base TearDown. A flag left on would change what the
// next test sees on the wire.
class crypt_transport : public transport_fixture {
  public:
    void SetUp() override {
        transport_fixture::SetUp();
        crypt_reset();
        // The account 1001 of vos-crypt.
        group *g = group_create(&app.ph);
        ASSERT_TRUE(g);
        ASSERT_EQ(klist_push(&app.ph.groups, g), 0);
        alias *a = alias_create(g);
        ASSERT_TRUE(a);
        ASSERT_EQ(klist_push_back(&g->aliases, a), 0);
        contact *c = contact_create(a);
        ASSERT_TRUE(c);
        // The digits match the user part in options_from_1001. The peer side of vos-crypt uses
        // test_password while the phone side depends on this contact, so a round trip works only
        // if both stand for the same password.
        c->dial_digits = "1001";
        c->password = secret("secret1001");
        ASSERT_EQ(klist_push_back(&a->contacts, c), 0);
    }
    void TearDown() override {
        crypt_reset();
        transport_fixture::TearDown();
    }

    // Queues text on the SIP socket to the peer and returns what the peer got.
    std::string phone_sends(const std::string &text) {
        // A non-fatal check, because the fatal gtest assertions need a function that returns void.
        // If nothing reaches the peer, the wait runs out and the result is an empty string, which
        // the test without an rc4 key relies on.
        EXPECT_EQ(
            msg_send(&app.ph, text.data(), static_cast<int>(text.size()), "127.0.0.1", peer.port), 0);
        return peer_receive(2000);
    }
    bool stack_gets(const std::string &method) {
        // Looks only at the last method recorded, so a caller clears g_methods before it sends;
        // otherwise an earlier OPTIONS would satisfy the wait at once. The empty check must come
        // first because back() on an empty container is undefined.
        return run_until([&] { return !g_methods.empty() && g_methods.back() == method; }, 2000);
    }
};

// A request of the account 1001 (the identifier of vos-crypt).
std::string options_from_1001(int peer_port, const std::string &branch) {
    // Call-ID, CSeq and tag are the same in each request, so the branch alone makes it a new SIP
    // transaction. A repeated branch could be taken for a retransmission and not be reported
    // again. The Via names the peer's port so that an answer comes back to the peer's socket.
    return "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(peer_port) + ";branch=" + branch +
           "\r\nFrom: <sip:1001@127.0.0.1>;tag=f1\r\nTo: <sip:1001@127.0.0.1>\r\n"
           "Call-ID: c1@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
           "Content-Length: 0\r\n\r\n";
}

// Runs an encoder that writes to a separate buffer: extra is the growth allowed over the input,
// and the result is cut to the length the encoder returns. Zero or a negative length becomes
// "(failed)", a text the tests can compare against.
std::string with_buffer(int extra, const std::function<int(const std::string &, char *, int)> &f,
                        const std::string &in) {
    std::string out(in.size() + static_cast<size_t>(extra), '\0');
    int n = f(in, out.data(), static_cast<int>(out.size()));
    return n > 0 ? out.substr(0, static_cast<size_t>(n)) : std::string("(failed)");
}

// One scheme as the peer runs it.
struct scheme {
    const char *name;
    std::function<void()> on;
    std::function<std::string(const std::string &)> encode;
    std::function<std::string(const std::string &)> decode;
};

// For ciphers that keep the length. It works on a copy, so the caller's text stays intact for the
// later comparison.
std::string in_place(const std::string &in, const std::function<void(char *, int)> &f) {
    std::string d = in;
    f(d.data(), static_cast<int>(d.size()));
    return d;
}

// The order is part of the contract: tests pick fast-crypt as schemes[0], rc4-crypt as schemes[1]
// and vos-crypt as schemes[3]. Add new entries at the end.
const scheme schemes[] = {
    {"fast-crypt", [] { gi_fast_crypt = 1; },
     [](const std::string &in) {
         // Padding to whole 8-byte blocks and a zero byte add at most 8 bytes, so 16 leaves room
         // to spare.
         return with_buffer(
             16,
             [](const std::string &i, char *o, int cap) {
                 return fast_crypt_encode(i.data(), static_cast<int>(i.size()), o, cap);
             },
             in);
     },
     [](const std::string &in) {
         std::string d = in;
         int n = fast_crypt_decode(d.data(), static_cast<int>(d.size()));
         return n < 0 ? std::string("(failed)") : d.substr(0, static_cast<size_t>(n));
     }},
    {"rc4-crypt",
     [] {
         gi_rc4_crypt = 1;
         // Four bytes copy the three characters and the terminating zero. The peer passes the same
         // key text below, and both sides must change together.
         std::memcpy(gs_rc4_key.data(), "k3y", 4);
     },
     [](const std::string &in) {
         // RC4 combines the data with a key stream, so running the same call a second time
         // restores the text; encode and decode are therefore identical.
         return in_place(in, [](char *d, int n) { (void)rc4_crypt_datagram("k3y", d, n); });
     },
     [](const std::string &in) {
         return in_place(in, [](char *d, int n) { (void)rc4_crypt_datagram("k3y", d, n); });
     }},
    {"et263-crypt",
     [] {
         gi_et263_crypt = 1;
         gi_et263_crypt_t = 3;
     },
     [](const std::string &in) {
         // The same call serves both directions here too, so the round trip holds only while
         // et263_crypt is its own inverse.
         return in_place(in, [](char *d, int n) { (void)et263_crypt(d, n); });
     },
     [](const std::string &in) {
         return in_place(in, [](char *d, int n) { (void)et263_crypt(d, n); });
     }},
    {"vos-crypt", [] { gi_vos_crypt = 1; },
     [](const std::string &in) {
         return with_buffer(
             200,
             [](const std::string &i, char *o, int cap) {
                 return vos_encrypt(i.data(), static_cast<int>(i.size()), o, cap, test_password,
                                    nullptr);
             },
             in);
     },
     [](const std::string &in) {
         std::string d = in;
         int n = vos_decrypt(d.data(), static_cast<int>(d.size()), test_password, nullptr);
         return n < 0 ? std::string("(failed)") : d.substr(0, static_cast<size_t>(n));
     }},
    {"avs-crypt", [] { gi_avs_crypt = 1; },
     [](const std::string &in) {
         return with_buffer(
             4,
             [](const std::string &i, char *o, int cap) {
                 return avs_encrypt(i.data(), static_cast<int>(i.size()), o, cap);
             },
             in);
     },
     [](const std::string &in) {
         std::string d = in;
         // avs_decrypt reports success or failure and no length, so the wrapper itself removes the
         // 4 bytes that encoding added.
         return avs_decrypt(d.data(), static_cast<int>(d.size())) ? d.substr(0, d.size() - 4)
                                                                  : std::string("(failed)");
     }},
    {"n2c-crypt", [] { gi_n2c_crypt = 1; },
     [](const std::string &in) {
         return with_buffer(
             5,
             [](const std::string &i, char *o, int cap) {
                 return n2c_encrypt(i.data(), static_cast<int>(i.size()), o, cap);
             },
             in);
     },
     [](const std::string &in) {
         std::string d = in;
         int n = n2c_decrypt(d.data(), static_cast<int>(d.size()));
         return n < 0 ? std::string("(failed)") : d.substr(0, static_cast<size_t>(n));
     }},
};

} // namespace

TEST_F(crypt_transport, every_scheme_scrambles_both_directions_on_the_sip_socket) {
    int round = 0;
    for (const scheme &s : schemes) {
        SCOPED_TRACE(s.name);
        // Both resets run before each scheme is switched on. A flag left from the previous round
        // could win, since only one scheme is applied to a datagram.
        settings_reset();
        crypt_reset();
        s.on();
        const std::string text =
            options_from_1001(peer.port, "z9hG4bK-out" + std::to_string(round));
        std::string wire = phone_sends(text);
        EXPECT_NE(wire, text) << "not sent in clear";
        // Decoding with the peer's own call shows that the right scheme was used; the inequality
        // above would also hold for any damaged datagram.
        EXPECT_EQ(s.decode(wire), text);

        const std::string in = options_from_1001(peer.port, "z9hG4bK-in" + std::to_string(round));
        std::string scrambled = s.encode(in);
        ASSERT_NE(scrambled, "(failed)");
        g_methods.clear();
        send_to_phone(scrambled);
        // The answer of the stack is read off afterwards, because one left in the peer's socket
        // would be returned by phone_sends in the next round.
        EXPECT_TRUE(stack_gets("OPTIONS"));
        (void)peer_receive(300); // the stack's answer, if any
        round++;
    }
}

TEST_F(crypt_transport, only_the_first_scheme_in_each_order_applies) {
    const std::string text = options_from_1001(peer.port, "z9hG4bK-o1");
    // Sending tries fast-crypt before rc4-crypt.
    gi_fast_crypt = 1;
    gi_rc4_crypt = 1;
    std::memcpy(gs_rc4_key.data(), "k3y", 4);
    // Fast-crypt alone restores the text, so rc4-crypt was neither used in its place nor applied
    // on top of it.
    EXPECT_EQ(schemes[0].decode(phone_sends(text)), text);
    // A datagram of 2 bytes is not for the block cipher: the next scheme takes it.
    std::string two = phone_sends("\r\n");
    EXPECT_EQ(schemes[1].decode(two), "\r\n");
    // Receiving tries rc4-crypt before fast-crypt.
    g_methods.clear();
    // This datagram carries only rc4-crypt. It is understood although fast-crypt is on as well, so
    // a scheme that took the datagram ends the search.
    send_to_phone(schemes[1].encode(options_from_1001(peer.port, "z9hG4bK-o2")));
    EXPECT_TRUE(stack_gets("OPTIONS"));
}

TEST_F(crypt_transport, fast_crypt_leaves_tiny_datagrams_and_drops_misframed_ones) {
    gi_fast_crypt = 1;
    EXPECT_EQ(phone_sends("\r\n"), "\r\n");
    EXPECT_EQ(phone_sends("x"), "x");

    // 12 bytes are not whole blocks: dropped, and the next datagram is served.
    send_to_phone(std::string(12, 'x'));
    // 12 bytes are one 8-byte block and a rest of 4. Waiting for the log line makes sure the bad
    // datagram was handled before the good one is sent.
    EXPECT_TRUE(
        run_until([] { return net_test::log_capture::contains("fast_decrypt() error: len=12"); }));
    g_methods.clear();
    send_to_phone(schemes[0].encode(options_from_1001(peer.port, "z9hG4bK-f1")));
    EXPECT_TRUE(stack_gets("OPTIONS"));
}

TEST_F(crypt_transport, a_datagram_too_long_once_scrambled_is_dropped_with_a_log_line) {
    struct {
        const char *name;
        int *flag;
        int length;
    } const cases[] = {
        {"fast-crypt", &gi_fast_crypt, 65528}, // 65528 + 7 + 1 is past the buffer
        {"avs-crypt", &gi_avs_crypt, 65532},
        {"n2c-crypt", &gi_n2c_crypt, 65531},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        settings_reset();
        *c.flag = 1;
        net_test::log_capture::clear();
        std::string big(static_cast<size_t>(c.length), 'x');
        // Queueing still returns 0, so the caller does not learn of the drop. The log line is the
        // telling sign: UDP over IPv4 carries at most 65507 bytes, so a peer would get nothing of
        // this size in either case.
        ASSERT_EQ(msg_send(&app.ph, big.data(), c.length, "127.0.0.1", peer.port), 0);
        flush();
        EXPECT_TRUE(net_test::log_capture::contains("does not fit the send buffer once scrambled"));
        std::string got;
        EXPECT_FALSE(peer.receive(&got, nullptr, 100));
    }
    // 65526 bytes take one space and the zero byte: 65528 fit.
    settings_reset();
    gi_fast_crypt = 1;
    net_test::log_capture::clear();
    std::string fits(65526, 'x');
    ASSERT_EQ(msg_send(&app.ph, fits.data(), 65526, "127.0.0.1", peer.port), 0);
    flush();
    EXPECT_FALSE(net_test::log_capture::contains("does not fit the send buffer"));
}

TEST_F(crypt_transport, rc4_without_key_fails_each_datagram_instead_of_dividing_by_zero) {
    gi_rc4_crypt = 1; // and no rc4-key
    const std::string text = options_from_1001(peer.port, "z9hG4bK-r1");
    EXPECT_EQ(phone_sends(text), "");
    EXPECT_TRUE(net_test::log_capture::contains("rc4-crypt without rc4-key: datagram dropped"));
    // Both directions log the same text, so the line from sending has to go before receiving is
    // checked.
    net_test::log_capture::clear();
    g_methods.clear();
    send_to_phone(text);
    EXPECT_TRUE(run_until([] {
        return net_test::log_capture::contains("rc4-crypt without rc4-key: datagram dropped");
    }));
    // The request came in clear and would have parsed, so an empty list shows that it was dropped
    // and not passed on unscrambled.
    EXPECT_TRUE(g_methods.empty());
}

TEST_F(crypt_transport, vos_crypt_sends_an_unknown_account_in_clear_and_passes_it_on) {
    gi_vos_crypt = 1;
    std::string text = options_from_1001(peer.port, "z9hG4bK-v1");
    // The 15 characters cover "From: <sip:1001". The request line and To keep 1001, so the failed
    // lookup shows that the account is taken from the From header.
    text.replace(text.find("From: <sip:1001"), 15, "From: <sip:2002");
    EXPECT_EQ(phone_sends(text), text) << "the encoder failed: the datagram goes out as it is";
    EXPECT_TRUE(net_test::log_capture::contains("no alias matched!") ||
                net_test::log_capture::contains("no group matched!"));

    // A frame for an identifier without account is left as received and
    // the parser refuses it; a plain message is passed on.
    std::string frame = schemes[3].encode(options_from_1001(peer.port, "z9hG4bK-v2"));
    // The identifier stands readable at offset 10 of the frame. The replacement has the same
    // length, so the rest of the frame keeps its place.
    frame.replace(10, 4, "2002");
    net_test::log_capture::clear();
    g_methods.clear();
    send_to_phone(frame);
    EXPECT_TRUE(run_until([] { return net_test::log_capture::contains("can not get password!"); }));
    send_to_phone(options_from_1001(peer.port, "z9hG4bK-v3"));
    EXPECT_TRUE(stack_gets("OPTIONS"));
}
