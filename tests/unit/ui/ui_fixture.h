// A line with a real UI link for the UI tests: the daemon's side bound in a
// temporary directory, a stand-in UI socket at the line's ui_address, and
// the events and log lines the line produced.
#pragma once

#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "../../common/wiring.h"
#include "model/events.h"
#include "model/line.h"
#include "model/settings.h"
#include "runtime/klist.h"
#include "runtime/ksock.h"
#include "runtime/log.h"
#include "runtime/unique_fd.h"
#include "ui/uitrans.h"

#include "../../common/log_capture.h"

namespace uitest {

struct posted {
    line *l;
    int event;
};

inline std::vector<posted> &events() {
    static std::vector<posted> v;
    return v;
}
inline int record_event(line *l, int event) {
    events().push_back({l, event});
    return 0;
}
using fxtest::log_lines;
using fxtest::logged;
using fxtest::record_log;

inline sockaddr_un unix_addr(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// A unix datagram socket bound at path.
inline unique_fd bind_unix(const std::string &path) {
    unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un a = unix_addr(path);
    unlink(path.c_str());
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return unique_fd();
    return fd;
}

// The next datagram on fd within timeout_ms; false when none came.
inline bool recv_datagram(int fd, std::string &out, int timeout_ms = 5000) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    static char buf[70000];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

class ui_link : public ::testing::Test {
  protected:
    std::string dir;
    klist sockets;
    loop_phone owner{&sockets}; // the line's loop registry is sockets
    line l;
    unique_fd peer; // the stand-in UI process

    void SetUp() override {
        settings_reset();
        events().clear();
        log_lines().clear();
        log_set_sink(record_log);
        app_wire();
        wire_upcalls([](upcall_ops &ops) { ops.line_change_state = record_event; });
        char tmpl[] = "/tmp/ui-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(ksock_init_registry(&sockets), 0);
        owner.adopt(l.hdr);
        l.id = 1;
        l.ui_address = dir + "/ui";
        l.ui_bind_path = dir + "/cli";
        peer = bind_unix(l.ui_address);
        ASSERT_TRUE(peer);
    }

    void TearDown() override {
        klist_destroy(&sockets);
        if (l.ui_socket > STDIN_FILENO) close(l.ui_socket);
        l.ui_socket = -1;
        unlink(l.ui_address.c_str());
        unlink(l.ui_bind_path.c_str());
        rmdir(dir.c_str());
        log_set_sink(nullptr);
        app_wire();
        settings_reset();
    }

    // Opens the link and takes the greeting (if the dialect sends one).
    void connect(std::string *greeting = nullptr) {
        ASSERT_EQ(line_connect_ui(&l), 0);
        if (greeting) {
            ASSERT_TRUE(recv_datagram(peer.get(), *greeting));
        }
    }

    // The stand-in UI sends one datagram; the daemon side reads it in one
    // poll pass.
    void ui_sends(const std::string &bytes) {
        sockaddr_un a = unix_addr(l.ui_bind_path);
        ASSERT_EQ(sendto(peer.get(), bytes.data(), bytes.size(), 0,
                         reinterpret_cast<sockaddr *>(&a), sizeof a),
                  static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(ksock_run(&sockets, 5000), 0);
    }

    // Every message the line's queue holds, as the UI receives them.
    std::vector<std::string> ui_receives() {
        std::vector<std::string> out;
        for (int pass = 0; pass < 1000; ++pass) {
            ksock *s = ksock_find(&sockets, l.ui_socket);
            if (!s || s->send_queue.count == 0) break;
            if (ksock_run(&sockets, 5000) != 0) break;
            std::string d;
            if (recv_datagram(peer.get(), d, 5000)) out.push_back(d);
        }
        return out;
    }

    // The same without the terminating NUL of each message.
    std::vector<std::string> ui_texts() {
        std::vector<std::string> out = ui_receives();
        for (auto &s : out) {
            EXPECT_TRUE(!s.empty() && s.back() == '\0') << s;
            if (!s.empty() && s.back() == '\0') s.pop_back();
        }
        return out;
    }
};

} // namespace uitest
