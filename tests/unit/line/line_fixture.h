// A line with a real UI link (uitest::ui_link) below a phone whose loop has
// the link's socket registry and a timer list on a test clock: the line
// handlers' tests post events to it and move the clock on.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "../ui/ui_fixture.h"
#include "line/state.h"
#include "model/call.h"
#include "model/group.h"
#include "model/phone.h"
#include "runtime/ktimer.h"

namespace linetest {

inline timeval g_now{};
inline void test_clock(timeval *now) {
    *now = g_now;
}

class line_on_phone : public uitest::ui_link {
  protected:
    phone ph{};
    group grp{};
    ktimer timers{};

    void SetUp() override {
        uitest::ui_link::SetUp();
        parser_init(); // the SIP parser, as the stack sets it up
        g_now = {1000, 0};
        ktimer_set_clock(test_clock);
        ASSERT_EQ(ktimer_init(&timers), 0);
        obj_header_set(ph.hdr, "phone", nullptr, OBJ_MAGIC_INIT, nullptr);
        ph.loop.timers = &timers;
        ph.loop.sockets = &sockets;
        ASSERT_EQ(group_init(&grp, &ph), 0);
        obj_header_set(l.hdr, "line", &grp, OBJ_MAGIC_INIT, nullptr);
        klist_init(&l.calls, KLIST_UNORDERED, call_destroy, nullptr);
        app_wire();
        std::string greeting;
        connect(&greeting);
    }
    void TearDown() override {
        drop_call();
        klist_destroy(&l.calls);
        ktimer_destroy(&timers);
        ktimer_set_clock(nullptr);
        line_state_select(0);
        uitest::ui_link::TearDown();
    }

    // Destroys the line's current call (a test may drop more).
    virtual void drop_call() {
        if (l.current_call) call_destroy(l.current_call);
        l.current_call = nullptr;
    }
    // The clock moves on (by a microsecond more: a timer is due once its
    // time has passed) and the due timers run.
    void advance_ms(int ms) {
        g_now.tv_sec += ms / 1000;
        g_now.tv_usec += (ms % 1000) * 1000 + 1;
        if (g_now.tv_usec >= 1000000) {
            g_now.tv_sec += 1;
            g_now.tv_usec -= 1000000;
        }
        (void)ktimer_run(&timers);
    }
    int armed() const { return timers.items.count; }
};

} // namespace linetest
