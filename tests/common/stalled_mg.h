// A media process that takes connections on a local stream socket and then
// fails its client: it says nothing, sends garbage, or answers with a frame
// shorter than its length header. It can be turned healthy (a description
// of ulaw and alaw, every request answered) to show the line recovering.
// It runs on a thread of the test and counts what it accepted and read.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "media/mgcli.h"
#include "media/mgproto.h"
#include "runtime/unique_fd.h"

namespace fxtest {

enum stalled_mode {
    STALL_SILENT,  // accepts, never answers
    STALL_GARBAGE, // bytes that are no frame, at once and after every request
    STALL_SHORT,   // a reply frame that announces 100 bytes and brings 3
    STALL_HEALTHY, // serves the client
};

inline const char *stalled_mode_name(int mode) {
    switch (mode) {
    case STALL_SILENT:
        return "silent";
    case STALL_GARBAGE:
        return "garbage";
    case STALL_SHORT:
        return "short_frame";
    default:
        return "healthy";
    }
}

struct stalled_mg {
    std::string path;
    unique_fd listener;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<int> mode{STALL_SILENT};
    std::atomic<int> accepted{0}; // connections taken
    std::atomic<int> reads{0};    // reads that brought bytes (requests, or parts of them)

    stalled_mg() = default;
    stalled_mg(const stalled_mg &) = delete;
    stalled_mg &operator=(const stalled_mg &) = delete;
    ~stalled_mg() {
        stopping = true;
        if (thread.joinable()) thread.join();
        if (!path.empty()) (void)unlink(path.c_str());
    }

    bool start(const std::string &socket_path, int initial_mode) {
        path = socket_path;
        mode = initial_mode;
        (void)unlink(path.c_str());
        listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        if (!listener || path.size() >= sizeof un.sun_path) return false;
        std::memcpy(un.sun_path, path.data(), path.size());
        if (bind(listener.get(), reinterpret_cast<sockaddr *>(&un), sizeof un) < 0 ||
            listen(listener.get(), 64) < 0)
            return false;
        thread = std::thread([this] { run(); });
        return true;
    }

  private:
    using bytes = std::vector<uint8_t>;

    static void put(int fd, const bytes &b) {
        (void)!send(fd, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    static bytes frame(const bytes &payload) {
        bytes f = {static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8)};
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }
    static bytes garbage() {
        bytes b(200);
        uint32_t x = 2463534242u;
        for (uint8_t &v : b) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            v = static_cast<uint8_t>(x);
        }
        b[0] = 0xff; // a length header far beyond what follows
        b[1] = 0xff;
        return b;
    }
    static bytes description() {
        mg_info info;
        info.type = "stalled";
        mg_device d;
        d.kind = "audio";
        d.name = "dsp0";
        d.formats = {mg_builtin_formats()[0], mg_builtin_formats()[1]};
        info.devices.push_back(d);
        bytes b(MG_FRAME_MAX);
        b[0] = MG_INFO;
        const int n = mg_encode_info(info, b.data() + 1, MG_FRAME_MAX - 1);
        b.resize(n < 0 ? 1 : static_cast<size_t>(n) + 1);
        return b;
    }

    // A healthy answer: the record back for open and set, else an empty
    // reply of the type after the request's.
    static bytes answer(const bytes &req) {
        if (req[0] == MG_GET_INFO) return frame(description());
        bytes b = req;
        if (req[0] == MG_OPEN_CHANNEL)
            b[0] = MG_CHANNEL_OPENED;
        else if (req[0] == MG_SET_CHANNEL_INFO)
            b[0] = MG_CHANNEL_INFO_SET;
        else
            b = {static_cast<uint8_t>(req[0] + 1)};
        return frame(b);
    }

    struct conn {
        unique_fd fd;
        bytes input;
    };

    void serve(conn &c) {
        while (c.input.size() >= 2) {
            const size_t len = c.input[0] | (c.input[1] << 8);
            if (len == 0 || c.input.size() < len + 2) return;
            bytes req(c.input.begin() + 2, c.input.begin() + 2 + static_cast<long>(len));
            c.input.erase(c.input.begin(), c.input.begin() + 2 + static_cast<long>(len));
            switch (mode.load()) {
            case STALL_GARBAGE:
                put(c.fd.get(), garbage());
                break;
            case STALL_SHORT:
                put(c.fd.get(), {100, 0, MG_INFO, 0, 0});
                break;
            case STALL_HEALTHY:
                put(c.fd.get(), answer(req));
                break;
            default:
                break;
            }
        }
    }

    void run() {
        std::vector<conn> conns;
        while (!stopping) {
            std::vector<pollfd> fds = {{listener.get(), POLLIN, 0}};
            for (const conn &c : conns)
                fds.push_back({c.fd.get(), POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            for (size_t i = 1; i < fds.size(); ++i) {
                conn &c = conns[i - 1];
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                uint8_t buf[4096];
                const ssize_t n = recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
                if (n <= 0) {
                    c.fd.reset();
                    continue;
                }
                ++reads;
                c.input.insert(c.input.end(), buf, buf + n);
                serve(c);
            }
            std::erase_if(conns, [](const conn &c) { return !c.fd; });
            if (fds[0].revents & POLLIN) {
                const int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ++accepted;
                    if (mode == STALL_GARBAGE) put(fd, garbage());
                    conns.push_back({unique_fd(fd), {}});
                }
            }
        }
    }
};

} // namespace fxtest
