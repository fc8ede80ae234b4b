// One analog port: its UI link, media link, current and pending calls.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "model/events.h"
#include "runtime/klist.h"
#include "runtime/obj.h"

struct group;
struct call;
struct alias;
struct osip_rfc3264;
struct mgcli;
struct mg_info;
struct osip_message;
struct osip_transaction;

inline constexpr int LINE_STATE_TEXT_SIZE = 512;
// MESSAGE and message-read NOTIFY requests of the UI that a line keeps in
// flight at once (each holds a transaction of the stack until answered).
inline constexpr int LINE_MAX_UI_REQUESTS = 4;

struct line {
    obj_header hdr;               // "line", parent = its group
    call *current_call = nullptr; // the call the handset is attached to (owned)
    alias *call_alias = nullptr;  // alias of the current or incoming call (borrowed)
    int state = LS_IDLE_ERROR;    // line state (LS_*)
    int transfer_mode = 0;        // 1 while setting up a transfer, 2 mode-2 conference REFER
    int ring_type = 0;            // ring cadence number sent to the UI
    int ui_socket = -1;           // UI datagram socket
    int mg_socket = -1;           // media gateway watch connection, -1 when down
    int flash_hold = 0;           // a hook-flash put the current call on hold
    int pending_pick = 0;         // 0..4: digit after "hf" or ":retrieve"
    int fail_status = 0;          // status of the last failure answer to our INVITE
    osip_rfc3264 *sdp_negotiation = nullptr;  // owned; the line's codec set
    std::optional<std::string> digits;        // last digit string from the UI
    std::optional<std::string> dialed_number; // copy of digits when a call is placed
    std::optional<std::string> transfer_target;
    std::string mg_address;               // media gateway address
    std::string ui_address;               // the UI process's socket address
    std::string ui_bind_path;             // local path bound for the UI link
    std::string console_pending;          // console input not yet ended by a newline
    std::optional<std::string> rpid_text; // last UI "RPID"; cleared when a call is destroyed
    struct mgcli *mgcli = nullptr;        // media gateway client (owned)
    struct mg_info *mg_info = nullptr;    // media gateway description (borrowed: mgcli owns it)
    std::string mg_failure;               // why media connecting last failed; empty once it works
    int mg_failures = 0;                  // media connection attempts failed in a row
    int mg_backoff = 0;                   // media links failed in a row: the retry's back-off
    klist calls;                          // pending calls (held or waiting), destroy = call_destroy
    call *released_call = nullptr;        // the pending call whose BYE is being handled (borrowed)
    klist ct_sessions;                    // transfer sessions, destroy = ct_session_destroy
    std::array<char, LINE_STATE_TEXT_SIZE> state_text{}; // body of the next CCP STATE
    int t38_enabled = 0;                                 // T.38 allowed on this line
    int id = 0;                                          // line number, from 1
    // The UI's MESSAGE and NOTIFY transactions until the stack ends them
    // (borrowed: the stack's; a slot is cleared when its transaction ends).
    std::array<osip_transaction *, LINE_MAX_UI_REQUESTS> ui_requests{};
    // The pace of UI-caused requests (sip/pace.h), in ms of the timer clock.
    int64_t pace_due_ms = 0;      // when the line's next request would be on time
    int64_t pace_reported_ms = 0; // the last refusal logged
    int pace_refused = 0;         // refused since then
};

// -1 and "rfc3264 init error!" when the negotiation context cannot be made;
// the line is filled in either way.
int line_init(line *l, group *g);
line *line_create(group *g); // ends the process with -1 when memory runs out; NULL when init fails
// Releases the negotiation context, the transfer sessions, the pending calls
// and the current call.
int line_destroy(void *l);
group *group_of(line *l); // the line's group; NULL for none

// Match functions for the incoming-call line selection (0 = match).
int line_search_idle(void *item, void *key, klist_node *node);
int line_search_default_and_idle(void *item, void *id, klist_node *node);
int match_idle_line_by_id(void *item, void *id, klist_node *node);
int line_search_error_idle(void *item, void *key, klist_node *node);
int line_search_min_pending(void *item, void *best_line_ptr); // klist_do callback
int line_search_trans_cmp(void *item, void *tr, klist_node *node);
int line_search_dialog_uac(void *item, void *msg, klist_node *node);
// The line's current or first pending call whose Call-ID is the Replaces value's.
call *line_search_replaces(line *l, const char *replaces);
