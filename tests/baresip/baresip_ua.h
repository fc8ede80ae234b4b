// Debian's baresip as a softphone for the wire tests: headless, one account
// registered at a registrar (the Kamailio of tests/kamailio), answering
// every call at once, with a 1 kHz sine as its microphone (ausine) and no
// loudspeaker at all (no player module is loaded, so none is needed; the
// received RTP is still decoded and counted). SIP and RTP on 127.0.0.1.
//
// Its configuration, account and log live in a directory of the test's.
// It is driven through its ctrl_tcp module (netstring-framed JSON commands
// on a loopback TCP port): "hangup" ends its call, "callstat" reports it;
// as a caller it dials, holds and resumes, sends digits (RFC 2833 events)
// and sends a MESSAGE to its one contact; "transfer" refers its current
// call elsewhere (a REFER without Replaces: Debian's baresip 1.0 neither
// sends nor honours Replaces). Several can run side by side, each in its
// own directory on its own kernel-chosen ports.
#pragma once

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../common/udp_peers.h"

namespace baresiptest {

inline constexpr const char *BARESIP = "/usr/bin/baresip";
inline constexpr const char *MODULES = "/usr/lib/baresip/modules";

inline bool baresip_installed() {
    return access(BARESIP, X_OK) == 0 &&
           access((std::string(MODULES) + "/ausine.so").c_str(), R_OK) == 0 &&
           access((std::string(MODULES) + "/ctrl_tcp.so").c_str(), R_OK) == 0;
}

inline long monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

inline void pause_ms(int ms) {
    pollfd none{-1, 0, 0};
    (void)poll(&none, 1, ms);
}

struct softphone {
    std::string dir;    // config, accounts, log
    std::string user;   // its account at the registrar
    int sip_port = -1;  // its SIP port on 127.0.0.1
    int ctrl_port = -1; // its ctrl_tcp port on 127.0.0.1
    pid_t pid = -1;
    std::string contact; // set before start: the one entry of its contacts,
                         // where "message" goes (sip:USER@DOMAIN)

    softphone() = default;
    softphone(const softphone &) = delete;
    softphone &operator=(const softphone &) = delete;
    ~softphone() {
        stop();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // Writes the configuration into work_dir (created) and starts baresip
    // with the account user/password at registrar (host:port) in the
    // domain; true once it runs and its control port answers.
    bool start(const std::string &work_dir, const std::string &registrar, const std::string &domain,
               const std::string &account, const std::string &password) {
        namespace fs = std::filesystem;
        dir = work_dir;
        user = account;
        fs::create_directories(dir);
        // baresip binds its SIP port for UDP, TCP and TLS (the port above),
        // ctrl_tcp its control port for TCP: each the first of a block of
        // ports held for this test, free for both (ports.h).
        sip_port = fxtest::free_udp_port();
        ctrl_port = fxtest::free_udp_port();
        if (sip_port <= 0 || ctrl_port <= 0) return false;
        write_config(registrar, domain, account, password);
        return restart();
    }

    void write_config(const std::string &registrar, const std::string &domain,
                      const std::string &account, const std::string &password) const {
        std::ofstream(dir + "/config")
            << "poll_method\t\tpoll\n"
            << "sip_listen\t\t127.0.0.1:" << sip_port << "\n"
            << "sip_trans_def\t\tudp\n"
            << "net_interface\t\t127.0.0.1\n"
            // Below the kernel's ephemeral range; libre retries a port in use.
            << "rtp_ports\t\t20000-32000\n"
            << "audio_source\t\tausine,1000\n"
            << "ausrc_srate\t\t48000\n" // ausine's only rate and layout
            << "ausrc_channels\t\t2\n"
            << "audio_buffer\t\t20-160\n"
            << "module_path\t\t" << MODULES << "\n"
            << "module\t\t\tg711.so\n"
            << "module\t\t\tausine.so\n"
            << "module\t\t\tctrl_tcp.so\n"
            << "module_app\t\taccount.so\n"
            << "module_app\t\tmenu.so\n"    // auto-answer and the commands
            << "module_app\t\tcontact.so\n" // "message" to the current contact
            << "ctrl_tcp_listen\t\t127.0.0.1:" << ctrl_port << "\n";
        std::ofstream(dir + "/accounts")
            << "<sip:" << account << "@" << domain << ">;outbound=\"sip:" << registrar
            << "\";auth_user=" << account << ";auth_pass=" << password
            << ";answermode=auto;regint=600;audio_codecs=PCMU,PCMA\n";
        std::ofstream(dir + "/contacts") << (contact.empty() ? "" : "<" + contact + ">\n");
    }

    bool restart() {
        const std::string log = dir + "/log";
        pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            setpgid(0, 0);
            if (FILE *out = std::fopen(log.c_str(), "a")) {
                dup2(fileno(out), STDOUT_FILENO);
                dup2(fileno(out), STDERR_FILENO);
            }
            if (FILE *in = std::fopen("/dev/null", "r")) dup2(fileno(in), STDIN_FILENO);
            execl(BARESIP, "baresip", "-f", dir.c_str(), "-v", static_cast<char *>(nullptr));
            _exit(127);
        }
        // Up to 30 s for its modules and its control port.
        for (const long end = monotonic_ms() + 30000; monotonic_ms() < end && running();) {
            // One toggle turns off the status line, which would otherwise
            // fill the log every few milliseconds during a call.
            if (command("statmode")) return true;
            pause_ms(20);
        }
        return false;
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
        for (int i = 0; i < 150 && running(); ++i)
            pause_ms(20);
        if (pid > 0) {
            (void)kill(-pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    // Sends one ctrl_tcp command; the reply (its JSON) in *reply when given.
    bool command(const std::string &name, std::string *reply = nullptr,
                 const std::string &params = "") const {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(ctrl_port));
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return false;
        }
        const std::string json = "{\"command\":\"" + name + "\",\"params\":\"" + params +
                                 "\",\"token\":\"fxsipd-test\"}";
        const std::string frame = std::to_string(json.size()) + ":" + json + ",";
        bool ok = send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(frame.size());
        // Events may come first: read until the response with our token.
        std::string got;
        const long end = monotonic_ms() + 3000;
        while (ok && got.find("\"token\":\"fxsipd-test\"") == std::string::npos) {
            const long left = end - monotonic_ms();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
                ok = false;
                break;
            }
            char buf[4096];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                ok = false;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        close(fd);
        if (reply) *reply = got;
        return ok;
    }

    // Ends its current call (a BYE once it is answered, a CANCEL before).
    bool hang_up() const { return command("hangup"); }

    // Calls uri (sip:USER@DOMAIN); the registrar routes it.
    bool dial(const std::string &uri) const { return command("dial", nullptr, uri); }

    // Puts its current call on hold, and takes it back (re-INVITEs).
    bool hold() const { return command("hold"); }
    bool resume() const { return command("resume"); }

    // Sends digits in its current call as RFC 2833 telephone events.
    bool send_digits(const std::string &digits) const {
        return command("sndcode", nullptr, digits);
    }

    // Sends a MESSAGE with text to its contact.
    bool message(const std::string &text) const { return command("message", nullptr, text); }

    // Refers its current call to uri (a blind transfer by REFER).
    bool transfer(const std::string &uri) const { return command("transfer", nullptr, uri); }

    // How many times its log matches pattern (an ECMAScript regex).
    int count(const std::string &pattern) const {
        const std::regex re(pattern);
        const std::string text = log();
        return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                                              std::sregex_iterator()));
    }

    // Waits until its log matches pattern at least n times.
    bool wait_count(const std::string &pattern, int n, int timeout_ms) const {
        const long end = monotonic_ms() + timeout_ms;
        do {
            if (count(pattern) >= n) return true;
            pause_ms(50);
        } while (monotonic_ms() < end);
        return false;
    }

    std::string log() const {
        std::ifstream in(dir + "/log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Waits until its log matches pattern (an ECMAScript regex).
    bool wait_for(const std::string &pattern, int timeout_ms) const {
        const std::regex re(pattern);
        const long end = monotonic_ms() + timeout_ms;
        do {
            if (std::regex_search(log(), re)) return true;
            pause_ms(50);
        } while (monotonic_ms() < end);
        return false;
    }

    // True once its registrar accepted the account.
    bool wait_registered(int timeout_ms) const {
        return wait_for(user + "@[^:]*: \\{0/UDP/v4\\} 200 OK", timeout_ms);
    }

    // True once its call has ended: "Call with ... terminated", which it
    // leaves out for a call shorter than a second, or the session closed
    // by the other side's BYE, which it prints for every call.
    bool wait_call_ended(int timeout_ms) const {
        return wait_for("Call with [^\n]* terminated|: session closed: ", timeout_ms);
    }
};

} // namespace baresiptest
