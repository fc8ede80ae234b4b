// The stream transport of the media gateway protocol: address forms,
// connecting, and whole-frame sends and receives (2-byte little-endian
// length, then the payload).
//
// Every wait is bounded: a connect, a send and a receive each give up after
// mg_trans_timeout_ms (100 ms; a healthy media process answers in well
// under a millisecond), so a media process that stops answering costs one
// short wait, not the daemon.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int MG_DEFAULT_PORT = 6221;       // the client's default TCP port
inline constexpr int MG_WATCH_DEFAULT_PORT = 5060; // the watch connection's, for a plain address
inline constexpr int MG_UNIX_PATH_MAX = 107;

// A parsed address: a local stream path or an IPv4 socket address.
struct mg_addr {
    bool is_unix = false;
    std::string path; // local socket path when is_unix
    sockaddr_in inet{};
};

// Longest wait of one connect, send or receive, in milliseconds.
extern int mg_trans_timeout_ms;

// "a.b.c.d" with an optional ":port"; 0 or -1.
int mg_parse_ipv4(std::string_view text, int default_port, sockaddr_in *out);
// "unix:PATH", "tcp:IPV4[:PORT]", a text with "/" (a path), else IPv4[:PORT].
// default_port applies to a plain IPv4 text; "tcp:" always defaults to
// MG_DEFAULT_PORT. 0, or -1 when the text is no address of these forms.
int mg_parse_address(std::string_view text, int default_port, mg_addr *out);

// Why a connect failed: the step and its errno value.
enum mg_connect_stage { MG_CONNECT_SOCKET = 1, MG_CONNECT_BIND = 2, MG_CONNECT_CONNECT = 3 };
struct mg_connect_error {
    int stage = 0;
    int error = 0;
};

// A connected, non-blocking stream socket, or -1 with the reason in err (the
// caller logs it). A TCP socket lingers 5 s on close. bind_path, when given,
// is unlinked and bound first (local sockets only).
int mg_trans_connect(const mg_addr &addr, const char *bind_path, mg_connect_error *err);

// Sends one frame; 0, or -1 (the connection is then unusable).
int mg_trans_send_frame(int fd, const uint8_t *payload, int len);
// Receives one whole frame: out holds its payload (at most MG_FRAME_MAX
// bytes, as the 2-byte header allows). Returns the payload length, or -1 on
// a close, an error or a timeout (the connection is then unusable).
int mg_trans_recv_frame(int fd, std::vector<uint8_t> &out);
