// Requests the daemon receives on server transactions: finding the call or
// account a request is for, answering it on its transaction and telling the
// line. The stack callbacks themselves are declared in sip/callback.h; this
// header holds what the request handlers and the answering actions share.
#pragma once

#include <string>

#include "sipstack/osip_owned.h" // first: the stack's headers need the time types

struct phone;
struct line;
struct call;
struct alias;
struct group;

// --- Answers ----------------------------------------------------------------------

// The special result of invite_process: 180, then (operation mode 5) 486.
inline constexpr int INVITE_RINGING_THEN_BUSY = 0x80B4;

// The response to request with code (build_response_msg), its To given
// the tag when it has none yet: tag, or a fresh random one when tag is
// NULL and fresh is set. NULL after "build response error!".
osip_message_ptr request_response(phone *p, osip_message_t *request, int code, const char *tag,
                                  bool fresh);
// Hands a finished response to its server transaction. 0, or -1 (the
// response released, nothing sent).
int response_send(osip_transaction_t *tr, osip_message_ptr response);
// Answers request with code on its server transaction, which takes the
// response over. 0, or -1 after "build response error!" (nothing sent).
int phone_respond(phone *p, osip_transaction_t *tr, osip_message_t *request, int code);
// The same with a fresh To tag (when the request's To has none).
int phone_respond_tagged(phone *p, osip_transaction_t *tr, osip_message_t *request, int code);
// The description as the body: Content-Type "application/sdp" and its
// length; without a description (or one that cannot be written) the
// message keeps Content-Length 0 and no body.
void message_set_sdp_body(osip_message_t *m, sdp_message_t *sdp);
// The Contact of an answer to a call: the account's (set_contact_by_alias)
// when there is one, else the group's first account's (set_contact).
void answer_set_contact(osip_message_t *response, alias *a, group *g);

// --- Helpers shared with the answer side -----------------------------------------------

// 0 with *out when the first body is "application/sdp" (case ignored) and
// parses; 1 without a body or with another type ("no body in message!",
// "no sdp in message!"); -1 when it does not parse ("sdp errror!").
int get_sdp(osip_message_t *msg, sdp_message_ptr *out);
// The call's rpid_name from the quoted display text of "Remote-Party-ID".
void get_remote_party_id(osip_message_t *msg, call *c);
// A second Accept value "application/dtmf-relay" makes the call's digits
// go by INFO (outband_dtmf 2); the line is sent "T_OB_DTMF 1" whenever a
// second Accept value is there.
void get_remote_party_outband_dtmf_type(osip_message_t *msg, call *c);
// The event package the header name names, its parameters aside: 1
// "refer", 2 "message-summary" (both case ignored), -1 otherwise or when
// absent.
int get_header_byname(osip_message_t *msg, const char *name);
// The "Message-ID" value, or "0".
std::string get_mid(osip_message_t *msg);
// The first INFO body line's notice for the UI ("DTMF %s", "SCRI %s
// pending", "SCRI"); empty when no line is one of them.
std::string parse_sip_body(const char *body);

// --- Handlers -----------------------------------------------------------------------

// A new INVITE: 0 or less when answered (or dropped), else the status
// code ist_invite_received sends with a fresh To tag
// (INVITE_RINGING_THEN_BUSY: 180, then 486 in operation mode 5).
int invite_process(osip_transaction_t *tr, osip_message_t *request);
// An INVITE inside the call's dialog: hold, resume, T.38, a pending call
// taken back. 0 when answered, -2 when an answer could not be built, else
// the status code to send.
int reinvite_process(call *c, osip_transaction_t *tr, osip_message_t *request);
// The notice of a message-summary NOTIFY to the called account's line: 0,
// or -1 when the body or the account is unusable (no notice).
int process_notify_for_message_summary(phone *p, osip_message_t *request);
// A MESSAGE shown on the called account's first line; 0 answered, -1 for
// 400.
int message_process(phone *p, osip_transaction_t *tr, osip_message_t *request);
