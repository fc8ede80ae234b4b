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

// A zeroed session on the heap with its header set (parent the line), in no
// list; NULL when memory runs out.
ct_session *ct_session_create(line *l);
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

// Match functions over a line's ct_sessions (0 = match).
int ct_session_cmp_common(void *item, void *session, klist_node *node);
int ct_session_cmp_trans(void *item, void *tr, klist_node *node); // first or second INVITE
int ct_session_cmp_dialog_uac(void *item, void *msg, klist_node *node);
int ct_session_cmp_dialog_uas(void *item, void *msg, klist_node *node);
int ct_session_cmp_call(void *item, void *c, klist_node *node);

// Accessors of the SIP side's table (invite_session_hooks).
call *ct_session_first_call(ct_session *s);
call *ct_session_second_call(ct_session *s);
void ct_session_set_second_call(ct_session *s, call *c);

// Sets the session hooks of model/hooks.h and invite_session_hooks.
void ct_session_install();
