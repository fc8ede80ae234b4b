// The media gateway client of a line: the operations table, the sessions,
// the codec name map, the built-in codec descriptions, the watch connection
// and the reconnection after a loss.
//
// Requests are synchronous: each operation sends its request and reads the
// reply before it returns (each wait bounded, see mgtrans.h). A connection
// whose reply cannot be read or understood marks the whole link down: every
// connection of the client is closed, the operation fails, every later
// request fails at once without traffic, and the client's loss callback
// asks the line to reconnect, with a growing back-off while the media
// process keeps failing (1 s, 2 s, 4 s ... up to 30 s).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/mgproto.h"
#include "media/mgtrans.h"
#include "runtime/unique_fd.h"

struct line;
struct klist;
struct ksock;
struct ktimer;
struct mgcli;

inline constexpr int MGCLI_MAX_SESSIONS = 16;
inline constexpr int MGCLI_MAX_CHANNELS = 16; // per session

// The record of one session.
struct mg_session_info {
    int session = -1;                      // 0..15
    std::vector<mg_channel_info> channels; // in the order opened, at most 16
};

// A session slot of a client.
struct mgcli_session {
    mgcli *client = nullptr; // the owner
    unique_fd fd;            // the session's own connection; closed after a fault
    int word = 0;            // caller-supplied, 0 for every caller
    mg_session_info info;
};

// One event for a channel (type MG_EVENT_TELEPHONE: payload type, digit).
struct mg_event {
    int session = -1;
    int type = MG_EVENT_TELEPHONE;
    uint32_t channel_id = 0;
    std::string data; // at most 65535 - 8 bytes
};

// The client operations, in slot order. All return 0 (or a session / channel
// number) for success and -1 after logging "FUNCTION FAILED"; the lookups
// return NULL. Results that are pointers are owned by the client and valid
// until the next operation that changes them, or its release.
struct mgcli_ops {
    int (*release)(mgcli *c);                         // closes every session and frees the client
    int (*getopt)(mgcli *c, int option, void *value); // -1: not supported
    int (*setopt)(mgcli *c, int option, const void *value); // -1: not supported
    int (*query)(mgcli *c);                                 // 0
    mg_info *(*getinfo)(mgcli *c);                          // the description received at connect
    int (*create_session)(mgcli *c, int word);
    int (*close_session)(mgcli *c, int session);
    mg_session_info *(*get_session_info)(mgcli *c, int session);
    // The channel id the gateway assigned.
    int (*open_channel)(mgcli *c, int session, const mg_channel_info *record, int word);
    int (*close_channel)(mgcli *c, int session, int channel_id);
    // The kept record; no traffic.
    mg_channel_info *(*get_channel_info)(mgcli *c, int session, int channel_id);
    int (*set_channel_info)(mgcli *c, int session, int channel_id, const mg_channel_info *record);
    int (*set_channel_enable)(mgcli *c, int session, int channel_id, int value);
    int (*send_event)(mgcli *c, const mg_event *event);
    int (*set_session_attr)(mgcli *c, int session, std::string_view name, std::string_view value);
};

// Called once for a connection fault (no reply, a close, a reply that does
// not decode), from inside the failing operation, after the link is marked
// down: it may arrange a reconnection but must not release the client.
using mgcli_lost_fn = void (*)(void *user);

struct mgcli {
    const mgcli_ops *ops = nullptr;
    unique_fd fd;            // the first connection (the description request)
    std::string address;     // as given to create_mgcli
    mg_info *info = nullptr; // owned; the description received at connect
    std::array<mgcli_session *, MGCLI_MAX_SESSIONS> sessions{}; // owned, NULL when free
    mgcli_lost_fn lost = nullptr;                               // optional
    void *lost_user = nullptr;
    int lost_reported = 0;      // the loss callback runs at most once per client
    int down = 0;               // a fault closed every connection; requests fail at once
    int answered = 0;           // replies received on session connections
    std::vector<uint8_t> reply; // the last reply received, whole (one request at a time)
    int last_reply_type = -1;   // its type, -1 when none came
};

// The operations of the client.
extern const mgcli_ops mgcli_default_ops;

// Construction: connects, asks for the description; NULL after logging
// "FUNCTION FAILED". Freed with c->ops->release(c).
mgcli *create_mgcli(const char *address);
int mgcli_init(mgcli *c, const char *address);

// --- The codec name map -----------------------------------------------------

// A codec the daemon knows by name and static payload type.
struct mg_codec {
    const char *sdp_name; // "PCMU/8000"
    const char *mg_name;  // "ulaw"
    int payload_type;     // static RTP payload type
    int bytes_per_frame;
    int frame_ms; // milliseconds per frame
};

inline constexpr std::array<mg_codec, 5> mg_codecs{{
    {"PCMU/8000", "ulaw", 0, 8, 1},
    {"GSM/8000", "gsm", 3, 33, 20},
    {"G723/8000", "g723", 4, 24, 30},
    {"PCMA/8000", "alaw", 8, 8, 1},
    {"G729/8000", "g729", 18, 10, 10},
}};

// One entry of the map: the fixed codec and what was learnt of it.
struct mg_item {
    const mg_codec *codec;     // into mg_codecs
    std::string reported_name; // the exact name the media process reported; empty when none
    int offered = 0;           // the line's codec list received it
};

extern std::array<mg_item, mg_codecs.size()> mg_map;

mg_item *find_mg_item_by_sdp(std::string_view text); // SDP name is a prefix, case ignored
mg_item *find_mg_item_by_mg(std::string_view name);  // gateway name is a prefix, case kept
mg_item *find_mg_item_by_pt(int payload_type);
void mg_map_reset(); // clears every offered flag
void mg_map_print();

// --- Built-in codec descriptions ---------------------------------------------

// The built-in audio formats, in table order: ulaw, alaw, g7231, g729, g729a,
// g729ab, gsm.
const std::vector<mg_format> &mg_builtin_formats();

// An "audio" device named name with the built-in formats that the key
// "P<number>_AUDIO_CODEC_PREFERENCE" lists (all, when the key is absent);
// the key is read with getcfg, from the source the configuration uses.
// NULL when memory runs out; the caller frees it with obj_delete.
mg_device *build_mg_info(int number, const char *name);
// The names of a codec preference value, in order, each once; reading stops
// at the first character that is not part of a name or a separator.
std::vector<std::string> mg_parse_codec_preference(std::string_view value);

// --- The line's connection ----------------------------------------------------

// The watch connection is registered in the line's loop services
// (loop_sockets, loop_timers); a connected line gets its codec list from
// line_media_init (media/sdp.h).

// Where the watch connection of a local gateway is bound.
extern const char *mg_watch_bind_path; // "/tmp/.mg_cli0"

// The watch connection's reading of a line's address: "unix:" and "tcp:" as
// the client reads them, else IPv4[:port] (default port 5060), else a path.
int mg_parse_watch_address(std::string_view text, mg_addr *out);
// The watch connection to a line's gateway address; a descriptor or -1.
int create_mg_socket(const char *address);
// Undoes line_connect_mg and what its timer set up: the watch connection
// leaves the registry and is closed, the media client is released.
void line_disconnect_mg(line *l);
// Arms line_connect_mg_timer for the line in 1000 ms.
int line_connect_mg(line *l, ktimer *timers);
// Timer callback; it ends itself (0) and arms the next attempt when one is
// needed. A watch connection that fails is retried in 1000 ms and logged
// with its reason once, and again when the reason changes, now and then
// while it lasts, and when it ends. A media process that takes the
// connections but does not serve the client (no reply within the bound, a
// refusal, a reply that does not decode) is retried after 1 s, 2 s, 4 s ...
// up to 30 s, growing until a client answers a session request. A client
// it replaces takes its sessions along: the line's calls are left without
// one (mg_session -1).
int line_connect_mg_timer(void *l);
// Registry callbacks of the watch connection (user = the line).
int mg_trans_send(ksock *s);
int mg_trans_recv(ksock *s);
int mg_trans_error(ksock *s);
