// A call's media channel in the media process: opening its session and
// channel, configuring codec, packet time, remote RTP address, RFC 2833 and
// T.38 from the session descriptions, switching it for hold, resume and
// conference, and closing it. Also the RFC 2833 telephone-event payloads
// of digits sent by SIP INFO.
//
// Every operation returns 0 on success and -1 after logging; each fails
// cleanly when the line has no media client (the media process is not
// connected).
#pragma once

#include <cstdint>
#include <netinet/in.h>

#include "media/mgproto.h"
#include "sipstack/c_owned.h"

struct phone;
struct line;
struct call;
struct alias;
struct mg_item;

// --- Hooks (set at start) --------------------------------------------------------

// The resolver's cached address of name (network order), 0 when not cached.
extern uint32_t (*media_hook_resolver_lookup)(phone *p, const char *name);
// A blocking lookup of at most limit seconds; 0 with *address set.
extern int (*media_hook_resolver_instant_go)(phone *p, const char *name, uint32_t *address,
                                             int limit);
// Sets one attribute of the call's media session; -1 without a media client.
using media_session_attr_fn = int (*)(line *l, call *c, const char *name, const char *value);
// Sets the signalling ciphers' media session attributes for the call, each
// through set.
extern void (*media_hook_set_session_attr)(line *l, call *c, media_session_attr_fn set);

// --- Records -----------------------------------------------------------------------

inline constexpr int MEDIA_CHANNEL_WORD = 1;  // second word of every record
inline constexpr int MEDIA_CHANNEL_BYTE = 3;  // byte value of open, audio and T.38 records
inline constexpr int MEDIA_RESOLVE_LIMIT = 5; // seconds of a blocking address lookup

// The codec of a description, as the media process is told it.
struct media_codec_choice {
    mg_item *item = nullptr;   // codec map entry
    int sdp_payload_type = -1; // the number in the description (logged only)
    int clock_rate = 0;
    int ptime = 0; // 0 when the media line has none
    int frames_per_packet = 0;
};

// Frames per packet for ptime: the nearest whole number of frame_ms frames,
// at least 1; 0 without a ptime.
int media_frames_per_packet(int ptime, int frame_ms);
// The codec of the first audio line of d that yields one: by static payload
// type, else by rtpmap encoding. -1 with "No match codec with MG" when none.
int media_choose_codec(sdp_message_t *d, media_codec_choice *out);
// The audio format record of a choice; -1 when the media process never
// reported that codec (its name is unknown).
int media_audio_format(const media_codec_choice &choice, mg_format *out);

// Port and connection address text of the first media line named media
// (the media-level c= else the session's); -1 without such a line, a port
// or an address.
int sdp_media_endpoint(sdp_message_t *sdp, const char *media, int *port, const char **addr);

// The T.38 attributes of the image lines (version, buffer and datagram
// limits, error correction); the record is zeroed first.
int get_t38_fmt_from_sdp(sdp_message_t *sdp, mg_format *format);

// A connection address: dotted as it is, else the resolver's cache, else a
// blocking lookup; after that the account's proxy as a dotted address or
// from the cache. -1 when nothing gives an address.
int sdp_c_addr_resolver(phone *p, const char *name, in_addr *address, alias *a);

// --- Channel operations ---------------------------------------------------------

// The kept record of the call's channel (local RTP address in endpoint 0),
// or NULL.
mg_channel_info *call_get_channel_info(call *c);

int phone_open_media(phone *p, call *c);
int call_open_media(call *c);
int phone_init_media(phone *p, call *c, int use_local, int no_enable);
int phone_set_channel_info(phone *p, call *c);
int phone_set_rfc2833_channel_info(phone *p, call *c);
int phone_init_t38_media(phone *p, call *c, int use_local, int word);
int phone_set_t38_channel_info(phone *p, call *c, int word);
int phone_enable_media(phone *p, call *c);
int phone_disable_media(phone *p, call *c);
int phone_enable_media_conf(phone *p, call *c);
int phone_close_channel(phone *p, call *c);
int phone_close_media(phone *p, call *c);
int call_close_media(call *c);

// --- RFC 2833 ---------------------------------------------------------------------

inline constexpr int RFC2833_PAYLOAD_SIZE = 4;

struct rfc2833_event {
    uint8_t event = 0; // 0..9, 10 "*", 11 "#"
    int packet = 0;    // buffers written so far
    int volume = 7;
};

// NULL for a character that is no digit, "*" or "#" (or out of memory).
rfc2833_event *rfc2833_create_event(char digit);
// Writes the next payload (at least RFC2833_PAYLOAD_SIZE bytes of buffer):
// the duration (160, 320, then 480 with the end bit three times), or -1
// once the event is over.
int rfc2833_fill_buffer(rfc2833_event *event, uint8_t *buffer, int *length);
void rfc2833_destroy(rfc2833_event *event);
