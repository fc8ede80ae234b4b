/*
 * Implements a singly linked list whose nodes carry item pointers, with head, tail and count
 * updated together on each change. Pushes accept unordered lists only and the sorted insert
 * ordered ones only, so the two can't be mixed. Deletions and removals by key share one search
 * that also yields the predecessor, which unlinking needs because nodes have no back link. Nodes
 * belong to the list, while items are released only through the destroy function.
 */
#include "runtime/klist.h"

#include "runtime/obj.h"

namespace {
klist_node *node_new(void *item) {
    return obj_new<klist_node>(klist_node{item, nullptr});
}

// Unlinks node (whose predecessor is prev, NULL at the head).
void unlink_node(klist *l, klist_node *prev, klist_node *node) {
    if (prev)
        prev->next = node->next;
    else
        l->head = node->next;
    // With a single node prev is NULL, so head and tail both become NULL.
    if (l->tail == node) l->tail = prev;
    --l->count;
    // Only the node is freed, so callers must read its item before unlinking.
    obj_delete(node);
}

// Finds the first node matching key; prev receives its predecessor.
klist_node *find_node(klist *l, void *key, klist_match_fn match, klist_node **prev) {
    klist_node *p = nullptr;
    for (klist_node *n = l->head; n; p = n, n = n->next) {
        if (match(n->item, key, n) == 0) {
            *prev = p;
            return n;
        }
    }
    return nullptr;
}
} // namespace

int klist_init(klist *l, int order, klist_destroy_fn destroy, klist_match_fn compare) {
    // Existing nodes are not released here, so calling this on a filled list would lose them. A
    // NULL compare is accepted, but then klist_insert, klist_search and klist_delete fail.
    if (!l || order < KLIST_UNORDERED || order > KLIST_DESCENDING) return -1;
    l->head = l->tail = nullptr;
    l->count = 0;
    l->order = order;
    l->destroy = destroy;
    l->compare = compare;
    return 0;
}

int klist_destroy(klist *l) {
    if (!l) return -1;
    while (l->head) {
        klist_node *n = l->head;
        // The head moves on and the node is freed before destroy sees the item, so the callback
        // never finds its own item still linked.
        l->head = n->next;
        void *item = n->item;
        obj_delete(n);
        --l->count;
        if (l->destroy) l->destroy(item);
    }
    l->tail = nullptr;
    l->count = 0;
    return 0;
}

int klist_push(klist *l, void *item) {
    if (!l || l->order != KLIST_UNORDERED) return -1;
    klist_node *n = node_new(item);
    if (!n) return -1;
    n->next = l->head;
    l->head = n;
    if (!l->tail) l->tail = n;
    ++l->count;
    return 0;
}

int klist_push_back(klist *l, void *item) {
    if (!l || l->order != KLIST_UNORDERED) return -1;
    klist_node *n = node_new(item);
    if (!n) return -1;
    if (l->tail)
        l->tail->next = n;
    else
        l->head = n;
    l->tail = n;
    ++l->count;
    return 0;
}

int klist_insert(klist *l, void *item) {
    if (!l || l->order == KLIST_UNORDERED || !l->compare) return -1;
    klist_node *n = node_new(item);
    if (!n) return -1;
    const int s = l->order == KLIST_ASCENDING ? 1 : -1;
    klist_node *prev = nullptr;
    klist_node *cur = l->head;
    // Stops at the first stored item that belongs after the new one. Ascending 10, 20, 30 with a
    // new 20 gives -1, 0, 1, so it lands behind the equal 20. Descending flips the sign, so
    // compare must then return exactly -1 to stop the walk.
    while (cur && s * l->compare(cur->item, item, cur) != 1) {
        prev = cur;
        cur = cur->next;
    }
    n->next = cur;
    if (prev)
        prev->next = n;
    else
        l->head = n;
    if (!cur) l->tail = n;
    ++l->count;
    return 0;
}

void *klist_pop(klist *l) {
    if (!l || !l->head) return nullptr;
    void *item = l->head->item;
    unlink_node(l, nullptr, l->head);
    return item;
}

void *klist_pop_back(klist *l) {
    if (!l || !l->tail) return nullptr;
    klist_node *prev = nullptr;
    // Walks the whole list to find the tail's predecessor; with one item the loop doesn't run and
    // prev stays NULL.
    for (klist_node *n = l->head; n != l->tail; n = n->next)
        prev = n;
    void *item = l->tail->item;
    unlink_node(l, prev, l->tail);
    return item;
}

void *klist_first(klist *l) {
    return l && l->head ? l->head->item : nullptr;
}
void *klist_last(klist *l) {
    return l && l->tail ? l->tail->item : nullptr;
}

void *klist_next(klist *l, void *item) {
    if (!l) return nullptr;
    // If the same pointer is stored twice, the first occurrence decides the result.
    for (klist_node *n = l->head; n; n = n->next)
        if (n->item == item) return n->next ? n->next->item : nullptr;
    return nullptr;
}

void *klist_search(klist *l, void *key) {
    if (!l || !l->compare) return nullptr;
    return klist_search_ex(l, key, l->compare);
}

void *klist_search_ex(klist *l, void *key, klist_match_fn match) {
    if (!l || !match) return nullptr;
    for (klist_node *n = l->head; n; n = n->next)
        if (match(n->item, key, n) == 0) return n->item;
    return nullptr;
}

int klist_delete(klist *l, void *key) {
    if (!l || !l->compare) return -1;
    return klist_delete_ex(l, key, l->compare);
}

int klist_delete_ex(klist *l, void *key, klist_match_fn match) {
    if (!l || !match) return -1;
    klist_node *prev = nullptr;
    klist_node *n = find_node(l, key, match, &prev);
    if (!n) return -1;
    void *item = n->item;
    // Unlinked before destroy runs, so the list is already consistent if the callback uses it.
    unlink_node(l, prev, n);
    if (l->destroy) l->destroy(item);
    return 0;
}

void *klist_remove_get(klist *l, void *key, klist_match_fn match) {
    if (!l || !match) return nullptr;
    klist_node *prev = nullptr;
    klist_node *n = find_node(l, key, match, &prev);
    if (!n) return nullptr;
    void *item = n->item;
    unlink_node(l, prev, n);
    return item;
}

int klist_do(klist *l, void *arg, klist_do_fn fn) {
    if (!l || !fn) return -1;
    for (klist_node *n = l->head; n;) {
        klist_node *next_hint = n;
        if (fn(n->item, arg) != 0) return -1;
        // The link is read after fn returns, so items the callback appends are still visited, but
        // unlinking the current one would leave a freed node here.
        n = next_hint->next;
    }
    return 0;
}

int klist_ptr_cmp(void *item, void *key, klist_node *) {
    return item == key ? 0 : 1;
}
int klist_no_destroy(void *) {
    return 0;
}
