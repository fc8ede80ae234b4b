// Keeping the accounts registered: one REGISTER per contact of an alias,
// refreshed before it expires, unregistration, retries and backup aliases;
// the message-waiting subscription, the OPTIONS keepalive, and the MESSAGE
// and message-read NOTIFY that the UI asks for. The answers reach the
// register_on_* rules below through the response handlers (sip/responses.h).
#pragma once

#include "sipstack/osip_owned.h" // first: the stack's headers need the time types

struct alias;
struct contact;
struct group;
struct line;
struct phone;
struct ktimer;

// Most redirects followed for one registration of a contact (3xx answers).
inline constexpr int REGISTER_MAX_REDIRECTS = 5;
// Largest expiry (seconds) taken from an answer: a day.
inline constexpr int REGISTER_MAX_EXPIRES = 86400;

// --- Registration --------------------------------------------------------

// Starts an alias: state 1 at once when its expires is 0, else its
// registration timer at 0 ms. 0, -1 without an alias or timer list.
int alias_register(alias *a, ktimer *timers);
// State 3, expiry 0, the registration timer at 0 ms.
int alias_unregister(alias *a, ktimer *timers);
// Timer functions (argument: the alias, the contact); return 0 (one-shot).
int alias_register_timer(void *alias_arg);
int contact_register_timer(void *contact_arg);
// Builds and sends one REGISTER for the contact, to redirect_target (a
// Contact URI of a 3xx answer) when given; the new transaction becomes the
// contact's register_transaction. 0, -1 (logged) when nothing was sent.
int alias_register_send(alias *a, const char *redirect_target, contact *c);
// klist_do callback: adds 1 to *(int *)count for an alias in state 1.
int alias_registered_count(void *alias_item, void *count);

// --- Answers to a REGISTER of contact c (c may be NULL where noted) -------

// A 200: rows "registered" and "unregistered". c may be NULL.
void register_on_success(alias *a, contact *c, osip_message_t *response,
                         const osip_message_t *request = nullptr);
// A 401 or 407 to the REGISTER in tr. 1 when the answer was dealt with and
// tr may be released, 0 when it is left to the end of the transaction.
int register_on_challenge(alias *a, contact *c, osip_transaction_t *tr, osip_message_t *response);
// A 403 in the login/logout modes (counts across the process).
void register_on_forbidden(alias *a, contact *c);
// A 423: 1 when its Min-Expires (or Expires) was adopted.
int register_on_interval_too_brief(alias *a, osip_message_t *response);
// A 409.
void register_on_conflict(alias *a);
// A 302 or 305: the contact's REGISTER again to the first Contact's URI,
// unless the redirects of this registration are used up or the target was
// already followed. 0 when a new REGISTER went out.
int register_on_redirect(alias *a, contact *c, osip_message_t *response);
// The end of the REGISTER transaction of c: last_status is the status of
// its last answer, 0 when none came.
void register_on_end(alias *a, contact *c, int last_status,
                     const osip_message_t *request = nullptr);

// --- Message-summary subscription ----------------------------------------

// Arms alias_subscriber_timer at 2000 ms.
int alias_subscriber(alias *a, ktimer *timers);
// Timer function: sends the SUBSCRIBE when the alias is registered, else
// looks again in 5000 ms. Returns 0.
int alias_subscriber_timer(void *alias_arg);
// A 200 to the SUBSCRIBE: expiry, remote tag, refresh at half the expiry.
void subscribe_on_success(alias *a, osip_message_t *response);
// Any answer to the SUBSCRIBE with a To tag: remember the tag.
void subscribe_store_tag(alias *a, osip_message_t *response);
// The end of the SUBSCRIBE transaction: last_status 0 when none came.
void subscribe_on_end(alias *a, int last_status);

// --- OPTIONS keepalive ---------------------------------------------------

// Timer function: one OPTIONS per contact while registered, every 90 s.
int alias_options_timer(void *alias_arg);
int alias_options_send(alias *a, contact *c);

// --- UI requests ---------------------------------------------------------

// "MSG <target>\n<text>": a MESSAGE; "NTF <target> <id>": a message-read
// NOTIFY. The text is the part after the command word. 0 when sent, -1.
// A line keeps at most LINE_MAX_UI_REQUESTS of them waiting for an answer;
// one more is refused (-1, logged).
int alias_message(line *l, const char *text);
int alias_notify(line *l, const char *text);
// tr goes to the reaper: when it is a UI request of a line, its slot is free.
void ui_request_ended(phone *p, osip_transaction_t *tr);

// --- Transactions --------------------------------------------------------

// phone_start_transaction (sip/responses.h) of a NICT on the alias's phone:
// the transaction, or NULL.
osip_transaction_t *alias_start_nict(alias *a, osip_message_ptr request);
