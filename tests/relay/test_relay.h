// A small SOCKS 5 relay of the tests' own, for what no public server speaks:
// the private login method (MD5 over user name, session key and password,
// with the payload XORed by the key's low byte) and the private keep-alive.
// It also speaks RFC 1929 and UDP ASSOCIATE, and records what it saw. It
// runs in a thread of the test on loopback, on kernel-chosen ports.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <osipparser2/osip_md5.h>

namespace relaytest {

// Serves one SOCKS client at a time from a single poll loop on its own thread. Control bytes
// gather in a buffer that control_step() cuts into messages, moving from method choice through
// login and request to keep-alives. Once associated, client datagrams lose their header and leave
// through a second UDP socket; answers arriving there are wrapped again and returned. The loop
// handles events with the mutex held, and the test reads the record under the same mutex. Options
// are plain fields the thread reads, so set them before start().
class test_relay {
  public:
    // Method the relay chooses: -1 = the private one when offered, else 2.
    int choose_method = -1;
    // Requests are counted in either case; false withholds the answers on both TCP and UDP.
    bool ack_keepalives = true; // answer the private keep-alive requests
    // Turns even a correct login into a failure reply.
    bool refuse_login = false;
    std::string user = "fxuser";
    std::string password = "relay-pass";

    // Binds everything up front, so the ports can be read before start(); a client connecting that
    // early waits in the listen backlog.
    test_relay() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        udp_ = bound_udp(&udp_addr_);
        outside_ = bound_udp(&outside_addr_);
        sockaddr_in a = loopback(0);
        socklen_t len = sizeof a;
        // Binding to port 0 lets the kernel choose; getsockname then overwrites a with the real
        // port. If a step fails, tcp_port stays 0.
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            listen(listener_, 4) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            tcp_port = ntohs(a.sin_port);
    }
    // The thread must be joined first, or it could still be polling descriptors that are being
    // closed.
    ~test_relay() {
        stop();
        for (int fd : {listener_, udp_, outside_, control_})
            if (fd >= 0) close(fd);
    }
    test_relay(const test_relay &) = delete;
    test_relay &operator=(const test_relay &) = delete;

    int tcp_port = 0;
    sockaddr_in tcp_address() const { return loopback(tcp_port); }
    int udp_port() const { return ntohs(udp_addr_.sin_port); }

    // The flag is set before the thread exists, since run() would otherwise return at once. Do not
    // call it twice without stop() between: assigning over a joinable std::thread terminates the
    // process.
    void start() {
        running_ = true;
        thread_ = std::thread([this] { run(); });
    }
    // Returns after the loop has noticed the flag, which an idle poll delays by up to 20 ms. A
    // second call does nothing.
    void stop() {
        if (!running_) return;
        running_ = false;
        thread_.join();
    }
    // Closes the control connection and stops answering: the relay is gone.
    void go_away() {
        // Joining first leaves the descriptors to this thread alone. The listener stays open, so a
        // new TCP connection can still complete in the kernel but gets no reply. The -1 values
        // keep the destructor from closing a descriptor twice.
        stop();
        if (control_ >= 0) close(control_);
        control_ = -1;
        close(udp_);
        udp_ = -1;
    }

    // What it saw, copied under the lock.
    struct seen {
        std::string method_selection;              // the client's first message
        // Raw bytes from the version byte on, kept for refused logins too.
        std::string login;                         // the authentication request
        std::vector<std::string> client_datagrams; // UDP from the client, as on the wire
        std::vector<std::string> forwarded;        // payloads sent on, unscrambled
        int control_keepalives = 0;
        int udp_keepalives = 0;
        // Stays 0 until a private login has been read.
        uint32_t session_key = 0;
    };
    // Counters and lists run on across reconnections; only the selection, login and key are
    // overwritten by a newer client.
    seen record() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Sends a datagram from the relay to the client as if from source.
    void to_client(const std::string &payload, const sockaddr_in &source, bool raw = false) {
        // Wait for associated() first, because the destination address is known only from then on.
        // With raw set, the payload goes out with neither header nor scrambling, which allows
        // malformed datagrams.
        std::string d;
        if (raw) {
            d = payload;
        } else {
            // Two reserved bytes, fragment 0 and address type 1 (IPv4). Address and port are
            // already in network order and are copied as they are; only the payload is scrambled.
            d = std::string{0, 0, 0, 1};
            d.append(reinterpret_cast<const char *>(&source.sin_addr.s_addr), 4);
            d.append(reinterpret_cast<const char *>(&source.sin_port), 2);
            d += scramble(payload);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        (void)sendto(udp_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&client_udp_),
                     sizeof client_udp_);
    }
    // The port is the marker: it is zeroed when a new control connection is accepted and filled in
    // by the UDP request.
    bool associated() {
        std::lock_guard<std::mutex> lock(mutex_);
        return client_udp_.sin_port != 0;
    }

    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }

  private:
    int listener_ = -1, udp_ = -1, outside_ = -1, control_ = -1;
    sockaddr_in udp_addr_{}, outside_addr_{}, client_udp_{};
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex mutex_;
    seen seen_;
    // Set once a private login has been parsed, cleared by the next connection.
    bool scrambling_ = false;
    // TCP keeps no message boundaries, so partial messages wait here for the rest.
    std::string control_in_;
    // Stage 9 follows a refused login; whatever arrives then is discarded.
    int stage_ = 0; // 0 methods, 1 login, 2 request, 3 associated

    // The address is read back after binding because the UDP request's reply has to name the
    // chosen port.
    static int bound_udp(sockaddr_in *a) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        *a = loopback(0);
        socklen_t len = sizeof *a;
        bind(fd, reinterpret_cast<sockaddr *>(a), sizeof *a);
        getsockname(fd, reinterpret_cast<sockaddr *>(a), &len);
        return fd;
    }
    // XOR undoes itself, so one function serves both directions. With key 0x12345678 the low byte
    // is 0x78, and 'A' (0x41) becomes 0x39; a second pass restores it.
    std::string scramble(std::string s) const {
        if (!scrambling_) return s;
        for (char &c : s)
            c = static_cast<char>(c ^ static_cast<char>(seen_.session_key & 0xFF));
        return s;
    }
    // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE and
    // could end the whole test process.
    void send_control(const std::string &s) {
        (void)send(control_, s.data(), s.size(), MSG_NOSIGNAL);
    }

    // Handles what has arrived on the control connection; false to wait
    // for more bytes.
    bool control_step() {
        // Each call consumes at most one message, so true means the remaining bytes deserve
        // another look. The caller holds mutex_.
        std::string &in = control_in_;
        // Plain char may be signed; without the cast a length byte above 127 would turn into a
        // huge size_t.
        auto u8 = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
        if (stage_ == 0) {
            // The second byte counts the methods: 05 02 02 A5 announces two and is complete at
            // four bytes.
            if (in.size() < 2 || in.size() < 2u + u8(1)) return false;
            const std::string methods = in.substr(0, 2 + u8(1));
            in.erase(0, methods.size());
            seen_.method_selection = methods;
            int method = choose_method;
            // The search starts at index 2 so that a count byte is not taken for a method.
            if (method < 0) method = methods.find('\xA5', 2) != std::string::npos ? 0xA5 : 2;
            send_control(std::string{5, static_cast<char>(method)});
            // Method 0 needs no login, so the request comes next.
            stage_ = method == 0 ? 2 : 1;
            return true;
        }
        if (stage_ == 1) {
            if (in.size() < 2 || in.size() < 2u + u8(1) + 1) return false;
            const size_t ulen = u8(1);
            const std::string name = in.substr(2, ulen);
            bool ok = false;
            size_t total = 0;
            // Private layout: version, name length, name, 4 key bytes, 16 digest bytes, so 28
            // bytes for "fxuser". While it is incomplete, both this and the next branch fail and
            // the last one waits for more.
            if (seen_.method_selection.size() > 2 && in.size() >= 2 + ulen + 20 &&
                choose_private()) {
                total = 2 + ulen + 20;
                const std::string key = in.substr(2 + ulen, 4);
                const std::string digest = in.substr(6 + ulen, 16);
                // Most significant byte first, so the scrambling byte is the last one on the wire.
                seen_.session_key = (static_cast<uint32_t>(static_cast<uint8_t>(key[0])) << 24) |
                                    (static_cast<uint32_t>(static_cast<uint8_t>(key[1])) << 16) |
                                    (static_cast<uint32_t>(static_cast<uint8_t>(key[2])) << 8) |
                                    static_cast<uint8_t>(key[3]);
                // The digest covers the key's four raw bytes in wire order, not its number.
                ok = name == user && digest == md5(name + key + password);
                scrambling_ = true;
            } else if (!choose_private()) {
                // The password length follows the name: "fxuser" with "relay-pass" puts it at
                // offset 8 and makes 19 bytes in total.
                const size_t plen = u8(2 + ulen);
                if (in.size() < 3 + ulen + plen) return false;
                total = 3 + ulen + plen;
                ok = name == user && in.substr(3 + ulen, plen) == password;
            } else {
                return false;
            }
            seen_.login = in.substr(0, total);
            in.erase(0, total);
            // Applied after the check, so the login is parsed and recorded as usual before being
            // turned down.
            ok = ok && !refuse_login;
            send_control(std::string{1, static_cast<char>(ok ? 0 : 1)});
            stage_ = ok ? 2 : 9;
            return true;
        }
        if (stage_ == 2) {
            // Fixed size of a request with an IPv4 address: four leading bytes, four of address,
            // two of port.
            if (in.size() < 10) return false;
            // The client's UDP comes from its TCP peer address and DST.PORT.
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            getpeername(control_, reinterpret_cast<sockaddr *>(&peer), &len);
            client_udp_ = peer;
            // Both sides are in network order, so the port is copied without swapping.
            std::memcpy(&client_udp_.sin_port, in.data() + 8, 2);
            in.erase(0, 10);
            // Status 0 and the address of the relay's UDP socket, where the client is to send its
            // datagrams.
            std::string reply{5, 0, 0, 1};
            reply.append(reinterpret_cast<const char *>(&udp_addr_.sin_addr.s_addr), 4);
            reply.append(reinterpret_cast<const char *>(&udp_addr_.sin_port), 2);
            send_control(reply);
            stage_ = 3;
            return true;
        }
        if (stage_ == 3) {
            if (in.size() < 10) return false;
            const std::string msg = in.substr(0, 10);
            in.erase(0, 10);
            // Second byte 0 marks a request and 1 its answer, which otherwise echoes the same ten
            // bytes. Other messages are consumed silently.
            if (static_cast<uint8_t>(msg[0]) == 0xA5 && msg[1] == 0) {
                ++seen_.control_keepalives;
                if (ack_keepalives) {
                    std::string ack = msg;
                    ack[1] = 1;
                    send_control(ack);
                }
            }
            return true;
        }
        in.clear();
        return false;
    }
    // Works from the recorded method selection, so it is meaningful only after stage 0. A forced
    // 0xA5 counts even if the client did not offer it.
    bool choose_private() const {
        return choose_method == 0xA5 ||
               (choose_method < 0 && seen_.method_selection.find('\xA5', 2) != std::string::npos);
    }
    // Gives the 16 raw bytes rather than hex, to compare directly with the digest on the wire.
    static std::string md5(const std::string &s) {
        osip_MD5_CTX ctx;
        osip_MD5Init(&ctx);
        osip_MD5Update(&ctx, reinterpret_cast<unsigned char *>(const_cast<char *>(s.data())),
                       static_cast<unsigned>(s.size()));
        unsigned char d[16];
        osip_MD5Final(d, &ctx);
        return std::string(reinterpret_cast<char *>(d), 16);
    }

    void client_datagram(const std::string &d) {
        // Recorded before any check, so a test also sees datagrams that are dropped below.
        seen_.client_datagrams.push_back(d);
        // The first byte tells the two kinds apart: relayed data starts with a reserved zero byte.
        // Anything marked 0xA5 ends here and is not forwarded.
        if (d.size() >= 10 && static_cast<uint8_t>(d[0]) == 0xA5) {
            if (d[1] == 0) {
                ++seen_.udp_keepalives;
                if (ack_keepalives) {
                    std::string ack = d.substr(0, 10);
                    ack[1] = 1;
                    (void)sendto(udp_, ack.data(), ack.size(), 0,
                                 reinterpret_cast<sockaddr *>(&client_udp_), sizeof client_udp_);
                }
            }
            return;
        }
        // Only IPv4 destinations are relayed; shorter or different headers are dropped.
        if (d.size() < 10 || d[0] != 0 || d[3] != 1) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr.s_addr, d.data() + 4, 4);
        std::memcpy(&to.sin_port, d.data() + 8, 2);
        // The header travels in clear, so unscrambling starts after its ten bytes.
        const std::string payload = scramble(d.substr(10));
        seen_.forwarded.push_back(payload);
        (void)sendto(outside_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr *>(&to),
                     sizeof to);
    }

    void run() {
        // Larger than any UDP payload over IPv4, so datagrams are not cut short.
        char buf[65536];
        while (running_) {
            pollfd p[4] = {{listener_, POLLIN, 0},
                           {udp_, POLLIN, 0},
                           {outside_, POLLIN, 0},
                           {control_, POLLIN, 0}};
            // The control socket is last so that the count can leave it out while there is no
            // client. The timeout bounds how long stop() waits.
            if (poll(p, control_ >= 0 ? 4 : 3, 20) <= 0) continue;
            // Taken after poll, so the test's calls are not held up while the loop is idle.
            std::lock_guard<std::mutex> lock(mutex_);
            if (p[0].revents & POLLIN) {
                const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    // A new client replaces the old one, and the parser state is reset so that
                    // leftover bytes or scrambling do not carry over.
                    if (control_ >= 0) close(control_);
                    control_ = fd;
                    control_in_.clear();
                    stage_ = 0;
                    scrambling_ = false;
                    client_udp_ = sockaddr_in{};
                }
            }
            if (p[1].revents & POLLIN) {
                const ssize_t n = recv(udp_, buf, sizeof buf, 0);
                // Zero is a valid length here: an empty datagram, not a closed connection.
                if (n >= 0) client_datagram(std::string(buf, static_cast<size_t>(n)));
            }
            if (p[2].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = recvfrom(outside_, buf, sizeof buf, 0,
                                           reinterpret_cast<sockaddr *>(&from), &len);
                // Before a client has associated there is nowhere to send this, so it is dropped.
                if (n >= 0 && client_udp_.sin_port != 0) {
                    // The header carries the sender's address, which is how the client learns who
                    // answered.
                    std::string d{0, 0, 0, 1};
                    d.append(reinterpret_cast<const char *>(&from.sin_addr.s_addr), 4);
                    d.append(reinterpret_cast<const char *>(&from.sin_port), 2);
                    d += scramble(std::string(buf, static_cast<size_t>(n)));
                    (void)sendto(udp_, d.data(), d.size(), 0,
                                 reinterpret_cast<sockaddr *>(&client_udp_), sizeof client_udp_);
                }
            }
            // A hang-up is handled as well, so that recv can report the end and the descriptor
            // gets closed.
            if (control_ >= 0 && (p[3].revents & (POLLIN | POLLHUP))) {
                const ssize_t n = recv(control_, buf, sizeof buf, 0);
                if (n <= 0) {
                    close(control_);
                    control_ = -1;
                } else {
                    control_in_.append(buf, static_cast<size_t>(n));
                    // One read may hold several messages; go on until a step needs more bytes.
                    while (control_step()) {
                    }
                }
            }
        }
    }
};

} // namespace relaytest
