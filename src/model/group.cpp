/*
 * Builds and tears down groups and answers lookups over the lines and aliases they own. A search
 * by number works on two levels: the phone's group list is searched with a match function that
 * itself searches each group's aliases. Match functions return 0 for a hit and -1 otherwise, while
 * the lookups return a pointer or null.
 */
#include "model/group.h"

#include "model/alias.h"
#include "model/events.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"

// Overwrites the whole struct without destroying old list items, so it must not run on a group
// that still holds any.
int group_init(group *g, phone *p) {
    *g = group{};
    obj_header_set(g->hdr, "group", p, OBJ_MAGIC_INIT, group_destroy);
    klist_init(&g->lines, KLIST_UNORDERED, line_destroy, nullptr);
    klist_init(&g->aliases, KLIST_UNORDERED, alias_destroy, alias_cmp);
    return 0;
}

group *group_create(phone *p) {
    group *g = obj_new<group>();
    if (!g) return nullptr;
    group_init(g, p);
    // Replaces the mark set by group_init; only with this one does group_destroy free the memory
    // as well as the contents.
    g->hdr.magic = OBJ_MAGIC_CREATE;
    return g;
}

int group_destroy(void *obj) {
    auto *g = static_cast<group *>(obj);
    if (!g) return -1;
    // Lines go first because their call_alias borrows from the aliases.
    klist_destroy(&g->lines);
    klist_destroy(&g->aliases);
    if (g->hdr.magic == OBJ_MAGIC_CREATE) obj_delete(g);
    return 0;
}

int group_search_by_alias(void *item, void *number, klist_node *) {
    auto *g = static_cast<group *>(item);
    if (!g || !number) return -1;
    return klist_search_ex(&g->aliases, number, alias_cmp) ? 0 : -1;
}

group *group_with_number(phone *p, const char *number) {
    if (!p || !number) return nullptr;
    // The cast only fits the list's untyped key.
    return static_cast<group *>(
        klist_search_ex(&p->groups, const_cast<char *>(number), group_search_by_alias));
}

alias *alias_with_number(group *g, const char *number) {
    if (!g || !number) return nullptr;
    return static_cast<alias *>(
        klist_search_ex(&g->aliases, const_cast<char *>(number), alias_search_by_dial_digits));
}

int group_get_alias_by_id(void *alias_item, void *id, klist_node *node) {
    return alias_id_cmp(alias_item, id, node);
}

alias *get_alias_by_id(group *g, int k) {
    if (!g) return nullptr;
    // Alias ids are offset by two from k: k = 0 looks for id 2, k = 1 for id 3.
    int id = k + 2;
    return static_cast<alias *>(klist_search_ex(&g->aliases, &id, alias_id_cmp));
}

alias *get_registered_alias(group *g) {
    if (!g) return nullptr;
    for (klist_node *n = g->aliases.head; n; n = n->next) {
        auto *a = static_cast<alias *>(n->item);
        if (a->reg_state == ALIAS_REGISTERED) return a;
    }
    // Reached only when the loop found no registered alias.
    if (gi_p2p == 2) return static_cast<alias *>(klist_first(&g->aliases));
    return nullptr;
}

call *group_search_call_by_replaces(group *g, const char *replaces) {
    if (!g || !replaces) return nullptr;
    for (klist_node *n = g->lines.head; n; n = n->next) {
        if (call *c = line_search_replaces(static_cast<line *>(n->item), replaces)) return c;
    }
    return nullptr;
}

// Visits every line even when one refuses the event.
int group_change_state(group *g, int *event) {
    if (!g || !event) return -1;
    // Reads the event number afresh for each line, so it must stay valid during the walk.
    for (klist_node *n = g->lines.head; n; n = n->next)
        (void)line_change_state(static_cast<line *>(n->item), *event);
    return 0;
}
