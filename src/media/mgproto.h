// The media gateway protocol: message types, the in-memory records and
// their wire forms. Numbers are little-endian on the wire, except the
// address and port of an endpoint, which are in network order.
//
// Encoders write into a caller buffer and return the bytes written, or -1
// when the record cannot be encoded or does not fit. Decoders check every
// length before reading and return -1 for a record that does not match the
// bytes given; they never trust a count or length field of the peer.
#pragma once

#include <array>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Message types (the first payload byte of every frame).
enum mg_msg_type : uint8_t {
    MG_GET_INFO = 1,           // client: get description
    MG_INFO = 2,               // gateway: description
    MG_OPEN_CHANNEL = 3,       // client: channel record
    MG_CHANNEL_OPENED = 4,     // gateway: channel record as set up
    MG_SET_CHANNEL_INFO = 5,   // client: channel id, channel record
    MG_CHANNEL_INFO_SET = 6,   // gateway: channel id, channel record
    MG_SET_CHANNEL_ENABLE = 7, // client: channel id, value
    MG_ENABLE_DONE = 8,
    MG_CLOSE_CHANNEL = 9, // client: channel id
    MG_CHANNEL_CLOSED = 10,
    MG_SEND_EVENT = 13, // client: event type, channel id, data length, data
    MG_EVENT_ACCEPTED = 14,
    MG_SET_SESSION_ATTR = 15, // client: name length, name, value length, value
    MG_SESSION_ATTR_SET = 16,
};

// Values of a set-channel-enable request.
enum mg_enable_value : uint8_t { MG_ENABLE_OFF = 0, MG_ENABLE_ON = 1, MG_ENABLE_CONF = 2 };

inline constexpr int MG_EVENT_TELEPHONE = 6; // data: RFC 2833 payload type, digit character

inline constexpr int MG_FRAME_HEADER_SIZE = 2;
inline constexpr int MG_FRAME_MAX = 65535; // largest payload a 16-bit length can carry
inline constexpr int MG_NAME_SIZE = 32;    // names on the wire; 32 characters have no NUL
inline constexpr int MG_FORMAT_SIZE = 51;
inline constexpr int MG_CHANNEL_SIZE = 33;
inline constexpr int MG_CHANNEL_FORMAT_SIZE = MG_CHANNEL_SIZE + MG_FORMAT_SIZE; // 84
inline constexpr int MG_DEVICE_HEAD_SIZE = 34; // kind, name, format count
inline constexpr int MG_INFO_HEAD_SIZE = 35;   // type name, zero, value, device count
inline constexpr int MG_MAX_DEVICES = 16;      // kept of a description; extra ones ignored
inline constexpr int MG_MAX_FORMATS = 16;      // kept per device; extra ones ignored
inline constexpr int MG_ENDPOINTS = 4;

// A media format: a codec, T.38 or RFC 2833 configuration.
struct mg_format {
    std::string name;                // at most 32 characters; empty cannot be encoded
    uint8_t payload_type = 0;        // for T.38: the version
    uint32_t value1 = 0;             // audio: bit-rate figure
    uint32_t value2 = 0;             // audio: sampling rate in Hz
    std::array<uint16_t, 4> param{}; // audio: bytes/frame, samples/frame, frames/packet, ms/frame
    bool operator==(const mg_format &) const = default;
};

// A channel record. Endpoints are IPv4 socket addresses in network order;
// one whose family is not AF_INET makes the record unencodable.
struct mg_channel_info {
    uint32_t id = 0;          // channel id
    uint32_t second_word = 0; // meaning settled by the media process
    uint8_t byte_value = 0;   // meaning settled by the media process
    // 0 local RTP, 1 local RTCP, 2 remote RTP, 3 remote RTCP (or, on open,
    // the SIP server's address); absent is sent as six zero bytes.
    std::array<std::optional<sockaddr_in>, MG_ENDPOINTS> endpoint{};
    std::optional<mg_format> format;
};

// One device of the media process.
struct mg_device {
    std::string kind;               // "audio", "video", "input" or "data"
    std::string name;               // at most 32 characters
    std::vector<mg_format> formats; // at most MG_MAX_FORMATS
};

// The description of the media process.
struct mg_info {
    std::string type;               // at most 32 characters
    uint16_t value = 0;             // bytes 33 and 34 of the record, low byte first
    std::vector<mg_device> devices; // at most MG_MAX_DEVICES
};

// Device kinds: 1 "audio" .. 4 "data"; NULL / 0 for anything else.
const char *mg_device_kind_name(int kind);
int mg_device_kind_code(std::string_view name);

// Records. A format decoder reads exactly MG_FORMAT_SIZE bytes; the channel
// decoder accepts exactly MG_CHANNEL_SIZE or MG_CHANNEL_FORMAT_SIZE bytes; the
// device decoder returns the bytes it used.
int mg_encode_format(const mg_format &f, uint8_t *buf, int cap);
int mg_decode_format(const uint8_t *buf, int len, mg_format *out);
int mg_encode_channel(const mg_channel_info &c, uint8_t *buf, int cap);
int mg_decode_channel(const uint8_t *buf, int len, mg_channel_info *out);
int mg_encode_device(const mg_device &d, uint8_t *buf, int cap);
int mg_decode_device(const uint8_t *buf, int len, mg_device *out);
int mg_encode_info(const mg_info &info, uint8_t *buf, int cap);
int mg_decode_info(const uint8_t *buf, int len, mg_info *out);

// Request payloads (type byte first, without the frame header).
int mg_build_get_info(uint8_t *buf, int cap);
int mg_build_open_channel(const mg_channel_info &c, uint8_t *buf, int cap);
int mg_build_set_channel_info(uint32_t id, const mg_channel_info &c, uint8_t *buf, int cap);
int mg_build_set_channel_enable(uint32_t id, int value, uint8_t *buf, int cap);
int mg_build_close_channel(uint32_t id, uint8_t *buf, int cap);
int mg_build_send_event(int type, uint32_t id, std::string_view data, uint8_t *buf, int cap);
int mg_build_set_session_attr(std::string_view name, std::string_view value, uint8_t *buf, int cap);

// Reading the parts of a payload that follow the type byte (the gateway
// reads requests with these; the client reads replies 4 and 6).
int mg_parse_channel_id(const uint8_t *payload, int len, uint32_t *id); // types 7, 9 and 6/5
int mg_parse_id_and_channel(const uint8_t *payload, int len, uint32_t *id, mg_channel_info *out);
int mg_parse_send_event(const uint8_t *payload, int len, int *type, uint32_t *id,
                        std::string *data);
int mg_parse_set_session_attr(const uint8_t *payload, int len, std::string *name,
                              std::string *value);

// Reply payloads the gateway sends: a bare type, or a type and a record.
int mg_build_reply(int type, uint8_t *buf, int cap);
// A refusal: any type the request does not expect, then a NUL-terminated text.
int mg_build_refusal(int type, std::string_view text, uint8_t *buf, int cap);
// The text of a refusal, cut at its NUL or at the end of the payload, with
// bytes that are not printable shown as '?'.
std::string mg_refusal_text(const uint8_t *payload, int len);
