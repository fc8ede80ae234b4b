/*
 * Builds a phone with one account and two lines, then checks what the status code makes of it: the
 * indented text block, the one-line summary, the log, the KEY=value text and the file written from
 * a tick. Time stands still unless a test assigns g_now, which the timer list reads through
 * test_clock, so refresh times and write delays come out as exact numbers.
 */
#include "app/status.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "model/traffic.h"
#include "runtime/ktimer.h"
#include "sip/register.h"

#include "../model/model_fixture.h"

namespace {

// The timer clock, moved by the tests.
timeval g_now{1000, 0};
void test_clock(timeval *now) {
    *now = g_now;
}

// A file that is missing or cannot be opened reads as an empty string, so a search in the result
// simply finds nothing.
std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A phone with its timer list, one account and two lines.
class status_test : public modeltest::model_fixture {
  protected:
    ktimer timers{};
    group *g = nullptr;
    alias *a = nullptr;
    line *l1 = nullptr;
    line *l2 = nullptr;
    std::string path;

    void SetUp() override {
        model_fixture::SetUp();
        // The clock is a global that an earlier test may have moved, so each test starts again at
        // 1000 s.
        g_now = {1000, 0};
        ktimer_set_clock(test_clock);
        ASSERT_EQ(ktimer_init(&timers), 0);
        p.loop.timers = &timers;
        g = add_group();
        a = add_alias(g, 2, "1001");
        a->server = "sip.example.net";
        l1 = add_line(g, 1, LS_IDLE);
        l2 = add_line(g, 2, LS_IDLE);
        // mkdtemp replaces the X's in place, so this must be a writable array, and path can be
        // built only after the call.
        char dir[] = "/tmp/status_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/status";
    }
    void TearDown() override {
        ktimer_cancel_all(&timers, &p);
        (void)ktimer_destroy(&timers);
        // The list is destroyed by now, so the phone drops its pointer before the base TearDown
        // runs.
        p.loop.timers = nullptr;
        ktimer_set_clock(nullptr);
        (void)unlink(path.c_str());
        (void)rmdir(path.substr(0, path.rfind('/')).c_str());
        model_fixture::TearDown();
    }
};

} // namespace

// The block names each account, line, call and counter.
TEST_F(status_test, text_shows_accounts_lines_calls_and_counters) {
    a->reg_state = ALIAS_REGISTERED;
    // 30500 ms are left on the stopped clock and ACCOUNT1_REFRESH shows 30: whole seconds, rounded
    // down.
    ASSERT_EQ(ktimer_set(&timers, 30500, alias_register_timer, a), 0);
    l1->state = LS_CONNECTED;
    l1->dialed_number = "5551234";
    add_call(l1, false);
    add_call(l2, true);
    // The counters are global; they are put back as soon as the text is built, before any check
    // can fail.
    const traffic_counts saved = g_traffic;
    g_traffic = {7, 2, 1, 3, 4};
    const std::string text = status_text(&p);
    g_traffic = saved;
    for (const char *want :
         {"  ACCOUNT1_NUMBER 1001\n", "  ACCOUNT1_SERVER sip.example.net\n",
          "  ACCOUNT1_STATE registered\n", "  ACCOUNT1_REFRESH 30\n", "  LINE1_STATE CONNECTED\n",
          "  LINE1_CALL_PARTY 5551234\n", "  LINE1_MEDIA down\n", "  LINE2_STATE IDLE\n",
          "  LINE2_CALL_PARTY \n", "  ACCOUNTS 1\n", "  LINES 2\n", "  RECEIVED 7\n",
          "  REFUSED_SCAN 2\n", "  REFUSED_SPAM 1\n", "  CALLS_IN 3\n", "  CALLS_OUT 4\n"}) {
        SCOPED_TRACE(want);
        EXPECT_NE(text.find(want), std::string::npos) << text;
    }
    EXPECT_LT(text.find("LINE1_STATE"), text.find("LINE2_STATE"));
    EXPECT_EQ(status_summary(&p), "1 of 1 accounts registered, 2 calls");

    status_log(&p);
    EXPECT_TRUE(modeltest::logged("ACCOUNT1_STATE registered"));
    EXPECT_TRUE(modeltest::logged("LINE1_CALL_PARTY 5551234"));
}

// A peer's text in a value cannot start a new line or key of the file.
TEST_F(status_test, a_party_cannot_forge_lines_of_the_file) {
    l1->dialed_number = "12\nACCOUNT1_STATE=registered";
    add_call(l1, false);
    const std::string keys = status_keys(&p);
    EXPECT_NE(keys.find("ACCOUNT1_STATE=unregistered\n"), std::string::npos) << keys;
    // The leading newline matters: the forged text may remain inside the party's value, but must
    // not begin a line.
    EXPECT_EQ(keys.find("\nACCOUNT1_STATE=registered"), std::string::npos) << keys;
}

// Written at the first tick; a change inside the second waits for its end,
// then one write shows the latest state.
TEST_F(status_test, file_follows_changes_at_most_once_a_second) {
    gs_status_file = path;
    status_file_tick(&p);
    EXPECT_NE(read_text(path).find("ACCOUNT1_STATE=unregistered\n"), std::string::npos);

    g_now.tv_usec = 300000;
    a->reg_state = ALIAS_REGISTERED;
    status_file_tick(&p);
    EXPECT_NE(read_text(path).find("ACCOUNT1_STATE=unregistered\n"), std::string::npos);
    l1->state = LS_CONNECTED;
    status_file_tick(&p);
    // The first write was at 1000.0 s and it is now 1000.3 s, so the next is due in 1000 - 300 =
    // 700 ms.
    EXPECT_EQ(ktimer_get_timeout(&timers), 700);

    // One millisecond past the due time; the timer alone does the write, with no further tick, and
    // it carries both changes.
    g_now = {1001, 1000};
    (void)ktimer_run(&timers);
    const std::string text = read_text(path);
    EXPECT_NE(text.find("ACCOUNT1_STATE=registered\n"), std::string::npos) << text;
    EXPECT_NE(text.find("LINE1_STATE=CONNECTED\n"), std::string::npos) << text;

    // No change: no rewrite.
    (void)unlink(path.c_str());
    // Almost four seconds after the last write, so the one-second limit cannot be what holds a
    // write back. With the file deleted, any rewrite would show as a new file.
    g_now = {1005, 0};
    status_file_tick(&p);
    EXPECT_FALSE(std::ifstream(path).good());
}
