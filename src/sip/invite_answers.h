// Answers to the daemon's INVITEs and re-INVITEs: provisional answers and
// early media, the final answer and its SDP, redirection, credentials for
// a challenged INVITE, and failures, each turned into a line event or an
// event of the transfer session that placed the call. The stack callbacks
// themselves (ict_status_*_received) are declared in sip/callback.h.
#pragma once

#include "sipstack/c_owned.h" // first: the stack's headers need the time types

struct phone;
struct line;
struct call;
struct ct_session;

// Credential re-sends of one call's INVITE; the next challenge fails it.
inline constexpr int INVITE_MAX_AUTH_ATTEMPTS = 5;
// 3xx targets followed for one attempt to reach a number.
inline constexpr int INVITE_MAX_REDIRECTS = 5;

// Events of a transfer session posted from here.
inline constexpr int CT_EVENT_REMOTE_RINGING = 2;
inline constexpr int CT_EVENT_REMOTE_FAILED = 3;
inline constexpr int CT_EVENT_REMOTE_ANSWERED = 4;

// The transfer sessions' side (set at start by the session machine). While
// any of them is unset, answers are never matched to a session.
struct invite_session_ops {
    call *(*first_call)(ct_session *s);
    call *(*second_call)(ct_session *s);
    void (*set_second_call)(ct_session *s, call *c);
    int (*post)(ct_session *s, int event); // through the session's state machine
};
extern invite_session_ops invite_session_hooks;

// Places a new call on the line to target (phone_invite; the text may be
// changed in place): 0 sent, -1 failed, -2 no usable account. Default:
// logs and fails, so a redirect ends the attempt.
using invite_place_fn = int (*)(phone *p, line *l, char *target);
extern invite_place_fn invite_place_hook;

// A 3xx to an INVITE (the INVITE half of ict_status_3xx_received): a 302
// ends the call and places a new one to the first Contact, at most
// INVITE_MAX_REDIRECTS times and never to the same Contact twice; when no
// new call can be placed the line gets LNE_REMOTE_BUSY. Other 3xx: nothing.
void ict_invite_redirect(phone *p, osip_transaction_t *tr, osip_message_t *response);

// Puts every hook of this module back to its default (tests).
void invite_answers_hooks_reset();
