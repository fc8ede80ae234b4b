// SIPp on the wire against the real transport: an INVITE answered through
// the stack, the 200 re-sent by the transport until SIPp's ACK ends it.
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport_fixture.h"

using namespace transport_test;

namespace {

constexpr char SIPP[] = "/usr/bin/sipp";

// A SIPp process of the test, stopped by its PID.
struct sipp_process {
    pid_t pid = -1;
    int status = -1;
    bool start(const std::vector<std::string> &args, const std::string &dir) {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::string out = dir + "/sipp.out";
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        int r = posix_spawn(&pid, SIPP, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (r != 0) pid = -1;
        return pid > 0;
    }
    bool finished() {
        if (pid <= 0) return true;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return true;
        }
        return false;
    }
    ~sipp_process() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
};

using transport_sipp = transport_fixture;

// What SIPp printed, for a failure message.
std::string sipp_output(const std::string &dir) {
    std::ifstream f(dir + "/sipp.out");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

TEST_F(transport_sipp, invite_answer_is_resent_until_sipp_acknowledges) {
    if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp not installed";
    net_test::temp_dir dir;
    const int sipp_port = fxtest::free_udp_port();
    ASSERT_GT(sipp_port, 0);
    std::string scenario = std::string(FXSIPD_TEST_DATA) + "/../sipp/invite_answered/scenario.xml";
    sipp_process sipp;
    ASSERT_TRUE(sipp.start({SIPP, "-sf", scenario, "-m", "1", "-timeout", "20s", "-timeout_error",
                            "-nostdin", "-i", "127.0.0.1", "-p", std::to_string(sipp_port),
                            "127.0.0.1:" + std::to_string(sip_port)},
                           dir.path.string()));

    osip_transaction_t *invite = nullptr;
    bool answered = false;
    for (int i = 0; i < 6000 && !sipp.finished(); i++) { // about 30 s at most
        turn(5);
        if (!invite && !g_requests.empty()) {
            invite = g_requests.front();
            answer(invite, 180);
            answer(invite, 200);
            answered = true;
        }
        if (answered && resend_count() > 0 && i % 40 == 0) {
            advance_ms(501); // lets the transport re-send the 200 while it waits
        }
    }
    ASSERT_TRUE(sipp.finished()) << "sipp did not end";
    EXPECT_TRUE(answered);
    ASSERT_TRUE(WIFEXITED(sipp.status));
    EXPECT_EQ(WEXITSTATUS(sipp.status), 0) << "see " << dir.path << "/sipp.out";
    EXPECT_TRUE(net_test::log_capture::contains("is ack!"));
    EXPECT_TRUE(net_test::log_capture::contains("tag & cseq matched!"));
    // The ACK matches the 200 and the 180 of the same dialog: nothing is
    // re-sent any more.
    EXPECT_EQ(resend_count(), 0);
}

TEST_F(transport_sipp, the_spam_filter_drops_a_scanners_busy_answer_from_sipp) {
    if (access(SIPP, X_OK) != 0) GTEST_SKIP() << "sipp not installed";
    ASSERT_EQ(regcomp(&gt_regex, gs_spam_pattern, REG_EXTENDED | REG_NOSUB), 0);
    const std::string scenario = std::string(FXSIPD_TEST_DATA) + "/../sipp/spam_busy/scenario.xml";
    struct row {
        int filter;
        bool answer_seen;
    };
    constexpr row rows[] = {{1, false}, {0, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.filter);
        gi_spam_filter = r.filter;
        logs.clear();
        net_test::temp_dir dir;
        const int sipp_port = fxtest::free_udp_port();
        ASSERT_GT(sipp_port, 0);
        sipp_process sipp;
        ASSERT_TRUE(
            sipp.start({SIPP, "-sf", scenario, "-m", "1", "-timeout", "20s", "-timeout_error",
                        "-nostdin", "-i", "127.0.0.1", "-p", std::to_string(sipp_port)},
                       dir.path.string()));
        // The INVITE goes once SIPp listens; until then it is simply re-sent.
        std::string text =
            request_text("INVITE", sip_port, "z9hG4bK-spam" + std::to_string(r.filter));
        osip_message_ptr msg = osip_message_parse_ptr(text.data(), text.size());
        ASSERT_TRUE(msg);
        osip_uri_set_port(msg->req_uri, osip_strdup(std::to_string(sipp_port).c_str()));
        osip_transaction_t *tr = nullptr;
        ASSERT_EQ(osip_transaction_init(&tr, ICT, app.ph.osip, msg.get()), 0);
        osip_transaction_set_your_instance(tr, &app);
        osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(msg.release())); // tr owns it
        for (int i = 0; i < 6000 && !sipp.finished(); i++) {
            turn(5);
            if (i % 100 == 99) advance_ms(600); // lets the INVITE be re-sent until SIPp has it
        }
        ASSERT_TRUE(sipp.finished()) << "sipp did not end";
        // Without an ACK SIPp counts the call as failed; with the answer
        // through, the stack's ACK ends it well.
        if (r.answer_seen) {
            EXPECT_EQ(WEXITSTATUS(sipp.status), 0) << sipp_output(dir.path.string());
        }
        for (int i = 0; i < 20; i++)
            turn(5);
        EXPECT_EQ(net_test::log_capture::contains("message filtered by spam filter!"),
                  !r.answer_seen);
        EXPECT_EQ(tr->last_response != nullptr, r.answer_seen);
        if (tr->last_response) {
            EXPECT_EQ(tr->last_response->status_code, 486);
        }
    }
    regfree(&gt_regex);
}
