// The pace of a line's UI-caused requests, on the timer clock's seam.

#include <gtest/gtest.h>
#include <sys/time.h>

#include "../../common/log_capture.h"
#include "model/line.h"
#include "runtime/ktimer.h"
#include "sip/pace.h"

namespace {

timeval g_now{1000, 0};
void fake_clock(timeval *now) {
    *now = g_now;
}
void advance_ms(long ms) {
    const timeval step{ms / 1000, (ms % 1000) * 1000};
    timeradd(&g_now, &step, &g_now);
}

class pace : public ::testing::Test {
  protected:
    line l{};
    void SetUp() override {
        g_now = {1000, 0};
        ktimer_set_clock(fake_clock);
        l.id = 1;
    }
    void TearDown() override { ktimer_set_clock(nullptr); }
    // How many of n requests at this moment go through.
    int taken(int n) {
        int k = 0;
        for (int i = 0; i < n; ++i)
            k += line_pace_take(&l, "INVITE");
        return k;
    }
};

TEST_F(pace, a_burst_then_the_rate) {
    EXPECT_EQ(taken(100), LINE_PACE_BURST);
    advance_ms(1000 / LINE_PACE_PER_SECOND);
    EXPECT_EQ(taken(100), 1);
    // Over ten seconds of a flood: the rate, give or take one.
    int over_ten = 0;
    for (int ms = 0; ms < 10000; ms += 10) {
        advance_ms(10);
        over_ten += taken(10);
    }
    EXPECT_NEAR(over_ten, 10 * LINE_PACE_PER_SECOND, 1);
    // A quiet second gives the whole burst back.
    advance_ms(1000);
    EXPECT_EQ(taken(100), LINE_PACE_BURST);
}

TEST_F(pace, requests_that_always_go_out_delay_the_next_ones) {
    for (int i = 0; i < LINE_PACE_BURST; ++i)
        line_pace_charge(&l, 2);
    EXPECT_EQ(taken(100), 0);
    advance_ms(2000); // the debt is capped at two seconds
    EXPECT_EQ(taken(100), LINE_PACE_BURST);
}

TEST_F(pace, refusals_are_logged_once_a_second_with_a_count) {
    fxtest::log_capture log;
    (void)taken(LINE_PACE_BURST + 50);
    advance_ms(500);
    (void)taken(50);
    EXPECT_EQ(fxtest::count_logged("UI requests refused"), 1);
    advance_ms(500);
    (void)taken(50);
    EXPECT_EQ(fxtest::count_logged("UI requests refused"), 2);
    // After the first report: the rest of the first flood, and the second
    // less what half a second gave back.
    const int left_out = 49 + (50 - LINE_PACE_PER_SECOND / 2);
    EXPECT_TRUE(fxtest::logged("INVITE and " + std::to_string(left_out) + " more left out"));
}

} // namespace
