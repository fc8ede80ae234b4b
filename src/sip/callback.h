// Binding the SIP stack to the phone: the send callback, the kill callback
// of the four transaction kinds, and the message callbacks that turn answers
// and requests into work for the lines and accounts.
#pragma once

#include <ctime>
#include <sys/time.h>

#include <osip2/osip.h> // needs the time types above

struct phone;

// Binds every callback on the phone's stack context (the transport's
// send_msg sends); the phone must be the context's application pointer
// (phone_init sets it). 0, -1 without a context.
int phone_set_callback(phone *p);

// Kill callback of all four transaction kinds: queues the transaction on its
// phone's dead_transactions (once), never frees it here.
void kill_transaction(int type, osip_transaction_t *tr);

// Message callbacks: answers to the daemon's requests.
void nict_status_2xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nict_status_4xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nict_status_err_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ict_status_1xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ict_status_2xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ict_status_3xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ict_status_4xx_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void ict_status_err_received(int type, osip_transaction_t *tr, osip_message_t *msg);
// Requests received on server transactions.
void ist_invite_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_cancel_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_bye_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_options_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_notify_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_info_received(int type, osip_transaction_t *tr, osip_message_t *msg);
void nist_unknown_request_received(int type, osip_transaction_t *tr, osip_message_t *msg);

// A request whose CSeq number is 2^31 or more, or whose CSeq number or
// Content-Length is not a plain count, is answered 400 on its transaction:
// true then, and no handler may read it.
bool request_refused_as_malformed(osip_transaction_t *tr, osip_message_t *msg);

// What a user agent refuses before any line sees the request, answered on
// its transaction (true then): another SIP version (505), a Request-URI
// scheme other than sip or sips (416), a Require naming an extension other
// than replaces (420 with Unsupported; not for CANCEL), and for an INVITE a
// body that is not SDP (415 with Accept) or an Accept without SDP (406).
bool request_refused_by_user_agent(osip_transaction_t *tr, osip_message_t *msg);

// How a request handler is bound: it runs for the requests not refused as
// malformed or by the user agent's rules.
template <osip_message_cb_t handler>
void request_checked(int type, osip_transaction_t *tr, osip_message_t *msg) {
    if (!request_refused_as_malformed(tr, msg) && !request_refused_by_user_agent(tr, msg))
        handler(type, tr, msg);
}
