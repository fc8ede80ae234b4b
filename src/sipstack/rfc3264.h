// RFC 3264 offer/answer on libosip2's SDP messages: a codec set made of
// audio media entries (one payload type and its rtpmap each, in preference
// order), matching an offered media line against it, and writing an answer
// that keeps one media line per offered line, in the offer's order.
//
// Matching: a static payload type (below 96) matches an entry with the same
// number; any payload type whose rtpmap names the same encoding and clock
// rate (case ignored) matches too. Dynamic numbers are always answered with
// the offer's number.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "sipstack/osip_owned.h"

inline constexpr int RFC3264_MAX_MATCHES = 32; // entries one offered media line can match

// The codec set of a line or an account.
struct osip_rfc3264 {
    std::vector<sdp_media_ptr> audio_medias; // offer order; each one payload, one rtpmap
};

// Matches of one offered media line, borrowed from the codec set; the first
// NULL ends the list.
using rfc3264_match_tab = std::array<sdp_media_t *, RFC3264_MAX_MATCHES + 1>;

// Construction: 0 with *config set, -1 when memory runs out. free accepts NULL.
int osip_rfc3264_init(osip_rfc3264 **config);
void osip_rfc3264_free(osip_rfc3264 *config);
// Owner of a context: the objects that hold one release it through this.
struct osip_rfc3264_deleter {
    void operator()(osip_rfc3264 *c) const { osip_rfc3264_free(c); }
};
using osip_rfc3264_ptr = std::unique_ptr<osip_rfc3264, osip_rfc3264_deleter>;

// Empties the codec set.
int osip_rfc3264_reset_media(osip_rfc3264 *config);
// Takes med (on success only) and inserts it at pos; pos -1 or past the end
// appends. -1 when med is not an "audio" entry with a payload type.
int osip_rfc3264_add_audio_media(osip_rfc3264 *config, sdp_media_t *med, int pos);
int osip_rfc3264_audio_count(const osip_rfc3264 *config);
sdp_media_t *osip_rfc3264_get_audio_media(osip_rfc3264 *config, int pos); // NULL past the end

// Fills the tables with the entries that the offer's media line pos_media
// matches, in the offer's payload order (each entry once). Only "audio"
// lines with a nonzero port can match; video, T.38 and application tables
// stay empty (the set holds audio only). 0, or -1 when the offer has no
// media line pos_media.
int osip_rfc3264_match(osip_rfc3264 *config, sdp_message_t *remote, rfc3264_match_tab &audio,
                       rfc3264_match_tab &video, rfc3264_match_tab &t38, rfc3264_match_tab &app,
                       int pos_media);

// Writes an answer skeleton as SDP text into buf (size bytes, terminated):
// v=, the offer's o= and s=, its session c= when present, its t= lines (or
// "0 0"), and for every offered media line "m=<media> 0 <proto> <formats>",
// a refusal until completed. Returns the text length, -1 when the offer is
// unusable or the text does not fit.
int osip_rfc3264_prepare_answer(osip_rfc3264 *config, sdp_message_t *remote, char *buf, int size);

// Accepts the codec of entry med on the answer's media line mline: the
// refusal formats copied from the offer are dropped on the first call, then
// the offer's payload number for that codec and an "rtpmap" with it are
// added. -1 when the line is missing on either side or the offer's line
// does not carry the codec.
int osip_rfc3264_complete_answer(osip_rfc3264 *config, sdp_message_t *remote, sdp_message_t *local,
                                 sdp_media_t *med, int mline);

// The encoding of an rtpmap value "<pt> <encoding>[/rate[/params]]" after the
// number, or NULL when the value has no such shape.
const char *rfc3264_rtpmap_encoding(const char *value);
// 1 when the entry's rtpmap names telephone-event, else 0.
int rfc3264_is_telephone_event(const sdp_media_t *med);
