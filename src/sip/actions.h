// Call actions of the phone: starting client transactions, placing,
// cancelling, acknowledging and hanging up calls, hold and resume, digits
// and hook-flash. Each builds its request with the message
// builders, hands it to the SIP stack or to the transport and returns at
// once; what the other side says comes back through the answer handlers.
#pragma once

#include "sipstack/osip_owned.h" // first: the stack's headers need the time types

struct phone;
struct line;
struct call;
struct alias;

// Acknowledges the 2xx to the call's INVITE or re-INVITE: the ACK goes out
// at once and stays 10 s on the re-receive list, which answers every
// retransmitted 2xx with it. 0 (also when the ACK has no destination and is
// not sent), -1 after "build ack message error!". Sets answer_acked.
int phone_ack(phone *p, call *c);

// Hangs up: BYE in a new transaction (kept as the bye_transaction of the
// call's alias), media closed, the call taken off its line and destroyed.
// 0, or -1 after "build bye msg error!" or a refused transaction, with the
// call unchanged.
int phone_bye(phone *p, call *c);

// A 2xx to an INVITE that no call can take (cancelled, or its answer is of
// no use) is still acknowledged and the session it opened is ended: ACK
// and BYE built from the answer and the INVITE of the transaction. 0, -1
// when a request cannot be built or sent.
int phone_ack_response(phone *p, osip_message_t *invite, osip_message_t *response);
int phone_bye_response(phone *p, osip_message_t *invite, osip_message_t *response);

// Re-INVITE modes of phone_reinvite.
inline constexpr int REINVITE_HOLD = 0;
inline constexpr int REINVITE_RESUME = 1;
inline constexpr int REINVITE_CONFERENCE = 2;
inline constexpr int REINVITE_T38 = 3;

// Places a call on the line to target (a number, possibly with a "#k"
// account or identity prefix or a leading "_" for an anonymous call, or a
// SIP URI; the text is changed in place): chooses the account and identity,
// creates the line's current_call, opens its media, offers SDP and starts
// the INVITE client transaction. Clears the line's fail_status. 0 sent; -1
// failed (also when the line has a current call already); -2 no usable
// account (or no such identity), nothing created. On any failure the line
// is left without a new call and nothing stays open at the media process.
int phone_invite(phone *p, line *l, char *target);

// Cancels the call's pending INVITE: CANCEL in a new transaction (not
// recorded), media closed, the call taken off its line and destroyed. 0, or
// -1 after "build cancel message error!" or a refused transaction, with the
// call unchanged.
int phone_cancel(phone *p, call *c);

// Re-INVITE on the line's current call in mode REINVITE_HOLD (media
// disabled, hold offer), REINVITE_RESUME (media enabled, local offer),
// REINVITE_CONFERENCE or REINVITE_T38; kept as the call's
// reinvite_transaction. 0, or -1 (no current call or account, unknown
// mode, builder or media step failed) with the call unchanged.
int phone_reinvite(phone *p, line *l, int mode);

// Sends a REFER in the call's dialog asking its party to call target (a
// number, possibly with a "#k" prefix that is dropped in place with several
// servers or numbers, or a SIP URI; a bare number goes to the proxy of the
// call's account). replaces (already escaped; NULL for none) becomes the Replaces
// header of the Refer-To URI; host (NULL for none) redirects the
// Request-URI and To (operation mode 4). The transaction is not kept: the
// answer finds its session by dialog. 0 sent; -1 after "contact error!",
// "build refer message error!" or a refused transaction, nothing sent.
int phone_refer(phone *p, call *c, char *target, const char *replaces, const char *host);

// The call a REFER received on the line's current call asks for: a new call
// to refer_to (the Refer-To value; its Replaces header goes into the
// INVITE; referred_by, the REFER's Referred-By or NULL, becomes the
// INVITE's), the current call's media switched off, and a transfer session in
// state 6 (connecting) pushed at the head of ct_sessions that holds the
// current call as first and the new call as second call. The new call is
// not the line's current_call. 0 sent; -1 with nothing created or left open.
int phone_transfer_invite(phone *p, line *l, const char *refer_to, const char *referred_by);

// Sends the first character of the line's dialed_number during its current
// call the configured way: RFC 2833 through the media process, SIP INFO
// (text or telephone-event body) or in band (nothing sent). 0, or the
// result of dtmf_with_sip_info.
int phone_dtmf(phone *p, line *l);

// Sends that digit by INFO in the current call's dialog: with content_type
// NULL as "application/dtmf-relay" text, else (normally
// "audio/telephone-event") as the 4-byte RFC 2833 payload. 0, or -1 (no
// current call or digit, builder failed, no telephone event for the
// character, refused transaction) with nothing sent.
int dtmf_with_sip_info(phone *p, line *l, const char *content_type);

// Sends a hook-flash as INFO "application/broadsoft" in the current call's
// dialog. 0, or -1 with nothing sent.
int phone_flashhook(phone *p, line *l);

// Answers the line's current (incoming) call with 200 on its INVITE server
// transaction: the media start first when the INVITE carried an offer and
// no STUN server is configured (else with the ACK), the body is the call's
// local SDP, and a clone of the INVITE stays 10 s on the re-receive list so
// that its retransmissions are dropped. Always 0; the call stays where it
// is (moving it is the line handlers' job).
int phone_connect(phone *p, line *l);

// Refuses or answers provisionally the line's current (incoming) call:
// code (486 busy, 480 do-not-disturb, 408 no answer, 180 in operation
// mode 5) on its INVITE server transaction, with the dialog's local tag
// and the line's Contact. Nothing else: the call, its media and the line
// stay as they are for the caller to handle. Always 0.
int phone_unanswer(phone *p, line *l, int code);

// Forwards an incoming INVITE: 302 on its server transaction tr, with a
// fresh To tag and the Contact "<sip:forward_number@server>" of the
// account a. 0 when sent, -1 otherwise (nothing sent).
int forward_process(osip_transaction_t *tr, alias *a, osip_message_t *request);
