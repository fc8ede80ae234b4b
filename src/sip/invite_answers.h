// Answers to the daemon's INVITEs and re-INVITEs: provisional answers and
// early media, the final answer and its SDP, redirection, credentials for
// a challenged INVITE, and failures, each turned into a line event or an
// event of the transfer session that placed the call. The stack callbacks
// themselves (ict_status_*_received) are declared in sip/callback.h.
#pragma once

#include "sipstack/osip_owned.h" // first: the stack's headers need the time types

struct phone;
struct line;
struct call;
struct ct_session;

// Credential re-sends of one call's INVITE; the next challenge fails it.
inline constexpr int INVITE_MAX_AUTH_ATTEMPTS = 5;
// 3xx targets followed for one attempt to reach a number: each one is a
// call the callee chose, billed to this line.
inline constexpr int INVITE_MAX_REDIRECTS = 3;

// Events of a transfer session posted from here.
inline constexpr int CT_EVENT_REMOTE_RINGING = 2;
inline constexpr int CT_EVENT_REMOTE_FAILED = 3;
inline constexpr int CT_EVENT_REMOTE_ANSWERED = 4;

// The transfer sessions' side is session_ops (model/ops.h): until a session
// machine is in force, answers are never matched to a session. A new call
// after a redirect is placed through upcalls().invite_place; until that is
// set the redirect ends the attempt.

// A 3xx to an INVITE (the INVITE half of ict_status_3xx_received): a 302
// ends the call and places a new one to the first Contact, at most
// INVITE_MAX_REDIRECTS times, never to the same Contact twice and never to
// this device itself (only the first Contact is read); when no
// new call can be placed the line gets LNE_REMOTE_BUSY. Other 3xx: nothing.
void ict_invite_redirect(phone *p, osip_transaction_t *tr, osip_message_t *response);

// The INVITE of a transfer session's new call ended without a final answer
// (no answer at all): the session gets event 3 and the call ends, as for a
// refusal. false when no session placed that INVITE.
bool ict_session_invite_ended(phone *p, osip_transaction_t *tr);
