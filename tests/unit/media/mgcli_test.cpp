/*
 * Drives the media gateway client, its address parser, a line's connection to the gateway and the
 * codec tables over real sockets. Well-formed traffic goes to mgsim, a child process whose printed
 * output is read back through a pipe; malformed replies come from fake_gateway, a thread in the
 * test itself. A client is used through its ops table in a fixed order: create_mgcli,
 * create_session, open_channel, requests on that channel, release. Captured log lines pile up for
 * the whole of a test, so checks either count from its start or compare with a count taken
 * earlier. The line tests swap the timer clock for one they move by hand, so a connection attempt
 * happens when tick() runs the timers.
 */
#include "media/mgcli.h"
#include "model/phone.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/mgtrans.h"
#include "media/sdp.h"
#include "model/call.h"
#include "model/line.h"
#include "model/settings.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "runtime/syscfg.h"
#include "runtime/unique_fd.h"
#include "sipstack/rfc3264.h"

#include "../../common/log_capture.h"

namespace {

// The log is captured while a fixture runs; the stand-in threads log too.
int log_count(const std::string &needle) {
    return fxtest::count_logged(needle);
}

// Uses the monotonic clock, so the deadlines built on it are not moved by a change of the wall
// clock.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string make_temp_dir() {
    // mkdtemp writes the final name into this array, which ends with the function; the returned
    // string is a copy. A failure gives an empty string, which SetUp asserts against and
    // remove_dir accepts.
    char tmpl[] = "/tmp/mgcli.XXXXXX";
    const char *dir = mkdtemp(tmpl);
    return dir ? dir : "";
}

void remove_dir(const std::string &dir) {
    // When SetUp fails for want of a directory, TearDown still runs and arrives here with an empty
    // name.
    if (dir.empty()) return;
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

// The stand-in media process is built beside the test binaries: <build>/mgsim.
std::string mgsim_path() {
    char exe[PATH_MAX] = {};
    // readlink does not terminate what it writes, so its return value is the length used to build
    // the string below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "mgsim";
    std::string p(exe, static_cast<size_t>(n));
    // Each pass cuts one path component: <build>/tests/mgcli_test becomes <build>/tests and then
    // <build>.
    for (int i = 0; i < 2; ++i)
        p = p.substr(0, p.rfind('/'));
    return p + "/mgsim";
}

// One stand-in media process, its standard output read through a pipe.
struct mgsim_process {
    // Above zero only while a child is left to signal and reap; stop() relies on this to do its
    // work once.
    pid_t pid = -1;
    int out = -1;
    std::string output;

    // Serves every address; waits until each is listening.
    bool start(const std::vector<std::string> &addresses,
               const std::vector<std::string> &options = {}) {
        // Options go ahead of the addresses on the command line. The strings must outlive the argv
        // built below, which holds only pointers into them.
        std::vector<std::string> args = options;
        args.insert(args.end(), addresses.begin(), addresses.end());
        int fds[2];
        // Both pipe ends close at exec; what mgsim keeps is the dup2 copy on descriptor 1, which
        // does not inherit the flag. The pipe thus reaches its end when mgsim exits, and children
        // started later do not hold it open.
        if (pipe2(fds, O_CLOEXEC) < 0) return false;
        std::string bin = mgsim_path();
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            std::vector<char *> argv;
            argv.push_back(bin.data());
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            // Reached only if execv failed. _exit leaves out the exit handlers and the buffered
            // output copied from the parent, which exit would run and print a second time. The
            // parent then sees the pipe end and start() returns false.
            _exit(127);
        }
        // With its own write end left open the parent would never read an end of file, and
        // wait_for on a dead child would use up its whole timeout.
        close(fds[1]);
        out = fds[0];
        // The counts cover everything since the start, so output of an earlier run in the same
        // object has to go first.
        output.clear();
        // One "listening" is expected for each address, so a client may connect to any of them
        // once this returns true. After a failed fork pid is -1 and nothing is waited for.
        return pid > 0 && wait_for("listening", static_cast<int>(addresses.size()));
    }

    int count(const std::string &needle) const {
        int n = 0;
        // Each search resumes one character after the last hit, so overlapping matches count
        // separately.
        for (size_t at = output.find(needle); at != std::string::npos;
             at = output.find(needle, at + 1))
            ++n;
        return n;
    }

    // Reads until the output holds needle at least times times.
    bool wait_for(const std::string &needle, int times = 1, int timeout_ms = 10000) {
        // One deadline covers the whole call, however many small reads it takes. The count is
        // taken over all output so far, so text already read satisfies the call without touching
        // the pipe, and times is a running total rather than a number of new lines.
        long long deadline = now_ms() + timeout_ms;
        while (count(needle) < times) {
            long long left = deadline - now_ms();
            if (left <= 0 || out < 0) return false;
            pollfd p{out, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which ends the
            // loop.
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            // At the end of the pipe nothing more can arrive, so the answer is given without
            // waiting for the deadline.
            if (n <= 0) return count(needle) >= times;
            output.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // The port of the first "listening tcp:..." line.
    int tcp_port() const {
        size_t at = output.find("listening tcp:");
        if (at == std::string::npos) return -1;
        size_t colon = output.find(':', at + 14);
        return colon == std::string::npos ? -1 : atoi(output.c_str() + colon + 1);
    }

    // Asks mgsim to end, reads up to its "exit:" line so that its last output is kept in the
    // string, then reaps it. Explicit calls are followed by one from the destructor, which finds
    // both members at -1 and does nothing.
    void stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            (void)wait_for("exit:", 1, 10000);
            int status = 0;
            waitpid(pid, &status, 0);
            // Once reaped, the number may be given to another process, so it must not be signalled
            // again.
            pid = -1;
        }
        if (out >= 0) close(out);
        out = -1;
    }
    ~mgsim_process() { stop(); }
};

// --- An in-test gateway for replies the stand-in never sends ------------------------------

enum fake_mode {
    FAKE_NORMAL,
    FAKE_GARBAGE,      // a frame whose type is no reply, with binary bytes
    FAKE_WRONG_TYPE,   // a reply of another request
    FAKE_SHORT_RECORD, // channel record of 20 bytes
    FAKE_MID_RECORD,   // channel record of 50 bytes
    FAKE_OVERSIZED,    // reply type and 65534 more bytes
    FAKE_CLOSE,        // closes the connection instead of answering
    FAKE_SILENT,       // never answers
    FAKE_HEADER_ONLY,  // announces 10 bytes, sends 3, then nothing
    FAKE_EMPTY,        // a frame of length 0
    FAKE_REFUSAL,      // type 0 with a text
};

using bytes = std::vector<uint8_t>;

// Wire form of a message: a two-byte length, low byte first, then the payload. The length leaves
// out its own two bytes, so a payload of 300 bytes starts with 0x2c 0x01.
bytes frame(const bytes &payload) {
    bytes f(payload.size() + 2);
    f[0] = static_cast<uint8_t>(payload.size());
    f[1] = static_cast<uint8_t>(payload.size() >> 8);
    std::copy(payload.begin(), payload.end(), f.begin() + 2);
    return f;
}

bytes encode_description(const mg_info &info) {
    bytes b(MG_FRAME_MAX);
    b[0] = MG_INFO;
    int n = mg_encode_info(info, b.data() + 1, MG_FRAME_MAX - 1);
    // Cuts the buffer to the type byte and the encoded record. If encoding failed, the type byte
    // alone remains.
    b.resize(n < 0 ? 1 : static_cast<size_t>(n) + 1);
    return b;
}

// A small valid description of one device with two formats. Other tests enlarge it, cut it or
// overwrite a byte of it, so its shape matters to the offsets they use.
mg_info plain_description() {
    mg_info info;
    info.type = "fake";
    mg_device d;
    d.kind = "audio";
    d.name = "dsp0";
    d.formats = {mg_builtin_formats()[0], mg_builtin_formats()[1]};
    info.devices.push_back(d);
    return info;
}

// A gateway served by one thread that polls the listener and its connections. The test steers it
// while it runs through the atomics alone; description is read by the thread without a lock, so it
// must be set before start(). The thread holds a pointer to this object, which therefore has to
// stay where it is.
struct fake_gateway {
    std::string path;
    unique_fd listener;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> mode{FAKE_NORMAL}; // applies to the next request, then back to normal
    std::atomic<int> requests{0};       // requests other than the description
    // The whole reply payload with its type byte, so a test can also put a refusal or a reply of
    // another type here.
    bytes description = encode_description(plain_description());

    bool start(const std::string &dir) {
        path = dir + "/fake";
        listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        // The structure is zeroed and the last byte is never written, so the path stays terminated
        // at any length.
        std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
        // The socket is already listening before the thread exists. A client may connect as soon
        // as start() returns, and the kernel queues it until the first pass of run().
        if (bind(listener.get(), reinterpret_cast<sockaddr *>(&un), sizeof un) < 0 ||
            listen(listener.get(), 16) < 0)
            return false;
        thread = std::thread([this] { run(); });
        return true;
    }
    ~fake_gateway() {
        // run() looks at this flag at least every 20 ms when idle. The join has to come before the
        // members are destroyed, since the thread uses the listener and the description.
        stopping = true;
        if (thread.joinable()) thread.join();
    }

    // The client may already have closed its end, for example after a reply it rejects.
    // MSG_NOSIGNAL turns that into an ignored error; otherwise SIGPIPE would end the test program.
    static void put(int fd, const bytes &b) { (void)!send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

    // Answers one request; false to close the connection.
    bool answer(int fd, const bytes &req) {
        // Description requests neither count nor use up the mode, so a fault armed by a test
        // strikes a session request and not a client's opening exchange.
        if (req[0] == MG_GET_INFO) {
            put(fd, frame(description));
            return true;
        }
        ++requests;
        // Reads the mode and resets it in one atomic step, so a fault hits exactly one request and
        // a mode set by the test in between is not lost.
        int m = mode.exchange(FAKE_NORMAL);
        switch (m) {
        case FAKE_GARBAGE:
            // Written without frame(): length 5, then 0xde in the place of the type and four bytes
            // of text that cannot be printed.
            put(fd, {0x05, 0x00, 0xde, 0xad, 0xbe, 0xef, 0x99});
            return true;
        case FAKE_WRONG_TYPE:
            put(fd, frame({MG_CHANNEL_INFO_SET, 1, 0, 0, 0}));
            return true;
        case FAKE_SHORT_RECORD:
        case FAKE_MID_RECORD: {
            // The sizes include the type byte, which leaves records of 20 and 50 bytes.
            bytes b(m == FAKE_SHORT_RECORD ? 21 : 51, 0);
            b[0] = MG_CHANNEL_OPENED;
            b[1] = 1;
            put(fd, frame(b));
            return true;
        }
        case FAKE_OVERSIZED: {
            bytes b(MG_FRAME_MAX, 'x');
            // The type matches the request, so the size of the reply is the only thing the client
            // can object to.
            b[0] = req[0] == MG_OPEN_CHANNEL ? MG_CHANNEL_OPENED : MG_ENABLE_DONE;
            put(fd, frame(b));
            return true;
        }
        case FAKE_CLOSE:
            return false;
        case FAKE_SILENT:
            // Keeping the connection open is what sets this apart from FAKE_CLOSE: the client has
            // to run into its own timeout instead of reading an end of file.
            return true;
        case FAKE_HEADER_ONLY:
            // Also written without frame(), as the length must promise more than follows.
            put(fd, {10, 0, MG_ENABLE_DONE, 0, 0});
            return true;
        case FAKE_EMPTY:
            put(fd, {0, 0});
            return true;
        case FAKE_REFUSAL:
            put(fd, frame({0, 'n', 'o', ' ', 'w', 'a', 'y', 0}));
            return true;
        default:
            break;
        }
        switch (req[0]) {
        case MG_OPEN_CHANNEL: {
            // The request is echoed with only its type changed, so the record the client receives
            // is the one the test sent. Tests choose through the request which endpoints the reply
            // carries or leaves out.
            bytes b = req;
            b[0] = MG_CHANNEL_OPENED;
            put(fd, frame(b));
            break;
        }
        case MG_SET_CHANNEL_INFO: {
            bytes b = req;
            b[0] = MG_CHANNEL_INFO_SET;
            put(fd, frame(b));
            break;
        }
        default:
            // Other requests get a bare type byte one above their own, such as 8 for the enable
            // request, type 7.
            put(fd, frame({static_cast<uint8_t>(req[0] + 1)}));
        }
        return true;
    }

    // Each pass polls, accepts at most one connection, reads what has arrived and answers each
    // complete frame. The 20 ms limit on poll bounds the time until stopping is noticed.
    void run() {
        struct conn {
            unique_fd fd;
            bytes input;
        };
        std::vector<conn> conns;
        while (!stopping) {
            // Entry 0 is the listener and entry i belongs to conns[i - 1]. The loop below depends
            // on that pairing, so conns must not shrink before it has ended.
            std::vector<pollfd> fds = {{listener.get(), POLLIN, 0}};
            for (const conn &c : conns)
                fds.push_back({c.fd.get(), POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
                // Appended behind the connections that were polled; having no entry in fds, it is
                // first read in the next pass.
                if (fd >= 0) conns.push_back({unique_fd(fd), {}});
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                conn &c = conns[i - 1];
                // A hang-up is read as well: recv then returns 0 and the connection is dropped.
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                uint8_t buf[4096];
                ssize_t n = recv(c.fd.get(), buf, sizeof buf, 0);
                if (n <= 0) {
                    // Only marks the connection as gone. Erasing it here would shift the ones
                    // behind it away from their poll entries.
                    c.fd.reset();
                    continue;
                }
                c.input.insert(c.input.end(), buf, buf + n);
                // One read may bring part of a frame or several frames. The descriptor is tested
                // each time round because answer() may have asked for the connection to be closed.
                while (c.fd && c.input.size() >= 2) {
                    size_t len = c.input[0] | (c.input[1] << 8);
                    // A partial frame stays in the buffer until the rest arrives. A frame of
                    // length 0 is not passed on, since answer() reads the type from the first
                    // byte.
                    if (c.input.size() < len + 2 || len == 0) break;
                    bytes req(c.input.begin() + 2, c.input.begin() + 2 + static_cast<long>(len));
                    c.input.erase(c.input.begin(), c.input.begin() + 2 + static_cast<long>(len));
                    if (!answer(c.fd.get(), req)) c.fd.reset();
                }
            }
            std::erase_if(conns, [](const conn &c) { return !c.fd; });
        }
    }
};

// --- Fixtures ---------------------------------------------------------------------------------

int g_lost = 0;
// Set as the client's lost callback, so a test can tell a dropped connection from a mere failed
// request and see that it is reported once.
void count_lost(void *) {
    ++g_lost;
}

// Gives each test its own directory for sockets, an empty log and a short reply timeout, and puts
// the global settings back afterwards.
class mgcli_fixture : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        {
            // Threads may write to the log at the same time, so the lines are touched only under
            // their mutex. The inner block releases it before the sink is installed.
            const std::lock_guard<std::mutex> lock(fxtest::log_lines_mutex());
            fxtest::log_lines().clear();
        }
        log_set_sink(fxtest::record_log);
        g_lost = 0;
        saved_timeout = mg_trans_timeout_ms;
        mg_trans_timeout_ms = 300; // the silent cases wait this long
        watch_path = dir + "/.mg_cli0";
        // This global holds a pointer and not a copy. The string is therefore a member, and
        // TearDown points the global elsewhere before the fixture is destroyed.
        mg_watch_bind_path = watch_path.c_str();
    }
    void TearDown() override {
        log_set_sink(nullptr);
        // The captured log is printed only for a failed test, where it is the main clue to what
        // the client did.
        if (HasFailure()) {
            const std::lock_guard<std::mutex> lock(fxtest::log_lines_mutex());
            for (const std::string &l : fxtest::log_lines())
                fprintf(stderr, "log: %s\n", l.c_str());
        }
        mg_trans_timeout_ms = saved_timeout;
        mg_watch_bind_path = "/tmp/.mg_cli0";
        remove_dir(dir);
    }
    std::string watch_path;
    int saved_timeout = 0;
};

// The basic channel record of the tests, with endpoint 3 set and the other endpoints and the
// format left empty. Tests add or spoil single members, so that one difference explains the
// outcome.
mg_channel_info open_record(uint32_t id) {
    mg_channel_info r;
    r.id = id;
    r.second_word = 1;
    r.byte_value = 3;
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(5060);
    r.endpoint[3] = server;
    return r;
}

} // namespace

// --- The client against the stand-in -----------------------------------------------------------

TEST_F(mgcli_fixture, every_operation_against_the_stand_in_sends_real_rtp) {
    mgsim_process sim;
    std::string path = dir + "/mg0";
    ASSERT_TRUE(sim.start({"unix:" + path}, {"--codecs", "g729,ulaw,alaw"}));

    mgcli *c = create_mgcli(("unix:" + path).c_str());
    ASSERT_NE(c, nullptr);
    c->lost = count_lost;
    mg_info *info = c->ops->getinfo(c);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->type, "mgsim");
    ASSERT_EQ(info->devices.size(), 1u);
    EXPECT_EQ(info->devices[0].kind, "audio");
    ASSERT_EQ(info->devices[0].formats.size(), 3u);
    EXPECT_EQ(info->devices[0].formats[0].name, "g729");
    EXPECT_EQ(info->devices[0].formats[1].name, "ulaw");
    EXPECT_EQ(log_count("type: mgsim"), 1);
    EXPECT_EQ(log_count("ndev: 1"), 1);
    EXPECT_EQ(c->ops->getopt(c, 0, nullptr), -1);
    EXPECT_EQ(c->ops->setopt(c, 0, nullptr), -1);
    EXPECT_EQ(c->ops->query(c), 0);

    int s = c->ops->create_session(c, 0);
    ASSERT_EQ(s, 0);
    EXPECT_EQ(log_count("ses_id=0"), 1);
    mg_channel_info rec = open_record(1);
    ASSERT_EQ(c->ops->open_channel(c, s, &rec, 0), 1);
    mg_channel_info *kept = c->ops->get_channel_info(c, s, 1);
    ASSERT_NE(kept, nullptr);
    ASSERT_TRUE(kept->endpoint[0]);
    EXPECT_NE(kept->endpoint[0]->sin_port, 0); // the RTP port the gateway bound
    // Taken by value for the sendto further down, which comes after more requests have updated the
    // record behind kept.
    sockaddr_in gateway_rtp = *kept->endpoint[0];

    // Our side of the media path: a UDP socket the tone goes to.
    unique_fd rtp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in mine{};
    mine.sin_family = AF_INET;
    mine.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof mine;
    ASSERT_EQ(bind(rtp.get(), reinterpret_cast<sockaddr *>(&mine), sizeof mine), 0);
    // The bind above left the port at 0, so the kernel chose one. It is read back here, because
    // mine becomes the address the gateway sends the tone to.
    ASSERT_EQ(getsockname(rtp.get(), reinterpret_cast<sockaddr *>(&mine), &len), 0);

    struct {
        const char *codec;
        uint8_t payload_type;
    } codecs[] = {{"ulaw", 0}, {"alaw", 8}};
    for (const auto &k : codecs) {
        SCOPED_TRACE(k.codec);
        mg_channel_info cfg;
        cfg.id = 1;
        cfg.second_word = 1;
        cfg.byte_value = 3;
        // Endpoint 2 tells the gateway where to send: the test's own UDP socket.
        cfg.endpoint[2] = mine;
        mg_format f;
        f.name = k.codec;
        f.payload_type = k.payload_type;
        f.value2 = 8000;
        f.param = {8, 0, 20, 1};
        cfg.format = f;
        ASSERT_EQ(c->ops->set_channel_info(c, s, 1, &cfg), 0);
        ASSERT_TRUE(c->ops->get_channel_info(c, s, 1)->format);
        EXPECT_EQ(c->ops->get_channel_info(c, s, 1)->format->name, k.codec);
        ASSERT_EQ(c->ops->set_channel_enable(c, s, 1, MG_ENABLE_ON), 0);
        // Wait for a packet of this codec (one of the previous codec may still be queued).
        bool got = false;
        // Loops on a deadline rather than a number of packets, since packets that do not match are
        // skipped.
        for (long long deadline = now_ms() + 5000; !got && now_ms() < deadline;) {
            pollfd p{rtp.get(), POLLIN, 0};
            if (poll(&p, 1, 500) <= 0) continue;
            uint8_t pkt[512];
            ssize_t n = recv(rtp.get(), pkt, sizeof pkt, 0);
            // A packet is 12 bytes of RTP header and 160 one-byte samples, 20 ms at 8000 Hz,
            // together 172. The mask removes the marker bit that shares the byte with the payload
            // type. In the alaw pass a leftover ulaw packet has type 0 instead of 8 and is passed
            // over.
            if (n != 172 || (pkt[1] & 0x7f) != k.payload_type) continue;
            got = true;
            // 0x80 is RTP version 2 without padding, extension or contributing sources, which is
            // what makes the header 12 bytes long.
            EXPECT_EQ(pkt[0], 0x80);
            // A 1 kHz tone at 8 kHz repeats every eight samples and is not silence.
            for (int i = 12 + 8; i < 172; ++i)
                EXPECT_EQ(pkt[i], pkt[i - 8]);
            // Two samples are a quarter of the eight-sample period, so a tone must differ between
            // them, while silence would pass the repetition check alone.
            EXPECT_NE(pkt[12], pkt[14]);
        }
        EXPECT_TRUE(got);
        ASSERT_EQ(c->ops->set_channel_enable(c, s, 1, MG_ENABLE_OFF), 0);
    }
    // Three packets towards the gateway are counted there.
    uint8_t pkt[172] = {0x80, 0};
    // Three packets of 172 bytes make the 516 bytes looked for in the statistics below.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sendto(rtp.get(), pkt, sizeof pkt, 0,
                         reinterpret_cast<const sockaddr *>(&gateway_rtp), sizeof gateway_rtp),
                  172);

    mg_event ev;
    ev.session = s;
    ev.channel_id = 1;
    // Two bytes, the payload type 101 (0x65) and the digit. The literal is split because "\x655"
    // would be read as one long hex escape, and the explicit length keeps the string at two bytes.
    ev.data = std::string("\x65"
                          "5",
                          2);
    EXPECT_EQ(c->ops->send_event(c, &ev), 0);
    EXPECT_EQ(c->ops->set_session_attr(c, s, "crypt", "N2C"), 0);
    EXPECT_EQ(log_count("name=crypt value=N2C"), 1);
    EXPECT_EQ(c->ops->set_channel_enable(c, s, 1, MG_ENABLE_CONF), 0);
    EXPECT_TRUE(sim.wait_for("digit '5' as telephone event pt 101"));
    EXPECT_TRUE(sim.wait_for("session attribute crypt = \"N2C\""));
    EXPECT_TRUE(sim.wait_for("channel 1 conference"));

    // The signal is repeated because UDP gives no sign of when the gateway has read the packets: a
    // report printed too early shows fewer than three, and a later one is right.
    for (long long deadline = now_ms() + 5000; now_ms() < deadline;) {
        kill(sim.pid, SIGUSR1);
        if (sim.wait_for("received 3 (516 bytes)", 1, 500)) break;
    }
    // Looks at the collected output once more, so that a timeout prints all of it with the
    // failure.
    EXPECT_EQ(sim.count("received 3 (516 bytes)") > 0, true) << sim.output;

    EXPECT_EQ(c->ops->close_channel(c, s, 1), 0);
    EXPECT_EQ(log_count("channel_id: 1"), 1);
    EXPECT_EQ(c->ops->get_channel_info(c, s, 1), nullptr);
    EXPECT_EQ(c->ops->close_session(c, s), 0);
    EXPECT_EQ(c->ops->get_session_info(c, s), nullptr);
    EXPECT_EQ(c->ops->release(c), 0);
    // A release asked for by the owner must not be reported as a lost connection.
    EXPECT_EQ(g_lost, 0);
}

TEST_F(mgcli_fixture, refusals_of_the_stand_in_print_its_text_and_keep_the_connection) {
    mgsim_process sim;
    std::string path = dir + "/mg0";
    ASSERT_TRUE(sim.start({path}));
    mgcli *c = create_mgcli(path.c_str());
    ASSERT_NE(c, nullptr);
    c->lost = count_lost;
    int s = c->ops->create_session(c, 0);
    mg_channel_info rec = open_record(1);
    ASSERT_EQ(c->ops->open_channel(c, s, &rec, 0), 1);
    // The client does not know channel 9, the gateway refuses it.
    EXPECT_EQ(c->ops->set_channel_enable(c, s, 9, MG_ENABLE_ON), -1);
    EXPECT_EQ(log_count("refused request 7: no channel 9"), 1);
    EXPECT_EQ(c->ops->set_channel_enable(c, s, 1, MG_ENABLE_ON), 0);
    // A refusal is a complete reply to its request, so both sides are still in step and the lost
    // callback stays quiet.
    EXPECT_EQ(g_lost, 0);
    c->ops->release(c);
}

TEST_F(mgcli_fixture, sessions_have_sixteen_slots_and_refuse_other_numbers) {
    mgsim_process sim;
    std::string path = dir + "/mg0";
    ASSERT_TRUE(sim.start({path}));
    mgcli *c = create_mgcli(path.c_str());
    ASSERT_NE(c, nullptr);
    for (int i = 0; i < MGCLI_MAX_SESSIONS; ++i)
        ASSERT_EQ(c->ops->create_session(c, 0), i);
    // Numbers 0 to 15 are taken, so the seventeenth session is refused.
    EXPECT_EQ(c->ops->create_session(c, 0), -1);
    EXPECT_EQ(c->ops->close_session(c, 3), 0);
    EXPECT_EQ(c->ops->create_session(c, 0), 3); // the lowest free slot

    // -1 and 16 lie just outside the valid 0 to 15; INT_MIN would show a check that tests only one
    // end.
    const int bad[] = {-1, 16, 99, INT_MIN};
    mg_channel_info rec = open_record(1);
    for (int n : bad) {
        SCOPED_TRACE(n);
        int before = log_count("FUNCTION FAILED");
        EXPECT_EQ(c->ops->close_session(c, n), -1);
        EXPECT_EQ(c->ops->get_session_info(c, n), nullptr);
        EXPECT_EQ(c->ops->open_channel(c, n, &rec, 0), -1);
        EXPECT_EQ(c->ops->set_channel_info(c, n, 1, &rec), -1);
        EXPECT_EQ(c->ops->set_channel_enable(c, n, 1, 1), -1);
        EXPECT_EQ(c->ops->close_channel(c, n, 1), -1);
        EXPECT_EQ(c->ops->set_session_attr(c, n, "crypt", ""), -1);
        // The seven calls above add six of these lines between them, not seven.
        EXPECT_EQ(log_count("FUNCTION FAILED"), before + 6);
    }
    EXPECT_EQ(c->ops->close_session(c, 3), 0);
    EXPECT_EQ(c->ops->close_session(c, 3), -1); // already closed
    c->ops->release(c);
}

TEST_F(mgcli_fixture, channels_keep_their_order_and_stop_at_sixteen) {
    mgsim_process sim;
    std::string path = dir + "/mg0";
    ASSERT_TRUE(sim.start({path}));
    mgcli *c = create_mgcli(path.c_str());
    ASSERT_NE(c, nullptr);
    int s = c->ops->create_session(c, 0);
    for (uint32_t id : {3u, 5u, 7u}) {
        mg_channel_info rec = open_record(id);
        ASSERT_EQ(c->ops->open_channel(c, s, &rec, 0), static_cast<int>(id));
    }
    EXPECT_EQ(c->ops->close_channel(c, s, 4), -1); // not known: nothing sent
    ASSERT_EQ(c->ops->close_channel(c, s, 5), 0);
    // Points at the client's live session and not at a copy: the loop below reads the growing
    // channel count through it.
    mg_session_info *info = c->ops->get_session_info(c, s);
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->channels.size(), 2u);
    EXPECT_EQ(info->channels[0].id, 3u);
    EXPECT_EQ(info->channels[1].id, 7u);

    // Channels 3 and 7 are open at this point, so ids 8 to 21 add the fourteen that bring the
    // session to sixteen.
    for (uint32_t id = 8; info->channels.size() < MGCLI_MAX_CHANNELS; ++id) {
        mg_channel_info rec = open_record(id);
        ASSERT_EQ(c->ops->open_channel(c, s, &rec, 0), static_cast<int>(id));
    }
    mg_channel_info rec = open_record(99);
    EXPECT_EQ(c->ops->open_channel(c, s, &rec, 0), -1);
    // A later request shows where the gateway's output stands: the seventeenth was never sent.
    EXPECT_EQ(c->ops->set_channel_enable(c, s, 3, 1), 0);
    ASSERT_TRUE(sim.wait_for("channel 3 on"));
    EXPECT_EQ(sim.count(": open channel "), 17); // 3 + 14; one closed in between
    EXPECT_EQ(sim.count("open channel 99"), 0);
    c->ops->release(c);
}

TEST_F(mgcli_fixture, unencodable_records_fail_before_anything_is_sent) {
    fake_gateway gw;
    ASSERT_TRUE(gw.start(dir));
    mgcli *c = create_mgcli(gw.path.c_str());
    ASSERT_NE(c, nullptr);
    int s = c->ops->create_session(c, 0);
    mg_channel_info rec = open_record(1);
    ASSERT_EQ(c->ops->open_channel(c, s, &rec, 0), 1);
    // The successful open is already counted. Any later rise would mean that one of the bad
    // records had reached the gateway.
    int sent = gw.requests;

    mg_channel_info ipv6 = open_record(1);
    // Starts from a valid IPv4 endpoint and changes only the family, so the family is the sole
    // reason for the refusal.
    ipv6.endpoint[2] = ipv6.endpoint[3];
    ipv6.endpoint[2]->sin_family = AF_INET6;
    mg_channel_info unnamed = open_record(1);
    unnamed.format = mg_format{}; // a codec the gateway never reported has no name
    for (const mg_channel_info *bad : {&ipv6, &unnamed}) {
        EXPECT_EQ(c->ops->set_channel_info(c, s, 1, bad), -1);
        EXPECT_EQ(c->ops->open_channel(c, s, bad, 0), -1);
    }
    // Two bad records, each tried with two operations, give four lines.
    EXPECT_EQ(log_count("channel record cannot be encoded"), 4);
    EXPECT_EQ(c->ops->set_session_attr(c, s, std::string(256, 'n'), "v"), -1);
    EXPECT_EQ(c->ops->set_channel_info(c, s, 2, &rec), -1); // unknown channel
    EXPECT_EQ(gw.requests, sent);
    c->ops->release(c);
}

TEST_F(mgcli_fixture, endpoints_a_reply_leaves_out_keep_their_known_values) {
    // The fake gateway answers "set channel info" with the record as sent.
    fake_gateway gw;
    ASSERT_TRUE(gw.start(dir));
    mgcli *c = create_mgcli(gw.path.c_str());
    ASSERT_NE(c, nullptr);
    int s = c->ops->create_session(c, 0);
    mg_channel_info rec = open_record(1);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(40000);
    rec.endpoint[0] = local; // the local RTP endpoint the open reply reports
    ASSERT_EQ(c->ops->open_channel(c, s, &rec, 0), 1);

    mg_channel_info events; // the RFC 2833 record: no endpoints at all
    events.id = 1;
    mg_format f;
    f.name = "rfc2833";
    f.payload_type = 101;
    events.format = f;
    // The echoed reply has no endpoints, so the client has to merge it into what it knows: ports
    // 40000 and 5060 stay while the format changes to rfc2833. Replacing the record outright would
    // lose the gateway's RTP address.
    ASSERT_EQ(c->ops->set_channel_info(c, s, 1, &events), 0);
    mg_channel_info *kept = c->ops->get_channel_info(c, s, 1);
    ASSERT_NE(kept, nullptr);
    ASSERT_TRUE(kept->endpoint[0]);
    EXPECT_EQ(kept->endpoint[0]->sin_port, htons(40000));
    ASSERT_TRUE(kept->endpoint[3]);
    EXPECT_EQ(kept->endpoint[3]->sin_port, htons(5060));
    ASSERT_TRUE(kept->format);
    EXPECT_EQ(kept->format->name, "rfc2833");

    // An endpoint the reply does carry replaces the known one.
    mg_channel_info moved = events;
    moved.endpoint[0] = local;
    moved.endpoint[0]->sin_port = htons(40002);
    ASSERT_EQ(c->ops->set_channel_info(c, s, 1, &moved), 0);
    // Looked up again after the request instead of relying on the earlier pointer.
    kept = c->ops->get_channel_info(c, s, 1);
    ASSERT_TRUE(kept->endpoint[0]);
    EXPECT_EQ(kept->endpoint[0]->sin_port, htons(40002));
    c->ops->release(c);
}

// --- Misbehaving gateways -----------------------------------------------------------------------

TEST_F(mgcli_fixture, a_misbehaving_gateway_costs_one_operation_and_a_reconnection) {
    enum op { ENABLE, OPEN };
    struct {
        const char *what;
        fake_mode mode;
        op request;
        int result;
        const char *log;
        int lost; // the connection is dropped and the line told
    } cases[] = {
        {"garbage", FAKE_GARBAGE, ENABLE, -1, "refused request 7: ????", 0},
        {"refusal", FAKE_REFUSAL, ENABLE, -1, "refused request 7: no way", 0},
        {"wrong reply type", FAKE_WRONG_TYPE, ENABLE, -1, "reply type 6 to request 7", 1},
        {"short channel record", FAKE_SHORT_RECORD, OPEN, -1, "channel record of 20 bytes", 1},
        {"channel record of 50 bytes", FAKE_MID_RECORD, OPEN, -1, "channel record of 50 bytes", 1},
        {"oversized open reply", FAKE_OVERSIZED, OPEN, -1, "channel record of 65534 bytes", 1},
        {"oversized enable reply, read whole", FAKE_OVERSIZED, ENABLE, 0, "", 0},
        {"close mid-request", FAKE_CLOSE, ENABLE, -1, "closed the connection", 1},
        {"silent", FAKE_SILENT, ENABLE, -1, "no reply from the media gateway", 1},
        {"frame cut short", FAKE_HEADER_ONLY, ENABLE, -1, "no reply from the media gateway", 1},
        {"empty frame", FAKE_EMPTY, ENABLE, -1, "empty reply", 1},
    };
    // One gateway serves all rows, as each fault lasts for a single request; each row brings its
    // own client.
    fake_gateway gw;
    ASSERT_TRUE(gw.start(dir));
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        g_lost = 0;
        mgcli *c = create_mgcli(gw.path.c_str());
        ASSERT_NE(c, nullptr);
        c->lost = count_lost;
        int s = c->ops->create_session(c, 0);
        mg_channel_info rec = open_record(1);
        ASSERT_EQ(c->ops->open_channel(c, s, &rec, 0), 1);
        // The log is not cleared between rows, and two rows wait for the same "no reply" text, so
        // only the increase counts.
        int before = *k.log ? log_count(k.log) : 0;
        // Armed after the session and the first channel are set up, because the next request uses
        // the mode up.
        gw.mode = k.mode;
        // Channel 1 is already open, so the open cases ask for channel 2.
        mg_channel_info second = open_record(2);
        int r = k.request == ENABLE ? c->ops->set_channel_enable(c, s, 1, 1)
                                    : c->ops->open_channel(c, s, &second, 0);
        EXPECT_EQ(r, k.result);
        if (*k.log) {
            EXPECT_EQ(log_count(k.log), before + 1);
        }
        EXPECT_EQ(g_lost, k.lost);
        if (k.lost) {
            // The session's connection is gone: further requests fail at once, once reported.
            EXPECT_EQ(c->ops->set_channel_enable(c, s, 1, 0), -1);
            EXPECT_EQ(g_lost, 1);
        } else {
            // Still in step: the next request on the same connection works.
            EXPECT_EQ(c->ops->set_channel_enable(c, s, 1, 0), 0);
        }
        // A new client (the reconnection) is served normally.
        EXPECT_EQ(c->ops->release(c), 0);
        mgcli *again = create_mgcli(gw.path.c_str());
        ASSERT_NE(again, nullptr);
        int s2 = again->ops->create_session(again, 0);
        ASSERT_EQ(again->ops->open_channel(again, s2, &rec, 0), 1);
        EXPECT_EQ(again->ops->set_channel_enable(again, s2, 1, 1), 0);
        again->ops->release(again);
    }
}

TEST_F(mgcli_fixture, descriptions_are_read_whole_and_checked_record_by_record) {
    mg_info big = plain_description(); // 3 devices of 16 formats: well over 1024 bytes
    big.devices.clear();
    for (int d = 0; d < 3; ++d) {
        mg_device dev;
        dev.kind = "audio";
        dev.name = "dsp" + std::to_string(d);
        // The modulo walks through the seven built-in formats again and again to reach sixteen.
        for (int f = 0; f < 16; ++f)
            dev.formats.push_back(mg_builtin_formats()[static_cast<size_t>(f % 7)]);
        big.devices.push_back(dev);
    }
    mg_info twenty = plain_description();
    twenty.devices.assign(20, twenty.devices[0]);
    mg_info long_names = plain_description();
    long_names.type = std::string(32, 'T');
    long_names.devices[0].name = std::string(32, 'D');
    bytes short_format = encode_description(plain_description());
    // Removes the last byte of the last format while the counts still announce it.
    short_format.pop_back();
    bytes too_many_formats = encode_description(plain_description());
    // Skips the type byte, the 35 bytes ahead of the first device and the 33 bytes ahead of its
    // format count, which puts the count at index 69.
    too_many_formats[1 + 35 + 33] = 3; // announces 3 formats, carries 2

    struct {
        const char *what;
        bytes reply;
        bool ok;
        size_t devices;
        const char *log;
    } cases[] = {
        {"2585 bytes", encode_description(big), true, 3, "ndev: 3"},
        {"twenty devices keep sixteen", encode_description(twenty), true, 16, "ndev: 16"},
        {"32-character names", encode_description(long_names), true, 1,
         "type: TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT"},
        {"last format cut short", short_format, false, 0, "does not decode"},
        {"format count beyond the bytes", too_many_formats, false, 0, "does not decode"},
        {"34 bytes", bytes(35, MG_INFO), false, 0, "description of 34 bytes"},
        {"refusal", {0x00, 'b', 'u', 's', 'y', 0}, false, 0, "refused request 1: busy"},
        {"reply to another request", {MG_CHANNEL_OPENED}, false, 0, "reply type 4 to request 1"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        fake_gateway gw;
        gw.description = k.reply;
        // The pointer difference is the row number. Each row needs a directory of its own, because
        // the socket file has the same name in all of them and bind fails on a name that exists.
        std::string sub = dir + "/" + std::to_string(&k - cases);
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        ASSERT_TRUE(gw.start(sub));
        int failed = log_count("FUNCTION FAILED");
        mgcli *c = create_mgcli(gw.path.c_str());
        EXPECT_EQ(c != nullptr, k.ok);
        // At least one and not exactly one, since several rows expect the same text and the log
        // runs on.
        EXPECT_GE(log_count(k.log), 1);
        if (!c) {
            EXPECT_EQ(log_count("FUNCTION FAILED"), failed + 1);
            continue;
        }
        mg_info *info = c->ops->getinfo(c);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->devices.size(), k.devices);
        for (const mg_device &d : info->devices) {
            EXPECT_LE(d.formats.size(), 16u);
            EXPECT_LE(d.name.size(), 32u);
        }
        c->ops->release(c);
    }
}

// --- Addresses ------------------------------------------------------------------------------

TEST(mgcli, client_and_watch_read_address_forms_alike_except_the_plain_default_port) {
    struct {
        const char *text;
        int client;       // port, 0 for a path, -1 refused
        int watch;        // the same for the watch connection
        const char *path; // for paths
    } cases[] = {
        {"tcp:127.0.0.1", 6221, 6221, ""},
        {"tcp:127.0.0.1:7000", 7000, 7000, ""},
        {"127.0.0.1", 6221, 5060, ""},
        {"127.0.0.1:7000", 7000, 7000, ""},
        {"unix:/tmp/mg0", 0, 0, "/tmp/mg0"},
        {"unix:relative", 0, 0, "relative"},
        {"/tmp/mg1", 0, 0, "/tmp/mg1"},
        {"mgname", -1, 0, "mgname"}, // the watch takes anything else as a path
        {"tcp:10.0.0.256", -1, -1, ""},
        {"tcp:1.2.3", -1, -1, ""},
        {"tcp:1.2.3.4:65536", -1, -1, ""},
        {"tcp:1.2.3.4:", -1, -1, ""},
        {"unix:", -1, -1, ""},
        {"", -1, -1, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        mg_addr client, watch;
        int rc = mg_parse_address(k.text, MG_DEFAULT_PORT, &client);
        int rw = mg_parse_watch_address(k.text, &watch);
        EXPECT_EQ(rc < 0, k.client < 0);
        EXPECT_EQ(rw < 0, k.watch < 0);
        if (k.client > 0) {
            EXPECT_EQ(ntohs(client.inet.sin_port), k.client);
        }
        if (k.watch > 0) {
            EXPECT_EQ(ntohs(watch.inet.sin_port), k.watch);
        }
        if (k.client == 0) {
            EXPECT_EQ(client.path, k.path);
        }
        if (k.watch == 0) {
            EXPECT_TRUE(watch.is_unix);
            EXPECT_EQ(watch.path, k.path);
        }
    }
    // The slash and 107 letters make 108 characters, the full size of sun_path on Linux, which
    // leaves no room for the terminating zero.
    std::string long_path = "unix:/" + std::string(107, 'p');
    mg_addr a;
    EXPECT_EQ(mg_parse_address(long_path, MG_DEFAULT_PORT, &a), -1);
    EXPECT_EQ(mg_parse_watch_address(long_path, &a), -1);
}

TEST_F(mgcli_fixture, client_and_watch_connect_with_every_address_form) {
    mgsim_process sim;
    std::string path = dir + "/mg0";
    // Port 0 lets the kernel pick a free one, so parallel runs do not collide; tcp_port() reads it
    // from the output.
    ASSERT_TRUE(sim.start({path, "tcp:127.0.0.1:0"}));
    int port = sim.tcp_port();
    ASSERT_GT(port, 0);
    std::string forms[] = {"unix:" + path, path, "tcp:127.0.0.1:" + std::to_string(port),
                           "127.0.0.1:" + std::to_string(port)};
    for (const std::string &f : forms) {
        SCOPED_TRACE(f);
        // The descriptor closes at the end of each pass but the socket file it was bound to
        // remains, so the second local form also shows that an existing name does not prevent a
        // new watch.
        unique_fd watch(create_mg_socket(f.c_str()));
        EXPECT_TRUE(watch);
        mgcli *c = create_mgcli(f.c_str());
        ASSERT_NE(c, nullptr);
        // The needle begins with the label, so the bare path does not also match the line written
        // for the "unix:" form.
        EXPECT_EQ(log_count("mg_addr: " + f + "  socket="), 1);
        c->ops->release(c);
    }
    struct stat st {};
    EXPECT_EQ(stat(watch_path.c_str(), &st), 0); // a local watch is bound to its own name
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    const std::string missing = dir + "/none";
    EXPECT_EQ(create_mg_socket(missing.c_str()), -1);
    EXPECT_EQ(log_count("connect error:"), 1);
    EXPECT_EQ(create_mgcli(missing.c_str()), nullptr);
    EXPECT_GE(log_count("Error:"), 1);
    EXPECT_EQ(create_mgcli("not-an-address"), nullptr);
}

// --- The line's connection ----------------------------------------------------------------------

namespace {

// The time the timers see. It runs on from one test to the next; that does no harm, as each SetUp
// starts a new timer list.
timeval g_clock{1000, 0};
void fake_clock(timeval *now) {
    *now = g_clock;
}
// Carries whole seconds out of the microseconds: 1001 ms from a zero fraction adds one second and
// leaves 1000 microseconds.
void advance(int ms) {
    g_clock.tv_usec += ms * 1000;
    g_clock.tv_sec += g_clock.tv_usec / 1000000;
    g_clock.tv_usec %= 1000000;
}

klist g_sockets;
ktimer g_timers;

// Counts the pending reconnection timers by their callback, ignoring other timers. The tests use
// it to show that a loss arms exactly one.
int armed(ktimer *t) {
    int n = 0;
    for (klist_node *node = t->items.head; node; node = node->next)
        n += static_cast<ktimer_item *>(node->item)->callback == line_connect_mg_timer;
    return n;
}

// A line with just enough around it to connect: a phone as its parent object, which carries the
// socket registry and the timers.
class line_mg_fixture : public mgcli_fixture {
  protected:
    phone ph; // the line's loop services
    line l;
    void SetUp() override {
        mgcli_fixture::SetUp();
        ktimer_set_clock(fake_clock);
        ASSERT_EQ(ktimer_init(&g_timers), 0);
        ASSERT_EQ(ksock_init_registry(&g_sockets), 0);
        obj_header_set(ph.hdr, "phone", nullptr, OBJ_MAGIC_INIT, nullptr);
        ph.loop = loop_context{&g_sockets, &g_timers, nullptr};
        obj_header_set(l.hdr, "line", &ph, OBJ_MAGIC_INIT, nullptr);
        l.id = 1;
        ASSERT_EQ(osip_rfc3264_init(&l.sdp_negotiation), 0);
    }
    void TearDown() override {
        // The client and the watch go before the registry and the timers they are used with. The
        // base class comes last, as it removes the directory that holds the sockets.
        if (l.mgcli) l.mgcli->ops->release(l.mgcli);
        if (l.mg_socket >= 0) close(l.mg_socket);
        osip_rfc3264_free(l.sdp_negotiation);
        klist_destroy(&g_sockets);
        ktimer_destroy(&g_timers);
        ktimer_set_clock(nullptr);
        mgcli_fixture::TearDown();
    }
    // Runs the timers just after a second (a timer is due once its time has passed).
    void tick() {
        advance(1001);
        ktimer_run(&g_timers);
    }
    // Polls the registry until the line's watch is down.
    bool wait_watch_down() {
        // At most 200 passes of 50 ms, so a watch that never goes down fails the test after about
        // ten seconds.
        for (int i = 0; i < 200 && l.mg_socket >= 0; ++i)
            ksock_run(&g_sockets, 50);
        return l.mg_socket < 0;
    }
};

} // namespace

TEST_F(line_mg_fixture, a_lost_gateway_is_reconnected_once_per_loss) {
    std::string path = dir + "/mg0";
    l.mg_address = path;
    auto sim = std::make_unique<mgsim_process>();
    ASSERT_TRUE(sim->start({path}));

    ASSERT_EQ(line_connect_mg(&l, &g_timers), 0);
    // line_connect_mg has only armed a timer so far; the connection itself is made when tick()
    // runs it.
    EXPECT_EQ(armed(&g_timers), 1);
    tick();
    ASSERT_NE(l.mgcli, nullptr);
    ASSERT_NE(l.mg_info, nullptr);
    EXPECT_EQ(l.mg_info, l.mgcli->ops->getinfo(l.mgcli));
    // The line's codec list holds the stand-in's ulaw, alaw and g729.
    EXPECT_EQ(osip_rfc3264_audio_count(l.sdp_negotiation), 3);
    ASSERT_GE(l.mg_socket, 0);
    EXPECT_NE(ksock_find(&g_sockets, l.mg_socket), nullptr);
    EXPECT_EQ(armed(&g_timers), 0);

    sim->stop();
    ASSERT_TRUE(wait_watch_down());
    // Further passes after the loss, to show that it is not handled a second time and that the
    // entry leaves the registry.
    for (int i = 0; i < 5; ++i)
        ksock_run(&g_sockets, 10);
    EXPECT_EQ(log_count("restart mg...."), 1);
    EXPECT_EQ(armed(&g_timers), 1);
    EXPECT_EQ(g_sockets.count, 0);

    // While the gateway is away the timer keeps trying every second.
    tick();
    EXPECT_EQ(log_count("mg connect error!"), 1);
    EXPECT_EQ(armed(&g_timers), 1);
    EXPECT_LT(l.mg_socket, 0);

    sim = std::make_unique<mgsim_process>();
    ASSERT_TRUE(sim->start({path}));
    tick();
    ASSERT_GE(l.mg_socket, 0);
    ASSERT_NE(l.mgcli, nullptr);
    EXPECT_EQ(armed(&g_timers), 0);
    EXPECT_TRUE(sim->wait_for("get description"));
    int s = l.mgcli->ops->create_session(l.mgcli, 0);
    EXPECT_EQ(s, 0);
}

TEST_F(line_mg_fixture, a_failed_client_drops_the_watch_and_retries) {
    fake_gateway gw;
    // The watch connects, but the description is refused, so the client cannot be created. The
    // watch must not stay up alone, or the line would look connected without a client.
    gw.description = {0x00, 'n', 'o', 0};
    ASSERT_TRUE(gw.start(dir));
    l.mg_address = gw.path;
    ASSERT_EQ(line_connect_mg(&l, &g_timers), 0);
    tick();
    EXPECT_EQ(log_count("mg client create error!"), 1);
    EXPECT_LT(l.mg_socket, 0);
    EXPECT_EQ(armed(&g_timers), 1);
    ksock_run(&g_sockets, 0); // the marked entry leaves at the end of a pass
    EXPECT_EQ(g_sockets.count, 0);
}

TEST_F(line_mg_fixture, a_request_fault_reconnects_the_line) {
    fake_gateway gw;
    ASSERT_TRUE(gw.start(dir));
    l.mg_address = "unix:" + gw.path;
    ASSERT_EQ(line_connect_mg(&l, &g_timers), 0);
    tick();
    ASSERT_NE(l.mgcli, nullptr);
    ASSERT_GE(l.mg_socket, 0);
    mgcli *c = l.mgcli;
    int s = c->ops->create_session(c, 0);
    mg_channel_info rec = open_record(1);
    ASSERT_EQ(c->ops->open_channel(c, s, &rec, 0), 1);

    // Armed after the channel is open, so the enable request below is the one that waits out the
    // 300 ms and takes the link down.
    gw.mode = FAKE_SILENT;
    EXPECT_EQ(c->ops->set_channel_enable(c, s, 1, 1), -1);
    EXPECT_LT(l.mg_socket, 0);
    EXPECT_EQ(log_count("restart mg...."), 1);
    EXPECT_EQ(armed(&g_timers), 1);
    // A second failure on the same client arms nothing more.
    EXPECT_EQ(c->ops->set_channel_enable(c, s, 1, 1), -1);
    EXPECT_EQ(armed(&g_timers), 1);

    // The reconnection puts a new client in place of the faulty one, so from here on l.mgcli is
    // read afresh and c is no longer used.
    tick();
    ASSERT_GE(l.mg_socket, 0);
    ASSERT_NE(l.mgcli, nullptr);
    s = l.mgcli->ops->create_session(l.mgcli, 0);
    ASSERT_EQ(l.mgcli->ops->open_channel(l.mgcli, s, &rec, 0), 1);
    EXPECT_EQ(l.mgcli->ops->set_channel_enable(l.mgcli, s, 1, 1), 0);
}

TEST_F(line_mg_fixture, a_watch_that_keeps_failing_says_why_once_per_reason) {
    const std::string path = dir + "/mg0";
    l.mg_address = path;
    ASSERT_EQ(line_connect_mg(&l, &g_timers), 0);
    // Each tick is one attempt, because a failing watch connection is retried at a steady
    // one-second pace; five attempts with the same reason give one line.
    for (int i = 0; i < 5; ++i)
        tick();
    EXPECT_EQ(log_count("mg connect error!"), 1);
    EXPECT_EQ(log_count("mg connect error! line 1: connect error:No such file or directory (" +
                        path + "); retrying every second"),
              1);
    EXPECT_EQ(armed(&g_timers), 1);
    // A reminder once in a while (every 600 attempts, ten minutes).
    for (int i = 5; i < 600; ++i)
        tick();
    EXPECT_EQ(log_count("mg connect error!"), 2);
    EXPECT_EQ(log_count("still connect error:No such file or directory (" + path +
                        ") after 600 attempts"),
              1);

    // A socket file that nobody listens on: another reason, said once.
    {
        // Binding without listening and then closing leaves a socket file with nobody behind it.
        // connect then reports a refusal instead of a missing file, and the changed reason is
        // logged at once.
        unique_fd stale(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(stale.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    for (int i = 0; i < 3; ++i)
        tick();
    // The first failure, the reminder after 600 attempts and the new reason make three.
    EXPECT_EQ(log_count("mg connect error!"), 3);
    EXPECT_EQ(log_count("connect error:Connection refused (" + path + ")"), 1);

    // The media process comes: connected, and the failures are over.
    auto sim = std::make_unique<mgsim_process>();
    ASSERT_TRUE(sim->start({path}));
    tick();
    ASSERT_GE(l.mg_socket, 0);
    // The count covers the whole outage whatever the reasons were: 600 attempts without a file and
    // 3 refused ones.
    EXPECT_EQ(log_count("line 1: media gateway " + path + " connected after 603 failed attempts"),
              1);
    sim->stop();
    ASSERT_TRUE(wait_watch_down());
    tick();
    // The next loss is a new story: its first failure is said again.
    EXPECT_EQ(log_count("mg connect error!"), 4);
}

TEST_F(line_mg_fixture, calls_forget_the_sessions_of_the_client_released_at_reconnection) {
    const std::string path = dir + "/mg0";
    l.mg_address = path;
    auto sim = std::make_unique<mgsim_process>();
    ASSERT_TRUE(sim->start({path}));
    ASSERT_EQ(line_connect_mg(&l, &g_timers), 0);
    tick();
    ASSERT_NE(l.mgcli, nullptr);
    // One call is reached through current_call and two through the list, so both ways have to be
    // covered by the reset. The third has no session.
    call current{}, pending{}, closed{};
    ASSERT_EQ(klist_init(&l.calls, KLIST_UNORDERED, nullptr, nullptr), 0);
    current.mg_session = l.mgcli->ops->create_session(l.mgcli, 0);
    pending.mg_session = l.mgcli->ops->create_session(l.mgcli, 0);
    ASSERT_EQ(current.mg_session, 0);
    ASSERT_EQ(pending.mg_session, 1);
    l.current_call = &current;
    ASSERT_EQ(klist_push_back(&l.calls, &pending), 0);
    ASSERT_EQ(klist_push_back(&l.calls, &closed), 0);

    sim->stop();
    ASSERT_TRUE(wait_watch_down());
    sim = std::make_unique<mgsim_process>();
    ASSERT_TRUE(sim->start({path}));
    tick();
    ASSERT_GE(l.mg_socket, 0);
    EXPECT_EQ(current.mg_session, -1);
    EXPECT_EQ(pending.mg_session, -1);
    EXPECT_EQ(closed.mg_session, -1);
    // Only the two calls that had a session are logged; the third stayed at -1 throughout.
    EXPECT_EQ(log_count("closed with the previous media gateway client"), 2);
    // A call made now has a session of the new client, which the calls of
    // before can no longer close.
    const int fresh = l.mgcli->ops->create_session(l.mgcli, 0);
    // The new client numbers its sessions from 0 again, the very number current held before. Had
    // it kept that number, ending the old call would close the session of the new one.
    EXPECT_EQ(fresh, 0);
    EXPECT_EQ(l.mgcli->ops->close_session(l.mgcli, current.mg_session), -1);
    EXPECT_NE(l.mgcli->ops->get_session_info(l.mgcli, fresh), nullptr);
    // The calls live on this function's stack, so the line must stop pointing at them before they
    // go.
    l.current_call = nullptr;
    klist_destroy(&l.calls);
}

// --- Codec map and built-in descriptions -------------------------------------------------------

TEST(mgcli, codec_map_lookups) {
    // A lookup by SDP name ignores case and a trailing channel count but needs the clock rate:
    // "pcma/8000/1" finds PCMA/8000 while "PCMU" finds nothing. A lookup by gateway name minds the
    // case, and each hit begins with the entry's name, as g729ab does with g729; the shorter "g72"
    // finds nothing.
    struct {
        const char *text;
        const char *sdp; // expected entry by SDP name, "" for none
    } by_sdp[] = {
        {"g729/8000", "G729/8000"},
        {"PCMU/8000", "PCMU/8000"},
        {"pcma/8000/1", "PCMA/8000"},
        {"PCMU", ""},
        {"G722/8000", ""},
        {"", ""},
    };
    for (const auto &k : by_sdp) {
        SCOPED_TRACE(k.text);
        mg_item *item = find_mg_item_by_sdp(k.text);
        EXPECT_EQ(item ? item->codec->sdp_name : std::string(), k.sdp);
    }
    struct {
        const char *name;
        const char *mg; // expected gateway name
    } by_mg[] = {
        {"g7231", "g723"}, {"g729ab", "g729"}, {"ulaw", "ulaw"},
        {"ULAW", ""},      {"g72", ""},        {"gsm-efr", "gsm"},
    };
    for (const auto &k : by_mg) {
        SCOPED_TRACE(k.name);
        mg_item *item = find_mg_item_by_mg(k.name);
        EXPECT_EQ(item ? item->codec->mg_name : std::string(), k.mg);
    }
    const int pts[] = {0, 3, 4, 8, 18};
    for (int pt : pts) {
        ASSERT_NE(find_mg_item_by_pt(pt), nullptr);
        EXPECT_EQ(find_mg_item_by_pt(pt)->codec->payload_type, pt);
    }
    EXPECT_EQ(find_mg_item_by_pt(2), nullptr);
    EXPECT_EQ(find_mg_item_by_pt(101), nullptr);

    // The marks are global state shared by all lookups, so each is set first to show that the
    // reset clears the whole table.
    for (mg_item &item : mg_map)
        item.offered = 1;
    mg_map_reset();
    for (const mg_item &item : mg_map)
        EXPECT_EQ(item.offered, 0);
}

namespace {

std::vector<std::string> built_names(int number) {
    std::vector<std::string> names;
    mg_device *d = build_mg_info(number, "mg");
    // A missing device gives a marker name, so it cannot be mistaken for a device with an empty
    // format list.
    if (!d) return {"(none)"};
    EXPECT_EQ(d->kind, "audio");
    EXPECT_EQ(d->name, "mg");
    for (const mg_format &f : d->formats)
        names.push_back(f.name);
    // The caller owns the device that build_mg_info returns, so the names are copied out before it
    // is deleted.
    obj_delete(d);
    return names;
}

class codec_preference : public ::testing::Test {
  protected:
    // mkstemp replaces the X characters in place, so this has to be a writable array.
    char file[32] = "/tmp/mgcli-syscfg.XXXXXX";
    void SetUp() override {
        settings_reset();
        int fd = mkstemp(file);
        ASSERT_GE(fd, 0);
        close(fd);
        setenv("FXSIPD_SYSCFG", file, 1);
    }
    void TearDown() override {
        // The variable goes before the reload, so that the store no longer takes its values from
        // the temporary file, which is then removed.
        unsetenv("FXSIPD_SYSCFG");
        unsetenv("P3_AUDIO_CODEC_PREFERENCE");
        syscfg_reload();
        unlink(file);
        settings_reset();
    }
};

const std::vector<std::string> all_seven = {"ulaw",  "alaw",   "g7231", "g729",
                                            "g729a", "g729ab", "gsm"};

} // namespace

TEST_F(codec_preference, key_in_the_store_chooses_the_built_in_formats) {
    gi_syscfg_type = 2;
    // Spaces may surround a comma or a colon, or separate names by themselves. Repeated names
    // count once and unknown ones are skipped. An empty value means no formats at all, whereas an
    // absent key means all seven.
    struct {
        const char *value; // nullptr: key absent
        std::vector<std::string> names;
    } cases[] = {
        {nullptr, all_seven},
        {"g729,alaw", {"g729", "alaw"}},
        {"  gsm : ulaw  g729ab", {"gsm", "ulaw", "g729ab"}},
        {"alaw,alaw,ulaw", {"alaw", "ulaw"}},
        {"bogus, ulaw", {"ulaw"}},
        {"ulaw,,alaw", {"ulaw"}}, // the second separator ends the list
        {"ulaw;alaw", {"ulaw"}},  // so does any other character
        {"", {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.value ? k.value : "(absent)");
        {
            // The inner block closes the stream, which writes the line to disk before the store is
            // reloaded.
            std::ofstream out(file);
            if (k.value) out << "P2_AUDIO_CODEC_PREFERENCE=" << k.value << "\n";
        }
        syscfg_reload();
        // The number selects the key: 2 reads P2_AUDIO_CODEC_PREFERENCE.
        EXPECT_EQ(built_names(2), k.names);
    }
}

TEST_F(codec_preference, key_follows_the_configuration_source) {
    {
        std::ofstream out(file);
        out << "P3_AUDIO_CODEC_PREFERENCE=alaw\n";
    }
    syscfg_reload();
    // The same key has alaw in the store and gsm in the environment, so the resulting name tells
    // which source was read: none for type 0, the environment for 1, the store for 2.
    setenv("P3_AUDIO_CODEC_PREFERENCE", "gsm", 1);
    struct {
        int source; // gi_syscfg_type
        std::vector<std::string> names;
    } cases[] = {{0, all_seven}, {1, {"gsm"}}, {2, {"alaw"}}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.source);
        gi_syscfg_type = k.source;
        EXPECT_EQ(built_names(3), k.names);
    }
}

TEST(mgcli, built_in_formats_carry_the_table_values) {
    // Index 2 is the third name in all_seven, so the order of the built-in table matters here.
    const mg_format &g7231 = mg_builtin_formats()[2];
    EXPECT_EQ(g7231.payload_type, 4);
    EXPECT_EQ(g7231.value1, 6554u);
    EXPECT_EQ(g7231.value2, 8000u);
    EXPECT_EQ(g7231.param, (std::array<uint16_t, 4>{24, 240, 1, 30}));
}
