// Line events and line states: the numbers the line state machine runs on,
// their reported names, and the entry through which any subsystem posts an
// event to a line.
#pragma once

struct line;

// Events of a line: LUE_ from the user through the UI, LNE_ from the network
// and the timers. 9, 29, 30, 34, 35 and 37 are not used.
enum line_event : int {
    LUE_HOOK_ON = 0,
    LUE_HOOK_OFF = 1,
    LUE_HOOK_FLASH = 2,
    LUE_HOLD = 3,
    LUE_TRANSFER = 4,
    LUE_TRANSFER_EX = 5,
    LUE_BLIND_TRANSFER = 6,
    LUE_INPUT = 7,
    LUE_LOCAL_CONF = 8,
    LUE_LOGIN = 10,
    LUE_LOGOUT = 11,
    LUE_T38 = 12,
    LUE_DISPATCH_KEEP_HOLD = 13,
    LUE_DISPATCH_KEEP_REJECT = 14,
    LUE_DISPATCH_KEEP_WAIT = 15,
    LUE_DISPATCH_DROP_ANSWER = 16,
    LUE_DISPATCH_HOLD_ANSWER = 17,
    LUE_RETRIEVE = 18,
    LUE_DND = 19,
    LNE_HW_FAIL = 20,
    LNE_HW_OK = 21,
    LNE_TIMEOUT = 22,
    LNE_REFRESH = 23,
    LNE_CONNECT = 24,
    LNE_DISCONNECT = 25,
    LNE_CALL_IN = 26,
    LNE_CALL_END = 27,
    LNE_REMOTE_BUSY = 28,
    LNE_REMOTE_RINGING = 31,
    LNE_REMOTE_IN_PROG = 32,
    LNE_REMOTE_ANSWER = 33,
    LNE_HELD = 36,
    LNE_RETRIEVE = 38,
    LNE_RETRIEVE_FAIL = 39,
    LNE_REINVITE_FAIL = 40,
    LNE_CT_WT_TIMEOUT = 41,
    LNE_LOCAL_RING = 42,
    LNE_LOCAL_TIMEOUT = 43,
    LNE_SUCCESS = 44,
    LNE_FAIL = 45,
    LNE_AUTH = 46,
    LNE_REAUTH = 47,
    LNE_ERRID = 48,
    LNE_INVITE_FAIL = 49,
    LNE_NOANSWER_TIMEOUT = 50,
    LNE_REGISTRY_FAIL = 51,
    LNE_NOANSWER_FORWARD = 52,
};

inline constexpr int LINE_EVENT_MAX = 52; // highest event number

// States of a line (the value of line::state).
enum line_state : int {
    LS_IDLE = 0,
    LS_IDLE_IN_HELD = 1,
    LS_IDLE_ERROR = 2,
    LS_DIAL = 3,
    LS_DIAL_ERROR = 4,
    LS_DIALING = 5,
    LS_REMOTE_BUSY = 6,
    LS_REMOTE_RINGING = 7,
    LS_REMOTE_IN_PROG = 8,
    LS_CONNECTED = 9,
    LS_CALL_END = 10,
    LS_RINGING = 11,
    LS_HOLDING = 12,
    LS_HELD = 13,
    LS_CT_DIAL = 14,
    LS_CT_WAITING = 15,
    LS_CONF_WAITING = 16,
    LS_LOCAL_RINGING = 17,
    LS_LOCAL_CONF = 18,
    LS_LOGOUT = 19,
    LS_REFER = 20,
    LS_RETRIEVING = 21,
    LS_START_IN_PROGRESS = 22,
    LS_REGISTRY_FAIL = 23,
    LS_HELD_ON_DIALING = 24,
    LS_HELD_ON_REMOTE_RINGING = 25,
    LS_HW_FAIL = 26,
};

inline constexpr int LINE_STATE_MAX = 26; // highest state number

// The numbers are seen outside the daemon (UI messages, tables, logs): pin them.
static_assert(LUE_HOOK_ON == 0 && LUE_HOOK_OFF == 1 && LUE_HOOK_FLASH == 2 && LUE_HOLD == 3);
static_assert(LUE_TRANSFER == 4 && LUE_TRANSFER_EX == 5 && LUE_BLIND_TRANSFER == 6);
static_assert(LUE_INPUT == 7 && LUE_LOCAL_CONF == 8 && LUE_LOGIN == 10 && LUE_LOGOUT == 11);
static_assert(LUE_T38 == 12 && LUE_DISPATCH_KEEP_HOLD == 13 && LUE_DISPATCH_KEEP_REJECT == 14);
static_assert(LUE_DISPATCH_KEEP_WAIT == 15 && LUE_DISPATCH_DROP_ANSWER == 16);
static_assert(LUE_DISPATCH_HOLD_ANSWER == 17 && LUE_RETRIEVE == 18 && LUE_DND == 19);
static_assert(LNE_HW_FAIL == 20 && LNE_HW_OK == 21 && LNE_TIMEOUT == 22 && LNE_REFRESH == 23);
static_assert(LNE_CONNECT == 24 && LNE_DISCONNECT == 25 && LNE_CALL_IN == 26);
static_assert(LNE_CALL_END == 27 && LNE_REMOTE_BUSY == 28 && LNE_REMOTE_RINGING == 31);
static_assert(LNE_REMOTE_IN_PROG == 32 && LNE_REMOTE_ANSWER == 33 && LNE_HELD == 36);
static_assert(LNE_RETRIEVE == 38 && LNE_RETRIEVE_FAIL == 39 && LNE_REINVITE_FAIL == 40);
static_assert(LNE_CT_WT_TIMEOUT == 41 && LNE_LOCAL_RING == 42 && LNE_LOCAL_TIMEOUT == 43);
static_assert(LNE_SUCCESS == 44 && LNE_FAIL == 45 && LNE_AUTH == 46 && LNE_REAUTH == 47);
static_assert(LNE_ERRID == 48 && LNE_INVITE_FAIL == 49 && LNE_NOANSWER_TIMEOUT == 50);
static_assert(LNE_REGISTRY_FAIL == 51 && LNE_NOANSWER_FORWARD == 52);
static_assert(LS_IDLE == 0 && LS_IDLE_IN_HELD == 1 && LS_IDLE_ERROR == 2 && LS_DIAL == 3);
static_assert(LS_DIAL_ERROR == 4 && LS_DIALING == 5 && LS_REMOTE_BUSY == 6);
static_assert(LS_REMOTE_RINGING == 7 && LS_REMOTE_IN_PROG == 8 && LS_CONNECTED == 9);
static_assert(LS_CALL_END == 10 && LS_RINGING == 11 && LS_HOLDING == 12 && LS_HELD == 13);
static_assert(LS_CT_DIAL == 14 && LS_CT_WAITING == 15 && LS_CONF_WAITING == 16);
static_assert(LS_LOCAL_RINGING == 17 && LS_LOCAL_CONF == 18 && LS_LOGOUT == 19 && LS_REFER == 20);
static_assert(LS_RETRIEVING == 21 && LS_START_IN_PROGRESS == 22 && LS_REGISTRY_FAIL == 23);
static_assert(LS_HELD_ON_DIALING == 24 && LS_HELD_ON_REMOTE_RINGING == 25 && LS_HW_FAIL == 26);

// True for the numbers that name an event or a state.
constexpr bool line_event_valid(int event) {
    return event >= 0 && event <= LINE_EVENT_MAX && event != 9 && event != 29 && event != 30 &&
           event != 34 && event != 35 && event != 37;
}
constexpr bool line_state_valid(int state) {
    return state >= 0 && state <= LINE_STATE_MAX;
}

// The name a CCP/1.0 UI is told for a state ("IDLE", "CT-FAILED", ...);
// "UNKNOWN" for the states that have none and for any other number.
const char *line_state_name(int state);
// The constant's name of an event ("LUE_HOOK_ON"), for the log; "UNKNOWN"
// for a number that is no event.
const char *line_event_name(int event);

// Posts one event to a line through the line state machine in force.
// Returns 0 once the event is handed over (whether or not the line's state
// took it), -1 when no state machine is installed.
int line_change_state(line *l, int event);
// The same as a list callback: item is a line, arg points to the event
// number (group_change_state runs it over a group's lines).
int line_change_state(void *item, void *arg);
