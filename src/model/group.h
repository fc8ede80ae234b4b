// A group: lines (analog ports) and aliases (registration profiles) that
// belong together.
#pragma once

#include "runtime/klist.h"
#include "runtime/obj.h"

struct phone;
struct line;
struct alias;
struct call;
struct ktimer;

struct group {
    obj_header hdr; // "group", parent = the phone
    klist lines;    // line, unordered, destroy = line_destroy
    klist aliases;  // alias, unordered, destroy = alias_destroy, compare = alias_cmp
};

int group_init(group *g, phone *p);
group *group_create(phone *p); // NULL when memory runs out
int group_destroy(void *g);

// Match function for the phone's group list: 0 when an alias has a contact
// whose dial_digits equal the number (a const char*).
int group_search_by_alias(void *g, void *number, klist_node *node);
// The first group, and the group's first alias, with a contact whose
// dial_digits equal number; NULL when none has one (or number is NULL).
group *group_with_number(phone *p, const char *number);
alias *alias_with_number(group *g, const char *number);
int group_get_alias_by_id(void *alias_item, void *id, klist_node *node); // match on alias id
alias *get_alias_by_id(group *g, int k); // the first alias with id k + 2
alias *get_registered_alias(group *g);   // first registered; first alias in active p2p mode
// The call whose dialog Call-ID is the text up to the first ';' of the value.
call *group_search_call_by_replaces(group *g, const char *replaces);
int group_change_state(group *g, int *event); // posts the event to every line
