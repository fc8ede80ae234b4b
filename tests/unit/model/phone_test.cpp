/*
 * Checks the phone as the root of the object tree: the parent chain, what init and destroy set up
 * and release, and the lookups that lead from a SIP transaction, message or session to the call,
 * line or alias it belongs to. The fixture supplies one phone with a real osip stack, and some
 * tests make a second one of their own. Several release tests assert little themselves: the
 * destroy in the test or in TearDown does the work, and AddressSanitizer reports a leak or a
 * double free.
 */
#include "model/phone.h"
#include "sipstack/rfc3264.h"

#include "model_fixture.h"

using namespace modeltest;

namespace {

class phone_tree : public model_fixture {};

// A REGISTER on a non-INVITE client transaction of the phone's stack.
osip_transaction_t *register_transaction(phone *p, const std::string &call_id) {
    // The Call-ID is also part of the Via branch, so transactions made with different ids stay
    // distinct in the stack.
    osip_message_ptr reg = sip({"REGISTER sip:127.0.0.1 SIP/2.0",
                                "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK" + call_id,
                                "From: <sip:1001@127.0.0.1>;tag=a", "To: <sip:1001@127.0.0.1>",
                                "Call-ID: " + call_id, "CSeq: 1 REGISTER", "Content-Length: 0"});
    if (!reg) return nullptr;
    osip_transaction_t *tr = nullptr;
    // The transaction copies what it needs of the request.
    if (osip_transaction_init(&tr, NICT, p->osip, reg.get()) != 0) return nullptr;
    // The stack keeps the new transaction in its osip_nict_transactions list, so a test that drops
    // the pointer leaves the release to the phone's destroy.
    return tr;
}

} // namespace

// The search starts at the object itself and climbs through its parents: call, line, group, phone,
// app. An alias hangs beside the lines and is no ancestor of a call, so that name gives null.
TEST_F(phone_tree, find_parent_ignores_case_up_to_the_app) {
    group *g = add_group();
    line *l = add_line(g, 1);
    call *c = add_call(l, false);
    EXPECT_EQ(obj_find_parent(c, "APP"), &app);
    EXPECT_EQ(obj_find_parent(c, "Phone"), &p);
    EXPECT_EQ(obj_find_parent(c, "group"), g);
    EXPECT_EQ(obj_find_parent(c, "call"), c);
    EXPECT_EQ(obj_find_parent(c, "alias"), nullptr);
}

TEST_F(phone_tree, init_sets_defaults_and_binds_the_stack) {
    // Static because the hook is a lambda without captures, which can't reach an ordinary local.
    static phone *bound = nullptr;
    phone q{};
    wire_upcalls([](upcall_ops &ops) {
        ops.phone_bind_stack = [](phone *x) {
            bound = x;
            return 0;
        };
    });
    ASSERT_EQ(phone_init(&q, &app), 0);
    EXPECT_EQ(bound, &q);
    EXPECT_EQ(q.hdr.magic, OBJ_MAGIC_INIT);
    EXPECT_EQ(q.local_port, 5060);
    EXPECT_EQ(q.max_forwards, 30);
    EXPECT_EQ(q.sip_socket, -1);
    EXPECT_NE(q.last_activity, 0);
    ASSERT_NE(q.osip, nullptr);
    // The link back from the stack lets code that is handed only the osip context find its phone.
    EXPECT_EQ(osip_get_application_context(q.osip), &q);
    // Embedded: destroy releases what it holds and leaves the memory alone.
    EXPECT_EQ(phone_destroy(&q), 0);
    EXPECT_EQ(q.osip, nullptr);
}

// A failing hook makes init return -1, but the phone may already hold resources by then. Destroy
// still has to be called, and has to cope with a phone whose init did not finish.
TEST_F(phone_tree, init_fails_when_binding_fails) {
    phone q{};
    wire_upcalls([](upcall_ops &ops) { ops.phone_bind_stack = [](phone *) { return -1; }; });
    EXPECT_EQ(phone_init(&q, &app), -1);
    phone_destroy(&q);
}

// The CREATE magic marks an object that lives on the heap, where the INIT magic marks one embedded
// in other storage. Destroy frees the memory only in the first case, so a wrong mark means a leak
// or a free of memory that was never allocated.
TEST_F(phone_tree, create_marks_heap_objects_and_destroy_frees_them) {
    phone *q = phone_create(&app);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->hdr.magic, OBJ_MAGIC_CREATE);
    group *g = group_create(q);
    ASSERT_EQ(klist_push(&q->groups, g), 0);
    line *l = line_create(g);
    ASSERT_EQ(klist_push(&g->lines, l), 0);
    alias *a = alias_create(g);
    ASSERT_EQ(klist_push(&g->aliases, a), 0);
    ASSERT_EQ(klist_push(&a->contacts, contact_create(a)), 0);
    call *pending = call_create(l);
    ASSERT_EQ(klist_push(&l->calls, pending), 0);
    // The current call is not in the line's list of pending calls, so releasing that list does not
    // cover it and the line has to release it separately.
    l->current_call = call_create(l);
    for (obj_header *h : {&g->hdr, &l->hdr, &a->hdr, &pending->hdr})
        EXPECT_EQ(h->magic, OBJ_MAGIC_CREATE) << h->name;
    // ASan reports anything left behind or freed twice.
    EXPECT_EQ(phone_destroy(q), 0);
}

TEST_F(phone_tree, negotiation_contexts_are_made_and_released_with_their_objects) {
    group *g = add_group();
    line *l = add_line(g, 1);
    EXPECT_NE(l->sdp_negotiation, nullptr);
    alias *a = add_alias(g, 0, "1001");
    // The line came with its context already made, while the alias gets one by hand here, so that
    // its destroy also has something to release.
    ASSERT_EQ(osip_rfc3264_init(&a->sdp_negotiation), 0);
    // ASan reports a context that destroy leaves behind.
    klist_destroy(&p.groups);
    EXPECT_FALSE(logged("rfc3264 init error!"));
}

// The return value is the number released in that pass, 1 or 0. Each pass has to shrink both the
// dead list and the stack's own list: the counts go from 2 to 1 to 0, and a further pass on an
// empty list does nothing.
TEST_F(phone_tree, trans_remove_releases_one_transaction_per_pass) {
    osip_transaction_t *t1 = register_transaction(&p, "r1");
    osip_transaction_t *t2 = register_transaction(&p, "r2");
    ASSERT_NE(t1, nullptr);
    ASSERT_NE(t2, nullptr);
    ASSERT_EQ(klist_push_back(&p.dead_transactions, t1), 0);
    ASSERT_EQ(klist_push_back(&p.dead_transactions, t2), 0);
    EXPECT_EQ(phone_trans_remove(&p), 1);
    EXPECT_EQ(p.dead_transactions.count, 1);
    EXPECT_EQ(osip_list_size(&p.osip->osip_nict_transactions), 1);
    EXPECT_EQ(phone_trans_remove(&p), 1);
    EXPECT_EQ(phone_trans_remove(&p), 0);
    EXPECT_EQ(osip_list_size(&p.osip->osip_nict_transactions), 0);
}

// The first transaction is known only to the stack, the second to the stack and the dead list.
// Destroy must release both, and the second only once although two lists lead to it.
TEST_F(phone_tree, destroy_releases_transactions_still_in_the_stack) {
    ASSERT_NE(register_transaction(&p, "left1"), nullptr);
    osip_transaction_t *queued = register_transaction(&p, "left2");
    ASSERT_NE(queued, nullptr);
    ASSERT_EQ(klist_push_back(&p.dead_transactions, queued), 0);
    // TearDown destroys the phone; ASan reports any transaction left over.
}

TEST_F(phone_tree, call_lookups_take_the_current_call_before_the_pending_ones) {
    group *g1 = add_group();
    group *g2 = add_group();
    line *l1 = add_line(g1, 1);
    line *l2 = add_line(g2, 2);
    call *cur1 = add_call(l1, false);
    call *pend1 = add_call(l1, true);
    call *cur2 = add_call(l2, false);
    call *pend2 = add_call(l2, true);
    osip_transaction_t *keys[4];
    // Each slot holds its own address, which gives four different keys that are compared but not
    // read.
    for (auto &k : keys)
        k = reinterpret_cast<osip_transaction_t *>(&k);
    cur1->invite_transaction = keys[0];
    pend1->invite_transaction = keys[1];
    cur2->reinvite_transaction = keys[2];
    pend2->invite_transaction = keys[3];
    pend1->reinvite_transaction = keys[2]; // the earlier line's pending call wins

    EXPECT_EQ(phone_search_call_by_inv_trans(&p, keys[0]), cur1);
    EXPECT_EQ(phone_search_call_by_inv_trans(&p, keys[1]), pend1);
    EXPECT_EQ(phone_search_call_by_inv_trans(&p, keys[3]), pend2);
    // The same key sits in two calls as a re-INVITE transaction, and the INVITE lookup must ignore
    // that field. The re-INVITE lookup below returns the pending call of the first group, because
    // the walk finishes that line before it reaches the second group's current call.
    EXPECT_EQ(phone_search_call_by_inv_trans(&p, keys[2]), nullptr);
    EXPECT_EQ(phone_search_call_by_reinv_trans(&p, keys[2]), pend1);
    EXPECT_TRUE(logged("match a call"));
    // Only the current call counts for the line lookup.
    EXPECT_EQ(phone_search_line_by_transaction(&p, keys[0]), l1);
    EXPECT_EQ(phone_search_line_by_transaction(&p, keys[1]), nullptr);
}

// A dialog matches when the Call-ID and both tags agree. From the callee's side the BYE carries
// the peer's tag in From (ft) and the local one in To (tt). The second BYE has the same tags but
// another Call-ID, so it must miss.
TEST_F(phone_tree, dialog_lookups_skip_calls_without_a_dialog) {
    group *g = add_group();
    line *l1 = add_line(g, 1);
    line *l2 = add_line(g, 2);
    call *plain = add_call(l1, false); // no dialog
    call *pend = add_call(l2, true);
    pend->dialog = uas_dialog("dlg-1", "ft", "tt");
    ASSERT_NE(pend->dialog, nullptr);
    osip_message_ptr bye =
        sip({"BYE sip:1001@127.0.0.1 SIP/2.0", "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bKbye",
             "From: <sip:2002@127.0.0.2>;tag=ft", "To: <sip:1001@127.0.0.1>;tag=tt",
             "Call-ID: dlg-1", "CSeq: 2 BYE", "Content-Length: 0"});
    ASSERT_NE(bye, nullptr);
    EXPECT_EQ(phone_search_call_by_dialog_uas(&p, bye.get()), pend);
    EXPECT_EQ(call_dialog_uas_cmp(plain, bye.get(), nullptr), -1);
    osip_message_ptr other =
        sip({"BYE sip:1001@127.0.0.1 SIP/2.0", "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bKbye2",
             "From: <sip:2002@127.0.0.2>;tag=ft", "To: <sip:1001@127.0.0.1>;tag=tt",
             "Call-ID: dlg-2", "CSeq: 2 BYE", "Content-Length: 0"});
    EXPECT_EQ(phone_search_call_by_dialog_uas(&p, other.get()), nullptr);
}

TEST_F(phone_tree, alias_lookups_by_transaction_log_a_miss) {
    group *g1 = add_group();
    group *g2 = add_group();
    add_alias(g1, 0, "1001");
    alias *a2 = add_alias(g2, 1, "2001");
    contact *second = add_contact(a2, "2002");
    osip_transaction_t *keys[4];
    for (auto &k : keys)
        k = reinterpret_cast<osip_transaction_t *>(&k);
    // The register lookup reads the link stored in the transaction, so this key must be a real
    // one; the other three are only compared by address.
    keys[0] = register_transaction(&p, "lookup"); // it leads to its contact
    ASSERT_NE(keys[0], nullptr);
    contact_set_register_transaction(second, keys[0]);
    a2->invite_transaction = keys[1];
    a2->subscribe_transaction = keys[2];
    a2->bye_transaction = keys[3];

    EXPECT_EQ(phone_search_alias_by_transaction(&p, keys[0]), a2);
    EXPECT_TRUE(logged("id=1 reg_trans="));
    EXPECT_EQ(phone_search_alias_by_inv_transaction(&p, keys[1]), a2);
    EXPECT_EQ(phone_search_alias_by_sub_trans(&p, keys[2]), a2);
    EXPECT_EQ(phone_search_alias_by_bye_transaction(&p, keys[3]), a2);
    EXPECT_FALSE(logged("alias not found!"));
    EXPECT_EQ(phone_search_alias_by_sub_trans(&p, keys[0]), nullptr);
    // The count covers the whole test, so 1 means that the four hits before logged no miss.
    EXPECT_EQ(count_logged("alias not found!"), 1);
}

TEST_F(phone_tree, ct_session_lookups_use_the_session_matchers) {
    group *g = add_group();
    line *l1 = add_line(g, 1);
    line *l2 = add_line(g, 2);
    static int session_a = 1, session_b = 2;
    ASSERT_EQ(klist_push_back(&l1->ct_sessions, &session_a), 0);
    ASSERT_EQ(klist_push_back(&l2->ct_sessions, &session_b), 0);
    // Stand-ins: a session matches the call key that points at it, never a
    // transaction, and the statics are not destroyed.
    wire_sessions([](session_ops &ops) {
        ops.cmp_call = [](void *item, void *key, klist_node *) { return item == key ? 0 : -1; };
        ops.cmp_trans = [](void *, void *, klist_node *) { return -1; };
        ops.destroy = [](void *) { return 0; };
    });
    // The key is the address of the second line's session, so the lookup has to pass the first
    // line's list without a match.
    auto *key = reinterpret_cast<call *>(&session_b);
    EXPECT_EQ(phone_search_ct_session_by_call(&p, key), reinterpret_cast<ct_session *>(&session_b));
    EXPECT_EQ(phone_search_ct_session_by_transaction(&p, reinterpret_cast<osip_transaction *>(key)),
              nullptr);
    // Emptied while the replaced destroy is in place, which leaves the static ints alone; the real
    // one would treat them as sessions.
    klist_destroy(&l1->ct_sessions);
    klist_destroy(&l2->ct_sessions);
}

// Finding the account of a REGISTER answer costs one comparison (and one
// log line) however many contacts there are, and misses once the contact
// has let the transaction go or is gone.
TEST_F(phone_tree, register_transaction_leads_to_its_contact_without_a_walk) {
    // Ends up as the last contact of the last group, number 1053, the one a walk over all 24
    // contacts would reach last.
    contact *last = nullptr;
    for (int k = 0; k < 6; ++k) {
        group *g = add_group();
        alias *a = add_alias(g, k, std::to_string(1000 + k * 10).c_str());
        for (int i = 1; i < 4; ++i)
            last = add_contact(a, std::to_string(1000 + k * 10 + i).c_str());
    }
    osip_transaction_t *tr = register_transaction(&p, "no-walk");
    osip_transaction_t *earlier = register_transaction(&p, "no-walk-earlier");
    ASSERT_NE(tr, nullptr);
    ASSERT_NE(earlier, nullptr);
    contact_set_register_transaction(last, earlier);
    // A contact has one register transaction at a time, so setting this one must also clear the
    // link held by the earlier one.
    contact_set_register_transaction(last, tr);

    EXPECT_EQ(contact_of_register_transaction(tr), last);
    EXPECT_EQ(phone_search_alias_by_transaction(&p, tr), last->hdr.parent);
    EXPECT_EQ(count_logged("reg_trans="), 2);
    // A transaction the contact replaced, or one the contact let go.
    EXPECT_EQ(phone_search_alias_by_transaction(&p, earlier), nullptr);
    contact_set_register_transaction(last, nullptr);
    EXPECT_EQ(phone_search_alias_by_transaction(&p, tr), nullptr);
    EXPECT_EQ(count_logged("alias not found!"), 2);

    // A contact that goes leaves no transaction leading to it.
    contact_set_register_transaction(last, tr);
    auto *a = static_cast<alias *>(last->hdr.parent);
    // Taken out of the list first, because the list would otherwise keep a pointer to the freed
    // contact and TearDown would destroy it again.
    ASSERT_NE(klist_remove_get(&a->contacts, last, klist_ptr_cmp), nullptr);
    contact_destroy(last);
    // The link to the contact is kept in the transaction's reserved2 slot. The transaction
    // outlives the contact, so the contact's destroy has to clear the slot, or the next lookup
    // would follow a pointer to freed memory.
    EXPECT_EQ(osip_transaction_get_reserved2(tr), nullptr);
    EXPECT_EQ(osip_transaction_get_reserved2(earlier), nullptr);
    EXPECT_EQ(phone_search_alias_by_transaction(&p, tr), nullptr);
}
