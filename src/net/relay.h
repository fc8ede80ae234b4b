// The relay client: SIP datagrams carried through a SOCKS 5 server (RFC
// 1928, UDP ASSOCIATE) with the user name and password method of RFC 1929
// or a private method that never sends the password and scrambles the
// payload, and a private keep-alive whose failure ends the process. The
// association is made once at start-up, with blocking exchanges; the
// relay's UDP socket is then the SIP socket.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>

#include "runtime/log.h"
#include "runtime/unique_fd.h"

struct phone;

// Options of relay_setopt.
inline constexpr int RELAY_OPT_TIME_LIMIT = 1; // int seconds
inline constexpr int RELAY_OPT_UNUSED = 2;     // an int nothing reads
inline constexpr int RELAY_OPT_SERVER = 3;     // sockaddr_in
inline constexpr int RELAY_OPT_USER = 4;       // text (NULL clears)
inline constexpr int RELAY_OPT_PASSWORD = 5;   // text (NULL clears)
inline constexpr int RELAY_OPT_SCRAMBLE = 6;   // int flag

inline constexpr int RELAY_STATE_ASSOCIATED = 4;
inline constexpr int RELAY_DEFAULT_TIME_LIMIT = 20; // seconds
inline constexpr int RELAY_KEEPALIVE_MS = 30000;
inline constexpr int RELAY_MAX_MISSED_KEEPALIVES = 6;
inline constexpr int RELAY_ATTEMPTS = 5; // per server at start-up
inline constexpr int RELAY_UDP_HEADER = 10;
inline constexpr int RELAY_KEEPALIVE_SIZE = 10;

// SOCKS 5 values.
inline constexpr uint8_t SOCKS_VERSION = 5;
inline constexpr uint8_t SOCKS_METHOD_NONE = 0;
inline constexpr uint8_t SOCKS_METHOD_USERPASS = 2;
inline constexpr uint8_t SOCKS_METHOD_PRIVATE = 0xA5;
inline constexpr uint8_t SOCKS_CMD_UDP_ASSOCIATE = 3;
inline constexpr uint8_t SOCKS_ATYP_IPV4 = 1;
inline constexpr uint8_t RELAY_KEEPALIVE_MARK = 0xA5;
inline constexpr uint8_t RELAY_KEEPALIVE_REQUEST = 0;
inline constexpr uint8_t RELAY_KEEPALIVE_ACK = 1;

// Error numbers of the relay besides system errors.
inline constexpr int RELAY_EINVAL = 22;     // invalid argument or address
inline constexpr int RELAY_ESTATE = 25;     // not possible in this state
inline constexpr int RELAY_EAUTH = 13;      // authentication refused or unsupported method
inline constexpr int RELAY_EMALFORMED = 33; // not a proper SOCKS datagram
inline constexpr int RELAY_EAGAIN = 11;     // a keep-alive was consumed; try again
inline constexpr int RELAY_ETIMEDOUT = 110; // time limit reached
inline constexpr int RELAY_ECLOSED = 32;    // control connection closed by the server

struct relay {
    int family = 0, type = 0, protocol = 0;     // as given to relay_socket
    unique_fd data_socket;                      // the UDP socket: the SIP socket
    unique_fd control_socket;                   // TCP connection to the server, none before bind
    int time_limit = RELAY_DEFAULT_TIME_LIMIT;  // seconds per connect and per message
    int command = 0;                            // SOCKS command of the association
    int listening = 0;                          // TCP use only; stays 0
    sockaddr_in server{};                       // the server's TCP address
    std::optional<std::string> user;            // login
    std::optional<secret> password;             // never logged, never sent by the private method
    int last_error = 0;                         // of the last failing operation
    int state = 0;                              // RELAY_STATE_ASSOCIATED once bound
    int missed_keepalives = 0;                  // sent since the last acknowledgement
    uint8_t method = SOCKS_METHOD_NONE;         // login method the server chose
    sockaddr_in local{};                        // advertised: the server's address, our data port
    sockaddr_in udp_relay{};                    // BND.ADDR:BND.PORT, where datagrams go
    std::array<uint8_t, 1024> command_buffer{}; // control messages built and read here
    int scrambling = 0;                         // payload XOR with the session key's low byte
    uint32_t session_key = 0;                   // made by the private method
};

// ---------------------------------------------------------------- the relay

// A new relay with its UDP socket; NULL unless family is AF_INET and the
// socket and memory can be had.
relay *relay_socket(int family, int type, int protocol);
// Sets one option (RELAY_OPT_*) from value of length bytes (a text: its
// length, NULL clears it); 0, or -1 with 22 for an unknown option or a bad
// value.
int relay_setopt(relay *r, int option, const void *value, size_t length);
// Binds the data socket and makes the association (blocking, within the
// time limit per step); 0, or -1 with the last error set.
int relay_bind(relay *r, const sockaddr *address, socklen_t length);
// The exchanges of relay_bind on a connected control socket: methods,
// login, the UDP ASSOCIATE request for address and the data socket's port,
// then one keep-alive round. 0, or -1 with the last error.
int relay_associate(relay *r, const sockaddr_in *address);
// One SIP datagram through the relay: the payload length sent, or -1.
ssize_t relay_sendto(relay *r, const void *data, size_t length, int flags, const sockaddr *to,
                     socklen_t to_length);
// One SIP datagram from the relay into buffer with its source: the payload
// length, or -1 (11 when a keep-alive was consumed, 33 for a malformed one).
ssize_t relay_recvfrom(relay *r, void *buffer, size_t size, int flags, sockaddr *from,
                       socklen_t *from_length);
// One keep-alive round; 0, or -1 when the relay must be given up: the
// control connection ended or reset, a send failed, or (private method
// only: standard servers never answer) the seventh round since the last
// acknowledgement.
int relay_keepalive(relay *r);
// The address reported to the phone: the relay server's IPv4 address with
// the data socket's own port; -1 with 22 before the association or when
// *length is below 16.
int relay_getsockname(relay *r, sockaddr *address, socklen_t *length);
int relay_socket_no(const relay *r);
int relay_get_last_error(const relay *r);
// Closes both sockets and releases the relay (NULL is fine).
void relay_close(relay *r);

// ---------------------------------------------------------------- start-up

// Takes the next entry of a "host[:port],host[:port]" list at *cursor into
// address (its port kept when the entry has none), resolving the host with
// the system resolver. 1, 0 at the end of the list, -1 for an entry that
// cannot be used.
int get_next_relay_server_addr(const char **cursor, sockaddr_in *address);

struct relay_settings {
    const char *servers = nullptr; // the relay-server list
    int port = 0;                  // for entries without a port
    const char *user = nullptr;
    const char *password = nullptr;            // never logged
    int encrypt = 0;                           // offer the private method
    int time_limit = RELAY_DEFAULT_TIME_LIMIT; // seconds per connect and per exchange
};
// Walks the server list, up to RELAY_ATTEMPTS associations per server (one
// only when it times out): the first associated relay (the caller owns it,
// relay_close). NULL with *failure -1 after "cannot create relay socket",
// or -2 after "cannot bind relay socket!" when the list is used up.
relay *relay_bind_server_list(const relay_settings &settings, int *failure);

// Timer callback (argument = the phone): one keep-alive round; ends the
// process with exit status -1 when it fails. Returns 1 (repeats).
int phone_relay(void *arg);
