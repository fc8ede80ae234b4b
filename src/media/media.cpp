/*
 * Picks an audio codec or T.38 format from a session description, combines it with the addresses
 * found there into one channel record, and hands that record to the line's media client through
 * its table of operations. Opening comes first, because it stores the session and channel ids in
 * the call, and the later configure, enable and close steps read them from there. Host names are
 * resolved through the phone's resolver, with the alias's proxy as a last resort. The RFC 2833
 * functions at the end build telephone-event payloads and touch no channel.
 */
#include "media/media.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "media/mgcli.h"
#include "media/sdp.h"
#include "model/alias.h"
#include "model/call.h"
#include "model/line.h"
#include "model/ops.h"
#include "model/phone.h"
#include "net/resolv.h"
#include "runtime/log.h"
#include "runtime/obj.h"
#include "sipstack/rfc3264.h"

namespace {

constexpr int MEDIA_MAX_PTIME = 1000; // ms; larger values are no packet time

// The list returns null past its last element, which is what ends the loops below. The cast is
// unchecked, so T must match what the list really holds.
template <typename T> T *list_at(const osip_list_t *l, int pos) {
    return static_cast<T *>(osip_list_get(l, pos));
}

bool media_is(const sdp_media_t *m, const char *name) {
    return m && m->m_media && strcasecmp(m->m_media, name) == 0;
}

// A decimal number within [lo, hi] that fills the whole text, else -1.
long parse_number(const char *text, long lo, long hi) {
    // Text left over after the digits makes the whole value invalid: "101" gives 101, but "5004/2"
    // gives -1. A number too large for long is clamped by strtol and then fails the range check.
    // Callers pass a lo of 0 or more, so -1 cannot be mistaken for a value.
    if (!text || !*text) return -1;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (*end != '\0' || v < lo || v > hi) return -1;
    return v;
}

// A client without its operations table counts as no client, so the wrappers below can call
// through ops without a further check.
mgcli *handle_of(line *l) {
    return (l && l->mgcli && l->mgcli->ops) ? l->mgcli : nullptr;
}

// The media client operations used here; -1 (NULL) when the line has no
// client.
int mg_create_session(line *l, int word) {
    mgcli *h = handle_of(l);
    return h ? h->ops->create_session(h, word) : -1;
}
int mg_close_session(line *l, int session) {
    mgcli *h = handle_of(l);
    return h ? h->ops->close_session(h, session) : -1;
}
int mg_open_channel(line *l, int session, const mg_channel_info &rec) {
    mgcli *h = handle_of(l);
    return h ? h->ops->open_channel(h, session, &rec, 0) : -1;
}
int mg_close_channel(line *l, int session, int channel) {
    mgcli *h = handle_of(l);
    return h ? h->ops->close_channel(h, session, channel) : -1;
}
mg_channel_info *mg_get_channel_info(line *l, int session, int channel) {
    mgcli *h = handle_of(l);
    return h ? h->ops->get_channel_info(h, session, channel) : nullptr;
}
int mg_set_channel_info(line *l, int session, int channel, const mg_channel_info &rec) {
    mgcli *h = handle_of(l);
    return h ? h->ops->set_channel_info(h, session, channel, &rec) : -1;
}
int mg_set_channel_enable(line *l, int session, int channel, int value) {
    mgcli *h = handle_of(l);
    return h ? h->ops->set_channel_enable(h, session, channel, value) : -1;
}

// Handed to the upcall below as a callback, which is why it takes the call and not a session id.
// It reads c->mg_session, so the session must have been created first.
int mg_set_session_attr(line *l, call *c, const char *name, const char *value) {
    mgcli *h = handle_of(l);
    return h && c ? h->ops->set_session_attr(h, c->mg_session, name, value) : -1;
}

// The signalling ciphers' media session attributes of the call.
void set_session_attr(line *l, call *c) {
    upcalls().set_session_attr(l, c, mg_set_session_attr);
}

// The port is narrowed to 16 bits before it is put in network order, so callers must pass 0 to
// 65535.
sockaddr_in make_endpoint(in_addr addr, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

// The id comes from the call, so mg_channel must be set before a record is built. Endpoints and
// format keep their defaults until the caller fills them.
mg_channel_info base_record(call *c) {
    mg_channel_info rec;
    rec.id = static_cast<uint32_t>(c->mg_channel);
    rec.second_word = MEDIA_CHANNEL_WORD;
    rec.byte_value = MEDIA_CHANNEL_BYTE;
    return rec;
}

// The remote RTP (and RTCP) endpoints of the first media line named media.
int remote_endpoints(phone *p, call *c, sdp_message_t *sdp, const char *media,
                     mg_channel_info *rec) {
    // Slots 2 and 3 of the record belong to the remote side, slots 0 and 1 to the local side. A
    // host name in the description may need a lookup here, with the call's alias supplying the
    // fallback.
    int port = 0;
    const char *addr = nullptr;
    if (sdp_media_endpoint(sdp, media, &port, &addr) < 0) {
        LOG("FUNCTION FAILED: the remote description has no %s media port or address", media);
        return -1;
    }
    in_addr a{};
    if (sdp_c_addr_resolver(p, addr, &a, c->alias) < 0) return -1;
    rec->endpoint[2] = make_endpoint(a, port);
    // RTCP uses the port after RTP, so 5004 gives 5005. Port 65535 has no successor that fits in
    // 16 bits, and 0 is stored instead.
    rec->endpoint[3] = make_endpoint(a, port + 1 > 65535 ? 0 : port + 1);
    return 0;
}

// The local endpoints from this side's own description (always dotted).
int local_endpoints(sdp_message_t *sdp, const char *media, mg_channel_info *rec) {
    int port = 0;
    const char *addr = nullptr;
    in_addr a{};
    // The order matters: addr is set only when the first call succeeds. No resolver is used, so a
    // host name in the local description is an error.
    if (sdp_media_endpoint(sdp, media, &port, &addr) < 0 || inet_aton(addr, &a) == 0) {
        LOG("FUNCTION FAILED: the local description has no %s media port or address", media);
        return -1;
    }
    rec->endpoint[0] = make_endpoint(a, port);
    rec->endpoint[1] = make_endpoint(a, port + 1 > 65535 ? 0 : port + 1);
    return 0;
}

// The clock rate after the "/" of an encoding, 0 when none.
int encoding_clock_rate(const char *encoding) {
    // In "PCMU/8000/1" the number is read up to the second slash, giving 8000. A rate that is
    // missing, not positive or above 1000000 yields 0, which callers treat as unknown.
    const char *slash = encoding ? strchr(encoding, '/') : nullptr;
    if (!slash) return 0;
    long v = strtol(slash + 1, nullptr, 10);
    return (v > 0 && v <= 1000000) ? static_cast<int>(v) : 0;
}

// The first ptime attribute decides, even when its value is unusable: 20 gives 20, while 2000
// exceeds the limit and gives 0, the same result as no attribute.
int media_line_ptime(const sdp_media_t *m) {
    for (int i = 0; auto *a = list_at<sdp_attribute_t>(&m->a_attributes, i); ++i) {
        if (a->a_att_field && strcasecmp(a->a_att_field, "ptime") == 0) {
            long v = a->a_att_value ? strtol(a->a_att_value, nullptr, 10) : 0;
            return (v > 0 && v <= MEDIA_MAX_PTIME) ? static_cast<int>(v) : 0;
        }
    }
    return 0;
}

// The codec of one audio line: by static payload type, else by rtpmap.
bool choose_on_line(const sdp_media_t *m, media_codec_choice *out) {
    // Known payload numbers are tried first, in the order the line lists them. With "97 0", where
    // 97 matches no item by number and 0 does, 0 wins even if 97 has a usable rtpmap. This path
    // leaves clock_rate at 0 for the caller to fill.
    for (int i = 0; auto *pt_text = list_at<char>(&m->m_payloads, i); ++i) {
        long pt = parse_number(pt_text, 0, 127);
        if (pt < 0) continue;
        if (mg_item *item = find_mg_item_by_pt(static_cast<int>(pt))) {
            out->item = item;
            out->sdp_payload_type = static_cast<int>(pt);
            return true;
        }
    }
    for (int i = 0; auto *a = list_at<sdp_attribute_t>(&m->a_attributes, i); ++i) {
        if (!a->a_att_field || strcasecmp(a->a_att_field, "rtpmap") != 0) continue;
        const char *enc = rfc3264_rtpmap_encoding(a->a_att_value);
        if (!enc) continue;
        if (mg_item *item = find_mg_item_by_sdp(enc)) {
            out->item = item;
            // The value starts with the payload number, as in "97 iLBC/8000", and atoi stops at
            // the space, giving 97.
            out->sdp_payload_type = atoi(a->a_att_value);
            out->clock_rate = encoding_clock_rate(enc);
            return true;
        }
    }
    return false;
}

// Audio configuration from description d (codec) and the call's remote one.
int configure_audio(phone *p, call *c, line *l, sdp_message_t *d, bool full) {
    // Codec and addresses may come from different descriptions: d decides the codec, while the far
    // end is read from remote_sdp. With full set, the local endpoints are added from local_sdp.
    // The client is called last, so a failure in an earlier step leaves the channel as it was.
    media_codec_choice choice;
    mg_format fmt;
    if (media_choose_codec(d, &choice) < 0 || media_audio_format(choice, &fmt) < 0) return -1;
    mg_channel_info rec = base_record(c);
    rec.format = fmt;
    if (remote_endpoints(p, c, c->remote_sdp, "audio", &rec) < 0) return -1;
    if (full && local_endpoints(c->local_sdp, "audio", &rec) < 0) return -1;
    if (mg_set_channel_info(l, c->mg_session, c->mg_channel, rec) < 0) {
        LOG("FUNCTION FAILED: set channel info");
        return -1;
    }
    return 0;
}

// Sets just the name and the two values, so it must run after get_t38_fmt_from_sdp, which clears
// the format and fills the fields left alone here.
void t38_format_for(mg_format *fmt, int word) {
    fmt->name = "t38fax";
    fmt->value1 = static_cast<uint32_t>(word);
    fmt->value2 = 1; // rate management: transferred TCF
}

// Base 0 also accepts hexadecimal with 0x and reads a leading 0 as octal. Too large a value is
// capped, so 70000 with a max of 65535 gives 65535; missing or non-numeric text gives 0.
uint16_t t38_number(const char *value, unsigned long max) {
    unsigned long v = value ? strtoul(value, nullptr, 0) : 0;
    return static_cast<uint16_t>(v > max ? max : v);
}

} // namespace

// --- Codec choice ---------------------------------------------------------------

int media_frames_per_packet(int ptime, int frame_ms) {
    if (ptime <= 0 || frame_ms <= 0) return 0;
    // Adding half a frame rounds to the nearest whole number: ptime 20 with 10 ms frames gives 25
    // / 10 = 2, and ptime 30 with 20 ms frames gives 40 / 20 = 2. A ptime of 5 with 20 ms frames
    // gives 0, which the next line raises to 1 so that a packet never ends up empty.
    int n = (frame_ms / 2 + ptime) / frame_ms;
    return n < 1 ? 1 : n;
}

// Audio lines are tried in order and the first with a known codec wins. A null description counts
// as no match, and on failure out is left cleared. A ptime of 0 carries through to 0 frames per
// packet, meaning the description gave no packet time.
int media_choose_codec(sdp_message_t *d, media_codec_choice *out) {
    if (!out) return -1;
    *out = media_codec_choice{};
    for (int pos = 0; d; ++pos) {
        auto *m = list_at<sdp_media_t>(&d->m_medias, pos);
        if (!m) break;
        if (!media_is(m, "audio") || !choose_on_line(m, out)) continue;
        const mg_codec &codec = *out->item->codec;
        // A match by payload number brings no rtpmap with it, so the rate is taken from the
        // codec's own name instead.
        if (out->clock_rate == 0) out->clock_rate = encoding_clock_rate(codec.sdp_name);
        out->ptime = media_line_ptime(m);
        out->frames_per_packet = media_frames_per_packet(out->ptime, codec.frame_ms);
        LOG("codec %s, payload type %d in the description, ptime %d, %d frames per packet",
            codec.sdp_name, out->sdp_payload_type, out->ptime, out->frames_per_packet);
        return 0;
    }
    *out = media_codec_choice{};
    LOG("No match codec with MG");
    return -1;
}

// Needs a choice that media_choose_codec has filled. The payload type written is the one in the
// codec table; the number used in the description is not copied into the format.
int media_audio_format(const media_codec_choice &choice, mg_format *out) {
    if (!choice.item || !out) return -1;
    // An item without a reported name is known to this program but was not announced by the media
    // process, so it cannot be requested there.
    if (choice.item->reported_name.empty()) {
        LOG("FUNCTION FAILED: the media process did not report %s", choice.item->codec->sdp_name);
        return -1;
    }
    const mg_codec &codec = *choice.item->codec;
    *out = mg_format{};
    out->name = choice.item->reported_name;
    out->payload_type = static_cast<uint8_t>(codec.payload_type);
    out->value1 = 0;
    out->value2 = static_cast<uint32_t>(choice.clock_rate);
    out->param[0] = static_cast<uint16_t>(codec.bytes_per_frame);
    out->param[1] = 0;
    out->param[2] = static_cast<uint16_t>(choice.frames_per_packet);
    out->param[3] = static_cast<uint16_t>(codec.frame_ms);
    return 0;
}

// --- Descriptions -----------------------------------------------------------------

int sdp_media_endpoint(sdp_message_t *sdp, const char *media, int *port, const char **addr) {
    // The first line with the wanted name settles the result; later ones are not tried. Port 0,
    // which marks a refused stream in SDP, is an error here. The outputs are written only on
    // success, and addr points into the description, so it must not be used after that is freed.
    if (!sdp || !media || !port || !addr) return -1;
    for (int pos = 0; auto *m = list_at<sdp_media_t>(&sdp->m_medias, pos); ++pos) {
        if (!media_is(m, media)) continue;
        long p = parse_number(m->m_port, 1, 65535);
        auto *c = list_at<sdp_connection_t>(&m->c_connections, 0);
        // A connection on the media line overrides the one for the whole session, as SDP
        // prescribes.
        const char *a = (c && c->c_addr) ? c->c_addr
                        : (sdp->c_connection && sdp->c_connection->c_addr)
                            ? sdp->c_connection->c_addr
                            : nullptr;
        if (p < 0 || !a) return -1;
        *port = static_cast<int>(p);
        *addr = a;
        return 0;
    }
    return -1;
}

// A description without an image line still returns 0, with a cleared format; -1 is kept for null
// arguments. If an attribute occurs more than once, the last one counts.
int get_t38_fmt_from_sdp(sdp_message_t *sdp, mg_format *format) {
    if (!format) return -1;
    *format = mg_format{};
    if (!sdp) return -1;
    for (int pos = 0; auto *m = list_at<sdp_media_t>(&sdp->m_medias, pos); ++pos) {
        if (!media_is(m, "image")) continue;
        for (int i = 0; auto *a = list_at<sdp_attribute_t>(&m->a_attributes, i); ++i) {
            if (!a->a_att_field || !a->a_att_value) continue;
            const char *f = a->a_att_field;
            // The version is kept in payload_type, hence the cap at 255 to fit one byte. The
            // buffer, datagram and error-correction settings go to param 0, 1 and 2.
            if (strcasecmp(f, "T38FaxVersion") == 0)
                format->payload_type = static_cast<uint8_t>(t38_number(a->a_att_value, 255));
            else if (strcasecmp(f, "T38FaxMaxBuffer") == 0)
                format->param[0] = t38_number(a->a_att_value, 65535);
            else if (strcasecmp(f, "T38FaxMaxDatagram") == 0)
                format->param[1] = t38_number(a->a_att_value, 65535);
            else if (strcasecmp(f, "T38FaxUdpEC") == 0)
                format->param[2] = strcasecmp(a->a_att_value, "t38UDPFEC") == 0 ? 1 : 0;
        }
    }
    return 0;
}

// Goes from cheap to costly: a dotted address, then the resolver's cache, then a direct lookup,
// and finally the alias's proxy. The result is in network byte order. Without a resolver, only
// dotted addresses can succeed.
int sdp_c_addr_resolver(phone *p, const char *name, in_addr *address, alias *a) {
    if (!name || !*name || !address) return -1;
    if (inet_aton(name, address) != 0) return 0;
    resolver *r = loop_resolver(p);
    if (r) {
        // Zero stands for no cached entry, so it falls through to the lookup.
        if (uint32_t cached = resolver_lookup(r, name)) {
            address->s_addr = cached;
            return 0;
        }
    }
    uint32_t found = 0;
    if (r && resolver_instant_go(r, name, &found, MEDIA_RESOLVE_LIMIT) == 0 && found) {
        address->s_addr = found;
        return 0;
    }
    LOG("get server domain %s error!", name);
    // Media is then sent to the proxy's address instead. The proxy must be dotted or already
    // cached, as no new lookup is started for it.
    if (a && !a->proxy.empty()) {
        // "host:5060" becomes "host"; without a colon, find returns npos and substr keeps the
        // whole text.
        std::string host = a->proxy.substr(0, a->proxy.find(':')); // without its port
        if (inet_aton(host.c_str(), address) != 0) return 0;
        if (r) {
            if (uint32_t cached = resolver_lookup(r, host.c_str())) {
                address->s_addr = cached;
                return 0;
            }
        }
    }
    LOG("FUNCTION FAILED: no address for %s", name);
    return -1;
}

// --- Channel operations ---------------------------------------------------------

mg_channel_info *call_get_channel_info(call *c) {
    line *l = line_of(c);
    if (!l) return nullptr;
    return mg_get_channel_info(l, c->mg_session, c->mg_channel);
}

// The session id must be in the call before the attributes are set, because the callback reads it
// from there. If opening the channel fails, the id stays in the call, so phone_close_media can
// still close that session.
int phone_open_media(phone *p, call *c) {
    line *l = line_of(c);
    if (!l) {
        LOG("FUNCTION FAILED: no call or line");
        return -1;
    }
    if (!handle_of(l)) return -1;
    int session = mg_create_session(l, 0);
    if (session < 0) {
        LOG("FUNCTION FAILED: no media session");
        return -1;
    }
    c->mg_session = session;
    // A provisional id for the record; the id returned by the open call replaces it.
    c->mg_channel = 1;
    set_session_attr(l, c);
    mg_channel_info rec = base_record(c);
    // The address family doubles as the sign that a server address is known. Configuring the audio
    // later puts the remote RTCP address in this slot.
    if (p && p->server_addr.sin_family == AF_INET) rec.endpoint[3] = p->server_addr;
    int id = mg_open_channel(l, session, rec);
    if (id < 0) {
        LOG("open channel error!");
        return -1;
    }
    c->mg_channel = id; // the id the media process assigned
    return 0;
}

// For callers without a phone at hand: it is looked up among the line's parents, and if none is
// found the server address is simply left out. Unlike phone_open_media, this sets no session
// attributes.
int call_open_media(call *c) {
    line *l = line_of(c);
    if (!l || !handle_of(l)) return -1;
    c->mg_session = mg_create_session(l, 0);
    c->mg_channel = 1;
    auto *p = static_cast<phone *>(obj_find_parent(l, "phone"));
    mg_channel_info rec = base_record(c);
    if (p && p->server_addr.sin_family == AF_INET) rec.endpoint[3] = p->server_addr;
    int id = mg_open_channel(l, c->mg_session, rec);
    if (id < 0) {
        LOG("open channel error!");
        return -1;
    }
    c->mg_channel = id;
    return 0;
}

// Configures audio and, unless no_enable is set, starts it. Local endpoints are not sent from
// here. The telephone-event step comes last and its result is dropped, because a far end that
// offers no such payload must not make the call's audio fail.
int phone_init_media(phone *p, call *c, int use_local, int no_enable) {
    line *l = line_of(c);
    if (!l) {
        LOG("FUNCTION FAILED: no call or line");
        return -1;
    }
    set_session_attr(l, c);
    // Owns the description built below while d merely borrows it, so it has to live until
    // configure_audio has returned.
    sdp_message_ptr built;
    sdp_message_t *d = c->local_sdp;
    if (!use_local) {
        built = line_create_local_sdp(l, c->remote_sdp);
        d = built.get();
    }
    if (!d) {
        LOG("FUNCTION FAILED: no description to choose the codec from");
        return -1;
    }
    if (configure_audio(p, c, l, d, false) < 0) return -1;
    if (!no_enable && mg_set_channel_enable(l, c->mg_session, c->mg_channel, MG_ENABLE_ON) < 0) {
        LOG("FUNCTION FAILED: enable media");
        return -1;
    }
    (void)phone_set_rfc2833_channel_info(p, c);
    return 0;
}

// Updates a channel from the far end's description: the codec is chosen from remote_sdp, and both
// sides' endpoints are sent. The channel is not switched on or off. As in phone_init_media, a
// missing telephone-event payload is not an error.
int phone_set_channel_info(phone *p, call *c) {
    line *l = line_of(c);
    if (!l || !c->remote_sdp) {
        LOG("FUNCTION FAILED: no call, line or remote description");
        return -1;
    }
    set_session_attr(l, c);
    if (configure_audio(p, c, l, c->remote_sdp, true) < 0) return -1;
    (void)phone_set_rfc2833_channel_info(p, c);
    return 0;
}

int phone_set_rfc2833_channel_info(phone *, call *c) {
    line *l = line_of(c);
    // The payload number is the one the far end announced. A missing line also gives -1, so the
    // check below covers both cases and l is valid after it.
    int pt = l ? get_sdp_payload_type(c->remote_sdp, "audio") : -1;
    if (pt < 0) {
        LOG("FUNCTION FAILED: no telephone-event payload type");
        return -1;
    }
    mg_channel_info rec = base_record(c);
    // Differs from the audio and T.38 records, which keep MEDIA_CHANNEL_BYTE. No endpoints are
    // filled in for this record either.
    rec.byte_value = 0;
    mg_format fmt;
    fmt.name = "rfc2833";
    fmt.payload_type = static_cast<uint8_t>(pt);
    rec.format = fmt;
    if (mg_set_channel_info(l, c->mg_session, c->mg_channel, rec) < 0) {
        LOG("FUNCTION FAILED: set rfc2833 channel info");
        return -1;
    }
    return 0;
}

// Sends the T.38 format with both sides' endpoints, but does not enable the channel;
// phone_init_t38_media does that. word ends up in the format's first value.
int phone_set_t38_channel_info(phone *p, call *c, int word) {
    line *l = line_of(c);
    if (!l || !c->remote_sdp) {
        LOG("FUNCTION FAILED: no call, line or remote description");
        return -1;
    }
    set_session_attr(l, c);
    mg_channel_info rec = base_record(c);
    if (remote_endpoints(p, c, c->remote_sdp, "image", &rec) < 0) return -1;
    mg_format fmt;
    (void)get_t38_fmt_from_sdp(c->remote_sdp, &fmt);
    t38_format_for(&fmt, word);
    rec.format = fmt;
    if (local_endpoints(c->local_sdp, "image", &rec) < 0) return -1;
    // Cleared before the client is asked, so it is 0 even when the request fails.
    c->t38_active = 0;
    if (mg_set_channel_info(l, c->mg_session, c->mg_channel, rec) < 0) {
        LOG("FUNCTION FAILED: set T.38 channel info");
        return -1;
    }
    return 0;
}

// Takes the format from either description, as use_local says, but the far end's address from
// remote_sdp in both cases, so that one must exist too. Local endpoints are not sent.
int phone_init_t38_media(phone *p, call *c, int use_local, int word) {
    line *l = line_of(c);
    if (!l) {
        LOG("FUNCTION FAILED: no call or line");
        return -1;
    }
    sdp_message_t *from = use_local ? c->local_sdp : c->remote_sdp;
    mg_format fmt;
    if (!from || get_t38_fmt_from_sdp(from, &fmt) < 0) {
        LOG("FUNCTION FAILED: no description for T.38");
        return -1;
    }
    t38_format_for(&fmt, word);
    set_session_attr(l, c);
    mg_channel_info rec = base_record(c);
    rec.format = fmt;
    if (remote_endpoints(p, c, c->remote_sdp, "image", &rec) < 0) return -1;
    c->t38_active = 0;
    // The format must be set before the channel is enabled; the short circuit skips enabling when
    // setting fails.
    if (mg_set_channel_info(l, c->mg_session, c->mg_channel, rec) < 0 ||
        mg_set_channel_enable(l, c->mg_session, c->mg_channel, MG_ENABLE_ON) < 0) {
        LOG("FUNCTION FAILED: T.38 channel");
        return -1;
    }
    return 0;
}

// Attributes go to the session before the channel starts, so they are in place when media begins
// to flow.
int phone_enable_media(phone *, call *c) {
    line *l = line_of(c);
    if (!l) {
        LOG("FUNCTION FAILED: no call or line");
        return -1;
    }
    set_session_attr(l, c);
    return mg_set_channel_enable(l, c->mg_session, c->mg_channel, MG_ENABLE_ON) < 0 ? -1 : 0;
}

int phone_disable_media(phone *, call *c) {
    line *l = line_of(c);
    if (!l) {
        LOG("FUNCTION FAILED: no call or line");
        return -1;
    }
    return mg_set_channel_enable(l, c->mg_session, c->mg_channel, MG_ENABLE_OFF) < 0 ? -1 : 0;
}

int phone_enable_media_conf(phone *, call *c) {
    line *l = line_of(c);
    if (!l) {
        LOG("FUNCTION FAILED: no call or line");
        return -1;
    }
    // The channel is switched off before it enters conference mode. If the second step fails it
    // stays off, and the caller must enable it again to restore the audio.
    if (mg_set_channel_enable(l, c->mg_session, c->mg_channel, MG_ENABLE_OFF) < 0) {
        LOG("disable media error!");
        return -1;
    }
    if (mg_set_channel_enable(l, c->mg_session, c->mg_channel, MG_ENABLE_CONF) < 0) {
        LOG("enable conference error!");
        return -1;
    }
    return 0;
}

// Closes the channel alone; the session stays open and both ids remain in the call.
int phone_close_channel(phone *, call *c) {
    line *l = line_of(c);
    if (!l) {
        LOG("FUNCTION FAILED: no call or line");
        return -1;
    }
    return mg_close_channel(l, c->mg_session, c->mg_channel) < 0 ? -1 : 0;
}

// The result of closing is ignored and the id is reset regardless, so later operations cannot
// reach a session that is gone. The channel id is left as it was.
int phone_close_media(phone *, call *c) {
    LOG("phone close media");
    line *l = line_of(c);
    if (!l) {
        LOG("FUNCTION FAILED: no call or line");
        return -1;
    }
    (void)mg_close_session(l, c->mg_session);
    c->mg_session = -1;
    return 0;
}

// Same effect as phone_close_media for callers without a phone. When the call has no line, it
// returns before mg_session is touched.
int call_close_media(call *c) {
    line *l = line_of(c);
    if (!l) return -1;
    (void)mg_close_session(l, c->mg_session);
    c->mg_session = -1;
    return 0;
}

// --- RFC 2833 ---------------------------------------------------------------------

rfc2833_event *rfc2833_create_event(char digit) {
    // Codes follow RFC 2833: digits map to 0 to 9, "*" to 10 and "#" to 11. Other characters,
    // including A to D, give null. The caller owns the event and releases it with rfc2833_destroy.
    int code = -1;
    if (digit >= '0' && digit <= '9')
        code = digit - '0';
    else if (digit == '*')
        code = 10;
    else if (digit == '#')
        code = 11;
    if (code < 0) return nullptr;
    rfc2833_event *e = obj_new<rfc2833_event>();
    if (e) e->event = static_cast<uint8_t>(code);
    return e;
}

// Writes one payload per call and advances event->packet, so five calls produce the whole digit
// and the sixth returns -1, which ends the sender's loop. The return value is the duration in
// timestamp units. The buffer must hold at least four bytes.
int rfc2833_fill_buffer(rfc2833_event *event, uint8_t *buffer, int *length) {
    struct step {
        int duration;
        bool end;
    };
    // Durations count up from the start of the digit, 160 units being 20 ms at 8000 Hz. The end
    // packet is sent three times with the same duration, so losing one or two of them does not
    // leave the tone running.
    static constexpr step steps[] = {
        {160, false}, {320, false}, {480, true}, {480, true}, {480, true}};
    if (!event || !buffer || !length || event->packet < 0 ||
        event->packet >= static_cast<int>(std::size(steps)))
        return -1;
    const step &s = steps[event->packet];
    buffer[0] = event->event;
    // The top bit marks the end and the low six bits hold the volume; the mask keeps the reserved
    // bit clear. A volume of 10 gives 0x0a, and 0x8a in an end packet.
    buffer[1] = static_cast<uint8_t>((s.end ? 0x80 : 0) | (event->volume & 0x3f));
    // The duration is in network byte order: 480 becomes 0x01 followed by 0xe0.
    buffer[2] = static_cast<uint8_t>(s.duration >> 8);
    buffer[3] = static_cast<uint8_t>(s.duration & 0xff);
    *length = RFC2833_PAYLOAD_SIZE;
    ++event->packet;
    return s.duration;
}

// Events come from obj_new, so they must be released through obj_delete and not with plain delete.
void rfc2833_destroy(rfc2833_event *event) {
    obj_delete(event);
}
