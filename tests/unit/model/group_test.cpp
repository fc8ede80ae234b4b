/*
 * Checks the searches over a group's aliases, lines and calls, and the walk that hands one event
 * to its lines. Each test builds its own tree with the fixture's add helpers, which push at the
 * tail, so list order is creation order. The matchers answer 0 for a match. Settings such as
 * gi_p2p are written directly, since the fixture resets them around each test.
 */
#include "model/group.h"

#include "model/events.h"
#include "runtime/ktimer.h"

#include "model_fixture.h"

using namespace modeltest;

namespace {

class group_lookup : public model_fixture {};

} // namespace

// Of the states tried here only 1 counts as registered. In the last row states 3, 2, 1 give index
// 2, so a registered alias goes before the fallback even with p2p active.
TEST_F(group_lookup, registered_alias_falls_back_to_the_first_only_in_active_p2p) {
    struct row {
        const char *what;
        int states[3];
        int p2p;
        int expected; // index of the alias, -1 for none
    };
    constexpr row rows[] = {
        {"none registered", {0, 0, 0}, 0, -1},
        {"none registered, p2p requested", {0, 0, 0}, 1, -1},
        {"none registered, p2p active", {0, 0, 0}, 2, 0},
        {"second registered", {0, 1, 1}, 0, 1},
        {"unregistering is not registered", {3, 2, 1}, 2, 2},
    };
    group *g = add_group();
    alias *aliases[3];
    for (int i = 0; i < 3; ++i)
        aliases[i] = add_alias(g, i, "100");
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        for (int i = 0; i < 3; ++i)
            aliases[i]->reg_state = r.states[i];
        gi_p2p = r.p2p;
        alias *want = r.expected < 0 ? nullptr : aliases[r.expected];
        EXPECT_EQ(get_registered_alias(g), want);
    }
}

// The text before the first semicolon is compared in full with a dialog's Call-ID. The ids 1 and
// 12 catch a prefix match in both directions, as either one would otherwise find the other's call.
TEST_F(group_lookup, replaces_matches_the_whole_call_id_only) {
    group *g = add_group();
    line *l1 = add_line(g, 1);
    line *l2 = add_line(g, 2);
    // Has no dialog, so a search that goes on to the second line must step over it.
    call *no_dialog = add_call(l1, false);
    call *one = add_call(l1, true);
    one->dialog = uas_dialog("1");
    call *twelve = add_call(l2, false);
    twelve->dialog = uas_dialog("12");
    call *long_id = add_call(l2, true);
    long_id->dialog = uas_dialog("abc@host");
    ASSERT_TRUE(one->dialog && twelve->dialog && long_id->dialog);
    (void)no_dialog;

    struct row {
        const char *replaces;
        call *expected;
    };
    const row rows[] = {
        {"12;to-tag=tt;from-tag=ft", twelve},
        {"1;to-tag=tt;from-tag=ft", one},
        {"1", one},
        {"abc@host;to-tag=x", long_id},
        {"abc@hostname;to-tag=x", nullptr},
        {"abc@ho;to-tag=x", nullptr},
        {"123;to-tag=tt", nullptr},
        {"", nullptr},
        {";to-tag=tt", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.replaces);
        EXPECT_EQ(group_search_call_by_replaces(g, r.replaces), r.expected);
    }
}

TEST_F(group_lookup, alias_matches_by_number_and_id) {
    group *g = add_group();
    alias *a0 = add_alias(g, 2, "1001");
    alias *a1 = add_alias(g, 3, "2001");
    add_contact(a1, "2002");
    EXPECT_EQ(group_search_by_alias(g, const_cast<char *>("2002"), nullptr), 0);
    EXPECT_NE(group_search_by_alias(g, const_cast<char *>("200"), nullptr), 0);
    EXPECT_EQ(klist_search_ex(&p.groups, const_cast<char *>("1001"), group_search_by_alias), g);
    // This lookup takes a position in the list, not the id field: position 0 yields the alias
    // whose id is 2. The matcher below compares the id field, so 3 finds the second alias.
    EXPECT_EQ(get_alias_by_id(g, 0), a0);
    EXPECT_EQ(get_alias_by_id(g, 1), a1);
    EXPECT_EQ(get_alias_by_id(g, 2), nullptr);
    int id = 3;
    EXPECT_EQ(klist_search_ex(&g->aliases, &id, group_get_alias_by_id), a1);
    int index = 1;
    EXPECT_EQ(alias_get_contact_by_id(a1, &index)->dial_digits, "2002");
    a1->forward_type = 1;
    EXPECT_NE(alias_forward_cmp(a1, const_cast<char *>("2001"), nullptr), 0); // no number
    a1->forward_number = "3000";
    EXPECT_EQ(alias_forward_cmp(a1, const_cast<char *>("2001"), nullptr), 0);
}

// The sign tells how the contact's number sorts against the key: 200 against 300 gives -1. A null
// on either side also gives -1, so it is not taken for a match.
TEST_F(group_lookup, contact_cmp_is_a_three_way_text_order) {
    group *g = add_group();
    alias *a = add_alias(g, 0, "200");
    contact *c = a->primary_contact;
    EXPECT_EQ(contact_cmp(c, const_cast<char *>("200"), nullptr), 0);
    EXPECT_EQ(contact_cmp(c, const_cast<char *>("300"), nullptr), -1);
    EXPECT_EQ(contact_cmp(c, const_cast<char *>("100"), nullptr), 1);
    EXPECT_EQ(contact_cmp(c, nullptr, nullptr), -1);
    EXPECT_EQ(contact_cmp(nullptr, const_cast<char *>("200"), nullptr), -1);
}

namespace {
std::vector<std::pair<line *, int>> posted;
int record_post(line *l, int event) {
    posted.emplace_back(l, event);
    return -1; // a refusing machine must not stop the walk
}
} // namespace

TEST_F(group_lookup, change_state_posts_to_every_line) {
    group *g = add_group();
    line *l1 = add_line(g, 1);
    line *l2 = add_line(g, 2);
    posted.clear();
    wire_upcalls([](upcall_ops &ops) {
        ops.line_ui_send = record_ui;
        ops.line_change_state = record_post;
    });
    // The event travels by pointer, and the walk returns 0 although record_post answers -1 for
    // both lines.
    int event = LNE_CONNECT;
    EXPECT_EQ(group_change_state(g, &event), 0);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0], std::make_pair(l1, int(LNE_CONNECT)));
    EXPECT_EQ(posted[1], std::make_pair(l2, int(LNE_CONNECT)));
}
