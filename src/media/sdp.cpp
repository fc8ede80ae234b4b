/*
 * Builds the session descriptions for offers, answers, hold and T.38, and answers questions about
 * received ones. line_media_init and alias_media_init fill the codec lists that build_offer and
 * build_answer read, so a list must be filled before it is used. Except for hold, which edits a
 * copy of an earlier description, the builders take the RTP address from the call's media channel
 * and the version from set_origin, which keeps its counter in the call. An offer's packet time is
 * stored in gi_set_ptime, from where filter_sdp writes it into this and later descriptions.
 */
#include "media/sdp.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <strings.h>

#include "media/media.h"
#include "media/mgcli.h"
#include "model/alias.h"
#include "model/call.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "runtime/obj.h"
#include "sipstack/rfc3264.h"

namespace {

constexpr const char *SDP_DEFAULT_USER = "KPX";
constexpr const char *SDP_DEFAULT_SESSION = "KPX Session";
constexpr const char *SDP_ACRYPT = "X-ACrypt";
constexpr const char *SDP_TELEPHONE_EVENT = "telephone-event";
// Far enough below the long long maximum of about 9.2e18 that adding 1 or 2 cannot overflow, and
// short enough for the 24-byte text buffers used below.
constexpr long long SDP_MAX_VERSION = 1000000000000000000LL;

// The stream directions of RFC 3264, as offered or answered.
enum class direction { sendrecv, sendonly, recvonly, inactive };

struct direction_name {
    direction dir;
    const char *name;
};
// direction_in and drop_directions share this table, so the names recognised are the same as the
// names removed.
constexpr direction_name DIRECTIONS[] = {{direction::sendrecv, "sendrecv"},
                                         {direction::sendonly, "sendonly"},
                                         {direction::recvonly, "recvonly"},
                                         {direction::inactive, "inactive"}};

// The list stores untyped pointers, so the caller must name the right element type. A position
// past the end gives NULL, which is what ends the loops over these lists.
template <typename T> T *list_at(const osip_list_t *l, int pos) {
    return static_cast<T *>(osip_list_get(l, pos));
}

sdp_media_t *media_at(sdp_message_t *sdp, int pos) {
    return list_at<sdp_media_t>(&sdp->m_medias, pos);
}

// A missing line or a line without a media name matches nothing, so the result of media_at can be
// passed unchecked. Case is ignored.
bool media_is(const sdp_media_t *m, const char *name) {
    return m && m->m_media && strcasecmp(m->m_media, name) == 0;
}

// The first direction attribute among attrs.
std::optional<direction> direction_in(const osip_list_t *attrs) {
    for (int i = 0; auto *a = list_at<sdp_attribute_t>(attrs, i); ++i) {
        if (!a->a_att_field) continue;
        for (const direction_name &d : DIRECTIONS)
            if (strcasecmp(a->a_att_field, d.name) == 0) return d.dir;
    }
    return std::nullopt;
}

// The direction of media line m (its own attribute, else the session's;
// sendrecv when neither names one). m may be NULL: the session's then.
direction stream_direction(const sdp_message_t *sdp, const sdp_media_t *m) {
    if (m)
        if (auto d = direction_in(&m->a_attributes)) return *d;
    return direction_in(&sdp->a_attributes).value_or(direction::sendrecv);
}

// The direction an answer gives to a stream offered with dir; NULL for
// sendrecv, which is written without attribute.
const char *answer_direction(direction dir) {
    // A direction is stated from its sender's point of view, so sendonly and recvonly swap sides
    // in the answer while inactive stays as it is.
    switch (dir) {
    case direction::sendonly:
        return "recvonly";
    case direction::recvonly:
        return "sendonly";
    case direction::inactive:
        return "inactive";
    case direction::sendrecv:
        break;
    }
    return nullptr;
}

// Removes every direction attribute of media line pos.
void drop_directions(sdp_message_t *sdp, int pos) {
    sdp_media_t *m = list_at<sdp_media_t>(&sdp->m_medias, pos);
    if (!m) return;
    // Runs from the end because a removal moves the later entries down by one; a forward walk
    // would skip the entry after each removed one.
    for (int i = osip_list_size(&m->a_attributes) - 1; i >= 0; --i) {
        auto *a = list_at<sdp_attribute_t>(&m->a_attributes, i);
        if (!a || !a->a_att_field) continue;
        for (const direction_name &d : DIRECTIONS) {
            if (strcasecmp(a->a_att_field, d.name) != 0) continue;
            (void)osip_list_remove(&m->a_attributes, i);
            sdp_attribute_ptr gone(a); // released here
            // The attribute has been given up, so its name must not be compared with the rest of
            // the table.
            break;
        }
    }
}

// The session version of a description, -1 when it has none in range.
long long description_version(const sdp_message_t *sdp) {
    if (!sdp || !sdp->o_sess_version) return -1;
    char *end = nullptr;
    long long v = strtoll(sdp->o_sess_version, &end, 10);
    // The whole text must be a number, so "12x" is refused. Text too large for strtoll yields the
    // long long maximum, which the upper limit refuses too.
    if (end == sdp->o_sess_version || *end != '\0' || v < 0 || v > SDP_MAX_VERSION) return -1;
    return v;
}

// Replaces a text field of a description with a copy of value.
int set_text(char **field, const char *value) {
    // The copy comes first, so a failure leaves the old text in place, and value may even point
    // into that text.
    osip_text_ptr copy = osip_text_dup(value);
    if (!copy) return -1;
    osip_text_ptr old(*field); // released here
    *field = copy.release();   // the description owns it now
    return 0;
}

// Adds an attribute to media line pos. A null value gives a bare attribute such as sendonly, so a
// missing copy is an error only when there was a value to copy.
int add_attribute(sdp_message_t *sdp, int pos, const char *field, const char *value) {
    osip_text_ptr f = osip_text_dup(field);
    osip_text_ptr v = osip_text_dup(value);
    if (!f || (value && !v)) return -1;
    // Ownership moves only once the library has accepted the texts; on failure f and v still hold
    // the copies and release them.
    if (sdp_message_a_attribute_add(sdp, pos, f.get(), v.get()) != 0) return -1;
    (void)f.release(); // the description owns both now
    (void)v.release();
    return 0;
}

int add_payload(sdp_message_t *sdp, int pos, const char *payload) {
    osip_text_ptr p = osip_text_dup(payload);
    if (!p || sdp_message_m_payload_add(sdp, pos, p.get()) != 0) return -1;
    (void)p.release(); // the description owns it now
    return 0;
}

// Appends a media line. The library keeps the port as text, and nports may be null for a line
// without a port count, while the other three texts are required.
int add_media_line(sdp_message_t *sdp, const char *media, int port, const char *nports,
                   const char *proto) {
    char port_text[16];
    snprintf(port_text, sizeof port_text, "%d", port);
    osip_text_ptr m = osip_text_dup(media);
    osip_text_ptr p = osip_text_dup(port_text);
    osip_text_ptr n = osip_text_dup(nports);
    osip_text_ptr pr = osip_text_dup(proto);
    if (!m || !p || (nports && !n) || !pr) return -1;
    if (sdp_message_m_media_add(sdp, m.get(), p.get(), n.get(), pr.get()) != 0) return -1;
    (void)m.release(); // the description owns all four now
    (void)p.release();
    (void)n.release();
    (void)pr.release();
    return 0;
}

// Gives media line pos a key line with a type but no key data. Returns -1 when the line does not
// exist or the key cannot be added.
int set_key(sdp_message_t *sdp, int pos) {
    sdp_media_t *m = media_at(sdp, pos);
    if (!m || m->k_key) return m ? 0 : -1; // a line keeps a key it already has
    osip_text_ptr type = osip_text_dup(SDP_ACRYPT);
    if (!type || sdp_message_k_key_set(sdp, pos, type.get(), nullptr) != 0) return -1;
    (void)type.release(); // the description owns it now
    return 0;
}

// The session connection becomes "IN IP4 addr".
int set_session_connection(sdp_message_t *sdp, const char *addr) {
    sdp_connection_ptr old(sdp->c_connection); // released here
    // Cleared before any step that can fail, so an early return leaves no connection instead of a
    // pointer to the released one.
    sdp->c_connection = nullptr;
    sdp_connection_t *raw = nullptr;
    if (sdp_connection_init(&raw) != 0) return -1;
    sdp_connection_ptr c(raw);
    if (set_text(&c->c_nettype, "IN") < 0 || set_text(&c->c_addrtype, "IP4") < 0 ||
        set_text(&c->c_addr, addr) < 0)
        return -1;
    sdp->c_connection = c.release(); // the description owns it now
    return 0;
}

// Adds a start and stop time of 0, which in SDP means a session without time limits.
int add_time(sdp_message_t *sdp) {
    osip_text_ptr start = osip_text_dup("0");
    osip_text_ptr stop = osip_text_dup("0");
    if (!start || !stop || sdp_message_t_time_descr_add(sdp, start.get(), stop.get()) != 0)
        return -1;
    (void)start.release(); // the description owns both now
    (void)stop.release();
    return 0;
}

// The call's local RTP address and port, from its open channel.
struct local_rtp {
    char addr[INET_ADDRSTRLEN] = {};
    int port = 0;
};

int get_local_rtp(call *c, local_rtp *out) {
    mg_channel_info *info = c ? call_get_channel_info(c) : nullptr;
    // Every builder that needs an RTP address fails here if the call has no channel information or
    // no first endpoint, so the media channel has to be there before a description is built.
    if (!info || !info->endpoint[0]) {
        LOG("no media channel information for the call");
        return -1;
    }
    const sockaddr_in &sa = *info->endpoint[0];
    if (!inet_ntop(AF_INET, &sa.sin_addr, out->addr, sizeof out->addr)) return -1;
    out->port = ntohs(sa.sin_port);
    return 0;
}

// v=, o= and s= of every description this side sends. The call keeps one
// session id (the time of its first description) and each new description
// gets a version above every one sent before, the hold offer's included
// (line_create_hold_sdp leaves local_sdp's version above it).
int set_origin(sdp_message_t *sdp, line *l, call *c, const char *addr) {
    auto *p = static_cast<phone *>(obj_find_parent(l, "phone"));
    const char *ua =
        (p && p->user_agent && !p->user_agent->empty()) ? p->user_agent->c_str() : nullptr;
    // Starting one below the id makes the first version equal the id, unless an earlier
    // description is already higher: id 1700000000 stores 1699999999 here, and the increment below
    // gives 1700000000.
    if (c->sdp_session_id <= 0) {
        c->sdp_session_id = static_cast<long long>(time(nullptr));
        c->sdp_version = c->sdp_session_id - 1;
    }
    // The counter alone is not enough, because line_create_hold_sdp raises the version only in the
    // description's text. With a counter of 100 and a local_sdp at 102 the next version is 103. A
    // missing description counts as -1 and has no effect.
    long long version = c->sdp_version;
    for (const sdp_message_t *sent : {c->local_sdp, c->audio_sdp})
        version = std::max(version, description_version(sent));
    if (version < SDP_MAX_VERSION) ++version;
    // Stored before the texts are written, so a build that fails later still uses up its number
    // and versions may have gaps.
    c->sdp_version = version;
    char id_text[24];
    char version_text[24];
    snprintf(id_text, sizeof id_text, "%lld", c->sdp_session_id);
    snprintf(version_text, sizeof version_text, "%lld", version);
    if (set_text(&sdp->v_version, "0") < 0 ||
        set_text(&sdp->o_username, ua ? ua : SDP_DEFAULT_USER) < 0 ||
        set_text(&sdp->o_sess_id, id_text) < 0 ||
        set_text(&sdp->o_sess_version, version_text) < 0 || set_text(&sdp->o_nettype, "IN") < 0 ||
        set_text(&sdp->o_addrtype, "IP4") < 0 || set_text(&sdp->o_addr, addr) < 0 ||
        set_text(&sdp->s_name, ua ? ua : SDP_DEFAULT_SESSION) < 0)
        return -1;
    return 0;
}

// The codec list for the line's current work: that of its call_alias when gi_alias_codec is on and
// the alias has a list, else the line's own.
osip_rfc3264 *line_codecs(line *l) {
    if (gi_alias_codec && l->call_alias && l->call_alias->sdp_negotiation)
        return l->call_alias->sdp_negotiation;
    return l->sdp_negotiation;
}

// The same choice as line_codecs, but by the alias stored in the call, which need not be the one
// the line holds.
osip_rfc3264 *call_codecs(call *c, line *l) {
    if (gi_alias_codec && c->alias && c->alias->sdp_negotiation) return c->alias->sdp_negotiation;
    return l->sdp_negotiation;
}

int add_device_codecs(osip_rfc3264 *list, const mg_device &dev) {
    for (const mg_format &f : dev.formats) {
        mg_item *item = find_mg_item_by_mg(f.name);
        // Formats without a map entry are skipped, not treated as errors. The offered mark, set
        // only after add_media succeeds, keeps two formats that lead to the same item from being
        // listed twice.
        if (!item || item->offered) continue;
        item->reported_name = f.name;
        if (add_media(list, item->codec->payload_type, item->codec->sdp_name) < 0) return -1;
        item->offered = 1;
    }
    return 0;
}

int add_telephone_event(osip_rfc3264 *list) {
    // With any other DTMF type the list simply goes without this entry, which counts as success.
    if (gi_outband_dtmf_type != 1) return 0;
    return add_media(list, gi_dtmf_pt, "telephone-event/8000");
}

void print_codecs(osip_rfc3264 *list) {
    for (int i = 0; i < osip_rfc3264_audio_count(list); ++i) {
        sdp_media_t *m = osip_rfc3264_get_audio_media(list, i);
        // add_media gives each entry the rtpmap as its first attribute, so position 0 holds the
        // codec's text.
        auto *a = list_at<sdp_attribute_t>(&m->a_attributes, 0);
        LOG("codec %d: %s", i, (a && a->a_att_value) ? a->a_att_value : "");
    }
}

// Merges the codec list, where each codec is a media entry of its own, into one line per media
// name. Entries 0, 8 and 101, all "audio", become a single audio line with formats 0 8 101 and an
// rtpmap for each. The formats keep the order of the list. Any failed step drops the unfinished
// description and returns null.
sdp_message_ptr build_offer(line *l, call *c, bool with_key) {
    local_rtp rtp;
    if (!l || get_local_rtp(c, &rtp) < 0) return nullptr;
    osip_rfc3264 *list = line_codecs(l);
    sdp_message_ptr sdp = sdp_message_new();
    if (!list || !sdp) {
        LOG("FUNCTION FAILED: no codec list or description");
        return nullptr;
    }
    for (int i = 0; i < osip_rfc3264_audio_count(list); ++i) {
        sdp_media_t *entry = osip_rfc3264_get_audio_media(list, i);
        auto *pt = list_at<char>(&entry->m_payloads, 0);
        auto *attr = list_at<sdp_attribute_t>(&entry->a_attributes, 0);
        if (!pt || !attr || !attr->a_att_field) continue;
        int pos = -1;
        // Looks for a line of this media name made by an earlier entry; there is at most one,
        // since a line is added only when none is found.
        for (int k = 0; media_at(sdp.get(), k); ++k)
            if (media_is(media_at(sdp.get(), k), entry->m_media)) pos = k;
        if (pos < 0) {
            if (add_media_line(sdp.get(), entry->m_media, rtp.port, entry->m_number_of_port,
                               entry->m_proto) < 0)
                return nullptr;
            pos = osip_list_size(&sdp->m_medias) - 1;
        }
        if (add_payload(sdp.get(), pos, pt) < 0 ||
            add_attribute(sdp.get(), pos, attr->a_att_field, attr->a_att_value) < 0)
            return nullptr;
    }
    if (set_origin(sdp.get(), l, c, rtp.addr) < 0) return nullptr;
    // Only the first line gets the key. Testing that it exists keeps an empty codec list from
    // failing in set_key.
    if (with_key && gi_fast_crypt && media_at(sdp.get(), 0) && set_key(sdp.get(), 0) < 0)
        return nullptr;
    // filter_sdp follows these steps because it searches the finished lines for their rtpmap
    // attributes.
    if (set_session_connection(sdp.get(), rtp.addr) < 0 || add_time(sdp.get()) < 0) return nullptr;
    (void)filter_sdp(sdp.get());
    return sdp;
}

// The first offered line that shares a codec (not only telephone-event)
// with list, its matches in audio; -1 when none does.
int common_codec_line(osip_rfc3264 *list, sdp_message_t *offer, rfc3264_match_tab &audio) {
    // The match call fills these three tables as well, but only the audio matches decide here.
    rfc3264_match_tab video{}, t38{}, app{};
    for (int pos = 0;; ++pos) {
        // The loop has no bound of its own; a negative result from the match is what ends it when
        // no line fits.
        if (osip_rfc3264_match(list, offer, audio, video, t38, app, pos) < 0) return -1;
        // The table ends at its first null entry. A line that shares only telephone-event could
        // carry digits but no voice, so the search moves on to the next line.
        for (int k = 0; audio[static_cast<size_t>(k)]; ++k)
            if (!rfc3264_is_telephone_event(audio[static_cast<size_t>(k)])) return pos;
    }
}

// Steps shared by both answer builders, after the ptime and T.38 tests.
sdp_message_ptr build_answer(line *l, call *c, osip_rfc3264 *list, sdp_message_t *offer,
                             int dtmf_pt) {
    local_rtp rtp;
    if (!list || get_local_rtp(c, &rtp) < 0) return nullptr;
    rfc3264_match_tab audio{};
    // The index serves for both offer and answer, because an answer keeps the offer's media lines
    // in the same order.
    const int matched = common_codec_line(list, offer, audio);
    if (matched < 0) {
        LOG("no offered audio codec is supported");
        return nullptr;
    }
    // The library writes the draft answer as text into gs_buffer, and it is parsed at once into a
    // description of its own, so the buffer's content is not needed afterwards.
    if (osip_rfc3264_prepare_answer(list, offer, gs_buffer.data(), GS_BUFFER_SIZE) < 0) {
        LOG("FUNCTION FAILED: cannot prepare the answer");
        return nullptr;
    }
    sdp_message_ptr answer = sdp_message_parse_ptr(gs_buffer.data());
    if (!answer) {
        LOG("FUNCTION FAILED: answer does not parse");
        return nullptr;
    }

    // The matched line carries the call; every other line is refused.
    for (int k = 0; audio[static_cast<size_t>(k)]; ++k) {
        if (osip_rfc3264_complete_answer(list, offer, answer.get(), audio[static_cast<size_t>(k)],
                                         matched) < 0) {
            LOG("FUNCTION FAILED: cannot complete the answer");
            return nullptr;
        }
    }
    // A negative result means that the answer maps no telephone-event at 8000 Hz so far. dtmf_pt
    // is the call's own number or gi_dtmf_pt, depending on the caller.
    if (get_sdp_payload_type(answer.get(), "audio") < 0 && gi_outband_dtmf_type == 1) {
        char value[48];
        snprintf(value, sizeof value, "%d telephone-event/8000", dtmf_pt);
        if (add_attribute(answer.get(), matched, "rtpmap", value) < 0) return nullptr;
    }
    // A held stream (sendonly, inactive) is answered recvonly / inactive.
    const char *dir = answer_direction(stream_direction(offer, media_at(offer, matched)));
    // media_port_set gives the matched line the real port and the others 0. It must come before
    // filter_sdp, which passes over lines with port 0.
    if (set_origin(answer.get(), l, c, rtp.addr) < 0 ||
        set_session_connection(answer.get(), rtp.addr) < 0 ||
        media_port_set(answer.get(), matched, rtp.port) < 0 ||
        (dir && add_attribute(answer.get(), matched, dir, nullptr) < 0)) {
        LOG("FUNCTION FAILED: cannot finish the answer");
        return nullptr;
    }
    // A plain copy of the pointer, for a function that takes its address; answer remains the
    // owner.
    sdp_message_t *raw = answer.get();
    if (sdp_set_acrypt_key(&raw, offer, matched) < 0) return nullptr;
    (void)filter_sdp(answer.get());
    return answer;
}

// The T.38 description; as an answer to offer, one media line per offered
// line in order, the first "image" line carrying T.38 and the others refused
// (port 0, the offered formats).
sdp_message_ptr build_t38(line *l, call *c, sdp_message_t *offer) {
    local_rtp rtp;
    if (!l || get_local_rtp(c, &rtp) < 0) return nullptr;
    sdp_message_ptr sdp = sdp_message_new();
    if (!sdp) return nullptr;
    int image = -1;
    // Each pass adds exactly one line, so pos is the index in both descriptions. Without an offer
    // the loop does not run at all.
    for (int pos = 0; sdp_media_t *m = offer ? media_at(offer, pos) : nullptr; ++pos) {
        if (image < 0 && media_is(m, "image")) {
            image = pos;
            if (add_media_line(sdp.get(), "image", rtp.port, nullptr, "udptl") < 0 ||
                add_payload(sdp.get(), pos, "t38") < 0)
                return nullptr;
            continue;
        }
        // A line lacking a name or protocol gets a filler, because leaving it out would shift
        // every later line against the offer.
        if (add_media_line(sdp.get(), m->m_media ? m->m_media : "audio", 0, nullptr,
                           m->m_proto ? m->m_proto : "RTP/AVP") < 0)
            return nullptr;
        for (int i = 0; auto *p = list_at<char>(&m->m_payloads, i); ++i)
            if (add_payload(sdp.get(), pos, p) < 0) return nullptr;
    }
    // With no offer the description is still empty, so the new line's index is 0.
    if (image < 0) {
        image = osip_list_size(&sdp->m_medias);
        if (add_media_line(sdp.get(), "image", rtp.port, nullptr, "udptl") < 0 ||
            add_payload(sdp.get(), image, "t38") < 0)
            return nullptr;
    }
    if (set_origin(sdp.get(), l, c, rtp.addr) < 0 ||
        (gi_fast_crypt && set_key(sdp.get(), image) < 0) ||
        set_session_connection(sdp.get(), rtp.addr) < 0 || add_time(sdp.get()) < 0) {
        LOG("FUNCTION FAILED: cannot build the T.38 description");
        return nullptr;
    }
    // Set last, so a failed build does not mark the call as using T.38.
    c->t38_active = 1;
    return sdp;
}

} // namespace

// --- Codec lists ---------------------------------------------------------------

int add_media(osip_rfc3264 *list, int payload_type, const char *encoding) {
    // Payload types are 7-bit values in RTP, hence 0 to 127. For 0 and "PCMU/8000" the entry gets
    // format "0" and the rtpmap "0 PCMU/8000".
    if (!list || !encoding || payload_type < 0 || payload_type > 127) return -1;
    char pt[8];
    char value[96];
    snprintf(pt, sizeof pt, "%d", payload_type);
    int n = snprintf(value, sizeof value, "%d %s", payload_type, encoding);
    // A mapping that does not fit is refused, since a cut-off codec name would be offered as a
    // different one.
    if (n < 0 || static_cast<size_t>(n) >= sizeof value) return -1;
    sdp_media_ptr med = sdp_media_new();
    sdp_attribute_t *raw = nullptr;
    if (!med || sdp_attribute_init(&raw) != 0) return -1;
    sdp_attribute_ptr attr(raw);
    osip_text_ptr payload = osip_text_dup(pt);
    if (!payload || set_text(&med->m_media, "audio") < 0 ||
        set_text(&med->m_proto, "RTP/AVP") < 0 || set_text(&attr->a_att_field, "rtpmap") < 0 ||
        set_text(&attr->a_att_value, value) < 0)
        return -1;
    // Position -1 appends. The format and the rtpmap each become the first element of their list,
    // which is where build_offer and print_codecs read them.
    if (osip_list_add(&med->m_payloads, payload.get(), -1) < 0) return -1;
    (void)payload.release(); // the entry owns it now
    if (osip_list_add(&med->a_attributes, attr.get(), -1) < 0) return -1;
    (void)attr.release(); // the entry owns it now
    if (osip_rfc3264_add_audio_media(list, med.get(), -1) < 0) return -1;
    (void)med.release(); // the list owns it now
    return 0;
}

// Refills the line's codec list from the audio devices in its media description. The list is
// emptied first and telephone-event is added last, so it follows the voice codecs. A failure
// partway leaves the list incomplete.
int line_media_init(line *l) {
    if (!l || !l->sdp_negotiation || !l->mg_info) {
        LOG("FUNCTION FAILED: no codec list or media description");
        return -1;
    }
    (void)osip_rfc3264_reset_media(l->sdp_negotiation);
    // The format map is shared with alias_media_init, and add_device_codecs leaves out items still
    // marked as offered, so each fill starts with this reset.
    mg_map_reset();
    for (const mg_device &dev : l->mg_info->devices) {
        if (strcasecmp(dev.kind.c_str(), "audio") != 0) continue;
        if (add_device_codecs(l->sdp_negotiation, dev) < 0) return -1;
    }
    if (add_telephone_event(l->sdp_negotiation) < 0) return -1;
    print_codecs(l->sdp_negotiation);
    return 0;
}

int alias_media_init(alias *a) {
    if (!a) return -1;
    // The list is created on the first call and reused afterwards.
    if (!a->sdp_negotiation && osip_rfc3264_init(&a->sdp_negotiation) < 0) {
        LOG("rfc3264 init error!");
        return -1;
    }
    // This device description is built only for the fill below and deleted when the function
    // returns.
    std::unique_ptr<mg_device, void (*)(mg_device *)> dev(build_mg_info(a->id, "mg"),
                                                          obj_delete<mg_device>);
    (void)osip_rfc3264_reset_media(a->sdp_negotiation);
    mg_map_reset();
    // A missing or non-audio device is not an error; the list then holds telephone-event at most.
    if (dev && strcasecmp(dev->kind.c_str(), "audio") == 0 &&
        add_device_codecs(a->sdp_negotiation, *dev) < 0)
        return -1;
    if (add_telephone_event(a->sdp_negotiation) < 0) return -1;
    print_codecs(a->sdp_negotiation);
    return 0;
}

// --- Builders ------------------------------------------------------------------

sdp_message_ptr line_create_sdp(line *l) {
    if (!l || !l->current_call) {
        LOG("FUNCTION FAILED: the line has no current call");
        return nullptr;
    }
    return build_offer(l, l->current_call, true);
}

// Offer for a given call, which need not be the line's current one. It carries no key, whatever
// gi_fast_crypt says.
sdp_message_ptr line_create_sdp_with_call(line *l, call *c) {
    if (!l || !c) {
        LOG("FUNCTION FAILED: no line or call");
        return nullptr;
    }
    return build_offer(l, c, false);
}

sdp_message_ptr call_create_local_sdp(call *c, sdp_message_t *offer) {
    line *l = line_of(c);
    if (!l || !offer) {
        LOG("FUNCTION FAILED: no call, line or offer");
        return nullptr;
    }
    int ptime = sdp_get_ptime(offer);
    // Stored globally, so the value reaches this answer through filter_sdp and stays in force for
    // later descriptions. An offer without a usable ptime leaves the previous value.
    if (ptime > 0) gi_set_ptime = ptime;
    // Tested before any codec matching, because a T.38 offer need not share an audio codec with
    // the list.
    if (is_t38(l, offer)) return build_t38(l, c, offer);
    return build_answer(l, c, call_codecs(c, l), offer, c->dtmf_payload_type);
}

// Differs from call_create_local_sdp in three ways: it has no T.38 branch, takes the codec list by
// the line's alias, and uses the general gi_dtmf_pt instead of the call's number.
sdp_message_ptr line_create_local_sdp(line *l, sdp_message_t *offer) {
    if (!l || !l->current_call || !offer) {
        LOG("FUNCTION FAILED: no current call or offer");
        return nullptr;
    }
    int ptime = sdp_get_ptime(offer);
    if (ptime > 0) gi_set_ptime = ptime;
    return build_answer(l, l->current_call, line_codecs(l), offer, gi_dtmf_pt);
}

// Passing no offer gives a description with a single image line. Success also marks the current
// call as using T.38.
sdp_message_ptr line_create_t38_sdp(line *l) {
    if (!l || !l->current_call) {
        LOG("FUNCTION FAILED: the line has no current call");
        return nullptr;
    }
    return build_t38(l, l->current_call, nullptr);
}

// As line_create_t38_sdp, but for a given call, whose line is looked up from it.
sdp_message_ptr call_create_t38_sdp(call *c) {
    line *l = line_of(c);
    if (!l) {
        LOG("FUNCTION FAILED: no call or line");
        return nullptr;
    }
    return build_t38(l, c, nullptr);
}

// Makes the hold offer from a copy of local and also changes local itself. With local at version
// 100, the hold offer gets 101 and local becomes 102, so that sending local again to resume is
// still newer than the hold. Callers must therefore not expect local to keep its version.
sdp_message_ptr line_create_hold_sdp(sdp_message_t *local) {
    if (!local || !local->o_sess_version) {
        LOG("FUNCTION FAILED: no local description");
        return nullptr;
    }
    const long long version = description_version(local);
    // Both new versions, one and two above the current, must stay within the limit.
    if (version < 0 || version > SDP_MAX_VERSION - 2) {
        LOG("FUNCTION FAILED: bad session version %s", local->o_sess_version);
        return nullptr;
    }
    sdp_message_ptr hold = sdp_message_clone_ptr(local);
    if (!hold) {
        LOG("FUNCTION FAILED: cannot copy the description");
        return nullptr;
    }
    char text[24];
    snprintf(text, sizeof text, "%lld", version + 1);
    if (set_text(&hold->o_sess_version, text) < 0 ||
        set_session_connection(hold.get(), "0.0.0.0") < 0)
        return nullptr;
    snprintf(text, sizeof text, "%lld", version + 2);
    if (set_text(&local->o_sess_version, text) < 0) return nullptr;
    if (media_at(hold.get(), 0)) {
        // The old direction has to go because readers such as direction_in take the first one they
        // find, and sendonly is appended after it.
        drop_directions(hold.get(), 0); // an answer's recvonly, say, gives way
        if (add_attribute(hold.get(), 0, "sendonly", nullptr) < 0) return nullptr;
    }
    return hold;
}

// --- Finishing steps -------------------------------------------------------------

int filter_sdp(sdp_message_t *sdp) {
    if (!sdp) return -1;
    // Completes the audio lines in use with fmtp and ptime. Attributes are appended without
    // looking for existing ones, so this should run once per description.
    for (int pos = 0; sdp_media_t *m = media_at(sdp, pos); ++pos) {
        // Port 0 marks a refused line, which needs no media attributes.
        if (!media_is(m, "audio") || !m->m_port || strtol(m->m_port, nullptr, 10) <= 0) continue;
        for (int i = 0; auto *a = list_at<sdp_attribute_t>(&m->a_attributes, i); ++i) {
            if (!a->a_att_field || strcasecmp(a->a_att_field, "rtpmap") != 0 || !a->a_att_value ||
                !strstr(a->a_att_value, SDP_TELEPHONE_EVENT))
                continue;
            char value[32];
            // atoi stops at the space, so "101 telephone-event/8000" gives "101 0-15". Events 0 to
            // 15 are the digits, star, pound and A to D.
            snprintf(value, sizeof value, "%d 0-15", atoi(a->a_att_value));
            if (add_attribute(sdp, pos, "fmtp", value) < 0) return -1;
            break;
        }
        // Zero or less means that no packet time has been set, and the attribute is left out.
        if (gi_set_ptime > 0) {
            char value[16];
            snprintf(value, sizeof value, "%d", gi_set_ptime);
            if (add_attribute(sdp, pos, "ptime", value) < 0) return -1;
        }
    }
    return 0;
}

int media_port_set(sdp_message_t *sdp, int active_pos, int port) {
    // The position is checked before the loop, so a bad one changes no port at all.
    if (!sdp || !media_at(sdp, active_pos)) return -1;
    for (int pos = 0; sdp_media_t *m = media_at(sdp, pos); ++pos) {
        char text[16];
        // With three lines, active_pos 1 and port 4000 the ports become 0, 4000 and 0.
        snprintf(text, sizeof text, "%d", pos == active_pos ? port : 0);
        if (set_text(&m->m_port, text) < 0) return -1;
    }
    return 0;
}

int sdp_set_acrypt_key(sdp_message_t **answer, sdp_message_t *offer, int pos) {
    if (!answer || !*answer || !offer) return -1;
    // Having nothing to do counts as success: encryption switched off, or an offered line without
    // a key of this type, leaves the answer without a key.
    if (!gi_fast_crypt) return 0;
    sdp_media_t *m = media_at(offer, pos);
    if (!m || !m->k_key || !m->k_key->k_keytype || strcmp(m->k_key->k_keytype, SDP_ACRYPT) != 0)
        return 0;
    return set_key(*answer, pos);
}

// --- Queries ---------------------------------------------------------------------

int sdp_get_ptime(sdp_message_t *sdp) {
    if (!sdp) return 0;
    for (int pos = 0; sdp_media_t *m = media_at(sdp, pos); ++pos) {
        if (!media_is(m, "audio")) continue;
        for (int i = 0; auto *a = list_at<sdp_attribute_t>(&m->a_attributes, i); ++i) {
            if (!a->a_att_field || strcasecmp(a->a_att_field, "ptime") != 0 || !a->a_att_value)
                continue;
            long v = strtol(a->a_att_value, nullptr, 10);
            // Values outside 1 to 1000 are passed over and the search goes on, through later audio
            // lines too. The result 0 therefore means that no usable value was found.
            if (v > 0 && v <= 1000) return static_cast<int>(v);
        }
    }
    return 0;
}

// Returns the payload number of the first telephone-event mapping at 8000 Hz among the lines of
// the given media name, or -1.
int get_sdp_payload_type(sdp_message_t *sdp, const char *media) {
    if (!sdp || !media) return -1;
    for (int pos = 0; sdp_media_t *m = media_at(sdp, pos); ++pos) {
        if (!media_is(m, media)) continue;
        for (int i = 0; auto *a = list_at<sdp_attribute_t>(&m->a_attributes, i); ++i) {
            if (!a->a_att_field || strcasecmp(a->a_att_field, "rtpmap") != 0) continue;
            const char *enc = rfc3264_rtpmap_encoding(a->a_att_value);
            constexpr size_t name_len = sizeof "telephone-event" - 1;
            // Equal first 15 characters guarantee that enc[name_len] can be read, and requiring a
            // slash there rejects longer names that merely begin the same way.
            if (!enc || strncasecmp(enc, SDP_TELEPHONE_EVENT, name_len) != 0 ||
                enc[name_len] != '/')
                continue;
            char *end = nullptr;
            // "telephone-event/8000" and "telephone-event/8000/1" pass, while "/16000" or "/8000x"
            // do not.
            if (strtol(enc + name_len + 1, &end, 10) != 8000 || (*end != '\0' && *end != '/'))
                continue; // another clock rate (16 or 48 kHz): not the one answered
            // The mapping begins with its payload number, and atoi stops at the space after it.
            return atoi(a->a_att_value);
        }
    }
    return -1;
}

// The session's address comes first, then that of the first audio line; later audio lines are not
// consulted. The text belongs to sdp and must not be used after sdp is released.
const char *sdp_connection_address(sdp_message_t *sdp) {
    if (!sdp) return nullptr;
    if (sdp->c_connection && sdp->c_connection->c_addr) return sdp->c_connection->c_addr;
    for (int pos = 0; sdp_media_t *m = media_at(sdp, pos); ++pos) {
        if (!media_is(m, "audio")) continue;
        auto *c = list_at<sdp_connection_t>(&m->c_connections, 0);
        return (c && c->c_addr) ? c->c_addr : nullptr;
    }
    return nullptr;
}

int sdp_is_held(sdp_message_t *sdp) {
    const char *addr = sdp_connection_address(sdp);
    // An all-zero address is the older way to signal hold and decides the matter whatever the
    // direction says.
    if (addr && strcmp(addr, "0.0.0.0") == 0) return 1;
    if (!sdp) return 0;
    sdp_media_t *audio = nullptr;
    for (int pos = 0; !audio && media_at(sdp, pos); ++pos)
        if (media_is(media_at(sdp, pos), "audio")) audio = media_at(sdp, pos);
    // With no audio line the pointer stays null, and the session's own direction is used.
    const direction dir = stream_direction(sdp, audio);
    // In both cases the sender of this description does not want to receive media.
    return (dir == direction::sendonly || dir == direction::inactive) ? 1 : 0;
}

// Tells whether an offer could be answered, without building anything. It uses the same T.38 test,
// codec list and matching as call_create_local_sdp, so a change to one of them has to be made in
// both.
int sdp_offer_has_common_codec(call *c, sdp_message_t *offer) {
    line *l = line_of(c);
    if (!l || !offer) return 0;
    if (is_t38(l, offer)) return 1;
    rfc3264_match_tab audio{};
    return common_codec_line(call_codecs(c, l), offer, audio) >= 0 ? 1 : 0;
}
