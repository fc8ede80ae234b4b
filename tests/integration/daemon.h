// Starting the real daemon (and the stand-in tools) for wire tests: each test
// gets its own directory, which the daemon sees as its /tmp (a private mount
// namespace), so daemons run side by side without sharing fixed paths.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "../common/ports.h"
#include "../common/secret_check.h"

namespace itest {

// A fresh directory removed at the end of the test (kept, and named on
// standard error, when FXSIPD_KEEP_TEST_DIRS is set: the whole logs).
struct temp_dir {
    std::string path;
    temp_dir() {
        char tmpl[] = "/tmp/fxsipd-test.XXXXXX";
        const char *p = mkdtemp(tmpl);
        if (p) path = p;
    }
    ~temp_dir() {
        if (path.empty()) return;
        if (std::getenv("FXSIPD_KEEP_TEST_DIRS"))
            std::fprintf(stderr, "kept %s\n", path.c_str());
        else
            (void)!std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

inline long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Removes the colour escapes of the diagnostic format.
inline std::string plain(const std::string &s) {
    static const std::regex esc("\033\\[[0-9;]*m");
    return std::regex_replace(s, esc, "");
}

// Empty when a child can be given a private /tmp here (a mount namespace:
// as root directly, otherwise inside an unprivileged user namespace), else
// why it cannot. Asked once.
inline const std::string &private_tmp_unavailable() {
    static const std::string why = [] {
        const char *probe = geteuid() == 0 ? "unshare -m --propagation private true 2>/dev/null"
                                           : "unshare -r -m --propagation private true 2>/dev/null";
        if (std::system(probe) == 0) return std::string();
        return std::string(geteuid() == 0
                               ? "no private mount namespace can be made here (unshare -m "
                                 "failed), which the daemon's fixed /tmp paths need"
                               : "not root and the kernel allows no unprivileged user "
                                 "namespace (unshare -r -m failed), which the daemon's fixed "
                                 "/tmp paths need");
    }();
    return why;
}

// Skips the test when no private /tmp can be made (see above).
#define SKIP_WITHOUT_PRIVATE_TMP()                                                                 \
    do {                                                                                           \
        if (const std::string &why = ::itest::private_tmp_unavailable(); !why.empty())             \
            GTEST_SKIP() << why;                                                                   \
    } while (0)

// In a forked child before it execs: in (or /dev/null when in is below 0)
// as its standard input, the file at log as its standard output and error.
// Right also when the test process runs with one of the three closed (no
// standard input in CI), where open and pipe hand out those numbers.
inline void child_stdio(int in, const std::string &log) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0) in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Above 2 first, so that no dup2 below overwrites the other one.
    if (out >= 0 && out <= 2) out = fcntl(out, F_DUPFD_CLOEXEC, 3);
    if (in >= 0 && in <= 2) in = fcntl(in, F_DUPFD_CLOEXEC, 3);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
}

// The daemon's options whose argument is a password or key.
inline bool secret_option(const std::string &option) {
    static const char *const options[] = {"-p",   "--p1",           "--p2",     "--p3",
                                          "--p4", "--relay-passwd", "--rc4-key"};
    for (const char *o : options)
        if (option == o) return true;
    return false;
}

// Configuration keys (store or environment) whose value is a password or key.
inline bool secret_key(const std::string &key) {
    return key.find("PASSWD") != std::string::npos || key == "FAST_CRYPT_KEY";
}

// The values of the secret keys in the KEY=VALUE lines of text.
inline void add_secret_keys(const std::string &text, std::vector<std::string> *out) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && secret_key(line.substr(0, eq)) && eq + 1 < line.size())
            out->push_back(line.substr(eq + 1));
    }
}

// Whether argv runs the daemon (perhaps behind a wrapper such as nsenter).
inline bool runs_daemon(const std::vector<std::string> &argv) {
    for (const std::string &a : argv) {
        const size_t slash = a.rfind('/');
        if ((slash == std::string::npos ? a : a.substr(slash + 1)) == "fxsipd") return true;
    }
    return false;
}

// A child process whose standard error goes to a file. When it is the
// daemon, its log is checked when it is stopped (at the latest when the
// test ends): no password or key it was given (options, environment,
// configuration store) and no Authorization or Proxy-Authorization value
// may be in it (common/secret_check.h); a leak fails the test.
struct process {
    pid_t pid = -1;
    std::string log_path;
    int status = -1;
    bool daemon = false;              // the daemon: its log is checked
    std::vector<std::string> secrets; // what it was given
    std::string store_path;           // its configuration store, as the test sees it
    bool checked = true;              // its log is checked (or not one to check)

    process() = default;
    process(const process &) = delete;
    process &operator=(const process &) = delete;
    ~process() { stop(); }

    // Fails the test when the daemon's log shows a secret or a credentials
    // value; once per run.
    void check_log() {
        if (checked) return;
        checked = true;
        std::vector<std::string> all = secrets;
        if (!store_path.empty()) add_secret_keys(read_file(store_path), &all);
        const std::string log = read_file(log_path);
        if (const std::string leaks = fxtest::leaking_lines(log, all); !leaks.empty())
            ADD_FAILURE() << "the daemon's log " << log_path << " leaks:\n" << leaks;
    }

    // Runs argv; with private_tmp the child sees dir as its /tmp.
    bool start(const std::vector<std::string> &argv, const std::string &log,
               const std::string &private_tmp = "", const std::vector<std::string> &env = {}) {
        check_log(); // of the run before
        daemon = runs_daemon(argv);
        checked = !daemon;
        secrets.clear();
        store_path.clear();
        if (daemon) {
            for (size_t i = 0; i < argv.size(); ++i) {
                if (secret_option(argv[i]) && i + 1 < argv.size()) secrets.push_back(argv[i + 1]);
                const size_t eq = argv[i].find('=');
                if (argv[i].rfind("--", 0) == 0 && eq != std::string::npos &&
                    secret_option(argv[i].substr(0, eq)))
                    secrets.push_back(argv[i].substr(eq + 1));
            }
            for (const std::string &e : env) {
                add_secret_keys(e, &secrets);
                if (e.rfind("FXSIPD_SYSCFG=", 0) == 0) {
                    store_path = e.substr(14);
                    if (!private_tmp.empty() && store_path.rfind("/tmp/", 0) == 0)
                        store_path = private_tmp + store_path.substr(4);
                }
            }
        }
        log_path = log;
        std::vector<std::string> args;
        if (!private_tmp.empty()) {
            // The program is opened before the mount: it may itself live
            // below /tmp (a checkout there), which the mount then hides.
            // Without root the namespace comes with a user namespace of its
            // own, in which the test's user is root.
            args = {"unshare", "-m", "--propagation", "private"};
            if (geteuid() != 0) args.insert(args.begin() + 1, "-r");
            args.insert(args.end(),
                        {"sh", "-c",
                         "p=$(command -v \"$1\") && exec 3<\"$p\" && mount --bind \"$0\" /tmp && "
                         "shift && exec /proc/self/fd/3 \"$@\"",
                         private_tmp});
        }
        const size_t wrapped = args.size();
        args.insert(args.end(), argv.begin(), argv.end());
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            child_stdio(-1, log);
            // A program named further on (after a prefix such as ip netns
            // exec) is opened here for the same reason and passed by its
            // descriptor, which every process on the way inherits.
            for (size_t i = wrapped + 1; !private_tmp.empty() && i < args.size(); ++i) {
                struct stat st {};
                if (args[i].rfind("/tmp/", 0) != 0 || stat(args[i].c_str(), &st) != 0 ||
                    !S_ISREG(st.st_mode) || access(args[i].c_str(), X_OK) != 0)
                    continue;
                const int fd = open(args[i].c_str(), O_RDONLY);
                if (fd >= 0) args[i] = "/proc/self/fd/" + std::to_string(fd);
            }
            for (const auto &e : env)
                putenv(strdup(e.c_str()));
            std::vector<char *> cargs;
            for (auto &a : args)
                cargs.push_back(const_cast<char *>(a.c_str()));
            cargs.push_back(nullptr);
            execvp(cargs[0], cargs.data());
            _exit(127);
        }
        return true;
    }

    std::string output() const { return plain(read_file(log_path)); }

    // Waits until the output matches pattern; false after timeout_ms.
    bool wait_for(const std::string &pattern, int timeout_ms = 10000) const {
        const std::regex re(pattern);
        const long end = now_ms() + timeout_ms;
        do {
            if (std::regex_search(output(), re)) return true;
            usleep(20000);
        } while (now_ms() < end);
        return false;
    }

    // Waits for the child to end by itself; its exit status, or -1 on timeout.
    int wait_exit(int timeout_ms = 10000) {
        const long end = now_ms() + timeout_ms;
        while (pid > 0) {
            int st = 0;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                pid = -1;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status;
            }
            if (now_ms() >= end) return -1;
            usleep(20000);
        }
        return status;
    }

    bool running() {
        if (pid <= 0) return false;
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return false;
        }
        return true;
    }

    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            if (wait_exit(3000) < 0) {
                kill(pid, SIGKILL);
                wait_exit(3000);
            }
        }
        check_log();
    }
};

// Waits until p holds every one of ports (UDP, on 127.0.0.1 or the
// wildcard address): a peer such as SIPp that binds them at its start is
// ready then. False when it ends first or after timeout_ms.
inline bool holds_udp_ports(process &p, const std::vector<int> &ports, int timeout_ms = 20000) {
    const long end = now_ms() + timeout_ms;
    while (p.running() && now_ms() < end) {
        bool all = true;
        for (int port : ports)
            all = all && fxtest::udp_port_taken(port);
        if (all) return true;
        usleep(20000);
    }
    return false;
}

// A unix datagram socket bound at path, standing in for a UI process.
struct ui_peer {
    int fd = -1;
    std::string path;
    explicit ui_peer(const std::string &p) : path(p) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
        unlink(p.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~ui_peer() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
    // The next datagram, or nullopt-like empty with ok=false after timeout.
    bool recv(std::string &out, int timeout_ms = 5000) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) return false;
        out.assign(buf, static_cast<size_t>(n));
        return true;
    }
    bool send_to(const std::string &dest, const std::string &text) const {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", dest.c_str());
        return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&a),
                      sizeof a) == static_cast<ssize_t>(text.size());
    }
    // Receives until a datagram matches pattern; all received texts in seen.
    bool expect(const std::string &pattern, std::vector<std::string> *seen = nullptr,
                int timeout_ms = 5000) const {
        const std::regex re(pattern);
        const long end = now_ms() + timeout_ms;
        std::string d;
        while (now_ms() < end) {
            if (!recv(d, static_cast<int>(end - now_ms()))) break;
            if (seen) seen->push_back(d);
            if (std::regex_search(d, re)) return true;
        }
        return false;
    }
};

// A unix stream listener at path, standing in for a media process that
// accepts and stays silent (enough for start-up probing).
struct stream_listener {
    int fd = -1;
    std::string path;
    explicit stream_listener(const std::string &p) : path(p) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
        unlink(p.c_str());
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~stream_listener() {
        if (fd >= 0) close(fd);
        unlink(path.c_str());
    }
};

} // namespace itest
