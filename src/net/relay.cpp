#include "net/relay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <osipparser2/osip_md5.h>

#include "model/phone.h"
#include "runtime/random.h"

// The relay's diagnostics name the operation, this file and the line.
namespace {
constexpr const char RELAY_FILE[] = "relay.cpp";
} // namespace
#define RELAY_FAILED() LOG("%s:%s:%d: FAILED", __func__, RELAY_FILE, __LINE__)
#define RELAY_SYS_ERROR() LOG("%s:%s:%d: SYS ERROR: %m", __func__, RELAY_FILE, __LINE__)
#define RELAY_CHECK_POINT() LOG("%s:%s:%d: CHECK POINT", __func__, RELAY_FILE, __LINE__)

namespace {

// A length goes out as one byte, so 255 is the largest that fits.
constexpr int MAX_TEXT = 255; // user name and password on the wire
constexpr int RANDOM_PORT_TRIES = 10;

// Stores the error in both last_error and errno and returns -1, so a caller can leave with return
// fail(...). The number may be an errno value, a RELAY_E code or a raw code from the server.
int fail(relay *r, int error) {
    r->last_error = error;
    errno = error;
    return -1;
}

// Monotonic, so a change of the wall clock neither shortens nor stretches a deadline.
long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Waits for events on fd until deadline_ms (-1: without limit). The poll
// result: >0 ready, 0 time limit reached, -1 error (errno set).
int wait_for(int fd, short events, long deadline_ms, short *revents) {
    for (;;) {
        int timeout = -1;
        if (deadline_ms >= 0) {
            // The time left is worked out anew in each round, so signals do not extend the wait:
            // with the deadline at 5000 and now at 4200 poll gets 800 ms, and after a signal at
            // 4500 it gets 500. A deadline already passed still polls once with 0 ms.
            const long left = deadline_ms - now_ms();
            timeout = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        *revents = p.revents;
        return n;
    }
}

int pending_socket_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return errno;
    return err;
}

// Turns the limit in seconds into a point in time: 5 at 20000 ms gives 25000. A limit of 0 or less
// gives -1, which wait_for takes as no limit.
long deadline_of(const relay *r) {
    return r->time_limit > 0 ? now_ms() + r->time_limit * 1000L : -1;
}

// The whole message on the control connection within the time limit,
// counted from the start of the message. 0, or -1 with the last error.
int send_all(relay *r, const uint8_t *data, size_t length) {
    const long deadline = deadline_of(r);
    const int fd = r->control_socket.get();
    size_t done = 0;
    while (done < length) {
        short revents = 0;
        const int ready = wait_for(fd, POLLOUT, deadline, &revents);
        if (ready < 0) return fail(r, errno);
        if (ready == 0) return fail(r, RELAY_ETIMEDOUT);
        // When no pending error is left to read, RELAY_ECLOSED stands in, so the failure is not
        // reported as error 0.
        if (revents & (POLLERR | POLLNVAL)) {
            const int err = pending_socket_error(fd);
            return fail(r, err ? err : RELAY_ECLOSED);
        }
        // MSG_DONTWAIT keeps a full send buffer from blocking past the deadline; the loop polls
        // again on EAGAIN. MSG_NOSIGNAL turns a closed connection into EPIPE instead of a SIGPIPE
        // that could end the process. A short send just advances done.
        const ssize_t n = send(fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(r, errno);
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Reads exactly length bytes under one deadline for the whole message. It must not take more:
// bytes that follow belong to the next reply or to relay_keepalive, which reads the same socket.
int recv_all(relay *r, uint8_t *data, size_t length) {
    const long deadline = deadline_of(r);
    const int fd = r->control_socket.get();
    size_t done = 0;
    while (done < length) {
        short revents = 0;
        const int ready = wait_for(fd, POLLIN, deadline, &revents);
        if (ready < 0) return fail(r, errno);
        if (ready == 0) return fail(r, RELAY_ETIMEDOUT);
        // While POLLIN is set the read goes first, so data queued ahead of an error can still be
        // taken.
        if ((revents & (POLLERR | POLLNVAL)) && !(revents & POLLIN)) {
            const int err = pending_socket_error(fd);
            return fail(r, err ? err : RELAY_ECLOSED);
        }
        const ssize_t n = recv(fd, data + done, length - done, MSG_DONTWAIT);
        if (n == 0) return fail(r, RELAY_ECLOSED);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return fail(r, errno);
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Connects socket to address within seconds; 0, or the error number.
int timed_connect(int fd, const sockaddr *address, socklen_t length, int seconds) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(address);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    LOG("%s:%d", text, ntohs(in->sin_port));
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    // In non-blocking mode connect returns at once with EINPROGRESS, so wait_for can enforce the
    // limit. The former flags come back once connected.
    if (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
    auto restore = [&] { (void)fcntl(fd, F_SETFL, flags); };
    if (connect(fd, address, length) == 0) {
        restore();
        return 0;
    }
    if (errno != EINPROGRESS) {
        const int err = errno;
        RELAY_SYS_ERROR();
        return err;
    }
    short revents = 0;
    const int ready = wait_for(fd, POLLIN | POLLOUT, now_ms() + seconds * 1000L, &revents);
    if (ready < 0) return errno;
    if (ready == 0) {
        RELAY_FAILED();
        return RELAY_ETIMEDOUT;
    }
    // Writability alone means the connection stands. For a readable, failed or hung-up socket
    // SO_ERROR decides; 0 there still counts as connected, as when the server has already sent
    // data.
    if (revents & (POLLIN | POLLERR | POLLHUP)) {
        const int err = pending_socket_error(fd);
        LOG("socket error %s", strerror(err));
        if (err) return err;
    }
    restore();
    return 0;
}

// The private method's session key: time of day, seconds XOR microseconds,
// with a nonzero low byte.
uint32_t make_session_key() {
    // The low byte is what the data paths XOR with, and 0 there would switch scrambling off.
    // Seconds and microseconds that both end in 0x5A give 0, so the clock is read again until the
    // low bytes differ.
    for (;;) {
        timeval tv{};
        gettimeofday(&tv, nullptr);
        const auto key = static_cast<uint32_t>(tv.tv_sec) ^ static_cast<uint32_t>(tv.tv_usec);
        if ((key & 0xFF) != 0) return key;
    }
}

// The RFC 1929 request in the command buffer; its length, or -1.
int build_userpass(relay *r) {
    if (!r->user) {
        LOG("user name missing");
        return -1;
    }
    if (!r->password) {
        LOG("password missing");
        return -1;
    }
    const std::string &user = *r->user;
    const std::string &pass = r->password->value;
    if (user.size() > MAX_TEXT || pass.size() > MAX_TEXT) return -1;
    uint8_t *b = r->command_buffer.data();
    size_t n = 0;
    // The order is version, length, user, length, password: "bob" with a four-letter password
    // takes 3 + 3 + 4 = 10 bytes. The largest request is 3 + 255 + 255 = 513, so the command
    // buffer must hold at least that.
    b[n++] = 1;
    b[n++] = static_cast<uint8_t>(user.size());
    std::memcpy(b + n, user.data(), user.size());
    n += user.size();
    b[n++] = static_cast<uint8_t>(pass.size());
    std::memcpy(b + n, pass.data(), pass.size());
    n += pass.size();
    return static_cast<int>(n);
}

// The private request: user name, session key and MD5 over user name, key
// and password; the password itself stays here.
int build_private(relay *r) {
    if (!r->user) {
        LOG("user name missing");
        return -1;
    }
    if (!r->password) {
        LOG("password missing");
        return -1;
    }
    const std::string &user = *r->user;
    const std::string &pass = r->password->value;
    if (user.size() > MAX_TEXT || pass.size() > MAX_TEXT) return -1;
    LOG("using the new encrypt method");
    r->session_key = make_session_key();
    // Setting the key and the flag here makes relay_sendto and relay_recvfrom XOR the payloads of
    // this association.
    r->scrambling = 1;
    // High byte first whatever the host's byte order, since the same four bytes go into the digest
    // and onto the wire: 0x12345678 becomes 12 34 56 78.
    uint8_t key[4] = {
        static_cast<uint8_t>(r->session_key >> 24), static_cast<uint8_t>(r->session_key >> 16),
        static_cast<uint8_t>(r->session_key >> 8), static_cast<uint8_t>(r->session_key)};
    osip_MD5_CTX ctx;
    osip_MD5Init(&ctx);
    osip_MD5Update(&ctx, reinterpret_cast<unsigned char *>(const_cast<char *>(user.data())),
                   static_cast<unsigned>(user.size()));
    osip_MD5Update(&ctx, key, sizeof key);
    osip_MD5Update(&ctx, reinterpret_cast<unsigned char *>(const_cast<char *>(pass.data())),
                   static_cast<unsigned>(pass.size()));
    uint8_t *b = r->command_buffer.data();
    size_t n = 0;
    b[n++] = 1;
    b[n++] = static_cast<uint8_t>(user.size());
    std::memcpy(b + n, user.data(), user.size());
    n += user.size();
    std::memcpy(b + n, key, sizeof key);
    n += sizeof key;
    // The 16 digest bytes go straight into the request after the key, so user "bob" makes 2 + 3 +
    // 4 + 16 = 25 bytes.
    osip_MD5Final(b + n, &ctx);
    n += 16;
    return static_cast<int>(n);
}

// Method selection and the authentication the server chose; 0 or -1.
int negotiate(relay *r) {
    uint8_t *b = r->command_buffer.data();
    size_t n = 0;
    b[n++] = SOCKS_VERSION;
    // The greeting is the version, the number of methods and the methods. The private method is
    // offered, ahead of user name and password, when scrambling is asked for.
    if (r->scrambling) {
        LOG("the new encrypt method enabled");
        b[n++] = 2;
        b[n++] = SOCKS_METHOD_PRIVATE;
        b[n++] = SOCKS_METHOD_USERPASS;
    } else {
        b[n++] = 1;
        b[n++] = SOCKS_METHOD_USERPASS;
    }
    if (send_all(r, b, n) < 0 || recv_all(r, b, 2) < 0) return -1;
    // Kept because b is reused for the next request, while relay_keepalive needs the method later.
    r->method = b[1];
    int length = 0;
    switch (b[1]) {
    case SOCKS_METHOD_NONE:
        return 0;
    case SOCKS_METHOD_USERPASS:
        LOG("using the simple auth method");
        length = build_userpass(r);
        break;
    case SOCKS_METHOD_PRIVATE:
        LOG("using the kpx encrypt auth method");
        length = build_private(r);
        break;
    default:
        RELAY_FAILED();
        return fail(r, RELAY_EAUTH);
    }
    // A missing or too long name or password ends as RELAY_EAUTH before any of the request is
    // sent.
    if (length < 0) return fail(r, RELAY_EAUTH);
    if (send_all(r, b, static_cast<size_t>(length)) < 0 || recv_all(r, b, 2) < 0) return -1;
    if (b[1] != 0) {
        RELAY_FAILED();
        return fail(r, RELAY_EAUTH);
    }
    return 0;
}

// The mark in byte 0 is what tells a keepalive from a relayed datagram, whose first byte
// relay_recvfrom requires to be 0.
void put_keepalive(uint8_t *b, uint8_t kind) {
    std::memset(b, 0, RELAY_KEEPALIVE_SIZE);
    b[0] = RELAY_KEEPALIVE_MARK;
    b[1] = kind;
    b[3] = 1;
}

// Goes to the relay's UDP address without a SOCKS header, so udp_relay must be filled in first. A
// failure is left in errno and not stored in last_error; callers do that.
ssize_t send_udp(relay *r, const uint8_t *data, size_t length) {
    for (;;) {
        const ssize_t n =
            sendto(r->data_socket.get(), data, length, 0,
                   reinterpret_cast<const sockaddr *>(&r->udp_relay), sizeof r->udp_relay);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

// Binds the data socket to the wildcard address and port (drawn when 0).
int bind_data_socket(relay *r, int port) {
    auto try_port = [&](int p) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        return bind(r->data_socket.get(), reinterpret_cast<const sockaddr *>(&a), sizeof a);
    };
    const bool drawn = port == 0;
    if (drawn) {
        // Drawn from the kernel: processes started together try different
        // ports first.
        port = static_cast<int>(random_u32() & 0x7FFFFFFF);
        if (port <= 1023) port += 1024;
        port &= 0xFFFF;
    }
    // Binding port 0 would leave the choice to the kernel, so a draw whose low 16 bits are 0 goes
    // on to the loop.
    if (port != 0) {
        if (try_port(port) == 0) return 0;
        // A drawn port that another socket holds is no reason to give the
        // relay up: the random ports below are tried instead.
        if (!drawn || errno != EADDRINUSE) {
            RELAY_SYS_ERROR();
            return fail(r, errno);
        }
        LOG("relay data port %d is in use, trying others", port);
    }
    for (int i = 0; i < RANDOM_PORT_TRIES; ++i) {
        // Values below 5000 move up by 5000, so the range is 5000 to 65535: 4999 becomes 9999. A
        // bind failure here just uses up a try.
        int p = static_cast<int>(random_u32() & 0xFFFF);
        if (p < 5000) p += 5000;
        if (try_port(p) == 0) return 0;
    }
    RELAY_FAILED();
    return fail(r, errno);
}

} // namespace

// ---------------------------------------------------------------- the relay

relay *relay_socket(int family, int type, int protocol) {
    if (family != AF_INET) return nullptr;
    unique_fd fd(socket(AF_INET, type | SOCK_CLOEXEC, protocol));
    if (!fd) {
        RELAY_SYS_ERROR();
        return nullptr;
    }
    relay *r = obj_new<relay>();
    if (!r) return nullptr;
    r->family = family;
    r->type = type;
    r->protocol = protocol;
    r->data_socket = std::move(fd);
    return r;
}

// Set the options before relay_bind, which reads them to connect and negotiate. Values are copied,
// so the caller's memory may go away afterwards.
int relay_setopt(relay *r, int option, const void *value, size_t length) {
    if (!r) return -1;
    auto int_value = [&](int *out) {
        if (!value || length < sizeof(int)) return false;
        std::memcpy(out, value, sizeof(int));
        return true;
    };
    // The length counts the characters, so no terminator is needed. A null value clears the text,
    // which build_userpass and build_private refuse; a non-null one of length 0 stores an empty
    // text, which they accept.
    auto text = [&]() -> std::optional<std::string> {
        if (!value) return std::nullopt;
        return std::string(static_cast<const char *>(value), length);
    };
    int v = 0;
    switch (option) {
    case RELAY_OPT_TIME_LIMIT:
        if (!int_value(&v)) return fail(r, RELAY_EINVAL);
        r->time_limit = v;
        return 0;
    case RELAY_OPT_UNUSED:
        return int_value(&v) ? 0 : fail(r, RELAY_EINVAL);
    case RELAY_OPT_SERVER: {
        if (!value || length < sizeof(sockaddr_in)) return fail(r, RELAY_EINVAL);
        sockaddr_in a{};
        std::memcpy(&a, value, sizeof a);
        if (a.sin_family != AF_INET) return fail(r, RELAY_EINVAL);
        r->server = a;
        return 0;
    }
    case RELAY_OPT_USER:
        r->user = text();
        return 0;
    case RELAY_OPT_PASSWORD:
        if (auto t = text())
            r->password = secret(std::move(*t));
        else
            r->password.reset();
        return 0;
    case RELAY_OPT_SCRAMBLE:
        if (!int_value(&v)) return fail(r, RELAY_EINVAL);
        r->scrambling = v;
        return 0;
    default:
        return fail(r, RELAY_EINVAL);
    }
}

int relay_bind(relay *r, const sockaddr *address, socklen_t length) {
    if (!r) return -1;
    if (!address || address->sa_family != AF_INET || length < sizeof(sockaddr_in))
        return fail(r, RELAY_EINVAL);
    sockaddr_in want{};
    std::memcpy(&want, address, sizeof want);
    // The address may be the wildcard or the relay server's own, not that of a local interface.
    // The data socket is bound to the wildcard in both cases, so the server must be set before
    // this check.
    if (want.sin_addr.s_addr != htonl(INADDR_ANY) &&
        want.sin_addr.s_addr != r->server.sin_addr.s_addr)
        return fail(r, RELAY_EINVAL);
    if (r->type != SOCK_DGRAM) return fail(r, RELAY_EINVAL); // the TCP use is not built
    r->command = SOCKS_CMD_UDP_ASSOCIATE;
    // The data socket is bound before the association, because relay_associate puts its port in
    // the request.
    if (bind_data_socket(r, ntohs(want.sin_port)) < 0) return -1;

    r->control_socket.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!r->control_socket) {
        RELAY_SYS_ERROR();
        return fail(r, errno);
    }
    const auto *server = reinterpret_cast<const sockaddr *>(&r->server);
    // With a limit the connect can end as RELAY_ETIMEDOUT, on which relay_bind_server_list moves
    // to the next server. Without one it blocks for as long as the system lets it.
    if (r->time_limit > 0) {
        const int err =
            timed_connect(r->control_socket.get(), server, sizeof r->server, r->time_limit);
        if (err != 0) return fail(r, err);
    } else if (connect(r->control_socket.get(), server, sizeof r->server) < 0) {
        RELAY_SYS_ERROR();
        return fail(r, errno);
    }
    return relay_associate(r, &want);
}

int relay_associate(relay *r, const sockaddr_in *address) {
    if (!r || !address) return -1;
    const sockaddr_in want = *address;
    if (negotiate(r) < 0) return -1;

    sockaddr_in bound{};
    socklen_t bound_len = sizeof bound;
    if (getsockname(r->data_socket.get(), reinterpret_cast<sockaddr *>(&bound), &bound_len) < 0) {
        RELAY_SYS_ERROR();
        return fail(r, errno);
    }
    uint8_t *b = r->command_buffer.data();
    b[0] = SOCKS_VERSION;
    b[1] = static_cast<uint8_t>(r->command);
    b[2] = 0;
    b[3] = SOCKS_ATYP_IPV4;
    std::memcpy(b + 4, &want.sin_addr.s_addr, 4);
    std::memcpy(b + 8, &bound.sin_port, 2);
    {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &want.sin_addr, text, sizeof text);
        LOG("cmd=%d %s:%d", r->command, text, ntohs(bound.sin_port));
    }
    if (send_all(r, b, 10) < 0) return -1;
    if (recv_all(r, b, 10) < 0) {
        LOG("recvn error: %s", strerror(r->last_error));
        return -1;
    }
    if (b[1] != 0) {
        RELAY_FAILED();
        return fail(r, b[1]);
    }
    r->state = RELAY_STATE_ASSOCIATED;
    r->udp_relay = sockaddr_in{};
    r->udp_relay.sin_family = AF_INET;
    std::memcpy(&r->udp_relay.sin_addr.s_addr, b + 4, 4);
    std::memcpy(&r->udp_relay.sin_port, b + 8, 2);
    // A server that answers the wildcard means its own address.
    if (r->udp_relay.sin_addr.s_addr == htonl(INADDR_ANY))
        r->udp_relay.sin_addr = r->server.sin_addr;
    // Advertised: the relay server's address with our data socket's own
    // port, the port such a relay maps for us on its side.
    r->local = bound;
    r->local.sin_family = AF_INET;
    r->local.sin_addr = r->server.sin_addr;
    LOG("udp bind succeed: %d.%d.%d.%d:%d/%d", b[4], b[5], b[6], b[7], ntohs(bound.sin_port),
        ntohs(r->udp_relay.sin_port));
    (void)relay_keepalive(r);
    LOG("bind socket %d", r->data_socket.get());
    return 0;
}

ssize_t relay_sendto(relay *r, const void *data, size_t length, int flags, const sockaddr *to,
                     socklen_t to_length) {
    if (!r) return -1;
    if (r->type != SOCK_DGRAM || r->state != RELAY_STATE_ASSOCIATED) {
        RELAY_FAILED();
        return fail(r, RELAY_ESTATE);
    }
    if (!to || to->sa_family != AF_INET || to_length < sizeof(sockaddr_in))
        return fail(r, RELAY_EINVAL);
    sockaddr_in dest{};
    std::memcpy(&dest, to, sizeof dest);
    // Two reserved bytes, fragment number 0 and the address type come first, then the final
    // destination, which the relay needs to forward the payload.
    uint8_t header[RELAY_UDP_HEADER] = {0, 0, 0, SOCKS_ATYP_IPV4};
    std::memcpy(header + 4, &dest.sin_addr.s_addr, 4);
    std::memcpy(header + 8, &dest.sin_port, 2);

    // The scrambled copy: one buffer for the process, used only here.
    static std::array<uint8_t, 65536> scrambled;
    const void *payload = data;
    // Both the flag and a nonzero low key byte are needed. The XOR goes into the shared buffer and
    // leaves the caller's data unchanged, so calls must not overlap. Key 0x12345678 uses 0x78 and
    // turns 0x41 into 0x39.
    if (r->scrambling && (r->session_key & 0xFF) != 0) {
        if (length > scrambled.size()) return fail(r, RELAY_EINVAL);
        const auto key = static_cast<uint8_t>(r->session_key);
        const auto *in = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < length; ++i)
            scrambled[i] = in[i] ^ key;
        payload = scrambled.data();
    }
    iovec parts[2] = {{header, sizeof header}, {const_cast<void *>(payload), length}};
    msghdr m{};
    m.msg_name = &r->udp_relay;
    m.msg_namelen = sizeof r->udp_relay;
    m.msg_iov = parts;
    m.msg_iovlen = 2;
    for (;;) {
        const ssize_t n = sendmsg(r->data_socket.get(), &m, flags | MSG_NOSIGNAL);
        // The caller sees payload bytes alone: 170 sent with the 10-byte header comes back as 160.
        if (n >= 0) return n < RELAY_UDP_HEADER ? 0 : n - RELAY_UDP_HEADER;
        if (errno == EINTR) continue;
        const int err = errno;
        RELAY_SYS_ERROR();
        return fail(r, err);
    }
}

ssize_t relay_recvfrom(relay *r, void *buffer, size_t size, int flags, sockaddr *from,
                       socklen_t *from_length) {
    if (!r) return -1;
    if (from && (!from_length || *from_length < sizeof(sockaddr_in))) return fail(r, RELAY_EINVAL);
    if (r->type != SOCK_DGRAM || r->state != RELAY_STATE_ASSOCIATED) return fail(r, RELAY_ESTATE);
    uint8_t header[RELAY_UDP_HEADER] = {};
    // The header lands in a local array and the payload straight in the caller's buffer. When the
    // datagram is larger than both, the kernel sets MSG_TRUNC and it is refused below instead of
    // being delivered short.
    iovec parts[2] = {{header, sizeof header}, {buffer, size}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = 2;
    ssize_t n;
    for (;;) {
        n = recvmsg(r->data_socket.get(), &m, flags);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        return fail(r, errno);
    }
    if (n < RELAY_UDP_HEADER) return fail(r, RELAY_EMALFORMED);
    // Keepalives share the data socket. A request is answered here and an acknowledgement clears
    // the count; the caller then gets -1 with RELAY_EAGAIN, meaning that no payload arrived.
    if (header[0] == RELAY_KEEPALIVE_MARK) {
        if (header[1] == RELAY_KEEPALIVE_REQUEST) {
            LOG("sock=%d(udp)", r->data_socket.get());
            uint8_t ack[RELAY_KEEPALIVE_SIZE];
            put_keepalive(ack, RELAY_KEEPALIVE_ACK);
            if (send_udp(r, ack, sizeof ack) < 0) {
                const int err = errno;
                RELAY_SYS_ERROR();
                return fail(r, err);
            }
        } else if (header[1] == RELAY_KEEPALIVE_ACK) {
            r->missed_keepalives = 0;
        }
        return fail(r, RELAY_EAGAIN);
    }
    if (header[0] != 0) return fail(r, RELAY_EMALFORMED);
    if (header[1] != 0) return fail(r, header[1]);
    if (header[2] != 0 || header[3] != SOCKS_ATYP_IPV4) return fail(r, RELAY_EMALFORMED);
    if (m.msg_flags & MSG_TRUNC) return fail(r, RELAY_EMALFORMED);
    if (from) {
        // The reported sender is the far peer named in the header, not the relay that delivered
        // the datagram.
        sockaddr_in source{};
        source.sin_family = AF_INET;
        std::memcpy(&source.sin_addr.s_addr, header + 4, 4);
        std::memcpy(&source.sin_port, header + 8, 2);
        std::memcpy(from, &source, sizeof source);
        *from_length = sizeof source;
    }
    const size_t length = static_cast<size_t>(n - RELAY_UDP_HEADER);
    // XOR with the same low byte undoes the scrambling: 0x39 with 0x78 gives 0x41 again. It covers
    // the bytes received, not the whole buffer.
    if (r->scrambling && (r->session_key & 0xFF) != 0) {
        const auto key = static_cast<uint8_t>(r->session_key);
        auto *b = static_cast<uint8_t *>(buffer);
        for (size_t i = 0; i < length; ++i)
            b[i] ^= key;
    }
    return static_cast<ssize_t>(length);
}

// Drains the control connection, then sends one request there and one on the data socket. A result
// of -1 means the association is taken as lost. With the private method each call also counts
// towards the missed limit, so the calling interval decides how soon silence becomes a failure.
int relay_keepalive(relay *r) {
    if (!r) return -1;
    uint8_t msg[RELAY_KEEPALIVE_SIZE];
    if (r->control_socket) {
        const int fd = r->control_socket.get();
        LOG("sock=%d(udp)", fd);
        // Everything waiting on the control connection, in 10-byte messages.
        for (;;) {
            uint8_t in[RELAY_KEEPALIVE_SIZE];
            // MSG_PEEK leaves the bytes queued until a full message is there, so a part, say 6 of
            // 10 bytes, waits for a later call and the 10-byte steps stay aligned.
            const ssize_t n = recv(fd, in, sizeof in, MSG_DONTWAIT | MSG_PEEK);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break; // nothing waiting
            if (n < 0) {
                const int err = errno; // reset by the server: the association is gone
                RELAY_SYS_ERROR();
                return fail(r, err);
            }
            if (n == 0) {
                // The server closed the association's control connection:
                // the association is gone with it.
                RELAY_FAILED();
                return fail(r, RELAY_ECLOSED);
            }
            if (n < RELAY_KEEPALIVE_SIZE) break; // the rest of it comes later
            (void)!recv(fd, in, sizeof in, MSG_DONTWAIT);
            if (in[0] != RELAY_KEEPALIVE_MARK) continue;
            if (in[1] == RELAY_KEEPALIVE_REQUEST) {
                in[1] = RELAY_KEEPALIVE_ACK;
                if (send(fd, in, sizeof in, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                    RELAY_SYS_ERROR();
                    return fail(r, errno);
                }
            } else if (in[1] == RELAY_KEEPALIVE_ACK) {
                r->missed_keepalives = 0;
            }
        }
        put_keepalive(msg, RELAY_KEEPALIVE_REQUEST);
        if (send_all(r, msg, sizeof msg) < 0) {
            // send_all has stored the reason in last_error; errno is set from it so that %m prints
            // that reason.
            errno = r->last_error;
            RELAY_SYS_ERROR();
            return -1;
        }
    }
    put_keepalive(msg, RELAY_KEEPALIVE_REQUEST);
    if (send_udp(r, msg, sizeof msg) < 0) {
        const int err = errno;
        RELAY_SYS_ERROR();
        return fail(r, err);
    }
    // Only a relay speaking the private method acknowledges keep-alives; a
    // standard SOCKS 5 server never does, and its loss shows as the end or
    // reset of the control connection above.
    if (r->method != SOCKS_METHOD_PRIVATE) return 0;
    // A request counts as missed until an acknowledgement on either socket sets the count back to
    // 0; those on the data socket are noticed when relay_recvfrom runs. With a maximum of 3, three
    // unanswered calls pass and the fourth fails.
    if (r->missed_keepalives < RELAY_MAX_MISSED_KEEPALIVES) {
        ++r->missed_keepalives;
        return 0;
    }
    RELAY_FAILED();
    return fail(r, RELAY_ETIMEDOUT);
}

// Gives the relay's UDP address, the one to advertise to peers, not the address of the local data
// socket.
int relay_getsockname(relay *r, sockaddr *address, socklen_t *length) {
    if (!r) return -1;
    if (r->state != RELAY_STATE_ASSOCIATED || !address || !length || *length < sizeof(sockaddr_in))
        return fail(r, RELAY_EINVAL);
    std::memcpy(address, &r->local, sizeof r->local);
    *length = sizeof r->local;
    return 0;
}

int relay_socket_no(const relay *r) {
    return r ? r->data_socket.get() : -1;
}

int relay_get_last_error(const relay *r) {
    return r ? r->last_error : RELAY_EINVAL;
}

void relay_close(relay *r) {
    obj_delete(r); // the owners close both sockets
}

// ---------------------------------------------------------------- start-up

int get_next_relay_server_addr(const char **cursor, sockaddr_in *address) {
    // Takes one entry from a comma-separated list: 1 with the address filled in, -1 for an
    // unusable entry, 0 at the end. The cursor moves on before the entry is parsed, so a caller
    // can continue after -1. "a:1080,b" yields a with 1080, then b.
    if (!cursor || !*cursor || !address) return 0;
    const char *at = *cursor;
    if (*at == '\0') return 0;
    const char *comma = std::strchr(at, ',');
    std::string entry = comma ? std::string(at, static_cast<size_t>(comma - at)) : std::string(at);
    *cursor = comma ? comma + 1 : at + std::strlen(at);

    int port = -1;
    if (const size_t colon = entry.find(':'); colon != std::string::npos) {
        const char *digits = entry.c_str() + colon + 1;
        char *end = nullptr;
        errno = 0;
        const long v = std::strtol(digits, &end, 10);
        if (end == digits || *end != '\0' || errno != 0 || v < 1 || v > 65535) {
            LOG("cannot relove relay server name");
            return -1;
        }
        port = static_cast<int>(v);
        entry.resize(colon);
    }
    // Start-up only, before the main loop: the system resolver may block.
    const hostent *h = entry.empty() ? nullptr : gethostbyname(entry.c_str());
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0]) {
        LOG("cannot relove relay server name");
        return -1;
    }
    std::memcpy(&address->sin_addr, h->h_addr_list[0], sizeof address->sin_addr);
    // Without a port in the entry sin_port is left alone, which keeps the default the caller put
    // there.
    if (port > 0) address->sin_port = htons(static_cast<uint16_t>(port));
    return 1;
}

// Returns an associated relay that the caller must close, or null with failure -1 when no relay
// could be created and -2 when no server in the list worked.
relay *relay_bind_server_list(const relay_settings &settings, int *failure) {
    *failure = 0;
    const char *cursor = settings.servers;
    // Runs again after each entry, as an entry with its own port would otherwise pass that port on
    // to the next.
    auto reset_address = [&](sockaddr_in *a) {
        *a = sockaddr_in{};
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(settings.port));
    };
    sockaddr_in address{};
    reset_address(&address);
    for (int got; (got = get_next_relay_server_addr(&cursor, &address)) != 0;
         reset_address(&address)) {
        if (got < 0) continue;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        LOG("trying relay server: %s:%d", text, ntohs(address.sin_port));
        // Each attempt starts with a fresh relay, so nothing carries over from a failed one. A
        // failure other than a timeout, such as a refusal, is tried again on the same server, up
        // to RELAY_ATTEMPTS times in all.
        for (int attempt = 0; attempt < RELAY_ATTEMPTS; ++attempt) {
            relay *r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            if (!r) {
                LOG("cannot create relay socket");
                *failure = -1;
                return nullptr;
            }
            (void)relay_setopt(r, RELAY_OPT_TIME_LIMIT, &settings.time_limit,
                               sizeof settings.time_limit);
            (void)relay_setopt(r, RELAY_OPT_SERVER, &address, sizeof address);
            (void)relay_setopt(r, RELAY_OPT_USER, settings.user,
                               settings.user ? std::strlen(settings.user) : 0);
            (void)relay_setopt(r, RELAY_OPT_PASSWORD, settings.password,
                               settings.password ? std::strlen(settings.password) : 0);
            (void)relay_setopt(r, RELAY_OPT_SCRAMBLE, &settings.encrypt, sizeof settings.encrypt);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            if (relay_bind(r, reinterpret_cast<const sockaddr *>(&any), sizeof any) == 0) return r;
            // Read before relay_close, which deletes the relay that holds it.
            const int err = relay_get_last_error(r);
            relay_close(r);
            if (err == RELAY_ETIMEDOUT) break; // this server is unreachable: the next one
        }
    }
    LOG("cannot bind relay socket!");
    *failure = -2;
    return nullptr;
}

// Takes the phone as its argument and does nothing without a relay. A lost association is not
// rebuilt here: the process exits, with a status its parent sees as 255.
int phone_relay(void *arg) {
    auto *p = static_cast<phone *>(arg);
    if (!p || !p->relay) return 1;
    if (relay_keepalive(p->relay) < 0) {
        LOG("relay keepalive failed: exit");
        std::exit(-1);
    }
    return 1;
}
