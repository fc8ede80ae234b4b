/*
 * Checks the functions that walk a group's aliases and lines at startup: which members they start,
 * which timers they arm, and that one failing member does not end the walk. Each test builds a
 * group in the fixture, passes it to the walkers with a local ktimer, and looks the armed items up
 * by callback and argument.
 */
#include "app/startup.h"

#include "media/mgcli.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "sip/register.h"
#include <unistd.h>

#include "../model/model_fixture.h"

using namespace modeltest;

namespace {

class group_walkers : public model_fixture {};

// The key carries only a callback and its argument, so the same callback armed for another member
// does not match.
bool armed(ktimer *timers, ktimer_fn fn, void *arg) {
    ktimer_item key;
    key.callback = fn;
    key.argument = arg;
    return klist_search_ex(&timers->items, &key, ktimer_item_op_cmp) != nullptr;
}

} // namespace

TEST_F(group_walkers, register_starts_the_first_alias_or_every_alias) {
    struct row {
        const char *what;
        int p2p, mul_svr, reg_mode;
        size_t started;      // aliases alias_register started
        bool register_timer; // alias_register_timer armed for the first alias
        bool options_timer;  // alias_options_timer armed for the first alias
    };
    // gi_p2p at 2 wins over gi_mul_svr: nothing starts although both are set. Multi-server starts
    // both aliases directly, hence 2.
    constexpr row rows[] = {
        {"plain", 0, 0, 0, 0, true, false},
        {"plain with OPTIONS keepalive", 0, 0, 1, 0, true, true},
        {"multi-server", 0, 1, 1, 2, false, false},
        {"active p2p", 2, 1, 1, 0, false, false},
    };
    group *g = add_group();
    alias *first = add_alias(g, 0, "1001");
    alias *second = add_alias(g, 1, "1002");
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        gi_p2p = r.p2p;
        gi_mul_svr = r.mul_svr;
        gi_reg_mode = r.reg_mode;
        // The aliases are shared by all rows, so the fields checked below are put back first.
        for (alias *a : {first, second}) {
            a->expires = 600;
            a->current_expires = 0;
            a->register_requested = 0;
        }
        ktimer timers{};
        ASSERT_EQ(ktimer_init(&timers), 0);
        EXPECT_EQ(group_register(g, &timers), 0);
        EXPECT_EQ(size_t(first->register_requested + second->register_requested), r.started);
        if (r.started == 0) {
            EXPECT_EQ(armed(&timers, alias_register_timer, first), r.register_timer);
            EXPECT_EQ(armed(&timers, alias_options_timer, first), r.options_timer);
            // The total also rules out timers for the second alias.
            EXPECT_EQ(timers.items.count, int(r.register_timer) + int(r.options_timer));
            EXPECT_EQ(first->current_expires, r.register_timer ? 600 : 0);
        }
        ktimer_destroy(&timers);
    }
}

TEST_F(group_walkers, walkers_visit_every_member_even_after_a_failure) {
    group *g = add_group();
    line *l1 = add_line(g, 1);
    line *l2 = add_line(g, 2);
    alias *a1 = add_alias(g, 0, "1");
    alias *a2 = add_alias(g, 1, "2");
    klist sockets{};
    ASSERT_EQ(ksock_init_registry(&sockets), 0);
    // The loop borrows this local list, so the pointer is cleared before the list is destroyed.
    p.loop.sockets = &sockets;
    // The first line's UI address cannot be opened; the second one still is.
    l1->ui_address = "/nonexistent-dir/ui";
    l1->ui_bind_path = "/nonexistent-dir/cli";
    l2->ui_address = "127.0.0.1:9";
    EXPECT_EQ(group_connect_ui(g), -1);
    EXPECT_LT(l1->ui_socket, 0);
    EXPECT_GE(l2->ui_socket, 0);

    ktimer timers{};
    ASSERT_EQ(ktimer_init(&timers), 0);
    EXPECT_EQ(group_connect_mg(g, &timers), 0);
    EXPECT_EQ(group_subscriber(g, &timers), 0);
    for (line *l : {l1, l2})
        EXPECT_TRUE(armed(&timers, line_connect_mg_timer, l)) << l->id;
    for (alias *a : {a1, a2})
        EXPECT_TRUE(armed(&timers, alias_subscriber_timer, a)) << a->id;
    // Two lines and two aliases with one timer each.
    EXPECT_EQ(timers.items.count, 4);
    ktimer_destroy(&timers);
    // Unregistered while the descriptor is still open, since a closed number can be reused.
    if (l2->ui_socket >= 0) (void)ksock_unregister(&sockets, l2->ui_socket);
    if (l2->ui_socket >= 0) close(l2->ui_socket);
    l2->ui_socket = -1;
    p.loop.sockets = nullptr;
    klist_destroy(&sockets);
}
