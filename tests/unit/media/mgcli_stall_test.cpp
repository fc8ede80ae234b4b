// A media process that takes the line's connections and then stalls, sends
// garbage or cuts a frame short: each attempt costs one bounded wait, the
// link goes down at the first fault, and the attempts back off (1 s, 2 s,
// 4 s ... 30 s) on the timer clock until the media process serves again.

#include "media/mgcli.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

#include "../../common/log_capture.h"
#include "../../common/stalled_mg.h"
#include "model/line.h"
#include "model/phone.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/unique_fd.h"
#include "sipstack/rfc3264.h"

namespace {

timeval g_now{5000, 0};
void stall_clock(timeval *now) {
    *now = g_now;
}

class line_mg_stall : public ::testing::Test {
  protected:
    fxtest::log_capture capture;
    std::string dir;
    std::string watch_path;
    const char *saved_bind_path = mg_watch_bind_path;
    int saved_timeout = mg_trans_timeout_ms;
    klist sockets;
    ktimer timers;
    phone ph;
    line l;
    fxtest::stalled_mg peer;

    void SetUp() override {
        char tmpl[] = "/tmp/mgstall.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        watch_path = dir + "/.mg_cli0";
        mg_watch_bind_path = watch_path.c_str();
        // The stalled cases wait this long; served requests take well under it.
        mg_trans_timeout_ms = 50;
        ktimer_set_clock(stall_clock);
        ASSERT_EQ(ktimer_init(&timers), 0);
        ASSERT_EQ(ksock_init_registry(&sockets), 0);
        obj_header_set(ph.hdr, "phone", nullptr, OBJ_MAGIC_INIT, nullptr);
        ph.loop = loop_context{&sockets, &timers, nullptr};
        obj_header_set(l.hdr, "line", &ph, OBJ_MAGIC_INIT, nullptr);
        l.id = 1;
        l.mg_address = dir + "/mg0";
        ASSERT_EQ(osip_rfc3264_init(&l.sdp_negotiation), 0);
    }
    void TearDown() override {
        line_disconnect_mg(&l);
        osip_rfc3264_free(l.sdp_negotiation);
        klist_destroy(&sockets);
        ktimer_destroy(&timers);
        ktimer_set_clock(nullptr);
        mg_trans_timeout_ms = saved_timeout;
        mg_watch_bind_path = saved_bind_path;
        const std::string cmd = "rm -rf '" + dir + "'";
        (void)!system(cmd.c_str());
    }

    // Lets the timer clock reach the next connection attempt and runs it;
    // the delay it waited for.
    int next_attempt() {
        const int delay = ktimer_get_timeout(&timers);
        g_now.tv_sec += (delay + 1) / 1000;
        g_now.tv_usec += ((delay + 1) % 1000) * 1000;
        correct_timeval(&g_now);
        ktimer_run(&timers);
        return delay;
    }
};

mg_channel_info open_record() {
    mg_channel_info r;
    r.id = 1;
    r.second_word = 1;
    r.byte_value = 3;
    return r;
}

} // namespace

TEST_F(line_mg_stall, each_misbehaving_attempt_costs_one_wait_and_the_next_waits_longer) {
    for (int mode : {fxtest::STALL_SILENT, fxtest::STALL_GARBAGE, fxtest::STALL_SHORT}) {
        SCOPED_TRACE(fxtest::stalled_mode_name(mode));
        fxtest::stalled_mg stalled;
        ASSERT_TRUE(stalled.start(l.mg_address, mode));
        l.mg_backoff = 0;
        ASSERT_EQ(line_connect_mg(&l, &timers), 0);
        std::vector<int> delays;
        for (int attempt = 0; attempt < 8; ++attempt) {
            const int before = stalled.accepted;
            delays.push_back(next_attempt());
            // The watch and the client's connection, nothing more: no
            // reconnection at once after the wait.
            EXPECT_EQ(stalled.accepted - before, 2);
            EXPECT_EQ(l.mgcli, nullptr);
            EXPECT_LT(l.mg_socket, 0);
        }
        EXPECT_EQ(delays, (std::vector<int>{1000, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));

        // Served again: the next attempt connects the line.
        stalled.mode = fxtest::STALL_HEALTHY;
        EXPECT_EQ(next_attempt(), 30000);
        ASSERT_NE(l.mgcli, nullptr);
        EXPECT_GE(l.mg_socket, 0);
        EXPECT_EQ(ktimer_get_timeout(&timers), -1);
        line_disconnect_mg(&l);
    }
}

TEST_F(line_mg_stall, a_session_that_stalls_takes_the_link_down_for_every_request) {
    ASSERT_TRUE(peer.start(l.mg_address, fxtest::STALL_HEALTHY));
    ASSERT_EQ(line_connect_mg(&l, &timers), 0);
    EXPECT_EQ(next_attempt(), 1000);
    ASSERT_NE(l.mgcli, nullptr);
    mgcli *c = l.mgcli;
    const int first = c->ops->create_session(c, 0);
    const int second = c->ops->create_session(c, 0);
    const mg_channel_info rec = open_record();
    ASSERT_EQ(c->ops->open_channel(c, first, &rec, 0), 1);
    ASSERT_EQ(c->ops->open_channel(c, second, &rec, 0), 1);

    peer.mode = fxtest::STALL_SILENT;
    EXPECT_EQ(c->ops->set_channel_enable(c, first, 1, 1), -1);
    EXPECT_EQ(capture.count("no reply from the media gateway within 50 ms"), 1);
    EXPECT_EQ(capture.count("marked down"), 1);
    EXPECT_LT(l.mg_socket, 0);

    // Down: every request fails at once and the media process hears nothing.
    peer.mode = fxtest::STALL_HEALTHY;
    const int reads = peer.reads;
    EXPECT_EQ(c->ops->set_channel_enable(c, second, 1, 1), -1);
    EXPECT_EQ(c->ops->set_channel_info(c, second, 1, &rec), -1);
    EXPECT_EQ(c->ops->open_channel(c, second, &rec, 0), -1);
    EXPECT_EQ(c->ops->create_session(c, 0), -1);
    EXPECT_EQ(peer.reads, reads);
    EXPECT_EQ(capture.count("no reply from the media gateway"), 1);
    EXPECT_EQ(capture.count("restart mg...."), 1);

    // This client had served its sessions: the back-off starts at a
    // second; the media process stalls again at the description, and the
    // attempt after that waits two.
    peer.mode = fxtest::STALL_SILENT;
    EXPECT_EQ(next_attempt(), 1000);
    EXPECT_EQ(l.mgcli, nullptr);
    peer.mode = fxtest::STALL_HEALTHY;
    EXPECT_EQ(next_attempt(), 2000);
    ASSERT_NE(l.mgcli, nullptr);
    const int s = l.mgcli->ops->create_session(l.mgcli, 0);
    EXPECT_EQ(l.mgcli->ops->open_channel(l.mgcli, s, &rec, 0), 1);
}

// A media process that stopped taking connections: once its queue is
// full a connect is refused at once, not taken for a connection.
TEST(mg_trans, a_connect_to_a_full_queue_fails) {
    char tmpl[] = "/tmp/mgstall.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string path = std::string(tmpl) + "/mg0";
    unique_fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::snprintf(un.sun_path, sizeof un.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&un), sizeof un), 0);
    ASSERT_EQ(listen(listener.get(), 0), 0);
    mg_addr addr;
    ASSERT_EQ(mg_parse_address(path, MG_DEFAULT_PORT, &addr), 0);
    std::vector<unique_fd> queued;
    mg_connect_error err;
    for (int i = 0; i < 8; ++i) {
        unique_fd fd(mg_trans_connect(addr, nullptr, &err));
        if (!fd) break;
        queued.push_back(std::move(fd));
    }
    EXPECT_LT(queued.size(), 8u); // the queue filled
    EXPECT_EQ(err.stage, MG_CONNECT_CONNECT);
    EXPECT_EQ(err.error, EAGAIN);
    const std::string cmd = std::string("rm -rf '") + tmpl + "'";
    (void)!system(cmd.c_str());
}
