#include "media/sdp.h"

#include <cstdlib>
#include <cstring>

#include "media_fixture.h"

using namespace media_test;

namespace {

using sdp = media_fixture;

using strings = std::vector<std::string>;

} // namespace

// A gi_set_ptime of -1 means unset and adds no line, while 20 adds ptime:20 behind the
// telephone-event attributes.
TEST_F(sdp, offer_lists_reported_codecs_in_order_with_telephone_event_last) {
    struct tc {
        int ptime;
        strings attrs;
    } cases[] = {
        {-1,
         {"rtpmap:18 G729/8000", "rtpmap:0 PCMU/8000", "rtpmap:8 PCMA/8000",
          "rtpmap:101 telephone-event/8000", "fmtp:101 0-15"}},
        {20,
         {"rtpmap:18 G729/8000", "rtpmap:0 PCMU/8000", "rtpmap:8 PCMA/8000",
          "rtpmap:101 telephone-event/8000", "fmtp:101 0-15", "ptime:20"}},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.ptime);
        gi_set_ptime = c.ptime;
        sdp_message_ptr offer = line_create_sdp(&ln);
        ASSERT_TRUE(offer);
        ASSERT_EQ(osip_list_size(&offer->m_medias), 1);
        EXPECT_STREQ(sdp_message_m_media_get(offer.get(), 0), "audio");
        EXPECT_STREQ(sdp_message_m_port_get(offer.get(), 0), "40000");
        EXPECT_STREQ(sdp_message_m_proto_get(offer.get(), 0), "RTP/AVP");
        EXPECT_EQ(payloads(offer.get(), 0), (strings{"18", "0", "8", "101"}));
        EXPECT_EQ(attributes(offer.get(), 0), c.attrs);
        EXPECT_STREQ(sdp_message_o_username_get(offer.get()), "KPX");
        EXPECT_STREQ(sdp_message_s_name_get(offer.get()), "KPX Session");
        EXPECT_STREQ(sdp_message_o_addr_get(offer.get()), "127.0.0.1");
        // Position -1 asks osip for the session-level c= line, not for that of a media line.
        EXPECT_STREQ(sdp_message_c_addr_get(offer.get(), -1, 0), "127.0.0.1");
        EXPECT_STREQ(sdp_message_t_start_time_get(offer.get(), 0), "0");
        EXPECT_EQ(sdp_message_k_keytype_get(offer.get(), 0), nullptr);
        // What goes on the wire parses back to the same description.
        sdp_message_ptr again = sdp_message_parse_ptr(to_text(offer.get()).c_str());
        ASSERT_TRUE(again);
        EXPECT_EQ(attributes(again.get(), 0), c.attrs);
    }
}

TEST_F(sdp, user_agent_and_fast_crypt_mark_the_offer) {
    // A user agent replaces both the o= user name and the whole s= name, including the word
    // Session of the default.
    ph.user_agent = "FXS-GW";
    gi_fast_crypt = 1;
    sdp_message_ptr offer = line_create_sdp(&ln);
    ASSERT_TRUE(offer);
    EXPECT_STREQ(sdp_message_o_username_get(offer.get()), "FXS-GW");
    EXPECT_STREQ(sdp_message_s_name_get(offer.get()), "FXS-GW");
    EXPECT_STREQ(sdp_message_k_keytype_get(offer.get(), 0), "X-ACrypt");
    EXPECT_NE(to_text(offer.get()).find("k=X-ACrypt\r\n"), std::string::npos);
    // The offer for an INVITE that came without SDP carries no key line.
    sdp_message_ptr with_call = line_create_sdp_with_call(&ln, &cl);
    ASSERT_TRUE(with_call);
    EXPECT_EQ(sdp_message_k_keytype_get(with_call.get(), 0), nullptr);
}

TEST_F(sdp, codec_list_skips_repeats_unknown_names_and_other_devices) {
    // First row traced: ulaw gives 0 and its repeat is dropped, opus is unknown, g729ab gives 18,
    // g729 maps to 18 too and is dropped, alaw gives 8. With outband 1, 101 is appended; rows with
    // 0 end without it.
    struct tc {
        const char *what;
        std::vector<std::pair<const char *, strings>> devices; // kind, codec names
        int outband;
        strings expect;
    } cases[] = {
        {"repeats and unknown names",
         {{"audio", {"ulaw", "ulaw", "opus", "g729ab", "g729", "alaw"}}},
         1,
         {"0", "18", "8", "101"}},
        {"video device ignored, audio kind without case",
         {{"video", {"ulaw"}}, {"AUDIO", {"gsm", "g7231"}}},
         0,
         {"3", "4"}},
        {"a codec reported by two audio devices once",
         {{"audio", {"alaw"}}, {"audio", {"alaw", "ulaw"}}},
         1,
         {"8", "0", "101"}},
        {"nothing known", {{"audio", {"opus", "speex"}}}, 0, {}},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.what);
        gi_outband_dtmf_type = c.outband;
        // The device list is rebuilt and line_media_init runs again on the same line, so it has to
        // replace the codecs of the previous row, not add to them. A list without known codecs
        // still counts as success.
        info.devices.clear();
        for (auto &[kind, names] : c.devices) {
            mg_device dev;
            dev.kind = kind;
            for (const std::string &n : names) {
                mg_format f;
                f.name = n;
                dev.formats.push_back(f);
            }
            info.devices.push_back(dev);
        }
        ASSERT_EQ(line_media_init(&ln), 0);
        strings got;
        for (int i = 0; i < osip_rfc3264_audio_count(ln.sdp_negotiation); ++i)
            got.emplace_back(static_cast<char *>(osip_list_get(
                &osip_rfc3264_get_audio_media(ln.sdp_negotiation, i)->m_payloads, 0)));
        EXPECT_EQ(got, c.expect);
    }
    // The entry for payload 4 still holds this name after the last two device lists, neither of
    // which reports it.
    EXPECT_EQ(find_mg_item_by_pt(4)->reported_name, "g7231");
}

TEST_F(sdp, answers_to_real_offers_keep_every_line_and_use_the_matched_one) {
    struct line_expect {
        const char *media;
        const char *port;
        strings payloads;
    };
    struct tc {
        const char *file;
        std::vector<line_expect> lines;
        strings audio_attrs; // of the active line
        int set_ptime;       // the process-wide value after the answer
    } cases[] = {
        {"baresip_offer.sdp",
         {{"audio", "40000", {"0", "8", "101"}}},
         {"rtpmap:0 PCMU/8000", "rtpmap:8 PCMA/8000", "rtpmap:101 telephone-event/8000",
          "fmtp:101 0-15", "ptime:20"},
         20},
        {"sipp_uac_offer.sdp",
         {{"audio", "40000", {"0"}}},
         {"rtpmap:0 PCMU/8000", "rtpmap:101 telephone-event/8000", "fmtp:101 0-15"},
         -1},
        {"video_audio_offer.sdp",
         {{"video", "0", {"96", "97"}}, {"audio", "40000", {"8", "0", "101"}}},
         {"rtpmap:8 PCMA/8000", "rtpmap:0 PCMU/8000", "rtpmap:101 telephone-event/8000",
          "fmtp:101 0-15", "ptime:30"},
         30},
        {"hold_sendonly_offer.sdp",
         {{"audio", "40000", {"0", "101"}}},
         {"rtpmap:0 PCMU/8000", "rtpmap:101 telephone-event/8000", "recvonly", "fmtp:101 0-15"},
         -1},
        // telephone-event at 48, 16 and 8 kHz: only the 8 kHz one is answered
        {"linphone_offer.sdp",
         {{"audio", "40000", {"0", "8", "18", "101"}}},
         {"rtpmap:0 PCMU/8000", "rtpmap:8 PCMA/8000", "rtpmap:18 G729/8000",
          "rtpmap:101 telephone-event/8000", "fmtp:101 0-15"},
         -1},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.file);
        gi_set_ptime = -1;
        sdp_message_ptr offer = load_sdp(c.file);
        ASSERT_TRUE(offer);
        sdp_message_ptr answer = call_create_local_sdp(&cl, offer.get());
        ASSERT_TRUE(answer);
        ASSERT_EQ(osip_list_size(&answer->m_medias), static_cast<int>(c.lines.size()));
        int active = -1;
        for (size_t i = 0; i < c.lines.size(); ++i) {
            int pos = static_cast<int>(i);
            EXPECT_STREQ(sdp_message_m_media_get(answer.get(), pos), c.lines[i].media);
            EXPECT_STREQ(sdp_message_m_port_get(answer.get(), pos), c.lines[i].port);
            EXPECT_EQ(payloads(answer.get(), pos), c.lines[i].payloads);
            if (strcmp(c.lines[i].port, "0") != 0) active = pos;
        }
        ASSERT_GE(active, 0);
        EXPECT_EQ(attributes(answer.get(), active), c.audio_attrs);
        EXPECT_EQ(gi_set_ptime, c.set_ptime);
        EXPECT_STREQ(sdp_message_o_username_get(answer.get()), "KPX");
        EXPECT_STREQ(sdp_message_o_addr_get(answer.get()), "127.0.0.1");
        EXPECT_STREQ(sdp_message_c_addr_get(answer.get(), -1, 0), "127.0.0.1");
        EXPECT_TRUE(sdp_message_parse_ptr(to_text(answer.get()).c_str()));
    }
}

// The call builder and the line builder must both refuse. An offer with telephone-event alone has
// no match, since that is not an audio codec.
TEST_F(sdp, offers_without_a_common_audio_codec_are_refused) {
    const char *files[] = {"no_common_codec_offer.sdp", "telephone_event_only_offer.sdp",
                           "t38_reoffer.sdp"}; // T.38 not allowed on this line
    for (const char *f : files) {
        SCOPED_TRACE(f);
        sdp_message_ptr offer = load_sdp(f);
        ASSERT_TRUE(offer);
        // Cleared per file, so a message logged for the previous offer cannot satisfy the check
        // below.
        log.clear();
        EXPECT_FALSE(call_create_local_sdp(&cl, offer.get()));
        EXPECT_FALSE(line_create_local_sdp(&ln, offer.get()));
        EXPECT_TRUE(logged("no offered audio codec is supported"));
    }
}

// The sipp offer names no telephone-event, so the number comes from the local side: the call
// builder takes 100 from cl, the line builder 101 from gi_dtmf_pt.
TEST_F(sdp, telephone_event_number_of_the_call_or_the_process) {
    gi_dtmf_pt = 101;
    cl.dtmf_payload_type = 100;
    sdp_message_ptr offer = load_sdp("sipp_uac_offer.sdp");
    ASSERT_TRUE(offer);
    sdp_message_ptr by_call = call_create_local_sdp(&cl, offer.get());
    sdp_message_ptr by_line = line_create_local_sdp(&ln, offer.get());
    ASSERT_TRUE(by_call && by_line);
    EXPECT_EQ(get_sdp_payload_type(by_call.get(), "audio"), 100);
    EXPECT_EQ(get_sdp_payload_type(by_line.get(), "audio"), 101);
    // An offer that carries telephone-event keeps its own number.
    sdp_message_ptr baresip = load_sdp("baresip_offer.sdp");
    // The call still holds 100, yet the answer must say 101, the number in this offer.
    sdp_message_ptr answer = call_create_local_sdp(&cl, baresip.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(get_sdp_payload_type(answer.get(), "audio"), 101);
}

TEST_F(sdp, t38_offer_on_a_t38_line_gets_the_t38_answer) {
    // The answer depends on this flag: the same file is refused when the line does not allow T.38.
    ln.t38_enabled = 1;
    gi_fast_crypt = 1;
    sdp_message_ptr offer = load_sdp("t38_reoffer.sdp");
    ASSERT_TRUE(offer);
    ASSERT_EQ(is_t38(&ln, offer.get()), 1);
    sdp_message_ptr answer = call_create_local_sdp(&cl, offer.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(cl.t38_active, 1);
    ASSERT_EQ(osip_list_size(&answer->m_medias), 1);
    EXPECT_STREQ(sdp_message_m_media_get(answer.get(), 0), "image");
    EXPECT_STREQ(sdp_message_m_port_get(answer.get(), 0), "40000");
    EXPECT_STREQ(sdp_message_m_proto_get(answer.get(), 0), "udptl");
    EXPECT_EQ(payloads(answer.get(), 0), (strings{"t38"}));
    EXPECT_EQ(attributes(answer.get(), 0), strings{});
    EXPECT_STREQ(sdp_message_k_keytype_get(answer.get(), 0), "X-ACrypt");

    // Cleared so that the check below proves line_create_t38_sdp sets the flag itself. It is given
    // only ln and reaches the call through the line.
    cl.t38_active = 0;
    sdp_message_ptr reinvite = line_create_t38_sdp(&ln);
    ASSERT_TRUE(reinvite);
    EXPECT_EQ(cl.t38_active, 1);
    EXPECT_EQ(to_text(reinvite.get()).find("m=image 40000 udptl t38\r\n") != std::string::npos,
              true);
}

// The offer has audio first and image second. Audio is declined with port 0 but keeps payloads 0
// and 8, and the key line goes only on the active image line.
TEST_F(sdp, t38_answer_keeps_the_offered_lines_in_order) {
    ln.t38_enabled = 1;
    gi_fast_crypt = 1;
    sdp_message_ptr offer = load_sdp("t38_with_audio_reoffer.sdp");
    ASSERT_TRUE(offer);
    sdp_message_ptr answer = call_create_local_sdp(&cl, offer.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(cl.t38_active, 1);
    ASSERT_EQ(osip_list_size(&answer->m_medias), 2);
    EXPECT_STREQ(sdp_message_m_media_get(answer.get(), 0), "audio");
    EXPECT_STREQ(sdp_message_m_port_get(answer.get(), 0), "0");
    EXPECT_EQ(payloads(answer.get(), 0), (strings{"0", "8"}));
    EXPECT_EQ(sdp_message_k_keytype_get(answer.get(), 0), nullptr);
    EXPECT_STREQ(sdp_message_m_media_get(answer.get(), 1), "image");
    EXPECT_STREQ(sdp_message_m_port_get(answer.get(), 1), "40000");
    EXPECT_EQ(payloads(answer.get(), 1), (strings{"t38"}));
    EXPECT_STREQ(sdp_message_k_keytype_get(answer.get(), 1), "X-ACrypt");
    EXPECT_TRUE(sdp_message_parse_ptr(to_text(answer.get()).c_str()));
}

// Each hold uses two versions: the hold description takes the next one, then local is raised above
// it, so local can be sent afterwards as the newer description. With v0 = 10, round 1 gives 11 and
// 12, round 2 gives 13 and 14.
TEST_F(sdp, holding_twice_raises_versions_above_every_sent_description) {
    sdp_message_ptr local = line_create_sdp(&ln);
    ASSERT_TRUE(local);
    long long v0 = atoll(sdp_message_o_sess_version_get(local.get()));
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        sdp_message_ptr hold = line_create_hold_sdp(local.get());
        ASSERT_TRUE(hold);
        long long vh = atoll(sdp_message_o_sess_version_get(hold.get()));
        long long vl = atoll(sdp_message_o_sess_version_get(local.get()));
        EXPECT_EQ(vh, v0 + 2 * round - 1);
        EXPECT_EQ(vl, vh + 1);
        EXPECT_STREQ(sdp_message_c_addr_get(hold.get(), -1, 0), "0.0.0.0");
        EXPECT_EQ(sdp_is_held(hold.get()), 1);
        EXPECT_EQ(attributes(hold.get(), 0).back(), "sendonly");
        EXPECT_STREQ(sdp_message_c_addr_get(local.get(), -1, 0), "127.0.0.1");
        EXPECT_EQ(sdp_is_held(local.get()), 0);
    }
}

TEST_F(sdp, builders_fail_without_an_open_channel) {
    sdp_message_ptr offer = load_sdp("sipp_uac_offer.sdp");
    ASSERT_TRUE(offer);
    // Neither number stands for an open channel here, so the builders must return an empty pointer
    // and not a partial description.
    for (int session : {-1, 7}) {
        SCOPED_TRACE(session);
        cl.mg_session = session;
        EXPECT_FALSE(line_create_sdp(&ln));
        EXPECT_FALSE(line_create_sdp_with_call(&ln, &cl));
        EXPECT_FALSE(call_create_local_sdp(&cl, offer.get()));
        EXPECT_FALSE(line_create_t38_sdp(&ln));
    }
    // The session number is put back first, so the next failure is due to the missing mgcli.
    cl.mg_session = 0;
    ln.mgcli = nullptr; // the media process is not connected
    EXPECT_FALSE(line_create_sdp(&ln));
    ln.current_call = nullptr;
    EXPECT_FALSE(line_create_sdp(&ln));
    EXPECT_FALSE(line_create_local_sdp(&ln, offer.get()));
}

// gi_fast_crypt is on for both answers, so the difference between them comes from the offer.
TEST_F(sdp, answer_carries_the_key_line_only_when_offered) {
    gi_fast_crypt = 1;
    sdp_message_ptr plain = load_sdp("sipp_uac_offer.sdp");
    std::string keyed_text = read_sdp("sipp_uac_offer.sdp");
    // SDP places k= ahead of the a= lines of a media section, hence the position before the first
    // rtpmap. The file must contain a=rtpmap, because insert throws when find returns npos.
    keyed_text.insert(keyed_text.find("a=rtpmap"), "k=X-ACrypt\n");
    sdp_message_ptr keyed = sdp_message_parse_ptr(keyed_text.c_str());
    ASSERT_TRUE(plain && keyed);
    sdp_message_ptr a1 = call_create_local_sdp(&cl, plain.get());
    sdp_message_ptr a2 = call_create_local_sdp(&cl, keyed.get());
    ASSERT_TRUE(a1 && a2);
    EXPECT_EQ(sdp_message_k_keytype_get(a1.get(), 0), nullptr);
    EXPECT_STREQ(sdp_message_k_keytype_get(a2.get(), 0), "X-ACrypt");
}

TEST_F(sdp, account_codec_list_from_its_preference) {
    al.id = 3;
    ASSERT_EQ(alias_media_init(&al), 0);
    ASSERT_TRUE(al.sdp_negotiation);
    // Without a preference key: ulaw, alaw, g7231, g729 (g729a and g729ab are
    // the same map entry), gsm, then telephone-event.
    strings got;
    for (int i = 0; i < osip_rfc3264_audio_count(al.sdp_negotiation); ++i)
        got.emplace_back(static_cast<char *>(
            osip_list_get(&osip_rfc3264_get_audio_media(al.sdp_negotiation, i)->m_payloads, 0)));
    EXPECT_EQ(got, (strings{"0", "8", "4", "18", "3", "101"}));

    // Linking the account is not enough: line_list still follows the codecs of the line. Only once
    // gi_alias_codec is 1 does the same call use the list of al.
    ln.call_alias = &al;
    sdp_message_ptr line_list = line_create_sdp(&ln);
    gi_alias_codec = 1;
    sdp_message_ptr account_list = line_create_sdp(&ln);
    ASSERT_TRUE(line_list && account_list);
    EXPECT_EQ(payloads(line_list.get(), 0), (strings{"18", "0", "8", "101"}));
    EXPECT_EQ(payloads(account_list.get(), 0), (strings{"0", "8", "4", "18", "3", "101"}));
    ln.call_alias = nullptr;
}

TEST_F(sdp, queries_on_real_descriptions) {
    struct tc {
        const char *file;
        int ptime;
        int te_pt;
        const char *address; // NULL: none
        int held;
    } cases[] = {
        // c= only per media: the audio line's address counts
        {"baresip_offer.sdp", 20, 101, "192.0.2.20", 0},
        {"sipp_uac_offer.sdp", 0, -1, "127.0.0.1", 0},
        {"video_audio_offer.sdp", 30, 101, "192.0.2.30", 0},
        {"hold_sendonly_offer.sdp", 0, 101, "0.0.0.0", 1},
        {"t38_reoffer.sdp", 0, -1, "192.0.2.40", 0},
        {"linphone_offer.sdp", 0, 101, "192.0.2.50", 0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.file);
        sdp_message_ptr sdp = load_sdp(c.file);
        ASSERT_TRUE(sdp);
        EXPECT_EQ(sdp_get_ptime(sdp.get()), c.ptime);
        EXPECT_EQ(get_sdp_payload_type(sdp.get(), "AUDIO"), c.te_pt);
        EXPECT_STREQ(sdp_connection_address(sdp.get()), c.address);
        EXPECT_EQ(sdp_is_held(sdp.get()), c.held);
    }
    // No connection address anywhere: not held, nothing dereferenced.
    sdp_message_ptr bare = sdp_message_parse_ptr(
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n");
    ASSERT_TRUE(bare);
    EXPECT_EQ(sdp_connection_address(bare.get()), nullptr);
    EXPECT_EQ(sdp_is_held(bare.get()), 0);
    EXPECT_EQ(sdp_is_held(nullptr), 0);
    EXPECT_EQ(sdp_get_ptime(nullptr), 0);
    EXPECT_EQ(get_sdp_payload_type(nullptr, "audio"), -1);
}

TEST_F(sdp, a_held_stream_is_seen_as_hold_and_answered_in_the_direction_it_allows) {
    // The audio line's own direction counts, else the session's.
    struct tc {
        const char *session_attr; // "" for none
        const char *media_attr;
        int held;
        const char *answered; // the answer's direction attribute, "" for none
    } cases[] = {
        {"", "", 0, ""},
        {"", "a=sendrecv\r\n", 0, ""},
        {"", "a=sendonly\r\n", 1, "recvonly"},
        {"", "a=inactive\r\n", 1, "inactive"},
        {"", "a=recvonly\r\n", 0, "sendonly"},
        {"a=sendonly\r\n", "", 1, "recvonly"},
        {"a=inactive\r\n", "", 1, "inactive"},
        {"a=sendonly\r\n", "a=sendrecv\r\n", 0, ""},
        {"a=sendrecv\r\n", "a=inactive\r\n", 1, "inactive"},
    };
    for (const tc &c : cases) {
        const std::string text = std::string("v=0\r\no=- 1 2 IN IP4 192.0.2.9\r\ns=-\r\n"
                                             "c=IN IP4 192.0.2.9\r\nt=0 0\r\n") +
                                 c.session_attr +
                                 "m=audio 4000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
                                 "a=rtpmap:101 telephone-event/8000\r\n" +
                                 c.media_attr;
        SCOPED_TRACE(text);
        sdp_message_ptr offer = sdp_message_parse_ptr(text.c_str());
        ASSERT_TRUE(offer);
        EXPECT_EQ(sdp_is_held(offer.get()), c.held);
        sdp_message_ptr answer = call_create_local_sdp(&cl, offer.get());
        ASSERT_TRUE(answer);
        strings directions;
        for (const std::string &a : attributes(answer.get(), 0))
            if (a == "sendrecv" || a == "sendonly" || a == "recvonly" || a == "inactive")
                directions.push_back(a);
        EXPECT_EQ(directions, *c.answered ? strings{c.answered} : strings{});
    }
}

TEST_F(sdp, one_session_id_per_call_and_a_higher_version_for_each_description) {
    sdp_message_ptr offer = load_sdp("baresip_offer.sdp");
    ASSERT_TRUE(offer);
    sdp_message_ptr first = call_create_local_sdp(&cl, offer.get());
    ASSERT_TRUE(first);
    const std::string id = sdp_message_o_sess_id_get(first.get());
    long long last = atoll(sdp_message_o_sess_version_get(first.get()));
    cl.local_sdp = first.release(); // the call's description, as a re-INVITE finds it
    // A hold by the line (local's version raised past the hold offer), a
    // re-answer and a new offer: the same id, each version higher.
    sdp_message_ptr hold = line_create_hold_sdp(cl.local_sdp);
    ASSERT_TRUE(hold);
    EXPECT_EQ(sdp_message_o_sess_id_get(hold.get()), id);
    EXPECT_GT(atoll(sdp_message_o_sess_version_get(hold.get())), last);
    last = atoll(sdp_message_o_sess_version_get(cl.local_sdp));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        sdp_message_ptr next = round == 1 ? line_create_sdp_with_call(&ln, &cl)
                                          : call_create_local_sdp(&cl, offer.get());
        ASSERT_TRUE(next);
        EXPECT_EQ(sdp_message_o_sess_id_get(next.get()), id);
        const long long v = atoll(sdp_message_o_sess_version_get(next.get()));
        EXPECT_GT(v, last);
        last = v;
        sdp_message_ptr old(cl.local_sdp);
        cl.local_sdp = next.release();
    }
}

TEST_F(sdp, only_an_offer_without_a_usable_codec_lacks_a_common_codec) {
    struct tc {
        const char *file;
        int common;
    } cases[] = {
        {"baresip_offer.sdp", 1},         {"linphone_offer.sdp", 1},
        {"no_common_codec_offer.sdp", 0}, {"telephone_event_only_offer.sdp", 0},
        {"t38_reoffer.sdp", 0}, // T.38 not allowed on this line
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.file);
        sdp_message_ptr offer = load_sdp(c.file);
        ASSERT_TRUE(offer);
        EXPECT_EQ(sdp_offer_has_common_codec(&cl, offer.get()), c.common);
    }
    EXPECT_EQ(sdp_offer_has_common_codec(&cl, nullptr), 0);
}
