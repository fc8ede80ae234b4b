/*
 * Talks to the media process over two kinds of connection per line: a watch, which only shows that
 * the process is still there, and a client, which carries requests. line_connect_mg arms a timer
 * whose callback opens the watch, replaces the old client and reads the gateway's description. The
 * client's operations build a request, pass it to exchange on their session's own connection and
 * update the kept records from the reply. A broken exchange marks the whole client down and a
 * closed watch drops the watch; both arm the same timer again. The codec name map and the built-in
 * formats serve codec lookup and description.
 */
#include "media/mgcli.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <unistd.h>
#include <utility>

#include "media/mgtrans.h"
#include "media/sdp.h"
#include "model/call.h"
#include "model/config.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/klist.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "runtime/obj.h"
#include "runtime/strf.h"

// --- The codec name map -----------------------------------------------------------

std::array<mg_item, mg_codecs.size()> mg_map{{
    {&mg_codecs[0], {}, 0},
    {&mg_codecs[1], {}, 0},
    {&mg_codecs[2], {}, 0},
    {&mg_codecs[3], {}, 0},
    {&mg_codecs[4], {}, 0},
}};

// Compares only the first name.size() characters, ignoring case, so text may go on after the codec
// name. The size test keeps strncasecmp inside the view, which need not be zero-terminated. The
// first matching map entry wins, so the order of mg_map matters where one name begins another.
mg_item *find_mg_item_by_sdp(std::string_view text) {
    for (mg_item &item : mg_map) {
        std::string_view name = item.codec->sdp_name;
        if (text.size() >= name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0)
            return &item;
    }
    return nullptr;
}

// Case-sensitive, and a longer name also matches: an entry whose mg_name is "g729" would accept
// "g729ab".
mg_item *find_mg_item_by_mg(std::string_view name) {
    for (mg_item &item : mg_map)
        if (name.starts_with(item.codec->mg_name)) return &item;
    return nullptr;
}

mg_item *find_mg_item_by_pt(int payload_type) {
    for (mg_item &item : mg_map)
        if (item.codec->payload_type == payload_type) return &item;
    return nullptr;
}

// Clears only the offered marks; reported_name stays as it was.
void mg_map_reset() {
    for (mg_item &item : mg_map)
        item.offered = 0;
}

void mg_map_print() {
    for (const mg_item &item : mg_map)
        LOG("\n\t%s\t%s\t%s\t%d\n", item.codec->sdp_name, item.codec->mg_name,
            item.reported_name.c_str(), item.offered);
}

// --- Built-in codec descriptions --------------------------------------------------------

namespace {

// Constant form of a format that can live in a constexpr table; to_format turns a row into an
// mg_format, whose name is a string object.
struct builtin_format {
    const char *name;
    uint8_t payload_type;
    uint32_t value1;
    uint32_t value2;
    std::array<uint16_t, 4> param;
};

// Names are matched exactly by build_mg_info, so g729, g729a and g729ab are three separate choices
// although their rows differ in nothing but the name.
constexpr std::array<builtin_format, 7> builtin_formats{{
    {"ulaw", 0, 65536, 8000, {8, 8, 20, 1}},
    {"alaw", 0, 65536, 8000, {8, 8, 20, 1}},
    {"g7231", 4, 6554, 8000, {24, 240, 1, 30}},
    {"g729", 18, 8192, 8000, {10, 80, 2, 10}},
    {"g729a", 18, 8192, 8000, {10, 80, 2, 10}},
    {"g729ab", 18, 8192, 8000, {10, 80, 2, 10}},
    {"gsm", 3, 13200, 8000, {33, 160, 1, 20}},
}};

mg_format to_format(const builtin_format &b) {
    mg_format f;
    f.name = b.name;
    f.payload_type = b.payload_type;
    f.value1 = b.value1;
    f.value2 = b.value2;
    f.param = b.param;
    return f;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '!';
}
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

// The list is built at the first call and shared afterwards; callers that want to change it must
// copy it, as build_mg_info does.
const std::vector<mg_format> &mg_builtin_formats() {
    static const std::vector<mg_format> formats = [] {
        std::vector<mg_format> v;
        for (const builtin_format &b : builtin_formats)
            v.push_back(to_format(b));
        return v;
    }();
    return formats;
}

// Returns the distinct names in order of first appearance. "ulaw, g729:ulaw" gives ulaw and g729:
// the comma and the blank after it are skipped, then the colon, and the second ulaw is found in
// names and dropped. Blanks alone also separate names.
std::vector<std::string> mg_parse_codec_preference(std::string_view value) {
    std::vector<std::string> names;
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < value.size() && is_blank(value[i]))
            ++i;
    };
    skip_blanks();
    while (i < value.size() && is_name_char(value[i])) {
        size_t start = i;
        while (i < value.size() && is_name_char(value[i]))
            ++i;
        std::string name(value.substr(start, i - start));
        bool seen = false;
        for (const std::string &n : names)
            seen = seen || n == name;
        if (!seen) names.push_back(std::move(name));
        skip_blanks();
        // At most one separator is taken between names, so "ulaw,,gsm" ends the loop at the second
        // comma and yields ulaw alone.
        if (i < value.size() && (value[i] == ',' || value[i] == ':')) ++i;
        skip_blanks();
    }
    return names;
}

// Without a configured preference the device gets the whole built-in list. With one, it gets just
// the named formats, in the order of the preference. The caller owns the result; NULL when out of
// memory.
mg_device *build_mg_info(int number, const char *name) {
    mg_device *d = obj_new<mg_device>();
    if (!d) return nullptr;
    d->kind = "audio";
    d->name = name ? name : "";
    char key[64];
    snprintf(key, sizeof key, "P%d_AUDIO_CODEC_PREFERENCE", number);
    const char *pref = getcfg(key);
    if (!pref) {
        d->formats = mg_builtin_formats();
        return d;
    }
    // The preference is the outer loop so that its order, not the table's, decides the order of
    // the formats. Names without a built-in row are dropped silently, so a preference that names
    // no known codec leaves the device without formats.
    for (const std::string &wanted : mg_parse_codec_preference(pref))
        for (const builtin_format &b : builtin_formats)
            if (wanted == b.name) d->formats.push_back(to_format(b));
    return d;
}

// --- Requests and replies -----------------------------------------------------------------

namespace {

// Tells a reply that belongs to some other request from a refusal. exchange treats the first as a
// connection out of step and closes it, the second as an answer that leaves the connection usable,
// so a new reply type must be added here too.
bool is_reply_type(int type) {
    switch (type) {
    case MG_INFO:
    case MG_CHANNEL_OPENED:
    case MG_CHANNEL_INFO_SET:
    case MG_ENABLE_DONE:
    case MG_CHANNEL_CLOSED:
    case MG_EVENT_ACCEPTED:
    case MG_SESSION_ATTR_SET:
        return true;
    default:
        return false;
    }
}

// A connection that can no longer be trusted to be in step: the media
// process stalls or talks nonsense, so the whole link is marked down (every
// connection closed, later requests refused without traffic, so that it
// costs one bounded wait, not one per request) and the owner of the client
// is told, once.
void connection_fault(mgcli *c, unique_fd &fd) {
    // In mgcli_init the descriptor is still a local one that the client does not hold, so it is
    // closed here separately from c->fd and the sessions' descriptors.
    fd.reset();
    if (!c->down) LOG("media gateway link %s marked down", c->address.c_str());
    c->down = 1;
    c->fd.reset();
    // Only the sockets are closed. The session records keep their slots, so callers up the stack
    // may go on using them and the sessions can still be closed by number.
    for (mgcli_session *s : c->sessions)
        if (s) s->fd.reset();
    if (c->lost && !c->lost_reported) {
        // Set before the call, so that a fault raised from within the callback does not report the
        // loss a second time.
        c->lost_reported = 1;
        c->lost(c->lost_user);
    }
}

// Sends a request and reads its reply into c->reply. The reply's type
// must be expected; a refusal (a type that is no reply) has its text
// printed. Returns the reply length, or -1.
int exchange(mgcli *c, unique_fd &fd, const uint8_t *req, int req_len, int expected) {
    if (c->down) {
        LOG("media gateway link is down");
        return -1;
    }
    if (!fd) {
        LOG("connection to the media gateway is closed");
        return -1;
    }
    if (mg_trans_send_frame(fd.get(), req, req_len) < 0) {
        LOG("sock=%d", fd.get());
        connection_fault(c, fd);
        return -1;
    }
    // Reset so that a failed receive does not leave the type of an earlier reply for
    // mgcli_open_channel to log.
    c->last_reply_type = -1;
    int n = mg_trans_recv_frame(fd.get(), c->reply);
    if (n <= 0) {
        if (n == 0) LOG("empty reply from the media gateway");
        connection_fault(c, fd);
        return -1;
    }
    int type = c->reply[0];
    c->last_reply_type = type;
    if (type == expected) {
        // The description is not counted: a gateway that answers MG_INFO but stalls on session
        // requests must not reset the line's back-off, which forget_backoff_if_served decides from
        // this count.
        if (type != MG_INFO) ++c->answered;
        return n;
    }
    if (is_reply_type(type)) {
        LOG("reply type %d to request %d (%d expected)", type, req[0], expected);
        connection_fault(c, fd);
        return -1;
    }
    // A refusal is a complete answer, so the connection stays in step and the next request may use
    // it.
    std::string text = mg_refusal_text(c->reply.data(), n);
    LOG("media gateway refused request %d: %s", req[0], text.c_str());
    return -1;
}

// Turns a session number into its record; NULL for a NULL client, a number out of range or a free
// slot, so the operations need no range check of their own.
mgcli_session *session_of(mgcli *c, int session) {
    if (!c || session < 0 || session >= MGCLI_MAX_SESSIONS) return nullptr;
    return c->sessions[static_cast<size_t>(session)];
}

// The unsigned id is widened before the comparison, so a channel_id of -1 does not match the id
// 4294967295. The pointer goes stale when the session's channel list changes.
mg_channel_info *channel_of(mgcli_session *s, int channel_id) {
    for (mg_channel_info &ch : s->info.channels)
        if (static_cast<int64_t>(ch.id) == channel_id) return &ch;
    return nullptr;
}

void log_description(const mg_info &info) {
    LOG("type: %s", info.type.c_str());
    LOG("ndev: %d", static_cast<int>(info.devices.size()));
    for (const mg_device &d : info.devices) {
        LOG("%s %s", d.kind.c_str(), d.name.c_str());
        for (const mg_format &f : d.formats)
            LOG("\t%s pt=%d", f.name.c_str(), f.payload_type);
    }
}

void log_connect_error(const char *address, const mg_connect_error &e) {
    LOG("Error:%s (%s)", strerror(e.error), address);
}

// --- The operations --------------------------------------------------------------

int mgcli_release(mgcli *c) {
    if (!c) return -1;
    for (mgcli_session *&s : c->sessions) {
        obj_delete(s);
        s = nullptr;
    }
    obj_delete(c->info);
    c->info = nullptr;
    c->fd.reset();
    obj_delete(c);
    return 0;
}

int mgcli_getopt(mgcli *, int, void *) {
    return -1;
}
int mgcli_setopt(mgcli *, int, const void *) {
    return -1;
}
// Answers success without any traffic.
int mgcli_query(mgcli *) {
    return 0;
}
// The description stays the client's property, which is why the line clears mg_info whenever it
// releases its client.
mg_info *mgcli_getinfo(mgcli *c) {
    return c ? c->info : nullptr;
}

// A session is a further connection to the gateway, and its number is the lowest free slot: with 0
// and 2 in use the next one is 1. No request is sent here, only the connection is made. Returns -1
// when the slots are full, the link is down or the connection fails.
int mgcli_create_session(mgcli *c, int word) {
    if (!c) return -1;
    int slot = -1;
    for (int i = 0; i < MGCLI_MAX_SESSIONS && slot < 0; ++i)
        if (!c->sessions[static_cast<size_t>(i)]) slot = i;
    if (slot < 0) {
        LOG("FUNCTION FAILED: no free session");
        return -1;
    }
    // Refused before connecting, since a connection attempt to a stalled gateway could cost
    // another wait.
    if (c->down) {
        LOG("FUNCTION FAILED: media gateway link is down");
        return -1;
    }
    mg_addr addr;
    if (mg_parse_address(c->address, MG_DEFAULT_PORT, &addr) < 0) {
        LOG("FUNCTION FAILED: %s is no media gateway address", c->address.c_str());
        return -1;
    }
    mg_connect_error err;
    unique_fd fd(mg_trans_connect(addr, nullptr, &err));
    if (!fd) {
        log_connect_error(c->address.c_str(), err);
        LOG("FUNCTION FAILED");
        return -1;
    }
    mgcli_session *s = obj_new<mgcli_session>();
    if (!s) {
        LOG("FUNCTION FAILED: out of memory");
        return -1;
    }
    s->client = c;
    s->fd = std::move(fd);
    s->word = word;
    s->info.session = slot;
    c->sessions[static_cast<size_t>(slot)] = s;
    LOG("ses_id=%d", slot);
    return slot;
}

// Removes the record together with its channel list, without a request for each channel. It needs
// no working link, and the slot can be given out again at once.
int mgcli_close_session(mgcli *c, int session) {
    mgcli_session *s = session_of(c, session);
    if (!s) {
        LOG("FUNCTION FAILED: session %d is not open", session);
        return -1;
    }
    obj_delete(s);
    c->sessions[static_cast<size_t>(session)] = nullptr;
    return 0;
}

mg_session_info *mgcli_get_session_info(mgcli *c, int session) {
    mgcli_session *s = session_of(c, session);
    return s ? &s->info : nullptr;
}

// The record kept for the channel is the one the gateway returned, not the one passed in, because
// the reply carries what the gateway filled in, such as its local endpoints. Returns the channel
// id, or -1.
int mgcli_open_channel(mgcli *c, int session, const mg_channel_info *record, int) {
    mgcli_session *s = session_of(c, session);
    if (!s || !record) {
        LOG("FUNCTION FAILED: session %d is not open", session);
        return -1;
    }
    if (s->info.channels.size() >= MGCLI_MAX_CHANNELS) {
        LOG("FUNCTION FAILED: session %d has %d channels", session, MGCLI_MAX_CHANNELS);
        return -1;
    }
    uint8_t req[255];
    int len = mg_build_open_channel(*record, req, sizeof req);
    if (len < 0) {
        LOG("FUNCTION FAILED: channel record cannot be encoded");
        return -1;
    }
    int n = exchange(c, s->fd, req, len, MG_CHANNEL_OPENED);
    if (n < 0) {
        LOG("%d", c->last_reply_type);
        LOG("FUNCTION FAILED");
        return -1;
    }
    mg_channel_info opened;
    // The first byte of the reply is its type; the channel record starts after it.
    if (mg_decode_channel(c->reply.data() + 1, n - 1, &opened) < 0) {
        LOG("FUNCTION FAILED: channel record of %d bytes", n - 1);
        connection_fault(c, s->fd);
        return -1;
    }
    // Ids are handed out as int with -1 for failure, so a larger id would turn negative and read
    // as an error.
    if (opened.id > INT32_MAX) {
        LOG("FUNCTION FAILED: channel id %u out of range", opened.id);
        return -1;
    }
    int id = static_cast<int>(opened.id);
    s->info.channels.push_back(std::move(opened));
    LOG("channels in session(%d): %d", session, static_cast<int>(s->info.channels.size()));
    return id;
}

// The record is removed only after the gateway confirmed the close; on a refusal it stays and the
// channel can still be addressed.
int mgcli_close_channel(mgcli *c, int session, int channel_id) {
    mgcli_session *s = session_of(c, session);
    mg_channel_info *ch = s ? channel_of(s, channel_id) : nullptr;
    if (!ch) {
        LOG("FUNCTION FAILED: no channel %d in session %d", channel_id, session);
        return -1;
    }
    uint8_t req[8];
    int len = mg_build_close_channel(ch->id, req, sizeof req);
    if (exchange(c, s->fd, req, len, MG_CHANNEL_CLOSED) < 0) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    LOG("channel_id: %d", channel_id);
    // Erasing moves the later records down, so pointers to them from mgcli_get_channel_info no
    // longer name the same channels.
    s->info.channels.erase(s->info.channels.begin() + (ch - s->info.channels.data()));
    return 0;
}

mg_channel_info *mgcli_get_channel_info(mgcli *c, int session, int channel_id) {
    mgcli_session *s = session_of(c, session);
    return s ? channel_of(s, channel_id) : nullptr;
}

// Replaces the kept record with the gateway's answer once that has been decoded; until then a
// failure leaves the old record untouched.
int mgcli_set_channel_info(mgcli *c, int session, int channel_id, const mg_channel_info *record) {
    mgcli_session *s = session_of(c, session);
    mg_channel_info *ch = s ? channel_of(s, channel_id) : nullptr;
    if (!ch || !record) {
        LOG("FUNCTION FAILED: no channel %d in session %d", channel_id, session);
        return -1;
    }
    uint8_t req[251];
    int len = mg_build_set_channel_info(ch->id, *record, req, sizeof req);
    if (len < 0) {
        LOG("FUNCTION FAILED: channel record cannot be encoded");
        return -1;
    }
    int n = exchange(c, s->fd, req, len, MG_CHANNEL_INFO_SET);
    if (n < 0) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    uint32_t id = 0;
    mg_channel_info updated;
    // The reply holds the type byte and a four-byte id before the record, hence the n - 5 in the
    // message below.
    if (mg_parse_id_and_channel(c->reply.data(), n, &id, &updated) < 0) {
        LOG("FUNCTION FAILED: channel record of %d bytes", n - 5);
        connection_fault(c, s->fd);
        return -1;
    }
    // A gateway that echoes the record as sent leaves out the local
    // endpoints it reported at open: those keep the values known.
    for (size_t i = 0; i < updated.endpoint.size(); ++i)
        if (!updated.endpoint[i]) updated.endpoint[i] = ch->endpoint[i];
    *ch = std::move(updated);
    return 0;
}

// The channel id goes to the gateway as given, without a lookup among the session's records, and
// no kept record changes.
int mgcli_set_channel_enable(mgcli *c, int session, int channel_id, int value) {
    mgcli_session *s = session_of(c, session);
    uint8_t req[8];
    int len =
        mg_build_set_channel_enable(static_cast<uint32_t>(channel_id), value, req, sizeof req);
    if (!s || len < 0) {
        LOG("FUNCTION FAILED: session %d, channel %d, value %d", session, channel_id, value);
        return -1;
    }
    if (exchange(c, s->fd, req, len, MG_ENABLE_DONE) < 0) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    return 0;
}

// The session number comes from the event itself. A NULL event leaves s NULL and len at -1, so it
// ends in the failure branch without being read.
int mgcli_send_event(mgcli *c, const mg_event *event) {
    mgcli_session *s = event ? session_of(c, event->session) : nullptr;
    // Sized from the event's data instead of a fixed limit: a 4-byte payload gets a 12-byte
    // buffer.
    std::vector<uint8_t> req(event ? 8 + event->data.size() : 0);
    int len = event ? mg_build_send_event(event->type, event->channel_id, event->data, req.data(),
                                          static_cast<int>(req.size()))
                    : -1;
    if (!s || len < 0) {
        LOG("FUNCTION FAILED: event cannot be sent");
        return -1;
    }
    if (exchange(c, s->fd, req.data(), len, MG_EVENT_ACCEPTED) < 0) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    return 0;
}

// The attribute belongs to the session as a whole, so no channel is named. The views need not be
// zero-terminated, hence the explicit lengths in the log call.
int mgcli_set_session_attr(mgcli *c, int session, std::string_view name, std::string_view value) {
    LOG("name=%.*s value=%.*s", static_cast<int>(name.size()), name.data(),
        static_cast<int>(value.size()), value.data());
    mgcli_session *s = session_of(c, session);
    uint8_t req[515];
    int len = mg_build_set_session_attr(name, value, req, sizeof req);
    if (!s || len < 0) {
        LOG("FUNCTION FAILED: session %d, attribute cannot be sent", session);
        return -1;
    }
    if (exchange(c, s->fd, req, len, MG_SESSION_ATTR_SET) < 0) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    return 0;
}

} // namespace

// The entries are positional and must follow the member order of mgcli_ops. The compiler does not
// catch every mix-up: mgcli_release and mgcli_query have the same signature.
const mgcli_ops mgcli_default_ops = {
    mgcli_release,
    mgcli_getopt,
    mgcli_setopt,
    mgcli_query,
    mgcli_getinfo,
    mgcli_create_session,
    mgcli_close_session,
    mgcli_get_session_info,
    mgcli_open_channel,
    mgcli_close_channel,
    mgcli_get_channel_info,
    mgcli_set_channel_info,
    mgcli_set_channel_enable,
    mgcli_send_event,
    mgcli_set_session_attr,
};

// --- Construction ------------------------------------------------------------------------

int mgcli_init(mgcli *c, const char *address) {
    if (!c || !address) return -1;
    mg_addr addr;
    if (mg_parse_address(address, MG_DEFAULT_PORT, &addr) < 0) {
        LOG("Error:%s is no media gateway address", address);
        return -1;
    }
    mg_connect_error err;
    unique_fd fd(mg_trans_connect(addr, nullptr, &err));
    if (!fd) {
        log_connect_error(address, err);
        return -1;
    }
    LOG("mg_addr: %s", address);
    LOG("mg_addr: %s  socket=%d ", address, fd.get());
    // Set before the exchange because connection_fault names the address in its message.
    c->address = address;
    uint8_t req[1];
    int len = mg_build_get_info(req, sizeof req);
    int n = exchange(c, fd, req, len, MG_INFO);
    if (n < 0) return -1;
    mg_info info;
    if (mg_decode_info(c->reply.data() + 1, n - 1, &info) < 0) {
        LOG("description of %d bytes does not decode", n - 1);
        return -1;
    }
    log_description(info);
    mg_info *kept = obj_new<mg_info>(std::move(info));
    if (!kept) return -1;
    // The old description is given up only now that the new one is complete.
    obj_delete(c->info);
    c->info = kept;
    c->fd = std::move(fd);
    c->address = address;
    return 0;
}

mgcli *create_mgcli(const char *address) {
    mgcli *c = obj_new<mgcli>();
    if (!c) {
        LOG("FUNCTION FAILED: out of memory");
        return nullptr;
    }
    // Needed before mgcli_init, since the failure path releases the client through its table.
    c->ops = &mgcli_default_ops;
    if (mgcli_init(c, address) < 0) {
        c->ops->release(c);
        LOG("FUNCTION FAILED");
        return nullptr;
    }
    return c;
}

// --- The line's connection ----------------------------------------------------------------

const char *mg_watch_bind_path = "/tmp/.mg_cli0";

int mg_parse_watch_address(std::string_view text, mg_addr *out) {
    if (text.starts_with("unix:") || text.starts_with("tcp:"))
        return mg_parse_address(text, MG_DEFAULT_PORT, out);
    mg_addr a;
    if (mg_parse_ipv4(text, MG_WATCH_DEFAULT_PORT, &a.inet) < 0) {
        if (text.empty() || text.size() > MG_UNIX_PATH_MAX) return -1;
        a.is_unix = true;
        a.path = text;
    }
    *out = std::move(a);
    return 0;
}

namespace {

// Where the watch connection of address goes: the path, or the IPv4
// address with the port it uses (5060 when the text names none).
std::string watch_target(const mg_addr &addr) {
    if (addr.is_unix) return addr.path;
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.inet.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(addr.inet.sin_port));
}

// The watch connection to address, or -1 with why it failed in *reason
// (the step, the system's error text and where it went).
int open_watch(const char *address, std::string *reason) {
    mg_addr addr;
    if (!address || mg_parse_watch_address(address, &addr) < 0) {
        *reason =
            strf("connect error:%s is no media gateway address", address ? address : "(none)");
        return -1;
    }
    mg_connect_error err;
    // Only a Unix socket gets a local path to bind to; over TCP the system picks the local end.
    int fd = mg_trans_connect(addr, addr.is_unix ? mg_watch_bind_path : nullptr, &err);
    if (fd < 0) {
        const char *what = err.stage == MG_CONNECT_SOCKET ? "socket create error"
                           : err.stage == MG_CONNECT_BIND ? "socket bind error"
                                                          : "connect error";
        *reason = strf("%s:%s (%s)", what, strerror(err.error), watch_target(addr).c_str());
    }
    return fd;
}

} // namespace

// The caller owns the descriptor. Each failure is logged, unlike in line_connect_mg_timer, which
// passes the reason to watch_failed to keep repeats out of the log.
int create_mg_socket(const char *address) {
    std::string reason;
    int fd = open_watch(address, &reason);
    if (fd < 0) LOG("%s", reason.c_str());
    return fd;
}

// Even the first attempt is made by the timer, a second later, so first connection and
// reconnection share one path.
int line_connect_mg(line *l, ktimer *timers) {
    if (!l || !timers) return -1;
    return ktimer_set(timers, 1000, line_connect_mg_timer, l);
}

namespace {

// Drops the line's watch connection: closed now; inside a poll pass the
// registry entry is only marked (fd = -1) and leaves at the end of the pass.
void drop_watch(line *l) {
    if (l->mg_socket < 0) return;
    klist *sockets = loop_sockets(l);
    // Unregistered before the close: the system may give the same number to the next socket
    // opened, and the registry must not still list it for this line.
    if (sockets) (void)ksock_unregister(sockets, l->mg_socket);
    close(l->mg_socket);
    l->mg_socket = -1;
}

// The next connection attempt of the line in delay_ms.
void retry_mg(line *l, int delay_ms) {
    ktimer *timers = loop_timers(l);
    if (!timers || ktimer_set(timers, delay_ms, line_connect_mg_timer, l) < 0)
        LOG("ktimer_set failed: line %d will not reconnect to its media gateway", l->id);
}

// A media process that takes the connections but stalls or misbehaves is
// tried again after 1 s, 2 s, 4 s ... up to 30 s: each attempt costs the
// daemon one bounded wait, so the back-off bounds what a stalled media
// process costs the other lines.
constexpr int MG_RETRY_MS = 1000;
constexpr int MG_BACKOFF_MAX_MS = 30000;

int next_backoff(line *l) {
    // The step is capped because mg_backoff keeps counting. Steps 0 to 4 give 1000, 2000, 4000,
    // 8000 and 16000 ms; step 5 would give 32000 and is cut to 30000, as is each later one.
    const int step = l->mg_backoff < 5 ? l->mg_backoff : 5;
    const int delay = std::min(MG_RETRY_MS << step, MG_BACKOFF_MAX_MS);
    ++l->mg_backoff;
    LOG("line %d: media gateway %s does not serve its client; next attempt in %d ms", l->id,
        l->mg_address.c_str(), delay);
    return delay;
}

// A client that served session requests ends a stall story: the back-off
// of the next failure starts over.
void forget_backoff_if_served(line *l) {
    // Must run before next_backoff reads the counter and while the old client still exists.
    if (l->mgcli && l->mgcli->answered > 0) l->mg_backoff = 0;
}

// The gateway went away: reconnect in a second. A line whose watch is
// already down has its reconnection armed.
void line_mg_lost(line *l) {
    // The client is not released here; line_connect_mg_timer does that when a new watch is up. The
    // wait is the fixed second and does not advance the back-off.
    if (l->mg_socket < 0) return;
    forget_backoff_if_served(l);
    LOG("restart mg....");
    drop_watch(l);
    retry_mg(l, MG_RETRY_MS);
}

// A request of the line's client failed its connection: the link is down
// and is tried again after the back-off, which starts over when this client
// had served session requests before.
void client_lost(void *user) {
    // Called from inside exchange, whose callers still read the client afterwards, so the client
    // must not be released here. When the watch is already gone a reconnection is on its way, and
    // returning early keeps a second one from being armed.
    line *l = static_cast<line *>(user);
    if (l->mg_socket < 0) return;
    forget_backoff_if_served(l);
    LOG("restart mg....");
    drop_watch(l);
    retry_mg(l, next_backoff(l));
}

// The sessions of the line's calls went with the client that opened them:
// their numbers would name sessions of the next client, which belong to
// the calls made after the reconnection.
void forget_session(call *c) {
    if (!c || c->mg_session < 0) return;
    LOG("media session %d of call %p closed with the previous media gateway client", c->mg_session,
        static_cast<void *>(c));
    c->mg_session = -1;
}

void forget_sessions(line *l) {
    forget_session(l->current_call);
    for (klist_node *n = l->calls.head; n; n = n->next)
        forget_session(static_cast<call *>(n->item));
}

// Reconnection is tried every second for as long as it takes; the log
// says why it fails once, again when the reason changes and every
// WATCH_REMINDER attempts, so that a media process that stays away does
// not bury everything else.
constexpr int WATCH_REMINDER = 600;

void watch_failed(line *l, const std::string &reason) {
    // Counts every failed attempt, whatever its reason. With one unchanged reason the log gets a
    // line at attempt 1, then at 600, 1200 and so on, about every ten minutes.
    ++l->mg_failures;
    if (reason != l->mg_failure) {
        LOG("mg connect error! line %d: %s; retrying every second, logged again when the "
            "reason changes",
            l->id, reason.c_str());
        l->mg_failure = reason;
    } else if (l->mg_failures % WATCH_REMINDER == 0) {
        LOG("mg connect error! line %d: still %s after %d attempts; retrying every second", l->id,
            reason.c_str(), l->mg_failures);
    }
}

// The line is connected: a failure logged before is over.
void watch_connected(line *l) {
    if (l->mg_failures > 0)
        LOG("line %d: media gateway %s connected after %d failed attempts", l->id,
            l->mg_address.c_str(), l->mg_failures);
    l->mg_failures = 0;
    // With the stored reason gone, the same failure after a later disconnection is logged afresh.
    l->mg_failure.clear();
}

} // namespace

void line_disconnect_mg(line *l) {
    if (!l) return;
    drop_watch(l);
    // The line's pointer is cleared before the release runs, so nothing reached from there can
    // find the dying client.
    if (l->mgcli) l->mgcli->ops->release(std::exchange(l->mgcli, nullptr));
    l->mg_info = nullptr;
}

// One connection attempt: watch, registration, then a new client with its description and the
// line's media set-up. A failed watch or registration is retried after a second, a failed client
// after the growing back-off. Returns 0 in every case, since the retries are armed here.
int line_connect_mg_timer(void *arg) {
    line *l = static_cast<line *>(arg);
    if (!l) return 0;
    std::string reason;
    int fd = open_watch(l->mg_address.c_str(), &reason);
    if (fd < 0) {
        watch_failed(l, reason);
        retry_mg(l, MG_RETRY_MS);
        return 0;
    }
    klist *sockets = loop_sockets(l);
    if (!sockets ||
        ksock_register(sockets, fd, mg_trans_send, mg_trans_recv, mg_trans_error, l) < 0) {
        LOG("ksock_register failed for the media gateway watch (socket=%d)", fd);
        // The descriptor has not been stored in the line yet, so drop_watch would not close it.
        close(fd);
        retry_mg(l, MG_RETRY_MS);
        return 0;
    }
    l->mg_socket = fd;
    // The old client is kept until a new watch stands, and it goes before its successor is made.
    // The calls' session numbers must be forgotten with it, as the new client counts its slots
    // from 0 again.
    if (l->mgcli) {
        l->mgcli->ops->release(l->mgcli);
        l->mgcli = nullptr;
        l->mg_info = nullptr;
        forget_sessions(l);
    }
    bool ok = false;
    l->mgcli = create_mgcli(l->mg_address.c_str());
    if (!l->mgcli) {
        LOG("mg client create error!");
    } else if (!(l->mg_info = l->mgcli->ops->getinfo(l->mgcli))) {
        LOG("get mg info error!");
    } else if (line_media_init(l) < 0) {
        LOG("init error!");
    } else {
        ok = true;
    }
    if (!ok) {
        // A client that was created but failed a later step stays in the line; the next attempt
        // that gets a watch releases it. The watch is dropped so that its loss cannot arm a second
        // reconnection.
        drop_watch(l);
        retry_mg(l, next_backoff(l));
        return 0;
    }
    // Installed last: a fault during the set-up above already ends in the !ok branch, and
    // reporting it through client_lost as well would arm two retries and advance the back-off
    // twice.
    l->mgcli->lost = client_lost;
    l->mgcli->lost_user = l;
    watch_connected(l);
    return 0;
}

// Nothing is ever written to the watch.
int mg_trans_send(ksock *) {
    return 0;
}

// Data on the watch has no meaning and is discarded; one successful read ends the call. What
// counts is the end of the stream or a real error, which both mean that the gateway is gone.
int mg_trans_recv(ksock *s) {
    line *l = static_cast<line *>(s->user);
    for (;;) {
        ssize_t n = recv(s->fd, gs_buffer.data(), gs_buffer.size(), 0);
        if (n > 0) return 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        break;
    }
    // line_mg_lost closes the socket through drop_watch. A socket that is not the line's present
    // watch must not disturb that watch, so it is only closed.
    if (l && l->mg_socket == s->fd) {
        line_mg_lost(l);
    } else {
        LOG("restart mg....");
        close(s->fd);
    }
    // Marks the registry entry as finished, since its descriptor is closed in either branch.
    s->fd = -1;
    return 0;
}

int mg_trans_error(ksock *s) {
    // The receive callback may have dealt with the loss already and left -1 here; going on would
    // handle the same loss twice.
    if (s->fd < 0) return 0;
    line *l = static_cast<line *>(s->user);
    if (l && l->mg_socket == s->fd) {
        line_mg_lost(l);
    } else {
        LOG("restart mg....");
        close(s->fd);
    }
    s->fd = -1;
    return 0;
}
