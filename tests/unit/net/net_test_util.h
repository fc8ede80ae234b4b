// Shared pieces of the net tests: a real dnsmasq on a loopback port, UDP
// sockets on kernel-chosen ports, DNS replies built by hand and a bounded
// event pump; log lines through the shared capture.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <ares.h>

#include "net/ares_owned.h"
#include "net/resolv.h"
#include "runtime/ksock.h"
#include "runtime/log.h"
#include "runtime/unique_fd.h"

#include "../../common/log_capture.h"
#include "../../common/udp_peers.h"

// POSIX leaves this declaration to the program. It has to stay outside net_test, where it would
// name a different variable.
extern char **environ;

namespace net_test {

// ---------------------------------------------------------------- log lines

using fxtest::log_capture;

// ---------------------------------------------------------------- files

struct temp_dir {
    // Stays empty when the directory could not be made, and the destructor then removes nothing.
    std::filesystem::path path;
    temp_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "fxsipd-net-XXXXXX");
        // mkdtemp replaces the six X characters in place, hence the writable string; after the
        // call pattern holds the real name.
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~temp_dir() {
        std::error_code ec;
        // The overload with an error code does not throw for file system errors, which matters in
        // a destructor.
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    // Two copies would each remove the same directory, the first while the other is still in use.
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    std::string write(const std::string &name, const std::string &content) const {
        std::filesystem::path p = path / name;
        // The stream is a temporary that closes at the end of the statement, so the content is
        // written out before the path is returned to a reader.
        std::ofstream(p) << content;
        return p.string();
    }
};

// ---------------------------------------------------------------- sockets

inline sockaddr_in loopback(const char *address, int port) {
    // Takes the port in host order and stores it in network order; port 0 lets the kernel choose
    // when the result is used for bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A UDP socket bound to address on a kernel-chosen port.
struct udp_peer {
    // If the bind fails, the descriptor is closed and port stays 0, so a test can tell by the
    // port.
    unique_fd fd;
    int port = 0;
    explicit udp_peer(const char *address = "127.0.0.1", int wanted_port = 0) {
        fd.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a = loopback(address, wanted_port);
        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
            fd.reset();
            return;
        }
        socklen_t len = sizeof a;
        // After a bind to port 0 only getsockname tells which port the kernel picked.
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // One datagram within timeout_ms, or false.
    bool receive(std::string *data, sockaddr_in *from = nullptr, int timeout_ms = 5000) const {
        pollfd p{fd.get(), POLLIN, 0};
        // A timeout of 0 makes this a single look without waiting, the form needed inside a pump()
        // condition. Timeout and poll error both give false.
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[65536];
        sockaddr_in src{};
        socklen_t len = sizeof src;
        ssize_t n =
            recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len);
        if (n < 0) return false;
        // Assigning with the length keeps zero bytes inside the datagram, such as the one that
        // ends a keepalive. An empty datagram gives true and an empty string.
        data->assign(buf, static_cast<size_t>(n));
        if (from) *from = src;
        return true;
    }
    void send_to(const std::string &data, const sockaddr_in &to) const {
        (void)sendto(fd.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to);
    }
};

// Expects network byte order, as in s_addr.
inline std::string address_text(uint32_t address) {
    in_addr a{};
    a.s_addr = address;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// ---------------------------------------------------------------- DNS messages

inline std::string dns_query(const char *name, uint16_t id) {
    unsigned char *buf = nullptr;
    int len = 0;
    // The arguments ask for an Internet class A record with recursion desired. A name that c-ares
    // cannot encode gives an empty string.
    if (ares_mkquery(name, 1, 1, id, 1, &buf, &len) != ARES_SUCCESS) return {};
    // c-ares allocated the buffer, so the owner releases it through that library once the returned
    // string has copied the bytes.
    ares_buffer_ptr owner(buf);
    return std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(len));
}

// An answer to the query for name with one A record.
inline std::string dns_reply(const char *name, uint16_t id, const char *address) {
    std::string m = dns_query(name, id);
    // A DNS header has 12 bytes. The empty result of a failed query goes back unchanged, since the
    // writes below would be out of range.
    if (m.size() < 12) return m;
    m[2] = static_cast<char>(0x81); // QR, RD
    m[3] = static_cast<char>(0x80); // RA
    m[7] = 1;                       // ANCOUNT
    const unsigned char answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4};
    m.append(reinterpret_cast<const char *>(answer), sizeof answer);
    in_addr a{};
    inet_pton(AF_INET, address, &a);
    // inet_pton stores network order, so the bytes can be appended as they lie in memory.
    m.append(reinterpret_cast<const char *>(&a), 4);
    return m;
}

inline uint16_t dns_id(const std::string &m) {
    if (m.size() < 2) return 0;
    // The id comes first, high byte first: 0x12 and 0x34 give 0x1234. Without the casts a byte
    // from 0x80 up could be sign-extended and spoil the result. A message too short gives 0, which
    // is also a possible id.
    return static_cast<uint16_t>((static_cast<unsigned char>(m[0]) << 8) |
                                 static_cast<unsigned char>(m[1]));
}

// ---------------------------------------------------------------- dnsmasq

inline std::string find_dnsmasq() {
    for (const char *dir : {"/usr/sbin", "/sbin", "/usr/bin", "/usr/local/sbin"}) {
        std::string p = std::string(dir) + "/dnsmasq";
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return {};
}

// A dnsmasq answering for example.test (127.0.0.9), alias.test (a CNAME of
// target.test, 127.0.0.11) and refusing every other name, on 127.0.0.1 and
// a free port. Stopped by its PID.
class dnsmasq_server {
  public:
    // Another process can take the free port before dnsmasq binds it, so up to five ports are
    // tried. stop() sets pid_ back to -1 after a failure, which lets the loop go on. The directory
    // must outlive the server, which keeps its PID file and log there.
    bool start(const temp_dir &dir) {
        std::string bin = find_dnsmasq();
        if (bin.empty()) return false;
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
            const int p = fxtest::free_udp_port();
            if (p <= 0) continue;
            if (spawn(bin, dir, p) && wait_ready(p))
                port_ = p;
            else
                stop();
        }
        return pid_ > 0;
    }
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            // Waiting reaps the child so that no zombie stays behind. With pid_ back at -1 a
            // second call does nothing, so the destructor may follow an explicit stop().
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    ~dnsmasq_server() { stop(); }
    int port() const { return port_; }

  private:
    bool spawn(const std::string &bin, const temp_dir &dir, int p) {
        // Staying in the foreground makes the spawned PID the server's own. The empty
        // configuration and the options against resolv.conf and hosts keep the machine's settings
        // out of the answers.
        std::vector<std::string> args = {
            bin,
            "--no-daemon",
            "--conf-file=/dev/null",
            "--port=" + std::to_string(p),
            "--listen-address=127.0.0.1",
            "--bind-interfaces",
            "--no-resolv",
            "--no-hosts",
            "--address=/example.test/127.0.0.9",
            "--host-record=target.test,127.0.0.11",
            "--cname=alias.test,target.test",
            "--pid-file=" + (dir.path / "dnsmasq.pid").string(),
            "--log-facility=" + (dir.path / "dnsmasq.log").string(),
            "--log-queries",
        };
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns the error number itself. Success says only that a process exists;
        // wait_ready finds out whether it serves the port.
        if (rc != 0) return false;
        pid_ = pid;
        return true;
    }
    // Asks until dnsmasq answers (about 10 s at most) or has ended.
    bool wait_ready(int p) {
        udp_peer client;
        sockaddr_in server = loopback("127.0.0.1", p);
        for (int i = 0; i < 50; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The child has been reaped here, so its PID may be given to another process;
                // forgetting it keeps stop() from signalling a stranger.
                pid_ = -1;
                return false;
            }
            // The query is sent again each round because one sent before dnsmasq has bound its
            // port is lost. The name falls under example.test, which the server answers itself.
            client.send_to(dns_query("ready.example.test", 1), server);
            std::string reply;
            if (client.receive(&reply, nullptr, 200)) return true;
        }
        return false;
    }
    pid_t pid_ = -1;
    int port_ = 0;
};

// ---------------------------------------------------------------- loop

// Runs resolver and socket passes until done() or timeout_ms passed.
inline bool pump(klist *registry, resolver *r, const std::function<bool()> &done,
                 int timeout_ms = 5000) {
    // done is called before each pass and once more after the deadline, so an event from the last
    // pass still counts. It should not block, as it holds up the loop. A null resolver is skipped.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        if (r) resolver_run(r);
        ksock_run(registry, 20);
    }
    return done();
}

// Send callback of a test socket: writes the oldest queued datagram.
inline int test_sock_send(ksock *s) {
    // Popping hands the buffer to this callback, which therefore destroys it, whether or not the
    // send worked. One call writes one datagram, and an empty queue is not an error.
    auto *b = static_cast<send_buf *>(klist_pop(&s->send_queue));
    if (!b) return 0;
    (void)sendto(s->fd, b->data, static_cast<size_t>(b->length), 0, b->address,
                 static_cast<socklen_t>(b->address_length));
    send_buf_destroy(b);
    return 0;
}
inline int test_sock_ignore(ksock *) {
    return 0;
}

} // namespace net_test
