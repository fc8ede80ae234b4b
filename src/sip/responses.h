// Answers to the daemon's non-INVITE client transactions (REGISTER,
// SUBSCRIBE, OPTIONS, MESSAGE, NOTIFY, REFER, BYE) and the end of every
// transaction. The handlers themselves are declared with the other stack
// callbacks in sip/callback.h; this header holds what they share.
#pragma once

#include <ctime>

#include "sipstack/osip_owned.h" // first: the stack's headers need the time types

struct phone;
struct alias;
struct contact;

// Starts a client transaction of kind (ICT for INVITE, NICT for the rest)
// on the phone's stack for request, which the transaction takes over; the
// phone becomes its user data. 0 with *out set (when out is given); -1
// after "transaction init error!" or "Error:" with the request, the
// request released and nothing left in the stack.
int phone_start_transaction(phone *p, osip_message_ptr request, osip_fsm_type_t kind,
                            osip_transaction_t **out);
// Puts the transaction on its phone's list of finished transactions (once);
// the main loop frees it later. Safe inside any stack callback.
void transaction_release(osip_transaction_t *tr);

// The expiry (seconds) that an answer grants, capped at cap under
// gi_exp_mode; -1 when it grants nothing usable. Values of 0 or less grant
// nothing; larger ones are cut to REGISTER_MAX_EXPIRES.
int get_expires_in_response(phone *p, osip_message_t *response, int cap);
// A decimal expiry text as above: 1..REGISTER_MAX_EXPIRES, or -1.
int parse_expires_value(const char *text);

// Lookups by the From (To) URI user of a message: the alias's contact with
// exactly those dial digits, or NULL.
contact *get_contact_from_msg(osip_message_t *msg, alias *a);
contact *get_contact_from_received_msg(osip_message_t *msg, alias *a);
// The user part of the From URI, or NULL (borrowed from the message).
const char *get_username_from_msg(osip_message_t *msg);
// Clears register_transaction and auth_attempts of every contact.
void clear_alias_reg_trans(alias *a);

// System time from a registration answer (gi_update_system_time).
// The first call sets TZ to "GMT+0"; later calls do nothing.
void set_tz();
// Reads a Date value "Mon, 02 Jan 2006 15:04:05 GMT" as UTC; 0 only when
// every field of the pattern was read (what follows the seconds is
// ignored), -1 otherwise.
int sip_date_parse(const char *text, time_t *out);
// The clock itself is set through upcalls().set_clock (model/ops.h).
