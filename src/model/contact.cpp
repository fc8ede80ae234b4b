/*
 * Manages an identity's lifetime, its lookup in lists, and the two-way tie between it and its
 * REGISTER transaction. The contact points to its current transaction, and the transaction's
 * reserved pointer leads back. An answer follows that pointer and is accepted only if the contact
 * still names the same transaction. Destruction clears the back pointers before the memory goes.
 */
#include "model/contact.h"

#include "model/alias.h"
#include "model/phone.h"
#include "runtime/ktimer.h"
#include "sipstack/osip_owned.h"

namespace {

// A REGISTER transaction leads back to its contact through one of the
// stack's user pointers (the other, your_instance, holds the phone).
contact *linked_contact(osip_transaction_t *tr) {
    return static_cast<contact *>(osip_transaction_get_reserved2(tr));
}

void link_contact(osip_transaction_t *tr, contact *c) {
    (void)osip_transaction_set_reserved2(tr, c);
}

// No transaction of the stack may lead to c once it is gone.
void unlink_transactions(contact *c) {
    // Walks the whole non-INVITE client list, since replaced REGISTER transactions keep their link
    // and register_transaction names only the latest.
    auto *p = static_cast<phone *>(obj_find_parent(c, "phone"));
    if (!p || !p->osip) return;
    osip_list_iterator_t it;
    for (auto *tr = static_cast<osip_transaction_t *>(
             osip_list_get_first(&p->osip->osip_nict_transactions, &it));
         tr; tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it)))
        if (linked_contact(tr) == c) link_contact(tr, nullptr);
}

} // namespace

// Overwrites the fields without releasing challenges, so c must not own any yet.
int contact_init(contact *c, alias *a) {
    *c = contact{};
    obj_header_set(c->hdr, "contact", a, OBJ_MAGIC_INIT, contact_destroy);
    return 0;
}

contact *contact_create(alias *a) {
    contact *c = obj_new<contact>();
    if (!c) {
        LOG("malloc fail: %m");
        return nullptr;
    }
    contact_init(c, a);
    // Marks the object as heap-allocated: contact_destroy deletes only these, and one set up by
    // contact_init alone keeps its storage.
    c->hdr.magic = OBJ_MAGIC_CREATE;
    return c;
}

int contact_destroy(void *obj) {
    auto *c = static_cast<contact *>(obj);
    if (!c) return -1;
    (void)ktimer_cancel_all(loop_timers(c), c);
    unlink_transactions(c);
    c->register_transaction = nullptr;
    release_owned<osip_www_authenticate_ptr>(c->www_challenge);
    release_owned<osip_www_authenticate_ptr>(c->proxy_challenge);
    c->dial_digits.clear();
    c->login.clear();
    c->password = secret{};
    c->display_name.clear();
    c->register_call_id.reset();
    if (c->hdr.magic == OBJ_MAGIC_CREATE) obj_delete(c);
    return 0;
}

// Gives a text order: "101" against key "102" yields -1.
int contact_cmp(void *item, void *key, klist_node *) {
    auto *c = static_cast<contact *>(item);
    auto *number = static_cast<const char *>(key);
    if (!c || !number) return -1;
    int r = c->dial_digits.compare(number);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Tests equality only: index 2 against key 1 also yields -1, so the result cannot sort.
int contact_id_cmp(void *item, void *key, klist_node *) {
    auto *c = static_cast<contact *>(item);
    auto *index = static_cast<int *>(key);
    if (!c || !index) return -1;
    return c->index == *index ? 0 : -1;
}

int contact_transaction_cmp(void *item, void *key, klist_node *) {
    auto *c = static_cast<contact *>(item);
    if (!c) return -1;
    LOG("id=%d reg_trans=%p trans=%p", c->index, static_cast<void *>(c->register_transaction), key);
    // The first test keeps a contact without a transaction from matching a NULL key.
    return c->register_transaction && c->register_transaction == key ? 0 : -1;
}

// The previous transaction keeps its back pointer, even when tr is NULL.
void contact_set_register_transaction(contact *c, osip_transaction *tr) {
    if (!c) return;
    c->register_transaction = tr;
    if (tr) link_contact(tr, c);
}

contact *contact_of_register_transaction(osip_transaction *tr) {
    contact *c = tr ? linked_contact(tr) : nullptr;
    // A transaction the contact has given up on still leads to it.
    return c && contact_transaction_cmp(c, tr, nullptr) == 0 ? c : nullptr;
}
