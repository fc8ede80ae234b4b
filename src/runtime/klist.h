// The one collection type: a singly linked list of item pointers with head,
// tail and count, optionally kept sorted by its compare function.
//
// Match functions take (item, key, node) and return 0 for a match. For
// ordered insertion compare (stored, new) returns exactly 1 when the stored
// item sorts after the new one.
#pragma once

struct klist_node {
    void *item; // not owned by the node
    klist_node *next;
};

using klist_destroy_fn = int (*)(void *item);
using klist_match_fn = int (*)(void *item, void *key, klist_node *node);
using klist_do_fn = int (*)(void *item, void *arg);

enum klist_order { KLIST_UNORDERED = 0, KLIST_ASCENDING = 1, KLIST_DESCENDING = 2 };

struct klist {
    klist_node *head = nullptr;
    klist_node *tail = nullptr;
    int count = 0;
    int order = 0;                      // klist_order
    klist_destroy_fn destroy = nullptr; // releases one item on delete and destroy
    klist_match_fn compare = nullptr;   // default match and ordering function
};

int klist_init(klist *l, int order, klist_destroy_fn destroy, klist_match_fn compare);
// Destroys every item from the head on and frees every node; the list is empty after.
int klist_destroy(klist *l);
int klist_push(klist *l, void *item);      // at the head; -1 on an ordered list
int klist_push_back(klist *l, void *item); // at the tail; -1 on an ordered list
int klist_insert(klist *l, void *item);    // ordered; equal items keep insertion order
void *klist_pop(klist *l);                 // unlinks the head; the item is not destroyed
void *klist_pop_back(klist *l);
void *klist_first(klist *l);
void *klist_last(klist *l);
// The item after this one (found by pointer), NULL when last or absent.
void *klist_next(klist *l, void *item);
void *klist_search(klist *l, void *key);
void *klist_search_ex(klist *l, void *key, klist_match_fn match);
int klist_delete(klist *l, void *key);
// Unlinks the first match and passes it to destroy; -1 when none matches.
int klist_delete_ex(klist *l, void *key, klist_match_fn match);
// Unlinks the first match and returns it undestroyed; NULL when none matches.
void *klist_remove_get(klist *l, void *key, klist_match_fn match);
// Calls fn for every item from the head; -1 at the first nonzero result.
// A callback may change its item but must not unlink it.
int klist_do(klist *l, void *arg, klist_do_fn fn);

// Matches by pointer identity.
int klist_ptr_cmp(void *item, void *key, klist_node *node);
// Destroy function that releases nothing.
int klist_no_destroy(void *item);
