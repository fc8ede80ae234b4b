// Session descriptions this side sends: offers, answers, offers for INVITEs
// that came without SDP, hold, conference and T.38 descriptions; the codec
// lists of lines and accounts they are built from; and the small SDP
// queries of the SIP and media code.
//
// Builders return a description owned by the caller, or null after logging
// why. The local RTP address and port come from the call's open media
// channel, so a description is built only for a call whose channel is open.
// None of them sends anything.
#pragma once

#include "sipstack/osip_owned.h"

struct line;
struct call;
struct alias;
struct osip_rfc3264;

// --- Codec lists ---------------------------------------------------------------

// Appends an audio entry (payload type, "rtpmap" "<pt> <encoding>") to list.
int add_media(osip_rfc3264 *list, int payload_type, const char *encoding);
// Fills the line's list from its media process description: the known
// audio codecs in the order reported, each once, then telephone-event with
// RFC 2833 DTMF. -1 without a list or a description.
int line_media_init(line *l);
// Fills the account's own list from its codec preference; the list is made
// when the account has none yet.
int alias_media_init(alias *a);

// --- Builders ------------------------------------------------------------------

// The offer of an outgoing INVITE for the line's current call.
sdp_message_ptr line_create_sdp(line *l);
// The same kind of offer for a given call.
sdp_message_ptr line_create_sdp_with_call(line *l, call *c);
// The answer to an offer received in an INVITE or re-INVITE (a T.38 answer
// when the line allows T.38 and the offer has an image line). Null when no
// offered audio codec is supported. A stream offered sendonly is answered
// recvonly, recvonly sendonly, inactive inactive.
//
// Every description of a call carries the same o= session id, and each new
// one a higher version than all the call sent before.
sdp_message_ptr call_create_local_sdp(call *c, sdp_message_t *offer);
// An answer to offer for the line's current call (the ACK answer to an
// offer in a 2xx, and the codec choice after an answer).
sdp_message_ptr line_create_local_sdp(line *l, sdp_message_t *offer);
// The T.38 offer for the line's current call / the T.38 answer; both mark the
// call t38_active.
sdp_message_ptr line_create_t38_sdp(line *l);
sdp_message_ptr call_create_t38_sdp(call *c);
// The hold offer: a copy of local with a newer version, a zero connection
// address and "sendonly" (in place of any direction local had). local's own version is raised above
// the copy's, so that the resume offer (local unchanged) is newer still.
sdp_message_ptr line_create_hold_sdp(sdp_message_t *local);

// --- Finishing steps -------------------------------------------------------------

// Adds "fmtp" "<pt> 0-15" for telephone-event and "ptime" (gi_set_ptime > 0)
// to every audio line that has a port.
int filter_sdp(sdp_message_t *sdp);
// Every media line of an answer gets port 0 (refused) except active_pos,
// which gets port. -1 when active_pos names no line.
int media_port_set(sdp_message_t *sdp, int active_pos, int port);
// With gi_fast_crypt, when the offer's line pos carries the key method
// "X-ACrypt", the answer's line pos gets one without key.
int sdp_set_acrypt_key(sdp_message_t **answer, sdp_message_t *offer, int pos);

// --- Queries ---------------------------------------------------------------------

// is_t38 (the T.38 test of an offer) is the call model's, in model/call.h.
// The first positive "ptime" of the audio lines, in order; 0 when none.
int sdp_get_ptime(sdp_message_t *sdp);
// The payload type of the first 8000 Hz telephone-event rtpmap in the media
// lines named media (case ignored): the only rate this side offers and
// answers; -1 when none.
int get_sdp_payload_type(sdp_message_t *sdp, const char *media);
// The connection address of the session, or of the first audio media line
// when the session has none; NULL when neither has one.
const char *sdp_connection_address(sdp_message_t *sdp);
// 1 when the peer holds the call: that address is "0.0.0.0", or the first
// audio stream (else the session) is "sendonly" or "inactive"; 0 otherwise.
int sdp_is_held(sdp_message_t *sdp);
// 1 when an answer to offer can carry the call (a T.38 answer, or a common
// audio codec other than telephone-event); 0 calls for 488.
int sdp_offer_has_common_codec(call *c, sdp_message_t *offer);
