/*
 * Tests codec negotiation over SDP, from a configured codec list to a finished answer text. A
 * codec set is filled with single-codec media entries, an offer is parsed, and matching one of its
 * media lines fills null-terminated tables with entries of the set. Building an answer writes text
 * into the caller's buffer; the tests parse that text again and then complete it one matched entry
 * at a time. Offers come from data files or inline strings, and each test builds its own set, so
 * no state passes between tests.
 */
#include "sipstack/rfc3264.h"

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Binary mode keeps the CRLF line ends as stored. A file that cannot be opened gives an empty
// string, not an error here.
std::string read_sdp(const char *name) {
    std::ifstream in(std::string(FXSIPD_TEST_DATA) + "/sdp/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One codec set entry as the line's list holds it.
sdp_media_t *entry(int pt, const char *encoding) {
    // Each string is released into the entry, and the entry itself is released to the caller, who
    // must free it or hand it on. For 18 and "G729/8000" the payload list holds "18" and the
    // rtpmap value is "18 G729/8000".
    sdp_media_ptr m = sdp_media_new();
    m->m_media = osip_text_dup("audio").release();
    m->m_proto = osip_text_dup("RTP/AVP").release();
    osip_list_add(&m->m_payloads, osip_text_dup(std::to_string(pt).c_str()).release(), -1);
    sdp_attribute_t *a = nullptr;
    sdp_attribute_init(&a);
    a->a_att_field = osip_text_dup("rtpmap").release();
    a->a_att_value = osip_text_dup((std::to_string(pt) + " " + encoding).c_str()).release();
    osip_list_add(&m->a_attributes, a, -1);
    return m.release();
}

// Ties the configuration's lifetime to the test's scope, so a fatal assertion that leaves early
// still frees it. The constructor uses EXPECT because ASSERT returns from the function, which a
// constructor does not allow.
struct codec_set {
    osip_rfc3264 *cfg = nullptr;
    codec_set(std::initializer_list<std::pair<int, const char *>> codecs) {
        EXPECT_EQ(osip_rfc3264_init(&cfg), 0);
        // Position -1 appends, so the order of the initializer list becomes the order of the set.
        for (auto &[pt, enc] : codecs)
            EXPECT_EQ(osip_rfc3264_add_audio_media(cfg, entry(pt, enc), -1), 0);
    }
    ~codec_set() { osip_rfc3264_free(cfg); }
};

// Payload numbers of the matches, as text.
std::vector<std::string> matched_payloads(const rfc3264_match_tab &tab) {
    // The walk stops at the first null slot, so tables must be zeroed before matching. Reading
    // payload 0 alone is enough because entry() gives each codec exactly one number.
    std::vector<std::string> out;
    for (size_t i = 0; tab[i]; ++i)
        out.emplace_back(static_cast<char *>(osip_list_get(&tab[i]->m_payloads, 0)));
    return out;
}

std::vector<std::string> payloads(sdp_message_t *sdp, int pos) {
    std::vector<std::string> out;
    // The getter returns null past the last payload, which ends the loop.
    for (int i = 0; char *p = sdp_message_m_payload_get(sdp, pos, i); ++i)
        out.emplace_back(p);
    return out;
}

} // namespace

TEST(rfc3264, set_keeps_insertion_order_and_refuses_non_audio) {
    codec_set set{{18, "G729/8000"}, {0, "PCMU/8000"}};
    // Position 0 inserts in front: 18, 0 becomes 8, 18, 0. Index 3 is then one past the end and
    // must give null.
    ASSERT_EQ(osip_rfc3264_add_audio_media(set.cfg, entry(8, "PCMA/8000"), 0), 0);
    ASSERT_EQ(osip_rfc3264_audio_count(set.cfg), 3);
    const char *expect[] = {"8", "18", "0"};
    for (int i = 0; i < 3; ++i)
        EXPECT_STREQ(static_cast<char *>(
                         osip_list_get(&osip_rfc3264_get_audio_media(set.cfg, i)->m_payloads, 0)),
                     expect[i]);
    EXPECT_EQ(osip_rfc3264_get_audio_media(set.cfg, 3), nullptr);

    sdp_media_ptr video(entry(31, "H261/90000"));
    // Takes over the "audio" string before the field is overwritten; otherwise nothing would free
    // it.
    osip_text_ptr old(video->m_media);
    video->m_media = osip_text_dup("video").release();
    // A refused entry stays with the caller, so it is passed with get() and freed by video at the
    // end of the scope.
    EXPECT_EQ(osip_rfc3264_add_audio_media(set.cfg, video.get(), -1), -1);
    EXPECT_EQ(osip_rfc3264_reset_media(set.cfg), 0);
    EXPECT_EQ(osip_rfc3264_audio_count(set.cfg), 0);
}

// The set's order is 18, 0, 8, 101, yet the first case expects 0, 8, 101, so the offer decides the
// order. The numbers are the set's own: an offered 97 that maps to G729/8000 yields the entry with
// 18. An empty match is no error: the video line returns 0 with an empty table, while -1 is kept
// for a position that cannot be matched at all.
TEST(rfc3264, matches_follow_offer_order_by_number_or_encoding) {
    codec_set set{
        {18, "G729/8000"}, {0, "PCMU/8000"}, {8, "PCMA/8000"}, {101, "telephone-event/8000"}};
    struct tc {
        const char *file;
        int pos;
        int result;
        std::vector<std::string> expect;
    } cases[] = {
        {"baresip_offer.sdp", 0, 0, {"0", "8", "101"}},
        {"baresip_offer.sdp", 1, -1, {}},
        {"sipp_uac_offer.sdp", 0, 0, {"0"}},
        {"video_audio_offer.sdp", 0, 0, {}}, // the video line matches nothing
        {"video_audio_offer.sdp", 1, 0, {"8", "0", "101"}},
        {"no_common_codec_offer.sdp", 0, 0, {"101"}},
        {"g729_dynamic_answer.sdp", 0, 0, {"18"}}, // 97 G729/8000 by its rtpmap
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " line " + std::to_string(c.pos));
        sdp_message_ptr offer = sdp_message_parse_ptr(read_sdp(c.file).c_str());
        ASSERT_TRUE(offer);
        // Fresh zeroed tables per case keep matches of the previous case from being read as
        // results of this one.
        rfc3264_match_tab audio{}, video{}, t38{}, app{};
        EXPECT_EQ(osip_rfc3264_match(set.cfg, offer.get(), audio, video, t38, app, c.pos),
                  c.result);
        EXPECT_EQ(matched_payloads(audio), c.expect);
        EXPECT_EQ(video[0], nullptr);
    }
}

TEST(rfc3264, refused_or_odd_offered_lines_match_nothing) {
    codec_set set{{0, "PCMU/8000"}};
    // The set holds only PCMU as 0, which makes the near misses count. A lenient conversion would
    // read "-0" as 0 and match, and the last offer uses number 0 itself but names G722, so the
    // rtpmap has to win over the static number.
    const char *offers[] = {
        // port 0: a refused line
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n",
        // payload numbers that are no numbers or out of range
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP x 999 -0\r\n",
        // a dynamic number without rtpmap says nothing about its codec
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 100\r\n",
        // a static number whose rtpmap names another codec
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
        "a=rtpmap:0 G722/8000\r\n",
    };
    for (const char *text : offers) {
        SCOPED_TRACE(text);
        sdp_message_ptr offer = sdp_message_parse_ptr(text);
        ASSERT_TRUE(offer);
        rfc3264_match_tab audio{}, video{}, t38{}, app{};
        EXPECT_EQ(osip_rfc3264_match(set.cfg, offer.get(), audio, video, t38, app, 0), 0);
        EXPECT_EQ(audio[0], nullptr);
    }
}

TEST(rfc3264, answer_keeps_every_offered_line_and_answers_with_offer_numbers) {
    // The offer names telephone-event 96 where this side uses 101.
    codec_set set{{0, "PCMU/8000"}, {101, "telephone-event/8000"}};
    sdp_message_ptr offer = sdp_message_parse_ptr(
        "v=0\r\no=peer 7 8 IN IP4 192.0.2.9\r\ns=call\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\n"
        "m=video 5002 RTP/AVP 31\r\nm=audio 5000 RTP/AVP 96 0\r\n"
        "a=rtpmap:96 telephone-event/8000\r\nm=application 5004 RTP/AVP 100\r\n");
    ASSERT_TRUE(offer);
    std::array<char, 2048> buf{};
    ASSERT_GT(osip_rfc3264_prepare_answer(set.cfg, offer.get(), buf.data(), buf.size()), 0);
    sdp_message_ptr answer = sdp_message_parse_ptr(buf.data());
    ASSERT_TRUE(answer) << buf.data();
    ASSERT_EQ(osip_list_size(&answer->m_medias), 3);
    EXPECT_EQ(payloads(answer.get(), 1), (std::vector<std::string>{"96", "0"}));

    rfc3264_match_tab audio{}, video{}, t38{}, app{};
    ASSERT_EQ(osip_rfc3264_match(set.cfg, offer.get(), audio, video, t38, app, 1), 0);
    for (size_t i = 0; audio[i]; ++i)
        ASSERT_EQ(osip_rfc3264_complete_answer(set.cfg, offer.get(), answer.get(), audio[i], 1), 0);
    // Completing twice changes nothing.
    ASSERT_EQ(osip_rfc3264_complete_answer(set.cfg, offer.get(), answer.get(), audio[0], 1), 0);

    const char *media[] = {"video", "audio", "application"};
    // The port stays "0" even on the completed audio line, so setting a real port is left to the
    // caller.
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(sdp_message_m_media_get(answer.get(), i), media[i]);
        EXPECT_STREQ(sdp_message_m_port_get(answer.get(), i), "0");
    }
    EXPECT_EQ(payloads(answer.get(), 0), (std::vector<std::string>{"31"}));
    EXPECT_EQ(payloads(answer.get(), 1), (std::vector<std::string>{"96", "0"}));
    EXPECT_STREQ(sdp_message_a_att_value_get(answer.get(), 1, 0), "96 telephone-event/8000");
    // The offer has no rtpmap for 0; this one comes from the set's entry.
    EXPECT_STREQ(sdp_message_a_att_value_get(answer.get(), 1, 1), "0 PCMU/8000");
    EXPECT_STREQ(sdp_message_o_username_get(answer.get()), "peer");
    // Media position -1 asks for the connection line at session level.
    EXPECT_STREQ(sdp_message_c_addr_get(answer.get(), -1, 0), "192.0.2.9");

    // A codec the offered line does not carry, and lines that do not exist.
    sdp_media_ptr g729(entry(18, "G729/8000"));
    EXPECT_EQ(osip_rfc3264_complete_answer(set.cfg, offer.get(), answer.get(), g729.get(), 1), -1);
    EXPECT_EQ(osip_rfc3264_complete_answer(set.cfg, offer.get(), answer.get(), audio[0], 3), -1);
}

TEST(rfc3264, prepare_answer_refuses_what_does_not_fit) {
    codec_set set{{0, "PCMU/8000"}};
    sdp_message_ptr offer = sdp_message_parse_ptr(read_sdp("baresip_offer.sdp").c_str());
    ASSERT_TRUE(offer);
    std::array<char, 4096> buf{};
    int full = osip_rfc3264_prepare_answer(set.cfg, offer.get(), buf.data(), buf.size());
    ASSERT_GT(full, 0);
    // The returned length does not count the terminator, so a buffer of exactly full bytes is one
    // too small and full + 1 just fits.
    EXPECT_EQ(static_cast<int>(strlen(buf.data())), full);
    for (int size : {1, 10, full}) { // the terminator needs one byte more
        SCOPED_TRACE(size);
        EXPECT_EQ(osip_rfc3264_prepare_answer(set.cfg, offer.get(), buf.data(), size), -1);
        // The buffer held a complete answer before the first refusal, so an empty string here
        // shows that failure clears the output and leaves no cut-off text.
        EXPECT_EQ(buf[0], '\0');
    }
    EXPECT_EQ(osip_rfc3264_prepare_answer(set.cfg, offer.get(), buf.data(), full + 1), full);
}

// Two spaces after the number are skipped, a number followed by nothing or only a space names no
// codec, and 128 lies just above the highest payload number, 127. A null expectation means that no
// encoding is found.
TEST(rfc3264, rtpmap_encoding_needs_a_number_and_a_name) {
    struct tc {
        const char *value;
        const char *expect;
    } cases[] = {
        {"0 PCMU/8000", "PCMU/8000"},
        {"101  telephone-event/8000", "telephone-event/8000"},
        {"PCMU/8000", nullptr},
        {"0", nullptr},
        {"0 ", nullptr},
        {"128 x/1", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(null)");
        const char *got = rfc3264_rtpmap_encoding(c.value);
        if (c.expect)
            EXPECT_STREQ(got, c.expect);
        else
            EXPECT_EQ(got, nullptr);
    }
}
