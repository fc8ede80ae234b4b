// Requests that feed the call-transfer sessions: a REFER received on a
// call, the NOTIFY "refer" that reports a transfer this side asked for, and
// a BYE on one of a session's calls. The sessions are reached through
// the session table (model/ops.h).
#pragma once

#include "sipstack/osip_owned.h" // first: the stack's headers need the time types

struct call;
struct phone;

// A REFER: found by its dialog as callee, it must be on its line's
// current_call, whose dialog is confirmed (answered), and name a Refer-To
// that is not this device itself; the call to the target is placed
// (phone_transfer_invite, with the REFER's Referred-By) and the REFER
// answered 202 with a fresh To tag.
// Outside any dialog, in an early dialog or to this device: answered 403
// here and nothing placed. 0 answered; -1 (after the reason's log line)
// for the caller's 400.
int refer_process(phone *p, osip_transaction_t *tr, osip_message_t *request);

// true when the URI is one of this device's own identities (a user that an
// INVITE here would ring) at this device's own address and SIP port: a call
// there would ring this device again.
bool uri_names_this_device(const phone *p, const osip_uri_t *uri);

// A BYE whose dialog is a session call's: answered 200 here, the call taken
// out of the session and ended once, the session told (event 5 or 6).
// false when no session holds the dialog (the caller goes on with the
// plain BYE).
bool transfer_bye_received(phone *p, osip_transaction_t *tr, osip_message_t *request);

// The call of a transfer session whose dialog the request (as callee) is
// on, first or second: a call the session holds away from its line. NULL
// when no session holds one.
call *transfer_call_by_dialog_uas(phone *p, osip_message_t *request);

// A NOTIFY "refer" (already answered 200): its message/sipfrag status line
// on the first call's dialog becomes the session's event 7 (2xx) or 8
// (300 and above, or an unreadable final report with "terminated"); 1xx and
// a NOTIFY without body change nothing.
void transfer_notify_received(phone *p, osip_message_t *request);
