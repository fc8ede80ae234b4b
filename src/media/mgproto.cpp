/*
 * Converts media gateway records and messages between structs and bytes, doing no I/O and keeping
 * no state. Records nest: a description holds devices, which hold formats, and a channel may end
 * in one format. Each outer codec passes its inner one the space or bytes left, then advances by
 * the count returned. Request and reply builders put a type byte in front of these records. The
 * parsers skip that byte unchecked, so the caller must have chosen the parser by type. Decoders
 * and parsers write their outputs only on success, while a failed encoder may leave its buffer
 * partly written.
 */
#include "media/mgproto.h"

#include <cstring>

namespace {

// Little-endian writers and readers over a buffer whose size the caller has
// already checked.
void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Low half first: 0x12345678 goes out as 78 56 34 12.
void put32(uint8_t *p, uint32_t v) {
    put16(p, v & 0xffff);
    put16(p + 2, v >> 16);
}
uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t *p) {
    // Both halves are widened to unsigned before the shift; a 16-bit value would otherwise promote
    // to signed int, and a high half of 0x8000 or more would shift into the sign bit.
    return static_cast<uint32_t>(get16(p)) | (static_cast<uint32_t>(get16(p + 2)) << 16);
}

// A name padded with NUL bytes to 32; a longer name cannot be sent.
int put_name(uint8_t *p, const std::string &name) {
    // An embedded NUL is refused because get_name stops at the first one and the name would come
    // back shorter. An empty name passes here; mg_encode_format rejects it for itself.
    if (name.size() > MG_NAME_SIZE || name.find('\0') != std::string::npos) return -1;
    std::memset(p, 0, MG_NAME_SIZE);
    std::memcpy(p, name.data(), name.size());
    return 0;
}
// At most 32 bytes, up to the first NUL.
std::string get_name(const uint8_t *p) {
    const void *nul = std::memchr(p, 0, MG_NAME_SIZE);
    // A name that fills all 32 bytes has no terminator, so the length must come from the field
    // size.
    size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - p) : MG_NAME_SIZE;
    return std::string(reinterpret_cast<const char *>(p), n);
}

int put_endpoint(uint8_t *p, const std::optional<sockaddr_in> &ep) {
    std::memset(p, 0, 6);
    if (!ep) return 0;
    if (ep->sin_family != AF_INET) return -1;
    std::memcpy(p, &ep->sin_addr.s_addr, 4); // already network order
    std::memcpy(p + 4, &ep->sin_port, 2);
    return 0;
}
std::optional<sockaddr_in> get_endpoint(const uint8_t *p) {
    static constexpr uint8_t zero[6] = {};
    if (std::memcmp(p, zero, sizeof zero) == 0) return std::nullopt;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr.s_addr, p, 4);
    std::memcpy(&a.sin_port, p + 4, 2);
    return a;
}

constexpr std::array<const char *, 4> kind_names = {"audio", "video", "input", "data"};

} // namespace

const char *mg_device_kind_name(int kind) {
    if (kind < 1 || kind > static_cast<int>(kind_names.size())) return nullptr;
    return kind_names[static_cast<size_t>(kind - 1)];
}

// Codes are the table index plus one, which leaves 0 free to mean an unknown name; the match is
// exact, case included.
int mg_device_kind_code(std::string_view name) {
    for (size_t i = 0; i < kind_names.size(); ++i)
        if (name == kind_names[i]) return static_cast<int>(i) + 1;
    return 0;
}

// --- Records -------------------------------------------------------------------

int mg_encode_format(const mg_format &f, uint8_t *buf, int cap) {
    // Layout: name 0-31, payload type 32, value1 33-36, a zero, value2 38-41, four 16-bit
    // parameters 42-49, a zero. The single size check covers all of these writes.
    if (cap < MG_FORMAT_SIZE || f.name.empty() || put_name(buf, f.name) < 0) return -1;
    buf[32] = f.payload_type;
    put32(buf + 33, f.value1);
    buf[37] = 0;
    put32(buf + 38, f.value2);
    for (size_t i = 0; i < f.param.size(); ++i)
        put16(buf + 42 + 2 * i, f.param[i]);
    buf[50] = 0;
    return MG_FORMAT_SIZE;
}

int mg_decode_format(const uint8_t *buf, int len, mg_format *out) {
    if (len < MG_FORMAT_SIZE) return -1;
    mg_format f;
    f.name = get_name(buf);
    f.payload_type = buf[32];
    f.value1 = get32(buf + 33);
    f.value2 = get32(buf + 38);
    for (size_t i = 0; i < f.param.size(); ++i)
        f.param[i] = get16(buf + 42 + 2 * i);
    *out = std::move(f);
    return MG_FORMAT_SIZE;
}

int mg_encode_channel(const mg_channel_info &c, uint8_t *buf, int cap) {
    // The size is settled before anything is written, since the presence of a format alone decides
    // between 33 and 84 bytes.
    int need = c.format ? MG_CHANNEL_FORMAT_SIZE : MG_CHANNEL_SIZE;
    if (cap < need) return -1;
    put32(buf, c.id);
    put32(buf + 4, c.second_word);
    buf[8] = c.byte_value;
    // Endpoints sit at offsets 9, 15, 21 and 27, so the fourth ends exactly at byte 33.
    for (size_t i = 0; i < c.endpoint.size(); ++i)
        if (put_endpoint(buf + 9 + 6 * i, c.endpoint[i]) < 0) return -1;
    if (c.format && mg_encode_format(*c.format, buf + MG_CHANNEL_SIZE, cap - MG_CHANNEL_SIZE) < 0)
        return -1;
    return need;
}

int mg_decode_channel(const uint8_t *buf, int len, mg_channel_info *out) {
    // No flag on the wire announces a format; the length alone tells. The caller must therefore
    // pass the exact record length, with no trailing bytes.
    if (len != MG_CHANNEL_SIZE && len != MG_CHANNEL_FORMAT_SIZE) return -1;
    mg_channel_info c;
    c.id = get32(buf);
    c.second_word = get32(buf + 4);
    c.byte_value = buf[8];
    for (size_t i = 0; i < c.endpoint.size(); ++i)
        c.endpoint[i] = get_endpoint(buf + 9 + 6 * i);
    if (len == MG_CHANNEL_FORMAT_SIZE) {
        mg_format f;
        if (mg_decode_format(buf + MG_CHANNEL_SIZE, MG_FORMAT_SIZE, &f) < 0) return -1;
        c.format = std::move(f);
    }
    *out = std::move(c);
    return len;
}

int mg_encode_device(const mg_device &d, uint8_t *buf, int cap) {
    int kind = mg_device_kind_code(d.kind);
    // The format count has one byte on the wire, hence the limit of 255.
    if (kind == 0 || d.formats.size() > 255 || cap < MG_DEVICE_HEAD_SIZE) return -1;
    buf[0] = static_cast<uint8_t>(kind);
    if (put_name(buf + 1, d.name) < 0) return -1;
    buf[33] = static_cast<uint8_t>(d.formats.size());
    int at = MG_DEVICE_HEAD_SIZE;
    for (const mg_format &f : d.formats) {
        // The remaining space never goes negative, because a format that does not fit returns -1
        // before the offset moves.
        int n = mg_encode_format(f, buf + at, cap - at);
        if (n < 0) return -1;
        at += n;
    }
    return at;
}

int mg_decode_device(const uint8_t *buf, int len, mg_device *out) {
    if (len < MG_DEVICE_HEAD_SIZE) return -1;
    const char *kind = mg_device_kind_name(buf[0]);
    if (!kind) return -1;
    int count = buf[33];
    // Every announced format must be there, kept or not.
    if (count > (len - MG_DEVICE_HEAD_SIZE) / MG_FORMAT_SIZE) return -1;
    mg_device d;
    d.kind = kind;
    d.name = get_name(buf + 1);
    int at = MG_DEVICE_HEAD_SIZE;
    for (int i = 0; i < count; ++i, at += MG_FORMAT_SIZE) {
        // Surplus formats are dropped, but the offset still advances over them, so the returned
        // size covers the whole device and mg_decode_info finds the next one in the right place.
        if (i >= MG_MAX_FORMATS) continue;
        mg_format f;
        if (mg_decode_format(buf + at, len - at, &f) < 0) return -1;
        d.formats.push_back(std::move(f));
    }
    *out = std::move(d);
    return at;
}

int mg_encode_info(const mg_info &info, uint8_t *buf, int cap) {
    if (cap < MG_INFO_HEAD_SIZE || info.devices.size() > 255 || put_name(buf, info.type) < 0)
        return -1;
    buf[32] = 0;
    buf[33] = static_cast<uint8_t>(info.value);
    buf[34] = static_cast<uint8_t>(info.devices.size());
    int at = MG_INFO_HEAD_SIZE;
    for (const mg_device &d : info.devices) {
        int n = mg_encode_device(d, buf + at, cap - at);
        if (n < 0) return -1;
        at += n;
    }
    return at;
}

int mg_decode_info(const uint8_t *buf, int len, mg_info *out) {
    if (len < MG_INFO_HEAD_SIZE) return -1;
    mg_info info;
    info.type = get_name(buf);
    info.value = get16(buf + 33);
    int count = buf[34];
    int at = MG_INFO_HEAD_SIZE;
    // Devices past the sixteenth are ignored unread.
    for (int i = 0; i < count && i < MG_MAX_DEVICES; ++i) {
        mg_device d;
        // Devices vary in length, so each start is known only from the size of the one before; one
        // bad device fails the whole description.
        int n = mg_decode_device(buf + at, len - at, &d);
        if (n < 0) return -1;
        at += n;
        info.devices.push_back(std::move(d));
    }
    *out = std::move(info);
    return at;
}

// --- Requests ----------------------------------------------------------------------

int mg_build_get_info(uint8_t *buf, int cap) {
    return mg_build_reply(MG_GET_INFO, buf, cap);
}

int mg_build_open_channel(const mg_channel_info &c, uint8_t *buf, int cap) {
    if (cap < 1) return -1;
    buf[0] = MG_OPEN_CHANNEL;
    // The record follows the type byte, making 34 bytes without a format and 85 with one.
    int n = mg_encode_channel(c, buf + 1, cap - 1);
    return n < 0 ? -1 : n + 1;
}

int mg_build_set_channel_info(uint32_t id, const mg_channel_info &c, uint8_t *buf, int cap) {
    if (cap < 5) return -1;
    buf[0] = MG_SET_CHANNEL_INFO;
    put32(buf + 1, id);
    // The record carries its own id field too, written from the struct; nothing here compares it
    // with the id in front.
    int n = mg_encode_channel(c, buf + 5, cap - 5);
    return n < 0 ? -1 : n + 5;
}

int mg_build_set_channel_enable(uint32_t id, int value, uint8_t *buf, int cap) {
    if (cap < 6 || value < 0 || value > 255) return -1;
    buf[0] = MG_SET_CHANNEL_ENABLE;
    put32(buf + 1, id);
    buf[5] = static_cast<uint8_t>(value);
    return 6;
}

int mg_build_close_channel(uint32_t id, uint8_t *buf, int cap) {
    if (cap < 5) return -1;
    buf[0] = MG_CLOSE_CHANNEL;
    put32(buf + 1, id);
    return 5;
}

int mg_build_send_event(int type, uint32_t id, std::string_view data, uint8_t *buf, int cap) {
    // The test for a capacity below 8 must come before the subtraction, as a negative difference
    // cast to size_t would become huge and let any data through.
    if (type < 0 || type > 255 || data.size() > 0xffff || cap < 8 ||
        data.size() > static_cast<size_t>(cap - 8))
        return -1;
    buf[0] = MG_SEND_EVENT;
    buf[1] = static_cast<uint8_t>(type);
    put32(buf + 2, id);
    put16(buf + 6, static_cast<uint32_t>(data.size()));
    std::memcpy(buf + 8, data.data(), data.size());
    return 8 + static_cast<int>(data.size());
}

int mg_build_set_session_attr(std::string_view name, std::string_view value, uint8_t *buf,
                              int cap) {
    // Three fixed bytes: the type and two lengths. Name "a" with value "bc" needs 6: type, 1, 'a',
    // 2, 'b', 'c'.
    size_t need = 3 + name.size() + value.size();
    if (name.size() > 255 || value.size() > 255 || cap < 0 || need > static_cast<size_t>(cap))
        return -1;
    buf[0] = MG_SET_SESSION_ATTR;
    buf[1] = static_cast<uint8_t>(name.size());
    std::memcpy(buf + 2, name.data(), name.size());
    buf[2 + name.size()] = static_cast<uint8_t>(value.size());
    std::memcpy(buf + 3 + name.size(), value.data(), value.size());
    return static_cast<int>(need);
}

int mg_parse_channel_id(const uint8_t *payload, int len, uint32_t *id) {
    // Only a minimum is required, so an id can also be read from the front of a longer payload.
    if (len < 5) return -1;
    *id = get32(payload + 1);
    return 0;
}

int mg_parse_id_and_channel(const uint8_t *payload, int len, uint32_t *id, mg_channel_info *out) {
    // The rest after the 5-byte head must be exactly a channel record, so only totals of 38 or 89
    // bytes pass.
    if (len < 5 || mg_decode_channel(payload + 5, len - 5, out) < 0) return -1;
    *id = get32(payload + 1);
    return 0;
}

int mg_parse_send_event(const uint8_t *payload, int len, int *type, uint32_t *id,
                        std::string *data) {
    if (len < 8) return -1;
    int n = get16(payload + 6);
    // The stated length is checked against the bytes present; bytes beyond the data are ignored.
    // The data is copied by length, so it may contain NULs.
    if (n > len - 8) return -1;
    *type = payload[1];
    *id = get32(payload + 2);
    data->assign(reinterpret_cast<const char *>(payload + 8), static_cast<size_t>(n));
    return 0;
}

int mg_parse_set_session_attr(const uint8_t *payload, int len, std::string *name,
                              std::string *value) {
    if (len < 3) return -1;
    int name_len = payload[1];
    // Keeping 3 bytes back guarantees that the value's length byte, at 2 + name_len, lies inside
    // the payload before it is read. With 6 bytes and a 1-byte name it is at offset 3, and the
    // value may have at most 2 bytes.
    if (name_len > len - 3) return -1;
    int value_len = payload[2 + name_len];
    if (value_len > len - 3 - name_len) return -1;
    name->assign(reinterpret_cast<const char *>(payload + 2), static_cast<size_t>(name_len));
    value->assign(reinterpret_cast<const char *>(payload + 3 + name_len),
                  static_cast<size_t>(value_len));
    return 0;
}

// --- Replies --------------------------------------------------------------------------

int mg_build_reply(int type, uint8_t *buf, int cap) {
    if (cap < 1 || type < 0 || type > 255) return -1;
    buf[0] = static_cast<uint8_t>(type);
    return 1;
}

int mg_build_refusal(int type, std::string_view text, uint8_t *buf, int cap) {
    // Two bytes are reserved for the type and the closing NUL, so a 10-character text needs 12.
    if (cap < 2 || type < 0 || type > 255 || text.size() > static_cast<size_t>(cap - 2)) return -1;
    buf[0] = static_cast<uint8_t>(type);
    std::memcpy(buf + 1, text.data(), text.size());
    buf[1 + text.size()] = 0;
    return static_cast<int>(text.size()) + 2;
}

std::string mg_refusal_text(const uint8_t *payload, int len) {
    std::string text;
    // Starting after the type byte makes a payload of 0 or 1 bytes give an empty text.
    for (int i = 1; i < len && payload[i] != 0; ++i) {
        unsigned char ch = payload[i];
        text.push_back(ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : '?');
    }
    return text;
}
