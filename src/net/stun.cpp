/*
 * Encodes and decodes STUN messages and runs the client that learns a phone's public address.
 * phone_stun is the timer callback: it builds a request into the process-wide record g_client and
 * sends it at once, or from stun_server_resolved when the server is a name not yet cached.
 * stun_filter_response looks at received datagrams and checks an answer against the ID and server
 * address in that same record before it changes the phone's contact address. The first accepted
 * answer goes through stun_established, which changes the timer interval, starts the accounts and
 * sets g_stun_ok. No lock guards the record, so these calls belong on one thread.
 */
#include "net/stun.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include "model/group.h"
#include "model/ops.h"
#include "model/phone.h"
#include "net/phone_addr.h"
#include "net/resolv.h"
#include "net/transport.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "runtime/random.h"

// Set only after the timer change has worked and the accounts were started, so a failed timer
// change leaves it 0 and the next accepted answer tries again.
int g_stun_ok = 0;

namespace {

// What the client remembers between a request and its answer: one STUN
// server per phone, so one record for the process.
struct stun_client {
    // Each new request replaces it, so a late answer to an earlier request no longer matches.
    stun_id last_id{};                        // transaction ID of the last request sent
    // Guards the comparison with last_id, which holds no real ID until a request has been built.
    bool sent = false;                        // a request has been built
    // Port and address are both in network order. While a name is being looked up the port is
    // already set and the address is still zero.
    sockaddr_in server{};                     // resolved address of the server; port 0 until known
    // A completed lookup sends whatever request stands here by then, not the one that started the
    // lookup; last_id is replaced together with it, so the answer still matches.
    char request[STUN_MAX_MESSAGE_SIZE] = {}; // the last request, for a lookup that completes later
    int request_length = 0;
};
constinit stun_client g_client{};

// ---------------------------------------------------------------- encoding

char *put16(char *p, uint16_t v) {
    // The bytes are copied with memcpy because p may be at an odd address, where a store through a
    // uint16_t pointer is not allowed. The result is the position after the value, so calls can
    // follow one another.
    const uint16_t n = htons(v);
    std::memcpy(p, &n, 2);
    return p + 2;
}

// Same scheme for four bytes: 0x01020304 goes out as 01 02 03 04.
char *put32(char *p, uint32_t v) {
    const uint32_t n = htonl(v);
    std::memcpy(p, &n, 4);
    return p + 4;
}

// Reads two bytes without a check, so the caller must know they exist. The bytes 01 01 give
// 0x0101, the type of a Binding Response.
uint16_t get16(const char *p) {
    uint16_t n;
    std::memcpy(&n, p, 2);
    return ntohs(n);
}

uint32_t get32(const char *p) {
    uint32_t n;
    std::memcpy(&n, p, 4);
    return ntohl(n);
}

// Room check in one place: every encoder writes through this.
struct writer {
    // Next free byte; moves forward with each value written.
    char *at;
    // One past the last byte of the caller's buffer.
    char *end;
    // Asked once for a whole attribute, header included, before its first byte is written, so an
    // attribute is written completely or not at all.
    bool fits(int n) const { return end - at >= n; }
};

bool encode_address(writer &w, uint16_t type, const stun_address4 &a, bool verbose,
                    const char *name) {
    // Four bytes of attribute header and eight of body: a zero byte, the family, two bytes of port
    // and four of address.
    if (!w.fits(12)) return false;
    w.at = put16(w.at, type);
    w.at = put16(w.at, 8);
    *w.at++ = 0;
    *w.at++ = static_cast<char>(STUN_IPV4_FAMILY);
    // The struct holds port and address in host order; put16 and put32 turn them round.
    w.at = put16(w.at, a.port);
    w.at = put32(w.at, a.addr);
    if (verbose) {
        // inet_ntop expects network order, so the host-order address is converted for the log.
        in_addr in{htonl(a.addr)};
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &in, text, sizeof text);
        LOG("%s = %s:%d", name, text, a.port);
    }
    return true;
}

bool encode_string(writer &w, uint16_t type, const stun_string &s) {
    // The length field carries the exact size and no padding is added, so a size that is no
    // multiple of 4 is refused. The upper limit also keeps the copy inside the storage of
    // stun_string.
    if (s.size % 4 != 0 || s.size >= STUN_MAX_STRING || !w.fits(4 + s.size)) return false;
    w.at = put16(w.at, type);
    w.at = put16(w.at, s.size);
    std::memcpy(w.at, s.value, s.size);
    w.at += s.size;
    return true;
}

// ---------------------------------------------------------------- parsing

bool parse_address(const char *body, int length, stun_address4 *a, bool verbose) {
    // The length must be exactly 8 before any byte is looked at, because the reads below go as far
    // as body + 7.
    if (length != 8) {
        if (verbose) LOG("hdrlen wrong for Address");
        return false;
    }
    const auto family = static_cast<uint8_t>(body[1]);
    if (family == 2) {
        if (verbose) LOG("ipv6 not supported");
        return false;
    }
    if (family != STUN_IPV4_FAMILY) {
        if (verbose) LOG("bad address family: %x", family);
        return false;
    }
    // Nothing is stored until all checks have passed, so a refused attribute leaves *a as it was.
    a->family = family;
    a->port = get16(body + 2);
    a->addr = get32(body + 4);
    return true;
}

bool parse_string(const char *body, int length, stun_string *s, bool verbose) {
    // With both conditions the longest string accepted is 252 bytes, which fits the storage of
    // 256.
    if (length >= STUN_MAX_STRING || length % 4 != 0) {
        if (verbose) LOG("bad string attribute length: %d", length);
        return false;
    }
    std::memcpy(s->value, body, static_cast<size_t>(length));
    s->size = static_cast<uint16_t>(length);
    return true;
}

bool parse_error_code(const char *body, int length, stun_error_code *e, bool verbose) {
    // Two reserved bytes, the class, the number, then the reason: no more
    // reason than its storage holds.
    if (length < 4 || length > 4 + STUN_MAX_REASON) {
        if (verbose) LOG("bad ERROR-CODE length: %d", length);
        return false;
    }
    // Only the low three bits of the third byte are the class. Error 420 arrives as class 4 and
    // number 20.
    e->error_class = static_cast<uint8_t>(body[2] & 0x7);
    e->number = static_cast<uint8_t>(body[3]);
    e->size_reason = static_cast<uint16_t>(length - 4);
    std::memcpy(e->reason, body + 4, e->size_reason);
    return true;
}

bool parse_unknown(const char *body, int length, stun_unknown *u, bool verbose) {
    // Types of 16 bits, padded to a multiple of 4 bytes: at most as many as
    // the storage holds.
    if (length % 4 != 0 || length > 2 * STUN_MAX_UNKNOWN_ATTRIBUTES) {
        if (verbose) LOG("bad UNKNOWN-ATTRIBUTES length: %d", length);
        return false;
    }
    // A type repeated as padding is counted like the others: three types encoded by
    // stunEncodeMessage come back as four.
    u->count = static_cast<uint16_t>(length / 2);
    for (int i = 0; i < u->count; ++i)
        u->types[i] = get16(body + 2 * i);
    return true;
}

// One attribute into msg; false when it is malformed or unknown and
// comprehension-required.
bool parse_attribute(uint16_t type, const char *body, int length, stun_message *msg, bool verbose) {
    // The address and string cases store the parser's result in the presence flag and return it.
    // When an attribute occurs twice the later one overwrites the earlier.
    switch (type) {
    case STUN_MAPPED_ADDRESS:
        return (msg->has_mapped_address =
                    parse_address(body, length, &msg->mapped_address, verbose));
    case STUN_RESPONSE_ADDRESS:
        return (msg->has_response_address =
                    parse_address(body, length, &msg->response_address, verbose));
    case STUN_CHANGE_REQUEST:
        if (length != 4) {
            if (verbose) LOG("hdrlen wrong for ChangeRequest");
            return false;
        }
        msg->change_request = get32(body);
        return (msg->has_change_request = true);
    case STUN_SOURCE_ADDRESS:
        return (msg->has_source_address =
                    parse_address(body, length, &msg->source_address, verbose));
    case STUN_CHANGED_ADDRESS:
        return (msg->has_changed_address =
                    parse_address(body, length, &msg->changed_address, verbose));
    case STUN_USERNAME:
        return (msg->has_username = parse_string(body, length, &msg->username, verbose));
    case STUN_PASSWORD:
        return (msg->has_password = parse_string(body, length, &msg->password, verbose));
    case STUN_MESSAGE_INTEGRITY:
        if (length != STUN_INTEGRITY_SIZE) {
            if (verbose) LOG("MessageIntegrity must be 20 bytes");
            return false;
        }
        std::memcpy(msg->message_integrity.data(), body, STUN_INTEGRITY_SIZE);
        return (msg->has_message_integrity = true);
    case STUN_ERROR_CODE:
        return (msg->has_error_code = parse_error_code(body, length, &msg->error_code, verbose));
    case STUN_UNKNOWN_ATTRIBUTES:
        return (msg->has_unknown_attributes =
                    parse_unknown(body, length, &msg->unknown_attributes, verbose));
    case STUN_REFLECTED_FROM:
        return (msg->has_reflected_from =
                    parse_address(body, length, &msg->reflected_from, verbose));
    case STUN_XOR_MAPPED_ADDRESS: {
        // The value is thrown away, but a malformed one still fails the whole message.
        stun_address4 ignored;
        return parse_address(body, length, &ignored, verbose);
    }
    default:
        // Types below 0x8000 must be understood by the receiver, so an unknown 0x0030 fails the
        // message while an unknown 0x8030 is passed over.
        if (type < 0x8000) {
            if (verbose) LOG("Unknown attribute: %x", type);
            return false;
        }
        return true; // comprehension-optional: skipped
    }
}

// ---------------------------------------------------------------- the client

// Host and port of the STUN server text: split at the first ':', port 3478
// without one. false when the host is empty or the port no number 1..65535.
bool split_server(const std::string &text, std::string *host, int *port) {
    // For "host:3479" the host is "host" and the port 3479. Without a colon substr gets npos as
    // its length and takes the whole text.
    const size_t colon = text.find(':');
    *host = text.substr(0, colon);
    *port = STUN_DEFAULT_PORT;
    if (host->empty()) return false;
    if (colon == std::string::npos) return true;
    const char *digits = text.c_str() + colon + 1;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old value would look
    // like a failure.
    errno = 0;
    const long v = std::strtol(digits, &end, 10);
    // Refuses "host:" (no digits), "host:34x" (text after the number), and "host:0" and
    // "host:70000" (out of range).
    if (end == digits || *end != '\0' || errno != 0 || v < 1 || v > 65535) return false;
    *port = static_cast<int>(v);
    return true;
}

// Both the direct path and the completed lookup send through here, with the request and server as
// they stand in g_client at that moment.
int send_request(phone *p) {
    return ksock_sendto(loop_sockets(p), p->sip_socket, g_client.request, g_client.request_length,
                        reinterpret_cast<const sockaddr *>(&g_client.server),
                        sizeof g_client.server);
}

// The server name has resolved: the last request goes there.
int stun_server_resolved(int failed, uint32_t address, void *user_data) {
    auto *p = static_cast<phone *>(user_data);
    if (failed || !p) return 0; // the request is lost; the next turn asks again
    // phone_stun has already filled in family and port, so only the address is missing. It comes
    // in network order and is stored without conversion.
    g_client.server.sin_addr.s_addr = address;
    (void)send_request(p);
    return 0;
}

// The first answer: the requests slow down, and what waited for the
// mapped address starts.
void stun_established(phone *p) {
    ktimer *timers = loop_timers(p);
    // Without a timer list, or when the timer calls fail, the function ends before the accounts
    // start, and g_stun_ok stays 0.
    if (!timers || ktimer_reset(timers, phone_stun, p) < 0 ||
        ktimer_set(timers, STUN_INTERVAL_MS, phone_stun, p) < 0) {
        LOG("set timer error!");
        return;
    }
    upcalls().phone_start_accounts(p, timers);
    g_stun_ok = 1;
}

} // namespace

// ---------------------------------------------------------------- messages

uint32_t stunRand() {
    return random_u32();
}

void stunBuildReqSimple(stun_message *msg, const stun_string &username, bool change_port,
                        bool change_ip, uint32_t id) {
    *msg = stun_message{};
    msg->msg_type = STUN_BINDING_REQUEST;
    for (size_t word = 0; word < 4; ++word) {
        // With id 0 each of the four words gets its own random value. With id 0x01020304 the
        // sixteen bytes are 04 03 02 01, four times over.
        const uint32_t r = id != 0 ? id : stunRand();
        for (size_t b = 0; b < 4; ++b)
            msg->id[word * 4 + b] = static_cast<uint8_t>(r >> (8 * b));
    }
    msg->has_change_request = true;
    // The attribute is present even when neither flag is wanted, with value 0; both flags together
    // give 6.
    msg->change_request =
        (change_ip ? STUN_CHANGE_IP_FLAG : 0) | (change_port ? STUN_CHANGE_PORT_FLAG : 0);
    if (username.size > 0) {
        msg->has_username = true;
        msg->username = username;
    }
}

int stunEncodeMessage(const stun_message &msg, char *buffer, int buffer_length,
                      const stun_string &password, bool verbose) {
    // The header is written without further checks, so room for all 20 bytes is settled here.
    if (!buffer || buffer_length < STUN_HEADER_SIZE) return 0;
    writer w{buffer, buffer + buffer_length};
    if (verbose) LOG("Encoding stun message: ");
    w.at = put16(w.at, msg.msg_type);
    // The size of the attributes is known only at the end, so the place is remembered, filled with
    // 0 and written over once everything is encoded.
    char *length_field = w.at;
    w.at = put16(w.at, 0);
    std::memcpy(w.at, msg.id.data(), msg.id.size());
    w.at += msg.id.size();

    if (msg.has_mapped_address &&
        !encode_address(w, STUN_MAPPED_ADDRESS, msg.mapped_address, verbose, "MappedAddress"))
        return 0;
    if (msg.has_response_address &&
        !encode_address(w, STUN_RESPONSE_ADDRESS, msg.response_address, verbose, "ResponseAddress"))
        return 0;
    if (msg.has_change_request) {
        if (!w.fits(8)) return 0;
        w.at = put16(w.at, STUN_CHANGE_REQUEST);
        w.at = put16(w.at, 4);
        w.at = put32(w.at, msg.change_request);
        if (verbose) LOG("ChangeRequest = %u", msg.change_request);
    }
    if (msg.has_source_address &&
        !encode_address(w, STUN_SOURCE_ADDRESS, msg.source_address, verbose, "SourceAddress"))
        return 0;
    if (msg.has_changed_address &&
        !encode_address(w, STUN_CHANGED_ADDRESS, msg.changed_address, verbose, "ChangedAddress"))
        return 0;
    if (msg.has_username && !encode_string(w, STUN_USERNAME, msg.username)) return 0;
    if (msg.has_password && !encode_string(w, STUN_PASSWORD, msg.password)) return 0;
    if (msg.has_error_code) {
        const stun_error_code &e = msg.error_code;
        // The reason's size is checked against its storage as well as against the buffer, since
        // the copy reads that many bytes from the message.
        if (e.size_reason > STUN_MAX_REASON || !w.fits(8 + e.size_reason)) return 0;
        w.at = put16(w.at, STUN_ERROR_CODE);
        w.at = put16(w.at, static_cast<uint16_t>(4 + e.size_reason));
        // Two reserved bytes, always zero, before class and number.
        w.at = put16(w.at, 0);
        *w.at++ = static_cast<char>(e.error_class);
        *w.at++ = static_cast<char>(e.number);
        std::memcpy(w.at, e.reason, e.size_reason);
        w.at += e.size_reason;
    }
    if (msg.has_unknown_attributes) {
        const stun_unknown &u = msg.unknown_attributes;
        if (u.count > STUN_MAX_UNKNOWN_ATTRIBUTES) return 0;
        // An odd count repeats the last type to fill the 4-byte boundary.
        const int slots = (u.count + 1) / 2 * 2;
        // Three types need four slots, 12 bytes with the header. With a count of 0 there are no
        // slots and the loop does not run, so the index count - 1 is not used.
        if (!w.fits(4 + 2 * slots)) return 0;
        w.at = put16(w.at, STUN_UNKNOWN_ATTRIBUTES);
        w.at = put16(w.at, static_cast<uint16_t>(2 * slots));
        for (int i = 0; i < slots; ++i)
            w.at = put16(w.at, u.types[i < u.count ? i : u.count - 1]);
    }
    if (msg.has_reflected_from &&
        !encode_address(w, STUN_REFLECTED_FROM, msg.reflected_from, verbose, "ReflectedFrom"))
        return 0;
    if (password.size > 0) {
        // MESSAGE-INTEGRITY needs an HMAC-SHA1 this daemon does not carry;
        // nothing it sends has a password.
        LOG("stun message integrity not supported");
        return 0;
    }
    const auto total = static_cast<int>(w.at - buffer);
    // The length field leaves out the header. The request phone_stun builds is 20 bytes of header
    // and 8 of CHANGE-REQUEST: 28 bytes written, 8 in the field.
    put16(length_field, static_cast<uint16_t>(total - STUN_HEADER_SIZE));
    return total;
}

int stunParseMessage(const char *data, int length, stun_message *msg, bool verbose) {
    *msg = stun_message{};
    if (!data || length < STUN_HEADER_SIZE) {
        if (verbose) LOG("Bad message");
        return 0;
    }
    // Stored before the length is checked, so a caller can still tell what kind of message it was
    // when the result is 0.
    msg->msg_type = get16(data);
    msg->msg_length = get16(data + 2);
    std::memcpy(msg->id.data(), data + 4, msg->id.size());
    // The stated length must match the datagram exactly; a message with trailing bytes is refused
    // like a cut-off one.
    if (msg->msg_length + STUN_HEADER_SIZE != length) {
        if (verbose)
            LOG("Message header length doesn't match message size: %d - %d", msg->msg_length,
                length);
        return 0;
    }
    const char *at = data + STUN_HEADER_SIZE;
    int left = msg->msg_length;
    while (left > 0) {
        if (left < 4) return 0;
        const uint16_t type = get16(at);
        const int attr_length = get16(at + 2);
        // Checked before parse_attribute sees the body, so none of the parsers can read past the
        // datagram. It also keeps left from going below zero.
        if (attr_length > left - 4) {
            if (verbose) LOG("claims attribute is larger than size of message");
            return 0;
        }
        if (!parse_attribute(type, at + 4, attr_length, msg, verbose)) return 0;
        at += 4 + attr_length;
        left -= 4 + attr_length;
    }
    return left == 0 ? 1 : 0;
}

// ---------------------------------------------------------------- the client

int phone_stun(void *arg) {
    auto *p = static_cast<phone *>(arg);
    // The timer keeps running even without a server, as the result is 1 on every path.
    if (!p || !p->stun_server) return 1;
    LOG("stun msg sending!");
    std::string host;
    int port = 0;
    const bool parsed = split_server(*p->stun_server, &host, &port);
    LOG("STUN server:%s, gs_buffer:%s", p->stun_server->c_str(), host.c_str());
    if (!parsed) {
        LOG("bad STUN server: %s", p->stun_server->c_str());
        return 1;
    }

    stun_message req;
    // An id of 0 asks for a random transaction ID, so each turn sends a request of its own.
    stunBuildReqSimple(&req, stun_string{}, false, false, 0);
    const int length =
        stunEncodeMessage(req, g_client.request, sizeof g_client.request, stun_string{}, true);
    if (length <= 0) return 1;
    // Length, ID and flag change together, after the encoding has succeeded, because the filter
    // and the lookup rely on them describing the same request.
    g_client.request_length = length;
    g_client.last_id = req.id;
    g_client.sent = true;

    // Cleared before the address is known, so a pending lookup leaves no address of an earlier
    // server behind.
    g_client.server = sockaddr_in{};
    g_client.server.sin_family = AF_INET;
    g_client.server.sin_port = htons(static_cast<uint16_t>(port));
    in_addr dotted{};
    // inet_pton gives 1 only for a complete dotted address; anything else is treated as a name.
    if (inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
        g_client.server.sin_addr = dotted;
        (void)send_request(p);
        return 1;
    }
    // A name: the resolver's cache, else a lookup that sends on success.
    resolver *r = loop_resolver(p);
    if (!r) return 1;
    // 0 means not cached, so the lookup below is started for it.
    if (const uint32_t cached = resolver_lookup(r, host.c_str())) {
        g_client.server.sin_addr.s_addr = cached;
        (void)send_request(p);
        return 1;
    }
    (void)resolver_go(r, host.c_str(), p, stun_server_resolved);
    return 1;
}

int stun_filter_response(phone *p, const char *data, int length, const sockaddr_in *from) {
    // SIP never begins 0x01 0x01: every other datagram goes on at once,
    // without a parse (and its log lines) for each SIP message.
    if (!data || length < 2 || get16(data) != STUN_BINDING_RESPONSE) return 1;
    stun_message msg;
    const int whole = stunParseMessage(data, length, &msg, true);
    // A datagram shorter than the header leaves the type at 0 after parsing and is passed on,
    // although it began with the right two bytes.
    if (msg.msg_type != STUN_BINDING_RESPONSE) return 1;
    if (!p) return 0;
    if (!whole || !msg.has_mapped_address) {
        LOG("malformed stun binding response dropped");
        return 0;
    }
    if (!g_client.sent || msg.id != g_client.last_id) {
        LOG("stun binding response for another request dropped");
        return 0;
    }
    // Both sides are in network order and are compared as they are. A server port of 0 means that
    // no request has named a server yet.
    if (!from || g_client.server.sin_port == 0 || from->sin_port != g_client.server.sin_port ||
        from->sin_addr.s_addr != g_client.server.sin_addr.s_addr) {
        LOG("stun binding response not from the stun server dropped");
        return 0;
    }

    // The parsed address is in host order, while in_addr holds network order.
    const in_addr mapped{htonl(msg.mapped_address.addr)};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &mapped, text, sizeof text);
    LOG("client addr:%s", text);
    // Kept in host order, unlike the port in a sockaddr_in.
    p->local_port = msg.mapped_address.port;
    p->contact_host = phone_contact_host(mapped, msg.mapped_address.port);
    LOG("NAT IP:%s:%d", text, msg.mapped_address.port);
    if (g_stun_ok) return 0; // later answers only refresh the address
    stun_established(p);
    return 0;
}

// After this each Binding Response is dropped until phone_stun has built a new request.
void stun_client_reset() {
    g_client = stun_client{};
    g_stun_ok = 0;
}
