// Debian's linphonec (linphone-cli) as a softphone for the wire tests:
// headless ("soundcard use files": no sound device, silence as its
// microphone, RTP sent and received all the same), one account registered
// at a registrar (the Kamailio of tests/kamailio), its configuration file,
// its home (where it keeps its call history) and its log in a directory of
// the test's, SIP and RTP on ports held for this test (ports.h).
//
// It is driven through its standard input, one command a line ("call",
// "answer", "pause", "resume", "transfer", "terminate", digits), and its
// standard output, where it prints what happens to its calls, goes to its
// log together with its SIP trace (-d). Several can run side by side.
#pragma once

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "../common/udp_peers.h"

namespace linphonetest {

inline constexpr const char *LINPHONEC = "/usr/bin/linphonec";

inline bool linphone_installed() {
    return access(LINPHONEC, X_OK) == 0;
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
    std::string dir;   // linphonerc, home, log
    std::string user;  // its account at the registrar
    int sip_port = -1; // its SIP port
    int rtp_port = -1; // its audio RTP port (RTCP the next)
    pid_t pid = -1;
    int input = -1;           // write end of its standard input
    bool auto_answer = false; // set before start: answers every call at once

    softphone() = default;
    softphone(const softphone &) = delete;
    softphone &operator=(const softphone &) = delete;
    ~softphone() {
        stop();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    // Writes the configuration into work_dir (created) and starts linphonec
    // with the account user/password at registrar (host:port) in domain;
    // true once it reads its commands (it has taken "soundcard use files").
    bool start(const std::string &work_dir, const std::string &registrar, const std::string &domain,
               const std::string &account, const std::string &password) {
        namespace fs = std::filesystem;
        dir = work_dir;
        user = account;
        // Its call history and chat database: without the directory its
        // core never leaves its start-up state (no SIP port, no REGISTER).
        fs::create_directories(dir + "/home/.local/share/linphone");
        sip_port = fxtest::free_udp_port();
        rtp_port = fxtest::free_udp_port();
        if (sip_port <= 0 || rtp_port <= 0) return false;
        std::ofstream(dir + "/linphonerc")
            << "[sip]\n"
            << "sip_port=" << sip_port << "\n"
            << "sip_tcp_port=0\nsip_tls_port=0\n"
            << "default_proxy=0\n"
            << "use_rfc2833=1\nuse_info=0\n"
            // No GRUU: the registrar hands out none the proxy can route by.
            << "supported=replaces\n"
            << "inc_timeout=120\n"
            << "[net]\n"
            << "firewall_policy=0\n"
            // No network monitor here: the network is taken as up.
            << "auto_net_state_mon=0\n"
            << "[rtp]\n"
            << "audio_rtp_port=" << rtp_port << "\n"
            << "video_rtp_port=0\n"
            << "[sound]\n"
            << "echocancellation=0\n"
            << "[video]\n"
            << "capture=0\ndisplay=0\nautomatically_initiate=0\nautomatically_accept=0\n"
            << "[proxy_0]\n"
            << "reg_proxy=<sip:" << registrar << ";transport=udp>\n"
            << "reg_route=<sip:" << registrar << ";transport=udp;lr>\n"
            << "reg_identity=\"" << account << "\" <sip:" << account << "@" << domain << ">\n"
            << "reg_expires=600\n"
            << "reg_sendregister=1\n"
            << "publish=0\n"
            << "dial_escape_plus=0\n"
            << "[auth_info_0]\n"
            << "username=" << account << "\n"
            << "userid=" << account << "\n"
            << "passwd=" << password << "\n"
            << "domain=" << domain << "\n";
        write_tone(dir + "/tone.wav");
        return launch();
    }

    // What it plays into its calls: with sound files for devices and no
    // file to play it would send next to no RTP at all. A minute of a
    // 1 kHz sine, 8 kHz 16-bit mono.
    static void write_tone(const std::string &path) {
        constexpr uint32_t rate = 8000, seconds = 60, bytes = rate * seconds * 2;
        std::string wav = "RIFF";
        const auto le = [&wav](uint32_t v, int n) {
            for (int i = 0; i < n; ++i)
                wav += static_cast<char>((v >> (8 * i)) & 0xff);
        };
        le(36 + bytes, 4);
        wav += "WAVEfmt ";
        le(16, 4);
        le(1, 2); // PCM
        le(1, 2); // mono
        le(rate, 4);
        le(rate * 2, 4);
        le(2, 2);
        le(16, 2);
        wav += "data";
        le(bytes, 4);
        for (uint32_t i = 0; i < rate * seconds; ++i)
            le(static_cast<uint32_t>(
                   static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * i / rate))),
               2);
        std::ofstream(path, std::ios::binary) << wav;
    }

    bool launch() {
        const std::string log = dir + "/log";
        // Its command reader drives its event loop only on a terminal: on
        // a pipe it would not iterate (nor register) while it waits for a
        // command. Its input is a pseudo-terminal without echo.
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
        (void)fcntl(master, F_SETFD, FD_CLOEXEC);
        termios t{};
        if (tcgetattr(slave, &t) == 0) {
            t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            (void)tcsetattr(slave, TCSANOW, &t);
        }
        (void)signal(SIGPIPE, SIG_IGN);
        pid = fork();
        if (pid < 0) {
            close(master);
            close(slave);
            return false;
        }
        if (pid == 0) {
            setsid();
            dup2(slave, STDIN_FILENO);
            if (slave > STDERR_FILENO) close(slave);
            if (FILE *out = std::fopen(log.c_str(), "a")) {
                dup2(fileno(out), STDOUT_FILENO);
                dup2(fileno(out), STDERR_FILENO);
            }
            const std::string home = dir + "/home";
            setenv("HOME", home.c_str(), 1);
            const std::string rc = dir + "/linphonerc";
            if (auto_answer)
                execl(LINPHONEC, "linphonec", "-c", rc.c_str(), "-d", "5", "-a",
                      static_cast<char *>(nullptr));
            else
                execl(LINPHONEC, "linphonec", "-c", rc.c_str(), "-d", "5",
                      static_cast<char *>(nullptr));
            _exit(127);
        }
        close(slave);
        input = master;
        // Up to 30 s for its start: it answers "soundcard show" once it
        // reads commands.
        if (!say("soundcard use files") || !say("play " + dir + "/tone.wav") ||
            !say("soundcard show"))
            return false;
        return wait_for("Using files\\.", 30000);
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
        if (input >= 0) {
            (void)say("quit");
            close(input);
            input = -1;
        }
        if (pid <= 0) return;
        for (int i = 0; i < 100 && running(); ++i)
            pause_ms(20);
        if (pid > 0) (void)kill(-pid, SIGTERM);
        for (int i = 0; i < 150 && running(); ++i)
            pause_ms(20);
        if (pid > 0) {
            (void)kill(-pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    // Hands it one command line.
    bool say(const std::string &line) const {
        const std::string text = line + "\n";
        return input >= 0 &&
               write(input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    bool dial(const std::string &uri) const { return say("call " + uri + " --audio-only"); }
    bool answer() const { return say("answer"); }
    bool hang_up() const { return say("terminate"); }
    bool hold() const { return say("pause"); }
    bool resume() const { return say("resume"); }
    bool send_digits(const std::string &digits) const { return say(digits); }
    // Refers call id to the party of call other (an attended transfer).
    bool transfer_to_call(int id, int other) const {
        return say("transfer " + std::to_string(id) + " --to-call " + std::to_string(other));
    }

    std::string log() const {
        std::ifstream in(dir + "/log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    int count(const std::string &pattern) const {
        const std::regex re(pattern);
        const std::string text = log();
        return static_cast<int>(std::distance(std::sregex_iterator(text.begin(), text.end(), re),
                                              std::sregex_iterator()));
    }

    bool wait_count(const std::string &pattern, int n, int timeout_ms) const {
        const long end = monotonic_ms() + timeout_ms;
        do {
            if (count(pattern) >= n) return true;
            pause_ms(50);
        } while (monotonic_ms() < end);
        return false;
    }

    bool wait_for(const std::string &pattern, int timeout_ms) const {
        return wait_count(pattern, 1, timeout_ms);
    }
};

} // namespace linphonetest
