// An object's destroy undoes what its create and connect set up: its timers
// are cancelled before it is freed, so a timer pass after the destroy finds
// nothing of it (AddressSanitizer reports any use after free).
#include "media/mgcli.h"
#include "model/alias.h"
#include "model/line.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "sip/register.h"

#include "model_fixture.h"

using namespace modeltest;

namespace {

timeval g_now{5000, 0};
void fake_clock(timeval *now) {
    *now = g_now;
}

class destroy : public model_fixture {
  protected:
    ktimer timers{};
    klist sockets{};
    void SetUp() override {
        model_fixture::SetUp();
        g_now = {5000, 0};
        ktimer_set_clock(fake_clock);
        ASSERT_EQ(ktimer_init(&timers), 0);
        ASSERT_EQ(ksock_init_registry(&sockets), 0);
        p.loop = loop_context{&sockets, &timers, nullptr};
    }
    void TearDown() override {
        model_fixture::TearDown();
        klist_destroy(&sockets);
        ktimer_destroy(&timers);
        ktimer_set_clock(nullptr);
    }
    // A timer pass well after everything armed became due.
    void run_timers() {
        g_now.tv_sec += 3600;
        (void)ktimer_run(&timers);
    }
    // Takes obj out of its list and destroys it.
    template <typename T> void take_out(klist *list, T *obj, int (*destroy_fn)(void *)) {
        ASSERT_EQ(klist_remove_get(list, obj, klist_ptr_cmp), obj);
        destroy_fn(obj);
    }
};

} // namespace

TEST_F(destroy, a_line_with_its_media_connection_armed_leaves_no_timer) {
    group *g = add_group();
    line *l = add_line(g, 1);
    l->mg_address = "127.0.0.1:9";
    ASSERT_EQ(line_connect_mg(l, &timers), 0);
    ASSERT_EQ(timers.items.count, 1);
    take_out(&g->lines, l, line_destroy);
    EXPECT_EQ(timers.items.count, 0);
    run_timers(); // a use after free here without the cancel
    EXPECT_FALSE(logged("mg connect error!"));
}

TEST_F(destroy, a_registering_alias_and_its_contacts_leave_no_timer) {
    group *g = add_group();
    alias *a = add_alias(g, 2, "1001");
    add_contact(a, "1002");
    a->server = "127.0.0.1:9";
    a->expires = 600;
    ASSERT_EQ(alias_register(a, &timers), 0);
    ASSERT_GT(timers.items.count, 0);
    take_out(&g->aliases, a, alias_destroy);
    EXPECT_EQ(timers.items.count, 0);
    run_timers(); // a use after free here without the cancel
}

TEST(ktimer_cancel, every_timer_of_one_argument_goes_and_the_others_stay) {
    ktimer t{};
    ASSERT_EQ(ktimer_init(&t), 0);
    int a = 0, b = 0;
    auto noop = [](void *) { return 0; };
    auto other = [](void *) { return 1; };
    ASSERT_EQ(ktimer_set(&t, 10, noop, &a), 0);
    ASSERT_EQ(ktimer_set(&t, 20, other, &a), 0);
    ASSERT_EQ(ktimer_set(&t, 30, noop, &b), 0);
    EXPECT_EQ(ktimer_cancel_all(&t, &a), 2);
    EXPECT_EQ(t.items.count, 1);
    EXPECT_EQ(ktimer_cancel_all(&t, &a), 0);
    EXPECT_EQ(ktimer_cancel_all(nullptr, &a), 0);
    ktimer_destroy(&t);
}
