// Debian's SOCKS 5 server (danted) for the wire tests: UDP ASSOCIATE with
// user name and password, on a loopback port of the kernel's choosing, its
// log (every datagram it carries, both ways) in the test's directory.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "../kamailio/kamailio_registrar.h"

namespace relaytest {

inline constexpr const char *DANTED = "/usr/sbin/danted";
inline constexpr const char *RELAY_USER = "fxrelay";
inline constexpr const char *RELAY_PASSWORD = "relaysecret";
// crypt(3) SHA-512 of RELAY_PASSWORD, for the relay user's shadow entry.
inline constexpr const char *RELAY_PASSWORD_HASH =
    "$6$tJLp51LRYz22m1gD$XSKpTv0rl.VBJaz7y7UYvJt3YMTaI."
    "w1GVR5DeKr.T8YJLT8wZqdKJ4JEnAnZhfCqduNshFaxT8"
    "FA7.Hxa4Xk1";

inline int free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// danted on a loopback port, checking logins against a passwd and shadow of
// its own (bind-mounted over the system's in a private mount namespace).
struct dante {
    pid_t pid = -1;
    int port = -1;
    std::string dir;

    ~dante() { stop(); }
    // Started on a free port; another process that takes the port first
    // makes danted exit, and it starts again on another.
    bool start(const std::string &work) {
        dir = work;
        (void)!std::system(
            ("cp /etc/passwd '" + dir + "/passwd' && cp /etc/shadow '" + dir + "/shadow'").c_str());
        std::ofstream(dir + "/passwd", std::ios::app)
            << RELAY_USER << ":x:4242:4242::/nonexistent:/usr/sbin/nologin\n";
        std::ofstream(dir + "/shadow", std::ios::app)
            << RELAY_USER << ":" << RELAY_PASSWORD_HASH << ":19000:0:99999:7:::\n";
        for (int attempt = 0; attempt < 5; ++attempt)
            if (start_on(free_tcp_port())) return true;
        return false;
    }
    bool start_on(int on_port) {
        port = on_port;
        std::remove((dir + "/danted.log").c_str());
        std::ofstream(dir + "/danted.conf")
            << "logoutput: " << dir << "/danted.log\n"
            << "internal: 127.0.0.1 port = " << port << "\n"
            << "external: 127.0.0.1\n"
            << "socksmethod: username\n"
            << "clientmethod: none\n"
            << "user.privileged: root\n"
            << "user.unprivileged: nobody\n"
            << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect iooperation\n"
            << "  command: udpassociate }\n"
            << "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 log: connect iooperation\n"
            << "  command: udpreply }\n";
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            setpgid(0, 0);
            if (FILE *out = std::fopen((dir + "/out").c_str(), "w")) {
                dup2(fileno(out), STDOUT_FILENO);
                dup2(fileno(out), STDERR_FILENO);
            }
            const std::string script =
                "mount --bind '" + dir + "/passwd' /etc/passwd && mount --bind '" + dir +
                "/shadow' /etc/shadow && exec " + DANTED + " -f '" + dir + "/danted.conf'";
            execlp("unshare", "unshare", "-m", "--propagation", "private", "sh", "-c",
                   script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Ready once its log says it runs and it accepts connections: a
        // listener there while danted has ended is someone else's.
        for (int i = 0; i < 500; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            if (log().find("running") != std::string::npos) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(static_cast<uint16_t>(port));
                const bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
                close(fd);
                if (up && waitpid(pid, nullptr, WNOHANG) == 0) return true;
            }
            kamtest::short_wait(20);
        }
        stop();
        return false;
    }
    void stop() {
        if (pid <= 0) return;
        (void)kill(-pid, SIGTERM);
        for (int i = 0; i < 150; ++i) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            kamtest::short_wait(20);
        }
        if (pid > 0) {
            (void)kill(-pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    std::string log() const { return kamtest::read_text(dir + "/danted.log"); }
    // Waits until its log holds text; false after timeout_ms.
    bool logged(const std::string &text, int timeout_ms) const {
        for (int waited = 0; waited < timeout_ms; waited += 50) {
            if (log().find(text) != std::string::npos) return true;
            kamtest::short_wait(50);
        }
        return false;
    }
};

} // namespace relaytest
