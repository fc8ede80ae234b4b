// Every message the daemon sends to a line's UI: the CCP/1.0 builders, the
// call records, the caller identity shown to the user, the pending-call
// display and the state report after each transition.
#pragma once

#include <cstddef>

struct line;
struct call;

inline constexpr int CCP_MESSAGE_SIZE = 512; // a CCP message or state body: 511 characters
inline constexpr int CDR_BODY_SIZE = 256;    // a call record body: 255 characters
inline constexpr int UI_NAME_SIZE = 256;     // a display name kept for the UI: 255 characters
inline constexpr int UI_NUMBER_SIZE = 96;    // a remote user name kept for the UI: 95 characters

// CCP/1.0 builders. Each writes a NUL-terminated text into buffer (size
// bytes, and never more than the message's own bound), cutting what does
// not fit, and returns its length, or -1 when buffer is NULL or size 0.

// "%s CCP/1.0\n%s\n" with kind and body.
int build_ccp_message(char *buffer, size_t size, const char *kind, const char *body);
// "STATE" with the body "phone-state: %s\n%s\n".
int build_state_message(char *buffer, size_t size, const char *state_name, const char *extra);
// "INFO" with the call record body; direction "IN" or "OUT".
int build_cdr(char *buffer, size_t size, const char *direction, const char *number,
              const char *name, long start, long duration);
// "INFO" with the body "info-type: REGISTER\nstate: %s\n".
int build_register_state(char *buffer, size_t size, const char *state);

// Default-dialect call record "CDR ..." (direction "I" or "O"), with the
// "#<line id>" prefix under gi_mul_svr or gi_mul_num. The text is in
// gs_buffer, valid until its next user; no argument may point into it.
const char *build_cdr_1(line *l, const char *direction, const char *number, const char *name,
                        long start, long duration);
// The call record of a finished attempt in the line's dialect: default
// build_cdr_1 ("I"/"O"), CCP build_cdr ("IN"/"OUT"), old nothing.
int line_send_cdr(line *l, bool incoming, const char *number, const char *name, long start,
                  long duration);

// Caller identity. Results are never NULL ("" for unknown), cleaned of what
// the UI must not be sent (ui_text_clean), and stay valid until the next
// call of the same function (or until the call changes).
const char *call_get_user_name(call *c);    // user part of the dialog's remote URI
const char *call_get_display_name(call *c); // quoted or whole display name, 255 characters
const char *line_get_user_name(line *l);    // rpid_name, remote user, or dialed_number
const char *line_get_display_name(line *l); // call_get_display_name of the current call
// The number under which the UI knows the account of the line's call, or -1.
int get_line_id(line *l);

// The body of the next CCP STATE message. Both write within the 512
// characters of state_text and cut what does not fit; they return the new
// length of the text.
int state_text_printf(line *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int state_text_append(line *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The name reported for a state ("UNKNOWN" for states without one).
const char *line_state_cmd_name(int state);
// The change callback of the line state machine: with the CCP dialect sends
// "STATE CCP/1.0" for the line's new state with the collected state_text,
// then clears state_text. Does nothing in the other dialects. May run inside
// any socket or timer callback.
int line_send_state(line *l);

// Pending calls and accounts
int line_show_pending_call(line *l);
int show_pending_call(call *c, line *l);
// "LINE%d <word> <number>" for the account of the line's current call
// under gi_mul_svr or gi_mul_num; nothing otherwise.
int report_used_alias_state(line *l, const char *word, const char *number);
