/*
 * Turns event and state numbers into printable names and hands events on to the line state
 * machine. Event numbers have gaps, so their names sit in a table of pairs that is scanned; state
 * numbers have none, so they index an array directly. Compile-time checks hold the event table to
 * the numbering in events.h. Posting an event goes through upcalls(), and no line state is changed
 * here.
 */
#include "model/events.h"

#include <array>
#include <string_view>

#include "model/ops.h"
#include "runtime/log.h"

namespace {

struct event_name_row {
    int event;
    const char *name;
};

// Rows stand in ascending event order. The size is 53 numbers (0 to 52) less the 6 unused ones,
// which makes 47; a new event needs its row in place and a larger size.
constexpr std::array<event_name_row, 47> event_names{{
    {LUE_HOOK_ON, "LUE_HOOK_ON"},
    {LUE_HOOK_OFF, "LUE_HOOK_OFF"},
    {LUE_HOOK_FLASH, "LUE_HOOK_FLASH"},
    {LUE_HOLD, "LUE_HOLD"},
    {LUE_TRANSFER, "LUE_TRANSFER"},
    {LUE_TRANSFER_EX, "LUE_TRANSFER_EX"},
    {LUE_BLIND_TRANSFER, "LUE_BLIND_TRANSFER"},
    {LUE_INPUT, "LUE_INPUT"},
    {LUE_LOCAL_CONF, "LUE_LOCAL_CONF"},
    {LUE_LOGIN, "LUE_LOGIN"},
    {LUE_LOGOUT, "LUE_LOGOUT"},
    {LUE_T38, "LUE_T38"},
    {LUE_DISPATCH_KEEP_HOLD, "LUE_DISPATCH_KEEP_HOLD"},
    {LUE_DISPATCH_KEEP_REJECT, "LUE_DISPATCH_KEEP_REJECT"},
    {LUE_DISPATCH_KEEP_WAIT, "LUE_DISPATCH_KEEP_WAIT"},
    {LUE_DISPATCH_DROP_ANSWER, "LUE_DISPATCH_DROP_ANSWER"},
    {LUE_DISPATCH_HOLD_ANSWER, "LUE_DISPATCH_HOLD_ANSWER"},
    {LUE_RETRIEVE, "LUE_RETRIEVE"},
    {LUE_DND, "LUE_DND"},
    {LNE_HW_FAIL, "LNE_HW_FAIL"},
    {LNE_HW_OK, "LNE_HW_OK"},
    {LNE_TIMEOUT, "LNE_TIMEOUT"},
    {LNE_REFRESH, "LNE_REFRESH"},
    {LNE_CONNECT, "LNE_CONNECT"},
    {LNE_DISCONNECT, "LNE_DISCONNECT"},
    {LNE_CALL_IN, "LNE_CALL_IN"},
    {LNE_CALL_END, "LNE_CALL_END"},
    {LNE_REMOTE_BUSY, "LNE_REMOTE_BUSY"},
    {LNE_REMOTE_RINGING, "LNE_REMOTE_RINGING"},
    {LNE_REMOTE_IN_PROG, "LNE_REMOTE_IN_PROG"},
    {LNE_REMOTE_ANSWER, "LNE_REMOTE_ANSWER"},
    {LNE_HELD, "LNE_HELD"},
    {LNE_RETRIEVE, "LNE_RETRIEVE"},
    {LNE_RETRIEVE_FAIL, "LNE_RETRIEVE_FAIL"},
    {LNE_REINVITE_FAIL, "LNE_REINVITE_FAIL"},
    {LNE_CT_WT_TIMEOUT, "LNE_CT_WT_TIMEOUT"},
    {LNE_LOCAL_RING, "LNE_LOCAL_RING"},
    {LNE_LOCAL_TIMEOUT, "LNE_LOCAL_TIMEOUT"},
    {LNE_SUCCESS, "LNE_SUCCESS"},
    {LNE_FAIL, "LNE_FAIL"},
    {LNE_AUTH, "LNE_AUTH"},
    {LNE_REAUTH, "LNE_REAUTH"},
    {LNE_ERRID, "LNE_ERRID"},
    {LNE_INVITE_FAIL, "LNE_INVITE_FAIL"},
    {LNE_NOANSWER_TIMEOUT, "LNE_NOANSWER_TIMEOUT"},
    {LNE_REGISTRY_FAIL, "LNE_REGISTRY_FAIL"},
    {LNE_NOANSWER_FORWARD, "LNE_NOANSWER_FORWARD"},
}};

// Reported names by state number; nullptr where the state has none.
constexpr std::array<const char *, LINE_STATE_MAX + 1> state_names{{
    "IDLE",              // 0
    nullptr,             // 1 LS_IDLE_IN_HELD
    "IDLE-ERROR",        // 2
    "DIAL",              // 3
    "DIAL-ERROR",        // 4
    "DIALING",           // 5
    "REMOTE-BUSY",       // 6
    "REMOTE-RINGING",    // 7
    "REMOTE-IN-PROG",    // 8
    "CONNECTED",         // 9
    "CALL-END",          // 10
    "RINGING",           // 11
    "HOLDING",           // 12
    "HELD",              // 13
    "CT-DIAL",           // 14
    "CT-WAITING",        // 15
    "CONF-WAITING",      // 16
    "CT-FAILED",         // 17 LS_LOCAL_RINGING
    "LOCAL-CONF",        // 18
    "LOGOUT",            // 19
    nullptr,             // 20 LS_REFER
    "RETRIEVING",        // 21
    "START-IN-PROGRESS", // 22
    "REGISTRY-FAIL",     // 23
    nullptr,             // 24 LS_HELD_ON_DIALING
    nullptr,             // 25 LS_HELD_ON_REMOTE_RINGING
    nullptr,             // 26 LS_HW_FAIL
}};

// The strict comparison rejects duplicates as well as wrong order. A forgotten row fails too: the
// array then ends in a zeroed row, whose event 0 does not follow 52.
consteval bool event_names_ascending() {
    for (std::size_t i = 1; i < event_names.size(); ++i)
        if (event_names[i - 1].event >= event_names[i].event) return false;
    return event_names.back().event == LINE_EVENT_MAX;
}
static_assert(event_names_ascending());

// Counts the numbers that line_event_valid accepts and compares the total with the table size, so
// an event added in events.h without a row here stops the build.
consteval bool event_names_cover_every_event() {
    std::size_t n = 0;
    for (int e = 0; e <= LINE_EVENT_MAX; ++e)
        n += line_event_valid(e) ? 1 : 0;
    return n == event_names.size();
}
static_assert(event_names_cover_every_event());

// The result points into the constant table, so it stays valid for the whole run and is not to be
// freed. Gaps such as 9 give nullptr.
const event_name_row *event_row(int event) {
    for (const auto &row : event_names)
        if (row.event == event) return &row;
    return nullptr;
}

} // namespace

// The range test has to come first, because the number is then used as an index. State 17 gives
// "CT-FAILED"; 20 is in range but has a null entry, and 27 is out of range, so both give
// "UNKNOWN".
const char *line_state_name(int state) {
    if (!line_state_valid(state) || state_names[static_cast<std::size_t>(state)] == nullptr)
        return "UNKNOWN";
    return state_names[static_cast<std::size_t>(state)];
}

// The result is never null, so it can go straight into a %s.
const char *line_event_name(int event) {
    const event_name_row *row = event_row(event);
    return row ? row->name : "UNKNOWN";
}

// The event number is passed on as given, without a check against line_event_valid.
int line_change_state(line *l, int event) {
    return upcalls().line_change_state(l, event);
}

// The int argument selects the overload above, so this is no recursion. A null argument and a
// failed post both yield 0, so the caller of the list walk learns nothing of either.
int line_change_state(void *item, void *arg) {
    if (item == nullptr || arg == nullptr) return 0;
    (void)line_change_state(static_cast<line *>(item), *static_cast<int *>(arg));
    return 0;
}
