// Call-transfer sessions: a small machine per transfer on the line engine
// (state.h), driven by the REFER's answer, the NOTIFY that reports the
// referred call, the answers to the session's own INVITE and the BYEs of
// its calls. The record is model/ct_session.h.
//
// A session holds its calls: a call it names is in no other place (not the
// line's current_call, not in calls), except the transferee's first call,
// which stays the line's current_call while the new call is set up. Every
// call the session lets go of is cleared from it first; whatever it still
// holds when it is released gets BYE, and whatever it holds when it is
// destroyed is destroyed with it.
#pragma once

#include "line/state.h"
#include "model/ct_session.h"
#include "runtime/klist.h"

struct line;
struct call;

using ct_session_state_handle_t = state_handle<ct_session>;
// The session machine; no change callback.
extern const ct_session_state_handle_t ct_session_state_handle;

// ct_session_create (model/ct_session.h) makes the record.
// klist destroy of a line's ct_sessions: cancels its release timer,
// destroys the calls it still holds (their media closed) and frees the
// record when it was created on the heap. 0, -1 for NULL.
int ct_session_destroy(void *s);

// The transferor's session after a REFER was sent for held: state 2
// (waiting for the REFER response), appended to the line's ct_sessions.
// NULL (nothing kept) when it cannot be made.
ct_session *ct_session_start_transferor(line *l, call *held, call *consultation);

// One step of the session's machine. 0 when a transition happened, -1 when
// ignored or refused; never reaches a session that is not in a line's list.
int ct_session_post(ct_session *s, int event);
// ct_session_post for the session that holds c (first or second call);
// -1 when there is none.
int ct_session_post_by_call(call *c, int event);

// One-shot timer (argument the session), armed with CT_SESSION_RELEASE_MS
// by every path into the released state: BYE for the first call, then the
// second, each still held; then the session leaves its line's list, which
// destroys it. Returns 0.
inline constexpr int CT_SESSION_RELEASE_MS = 2000;
int ct_session_release_timer(void *s);

// How long the transferor waits, from the REFER's acceptance, for the
// NOTIFY with the referred call's final status; then the transfer counts as
// failed (event 8). Cancelled when the session leaves that state.
inline constexpr int CT_SESSION_NOTIFY_WAIT_MS = 300000;

// The user hung up on the line's current call (CONNECTED, HELD). When a
// session holds that call as its first call, the session gets event 5 and
// ends the call itself (the line lets go of it, no BYE here): 0. When it is
// a session's second call, nothing is done: 0. -1 when no session holds it
// (the caller hangs up as usual).
int ct_session_hang_up_first_call(line *l);

// Match functions over a line's ct_sessions (0 = match).
int ct_session_cmp_common(void *item, void *session, klist_node *node);
int ct_session_cmp_trans(void *item, void *tr, klist_node *node); // first or second INVITE
int ct_session_cmp_dialog_uac(void *item, void *msg, klist_node *node);
int ct_session_cmp_dialog_uas(void *item, void *msg, klist_node *node);
int ct_session_cmp_call(void *item, void *c, klist_node *node);

// Accessors of the lower layers' table.
call *ct_session_first_call(ct_session *s);
call *ct_session_second_call(ct_session *s);
void ct_session_set_second_call(ct_session *s, call *c);

// The session table of the lower layers (model/ops.h) is made of the
// functions above (app/wiring.cpp).
