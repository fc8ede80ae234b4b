// The STUN client: RFC 3489 Binding Requests from the SIP socket, so the
// mapping a NAT gives that socket is the one learnt, and the answers taken
// off the SIP receive path, whose mapped address and port become the
// advertised address. Only binding requests and responses are spoken: no
// shared secret, USERNAME, MESSAGE-INTEGRITY or NAT-type discovery.
#pragma once

#include <array>
#include <cstdint>
#include <netinet/in.h>

struct phone;

inline constexpr uint16_t STUN_BINDING_REQUEST = 0x0001;
inline constexpr uint16_t STUN_BINDING_RESPONSE = 0x0101;
inline constexpr int STUN_DEFAULT_PORT = 3478;
inline constexpr int STUN_FIRST_INTERVAL_MS = 3000; // until the first answer
inline constexpr int STUN_INTERVAL_MS = 30000;      // afterwards
inline constexpr int STUN_HEADER_SIZE = 20;
inline constexpr int STUN_MAX_MESSAGE_SIZE = 2048;
inline constexpr int STUN_MAX_STRING = 256;           // storage of USERNAME and PASSWORD
inline constexpr int STUN_MAX_REASON = 255;           // bytes of an ERROR-CODE reason
inline constexpr int STUN_MAX_UNKNOWN_ATTRIBUTES = 4; // types of UNKNOWN-ATTRIBUTES
inline constexpr int STUN_INTEGRITY_SIZE = 20;        // MESSAGE-INTEGRITY (HMAC-SHA1)

// Attribute types.
enum stun_attribute : uint16_t {
    STUN_MAPPED_ADDRESS = 0x0001,
    STUN_RESPONSE_ADDRESS = 0x0002,
    STUN_CHANGE_REQUEST = 0x0003,
    STUN_SOURCE_ADDRESS = 0x0004,
    STUN_CHANGED_ADDRESS = 0x0005,
    STUN_USERNAME = 0x0006,
    STUN_PASSWORD = 0x0007,
    STUN_MESSAGE_INTEGRITY = 0x0008,
    STUN_ERROR_CODE = 0x0009,
    STUN_UNKNOWN_ATTRIBUTES = 0x000A,
    STUN_REFLECTED_FROM = 0x000B,
    // RFC 5389's XOR-MAPPED-ADDRESS, which current servers (stund among
    // them) add to every answer in the comprehension-required range: it is
    // checked as an address and otherwise left alone, MAPPED-ADDRESS counts.
    STUN_XOR_MAPPED_ADDRESS = 0x0020,
};

inline constexpr uint32_t STUN_CHANGE_IP_FLAG = 4;
inline constexpr uint32_t STUN_CHANGE_PORT_FLAG = 2;
inline constexpr uint8_t STUN_IPV4_FAMILY = 1;

using stun_id = std::array<uint8_t, 16>; // transaction ID as on the wire

struct stun_address4 {
    uint8_t family = 0; // 1 = IPv4
    uint16_t port = 0;  // host order
    uint32_t addr = 0;  // host order
};

struct stun_string {
    char value[STUN_MAX_STRING] = {}; // not terminated
    uint16_t size = 0;                // bytes used, a multiple of 4
};

struct stun_error_code {
    uint8_t error_class = 0;           // hundreds
    uint8_t number = 0;                // the rest, 0..99
    char reason[STUN_MAX_REASON] = {}; // not terminated
    uint16_t size_reason = 0;          // bytes used
};

struct stun_unknown {
    uint16_t types[STUN_MAX_UNKNOWN_ATTRIBUTES] = {};
    uint16_t count = 0;
};

// One STUN message, for encoding and parsing; each attribute beside its
// presence flag.
struct stun_message {
    uint16_t msg_type = 0;
    uint16_t msg_length = 0; // bytes of attributes
    stun_id id{};
    bool has_mapped_address = false;
    stun_address4 mapped_address;
    bool has_response_address = false;
    stun_address4 response_address;
    bool has_change_request = false;
    uint32_t change_request = 0;
    bool has_source_address = false;
    stun_address4 source_address;
    bool has_changed_address = false;
    stun_address4 changed_address;
    bool has_username = false;
    stun_string username;
    bool has_password = false;
    stun_string password;
    bool has_message_integrity = false;
    std::array<uint8_t, STUN_INTEGRITY_SIZE> message_integrity{};
    bool has_error_code = false;
    stun_error_code error_code;
    bool has_unknown_attributes = false;
    stun_unknown unknown_attributes;
    bool has_reflected_from = false;
    stun_address4 reflected_from;
};

// ---------------------------------------------------------------- messages

// A random 32-bit value from the kernel (getrandom); the C library's
// generator is neither used nor seeded.
uint32_t stunRand();
// Fills a Binding Request: a random transaction ID, a CHANGE-REQUEST with
// the two flags, a USERNAME when username is not empty. A nonzero id gives
// the fixed transaction ID of id's four bytes (least significant first)
// repeated four times instead.
void stunBuildReqSimple(stun_message *msg, const stun_string &username, bool change_port,
                        bool change_ip, uint32_t id);
// Writes msg in wire format: the present attributes, MESSAGE-INTEGRITY only
// with a password (not built: no request of the daemon carries one). The
// number of bytes written, 0 when buffer cannot hold them.
int stunEncodeMessage(const stun_message &msg, char *buffer, int buffer_length,
                      const stun_string &password, bool verbose);
// Parses one datagram into msg (cleared first; the type is kept once the
// header was read). 1 when it is a well-formed STUN message, else 0 with
// the reason logged when verbose.
int stunParseMessage(const char *data, int length, stun_message *msg, bool verbose);

// ---------------------------------------------------------------- the client

// Process-wide: 0 until the first Binding Response has been used, then 1.
extern int g_stun_ok;

// Timer callback (argument = the phone): sends one Binding Request to the
// phone's STUN server from the SIP socket. Always 1 (the timer repeats).
int phone_stun(void *arg);
// The STUN filter of the SIP receive path (transport_stun_filter): 0 when the
// datagram was a Binding Response, which is consumed; it is used only when
// well formed, with a MAPPED-ADDRESS and the transaction ID of the last
// request, and from the STUN server's address and port. The first one used
// starts subscriptions, media connections and registrations. Nonzero for
// anything else.
int stun_filter_response(phone *p, const char *data, int length, const sockaddr_in *from);
// Forgets the last request and the server address, g_stun_ok = 0 (tests).
void stun_client_reset();
