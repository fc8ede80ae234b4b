// Incoming calls to one line of the real daemon, two figures:
//
// 1. Latency from an INVITE to its 180 on the wire: the bench is the
//    daemon's registrar, the caller and the line's UI process at once. It
//    sends an INVITE to the daemon and takes the time when the 180 comes
//    back; the line (the bench) then refuses the call ("hu", 486), the
//    bench acknowledges and the next call starts once the line has its
//    call record. p50 and p99 over the run.
// 2. Instructions per completed incoming call: SIPp's built-in `uac`
//    (INVITE with SDP, ACK, BYE) calls the daemon one call at a time; the
//    bench is the line's UI and answers at once ("hd" on ringing, "hu"
//    when the caller has hung up). The daemon runs under callgrind; the
//    counters are zeroed after a first call and read after the run, for
//    the daemon's process only, and divided by the calls. In the same run
//    the same SIPp load calls baresip (auto-answer, a sine as its voice),
//    under callgrind too, counted the same way. Goal: the daemon at most
//    half of baresip's instructions per call.
//
// mgsim is the line's media process in both. The daemon runs in a private
// mount namespace whose /tmp is the bench's directory. Environment:
// FXSIPD_CALLS (calls of the latency run, default 300), FXSIPD_CG_CALLS
// (calls under callgrind, default 20), FXSIPD_CG_OUT (keep the daemon's
// profile there, for callgrind_annotate).

#include "call_rig.h"

namespace {

using namespace callbench;

// The bench's SIP socket: registrar of the daemon and caller of its line.
struct sip_end {
    int fd = -1;
    int port = -1;
    sockaddr_in daemon{};

    bool open_port(int daemon_port) {
        sockaddr_in a{};
        fd = kamtest::bound_udp(&a);
        port = fd >= 0 ? ntohs(a.sin_port) : -1;
        daemon.sin_family = AF_INET;
        daemon.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        daemon.sin_port = htons(static_cast<uint16_t>(daemon_port));
        return fd >= 0;
    }
    ~sip_end() {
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

    void send_text(const std::string &text, const sockaddr_in &to) const {
        (void)sendto(fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                     sizeof to);
    }

    // The 200 to a REGISTER (or any other request of the daemon's).
    void answer_request(const std::string &req, const sockaddr_in &from) const {
        std::string r = "SIP/2.0 200 OK\r\n";
        for (size_t at = req.find("\nVia:"); at != std::string::npos;
             at = req.find("\nVia:", at + 1))
            r += req.substr(at + 1, req.find("\r\n", at + 1) - at - 1) + "\r\n";
        r += "From: " + header(req, "From") + "\r\nTo: " + header(req, "To") +
             ";tag=bench\r\nCall-ID: " + header(req, "Call-ID") +
             "\r\nCSeq: " + header(req, "CSeq") + "\r\n";
        if (req.compare(0, 8, "REGISTER") == 0)
            r += "Contact: " + header(req, "Contact") + ";expires=3600\r\nExpires: 3600\r\n";
        send_text(r + "Content-Length: 0\r\n\r\n", from);
    }

    // Answers the daemon's requests until an answer whose start line
    // begins with status and whose Call-ID is call_id arrives (true, the
    // message in *got and its arrival time in *at_us), or the time runs out.
    bool until_answer(const std::string &status, const std::string &call_id, int timeout_ms,
                      std::string *got = nullptr, long *at_us = nullptr) {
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
            if (m.compare(0, 8, "SIP/2.0 ") != 0) {
                if (m.compare(0, 4, "ACK ") != 0) answer_request(m, from);
                continue;
            }
            if (m.compare(0, status.size(), status) == 0 && header(m, "Call-ID") == call_id) {
                if (got) *got = m;
                if (at_us) *at_us = when;
                return true;
            }
        }
        return false;
    }

    std::string invite(long i, const std::string &branch) const {
        const std::string sdp = "v=0\r\no=bench 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 "
                                "127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
                                "a=rtpmap:0 PCMU/8000\r\n";
        return "INVITE sip:1001@127.0.0.1:" + std::to_string(ntohs(daemon.sin_port)) +
               " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
               ";branch=" + branch + "\r\nFrom: <sip:2001@127.0.0.1>;tag=b" + std::to_string(i) +
               "\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: " + call_id(i) +
               "\r\nCSeq: 1 INVITE\r\nContact: <sip:2001@127.0.0.1:" + std::to_string(port) +
               ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
               std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    }

    // The ACK of a failure answer: the INVITE's branch, the answer's To.
    std::string ack(long i, const std::string &branch, const std::string &answer) const {
        return "ACK sip:1001@127.0.0.1:" + std::to_string(ntohs(daemon.sin_port)) +
               " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) +
               ";branch=" + branch + "\r\nFrom: <sip:2001@127.0.0.1>;tag=b" + std::to_string(i) +
               "\r\nTo: " + header(answer, "To") + "\r\nCall-ID: " + call_id(i) +
               "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    }

    static std::string call_id(long i) { return "bench-in-" + std::to_string(i) + "@127.0.0.1"; }
};

// 1. INVITE to 180.
int latency_run(long calls) {
    rig r;
    sip_end sip;
    // The daemon's port is chosen by the rig; the bench's socket first.
    if (!sip.open_port(0) || !r.start("127.0.0.1:" + std::to_string(sip.port), {})) {
        std::fprintf(stderr, "latency: %s\n", r.error.c_str());
        return 1;
    }
    sip.daemon.sin_port = htons(static_cast<uint16_t>(r.sip_port));
    (void)sip.until_answer("-", "", 1500); // the registration
    if (!r.ready(15000)) {
        std::fprintf(stderr, "latency: %s\n%s\n", r.error.c_str(), r.tail().c_str());
        return 1;
    }
    std::vector<long> us;
    for (long i = 0; i < calls; ++i) {
        const std::string branch = "z9hG4bKbench" + std::to_string(i);
        const long t0 = us_now();
        sip.send_text(sip.invite(i, branch), sip.daemon);
        long t1 = 0;
        if (!sip.until_answer("SIP/2.0 180", sip_end::call_id(i), 5000, nullptr, &t1)) break;
        us.push_back(t1 - t0);
        std::string refusal;
        if (!r.ui.expect("rg", 5000) || !r.ui.send("hu") ||
            !sip.until_answer("SIP/2.0 486", sip_end::call_id(i), 5000, &refusal))
            break;
        sip.send_text(sip.ack(i, branch, refusal), sip.daemon);
        if (!r.ui.expect("CDR", 5000)) break;
    }
    if (static_cast<long>(us.size()) < calls) {
        std::fprintf(stderr, "latency: stopped after %zu calls\n%s\n", us.size(), r.tail().c_str());
        return 1;
    }
    std::printf("incoming INVITE to 180 on the wire, %ld calls: p50 %ld us, p99 %ld us, max %ld "
                "us\n",
                calls, percentile(us, 0.50), percentile(us, 0.99), percentile(us, 1.0));
    return 0;
}

// SIPp's built-in uac: calls calls to target (host:port) as user, one at
// a time. Its pid.
pid_t sipp_uac(const std::string &dir, const std::string &user, const std::string &target,
               long calls, const std::string &log) {
    return spawn({"sipp",
                  "-sn",
                  "uac",
                  "-i",
                  "127.0.0.1",
                  "-p",
                  std::to_string(kamtest::free_udp_port()),
                  "-mp",
                  std::to_string(kamtest::free_udp_port()),
                  "-s",
                  user,
                  "-m",
                  std::to_string(calls),
                  "-l",
                  "1",
                  "-r",
                  "20",
                  "-nostdin",
                  "-timeout",
                  "600",
                  "-timeout_error",
                  "-trace_err",
                  "-error_file",
                  dir + "/" + user + ".errors",
                  target},
                 log);
}

// Waits for a child; its exit status, -1 when it ran out of time.
int wait_child(pid_t &pid, int timeout_ms) {
    const long end = bench::now_ms() + timeout_ms;
    while (bench::now_ms() < end) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        kamtest::short_wait(20);
    }
    return -1;
}

// The line's UI while SIPp calls: lifts when it rings, hangs up when the
// caller has gone; until SIPp ends. SIPp's exit status.
int answer_while_sipp_runs(rig &r, sip_end &sip, pid_t &sipp, int timeout_ms) {
    const long end = bench::now_ms() + timeout_ms;
    char buf[65536];
    while (bench::now_ms() < end) {
        int st = 0;
        if (waitpid(sipp, &st, WNOHANG) == sipp) {
            sipp = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        pollfd p[2] = {{r.ui.fd, POLLIN, 0}, {sip.fd, POLLIN, 0}};
        if (poll(p, 2, 50) <= 0) continue;
        if (p[1].revents & POLLIN) (void)sip.until_answer("-", "", 0); // a REGISTER
        if (!(p[0].revents & POLLIN)) continue;
        const ssize_t n = recv(r.ui.fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        const std::string m(buf, static_cast<size_t>(n));
        if (m.compare(0, 2, "rg") == 0) (void)r.ui.send("hd");
        if (m.compare(0, 16, "display CALL END") == 0) (void)r.ui.send("hu");
    }
    return -1;
}

// The daemon's instructions per call under SIPp's uac; -1 on failure.
long daemon_per_call(long calls, const std::string &profile_to) {
    rig r;
    sip_end sip;
    const std::string prefix = "/tmp/vgdb"; // as the daemon sees it
    if (!sip.open_port(0) ||
        !r.start("127.0.0.1:" + std::to_string(sip.port),
                 {"valgrind", "--tool=callgrind", "--vgdb=yes", "--vgdb-prefix=" + prefix,
                  "--callgrind-out-file=/tmp/callgrind.out"})) {
        std::fprintf(stderr, "instructions: %s\n", r.error.c_str());
        return -1;
    }
    sip.daemon.sin_port = htons(static_cast<uint16_t>(r.sip_port));
    (void)sip.until_answer("-", "", 5000); // the registration, slow under callgrind
    if (!r.ready(60000)) {
        std::fprintf(stderr, "instructions: %s\n%s\n", r.error.c_str(), r.tail().c_str());
        return -1;
    }
    const std::string target = "127.0.0.1:" + std::to_string(r.sip_port);
    pid_t sipp = sipp_uac(r.dir, "1001", target, 1, r.dir + "/sipp-warm.log");
    if (answer_while_sipp_runs(r, sip, sipp, 60000) != 0) {
        std::fprintf(stderr, "instructions: the first call failed\n%s\n%s\n",
                     bench::read_file(r.dir + "/sipp-warm.log").c_str(), r.tail().c_str());
        stop(sipp);
        return -1;
    }
    const std::string outside_prefix = r.dir + "/vgdb";
    if (callgrind_ir(outside_prefix, r.daemon, true) < 0) {
        std::fprintf(stderr, "instructions: callgrind_control could not zero the counters\n");
        return -1;
    }
    sipp = sipp_uac(r.dir, "1001", target, calls, r.dir + "/sipp.log");
    const int rc = answer_while_sipp_runs(r, sip, sipp, 600000);
    const long ir = callgrind_ir(outside_prefix, r.daemon, false);
    if (rc != 0 || ir <= 0) {
        std::fprintf(stderr, "instructions: SIPp status %d, Ir %ld\n%s\n%s\n", rc, ir,
                     bench::read_file(r.dir + "/sipp.log").c_str(), r.tail().c_str());
        stop(sipp);
        return -1;
    }
    if (!profile_to.empty()) {
        (void)!std::system(("callgrind_control --vgdb-prefix=" + outside_prefix + " --dump " +
                            std::to_string(r.daemon) + " >/dev/null 2>&1")
                               .c_str());
        kamtest::short_wait(500);
        for (const auto &e : std::filesystem::directory_iterator(r.dir))
            if (e.path().filename().string().rfind("callgrind.out", 0) == 0)
                std::filesystem::copy_file(e.path(),
                                           profile_to + "." + e.path().filename().string(),
                                           std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(r.dir + "/fxsipd.log", profile_to + ".fxsipd.log",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    return ir / calls;
}

// baresip answering the same load under callgrind; -1 on failure.
long baresip_per_call(long calls) {
    char tmpl[] = "/tmp/fxsipd-callbench-bs.XXXXXX";
    const char *made = mkdtemp(tmpl);
    if (!made) return -1;
    const std::string dir = made;
    const int port = kamtest::free_udp_port();
    std::ofstream(dir + "/config") << "poll_method\t\tpoll\n"
                                   << "sip_listen\t\t127.0.0.1:" << port << "\n"
                                   << "sip_trans_def\t\tudp\n"
                                   << "net_interface\t\t127.0.0.1\n"
                                   << "rtp_ports\t\t20000-32000\n"
                                   << "audio_source\t\tausine,1000\n"
                                   << "ausrc_srate\t\t48000\n"
                                   << "ausrc_channels\t\t2\n"
                                   << "module_path\t\t/usr/lib/baresip/modules\n"
                                   << "module\t\t\tg711.so\n"
                                   << "module\t\t\tausine.so\n"
                                   << "module_app\t\taccount.so\n"
                                   << "module_app\t\tmenu.so\n";
    std::ofstream(dir + "/accounts")
        << "<sip:2001@127.0.0.1>;regint=0;answermode=auto;audio_codecs=PCMU\n";
    std::ofstream(dir + "/contacts") << "";
    const std::string prefix = dir + "/vgdb";
    pid_t bs =
        spawn({"valgrind", "--tool=callgrind", "--vgdb=yes", "--vgdb-prefix=" + prefix,
               "--callgrind-out-file=" + dir + "/callgrind.out", "/usr/bin/baresip", "-f", dir},
              dir + "/log");
    const std::string target = "127.0.0.1:" + std::to_string(port);
    long result = -1;
    // Its SIP socket is up once SIPp's first call passes (it retransmits).
    pid_t sipp = sipp_uac(dir, "2001", target, 1, dir + "/sipp-warm.log");
    if (wait_child(sipp, 120000) != 0) {
        std::fprintf(stderr, "baresip: the first call failed\n%s\n%s\n",
                     bench::read_file(dir + "/sipp-warm.log").c_str(),
                     bench::read_file(dir + "/log").c_str());
    } else if (callgrind_ir(prefix, bs, true) < 0) {
        std::fprintf(stderr, "baresip: callgrind_control could not zero the counters\n");
    } else {
        sipp = sipp_uac(dir, "2001", target, calls, dir + "/sipp.log");
        const int rc = wait_child(sipp, 600000);
        const long ir = callgrind_ir(prefix, bs, false);
        if (rc != 0 || ir <= 0)
            std::fprintf(stderr, "baresip: SIPp status %d, Ir %ld\n%s\n", rc, ir,
                         bench::read_file(dir + "/sipp.log").c_str());
        else
            result = ir / calls;
    }
    stop(sipp);
    stop(bs);
    std::filesystem::remove_all(dir);
    return result;
}

// 2. Instructions per call, the daemon beside baresip.
int instruction_run(long calls) {
    const char *keep = std::getenv("FXSIPD_CG_OUT");
    const long daemon = daemon_per_call(calls, keep ? keep : "");
    const long softphone = access("/usr/bin/baresip", X_OK) == 0 ? baresip_per_call(calls) : -1;
    if (daemon < 0) return 1;
    std::printf("instructions per completed incoming call (callgrind, %ld calls of SIPp's uac, "
                "answered at once): fxsipd %ld (the daemon only)",
                calls, daemon);
    if (softphone <= 0) {
        std::printf("; baresip not measured, goal unknown\n");
        return 1;
    }
    std::printf(", baresip %ld; goal at most half of baresip's (%ld): %s\n", softphone,
                softphone / 2, daemon <= softphone / 2 ? "met" : "MISSED");
    return 0;
}

} // namespace

int main() {
    const long calls = env_number("FXSIPD_CALLS", 300);
    const long cg_calls = env_number("FXSIPD_CG_CALLS", 20);
    int rc = latency_run(calls);
    rc |= instruction_run(cg_calls);
    return rc;
}
