// Builders of every SIP request and response the daemon originates. Each
// returns 0 with the new message stored through its first argument (the
// caller owns it until a transaction takes it), or -1 after a log line.
#pragma once

#include <string>

#include "sipstack/osip_owned.h" // first: the stack's headers need the time types

struct phone;
struct line;
struct call;
struct alias;
struct contact;
struct group;

// Out-of-dialog requests
int build_register_msg(osip_message_t **out, alias *a, const char *registrar,
                       const char *dial_digits);
int build_subscribe_msg(osip_message_t **out, alias *a, const char *event);
int build_message_msg(osip_message_t **out, alias *a, contact *c, const char *target_user,
                      const char *text);
int build_notify_msg2(osip_message_t **out, alias *a, contact *c, const char *target_user,
                      const char *event, const char *content_type, const char *body);
int build_options_msg(osip_message_t **out, alias *a, contact *c);

// Calls
int build_invite_msg(osip_message_t **out, phone *p, line *l, osip_to_t *target,
                     osip_call_id_t *call_id, osip_from_t *from, int anonymous);
int build_reinvite_msg(osip_message_t **out, phone *p, line *l, alias *a);
int build_ack_msg(osip_message_t **out, phone *p, call *c);
int build_cancel_msg(osip_message_t **out, phone *p, call *c);
int build_bye_msg(osip_message_t **out, phone *p, call *c);
// Sends the challenged BYE again with credentials in a new transaction.
int build_bye_msg_with_auth(osip_message_t *first_bye, osip_message_t *response,
                            osip_message_t *user_msg, alias *a);
int build_refer_msg(osip_message_t **out, phone *p, call *c, const char *refer_to,
                    const char *ignored, const char *host);
int build_notify_msg(osip_message_t **out, phone *p, call *c, const char *event,
                     const char *subscription_state, const char *sipfrag);
int build_info_msg(osip_message_t **out, line *l, const char *content_type);

// Responses
// The methods the daemon answers as a user agent, for the Allow header of
// its INVITEs and of its answers to OPTIONS and to methods it does not take.
inline constexpr char SIP_ALLOW[] =
    "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, MESSAGE, INFO";
int build_response_msg(osip_message_t **out, osip_message_t *request, phone *p, int code);
int build_3xx_msg(osip_message_t **out, osip_message_t *request, alias *a, int code);

// Helpers
int set_route_by_alias(osip_message_t *msg, alias *a);
int set_route(osip_message_t *msg, phone *p, osip_message_t *other);
int set_contact(osip_message_t *msg, group *g);
int set_contact_by_alias(osip_message_t *msg, alias *a);
int request_fill_route_from_dialog(osip_message_t *msg, osip_dialog_t *dialog);
int request_fill_request_uri_from_dialog(alias *a, osip_message_t *msg, osip_dialog_t *dialog);
int vias_copy(osip_message_t *from, osip_message_t *to);
int record_routes_copy(osip_message_t *from, osip_message_t *to);
int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *dialog, osip_message_t *response);
const char *get_dial_digits(alias *a);                             // NULL without contacts
contact *get_contact_by_dial_digits(alias *a, const char *digits); // else the first contact
int get_timezone(); // hours from the store key "TZ", -24..24, else 0
const char *get_reason(int code);
// An in-dialog request (ACK or BYE) for the session a 2xx opened, made from
// that answer and the INVITE it answers: Request-URI from the answer's
// Contact (else the INVITE's), To, From and Call-ID from the answer, the
// INVITE's CSeq number plus cseq_step, a new branch on the INVITE's sent-by
// and the answer's Record-Route as Route set.
osip_message_ptr build_answer_request(phone *p, const char *method, osip_message_t *invite,
                                      osip_message_t *response, int cseq_step);
// A new random identifier text ("%u" of the stack's random generator).
osip_text_ptr osip_call_id_new_random();
