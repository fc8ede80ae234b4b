/*
 * Makes, frees and matches the registration profiles of a group. The comparison functions return 0
 * for a match and -1 for anything else, the form klist_search_ex expects, so they can pick an
 * alias from a list. Number and registration lookups go one level down and search the alias's
 * contacts, while the other transaction lookups compare a pointer held in the alias itself. The
 * header's magic tells alias_destroy whether the memory is its own to delete.
 */
#include "model/alias.h"

#include "model/contact.h"
#include "model/phone.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "sipstack/rfc3264.h"

#include <cstdlib>
#include <utility>

// Overwrites the whole struct without releasing what it held, so use it only on a new or already
// destroyed alias.
int alias_init(alias *a, group *g) {
    *a = alias{};
    obj_header_set(a->hdr, "alias", g, OBJ_MAGIC_INIT, alias_destroy);
    klist_init(&a->contacts, KLIST_UNORDERED, contact_destroy, contact_cmp);
    return 0;
}

alias *alias_create(group *g) {
    alias *a = obj_new<alias>();
    if (!a) {
        LOG("malloc fail: %m");
        exit(-1);
    }
    alias_init(a, g);
    // Set after alias_init, which writes OBJ_MAGIC_INIT; only OBJ_MAGIC_CREATE makes alias_destroy
    // delete the memory.
    a->hdr.magic = OBJ_MAGIC_CREATE;
    return a;
}

int alias_destroy(void *obj) {
    auto *a = static_cast<alias *>(obj);
    if (!a) return -1;
    // Cancel the account's timers (its contacts cancel theirs), then free.
    (void)ktimer_cancel_all(loop_timers(a), a);
    // The field is emptied at once, but the owner frees the object at return, when a may already
    // be deleted.
    osip_rfc3264_ptr negotiation(std::exchange(a->sdp_negotiation, nullptr)); // released here
    klist_destroy(&a->contacts);
    a->primary_contact = nullptr;
    if (a->hdr.magic == OBJ_MAGIC_CREATE) obj_delete(a);
    return 0;
}

int alias_cmp(void *item, void *number, klist_node *) {
    auto *a = static_cast<alias *>(item);
    if (!a || !number) return -1;
    return klist_search_ex(&a->contacts, number, contact_cmp) ? 0 : -1;
}

int alias_search_by_dial_digits(void *item, void *number, klist_node *node) {
    return alias_cmp(item, number, node);
}

contact *contact_with_number(alias *a, const char *number) {
    if (!a || !number) return nullptr;
    return static_cast<contact *>(
        klist_search_ex(&a->contacts, const_cast<char *>(number), contact_cmp));
}

int alias_forward_cmp(void *item, void *number, klist_node *node) {
    auto *a = static_cast<alias *>(item);
    // A null item already fails in alias_cmp, so a can be read below.
    if (alias_cmp(item, number, node) != 0) return -1;
    return a->forward_type != 0 && !a->forward_number.empty() ? 0 : -1;
}

int alias_id_cmp(void *item, void *id, klist_node *) {
    auto *a = static_cast<alias *>(item);
    auto *want = static_cast<int *>(id);
    if (!a || !want) return -1;
    return a->id == *want ? 0 : -1;
}

int alias_transaction_cmp(void *item, void *tr, klist_node *) {
    auto *a = static_cast<alias *>(item);
    if (!a || !tr) return -1;
    return klist_search_ex(&a->contacts, tr, contact_transaction_cmp) ? 0 : -1;
}

int alias_subtrans_cmp(void *item, void *tr, klist_node *) {
    auto *a = static_cast<alias *>(item);
    if (!a || !tr) return -1;
    return a->subscribe_transaction == tr ? 0 : -1;
}

int alias_bye_transaction_cmp(void *item, void *tr, klist_node *) {
    auto *a = static_cast<alias *>(item);
    if (!a || !tr) return -1;
    return a->bye_transaction == tr ? 0 : -1;
}

int alias_inv_transaction_cmp(void *item, void *tr, klist_node *) {
    auto *a = static_cast<alias *>(item);
    if (!a || !tr) return -1;
    return a->invite_transaction == tr ? 0 : -1;
}

contact *alias_get_contact_by_id(alias *a, int *index) {
    if (!a || !index) return nullptr;
    return static_cast<contact *>(klist_search_ex(&a->contacts, index, contact_id_cmp));
}
