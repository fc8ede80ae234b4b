#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sipstack/osip_owned.h"

// The stack's parser reads one byte past a body that ends in a media line
// without formats; the owner's parse hands it a padded copy. Under
// AddressSanitizer an exactly sized buffer shows any read past its end.
TEST(sdp_parse, a_body_ending_in_a_bare_media_line_is_read_within_its_bytes) {
    const char *bodies[] = {
        "v=0\no=- 1 1 IN IP4 192.0.2.1\ns=-\nc=IN IP4 192.0.2.1\nt=0 0\nm=audio 5000 RTP/AVP\n",
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n",
    };
    for (const char *text : bodies) {
        SCOPED_TRACE(text);
        const size_t n = std::strlen(text) + 1;
        std::vector<char> exact(text, text + n); // the terminator is the last byte
        exact.shrink_to_fit();
        sdp_message_ptr sdp = sdp_message_parse_ptr(exact.data());
        ASSERT_TRUE(sdp);
        EXPECT_NE(sdp_message_m_media_get(sdp.get(), 0), nullptr);
    }
    EXPECT_FALSE(sdp_message_parse_ptr(nullptr));
}
