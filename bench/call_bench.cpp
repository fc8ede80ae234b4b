// Outgoing calls from one line of the real daemon, two figures:
//
// 1. Latency from the UI's last digit to the INVITE on the wire: the bench
//    is the line's UI process and the daemon's SIP server at once. It sends
//    the dialled number as one UI datagram and takes the time when the
//    INVITE arrives on its SIP socket; the server then refuses the call
//    (486) and the line hangs up, so the next call starts from idle. p50 and
//    p99 over the run.
// 2. Instructions per completed outgoing call: the daemon under callgrind,
//    SIPp (tests/sipp/callee_answer) as the server answering every call,
//    the bench as the UI lifting, dialling, waiting for the answer and
//    hanging up. The counters are zeroed after a first call and read after
//    the run (callgrind_control), for the daemon's process only; divided by
//    the number of calls. Goal: at most 250 000 per call.
//
// mgsim is the line's media process in both. The daemon runs in a private
// mount namespace whose /tmp is the bench's directory. Environment:
// FXSIPD_CALLS (calls of the latency run, default 300), FXSIPD_CG_CALLS
// (calls under callgrind, default 20).

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "call_rig.h"

namespace {

using namespace callbench;

constexpr long GOAL_INSTRUCTIONS = 250000;

// A SIP server of the bench's own for the latency run: REGISTER gets 200,
// an INVITE 486 at once (after its arrival time is taken); ACKs are taken.
struct refusing_server {
    int fd = -1;
    int port = -1;

    bool open_port() {
        sockaddr_in a{};
        fd = kamtest::bound_udp(&a);
        port = fd >= 0 ? ntohs(a.sin_port) : -1;
        return fd >= 0;
    }
    ~refusing_server() {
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

    static std::string answer(const std::string &req, const char *status, bool tag) {
        std::string r = std::string("SIP/2.0 ") + status + "\r\n";
        // Every Via, in order.
        for (size_t at = req.find("\nVia:"); at != std::string::npos;
             at = req.find("\nVia:", at + 1))
            r += req.substr(at + 1, req.find("\r\n", at + 1) - at - 1) + "\r\n";
        r += "From: " + header(req, "From") + "\r\nTo: " + header(req, "To") +
             (tag ? ";tag=bench" : "") + "\r\nCall-ID: " + header(req, "Call-ID") +
             "\r\nCSeq: " + header(req, "CSeq") + "\r\n";
        if (req.compare(0, 8, "REGISTER") == 0)
            r += "Contact: " + header(req, "Contact") + ";expires=3600\r\nExpires: 3600\r\n";
        return r + "Content-Length: 0\r\n\r\n";
    }

    // Serves until an INVITE arrives (true, its arrival time in *at_us) or
    // the time runs out.
    bool serve_until_invite(int timeout_ms, long *at_us) {
        const long end = bench::now_ms() + timeout_ms;
        char buf[65536];
        while (bench::now_ms() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(end - bench::now_ms())) <= 0) break;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            const long when = us_now();
            if (n <= 0) continue;
            const std::string m(buf, static_cast<size_t>(n));
            std::string reply;
            bool invite = false;
            if (m.compare(0, 9, "REGISTER ") == 0) reply = answer(m, "200 OK", true);
            if (m.compare(0, 7, "INVITE ") == 0) {
                reply = answer(m, "486 Busy Here", true);
                invite = true;
            }
            if (m.compare(0, 4, "BYE ") == 0 || m.compare(0, 7, "CANCEL ") == 0)
                reply = answer(m, "200 OK", false);
            if (!reply.empty())
                (void)sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from),
                             len);
            if (invite) {
                *at_us = when;
                return true;
            }
        }
        return false;
    }
    // Answers what comes (the ACK, keepalives) for a moment.
    void drain(int ms) {
        long at = 0;
        (void)serve_until_invite(ms, &at);
    }
};

// 1. Last digit to INVITE.
int latency_run(long calls) {
    refusing_server server;
    rig r;
    if (!server.open_port() || !r.start("127.0.0.1:" + std::to_string(server.port), {})) {
        std::fprintf(stderr, "latency: %s\n", r.error.c_str());
        return 1;
    }
    // The registration, while the UI end waits for its notice.
    long unused = 0;
    (void)server.serve_until_invite(1500, &unused);
    if (!r.ready(15000)) {
        std::fprintf(stderr, "latency: %s\n%s\n", r.error.c_str(), r.tail().c_str());
        return 1;
    }
    std::vector<long> us;
    // Ten calls a second at most: each INVITE is one of the ten requests a
    // second that a line's UI may cause; faster, the daemon refuses them.
    constexpr long CALL_PACE_US = 100000;
    long last_start = 0;
    for (long i = 0; i < calls; ++i) {
        while (us_now() < last_start + CALL_PACE_US)
            usleep(1000);
        last_start = us_now();
        if (!r.ui.send("hd") || !r.ui.expect("dl", 5000)) break;
        const long t0 = us_now();
        long t1 = 0;
        if (!r.ui.send("2001") || !server.serve_until_invite(5000, &t1)) break;
        us.push_back(t1 - t0);
        server.drain(5); // the ACK of the 486
        if (!r.ui.expect("bz", 5000) || !r.ui.send("hu") || !r.ui.expect("idle", 5000)) break;
    }
    if (static_cast<long>(us.size()) < calls) {
        std::fprintf(stderr, "latency: stopped after %zu calls\n%s\n", us.size(), r.tail().c_str());
        return 1;
    }
    std::printf("last digit to INVITE on the wire, %ld calls: p50 %ld us, p99 %ld us, max %ld us\n",
                calls, percentile(us, 0.50), percentile(us, 0.99), percentile(us, 1.0));
    return 0;
}

// One answered call from the UI's side: lift, dial, answer, hang up.
bool answered_call(rig &r) {
    return r.ui.send("hd") && r.ui.expect("dl", 20000) && r.ui.send("2001") &&
           r.ui.expect("CONNECTED", 30000) && r.ui.send("hu") && r.ui.expect("CDR", 20000);
}

// 2. Instructions per call.
int instruction_run(long calls) {
    rig r;
    const int sipp_port = kamtest::free_udp_port();
    pid_t sipp = spawn({"sipp", "-sf",
                        std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/callee_answer/scenario.xml",
                        "-i", "127.0.0.1", "-p", std::to_string(sipp_port), "-mp",
                        std::to_string(kamtest::free_udp_port()), "-rtp_echo", "-m",
                        std::to_string(calls + 2), "-nostdin", "-timeout", "600"},
                       r.dir + "/sipp.log");
    const std::string prefix = "/tmp/vgdb"; // as the daemon sees it
    if (!r.start("127.0.0.1:" + std::to_string(sipp_port),
                 {"valgrind", "--tool=callgrind", "--vgdb=yes", "--vgdb-prefix=" + prefix,
                  "--callgrind-out-file=/tmp/callgrind.out"})) {
        std::fprintf(stderr, "instructions: %s\n", r.error.c_str());
        stop(sipp);
        return 1;
    }
    int rc = 0;
    if (!r.ready(60000) || !answered_call(r)) {
        std::fprintf(stderr, "instructions: the first call failed: %s\n%s\n", r.error.c_str(),
                     r.tail().c_str());
        rc = 1;
    }
    const std::string outside_prefix = r.dir + "/vgdb";
    if (rc == 0 && callgrind_ir(outside_prefix, r.daemon, true) < 0) {
        std::fprintf(stderr, "instructions: callgrind_control could not zero the counters\n");
        rc = 1;
    }
    long done = 0;
    const long t0 = bench::now_ms();
    while (rc == 0 && done < calls && answered_call(r))
        ++done;
    const long ms = bench::now_ms() - t0;
    const long ir = rc == 0 ? callgrind_ir(outside_prefix, r.daemon, false) : -1;
    stop(sipp);
    if (rc == 0 && (done < calls || ir <= 0)) {
        std::fprintf(stderr, "instructions: %ld of %ld calls, Ir %ld\n%s\n", done, calls, ir,
                     r.tail().c_str());
        rc = 1;
    }
    if (rc == 0) {
        const long per_call = ir / done;
        std::printf("instructions per answered outgoing call (callgrind, the daemon only, %ld "
                    "calls, %ld ms under callgrind): %ld; goal at most %ld: %s\n",
                    done, ms, per_call, GOAL_INSTRUCTIONS,
                    per_call <= GOAL_INSTRUCTIONS ? "met" : "MISSED");
        if (const char *keep = std::getenv("FXSIPD_CG_OUT")) {
            // The profile of the run, for callgrind_annotate.
            (void)!std::system(("callgrind_control --vgdb-prefix=" + outside_prefix + " --dump " +
                                std::to_string(r.daemon) + " >/dev/null 2>&1")
                                   .c_str());
            kamtest::short_wait(500);
            for (const auto &e : std::filesystem::directory_iterator(r.dir))
                if (e.path().filename().string().rfind("callgrind.out", 0) == 0)
                    std::filesystem::copy_file(
                        e.path(), std::string(keep) + "." + e.path().filename().string(),
                        std::filesystem::copy_options::overwrite_existing);
        }
    }
    return rc;
}

} // namespace

int main() {
    const long calls = env_number("FXSIPD_CALLS", 300);
    const long cg_calls = env_number("FXSIPD_CG_CALLS", 20);
    int rc = latency_run(calls);
    rc |= instruction_run(cg_calls);
    return rc;
}
