// One identity inside an alias: number, login and credentials.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/klist.h"
#include "runtime/log.h"
#include "runtime/obj.h"

struct alias;
struct osip_transaction;
struct osip_www_authenticate;

struct contact {
    obj_header hdr;          // "contact", parent = its alias
    int index = 0;           // 0..3: which identity set of its profile
    std::string dial_digits; // user part of the SIP address
    std::string login;       // digest user name
    secret password;         // digest password, never logged
    std::string display_name;
    std::optional<std::string> register_call_id; // Call-ID of its REGISTERs
    int reg_cseq = 1;                            // CSeq of its out-of-dialog requests
    int call_cseq = 1;                           // CSeq of its INVITEs
    int active_calls = 0;                        // existing calls using this identity
    int register_started = 0;
    int auth_attempts = 0;
    osip_www_authenticate *www_challenge = nullptr;   // owned, last 401 challenge
    osip_www_authenticate *proxy_challenge = nullptr; // owned, last 407 challenge
    osip_transaction *register_transaction = nullptr; // borrowed: the stack owns it; set
                                                      // with contact_set_register_transaction
    std::vector<std::string> register_redirects;      // 3xx targets followed since the last start
};

int contact_init(contact *c, alias *a);
contact *contact_create(alias *a); // logs and gives NULL when memory runs out
int contact_destroy(void *c);
int contact_cmp(void *item, void *key, klist_node *node);    // by dial_digits (const char*)
int contact_id_cmp(void *item, void *key, klist_node *node); // by index (int*)
int contact_transaction_cmp(void *item, void *key, klist_node *node); // by register_transaction
// Makes tr (NULL: none) the contact's REGISTER transaction; tr then leads
// back to the contact, so that its answers find it without a search.
void contact_set_register_transaction(contact *c, osip_transaction *tr);
// The contact whose REGISTER transaction tr is, NULL when none (one
// contact_transaction_cmp, whatever the number of contacts).
contact *contact_of_register_transaction(osip_transaction *tr);
