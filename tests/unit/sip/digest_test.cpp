/*
 * Checks digest authentication from the hash functions up to the header placed in a request. The
 * hashes are compared with published vectors, and the header text is compared with a response the
 * tests compute themselves by joining and hashing strings. The fixture replaces the clock so that
 * the client nonce is known, and builds parsed challenges and requests that create_auth combines
 * with the account's server and the contact's login and password. The adders put such a header
 * into the request, and two of them also leave a copy in the call. Clock and log sink are global
 * hooks, so teardown resets them.
 */
#include "sip/digest.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "runtime/log.h"

#include "../../common/log_capture.h"

namespace {

constexpr time_t PINNED_NOW = 0x5f3e2a1b;
time_t pinned_clock() {
    return PINNED_NOW;
}
// The client nonce is the clock value written in hex, so 0x5f3e2a1b above becomes these eight
// digits. The two constants have to change together.
constexpr char PINNED_CNONCE[] = "5f3e2a1b";

// Hashes through the same MD5 and CvtHex that are being tested, so the expected values built from
// it are only as good as the vector test further down.
std::string md5_hex(const std::string &s) {
    HASH h;
    MD5(s.data(), s.size(), h);
    HASHHEX hex;
    CvtHex(h, hex);
    return hex;
}

class digest_fixture : public ::testing::Test {
  protected:
    alias a;
    contact ct;
    void SetUp() override {
        // The oSIP parser tables have to exist before a challenge or a message is parsed.
        parser_init();
        digest_set_clock(pinned_clock);
        a.server = "reg.example.com:5070";
        ct.login = "alice";
        ct.password = secret("s3cret");
        fxtest::log_lines().clear();
    }
    void TearDown() override {
        digest_set_clock(nullptr);
        log_set_sink(nullptr);
    }

    static osip_www_authenticate_ptr challenge(const char *value) {
        osip_www_authenticate_t *raw = nullptr;
        if (osip_www_authenticate_init(&raw) != 0) return nullptr;
        // The smart pointer takes over before parsing, so a value that does not parse is freed on
        // the early return. Callers get null in that case.
        osip_www_authenticate_ptr c(raw);
        if (osip_www_authenticate_parse(c.get(), value) != 0) return nullptr;
        return c;
    }
    // Builds a parsed request whose Request-URI, From and To name different hosts, so a test can
    // tell which of them went into the digest. The user given as to_user appears only in To.
    static osip_message_ptr request(const std::string &method, const std::string &to_user,
                                    const std::string &body = "") {
        // A REGISTER names the registrar, as the daemon's do.
        const std::string request_uri =
            method == "REGISTER" ? "sip:reg.example.com:5070" : "sip:other@ruri.example.com";
        std::string text = method + " " + request_uri +
                           " SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-d1\r\n"
                           "From: <sip:alice@example.com>;tag=1\r\n"
                           "To: <sip:" +
                           to_user +
                           "@to.example.com>\r\n"
                           "Call-ID: d1@127.0.0.1\r\n"
                           "CSeq: 2 " +
                           method + "\r\n" +
                           (body.empty() ? "" : "Content-Type: application/sdp\r\n") +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return osip_message_parse_ptr(text.data(), text.size());
    }
    static std::string text_of(const osip_authorization_t *auth) {
        char *s = nullptr;
        if (osip_authorization_to_str(auth, &s) != 0) return "<error>";
        // The string allocated by oSIP is freed when this goes out of scope, after the return
        // value has been copied from it. The error text above cannot equal a real header, so a
        // failure shows up in the comparison.
        osip_text_ptr owned(s);
        return s;
    }
};

using digest = digest_fixture;

} // namespace

TEST_F(digest, md5_matches_rfc1321_vectors) {
    struct row {
        const char *in, *want;
    };
    // The last row is 80 bytes long, more than MD5's 64-byte block, so it also covers input that
    // spans blocks.
    constexpr row rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(md5_hex(r.in), r.want);
    }
}

TEST_F(digest, rfc2617_worked_example) {
    HASHHEX ha1;
    // The empty algorithm selects the plain form, a hash of user, realm and password. The nonce
    // and client nonce passed here matter only for MD5-sess.
    DigestCalcHA1("", "Mufasa", "testrealm@host.com", "Circle Of Life",
                  "dcd98b7102dd2f0e8b11d0f600bfb0c093", "0a4f113b", ha1);
    // The body hash can stay empty because it enters the response only with qop auth-int, and this
    // example uses auth.
    HASHHEX entity = "";
    HASHHEX response;
    DigestCalcResponse(ha1, "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth",
                       "GET", "/dir/index.html", entity, response);
    EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");
}

TEST_F(digest, unq_takes_the_first_quoted_text) {
    struct row {
        const char *in, *want;
    };
    // The text between the first two quotes is taken: x"a b"y"z" gives a b and the later pair is
    // ignored. Without quotes the whole input is returned, and an unclosed quote takes everything
    // after it, so a lone quote gives an empty string.
    constexpr row rows[] = {
        {"\"abc\"", "abc"}, {"abc", "abc"}, {"\"abc", "abc"}, {"x\"a b\"y\"z\"", "a b"},
        {"\"\"", ""},       {"", ""},       {"\"", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(unq(r.in), r.want);
    }
    EXPECT_EQ(unq(nullptr), "");
}

TEST_F(digest, authorization_follows_the_challenge) {
    struct row {
        const char *challenge;
        const char *method;
        const char *body;
        const char *want_qop;  // "" = no qop
        const char *algorithm; // as echoed, "" = none
        const char *realm, *nonce, *opaque;
        const char *raw_nonce = nullptr; // set as it would arrive unparsed
    };
    // The rows pin how qop is chosen. Auth comes back in lower case, and an unknown value such as
    // token is treated as if there were no qop. With auth first and no body the result is auth;
    // with auth-int first and a body it is auth-int. A missing realm or nonce is answered with an
    // empty one, not with an error.
    constexpr row rows[] = {
        {"Digest realm=\"r.example.com\", nonce=\"n1\"", "REGISTER", "", "", "", "r.example.com",
         "n1", ""},
        {"Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", opaque=\"op\"", "REGISTER", "", "auth",
         "", "r", "n2", "op"},
        {"Digest realm=\"r\", nonce=\"n3\", qop=\"auth,auth-int\"", "REGISTER", "", "auth", "", "r",
         "n3", ""},
        {"Digest realm=\"r\", nonce=\"n4\", qop=\"auth-int,auth\"", "REGISTER", "v=0\r\n",
         "auth-int", "", "r", "n4", ""},
        {"Digest realm=\"r\", nonce=\"n5\", qop=\"Auth\"", "REGISTER", "", "auth", "", "r", "n5",
         ""},
        {"Digest realm=\"r\", nonce=\"n6\", qop=\"token\"", "REGISTER", "", "", "", "r", "n6", ""},
        {"Digest realm=\"r\", nonce=\"n7\", algorithm=MD5-sess, qop=\"auth\"", "REGISTER", "",
         "auth", "MD5-sess", "r", "n7", ""},
        {"Digest realm=\"r\", nonce=\"n8\", algorithm=MD5", "REGISTER", "", "", "MD5", "r", "n8",
         ""},
        {"Digest realm=\"r\"", "REGISTER", "", "", "", "r", "abc", "", "abc"},
        {"Digest realm=\"r\"", "REGISTER", "", "", "", "r", "abc", "", "\"abc"},
        {"Digest realm=\"r\"", "REGISTER", "", "", "", "r", "", ""},
        {"Digest opaque=\"\"", "REGISTER", "", "", "", "", "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.challenge);
        osip_www_authenticate_ptr c = challenge(r.challenge);
        ASSERT_TRUE(c);
        // Setting the nonce directly skips the parser, so the value can have no quotes or just an
        // opening one; both must come out as abc. The header frees the string later, hence the
        // copy from oSIP's own allocator.
        if (r.raw_nonce) osip_www_authenticate_set_nonce(c.get(), osip_strdup(r.raw_nonce));
        osip_message_ptr req = request(r.method, "bob", r.body);
        ASSERT_TRUE(req);
        osip_authorization_ptr auth;
        ASSERT_EQ(create_auth(c.get(), req.get(), &a, nullptr, &ct, &auth), 0);
        ASSERT_TRUE(auth);

        const std::string uri = "sip:reg.example.com:5070";
        std::string qop = r.want_qop;
        // A client nonce belongs to the qop form only, so without qop it must be missing from both
        // the hash and the header.
        std::string cnonce = qop.empty() ? "" : PINNED_CNONCE;
        std::string ha1 = md5_hex("alice:" + std::string(r.realm) + ":s3cret");
        if (std::string(r.algorithm) == "MD5-sess") {
            HASH raw;
            std::string base = "alice:" + std::string(r.realm) + ":s3cret";
            MD5(base.data(), base.size(), raw);
            // The session form hashes the raw bytes of the first digest, not its hex text. The
            // explicit length keeps a zero byte among them from cutting the string short.
            std::string sess(reinterpret_cast<const char *>(raw), HASHLEN);
            ha1 = md5_hex(sess + ":" + r.nonce + ":" + cnonce);
        }
        std::string a2 = std::string(r.method) + ":" + uri;
        // auth-int also protects the body, so its hash becomes a third part of the second hash.
        if (qop == "auth-int") a2 += ":" + md5_hex(r.body);
        std::string ha2 = md5_hex(a2);
        // Without qop only the nonce stands between the two hashes; with it the count, client
        // nonce and qop are added. The count is 00000001 in each row that has a qop.
        std::string resp =
            qop.empty()
                ? md5_hex(ha1 + ":" + r.nonce + ":" + ha2)
                : md5_hex(ha1 + ":" + r.nonce + ":00000001:" + cnonce + ":" + qop + ":" + ha2);

        // Comparing the complete text also catches a parameter that should have been left out. The
        // order is the one in which oSIP prints the header, with algorithm, qop and nc unquoted.
        std::string want = "Digest username=\"alice\", realm=\"" + std::string(r.realm) +
                           "\", nonce=\"" + r.nonce + "\", uri=\"" + uri + "\", response=\"" +
                           resp + "\"";
        if (*r.algorithm) want += std::string(", algorithm=") + r.algorithm;
        if (!qop.empty()) want += ", cnonce=\"" + cnonce + "\"";
        if (*r.opaque) want += std::string(", opaque=\"") + r.opaque + "\"";
        if (!qop.empty()) want += ", qop=" + qop + ", nc=00000001";
        EXPECT_EQ(text_of(auth.get()), want);
    }
}

TEST_F(digest, uri_is_the_request_uri_for_every_method) {
    osip_www_authenticate_ptr c = challenge("Digest realm=\"r\", nonce=\"n\"");
    for (const char *method : {"INVITE", "BYE", "REFER", "MESSAGE", "INFO"}) {
        SCOPED_TRACE(method);
        osip_message_ptr req = request(method, "bob");
        call cl;
        osip_authorization_ptr auth;
        ASSERT_EQ(create_auth(c.get(), req.get(), &a, &cl, &ct, &auth), 0);
        // The stored value includes its quotes. The To header names another host, so this shows
        // that the Request-URI was used.
        EXPECT_STREQ(osip_authorization_get_uri(auth.get()), "\"sip:other@ruri.example.com\"");
    }
}

TEST_F(digest, adders_insert_at_head_and_keep_one_copy_in_the_call) {
    osip_www_authenticate_ptr c1 = challenge("Digest realm=\"r1\", nonce=\"n\"");
    osip_www_authenticate_ptr c2 = challenge("Digest realm=\"r2\", nonce=\"n\"");
    osip_message_ptr req = request("INVITE", "bob");
    call cl;
    // Each adder puts its header in front. The WWW list becomes r1, then r2 r1, then r1 r2 r1
    // after the last call, which is why index 1 is expected to be r2.
    ASSERT_EQ(add_www_auth(req.get(), &a, &cl, &ct, c1.get()), 0);
    ASSERT_EQ(add_www_auth(req.get(), &a, &cl, &ct, c2.get()), 0);
    ASSERT_EQ(add_proxy_auth(req.get(), &a, &cl, &ct, c1.get()), 0);
    ASSERT_EQ(add_proxy_auth2(req.get(), &a, &cl, &ct, c2.get()), 0);
    ASSERT_EQ(add_www_auth2(req.get(), &a, nullptr, &ct, c1.get()), 0);
    ASSERT_EQ(osip_list_size(&req->authorizations), 3);
    ASSERT_EQ(osip_list_size(&req->proxy_authorizations), 2);
    auto *head = static_cast<osip_authorization_t *>(osip_list_get(&req->authorizations, 0));
    EXPECT_STREQ(osip_authorization_get_uri(head), "\"sip:other@ruri.example.com\"");
    auto *second = static_cast<osip_authorization_t *>(osip_list_get(&req->authorizations, 1));
    EXPECT_STREQ(osip_authorization_get_realm(second), "\"r2\"");
    // The call keeps the latest of add_www_auth and add_proxy_auth only.
    osip_authorization_ptr kept(cl.authorization);
    osip_authorization_ptr kept_proxy(cl.proxy_authorization);
    cl.authorization = nullptr;
    cl.proxy_authorization = nullptr;
    ASSERT_TRUE(kept && kept_proxy);
    EXPECT_STREQ(osip_authorization_get_realm(kept.get()), "\"r2\"");
    // add_proxy_auth2 ran later with the r2 challenge and the same call, yet the copy is still r1:
    // that adder leaves the call alone.
    EXPECT_STREQ(osip_authorization_get_realm(kept_proxy.get()), "\"r1\"");
    // The password never reaches the request text in the clear.
    char *text = nullptr;
    size_t n = 0;
    ASSERT_EQ(osip_message_to_str(req.get(), &text, &n), 0);
    osip_text_ptr owned(text);
    EXPECT_EQ(std::string(text, n).find("s3cret"), std::string::npos);
}

TEST_F(digest, missing_challenge_fails_and_logs) {
    log_set_sink(fxtest::record_log);
    osip_message_ptr req = request("REGISTER", "alice");
    using adder = int (*)(osip_message_t *, alias *, call *, contact *, osip_www_authenticate_t *);
    constexpr adder adders[] = {add_www_auth, add_proxy_auth, add_www_auth2, add_proxy_auth2};
    for (adder add : adders) {
        // Cleared on each pass so that every adder has to write the message itself and cannot pass
        // on the previous one's line.
        fxtest::log_lines().clear();
        EXPECT_EQ(add(req.get(), &a, nullptr, &ct, nullptr), -1);
        EXPECT_TRUE(fxtest::logged("create auth error!"));
    }
    EXPECT_EQ(osip_list_size(&req->authorizations), 0);
    osip_authorization_ptr auth;
    EXPECT_EQ(create_auth(nullptr, req.get(), &a, nullptr, &ct, &auth), -1);
}

TEST_F(digest, same_second_gives_same_cnonce) {
    digest_set_clock(nullptr);
    osip_www_authenticate_ptr c = challenge("Digest realm=\"r\", nonce=\"n\", qop=\"auth\"");
    osip_message_ptr req = request("REGISTER", "alice");
    // This test uses the real clock, so a second may tick over between the two headers. Such an
    // attempt is thrown away and repeated, up to five times.
    for (int attempt = 0; attempt < 5; attempt++) {
        time_t before = time(nullptr);
        osip_authorization_ptr x, y;
        ASSERT_EQ(create_auth(c.get(), req.get(), &a, nullptr, &ct, &x), 0);
        ASSERT_EQ(create_auth(c.get(), req.get(), &a, nullptr, &ct, &y), 0);
        if (time(nullptr) != before) continue; // a second boundary fell in between
        std::string cn = osip_authorization_get_cnonce(x.get());
        EXPECT_EQ(cn, osip_authorization_get_cnonce(y.get()));
        // Ten characters are eight hex digits and two quotes. Searching from index 1 skips the
        // opening quote, so the first character that is not a hex digit must be the closing one at
        // index 9.
        ASSERT_EQ(cn.size(), 10u);
        EXPECT_EQ(cn.find_first_not_of("0123456789abcdef", 1), 9u);
        return;
    }
    FAIL() << "clock never stayed within one second";
}
