/*
 * Tests how SIP messages and URIs are turned back into text: leaving out Route lines, escaping the
 * pound sign, and writing a four-byte binary body. Most tests parse a request, change a setting or
 * the body, write the message and search the resulting text. The pound setting is shared by the
 * whole process and survives a call with 0, so it has to be reset before a new value is tried.
 * Returned texts are handed to an owning pointer right after the call that made them.
 */
#include "sipstack/serialize.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sipstack/osip_owned.h"
#include "sipstack/uri_escape.h"
#include "stack_fixture.h"

namespace {

// Resets the pound setting on both sides of a test, so neither an earlier test nor a later one
// sees a changed value. No SIP stack context is created here, so the parser has to be initialised
// by hand.
class serialize_fixture : public ::testing::Test {
  protected:
    void SetUp() override {
        parser_init();
        osip_pound_reset();
    }
    void TearDown() override { osip_pound_reset(); }

    // Builds the string from the returned length, so zero bytes in a body would not cut it short.
    // On failure it gives "<error>", which contains none of the lines the tests look for.
    static std::string write(osip_message_t *msg, int omit) {
        char *text = nullptr;
        size_t n = 0;
        if (osip_message_to_str_route(msg, &text, omit, &n) != 0) return "<error>";
        osip_text_ptr owned(text);
        return std::string(text, n);
    }
};

// Carries a raw # in the request URI and the To URI, and %23 in a display name, the Subject and
// the body. The body has both forms, so escaping or unescaping outside a URI would show.
// Content-Length 7 is the exact size of "a%23b#c" and must change with it.
constexpr char ROUTED_INVITE[] = "INVITE sip:*12#@example.com SIP/2.0\r\n"
                                 "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-r1\r\n"
                                 "Route: <sip:p1.example.com:5070;lr>\r\n"
                                 "Route: <sip:p2.example.com;lr>\r\n"
                                 "Record-Route: <sip:rr.example.com;lr>\r\n"
                                 "From: \"Desk %23\" <sip:100@example.com>;tag=f1\r\n"
                                 "To: <sip:*12#@example.com>\r\n"
                                 "Contact: <sip:100@127.0.0.1>\r\n"
                                 "Call-ID: r1@127.0.0.1\r\n"
                                 "CSeq: 1 INVITE\r\n"
                                 "Subject: code %23\r\n"
                                 "Content-Type: text/plain\r\n"
                                 "Content-Length: 7\r\n\r\n"
                                 "a%23b#c";

using serialize = serialize_fixture;
using uri_pound = serialize_fixture;

} // namespace

TEST_F(serialize, omit_leaves_out_route_lines_but_keeps_the_route_list) {
    osip_message_ptr msg = parse_message(ROUTED_INVITE);
    ASSERT_TRUE(msg);
    std::string with = write(msg.get(), 0);
    EXPECT_NE(with.find("\r\nRoute: <sip:p1.example.com:5070;lr>\r\n"), std::string::npos);
    std::string without = write(msg.get(), 1);
    // The leading line break matters: "Route:" alone would also be found inside "Record-Route:".
    EXPECT_EQ(without.find("\r\nRoute:"), std::string::npos) << without;
    EXPECT_NE(without.find("\r\nRecord-Route: <sip:rr.example.com;lr>\r\n"), std::string::npos);
    // Leaving the lines out is a matter of the text only; both routes must still be in the message
    // afterwards.
    EXPECT_EQ(osip_list_size(&msg->routes), 2);
    // The stack's remembered text must not be the one without Route.
    EXPECT_EQ(write(msg.get(), 0), with);
    char *plain = nullptr;
    size_t n = 0;
    // The library's own writer is tried as well, since it may return a text it remembered from an
    // earlier write.
    ASSERT_EQ(osip_message_to_str(msg.get(), &plain, &n), 0);
    osip_text_ptr owned(plain);
    EXPECT_NE(std::string(plain, n).find("\r\nRoute:"), std::string::npos);
}

TEST_F(serialize, pound_is_escaped_unless_kept_as_alphanumeric) {
    struct row {
        int flag;
        const char *request_line;
        const char *to;
    };
    constexpr row rows[] = {
        {0, "INVITE sip:*12%23@example.com SIP/2.0\r\n", "To: <sip:*12%23@example.com>\r\n"},
        {1, "INVITE sip:*12#@example.com SIP/2.0\r\n", "To: <sip:*12#@example.com>\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.flag);
        // Needed in each round, because setting 0 would not undo a 1 left by an earlier row.
        osip_pound_reset();
        set_osip_pound_as_alphanum(r.flag);
        osip_message_ptr msg = parse_message(ROUTED_INVITE);
        ASSERT_TRUE(msg);
        // Marks the message as changed, so the writer builds the text from the headers and does
        // not reuse a remembered one.
        osip_message_force_update(msg.get());
        std::string text = write(msg.get(), 0);
        // rfind with position 0 tests for a prefix: the request line must be the very start of the
        // text.
        EXPECT_EQ(text.rfind(r.request_line, 0), 0u) << text;
        EXPECT_NE(text.find(r.to), std::string::npos) << text;
        // Display names, other headers and the body are not URIs.
        EXPECT_NE(text.find("From: \"Desk %23\" <sip:100@example.com>;tag=f1"), std::string::npos);
        EXPECT_NE(text.find("Subject: code %23\r\n"), std::string::npos);
        EXPECT_EQ(text.substr(text.size() - 7), "a%23b#c");
    }
}

// Any nonzero value is stored as 1, here 5, and a later 0 leaves it in place. That is why the
// tests that try several flags call osip_pound_reset() first.
TEST_F(serialize, zero_flag_does_not_clear_pound_setting) {
    set_osip_pound_as_alphanum(5);
    EXPECT_EQ(osip_pound_as_alphanum, 1);
    set_osip_pound_as_alphanum(0);
    EXPECT_EQ(osip_pound_as_alphanum, 1);
}

TEST_F(serialize, binary_body_keeps_all_four_bytes) {
    osip_message_ptr msg = parse_message(sip_request("INFO", "sip:200@example.com"));
    ASSERT_TRUE(msg);
    // The first byte is zero, so a writer or a check that treats the body as a C string would see
    // it as empty.
    const char event[4] = {0x00, 0x07, 0x00, static_cast<char>(0xA0)};
    ASSERT_EQ(osip_message_set_content_type(msg.get(), "audio/telephone-event"), 0);
    ASSERT_EQ(osip_message_set_body2(msg.get(), event, sizeof event), 0);
    char *text = nullptr;
    size_t n = 0;
    ASSERT_EQ(osip_message_to_str2(msg.get(), &text, &n), 0);
    osip_text_ptr owned(text);
    std::string s(text, n);
    // This form pads the number with five spaces. The searched text is 25 bytes long: 15 for the
    // name and colon, 5 spaces, 1 digit and 4 for the two line breaks. The body therefore starts
    // at cl + 25 and the whole message ends 4 bytes later.
    size_t cl = s.find("Content-Length:     4\r\n\r\n");
    ASSERT_NE(cl, std::string::npos) << s;
    EXPECT_EQ(n, cl + 25 + 4);
    EXPECT_EQ(std::memcmp(text + cl + 25, event, 4), 0);
}

TEST_F(serialize, binary_form_refuses_other_body_lengths) {
    constexpr size_t lengths[] = {0, 3, 5};
    for (size_t len : lengths) {
        SCOPED_TRACE(len);
        osip_message_ptr msg = parse_message(sip_request("INFO", "sip:200@example.com"));
        ASSERT_TRUE(msg);
        ASSERT_EQ(osip_message_set_body2(msg.get(), "\x01\x02\x03\x04\x05", len), 0);
        // A non-null marker that is never followed; it proves that the failing call itself sets
        // the output to null. The lengths 3 and 5 sit on either side of the accepted 4.
        char *text = reinterpret_cast<char *>(1);
        EXPECT_EQ(osip_message_to_str2(msg.get(), &text, nullptr), -1);
        EXPECT_EQ(text, nullptr);
    }
    char *text = nullptr;
    EXPECT_EQ(osip_message_to_str2(nullptr, &text, nullptr), -1);
}

TEST_F(serialize, empty_body_is_written_with_content_length_zero) {
    osip_message_ptr msg = parse_message(sip_request("INFO", "sip:200@example.com"));
    ASSERT_TRUE(msg);
    ASSERT_EQ(osip_message_set_body2(msg.get(), nullptr, 0), 0);
    // Even a zero-length body is an entry in the list. The count is checked again after writing,
    // because the writer must not remove it from the message.
    EXPECT_EQ(osip_list_size(&msg->bodies), 1);
    std::string text = write(msg.get(), 0);
    EXPECT_NE(text.find("Content-Length: 0\r\n\r\n"), std::string::npos) << text;
    EXPECT_EQ(osip_list_size(&msg->bodies), 1);
}

TEST_F(uri_pound, escapes_everything_but_unreserved_and_allowed) {
    struct row {
        int pound;
        const char *in, *allowed, *want;
    };
    // The percent sign is itself escaped, so "a b%c" becomes "a%20b%25c" and input that is already
    // escaped would be escaped again. A byte above 127 gives two uppercase hex digits.
    constexpr row rows[] = {
        {0, "*72#", "&=+$,;?/", "*72%23"},
        {1, "*72#", "&=+$,;?/", "*72#"},
        {0, "a b%c", "", "a%20b%25c"},
        {0, "x:y@z", ":", "x:y%40z"},
        {0, "\xff", "", "%FF"},
        {1, "", "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.in);
        osip_pound_reset();
        set_osip_pound_as_alphanum(r.pound);
        char out[64];
        uri_escape(r.in, r.allowed, out, sizeof out);
        EXPECT_STREQ(out, r.want);
    }
    osip_pound_reset();
    // Room for one escape and the terminator. The second # no longer fits and is dropped whole, so
    // no partial escape is left at the end.
    char tiny[4];
    uri_escape("####", "", tiny, sizeof tiny); // never past the buffer
    EXPECT_STREQ(tiny, "%23");
}

TEST_F(uri_pound, uri_writer_follows_the_pound_setting) {
    osip_uri_t *raw = nullptr;
    ASSERT_EQ(osip_uri_init(&raw), 0);
    // Owns the URI from here on, so a failed assertion below does not leak it.
    osip_uri_ptr uri(raw);
    ASSERT_EQ(osip_uri_parse(uri.get(), "sip:*98#@example.com;x=1#2"), 0);
    // One parsed URI is written under both settings, which shows that the choice is made while
    // writing and not stored in the URI. It applies to the parameter value as well as to the user
    // part.
    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag);
        osip_pound_reset();
        set_osip_pound_as_alphanum(flag);
        char *text = nullptr;
        ASSERT_EQ(osip_uri_to_str_pound(uri.get(), &text), 0);
        osip_text_ptr owned(text);
        EXPECT_STREQ(text, flag ? "sip:*98#@example.com;x=1#2" : "sip:*98%23@example.com;x=1%232");
    }
}
