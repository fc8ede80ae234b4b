#include "sipstack/log_mask.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <osipparser2/osip_parser.h>
#include <osipparser2/osip_port.h>

#include "../../common/log_capture.h"
#include "sipstack/osip_owned.h"
#include "sipstack/trace.h"

namespace {

constexpr char RESPONSE[] = "0123456789abcdef0123456789abcdef";

TEST(sip_log_masked, credentials_values_are_masked_in_every_form) {
    struct row {
        const char *name;
        std::string text;
        std::string want;
    };
    const std::string digest =
        std::string("Digest username=\"alice\", realm=\"r\", response=\"") + RESPONSE + "\"";
    const row rows[] = {
        {"a REGISTER as sent",
         "REGISTER sip:r SIP/2.0\r\nAuthorization: " + digest + "\r\nCSeq: 2 REGISTER\r\n\r\n",
         "REGISTER sip:r SIP/2.0\r\nAuthorization: (credentials not shown)\r\nCSeq: 2 "
         "REGISTER\r\n\r\n"},
        {"the proxy's header", "Proxy-Authorization: " + digest + "\r\nCSeq: 2 INVITE\r\n",
         "Proxy-Authorization: (credentials not shown)\r\nCSeq: 2 INVITE\r\n"},
        {"any letter case", "proxy-AUTHORIZATION:" + digest + "\r\n",
         "proxy-AUTHORIZATION: (credentials not shown)\r\n"},
        {"blanks before the colon", "Authorization \t: " + digest + "\r\nTo: <sip:a@r>\r\n",
         "Authorization \t: (credentials not shown)\r\nTo: <sip:a@r>\r\n"},
        {"a folded value",
         "Authorization: Digest username=\"alice\",\r\n  response=\"" + std::string(RESPONSE) +
             "\"\r\n\tnc=00000001\r\nTo: <sip:a@r>\r\n",
         "Authorization: (credentials not shown)\r\nTo: <sip:a@r>\r\n"},
        {"line feeds alone", "REGISTER sip:r SIP/2.0\nAuthorization: " + digest + "\nCSeq: 1\n",
         "REGISTER sip:r SIP/2.0\nAuthorization: (credentials not shown)\nCSeq: 1\n"},
        {"both headers", "Authorization: " + digest + "\r\nProxy-Authorization: " + digest + "\r\n",
         "Authorization: (credentials not shown)\r\nProxy-Authorization: (credentials not "
         "shown)\r\n"},
        {"inside a line (the stack's trace)",
         "Could not set header: Authorization: " + digest + "\n",
         "Could not set header: Authorization: (credentials not shown)\n"},
        {"at the very end", "Authorization: " + digest, "Authorization: (credentials not shown)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string storage;
        EXPECT_EQ(sip_log_masked(r.text, &storage), r.want);
    }
}

TEST(sip_log_masked, other_texts_come_back_as_they_are) {
    const char *const texts[] = {
        "SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n",
        "Authentication-Info: nextnonce=\"n\"\r\n",
        "no credentials here: Authorization", // no colon after the name
        "",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        std::string storage;
        const std::string_view shown = sip_log_masked(t, &storage);
        EXPECT_EQ(shown.data(), t); // not copied
        EXPECT_EQ(shown.size(), std::strlen(t));
    }
}

// The stack's own lines reach the log in the daemon's format, at the levels
// a stock build writes, with credentials masked.
TEST(sip_trace, stack_lines_reach_the_log_with_credentials_masked) {
    fxtest::log_capture logs;
    parser_init();
    sip_trace_to_log();
    const char broken[] = "INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nFrom: <sip:x@y\r\n\r\n";
    osip_message_t *raw = nullptr;
    ASSERT_EQ(osip_message_init(&raw), 0);
    osip_message_ptr msg(raw);
    EXPECT_NE(osip_message_parse(msg.get(), broken, std::strlen(broken)), 0);
    EXPECT_TRUE(logs.contains("osip error osip_message_parse.c:"));

    osip_trace(__FILE__, __LINE__, OSIP_ERROR, nullptr, "Could not set header: %s: %s\n",
               "Authorization", (std::string("Digest response=\"") + RESPONSE + "\"").c_str());
    EXPECT_TRUE(logs.contains("Could not set header: Authorization: (credentials not shown)"));
    EXPECT_FALSE(logs.contains(RESPONSE));
    osip_trace(__FILE__, __LINE__, OSIP_INFO1, nullptr, "an info line\n");
    EXPECT_FALSE(logs.contains("an info line"));
}

} // namespace
