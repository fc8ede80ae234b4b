// Arbitrary bytes into every decoder of the media gateway protocol. The
// first byte of an input picks the decoder (modulo their number); the rest
// is what the decoder is given: a bare record for the record decoders, a
// whole payload (type byte first) for the payload readers.
//
// Beyond not crashing, a record or payload that decodes must survive the
// way back: encoding what was decoded (when the encoder accepts it) and
// decoding that again gives the same record. A broken promise aborts.
//
// Seeds: tests/data/mg/, written by mg_seed_gen.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "media/mgproto.h"

namespace {

// Room for the largest record a payload of MG_FRAME_MAX bytes can announce.
std::vector<uint8_t> &scratch() {
    // One buffer serves every check: each encodes into it and decodes straight back before
    // anything else writes there. The fuzz input lives elsewhere, so encoding never overwrites it.
    static std::vector<uint8_t> buf(MG_FRAME_MAX + 1024);
    return buf;
}

// Calls abort directly, so the checks stay active in builds that define NDEBUG, where assert would
// vanish.
void require(bool promise) {
    if (!promise) std::abort();
}

// Two absent endpoints are equal. Present ones are compared by family, address and port, leaving
// out the padding of sockaddr_in, which carries no meaning.
bool same_endpoint(const std::optional<sockaddr_in> &a, const std::optional<sockaddr_in> &b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->sin_family == AF_INET && b->sin_family == AF_INET &&
           a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

bool same_channel(const mg_channel_info &a, const mg_channel_info &b) {
    if (a.id != b.id || a.second_word != b.second_word || a.byte_value != b.byte_value ||
        a.format != b.format)
        return false;
    for (size_t i = 0; i < a.endpoint.size(); ++i)
        if (!same_endpoint(a.endpoint[i], b.endpoint[i])) return false;
    return true;
}

// Every format has a name, which a format needs to be sent.
bool sendable(const mg_device &d) {
    for (const mg_format &f : d.formats)
        if (f.name.empty()) return false;
    return true;
}

bool same_device(const mg_device &a, const mg_device &b) {
    return a.kind == b.kind && a.name == b.name && a.formats == b.formats;
}

// A name of exactly MG_NAME_SIZE bytes is allowed. A zero byte inside the string is not.
void check_name(const std::string &name) {
    require(name.size() <= MG_NAME_SIZE && name.find('\0') == std::string::npos);
}

void check_format(const mg_format &f) {
    check_name(f.name);
    uint8_t *buf = scratch().data();
    int cap = static_cast<int>(scratch().size());
    int n = mg_encode_format(f, buf, cap);
    // An empty name can come out of the decoder but must be refused by the encoder; any other
    // format must encode to the one fixed size.
    require(f.name.empty() ? n < 0 : n == MG_FORMAT_SIZE);
    if (n < 0) return;
    mg_format back;
    require(mg_decode_format(buf, n, &back) == MG_FORMAT_SIZE && back == f);
}

void check_channel(const mg_channel_info &c) {
    if (c.format) check_name(c.format->name);
    uint8_t *buf = scratch().data();
    int n = mg_encode_channel(c, buf, static_cast<int>(scratch().size()));
    if (n < 0) {
        // A missing name in a present format is the sole accepted reason for refusal. A channel
        // without a format must always encode.
        require(c.format && c.format->name.empty());
        return;
    }
    mg_channel_info back;
    require(mg_decode_channel(buf, n, &back) == n && same_channel(back, c));
}

void check_device(const mg_device &d) {
    require(mg_device_kind_code(d.kind) != 0);
    require(d.formats.size() <= MG_MAX_FORMATS);
    check_name(d.name);
    uint8_t *buf = scratch().data();
    int n = mg_encode_device(d, buf, static_cast<int>(scratch().size()));
    // Checks both directions: a sendable device must encode, and one with a nameless format must
    // be refused. A device with no formats counts as sendable.
    require((n >= 0) == sendable(d));
    if (n < 0) return;
    mg_device back;
    require(mg_decode_device(buf, n, &back) == n && same_device(back, d));
}

void check_info(const mg_info &info) {
    require(info.devices.size() <= MG_MAX_DEVICES);
    check_name(info.type);
    uint8_t *buf = scratch().data();
    int n = mg_encode_info(info, buf, static_cast<int>(scratch().size()));
    // A single nameless format in any device must make the encoder refuse the whole record.
    bool all_sendable = true;
    for (const mg_device &d : info.devices)
        all_sendable = all_sendable && sendable(d);
    require((n >= 0) == all_sendable);
    if (n < 0) return;
    mg_info back;
    // Only the low byte of value has to survive: 0x0102 coming back as 0x0002 passes. The device
    // counts must match before the loop below indexes both lists.
    require(mg_decode_info(buf, n, &back) == n && back.type == info.type &&
            (back.value & 0xff) == (info.value & 0xff) &&
            back.devices.size() == info.devices.size());
    for (size_t i = 0; i < info.devices.size(); ++i)
        require(same_device(back.devices[i], info.devices[i]));
}

void decode_format(const uint8_t *p, int len) {
    mg_format f;
    int n = mg_decode_format(p, len, &f);
    if (n < 0) return;
    // Bytes after the fixed-size record are tolerated, so len may exceed n.
    require(n == MG_FORMAT_SIZE && n <= len);
    check_format(f);
}

void decode_channel(const uint8_t *p, int len) {
    mg_channel_info c;
    int n = mg_decode_channel(p, len, &c);
    if (n < 0) return;
    // Unlike the format, device and info decoders, this one must consume the input to its last
    // byte when it accepts it.
    require(n == len);
    check_channel(c);
}

void decode_device(const uint8_t *p, int len) {
    mg_device d;
    int n = mg_decode_device(p, len, &d);
    if (n < 0) return;
    require(n >= MG_DEVICE_HEAD_SIZE && n <= len);
    check_device(d);
}

void decode_info(const uint8_t *p, int len) {
    mg_info info;
    int n = mg_decode_info(p, len, &info);
    if (n < 0) return;
    require(n >= MG_INFO_HEAD_SIZE && n <= len);
    check_info(info);
}

void parse_channel_id(const uint8_t *p, int len) {
    uint32_t id = 0;
    if (mg_parse_channel_id(p, len, &id) < 0) return;
    uint8_t *buf = scratch().data();
    int n = mg_build_close_channel(id, buf, static_cast<int>(scratch().size()));
    uint32_t back = 0;
    // Five bytes are the type byte and the 32-bit id. The payload is always rebuilt as a
    // close-channel message, so only the id is compared, not the original type byte.
    require(n == 5 && mg_parse_channel_id(buf, n, &back) == 0 && back == id);
}

void parse_id_and_channel(const uint8_t *p, int len) {
    uint32_t id = 0;
    mg_channel_info c;
    if (mg_parse_id_and_channel(p, len, &id, &c) < 0) return;
    uint8_t *buf = scratch().data();
    int n = mg_build_set_channel_info(id, c, buf, static_cast<int>(scratch().size()));
    if (n < 0) {
        require(c.format && c.format->name.empty());
        return;
    }
    uint32_t back_id = 0;
    mg_channel_info back;
    require(mg_parse_id_and_channel(buf, n, &back_id, &back) == 0 && back_id == id &&
            same_channel(back, c));
}

void parse_send_event(const uint8_t *p, int len) {
    int type = 0;
    uint32_t id = 0;
    std::string data;
    if (mg_parse_send_event(p, len, &type, &id, &data) < 0) return;
    // Eight bytes of a payload are not event data: the two-byte digit seed makes a payload of 10.
    require(type >= 0 && type <= 255 && data.size() <= static_cast<size_t>(len - 8));
    uint8_t *buf = scratch().data();
    int n = mg_build_send_event(type, id, data, buf, static_cast<int>(scratch().size()));
    // Starts outside the 0 to 255 range of a decoded type, so a reader that reports success
    // without setting it fails the comparison.
    int back_type = -1;
    uint32_t back_id = 0;
    std::string back_data;
    require(n == 8 + static_cast<int>(data.size()) &&
            mg_parse_send_event(buf, n, &back_type, &back_id, &back_data) == 0 &&
            back_type == type && back_id == id && back_data == data);
}

void parse_set_session_attr(const uint8_t *p, int len) {
    std::string name, value;
    if (mg_parse_set_session_attr(p, len, &name, &value) < 0) return;
    // Three bytes go to neither string: "jitter-buffer" and "60" need at least 3 + 13 + 2 = 18.
    require(3 + name.size() + value.size() <= static_cast<size_t>(len));
    uint8_t *buf = scratch().data();
    int n = mg_build_set_session_attr(name, value, buf, static_cast<int>(scratch().size()));
    std::string back_name, back_value;
    require(n > 0 && mg_parse_set_session_attr(buf, n, &back_name, &back_value) == 0 &&
            back_name == name && back_value == value);
}

void refusal_text(const uint8_t *p, int len) {
    std::string text = mg_refusal_text(p, len);
    // At least one payload byte is not text, so the result is strictly shorter; an empty payload
    // gives an empty text.
    require(len > 0 ? text.size() < static_cast<size_t>(len) : text.empty());
    // Only printable ASCII may come out. Bytes of 0x80 and up fail whether char is signed
    // (negative, below 0x20) or unsigned (above 0x7e).
    for (char ch : text)
        require(ch >= 0x20 && ch < 0x7f);
}

using decoder_fn = void (*)(const uint8_t *p, int len);
// Order must match the selector enum in mg_seed_gen.cpp. With nine entries, a first byte of 12
// picks index 3, decode_info.
constexpr decoder_fn decoders[] = {
    decode_format,        decode_channel,   decode_device,          decode_info,  parse_channel_id,
    parse_id_and_channel, parse_send_event, parse_set_session_attr, refusal_text,
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The empty input is rejected first, which keeps size - 1 from wrapping around.
    if (size < 1 || size - 1 > static_cast<size_t>(MG_FRAME_MAX)) return 0;
    decoder_fn decode = decoders[data[0] % std::size(decoders)];
    // The decoder sees exactly the bytes after the selector, so a read past
    // them is a read past the end of libFuzzer's buffer.
    decode(data + 1, static_cast<int>(size - 1));
    return 0;
}
