// The daemon beside baresip and Kamailio, in one run, under the same load:
//
// 1. Wire latency of OPTIONS to its 200 and of an INVITE to its 180, p50
//    and p99: the bench sends one request at a time and takes the time of
//    the answer in microseconds (SIPp's response times have a resolution
//    of a millisecond). After the 180 the bench cancels the call (CANCEL,
//    its 200, the INVITE's 487, the ACK), so the daemon's line rings and is
//    left; baresip rings the same way. Kamailio, as the third callee, is a
//    script that answers the INVITE 180 and 487 statelessly: the cost of a
//    SIP server's parse and reply, a lower bound, not a user agent's call.
//    Goal: the daemon's p50 at most Kamailio's.
// 2. The highest OPTIONS rate answered without loss: SIPp sends OPTIONS at
//    rising rates (two seconds' worth each, without retransmissions), and
//    a rate counts when every one was answered 200. Goal: the daemon at
//    least 20 000 per second.
//
// Kamailio runs with one worker (bench/side/kamailio.cfg), as the daemon
// has one thread; it is also the daemon's registrar. The daemon has one
// line (mgsim as its media process, the bench as its UI) in a private /tmp.
// baresip has one account, the same user as the daemon's (1001).
//
// Environment: FXSIPD_SIDE_REQUESTS (timed requests of each kind, default
// 1000 OPTIONS and a fifth of it INVITEs), FXSIPD_SIDE_RATES (the rates,
// default "2500,5000,10000,15000,20000,30000,40000"), FXSIPD_SIDE_SECONDS
// (seconds at each rate, default 2). FXSIPD_SIDE_CALLGRIND=FILE runs only
// the daemon, under callgrind, at the first rate, and keeps its profile.

#include "call_rig.h"

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

namespace {

using namespace callbench;

const std::string SIDE_DIR = std::string(FXSIPD_SOURCE_DIR) + "/bench/side";

// The bench's own SIP end for the timed requests.
struct prober {
    int fd = -1;
    int port = -1;
    long serial = 0;

    prober() {
        sockaddr_in a{};
        fd = kamtest::bound_udp(&a);
        port = fd >= 0 ? ntohs(a.sin_port) : -1;
    }
    ~prober() {
        if (fd >= 0) close(fd);
    }

    static std::string header(const std::string &m, const char *name) {
        const std::string key = std::string("\n") + name + ":";
        size_t at = m.find(key);
        if (at == std::string::npos) return "";
        at += key.size();
        const size_t end = m.find("\r\n", at);
        std::string v = m.substr(at, end == std::string::npos ? std::string::npos : end - at);
        return v.erase(0, v.find_first_not_of(' '));
    }

    void send_to(int to_port, const std::string &text) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(to_port));
        (void)sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to);
    }

    // The next answer for call_id whose start line begins with status, and
    // the time it arrived; false when none comes in time. Answers to
    // requests sent to us are not expected (the bench registers nothing).
    bool wait(const std::string &status, const std::string &call_id, int timeout_ms,
              std::string *got = nullptr, long *at_us = nullptr) const {
        const long end = bench::now_ms() + timeout_ms;
        char buf[65536];
        while (bench::now_ms() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(end - bench::now_ms())) <= 0) break;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            const long when = us_now();
            if (n <= 0) continue;
            const std::string m(buf, static_cast<size_t>(n));
            if (m.compare(0, status.size(), status) == 0 && header(m, "Call-ID") == call_id) {
                if (got) *got = m;
                if (at_us) *at_us = when;
                return true;
            }
        }
        return false;
    }

    std::string head(const char *method, const std::string &uri, const std::string &call_id,
                     const std::string &branch, const std::string &to_tail, int cseq) const {
        return std::string(method) + " " + uri +
               " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
               ";branch=" + branch + "\r\nFrom: <sip:2001@127.0.0.1>;tag=p" + call_id +
               "\r\nTo: " + to_tail + "\r\nCall-ID: " + call_id +
               "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nMax-Forwards: 70\r\n";
    }

    // One OPTIONS to 1001 at to_port; the microseconds to its 200, -1.
    long options(int to_port) {
        const std::string id = "side-o" + std::to_string(++serial);
        const std::string uri = "sip:1001@127.0.0.1:" + std::to_string(to_port);
        const std::string m = head("OPTIONS", uri, id, "z9hG4bK" + id, "<" + uri + ">", 1) +
                              "Accept: application/sdp\r\nContent-Length: 0\r\n\r\n";
        const long t0 = us_now();
        send_to(to_port, m);
        long t1 = 0;
        return wait("SIP/2.0 200", id, 2000, nullptr, &t1) ? t1 - t0 : -1;
    }

    // One INVITE to 1001 at to_port, timed to its 180, then cancelled;
    // the microseconds to the 180, -1.
    long invite(int to_port) {
        const std::string id = "side-i" + std::to_string(++serial);
        const std::string uri = "sip:1001@127.0.0.1:" + std::to_string(to_port);
        const std::string branch = "z9hG4bK" + id;
        const std::string to = "<" + uri + ">";
        const std::string sdp = "v=0\r\no=side 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 "
                                "127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
                                "a=rtpmap:0 PCMU/8000\r\n";
        const std::string m =
            head("INVITE", uri, id, branch, to, 1) +
            "Contact: <sip:2001@127.0.0.1:" + std::to_string(port) +
            ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
            "\r\n\r\n" + sdp;
        const long t0 = us_now();
        send_to(to_port, m);
        long t1 = 0;
        if (!wait("SIP/2.0 180", id, 5000, nullptr, &t1)) return -1;
        send_to(to_port, head("CANCEL", uri, id, branch, to, 1) + "Content-Length: 0\r\n\r\n");
        // The 200 of the CANCEL and the 487, in either order.
        std::string final;
        const long end = bench::now_ms() + 5000;
        char buf[65536];
        bool cancelled = false;
        while (bench::now_ms() < end && (final.empty() || !cancelled)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(end - bench::now_ms())) <= 0) break;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) continue;
            const std::string a(buf, static_cast<size_t>(n));
            if (header(a, "Call-ID") != id || a.compare(0, 8, "SIP/2.0 ") != 0) continue;
            if (a.compare(0, 11, "SIP/2.0 487") == 0) final = a;
            if (a.compare(0, 11, "SIP/2.0 200") == 0 &&
                header(a, "CSeq").find("CANCEL") != std::string::npos)
                cancelled = true;
        }
        if (final.empty()) return -1;
        send_to(to_port,
                head("ACK", uri, id, branch, header(final, "To"), 1) + "Content-Length: 0\r\n\r\n");
        return t1 - t0;
    }
};

// What a run of timed requests gives.
struct spread {
    long p50 = -1, p99 = -1, done = 0;
};

template <typename F> spread timed(long count, F &&request, const std::function<void()> &settle) {
    std::vector<long> us;
    for (long i = 0; i < count; ++i) {
        const long t = request();
        if (t < 0) break;
        us.push_back(t);
        if (settle) settle();
    }
    spread s;
    s.done = static_cast<long>(us.size());
    s.p50 = percentile(us, 0.50);
    s.p99 = percentile(us, 0.99);
    return s;
}

// SIPp sending count OPTIONS at rate to port, without retransmissions;
// the number answered 200 (-1 when SIPp did not run).
long sipp_options(const std::string &dir, int port, long rate, long count) {
    const std::string log = dir + "/sipp-" + std::to_string(port) + "-" + std::to_string(rate);
    pid_t sipp =
        spawn({"sh", "-c",
               "cd \"$0\" && exec sipp -sf \"$1\" -s 1001 -i 127.0.0.1 -p \"$2\" -m "
               "\"$3\" -r \"$4\" -nr -nostdin -buff_size 4194304 -trace_screen "
               "-screen_file \"$5\" 127.0.0.1:\"$6\"",
               dir, SIDE_DIR + "/options.xml", std::to_string(kamtest::free_udp_port()),
               std::to_string(count), std::to_string(rate), log + ".screen", std::to_string(port)},
              log + ".out");
    const long end = bench::now_ms() + 120000;
    int st = -1;
    while (bench::now_ms() < end) {
        if (waitpid(sipp, &st, WNOHANG) == sipp) {
            sipp = -1;
            break;
        }
        kamtest::short_wait(20);
    }
    if (sipp > 0) stop(sipp);
    // "  Successful call        |        0                  |    18482"
    std::istringstream in(bench::read_file(log + ".screen"));
    long ok = -1;
    for (std::string line; std::getline(in, line);)
        if (line.find("Successful call") != std::string::npos) {
            const size_t bar = line.rfind('|');
            ok = std::atol(line.c_str() + bar + 1);
        }
    return ok;
}

// User plus system CPU time of pid's process group leader, ms.
long cpu_ms(pid_t pid) {
    const std::string stat = bench::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    long utime = -1, stime = -1;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::strtol(field.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtol(field.c_str(), nullptr, 10);
    }
    return utime < 0 || stime < 0 ? -1 : (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// baresip with one account, ringing without answering.
struct softphone {
    std::string dir;
    int port = -1;
    pid_t pid = -1;
    softphone() {
        char tmpl[] = "/tmp/fxsipd-side-bs.XXXXXX";
        if (const char *made = mkdtemp(tmpl)) dir = made;
    }
    ~softphone() {
        stop(pid);
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
    bool start() {
        if (dir.empty() || access("/usr/bin/baresip", X_OK) != 0) return false;
        port = kamtest::free_udp_port();
        std::ofstream(dir + "/config") << "poll_method\t\tpoll\n"
                                       << "sip_listen\t\t127.0.0.1:" << port << "\n"
                                       << "sip_trans_def\t\tudp\n"
                                       << "net_interface\t\t127.0.0.1\n"
                                       << "rtp_ports\t\t20000-32000\n"
                                       << "module_path\t\t/usr/lib/baresip/modules\n"
                                       << "module\t\t\tg711.so\n"
                                       << "module_app\t\taccount.so\n"
                                       << "module_app\t\tmenu.so\n";
        std::ofstream(dir + "/accounts") << "<sip:1001@127.0.0.1>;regint=0;audio_codecs=PCMU\n";
        std::ofstream(dir + "/contacts") << "";
        pid = spawn({"/usr/bin/baresip", "-f", dir}, dir + "/log");
        // Up once it answers an OPTIONS.
        prober p;
        for (int i = 0; i < 100; ++i)
            if (p.options(port) >= 0) return true;
        return false;
    }
};

struct side_rig {
    std::string dir;
    kamtest::registrar kam;
    rig daemon;
    softphone bs;
    std::atomic<bool> draining{false};
    std::atomic<int> records{0};
    std::thread drain;
    std::string error;
    std::vector<std::string> wrapper; // words the daemon runs under (valgrind)
    bool with_softphone = true;

    side_rig() {
        char tmpl[] = "/tmp/fxsipd-side.XXXXXX";
        if (const char *made = mkdtemp(tmpl)) dir = made;
    }
    ~side_rig() {
        draining = false;
        if (drain.joinable()) drain.join();
        kam.stop();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    bool start() {
        namespace fs = std::filesystem;
        if (!kamtest::kamailio_installed()) return fail("kamailio is not installed");
        const std::string source = dir + "/kamailio-source";
        fs::create_directories(source + "/db");
        fs::copy_file(SIDE_DIR + "/kamailio.cfg", source + "/registrar.cfg");
        for (const char *table : {"subscriber", "version"})
            fs::copy_file(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio/db/" + table,
                          source + "/db/" + table);
        if (!kam.start(source, dir + "/kamailio")) return fail("kamailio:\n" + kam.log());
        if (!daemon.start(kam.host_port(), wrapper) || !daemon.ready(60000))
            return fail("the daemon: " + daemon.error + "\n" + daemon.tail());
        // The line's UI from now on: read everything, count call records.
        draining = true;
        drain = std::thread([this] {
            char buf[65536];
            while (draining) {
                pollfd p{daemon.ui.fd, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = recv(daemon.ui.fd, buf, sizeof buf, 0);
                if (n >= 3 && std::string(buf, 3) == "CDR") ++records;
            }
        });
        if (with_softphone && !bs.start())
            return fail("baresip did not start:\n" + bench::read_file(bs.dir + "/log"));
        return true;
    }
    bool fail(const std::string &why) {
        error = why;
        return false;
    }
};

std::vector<long> rates() {
    const char *s = std::getenv("FXSIPD_SIDE_RATES");
    std::istringstream in(s && *s ? s : "2500,5000,10000,15000,20000,30000,40000");
    std::vector<long> v;
    for (std::string r; std::getline(in, r, ',');)
        if (std::atol(r.c_str()) > 0) v.push_back(std::atol(r.c_str()));
    return v;
}

const char *met(bool ok) {
    return ok ? "met" : "MISSED";
}

} // namespace

// The daemon alone under callgrind, SIPp's OPTIONS at the first rate;
// the profile goes to file.
int profile_run(const std::string &file) {
    side_rig r;
    r.wrapper = {"valgrind", "--tool=callgrind", "--callgrind-out-file=/tmp/callgrind.out"};
    r.with_softphone = false;
    if (!r.start()) {
        std::fprintf(stderr, "side_bench: %s\n", r.error.c_str());
        return 1;
    }
    const long rate = rates().front();
    const long sent = rate * env_number("FXSIPD_SIDE_SECONDS", 2);
    const long ok = sipp_options(r.dir, r.daemon.sip_port, rate, sent);
    stop(r.daemon.daemon);
    std::filesystem::copy_file(r.daemon.dir + "/callgrind.out", file,
                               std::filesystem::copy_options::overwrite_existing);
    std::printf("under callgrind: %ld of %ld OPTIONS at %ld/s answered; %lld instructions in "
                "all, profile in %s\n",
                ok, sent, rate, bench::callgrind_total(file), file.c_str());
    return 0;
}

int main() {
    if (const char *file = std::getenv("FXSIPD_SIDE_CALLGRIND")) return profile_run(file);
    side_rig r;
    if (!r.start()) {
        std::fprintf(stderr, "side_bench: %s\n", r.error.c_str());
        return 1;
    }
    struct target {
        const char *name;
        int port;
    };
    const target targets[] = {
        {"fxsipd", r.daemon.sip_port}, {"kamailio", r.kam.port}, {"baresip", r.bs.port}};
    const long requests = env_number("FXSIPD_SIDE_REQUESTS", 1000);

    // 1. Latency, one request at a time.
    prober p;
    spread opt[3], inv[3];
    for (int t = 0; t < 3; ++t) {
        const int port = targets[t].port;
        opt[t] = timed(requests, [&] { return p.options(port); }, {});
        std::function<void()> settle;
        if (t == 0) // the daemon's line back in IDLE: its call record is out
            settle = [&] {
                const int seen = r.records;
                for (int i = 0; i < 250 && r.records == seen; ++i)
                    kamtest::short_wait(2);
            };
        else if (t == 2) // baresip ends the cancelled call by itself
            settle = [] { kamtest::short_wait(5); };
        inv[t] = timed(
            std::max(1L, requests / 5), [&] { return p.invite(port); }, settle);
    }
    std::printf("wire latency, one request at a time (%ld OPTIONS, %ld INVITEs each; us):\n",
                requests, std::max(1L, requests / 5));
    std::printf("  %-9s %-22s %-22s\n", "", "OPTIONS to 200", "INVITE to 180");
    for (int t = 0; t < 3; ++t)
        std::printf("  %-9s p50 %5ld  p99 %6ld   p50 %5ld  p99 %6ld   (%ld, %ld answered)\n",
                    targets[t].name, opt[t].p50, opt[t].p99, inv[t].p50, inv[t].p99, opt[t].done,
                    inv[t].done);
    std::printf("  goal: fxsipd's p50 at most Kamailio's: OPTIONS %ld <= %ld %s, INVITE to 180 "
                "%ld <= %ld %s (Kamailio's INVITE is a stateless script's 180)\n",
                opt[0].p50, opt[1].p50, met(opt[0].p50 >= 0 && opt[0].p50 <= opt[1].p50),
                inv[0].p50, inv[1].p50, met(inv[0].p50 >= 0 && inv[0].p50 <= inv[1].p50));

    // 2. OPTIONS rates.
    const long seconds = env_number("FXSIPD_SIDE_SECONDS", 2);
    long best[3] = {0, 0, 0};
    bool lost[3] = {false, false, false};
    std::printf("OPTIONS answered of those sent by SIPp at each rate (%ld s each, no "
                "retransmissions):\n",
                seconds);
    for (const long rate : rates()) {
        std::printf("  %6ld/s:", rate);
        for (int t = 0; t < 3; ++t) {
            if (lost[t]) {
                std::printf("  %s -", targets[t].name);
                continue;
            }
            const long sent = rate * seconds;
            const pid_t pid = t == 0 ? r.daemon.daemon : t == 2 ? r.bs.pid : -1;
            const long cpu0 = pid > 0 ? cpu_ms(pid) : -1;
            const long ok = sipp_options(r.dir, targets[t].port, rate, sent);
            const long cpu1 = pid > 0 ? cpu_ms(pid) : -1;
            std::printf("  %s %ld of %ld", targets[t].name, ok, sent);
            if (cpu0 >= 0 && cpu1 >= 0) std::printf(" (CPU %ld ms)", cpu1 - cpu0);
            if (ok == sent)
                best[t] = rate;
            else
                lost[t] = true;
            std::fflush(stdout);
        }
        std::printf("\n");
    }
    std::printf("highest OPTIONS rate without loss: fxsipd %ld/s, kamailio %ld/s, baresip %ld/s; "
                "goal fxsipd at least 20000/s: %s\n",
                best[0], best[1], best[2], met(best[0] >= 20000));
    return 0;
}
