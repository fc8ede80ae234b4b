// The real daemon's log under a flood of OPTIONS and MESSAGEs: everything
// the flood causes (each request's dump, its handling, its answer's dump,
// the texts the line hands its UI) shares the budget of received
// datagrams' lines, so the log grows by about the budget
// and one count line a second, while its registration, refreshed at a
// normal pace before and after the flood, is logged line for line the same.
// The test is the registrar: it grants 2 s, so the daemon refreshes about
// every second.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../common/udp_peers.h"
#include "line_rig.h"
#include "runtime/log.h"

namespace {

using itest::now_ms;

// A UDP socket on 127.0.0.1, kernel-chosen port.
struct udp_endpoint {
    int fd = -1;
    int port = 0;
    udp_endpoint() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        int big = 4 << 20;
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    ~udp_endpoint() {
        if (fd >= 0) close(fd);
    }
    udp_endpoint(const udp_endpoint &) = delete;
    udp_endpoint &operator=(const udp_endpoint &) = delete;
    void send_to(int to_port, const std::string &data) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(to_port));
        (void)sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    // The next datagram within timeout_ms; empty when none came.
    std::string receive(int timeout_ms, sockaddr_in *from = nullptr) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return {};
        char buf[65536];
        socklen_t len = sizeof(sockaddr_in);
        const ssize_t n =
            recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), from ? &len : 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

// The registrar: every REGISTER gets its 200 with 2 s; the CSeq numbers
// it answered, in order.
class registrar {
  public:
    udp_endpoint socket;

    registrar() : thread_([this] { serve(); }) {}
    ~registrar() {
        done_ = true;
        thread_.join();
    }
    registrar(const registrar &) = delete;
    registrar &operator=(const registrar &) = delete;

    std::vector<int> answered() {
        const std::lock_guard<std::mutex> hold(lock_);
        return answered_;
    }
    // Waits until n REGISTERs were answered.
    bool wait_answered(size_t n, int timeout_ms) {
        const long end = now_ms() + timeout_ms;
        while (answered().size() < n && now_ms() < end)
            usleep(20000);
        return answered().size() >= n;
    }

  private:
    std::atomic<bool> done_{false};
    std::mutex lock_;
    std::vector<int> answered_;
    std::thread thread_;

    void serve() {
        static const std::regex header("^(Via|From|To|Call-ID|CSeq):[^\r]*\r\n",
                                       std::regex::icase | std::regex::multiline);
        static const std::regex cseq("CSeq: *([0-9]+) REGISTER", std::regex::icase);
        while (!done_) {
            sockaddr_in from{};
            const std::string request = socket.receive(100, &from);
            std::smatch number;
            if (request.rfind("REGISTER ", 0) != 0 || !std::regex_search(request, number, cseq))
                continue;
            std::string answer = "SIP/2.0 200 OK\r\n";
            for (auto it = std::sregex_iterator(request.begin(), request.end(), header);
                 it != std::sregex_iterator(); ++it)
                answer += it->str();
            answer += "Contact: <sip:1001@127.0.0.1>;expires=2\r\nContent-Length: 0\r\n\r\n";
            (void)sendto(socket.fd, answer.data(), answer.size(), 0,
                         reinterpret_cast<sockaddr *>(&from), sizeof from);
            const std::lock_guard<std::mutex> hold(lock_);
            answered_.push_back(std::stoi(number[1]));
        }
    }
};

// A request to the line's number, a transaction of its own; a MESSAGE
// carries a text for the line's UI.
std::string request(const std::string &method, int daemon_port, int from_port,
                    const std::string &id) {
    const std::string body = method == "MESSAGE" ? "text " + id : "";
    return method + " sip:1001@127.0.0.1:" + std::to_string(daemon_port) +
           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(from_port) +
           ";branch=z9hG4bK-" + id + ";rport\r\nFrom: <sip:scanner@127.0.0.1>;tag=" + id +
           "\r\nTo: <sip:1001@127.0.0.1>\r\nCall-ID: " + id + "@127.0.0.1\r\nCSeq: 1 " + method +
           "\r\nMax-Forwards: 70\r\nUser-Agent: friendly-scanner\r\n" +
           (body.empty() ? "" : "Content-Type: text/plain\r\n") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The log's entries (a line with the source prefix and the lines of its
// message) from the dump of the REGISTER with CSeq number to the dump of
// the next one, each as its prefix (file, line and function); a count of
// lines left out, which comes with whatever line follows its second, is
// not the refresh's.
std::vector<std::string> refresh_lines(const std::string &log, int number) {
    const std::string start = "CSeq: " + std::to_string(number) + " REGISTER";
    const size_t at = log.find(start);
    if (at == std::string::npos) return {};
    size_t from = log.rfind("\nsrc/", at);
    from = from == std::string::npos ? 0 : from + 1;
    const size_t to = log.find("REGISTER sip:", at);
    if (to == std::string::npos) return {};
    static const std::regex prefix("^src/[^\t]*\t", std::regex::multiline);
    std::vector<std::string> out;
    const std::string part = log.substr(from, to - from);
    for (auto it = std::sregex_iterator(part.begin(), part.end(), prefix);
         it != std::sregex_iterator(); ++it)
        if (it->str().find("write_left_out") == std::string::npos) out.push_back(it->str());
    return out;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines)
        out += l + "\n";
    return out;
}

} // namespace

TEST(log_flood, a_flood_of_requests_writes_about_the_budget_and_a_refresh_keeps_every_line) {
    SKIP_WITHOUT_PRIVATE_TMP();
    itest::temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    itest::mgsim_proc mg;
    ASSERT_TRUE(mg.start(dir / "mg0", dir / "mgsim.log"));
    itest::ui_peer ui(dir / "ui0");
    ASSERT_GE(ui.fd, 0);
    std::atomic<bool> ui_done{false};
    std::thread ui_reader([&] {
        std::string d;
        while (!ui_done)
            (void)ui.recv(d, 100);
    });
    struct join_at_end {
        std::thread &t;
        std::atomic<bool> &done;
        ~join_at_end() {
            done = true;
            t.join();
        }
    } joined_reader{ui_reader, ui_done};

    registrar reg;
    ASSERT_GT(reg.socket.port, 0);
    const int sip_port = fxtest::free_udp_port();
    std::ofstream(dir / "syscfg.conf") << "";
    const std::string log_path = dir / "fxsipd.log";
    itest::process daemon;
    ASSERT_TRUE(
        daemon.start({FXSIPD_BIN, "--lport", std::to_string(sip_port), "--ui", "/tmp/ui%d", "--mg",
                      "/tmp/mg%d", "-s", "127.0.0.1:" + std::to_string(reg.socket.port), "-u",
                      "1001", "-l", "1001", "-p", "secret1001", "-e", "2"},
                     log_path, dir.path, {"FXSIPD_SYSCFG=/tmp/syscfg.conf"}));
    // The first registration and two refreshes before the flood.
    ASSERT_TRUE(reg.wait_answered(4, 20000)) << daemon.output();
    const int before = reg.answered()[2];

    // The flood: 8 000 requests a second for 2 s, each a transaction of its
    // own (as a scanner sends them), one in four a MESSAGE; then a probe
    // until the daemon answers it: by then it has read what the kernel kept
    // of the flood.
    udp_endpoint sender;
    ASSERT_GT(sender.port, 0);
    constexpr int rate = 8000;
    constexpr int seconds = 2;
    const long log_before = file_size(log_path);
    const long start = now_ms();
    for (int n = 0; n < rate * seconds;) {
        const long due = (now_ms() - start) * rate / 1000;
        if (n >= due) {
            usleep(1000);
            continue;
        }
        for (; n < due && n < rate * seconds; ++n)
            sender.send_to(sip_port, request(n % 4 == 3 ? "MESSAGE" : "OPTIONS", sip_port,
                                             sender.port, "flood" + std::to_string(n)));
    }
    udp_endpoint probe;
    bool answered = false;
    for (int attempt = 0; attempt < 60 && !answered; ++attempt) {
        probe.send_to(sip_port,
                      request("OPTIONS", sip_port, probe.port, "probe" + std::to_string(attempt)));
        for (std::string d = probe.receive(500); !d.empty() && !answered; d = probe.receive(10))
            answered = d.rfind("SIP/2.0 200", 0) == 0;
    }
    ASSERT_TRUE(answered) << "no answer after the flood";
    const long elapsed_ms = now_ms() - start;

    // Two refreshes after the flood: the first of them is logged in full
    // once the next one is on its way.
    const size_t refreshes = reg.answered().size();
    ASSERT_TRUE(reg.wait_answered(refreshes + 2, 20000)) << daemon.output().substr(0, 20000);
    const long log_during = file_size(log_path) - log_before;
    const std::vector<int> numbers = reg.answered();
    const int after = numbers[numbers.size() - 2];
    ASSERT_TRUE(daemon.running());
    daemon.stop();

    const std::string log = daemon.output();
    const std::string flood_log = log.substr(static_cast<size_t>(log_before));
    const int dumps = itest::count_matches(
        flood_log, "Receive a Message:\n[A-Z]+ sip:1001@[^\n]*\nVia: [^\n]*branch=z9hG4bK-flood");
    const int texts = itest::count_matches(flood_log, "send msg:MSG scanner");
    const int counts = itest::count_matches(flood_log, "log lines of received datagrams left out");
    const long seconds_taken = elapsed_ms / 1000 + 1;
    std::printf("%d requests in %ld ms: %ld bytes of log up to the second refresh after the flood "
                "(budget %zu a second), %d requests and %d texts for the UI shown, %d count "
                "lines\n",
                rate * seconds, elapsed_ms, log_during, LOG_RECEIVED_BYTES_PER_SECOND, dumps, texts,
                counts);
    // About the budget in each second the flood was read, the count lines,
    // and the refreshes' own lines (a few KB a second).
    EXPECT_LE(log_during, (seconds_taken + 1) * static_cast<long>(LOG_RECEIVED_BYTES_PER_SECOND) +
                              (seconds_taken + 4) * 4096);
    EXPECT_GT(dumps, 0);
    EXPECT_LT(dumps, rate * seconds / 20);
    EXPECT_LT(texts, rate * seconds / 4 / 20);
    EXPECT_GE(counts, 1);
    EXPECT_LE(counts, seconds_taken + 2);

    // A refresh after the flood writes the same lines as one before it.
    const std::vector<std::string> lines_before = refresh_lines(log, before);
    const std::vector<std::string> lines_after = refresh_lines(log, after);
    EXPECT_GE(lines_before.size(), 6u) << joined(lines_before);
    EXPECT_EQ(joined(lines_after), joined(lines_before));
}
