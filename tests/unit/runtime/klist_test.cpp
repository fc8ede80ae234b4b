/*
 * Exercises the linked list with small stack items, whose key drives the ordering and whose tag
 * tells which object ended up where. The tests insert, remove and search, then compare the tags
 * read from head to tail, the count, both ends and the return codes. Since the items are not heap
 * objects, the lists get either no destroy callback or one that only counts its calls.
 */
#include "runtime/klist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
struct item {
    int key;
    int tag;
};

int cmp_key(void *a, void *b, klist_node *) {
    int x = static_cast<item *>(a)->key, y = static_cast<item *>(b)->key;
    return x > y ? 1 : (x < y ? -1 : 0);
}
int cmp_two(void *a, void *b, klist_node *) { // 2 instead of 1 for "after"
    int x = static_cast<item *>(a)->key, y = static_cast<item *>(b)->key;
    return x > y ? 2 : (x < y ? -1 : 0);
}
int destroyed = 0;
int count_destroy(void *) {
    // The comma operator counts the call and then yields 0; nothing is freed, because the items
    // live on the stack.
    return ++destroyed, 0;
}

std::vector<int> tags(klist &l) {
    std::vector<int> v;
    for (klist_node *n = l.head; n; n = n->next)
        v.push_back(static_cast<item *>(n->item)->tag);
    return v;
}
} // namespace

TEST(klist, equal_keys_keep_insertion_order_ascending_and_descending) {
    item a{5, 1}, b{3, 2}, c{5, 3}, d{7, 4}, e{3, 5};
    klist asc, desc;
    ASSERT_EQ(klist_init(&asc, KLIST_ASCENDING, nullptr, cmp_key), 0);
    ASSERT_EQ(klist_init(&desc, KLIST_DESCENDING, nullptr, cmp_key), 0);
    for (item *i : {&a, &b, &c, &d, &e}) {
        ASSERT_EQ(klist_insert(&asc, i), 0);
        ASSERT_EQ(klist_insert(&desc, i), 0);
    }
    EXPECT_EQ(tags(asc), (std::vector<int>{2, 5, 1, 3, 4}));
    // Not the mirror image of the ascending result: keys 7, 5, 5, 3, 3 give tags 4, 1, 3, 2, 5,
    // since equal keys stay in insertion order both ways.
    EXPECT_EQ(tags(desc), (std::vector<int>{4, 1, 3, 2, 5}));
    EXPECT_EQ(static_cast<item *>(klist_last(&asc))->tag, 4);
    klist_destroy(&asc);
    klist_destroy(&desc);
}

TEST(klist, comparator_returning_two_never_stops_the_walk) {
    item a{5, 1}, b{3, 2};
    klist l;
    klist_init(&l, KLIST_ASCENDING, nullptr, cmp_two);
    klist_insert(&l, &a);
    klist_insert(&l, &b);
    // With cmp_key the key 3 would go in front of 5. Here the comparison yields 2, which does not
    // end the search for a place, so b lands behind a.
    EXPECT_EQ(tags(l), (std::vector<int>{1, 2}));
    klist_destroy(&l);
}

TEST(klist, ordered_and_unordered_refuse_the_other_kind_of_insertion) {
    item a{1, 1};
    klist o, u;
    klist_init(&o, KLIST_ASCENDING, nullptr, cmp_key);
    klist_init(&u, KLIST_UNORDERED, nullptr, cmp_key);
    EXPECT_EQ(klist_push(&o, &a), -1);
    EXPECT_EQ(klist_push_back(&o, &a), -1);
    EXPECT_EQ(o.count, 0);
    EXPECT_EQ(o.head, nullptr);
    EXPECT_EQ(klist_insert(&u, &a), -1);
    EXPECT_EQ(klist_init(&u, 3, nullptr, nullptr), -1);
}

TEST(klist, unlinking_keeps_head_tail_and_count_right) {
    item a{1, 1}, b{2, 2}, c{3, 3}, d{4, 4};
    klist l;
    destroyed = 0;
    klist_init(&l, KLIST_UNORDERED, count_destroy, cmp_key);
    klist_push_back(&l, &a);
    EXPECT_EQ(klist_pop_back(&l), &a);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(l.count, 0);

    klist_push_back(&l, &a);
    klist_push_back(&l, &b);
    klist_push_back(&l, &c);
    EXPECT_EQ(klist_delete_ex(&l, &c, cmp_key), 0); // the tail
    // Still 1 after the earlier pop: popping hands the item back without the destroy callback,
    // deleting calls it.
    EXPECT_EQ(destroyed, 1);
    // Appending right after the tail was deleted shows that the tail moved back to b; a stale tail
    // would lose d.
    klist_push_back(&l, &d);
    EXPECT_EQ(tags(l), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(klist_next(&l, &b), &d);
    EXPECT_EQ(klist_next(&l, &c), nullptr); // not in the list
    EXPECT_EQ(klist_next(&l, &d), nullptr);
    EXPECT_EQ(klist_remove_get(&l, &a, cmp_key), &a);
    EXPECT_EQ(klist_first(&l), &b);
    EXPECT_EQ(klist_delete_ex(&l, &a, cmp_key), -1);
    EXPECT_EQ(klist_search(&l, &d), &d);
    klist_destroy(&l);
    // One call for the deleted c and two for b and d, which were still linked; a left through
    // klist_remove_get and is not counted.
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(l.count, 0);
    EXPECT_EQ(klist_pop(&l), nullptr);
}

TEST(klist, do_stops_at_first_nonzero_result) {
    item a{1, 1}, b{2, 2}, c{3, 3};
    klist l;
    klist_init(&l, KLIST_UNORDERED, nullptr, nullptr);
    for (item *i : {&a, &b, &c})
        klist_push_back(&l, i);
    // Static, so that the lambda needs no capture and still converts to a plain function pointer.
    static int visited;
    visited = 0;
    auto fn = [](void *it, void *) { return ++visited, static_cast<item *>(it)->key == 2 ? 1 : 0; };
    // The callback returns 1 at key 2, but the caller sees -1, and c is not visited.
    EXPECT_EQ(klist_do(&l, nullptr, fn), -1);
    EXPECT_EQ(visited, 2);
    auto all = [](void *, void *) { return 0; };
    EXPECT_EQ(klist_do(&l, nullptr, all), 0);
    klist_destroy(&l);
}
