/*
 * Turns the text form of a media gateway address into a connected stream socket, and moves
 * length-prefixed frames over such a socket. mg_parse_address fills an mg_addr, mg_trans_connect
 * makes a non-blocking descriptor from it that the caller then owns, and the two frame functions
 * work on that descriptor. A frame call computes one deadline on entry and hands it to write_all
 * or read_all, which try the socket first and sleep in wait_fd only when it would block. After a
 * failed call the stream may stand in the middle of a frame, so the next header could no longer be
 * found.
 */
#include "media/mgtrans.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "media/mgproto.h"
#include "runtime/log.h"
#include "runtime/unique_fd.h"
#include "runtime/unix_path.h"

// Read afresh each time a deadline is computed, so a change applies from the next operation on.
int mg_trans_timeout_ms = 100;

namespace {

// The monotonic clock keeps a deadline valid when the system time is set during a wait.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for events on fd until the deadline; 1 ready, 0 timed out, -1 error.
int wait_fd(int fd, short events, long long deadline) {
    for (;;) {
        long long left = deadline - now_ms();
        // A deadline already past becomes 0, which makes poll check once without sleeping. A
        // negative timeout would make it wait without limit.
        if (left < 0) left = 0;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        // poll also reports an error or hang-up as a positive count, so callers learn the real
        // outcome from their next socket call.
        if (n > 0) return 1;
        if (n == 0) return 0;
        // After a signal the remaining time is computed again, so repeated signals cannot stretch
        // the wait.
        if (errno != EINTR) return -1;
    }
}

// Exactly len bytes, or -1 (logged) on a close, an error or the deadline.
int read_all(int fd, uint8_t *buf, size_t len, long long deadline) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(fd, buf + got, len - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        // The loop asks for at least one byte, so a result of 0 means the peer closed, not that
        // nothing was requested.
        if (n == 0) {
            LOG("media gateway closed the connection (socket=%d)", fd);
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            LOG("recv: %m (socket=%d)", fd);
            return -1;
        }
        int w = wait_fd(fd, POLLIN, deadline);
        if (w == 0) {
            LOG("no reply from the media gateway within %d ms (socket=%d)", mg_trans_timeout_ms,
                fd);
            return -1;
        }
        if (w < 0) {
            LOG("poll: %m (socket=%d)", fd);
            return -1;
        }
    }
    return 0;
}

// Sends all len bytes, or logs and returns -1. A partial send advances put and the loop goes on
// with the rest.
int write_all(int fd, const uint8_t *buf, size_t len, long long deadline) {
    size_t put = 0;
    while (put < len) {
        // MSG_NOSIGNAL makes a send to a closed peer return EPIPE instead of raising SIGPIPE,
        // which would end the process by default.
        ssize_t n = send(fd, buf + put, len - put, MSG_NOSIGNAL);
        if (n >= 0) {
            put += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            LOG("send: %m (socket=%d)", fd);
            return -1;
        }
        int w = wait_fd(fd, POLLOUT, deadline);
        if (w <= 0) {
            LOG("media gateway does not take the request within %d ms (socket=%d)",
                mg_trans_timeout_ms, fd);
            return -1;
        }
    }
    return 0;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decimal number of at most max; -1 otherwise.
long parse_number(std::string_view s, long max) {
    // Five digits are enough for 65535, and the limit keeps the sum below 100000, so it cannot
    // overflow a long.
    if (!all_digits(s) || s.size() > 5) return -1;
    long v = 0;
    for (char c : s)
        v = v * 10 + (c - '0');
    return v <= max ? v : -1;
}

} // namespace

int mg_parse_ipv4(std::string_view text, int default_port, sockaddr_in *out) {
    int port = default_port;
    size_t colon = text.find(':');
    // Without a colon the position is npos, and substr then takes the whole text as the host.
    std::string_view host = text.substr(0, colon);
    if (colon != std::string_view::npos) {
        long p = parse_number(text.substr(colon + 1), 65535);
        if (p < 0) return -1;
        port = static_cast<int>(p);
    }
    uint32_t addr = 0;
    for (int i = 0; i < 4; ++i) {
        size_t dot = host.find('.');
        // The first three parts must be followed by a dot and the fourth must not: "1.2.3" fails
        // at the third part and "1.2.3.4.5" at the fourth.
        if ((i < 3) != (dot != std::string_view::npos)) return -1;
        long v = parse_number(host.substr(0, dot), 255);
        if (v < 0) return -1;
        addr = (addr << 8) | static_cast<uint32_t>(v);
        host = dot == std::string_view::npos ? std::string_view{} : host.substr(dot + 1);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    *out = a;
    return 0;
}

int mg_parse_address(std::string_view text, int default_port, mg_addr *out) {
    // Parsed into a local first, so out keeps its old value when the text is refused.
    mg_addr a;
    if (text.starts_with("unix:")) {
        a.is_unix = true;
        a.path = text.substr(5);
    } else if (text.starts_with("tcp:")) {
        if (mg_parse_ipv4(text.substr(4), MG_DEFAULT_PORT, &a.inet) < 0) return -1;
    } else if (text.find('/') != std::string_view::npos) {
        a.is_unix = true;
        a.path = text;
    } else if (mg_parse_ipv4(text, default_port, &a.inet) < 0) {
        return -1;
    }
    if (a.is_unix && (a.path.empty() || a.path.size() > MG_UNIX_PATH_MAX)) return -1;
    *out = std::move(a);
    return 0;
}

int mg_trans_connect(const mg_addr &addr, const char *bind_path, mg_connect_error *err) {
    mg_connect_error e;
    // The errno value arrives as an argument, so it is saved before closing the socket on return
    // can change it.
    auto fail = [&](int stage, int error) {
        e.stage = stage;
        e.error = error;
        if (err) *err = e;
        return -1;
    };
    unique_fd fd(socket(addr.is_unix ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(MG_CONNECT_SOCKET, errno);
    sockaddr_un un{};
    const sockaddr *to = reinterpret_cast<const sockaddr *>(&addr.inet);
    socklen_t to_len = sizeof addr.inet;
    if (addr.is_unix) {
        // Checked here too, because an mg_addr can be filled without mg_parse_address and the copy
        // into sun_path relies on this bound.
        if (addr.path.empty() || addr.path.size() > MG_UNIX_PATH_MAX)
            return fail(MG_CONNECT_CONNECT, ENAMETOOLONG);
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, addr.path.data(), addr.path.size());
        to = reinterpret_cast<const sockaddr *>(&un);
        to_len = sizeof un;
        if (bind_path) {
            sockaddr_un local{};
            local.sun_family = AF_UNIX;
            size_t n = std::strlen(bind_path);
            if (n == 0 || n > MG_UNIX_PATH_MAX) return fail(MG_CONNECT_BIND, ENAMETOOLONG);
            std::memcpy(local.sun_path, bind_path, n);
            // A listener there is a live process's, not a stale file.
            if (unix_path_answers(bind_path, SOCK_STREAM)) return fail(MG_CONNECT_BIND, EADDRINUSE);
            (void)unlink(bind_path);
            if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) < 0)
                return fail(MG_CONNECT_BIND, errno);
        }
    } else {
        linger lg{1, 5};
        if (setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0)
            return fail(MG_CONNECT_SOCKET, errno);
    }
    // Set before connect, so that a slow peer gives EINPROGRESS and a bounded wait. The frame
    // functions need the mode as well: without it recv and send would block and never reach
    // wait_fd.
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return fail(MG_CONNECT_SOCKET, errno);
    if (connect(fd.get(), to, to_len) < 0) {
        // EAGAIN is a local socket's full queue (or no local port left): no
        // connection is under way, and waiting would only report a socket
        // that is not connected as one that is.
        if (errno != EINPROGRESS) return fail(MG_CONNECT_CONNECT, errno);
        // A connect that the peer does not complete is bounded like a request.
        int w = wait_fd(fd.get(), POLLOUT, now_ms() + mg_trans_timeout_ms);
        if (w == 0) return fail(MG_CONNECT_CONNECT, ETIMEDOUT);
        if (w < 0) return fail(MG_CONNECT_CONNECT, errno);
        // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) < 0) so_error = errno;
        if (so_error != 0) return fail(MG_CONNECT_CONNECT, so_error);
    }
    return fd.release();
}

int mg_trans_send_frame(int fd, const uint8_t *payload, int len) {
    if (fd < 0 || len < 0 || len > MG_FRAME_MAX) return -1;
    long long deadline = now_ms() + mg_trans_timeout_ms;
    // Low byte first: a length of 300 is sent as 44, 1. A length of 0 sends the header alone.
    uint8_t head[MG_FRAME_HEADER_SIZE] = {static_cast<uint8_t>(len),
                                          static_cast<uint8_t>(len >> 8)};
    if (write_all(fd, head, sizeof head, deadline) < 0) return -1;
    return write_all(fd, payload, static_cast<size_t>(len), deadline);
}

int mg_trans_recv_frame(int fd, std::vector<uint8_t> &out) {
    if (fd < 0) return -1;
    long long deadline = now_ms() + mg_trans_timeout_ms;
    uint8_t head[MG_FRAME_HEADER_SIZE];
    if (read_all(fd, head, sizeof head, deadline) < 0) return -1;
    // The reverse of the sender's split: 44 and 1 give 44 + 256 = 300. Two bytes cannot exceed
    // 65535, which bounds the resize below.
    const int len = head[0] | (head[1] << 8);
    out.resize(static_cast<size_t>(len));
    // Uses what the header left of the deadline. An empty payload returns at once, and after a
    // failure out may hold a partly filled payload.
    if (read_all(fd, out.data(), out.size(), deadline) < 0) return -1;
    return len;
}
