// One call transfer followed on one line: the record that the line keeps in
// its ct_sessions and that the SIP side finds by transaction, dialog or
// call. The machine that drives it is in line/session.h.
#pragma once

#include "runtime/obj.h"

struct call;
struct line;

// Session states (the engine's state numbers).
inline constexpr int CT_STATE_RELEASED = 1;               // every later event is ignored
inline constexpr int CT_STATE_WAITING_REFER_RESPONSE = 2; // transferor: REFER sent
inline constexpr int CT_STATE_WAITING_NOTIFY = 3;         // transferor: REFER accepted
inline constexpr int CT_STATE_REMOTE_RINGING = 5;         // transferee: the target rings
inline constexpr int CT_STATE_CONNECTING = 6;             // transferee: INVITE to the target sent

// Session events. 2 (the new call rings), 3 (the session's INVITE failed)
// and 4 (the new call was answered) come from the INVITE answers
// (CT_EVENT_REMOTE_* in sip/invite_answers.h).
inline constexpr int CT_EVENT_REFER_ACCEPTED = 0;  // 2xx to the REFER
inline constexpr int CT_EVENT_REFER_FAILED = 1;    // failure answer or error to the REFER
inline constexpr int CT_EVENT_FIRST_CALL_END = 5;  // BYE on the first call, or hung up while held
inline constexpr int CT_EVENT_SECOND_CALL_END = 6; // BYE on the second call
inline constexpr int CT_EVENT_NOTIFY_SUCCESS = 7;  // sipfrag 2xx
inline constexpr int CT_EVENT_NOTIFY_FAILED = 8;   // sipfrag final status of 300 or more

struct ct_session {
    obj_header hdr;              // "ct_session", parent = the line
    call *first_call = nullptr;  // owned; transferor: the referred held call; transferee: the
                                 // call the REFER arrived on (also the line's current_call)
    call *second_call = nullptr; // owned; transferor: the consultation call or none;
                                 // transferee: the new call to the target
    int state = CT_STATE_RELEASED;
};

// A zeroed session on the heap with its header set (parent the line, the
// destroy function the session machine's, sessions().destroy), in no
// list; NULL when memory runs out. The creator fills the calls and the
// state and puts it on the line's ct_sessions.
ct_session *ct_session_create(line *l);
