// Pieces shared by the message builders: the advertised address, the
// headers every request carries, identities, routes and dialog sequence
// numbers. Internal to the builders.
#pragma once

#include <optional>
#include <string>

#include "sipstack/osip_owned.h"

struct phone;
struct line;
struct call;
struct alias;
struct contact;
struct group;

namespace sipmsg_parts {

bool has_text(const std::string &s);
bool has_text(const std::optional<std::string> &s);
const char *adv(const phone *p);
const char *user_agent(const phone *p);
const char *registrar_of(const alias *a, const phone *p);
const char *domain_of(const alias *a, const phone *p);
contact *first_contact(alias *a);
osip_message_ptr new_request(const char *method);
int set_request_uri(osip_message_t *m, const std::string &uri_text);
// Adds the URI parameter name=value unless the URI has one of that name.
void add_uri_param_once(osip_uri_t *uri, const char *name, const char *value);
void add_via(osip_message_t *m, const phone *p, bool rport);
void add_max_forwards(osip_message_t *m, const phone *p);
void add_user_agent(osip_message_t *m, const phone *p);
void add_cseq(osip_message_t *m, int number, const char *method);
void add_contact(osip_message_t *m, const char *user, const phone *p);
void add_mac(osip_message_t *m);
std::string identity_text(const std::string &name, const std::string &digits, const char *host);
int set_from_tagged(osip_message_t *m, const std::string &from_text, const char *tag);
int set_to_text(osip_message_t *m, const std::string &to_text);
void set_call_id_text(osip_message_t *m, const std::string &id);
int insert_route_front(osip_message_t *m, const std::string &route_text);
const char *from_user(const osip_message_t *m);
const char *request_uri_user(const osip_message_t *m);
std::string register_call_id(contact *c, const phone *p);
int dialog_cseq(call *c, osip_dialog_t *d, contact *ct, bool reinvite, bool remote_fallback);
int fill_dialog_parties(osip_message_t *m, osip_dialog_t *d);
void add_rpid(osip_message_t *m, const line *l, const char *user, const alias *a, const phone *p);
alias *call_alias_of(call *c);
alias *alias_by_digits(group *g, const char *digits);
osip_message_ptr new_in_dialog_request(const char *method, const char *init_error, alias *a,
                                       osip_dialog_t *d);
void add_request_basics(osip_message_t *m, const phone *p, int cseq, const char *method,
                        bool rport);
int finish(osip_message_t **out, osip_message_ptr m);
// Copies To, From and Call-ID of from_msg into m (answers and the requests
// made from an answer); -1 when a copy fails (m keeps what was copied).
int copy_parties(const osip_message_t *from_msg, osip_message_t *m);

} // namespace sipmsg_parts
