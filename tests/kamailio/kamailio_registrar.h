// Kamailio as a registrar for the wire tests: the configuration and user
// tables of tests/kamailio copied into a directory of the test's, a free
// loopback port, the process in its own group, readiness by an answered
// OPTIONS, and its contact table read with kamcmd.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../common/udp_peers.h"

namespace kamtest {

inline constexpr const char *KAMAILIO = "/usr/sbin/kamailio";
inline constexpr const char *KAMCMD = "/usr/sbin/kamcmd";

inline bool kamailio_installed() {
    return access(KAMAILIO, X_OK) == 0 && access(KAMCMD, X_OK) == 0;
}

// A loopback UDP socket on a kernel-chosen port; -1 on failure.
inline int bound_udp(sockaddr_in *bound) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *bound = a;
    return fd;
}

using fxtest::free_udp_port;

inline std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A bounded pause between two looks at something that takes its time.
inline void short_wait(int ms) {
    pollfd none{-1, 0, 0};
    (void)poll(&none, 1, ms);
}

struct registrar {
    std::string dir; // its configuration, tables, control socket and log
    int port = -1;   // its UDP port on 127.0.0.1
    pid_t pid = -1;
    std::string also_listen;  // another address it listens on (same port), set before start
    bool force_rport = false; // answer to the source port, not the Via's (a relay in between)
    int min_expires = 0; // when above 0, the shortest expiry granted (else 20 s), set before start

    registrar() = default;
    registrar(const registrar &) = delete;
    registrar &operator=(const registrar &) = delete;
    ~registrar() {
        stop();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // Prepares dir (created) from the files in source (tests/kamailio) and
    // starts the registrar; true once it answers.
    bool start(const std::string &source, const std::string &work_dir) {
        namespace fs = std::filesystem;
        dir = work_dir;
        fs::create_directories(dir + "/db");
        for (const char *table : {"subscriber", "version"})
            fs::copy_file(source + "/db/" + table, dir + "/db/" + table,
                          fs::copy_options::overwrite_existing);
        port = free_udp_port();
        if (port <= 0) return false;
        std::string text = read_text(source + "/registrar.cfg");
        const std::pair<std::string, std::string> fills[] = {{"@PORT@", std::to_string(port)},
                                                             {"@DIR@", dir}};
        for (const auto &[key, value] : fills)
            for (size_t at; (at = text.find(key)) != std::string::npos;)
                text.replace(at, key.size(), value);
        if (!also_listen.empty())
            text.replace(text.find("listen="), 0,
                         "listen=udp:" + also_listen + ":" + std::to_string(port) + "\n");
        if (min_expires > 0) {
            const std::string was = "\"min_expires\", 20";
            text.replace(text.find(was), was.size(),
                         "\"min_expires\", " + std::to_string(min_expires));
        }
        if (force_rport) text.replace(text.find("request_route {") + 16, 0, "\tforce_rport();\n");
        std::ofstream(dir + "/registrar.cfg") << text;
        return restart();
    }

    // Starts it again on the same port (after stop).
    bool restart() {
        const std::string cfg = dir + "/registrar.cfg";
        const std::string log = dir + "/log";
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            setpgid(0, 0);
            if (FILE *out = std::fopen(log.c_str(), "a")) {
                dup2(fileno(out), STDOUT_FILENO);
                dup2(fileno(out), STDERR_FILENO);
            }
            execl(KAMAILIO, "kamailio", "-DD", "-E", "-f", cfg.c_str(), "-m", "16", "-M", "4", "-w",
                  dir.c_str(), "-Y", dir.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return wait_ready();
    }

    bool running() {
        if (pid <= 0) return false;
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        return true;
    }

    void stop() {
        if (pid <= 0) return;
        (void)kill(-pid, SIGTERM);
        for (int i = 0; i < 250 && running(); ++i)
            short_wait(20);
        if (pid > 0) {
            (void)kill(-pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    sockaddr_in address() const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }
    std::string host_port() const { return "127.0.0.1:" + std::to_string(port); }

    // Its contact table (kamcmd ul.dump).
    std::string ul_dump() const {
        const std::string cmd =
            std::string(KAMCMD) + " -s unix:" + dir + "/kamailio_ctl ul.dump 2>&1";
        std::string out;
        if (FILE *f = popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                out.append(buf, n);
            pclose(f);
        }
        return out;
    }

    std::string log() const { return read_text(dir + "/log"); }

  private:
    // Sends OPTIONS until one is answered 200, for up to 30 s (Kamailio
    // loads its modules and starts its children first).
    bool wait_ready() {
        sockaddr_in probe_addr{};
        int probe = bound_udp(&probe_addr);
        if (probe < 0) return false;
        const std::string here = "127.0.0.1:" + std::to_string(ntohs(probe_addr.sin_port));
        const sockaddr_in to = address();
        bool ready = false;
        for (int attempt = 0; attempt < 300 && !ready && running(); ++attempt) {
            const std::string n = std::to_string(attempt);
            const std::string options =
                "OPTIONS sip:" + host_port() + " SIP/2.0\r\nVia: SIP/2.0/UDP " + here +
                ";branch=z9hG4bK-probe" + n + "\r\nFrom: <sip:probe@" + here +
                ">;tag=p\r\nTo: <sip:" + host_port() + ">\r\nCall-ID: probe" + n +
                "\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 5\r\n"
                "Content-Length: 0\r\n\r\n";
            (void)sendto(probe, options.data(), options.size(), 0,
                         reinterpret_cast<const sockaddr *>(&to), sizeof to);
            pollfd p{probe, POLLIN, 0};
            char buf[2048];
            if (poll(&p, 1, 100) > 0) {
                ssize_t got = recv(probe, buf, sizeof buf, 0);
                ready = got > 11 && std::string(buf, 11) == "SIP/2.0 200";
            }
        }
        close(probe);
        return ready;
    }
};

} // namespace kamtest
