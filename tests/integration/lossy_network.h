// A network of the test's own that loses datagrams: the test process moves
// into a new network namespace (inside an unprivileged user namespace when
// it is not root), brings its loopback up, and nftables drops a share of
// the UDP datagrams to chosen ports at random. Everything the test starts
// afterwards (the daemon, SIPp, Kamailio) lives there; unix sockets (the UI
// and media links) do not pass through the loss.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
#include <regex>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace itest {

inline bool write_proc(const std::string &path, const std::string &text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// The output of a shell command (standard error too); *status its exit status.
inline std::string command_output(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *f = popen((cmd + " 2>&1").c_str(), "r");
    if (!f) {
        if (status) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    const int st = pclose(f);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

struct lossy_network {
    static constexpr const char *NFT = "/usr/sbin/nft";

    // Empty once the process is in its own network namespace with the
    // loopback up, else why not (the test then skips).
    std::string unavailable;

    lossy_network() { unavailable = enter(); }

    // Drops percent of the UDP datagrams to any of ports, counting them;
    // an error text, empty on success. They are dropped on their way in:
    // dropped on the way out, the sender's send would fail (EPERM), which
    // no network does.
    std::string lose(int percent, const std::vector<int> &ports) {
        std::string set;
        for (int p : ports)
            set += (set.empty() ? "" : ", ") + std::to_string(p);
        std::ostringstream rules;
        rules << "table inet fxloss {\n"
              << "  counter seen {}\n  counter dropped {}\n"
              << "  chain in {\n    type filter hook input priority 0; policy accept;\n"
              << "    udp dport { " << set << " } counter name seen\n"
              << "    udp dport { " << set << " } numgen random mod 100 < " << percent
              << " counter name dropped drop\n  }\n}\n";
        char path[] = "/tmp/fxsipd-loss.XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) return "no file for the rules";
        const std::string text = rules.str();
        const bool written =
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        int status = -1;
        const std::string out =
            written ? command_output(std::string(NFT) + " -f " + path, &status) : "not written";
        unlink(path);
        return status == 0 ? std::string() : "nft: " + out + "\n" + text;
    }

    // Ends the loss (the datagrams flow freely again).
    void stop_losing() { (void)command_output(std::string(NFT) + " delete table inet fxloss"); }

    // The packets the loss rules saw and dropped so far; -1 when unknown.
    void counts(long *seen, long *dropped) const {
        const std::string out =
            command_output(std::string(NFT) + " list counters table inet fxloss");
        *seen = counter(out, "seen");
        *dropped = counter(out, "dropped");
    }

  private:
    static long counter(const std::string &text, const std::string &name) {
        const std::regex re("counter " + name + " \\{[^}]*packets ([0-9]+)");
        std::smatch m;
        return std::regex_search(text, m, re) ? std::stol(m[1]) : -1;
    }

    static std::string enter() {
        if (access(NFT, X_OK) != 0) return "nft is not installed";
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (uid != 0) {
            // A user namespace in which the test's user is root, so that
            // the network namespace and nftables are the test's to make.
            if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
                return "the kernel allows no unprivileged user and network namespace here";
            if (!write_proc("/proc/self/setgroups", "deny") ||
                !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                return "the user namespace's identity maps could not be written";
        } else if (unshare(CLONE_NEWNET) != 0) {
            return "no network namespace can be made here";
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
        const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                        (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
        if (fd >= 0) close(fd);
        if (!up) return "the new network namespace's loopback cannot be brought up";
        int status = -1;
        const std::string out =
            command_output(std::string(NFT) + " add table inet fxprobe && " + NFT +
                               " 'add chain inet fxprobe c { type filter hook output priority 0; "
                               "}' && " +
                               NFT +
                               " add rule inet fxprobe c udp dport 9 numgen random mod 100 '<' 1 "
                               "drop && " +
                               NFT + " delete table inet fxprobe",
                           &status);
        if (status != 0) return "nftables cannot filter in the test's namespace: " + out;
        return {};
    }
};

} // namespace itest
