// A hostile flood at the real daemon's SIP port while it keeps its account
// registered at Kamailio with a 20 s expiry (a refresh every 10 s): garbage,
// truncated and oversized SIP, requests from unknown peers, answers that
// match nothing, the messages the spam filter targets and 64 KB datagrams
// built to make the spam pattern's regexec run for seconds, with the spam
// filter off and on. The refreshes go on during the flood and after it,
// the daemon answers an OPTIONS after it, and its resident memory stays
// flat.
//
// The CI form is short and slow enough for a 2-core machine under the
// sanitizers; FXSIPD_LONG=1 floods at 20 000 datagrams a second for 12 s.
// Each run prints its figures (rate, drops, refreshes, memory, CPU).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../kamailio/kamailio_registrar.h"
#include "line_rig.h"

namespace {

using itest::now_ms;
using itest::process;
using itest::temp_dir;
using itest::ui_peer;

#ifdef __SANITIZE_ADDRESS__
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

bool long_run() {
    const char *v = std::getenv("FXSIPD_LONG");
    return v && std::string(v) == "1";
}

// How hard and how long: the full form by hand, a gentler one in CI.
struct flood_plan {
    int rate;          // datagrams a second
    int seconds;       // of flood
    long rss_slack;    // kB the resident memory may grow after the warm-up
    int min_refreshes; // registrations during the flood (one is due every 10 s)
};

flood_plan plan() {
    // At the full rate the daemon cannot read every datagram: the kernel
    // drops most of them, the registrar's answers among them, and a refresh
    // goes through on one of its retransmissions.
    if (long_run()) return {20000, 12, SANITIZED ? 65536 : 8192, 1};
    // Rates the daemon keeps up with: every refresh is on time.
    if (SANITIZED) return {400, 12, 65536, 1};
    return {1000, 12, 8192, 1};
}

// A loopback UDP socket on a kernel-chosen port.
struct udp_socket {
    int fd = -1;
    int port = -1;
    udp_socket() {
        sockaddr_in a{};
        fd = kamtest::bound_udp(&a);
        if (fd >= 0) port = ntohs(a.sin_port);
        int big = 1 << 20;
        if (fd >= 0) (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    ~udp_socket() {
        if (fd >= 0) close(fd);
    }
    bool send_to(int to_port, const std::string &data) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(to_port));
        return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to),
                      sizeof to) == static_cast<ssize_t>(data.size());
    }
    // The first datagram within timeout_ms that begins with prefix.
    bool receive(const std::string &prefix, int timeout_ms) const {
        const long end = now_ms() + timeout_ms;
        char buf[65536];
        while (now_ms() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(end - now_ms())) <= 0) return false;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0 && std::string(buf, static_cast<size_t>(n)).rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    }
};

// The flood's datagrams. Every address in them is 127.0.0.1 (answers go
// back to the sender, which never reads them), and no host is a name, so
// nothing the daemon does with them leaves the loopback.
class flood_mix {
  public:
    flood_mix(int sender_port, int daemon_port)
        : here_("127.0.0.1:" + std::to_string(sender_port)),
          there_("127.0.0.1:" + std::to_string(daemon_port)), rng_(20261225) {
        for (int i = 0; i < 32; ++i) {
            std::string g(1 + rng_() % 1400, '\0');
            for (char &c : g)
                c = static_cast<char>(rng_());
            garbage_.push_back(g);
        }
        big_garbage_.resize(65507);
        for (char &c : big_garbage_)
            c = static_cast<char>(rng_());
        auto repeated = [](const std::string &unit, size_t bytes) {
            std::string t;
            while (t.size() + unit.size() <= bytes)
                t += unit;
            return t;
        };
        // regexec over the whole datagram tries each "bye" or "cancel" and
        // runs on to the end from there: seconds for each of these.
        regex_killers_ = {repeated("bye", 65507), repeated("cancel", 65507),
                          repeated("BYE sip:1@x SIP/2.0\r\nUser-Agent: RTC/1.\r\n", 65507)};
        // One header line of 60 KB, and as many header lines as fit.
        long_header_ = std::string(60000, 'x');
        header_bomb_ = repeated("X-A: 1\r\n", 60000);
    }

    // The datagram number n of the flood.
    std::string next(long n) {
        const std::string id = std::to_string(n);
        switch (n % 50) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
            return garbage_[rng_() % garbage_.size()];
        case 8:
        case 9:
        case 10: {
            const std::string m = request("INVITE", "1001", id, sdp());
            return m.substr(0, 1 + rng_() % (m.size() - 1));
        }
        case 11:
            return request("OPTIONS", "1001", id, "", "Subject: " + long_header_ + "\r\n");
        case 12:
            return request("OPTIONS", "1001", id, "", header_bomb_);
        case 13:
            return big_garbage_;
        case 14:
            return regex_killers_[(n / 50) % regex_killers_.size()];
        case 15:
        case 16:
            return request("OPTIONS", "1001", id);
        case 17:
        case 18:
            return request("OPTIONS", "9" + id, id);
        case 19:
        case 20:
            return request("INVITE", "9" + id, id, sdp());
        case 21:
            // Rings the line (the first few; then the line is busy).
            return request("INVITE", "1001", id, sdp());
        case 22:
            return request("REGISTER", "1001", id);
        case 23:
            return request("MESSAGE", "1001", id, "flood " + id, "Content-Type: text/plain\r\n");
        case 24:
            return request("BYE", "1001", id, "", "", "t" + id);
        case 25:
            return request("CANCEL", "1001", id);
        case 26:
            return request("ACK", "1001", id, "", "", "t" + id);
        case 27:
            return request("SUBSCRIBE", "1001", id, "", "Event: message-summary\r\n");
        case 28:
            return request("NOTIFY", "1001", id, "", "Event: message-summary\r\n");
        case 29:
            return request("INFO", "1001", id, "", "", "t" + id);
        case 30:
        case 31:
        case 32:
        case 33:
            return response(n % 4 == 0   ? "200 OK"
                            : n % 4 == 1 ? "180 Ringing"
                            : n % 4 == 2 ? "401 Unauthorized"
                                         : "486 Busy Here",
                            n % 2 ? "INVITE" : "REGISTER", id);
        case 34:
            return response("486 Do  Not Disturb", "INVITE", id,
                            "User-Agent: RTC/1.2.4949\r\nServer: SJLabs-SJPhone/1.0\r\n");
        case 35:
            return request("CANCEL", "1001", id, "",
                           "User-Agent: RTC/1.2.4949\r\nServer: SJLabs-SJPhone/1.0\r\n");
        case 36:
            return request("BYE", "1001", id, "", "User-Agent: RTC/1.2.4949\r\n", "t" + id);
        case 37:
            return "\r\n\r\n";
        case 38:
            return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP " + here_ + "\r\n\r\n";
        case 39:
            return "INVITE sip:1001@" + there_ + " SIP/2.0\r\n\r\n";
        default:
            return garbage_[rng_() % garbage_.size()].substr(0, 64) + "\r\nCSeq: 1 INVITE\r\n";
        }
    }

  private:
    std::string here_, there_;
    std::mt19937 rng_;
    std::vector<std::string> garbage_, regex_killers_;
    std::string big_garbage_, long_header_, header_bomb_;

    static std::string sdp() {
        return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
               "m=audio 9 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\n";
    }

    std::string request(const std::string &method, const std::string &user, const std::string &id,
                        const std::string &body = "", const std::string &extra = "",
                        const std::string &to_tag = "") const {
        std::string m =
            method + " sip:" + user + "@" + there_ + " SIP/2.0\r\n" + "Via: SIP/2.0/UDP " + here_ +
            ";branch=z9hG4bK-f" + id + ";rport\r\n" + "From: <sip:scanner" + id + "@" + here_ +
            ">;tag=f" + id + "\r\n" + "To: <sip:" + user + "@" + there_ + ">" +
            (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n" + "Call-ID: flood-" + id +
            "@127.0.0.1\r\n" + "CSeq: 1 " + method + "\r\n" + "Contact: <sip:scanner@" + here_ +
            ">\r\n" + "Max-Forwards: 70\r\n" + "User-Agent: friendly-scanner\r\n" + extra;
        if (!body.empty() && extra.find("Content-Type") == std::string::npos)
            m += "Content-Type: application/sdp\r\n";
        return m + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    std::string response(const std::string &status, const std::string &method,
                         const std::string &id, const std::string &extra = "") const {
        return "SIP/2.0 " + status + "\r\nVia: SIP/2.0/UDP " + there_ + ";branch=z9hG4bK-r" + id +
               "\r\nFrom: <sip:1001@" + there_ + ">;tag=r" + id + "\r\nTo: <sip:x@" + here_ +
               ">;tag=x" + id + "\r\nCall-ID: stray-" + id + "@127.0.0.1\r\nCSeq: 1 " + method +
               "\r\n" + extra + "Content-Length: 0\r\n\r\n";
    }
};

// Figures of the daemon's process from /proc.
long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// User and system CPU time so far, in ms.
long cpu_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close_paren = all.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream fields(all.substr(close_paren + 2));
    std::string f;
    long utime = 0;
    long stime = 0;
    for (int i = 3; fields >> f; ++i) {
        if (i == 14) utime = std::atol(f.c_str());
        if (i == 15) {
            stime = std::atol(f.c_str());
            break;
        }
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// Datagrams the kernel dropped at the socket bound to port (the daemon fell
// behind), from /proc/net/udp; -1 when not found.
long socket_drops(int port) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local;
        f >> sl >> local;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, hex) != 0) continue;
        std::string field, last;
        while (f >> field)
            last = field;
        return std::atol(last.c_str());
    }
    return -1;
}

// An OPTIONS to the line's number from probe, numbered n.
std::string options_probe(const udp_socket &probe, int daemon_port, int n) {
    const std::string id = "probe" + std::to_string(n);
    return "OPTIONS sip:1001@127.0.0.1:" + std::to_string(daemon_port) +
           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(probe.port) +
           ";branch=z9hG4bK-" + id + "\r\nFrom: <sip:probe@127.0.0.1>;tag=" + id +
           "\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: " + id +
           "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

class flood : public ::testing::Test {
  protected:
    temp_dir dir;
    kamtest::registrar kam;
    itest::mgsim_proc mg;
    process daemon;
    int sip_port = -1;

    // Registrations the line heard of ("SVRD"), by the time they came.
    std::mutex svrd_lock;
    std::vector<long> svrd_at;
    std::atomic<bool> ui_done{false};

    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
        ASSERT_FALSE(dir.path.empty());
        kam.min_expires = 4;
        ASSERT_TRUE(kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", dir / "kamailio"))
            << kam.log();
        ASSERT_TRUE(mg.start(dir / "mg0", dir / "mgsim.log"));
    }

    // Registrations the line heard of from after to before: a registration
    // tells it twice (its account's "SVRD" and its line's, on leaving
    // IDLE-ERROR), so what comes within half a second counts once.
    int svrd_count(long after = 0, long before = 1L << 62) {
        std::lock_guard<std::mutex> hold(svrd_lock);
        int n = 0;
        long last = -1000000;
        for (long t : svrd_at) {
            if (t >= after && t < before && t - last > 500) ++n;
            if (t >= after && t < before) last = t;
        }
        return n;
    }

    bool wait_svrd(int n, long after, int timeout_ms) {
        const long end = now_ms() + timeout_ms;
        while (now_ms() < end) {
            if (svrd_count(after) >= n) return true;
            kamtest::short_wait(50);
        }
        return false;
    }

    void run(bool spam) {
        ui_peer ui(dir / "ui0");
        ASSERT_GE(ui.fd, 0);
        int big = 1 << 20;
        (void)setsockopt(ui.fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        std::thread ui_reader([&] {
            std::string d;
            while (!ui_done) {
                if (!ui.recv(d, 100)) continue;
                if (d.rfind("SVRD", 0) == 0) {
                    std::lock_guard<std::mutex> hold(svrd_lock);
                    svrd_at.push_back(now_ms());
                }
            }
        });
        struct join_at_end {
            std::thread &t;
            std::atomic<bool> &done;
            ~join_at_end() {
                done = true;
                t.join();
            }
        } joined{ui_reader, ui_done};

        sip_port = kamtest::free_udp_port();
        std::ofstream(dir / "syscfg.conf") << "";
        std::vector<std::string> argv = {FXSIPD_BIN,  "--lport",   std::to_string(sip_port),
                                         "--ui",      "/tmp/ui%d", "--mg",
                                         "/tmp/mg%d", "-s",        kam.host_port(),
                                         "-u",        "1001",      "-l",
                                         "1001",      "-p",        "secret1001",
                                         "-e",        "20"};
        if (spam) argv.push_back("--spam");
        // Under the sanitizers freed memory waits in a quarantine (256 MB by
        // default), which would look like growth: a small one here.
        const char *asan = std::getenv("ASAN_OPTIONS");
        const std::string asan_options = std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                         (asan && *asan ? ":" : "") + "quarantine_size_mb=8";
        ASSERT_TRUE(daemon.start(argv, dir / "fxsipd.log", dir.path,
                                 {"FXSIPD_SYSCFG=/tmp/syscfg.conf", asan_options}));
        ASSERT_TRUE(wait_svrd(1, 0, 20000)) << daemon.output();

        const flood_plan p = plan();
        udp_socket sender;
        ASSERT_GE(sender.fd, 0);
        flood_mix mix(sender.port, sip_port);
        std::atomic<long> sent{0};
        std::atomic<bool> stop{false};
        const long drops_before = socket_drops(sip_port);
        const long cpu_before = cpu_ms(daemon.pid);
        const long start = now_ms();
        const long total = static_cast<long>(p.rate) * p.seconds;
        std::thread flooder([&] {
            long n = 0;
            while (n < total && !stop) {
                const long due = (now_ms() - start) * p.rate / 1000;
                if (n >= due) {
                    usleep(500);
                    continue;
                }
                while (n < due && n < total)
                    (void)sender.send_to(sip_port, mix.next(n++));
                sent = n;
            }
            sent = n;
        });

        // Resident memory after a warm-up of a quarter of the flood, and
        // its highest value from then on; an OPTIONS to the line's number
        // every half second, and the answers to them.
        long rss_warm = -1;
        long rss_peak = -1;
        udp_socket probe;
        ASSERT_GE(probe.fd, 0);
        int probes = 0;
        int answered_during = 0;
        while (sent < total && daemon.running()) {
            if (probe.receive("SIP/2.0 200", 100)) ++answered_during;
            if (now_ms() - start >= probes * 500L)
                (void)probe.send_to(sip_port, options_probe(probe, sip_port, probes++));
            if (now_ms() - start < p.seconds * 250L) continue;
            const long rss = rss_kb(daemon.pid);
            if (rss_warm < 0) rss_warm = rss;
            rss_peak = std::max(rss_peak, rss);
            if (now_ms() - start > p.seconds * 4000L) break; // the sender cannot keep up
        }
        stop = true;
        flooder.join();
        const long end = now_ms();
        const long flood_ms = end - start;
        const long cpu_during = cpu_ms(daemon.pid) - cpu_before;
        const long drops = socket_drops(sip_port) - drops_before;
        const int refreshed_during = svrd_count(start, end);
        const int probes_during = probes;

        ASSERT_TRUE(daemon.running()) << daemon.output();
        // It answers an OPTIONS after the flood (the flood's answered
        // transactions make way for new requests; a few tries, should one
        // be lost among the last of the flood).
        bool answered = false;
        long answered_after_ms = -1;
        for (int attempt = 0; attempt < 45 && !answered; ++attempt) {
            (void)probe.send_to(sip_port, options_probe(probe, sip_port, probes++));
            answered = probe.receive("SIP/2.0 200", 1000);
            if (answered) answered_after_ms = now_ms() - end;
        }
        // A refresh after the flood too.
        EXPECT_TRUE(wait_svrd(refreshed_during + 1, start, 20000))
            << "no registration after the flood\n"
            << daemon.output().substr(0, 20000);
        const int refreshed_after = svrd_count(end);
        EXPECT_TRUE(answered) << daemon.output().substr(0, 20000);
        const long rss_after = rss_kb(daemon.pid);
        EXPECT_TRUE(daemon.running());

        const double rate = flood_ms > 0 ? sent * 1000.0 / static_cast<double>(flood_ms) : 0;
        std::printf("flood, spam filter %s%s: %ld datagrams in %ld ms (%.0f a second, goal %d), "
                    "%ld dropped by the kernel at the daemon's socket; daemon CPU %ld ms "
                    "(%.0f%% of one core); registrations heard by the line: %d during, %d "
                    "after; RSS %ld kB after the warm-up, peak %ld kB, %ld kB after; OPTIONS "
                    "answered: %d of %d during the flood, %ld ms after it\n",
                    spam ? "on" : "off", SANITIZED ? " (sanitizers)" : "", sent.load(), flood_ms,
                    rate, p.rate, drops, cpu_during,
                    flood_ms > 0 ? cpu_during * 100.0 / static_cast<double>(flood_ms) : 0.0,
                    refreshed_during, refreshed_after, rss_warm, rss_peak, rss_after,
                    answered_during, probes_during, answered_after_ms);
        std::fflush(stdout);

        EXPECT_GE(refreshed_during, p.min_refreshes) << daemon.output().substr(0, 20000);
        EXPECT_GT(rss_warm, 0);
        EXPECT_LE(rss_peak, rss_warm + p.rss_slack);
        EXPECT_LE(rss_after, rss_warm + p.rss_slack);
        const std::string contact = "sip:1001@127.0.0.1:" + std::to_string(sip_port);
        EXPECT_NE(kam.ul_dump().find(contact), std::string::npos) << kam.ul_dump();
    }
};

} // namespace

TEST_F(flood, registration_holds_and_memory_stays_flat_with_the_spam_filter_off) {
    run(false);
}

TEST_F(flood, registration_holds_and_memory_stays_flat_with_the_spam_filter_on) {
    run(true);
}
