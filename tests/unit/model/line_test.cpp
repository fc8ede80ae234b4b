/*
 * Checks how a line starts out and the matchers that pick a line for a call, a transaction or a
 * dialog. The matchers have the shape of list callbacks and answer 0 for a match, so the tests
 * call them directly on one line or pass them to a klist walk. What they decide depends on the
 * line's state, its calls and the global settings, which the tables vary row by row.
 */
#include "model/line.h"

#include "model_fixture.h"

using namespace modeltest;

namespace {

class line_match : public model_fixture {};

} // namespace

TEST_F(line_match, init_takes_the_start_state_of_the_ui_dialect) {
    struct row {
        int old_ui, omode, state;
    };
    constexpr row rows[] = {{0, 0, 2}, {2, 0, 2}, {0, 2, 2}, {2, 2, 22}};
    group *g = add_group();
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "old_ui " << r.old_ui << " omode " << r.omode);
        gi_old_ui = r.old_ui;
        gi_omode = r.omode;
        // Lives on the stack and is not in the group's list, so TearDown does not reach it and
        // each pass has to destroy it itself.
        line l{};
        ASSERT_EQ(line_init(&l, g), 0);
        EXPECT_EQ(l.state, r.state);
        EXPECT_EQ(l.hdr.magic, OBJ_MAGIC_INIT);
        EXPECT_EQ(l.mg_socket, -1);
        line_destroy(&l);
    }
}

// States 0 and 1 are idle, and state 3 joins them only while gi_user_type is 2. The error variant
// accepts 0 and 2 instead, whatever the user type in these rows.
TEST_F(line_match, idle_rules_for_incoming_calls) {
    struct row {
        int state, user_type;
        bool idle, error_idle;
    };
    constexpr row rows[] = {
        {0, 0, true, true},  {1, 0, true, false},  {2, 0, false, true},  {3, 0, false, false},
        {3, 2, true, false}, {3, 1, false, false}, {9, 2, false, false}, {11, 0, false, false},
    };
    group *g = add_group();
    line *l = add_line(g, 1);
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "state " << r.state << " user_type " << r.user_type);
        l->state = r.state;
        gi_user_type = r.user_type;
        EXPECT_EQ(line_search_idle(l, nullptr, nullptr) == 0, r.idle);
        EXPECT_EQ(line_search_error_idle(l, nullptr, nullptr) == 0, r.error_idle);
    }
}

TEST_F(line_match, default_line_needs_the_id_and_an_idle_state) {
    struct row {
        int id, state;
        bool match;
    };
    constexpr row rows[] = {{2, 0, true}, {2, 1, true}, {2, 3, false}, {1, 0, false}};
    group *g = add_group();
    line *l = add_line(g, 2);
    gi_user_type = 2; // DIAL counts as idle only for line_search_idle
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "id " << r.id << " state " << r.state);
        l->state = r.state;
        int id = r.id;
        EXPECT_EQ(line_search_default_and_idle(l, &id, nullptr) == 0, r.match);
        EXPECT_EQ(match_idle_line_by_id(l, &id, nullptr) == 0, r.match);
    }
}

TEST_F(line_match, min_pending_keeps_the_first_on_a_tie) {
    group *g = add_group();
    line *l1 = add_line(g, 1);
    line *l2 = add_line(g, 2);
    line *l3 = add_line(g, 3);
    add_call(l1, true);
    add_call(l2, true);
    add_call(l3, true);
    add_call(l3, true);
    // The walk keeps its best line so far in this variable, so it must be null before each pass.
    // With 1, 1 and 2 pending calls the first line wins; one more call on it makes 2, 1, 2 and the
    // second wins.
    line *best = nullptr;
    EXPECT_EQ(klist_do(&g->lines, &best, line_search_min_pending), 0);
    EXPECT_EQ(best, l1);
    add_call(l1, true);
    best = nullptr;
    EXPECT_EQ(klist_do(&g->lines, &best, line_search_min_pending), 0);
    EXPECT_EQ(best, l2);
}

TEST_F(line_match, transaction_and_dialog_of_the_current_call) {
    group *g = add_group();
    line *l = add_line(g, 1);
    // Only the address of this int serves as the key, so the matcher may compare the pointer but
    // must not read through it.
    int key = 0;
    auto *tr = reinterpret_cast<osip_transaction_t *>(&key);
    EXPECT_NE(line_search_trans_cmp(l, tr, nullptr), 0); // no call
    call *c = add_call(l, false);
    c->invite_transaction = tr;
    EXPECT_EQ(line_search_trans_cmp(l, tr, nullptr), 0);
    EXPECT_EQ(klist_search_ex(&g->lines, tr, line_search_trans_cmp), l);

    osip_message_ptr inv = invite_request("uac-1", "ours");
    osip_message_ptr ok = ok_response("uac-1", "ours", "theirs");
    ASSERT_TRUE(inv && ok);
    EXPECT_NE(line_search_dialog_uac(l, ok.get(), nullptr), 0); // no dialog yet
    // The dialog is built from the 200 answer, whose From tag is the caller's own and whose To tag
    // is the peer's. The call holds it from here on.
    ASSERT_EQ(osip_dialog_init_as_uac(&c->dialog, ok.get()), 0);
    EXPECT_EQ(line_search_dialog_uac(l, ok.get(), nullptr), 0);
}
