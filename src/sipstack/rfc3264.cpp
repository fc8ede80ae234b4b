/*
 * Matches the audio codecs of an SDP offer against a configured set and builds the answer. The
 * config owns its entries, one sdp_media_t for each codec, and osip_rfc3264_match lends out
 * pointers to those the offer carries. osip_rfc3264_prepare_answer then writes a text that refuses
 * every offered media line. Once the caller has parsed that text into a description,
 * osip_rfc3264_complete_answer puts one accepted codec at a time into it. Media lines are paired
 * by index, so offer and answer must keep the same order.
 */
#include "sipstack/rfc3264.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "runtime/log.h"
#include "runtime/obj.h"

namespace {

constexpr int RFC3264_MAX_PAYLOAD_TYPE = 127;
// From this number up a payload type has no fixed codec, so only an rtpmap can tell what it
// carries.
constexpr int RFC3264_FIRST_DYNAMIC_PT = 96;

// A payload type written as a decimal number 0..127, else -1.
int parse_payload_type(const char *text) {
    // Needing a digit first rules out signs, blanks and the empty string.
    if (!text || !isdigit(static_cast<unsigned char>(*text))) return -1;
    int v = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
        v = v * 10 + (*text - '0');
        // Tested at each digit, so v never exceeds 1279 and a long run of digits cannot overflow
        // it. "008" gives 8, "128" gives -1.
        if (v > RFC3264_MAX_PAYLOAD_TYPE) return -1;
    }
    return *text == '\0' ? v : -1;
}

// The leading payload number of an rtpmap value, -1 when it has none.
int rtpmap_payload_type(const char *value) {
    if (!value || !isdigit(static_cast<unsigned char>(*value))) return -1;
    int v = 0;
    for (; isdigit(static_cast<unsigned char>(*value)); ++value) {
        v = v * 10 + (*value - '0');
        if (v > RFC3264_MAX_PAYLOAD_TYPE) return -1;
    }
    // A blank must follow the number: "8 PCMA/8000" gives 8, a bare "8" gives -1.
    return (*value == ' ' || *value == '\t') ? v : -1;
}

// The value of the media line's rtpmap for payload type pt, or NULL.
const char *find_rtpmap(const sdp_media_t *med, int pt) {
    // pt must not be negative: a malformed rtpmap also yields -1 and would pass for a match.
    // Callers drop unparsable payloads first.
    const osip_list_t *attrs = &med->a_attributes;
    for (int i = 0; i < osip_list_size(attrs); ++i) {
        auto *a = static_cast<sdp_attribute_t *>(osip_list_get(attrs, i));
        if (!a || !a->a_att_field || strcasecmp(a->a_att_field, "rtpmap") != 0) continue;
        if (rtpmap_payload_type(a->a_att_value) == pt) return a->a_att_value;
    }
    return nullptr;
}

// The first rtpmap value of the media line, or NULL.
const char *first_rtpmap(const sdp_media_t *med) {
    const osip_list_t *attrs = &med->a_attributes;
    for (int i = 0; i < osip_list_size(attrs); ++i) {
        auto *a = static_cast<sdp_attribute_t *>(osip_list_get(attrs, i));
        if (a && a->a_att_field && strcasecmp(a->a_att_field, "rtpmap") == 0) return a->a_att_value;
    }
    return nullptr;
}

// An empty payload list gives NULL, which parse_payload_type turns into -1.
const char *first_payload(const sdp_media_t *med) {
    return static_cast<const char *>(osip_list_get(&med->m_payloads, 0));
}

// Encoding name and clock rate compared without case; a channel count after
// a second "/" is ignored.
bool same_encoding(const char *a, const char *b) {
    if (!a || !b) return false;
    auto name_rate_len = [](const char *e) {
        const char *slash = strchr(e, '/');
        if (!slash) return strlen(e);
        const char *second = strchr(slash + 1, '/');
        return second ? static_cast<size_t>(second - e) : strlen(e);
    };
    size_t la = name_rate_len(a);
    size_t lb = name_rate_len(b);
    // Lengths are compared first so that a prefix is no match: "PCMA/8000" differs from
    // "PCMA/80001". "opus/48000/2" and "OPUS/48000" both measure 10 and are equal.
    return la == lb && strncasecmp(a, b, la) == 0;
}

// Whether the offered payload type (with its rtpmap, which may be absent)
// carries the codec of the entry.
bool entry_matches(const sdp_media_t *entry, int offered_pt, const char *offered_rtpmap) {
    int entry_pt = parse_payload_type(first_payload(entry));
    const char *entry_enc = rfc3264_rtpmap_encoding(first_rtpmap(entry));
    if (offered_rtpmap) {
        const char *offered_enc = rfc3264_rtpmap_encoding(offered_rtpmap);
        // When both sides name an encoding, the names decide and the numbers are ignored: an
        // offered 97 with "opus/48000/2" matches an entry that uses 111 for opus.
        if (offered_enc && entry_enc) return same_encoding(offered_enc, entry_enc);
    }
    // Without two names to compare, only a number below 96 identifies the codec: an offered 8 with
    // no rtpmap matches an entry whose first payload is 8.
    return offered_pt < RFC3264_FIRST_DYNAMIC_PT && offered_pt == entry_pt;
}

// The offered payload type (as written in the offer) that carries the
// entry's codec, or NULL.
const char *offered_payload_for(const sdp_media_t *offered, const sdp_media_t *entry) {
    // Walks in the offer's order, so the first matching payload wins. The result points into the
    // offer and must not be freed or outlive it.
    const osip_list_t *pls = &offered->m_payloads;
    for (int i = 0; i < osip_list_size(pls); ++i) {
        auto *p = static_cast<const char *>(osip_list_get(pls, i));
        int pt = parse_payload_type(p);
        if (pt < 0) continue;
        if (entry_matches(entry, pt, find_rtpmap(offered, pt))) return p;
    }
    return nullptr;
}

// Port 0 marks a media line as refused or disabled. strtol stops at a "/", so a port with a count
// such as "5004/2" reads as 5004.
bool is_active_audio(const sdp_media_t *med) {
    return med->m_media && strcasecmp(med->m_media, "audio") == 0 && med->m_port &&
           strtol(med->m_port, nullptr, 10) > 0;
}

// Appends a formatted piece; false when it does not fit.
bool append(char *buf, int size, int &used, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
bool append(char *buf, int size, int &used, const char *fmt, ...) {
    if (used >= size) return false;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + used, static_cast<size_t>(size - used), fmt, ap);
    va_end(ap);
    // n leaves out the closing NUL, so with 6 bytes left 5 characters fit and 6 do not. A failed
    // call leaves used unchanged but may have written a cut piece into buf.
    if (n < 0 || n >= size - used) return false;
    used += n;
    return true;
}

// The fields of an o= line are separated by blanks, so an empty one would break the line, and a
// null must not reach %s.
const char *or_dash(const char *s) {
    return (s && *s) ? s : "-";
}

} // namespace

// The result points into value, past the number and blanks: "97 opus/48000/2" gives
// "opus/48000/2". It is NULL when nothing follows the blanks.
const char *rfc3264_rtpmap_encoding(const char *value) {
    if (rtpmap_payload_type(value) < 0) return nullptr;
    while (isdigit(static_cast<unsigned char>(*value)))
        ++value;
    while (*value == ' ' || *value == '\t')
        ++value;
    return *value ? value : nullptr;
}

int rfc3264_is_telephone_event(const sdp_media_t *med) {
    if (!med) return 0;
    const char *enc = rfc3264_rtpmap_encoding(first_rtpmap(med));
    // Compares just the 15 characters of the name, so any clock rate is accepted.
    return (enc && strncasecmp(enc, "telephone-event", 15) == 0) ? 1 : 0;
}

// Overwrites *config without freeing what it pointed to.
int osip_rfc3264_init(osip_rfc3264 **config) {
    if (!config) return -1;
    *config = obj_new<osip_rfc3264>();
    return *config ? 0 : -1;
}

void osip_rfc3264_free(osip_rfc3264 *config) {
    obj_delete(config);
}

int osip_rfc3264_reset_media(osip_rfc3264 *config) {
    if (!config) return -1;
    // Frees the entries, so pointers from osip_rfc3264_get_audio_media or an earlier match are
    // invalid afterwards.
    config->audio_medias.clear();
    return 0;
}

// On 0 the config has taken med over; on -1 it still belongs to the caller. A pos that is negative
// or past the end appends. Position matters, because osip_rfc3264_match takes the first entry that
// fits.
int osip_rfc3264_add_audio_media(osip_rfc3264 *config, sdp_media_t *med, int pos) {
    if (!config || !med || !med->m_media || strcasecmp(med->m_media, "audio") != 0 ||
        parse_payload_type(first_payload(med)) < 0)
        return -1;
    auto &v = config->audio_medias;
    auto at = (pos < 0 || static_cast<size_t>(pos) >= v.size()) ? v.end() : v.begin() + pos;
    v.insert(at, sdp_media_ptr(med)); // the set owns the entry now
    return 0;
}

int osip_rfc3264_audio_count(const osip_rfc3264 *config) {
    return config ? static_cast<int>(config->audio_medias.size()) : 0;
}

// The pointer is lent: the config keeps ownership, and the caller must not free it.
sdp_media_t *osip_rfc3264_get_audio_media(osip_rfc3264 *config, int pos) {
    if (!config || pos < 0 || static_cast<size_t>(pos) >= config->audio_medias.size())
        return nullptr;
    return config->audio_medias[static_cast<size_t>(pos)].get();
}

// Fills audio in the offer's order of preference, not the config's, and leaves the unused slots
// and the other three tables null. A media line that is not audio or has port 0 also returns 0, so
// the caller has to look at audio[0] to learn whether anything matched.
int osip_rfc3264_match(osip_rfc3264 *config, sdp_message_t *remote, rfc3264_match_tab &audio,
                       rfc3264_match_tab &video, rfc3264_match_tab &t38, rfc3264_match_tab &app,
                       int pos_media) {
    audio.fill(nullptr);
    video.fill(nullptr);
    t38.fill(nullptr);
    app.fill(nullptr);
    if (!config || !remote || pos_media < 0) return -1;
    auto *offered = static_cast<sdp_media_t *>(osip_list_get(&remote->m_medias, pos_media));
    if (!offered) return -1;
    if (!is_active_audio(offered)) return 0;

    int found = 0;
    for (int i = 0; i < osip_list_size(&offered->m_payloads) && found < RFC3264_MAX_MATCHES; ++i) {
        int pt = parse_payload_type(static_cast<char *>(osip_list_get(&offered->m_payloads, i)));
        if (pt < 0) continue;
        const char *rtpmap = find_rtpmap(offered, pt);
        for (auto &entry : config->audio_medias) {
            if (!entry_matches(entry.get(), pt, rtpmap)) continue;
            // Two offered payloads can lead to one entry, such as 8 and a 98 mapped to
            // "PCMA/8000"; it is listed once, at the earlier place.
            bool listed = false;
            for (int k = 0; k < found; ++k)
                listed = listed || audio[static_cast<size_t>(k)] == entry.get();
            if (!listed) audio[static_cast<size_t>(found++)] = entry.get();
            break;
        }
    }
    return 0;
}

// Returns the text's length without the NUL, or -1, after which buf must not be used. The o= and
// s= values are those of the offer, with "-" for the ones it lacks.
int osip_rfc3264_prepare_answer(osip_rfc3264 *config, sdp_message_t *remote, char *buf, int size) {
    if (!config || !remote || !buf || size <= 0) return -1;
    buf[0] = '\0';
    int used = 0;
    bool ok = append(buf, size, used, "v=0\r\no=%s %s %s %s %s %s\r\ns=%s\r\n",
                     or_dash(remote->o_username), or_dash(remote->o_sess_id),
                     or_dash(remote->o_sess_version), or_dash(remote->o_nettype),
                     or_dash(remote->o_addrtype), or_dash(remote->o_addr), or_dash(remote->s_name));
    const sdp_connection_t *c = remote->c_connection;
    if (ok && c && c->c_nettype && c->c_addrtype && c->c_addr)
        ok = append(buf, size, used, "c=%s %s %s\r\n", c->c_nettype, c->c_addrtype, c->c_addr);
    int times = 0;
    for (int i = 0; ok && i < osip_list_size(&remote->t_descrs); ++i) {
        auto *t = static_cast<sdp_time_descr_t *>(osip_list_get(&remote->t_descrs, i));
        if (!t || !t->t_start_time || !t->t_stop_time) continue;
        ok = append(buf, size, used, "t=%s %s\r\n", t->t_start_time, t->t_stop_time);
        ++times;
    }
    // SDP requires at least one t= line; "0 0" stands for a session without time bounds.
    if (ok && times == 0) ok = append(buf, size, used, "t=0 0\r\n");
    for (int i = 0; ok && i < osip_list_size(&remote->m_medias); ++i) {
        auto *m = static_cast<sdp_media_t *>(osip_list_get(&remote->m_medias, i));
        // Fails instead of skipping the line, which would shift the later ones and break the
        // pairing by index.
        if (!m || !m->m_media || !m->m_proto) {
            LOG("offered media line %d is incomplete", i);
            return -1;
        }
        // Port 0 refuses the stream. The offered formats are repeated because an m= line needs at
        // least one.
        ok = append(buf, size, used, "m=%s 0 %s", m->m_media, m->m_proto);
        for (int k = 0; ok && k < osip_list_size(&m->m_payloads); ++k) {
            auto *p = static_cast<const char *>(osip_list_get(&m->m_payloads, k));
            if (p) ok = append(buf, size, used, " %s", p);
        }
        if (ok) ok = append(buf, size, used, "\r\n");
    }
    if (!ok) {
        LOG("answer does not fit in %d bytes", size);
        buf[0] = '\0';
        return -1;
    }
    return used;
}

// Call it once for each accepted codec; they are listed in the order of the calls. The number
// comes from the offer and the encoding from med: an entry with 111 for opus, offered as 97, is
// answered as "97 opus/48000/2". med must have an rtpmap, or the result is -1. The port is left as
// it is, so accepting the stream also needs the caller to set one.
int osip_rfc3264_complete_answer(osip_rfc3264 *config, sdp_message_t *remote, sdp_message_t *local,
                                 sdp_media_t *med, int mline) {
    if (!config || !remote || !local || !med || mline < 0) return -1;
    auto *offered = static_cast<sdp_media_t *>(osip_list_get(&remote->m_medias, mline));
    auto *answer = static_cast<sdp_media_t *>(osip_list_get(&local->m_medias, mline));
    if (!offered || !answer) return -1;
    const char *pt_text = offered_payload_for(offered, med);
    const char *encoding = rfc3264_rtpmap_encoding(first_rtpmap(med));
    if (!pt_text || !encoding) return -1;
    int pt = parse_payload_type(pt_text);

    // The refusal formats copied from the offer carry no rtpmap of the
    // answer: drop them before the first accepted codec goes in.
    for (int i = osip_list_size(&answer->m_payloads) - 1; i >= 0; --i) {
        // Runs from the last index down so that a deletion does not move payloads still to be
        // visited. Codecs added by earlier calls have their rtpmap by now and stay.
        int p = parse_payload_type(static_cast<char *>(osip_list_get(&answer->m_payloads, i)));
        if (p < 0 || !find_rtpmap(answer, p)) (void)sdp_message_m_payload_del(local, mline, i);
    }
    if (find_rtpmap(answer, pt)) return 0; // already accepted

    char value[128];
    int n = snprintf(value, sizeof value, "%d %s", pt, encoding);
    if (n < 0 || static_cast<size_t>(n) >= sizeof value) return -1;
    // All copies are made before the first add, so a failed allocation adds nothing.
    osip_text_ptr payload = osip_text_dup(pt_text);
    osip_text_ptr field = osip_text_dup("rtpmap");
    osip_text_ptr val = osip_text_dup(value);
    if (!payload || !field || !val) return -1;
    if (sdp_message_m_payload_add(local, mline, payload.get()) != 0) return -1;
    (void)payload.release(); // the description owns it now
    // field and val are released only after success; until then their owners free them on the
    // error return.
    if (sdp_message_a_attribute_add(local, mline, field.get(), val.get()) != 0) return -1;
    (void)field.release();
    (void)val.release();
    return 0;
}
