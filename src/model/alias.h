// One registration profile: a server with up to four identities.
#pragma once

#include <optional>
#include <string>

#include "runtime/klist.h"
#include "runtime/obj.h"

struct group;
struct contact;
struct osip_transaction;
struct osip_rfc3264;

// Registration state of an alias (reg_state); the value 2 is never used.
enum alias_reg_state : int {
    ALIAS_UNREGISTERED = 0,
    ALIAS_REGISTERED = 1,
    ALIAS_UNREGISTERING = 3, // an unregistration is under way
};

struct alias {
    obj_header hdr;                     // "alias", parent = its group
    klist contacts;                     // contact, unordered, contact_destroy / contact_cmp
    contact *primary_contact = nullptr; // identity of the latest call (borrowed)
    std::string server;                 // registrar, host or host:port; may be empty
    std::string proxy;                  // host or host:port; may be empty
    std::string domain;
    std::string forward_number; // call-forward target
    std::optional<std::string> outbound_proxy;
    int forward_type = 0; // 3 and 4 forward on no answer
    int id = 0;           // profile number
    int register_requested = 0;
    int reg_state = ALIAS_UNREGISTERED; // alias_reg_state
    int expires = 300;                  // seconds
    int current_expires = 300;          // seconds
    int subscribe_expires = 3600;       // seconds
    int call_waiting = 0;
    int min_expires = 0;
    int subscribe_failures = 0;
    std::optional<std::string> subscribe_tag;
    std::optional<std::string> subscribe_from_tag;
    osip_rfc3264 *sdp_negotiation = nullptr;           // owned; only with gi_alias_codec
    osip_transaction *subscribe_transaction = nullptr; // borrowed
    osip_transaction *bye_transaction = nullptr;       // borrowed
    osip_transaction *invite_transaction = nullptr;    // borrowed
};

int alias_init(alias *a, group *g);
alias *alias_create(group *g); // ends the process with -1 when memory runs out
int alias_destroy(void *a);
int alias_cmp(void *item, void *number, klist_node *node); // 0 when a contact has that number
int alias_id_cmp(void *item, void *id, klist_node *node);  // by id (int*)
int alias_search_by_dial_digits(void *item, void *number, klist_node *node); // as alias_cmp
// The alias's contact whose dial_digits equal number; NULL when none.
contact *contact_with_number(alias *a, const char *number);
// A contact has the number, forward_type is nonzero and forward_number is set.
int alias_forward_cmp(void *item, void *number, klist_node *node);
// By transaction (osip_transaction*): a contact's register_transaction, the
// subscribe_transaction, the bye_transaction, the invite_transaction.
int alias_transaction_cmp(void *item, void *tr, klist_node *node);
int alias_subtrans_cmp(void *item, void *tr, klist_node *node);
int alias_bye_transaction_cmp(void *item, void *tr, klist_node *node);
int alias_inv_transaction_cmp(void *item, void *tr, klist_node *node);
// The contact whose index (0..3) is *index, NULL when none.
contact *alias_get_contact_by_id(alias *a, int *index);
