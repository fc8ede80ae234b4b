// Operation mode 2: transfer and conference by REFER, the start-up and
// registry-failure states of a CCP UI. No tables for LOCAL-CONF,
// held-on-remote-ringing, HW-FAIL.

#include <array>

#include "line/handlers.h"
#include "line/state.h"
#include "line/tables.h"
#include "model/events.h"

namespace {

// Start-up borrows the handlers of the idle and idle-error states. LNE_CONNECT is the way to
// LS_IDLE, while authentication requests, LNE_ERRID and a registry failure are listed with
// LS_REGISTRY_FAIL. Going off-hook leaves the line where it is, so no dialling starts before the
// line is connected, but an incoming call is already taken to LS_RINGING.
constexpr std::array<state_op<line>, 10> start_in_progress_state_op_array{{
    {LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_START_IN_PROGRESS},
    {LNE_CONNECT, on_idle_error_lne_connect, LS_IDLE},
    {LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING},
    {LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {LNE_AUTH, on_idle_error_lne_auth, LS_REGISTRY_FAIL},
    {LNE_REAUTH, on_idle_error_lne_reauth, LS_REGISTRY_FAIL},
    {LNE_ERRID, on_idle_error_lne_errid, LS_REGISTRY_FAIL},
    {LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAIL},
    {LNE_HW_FAIL, on_hw_fail, LS_HW_FAIL},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(start_in_progress_state_op_array));

// Recovery from a registry failure goes through LNE_CONNECT, which leads to LS_IDLE. Further
// authentication events keep the line in this state. Unlike the start-up table there is no
// LNE_CALL_IN row, so an incoming call has no handler here.
constexpr std::array<state_op<line>, 8> registry_failed_state_op_array{{
    {LNE_AUTH, on_idle_error_lne_auth, LS_REGISTRY_FAIL},
    {LNE_REAUTH, on_idle_error_lne_reauth, LS_REGISTRY_FAIL},
    {LNE_ERRID, on_idle_error_lne_errid, LS_REGISTRY_FAIL},
    {LNE_CONNECT, on_idle_error_lne_connect, LS_IDLE},
    {LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_REGISTRY_FAIL},
    {LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {LNE_HW_FAIL, on_hw_fail, LS_HW_FAIL},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(registry_failed_state_op_array));

// LNE_REGISTRY_FAIL has a row here as well, so a line that was already idle can still drop to
// LS_REGISTRY_FAIL when its registration is lost.
constexpr std::array<state_op<line>, 9> mode2_idle_state_op_array{{
    {LUE_HOOK_ON, on_idle_lue_hook_on, LS_DIAL},
    {LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING},
    {LNE_REFRESH, on_idle_lne_refresh, LS_IDLE},
    {LNE_LOCAL_RING, on_idle_lne_local_ring, LS_LOCAL_RINGING},
    {LUE_LOGOUT, on_idle_lue_logout, LS_LOGOUT},
    {LNE_RETRIEVE, on_idle_lne_retrieve, LS_RETRIEVING},
    {LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAIL},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode2_idle_state_op_array));

// Transfer is listed with LS_IDLE, so the line leaves the call at once instead of passing through
// LS_CT_DIAL. Conference keeps LS_CONNECTED as its state. LUE_RETRIEVE shares the hook-flash
// handler, so both keys lead to LS_DIAL; keep the two rows in step when changing either.
constexpr std::array<state_op<line>, 11> mode2_connected_state_op_array{{
    {LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_connected_lue_input, LS_CONNECTED},
    {LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END},
    {LUE_HOLD, on_connected_lue_hold, LS_HOLDING},
    {LUE_HOOK_FLASH, on_connected_lue_hook_flash, LS_DIAL},
    {LUE_RETRIEVE, on_connected_lue_hook_flash, LS_DIAL},
    {LUE_TRANSFER, on_mode2_connected_lue_transfer, LS_IDLE},
    {LUE_LOCAL_CONF, on_mode2_connected_lue_conf, LS_CONNECTED},
    {LNE_HELD, on_connected_lne_held, LS_HELD},
    {LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode2_connected_state_op_array));

// Success and failure both lead back to LS_CONNECTED, so the outcome of the conference request
// matters to the handlers and not to the state. No user event has a row, which means hook and key
// events have no handler until one of the two answers arrives.
constexpr std::array<state_op<line>, 3> mode2_conf_waiting_state_op_array{{
    {LNE_SUCCESS, on_mode2_conf_waiting_lne_success, LS_CONNECTED},
    {LNE_FAIL, on_mode2_conf_waiting_lne_fail, LS_CONNECTED},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode2_conf_waiting_state_op_array));

// Hook-off has a handler particular to this mode. LNE_CT_WT_TIMEOUT borrows the handler of the
// transfer-waiting state, yet its row keeps LS_DIALING, so that timeout can arrive while a call is
// still being dialled without moving the line.
constexpr std::array<state_op<line>, 10> mode2_dialing_state_op_array{{
    {LUE_HOOK_OFF, on_mode2_dialing_lue_hook_off, LS_IDLE},
    {LNE_TIMEOUT, on_dialing_lne_timeout, LS_CALL_END},
    {LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY},
    {LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING},
    {LNE_REMOTE_IN_PROG, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG},
    {LNE_REMOTE_ANSWER, on_dialing_lne_remote_answer, LS_CONNECTED},
    {LUE_HOOK_FLASH, on_dialing_lue_hook_flash, LS_DIALING},
    {LUE_TRANSFER, on_dialing_lue_transfer, LS_CONNECTED},
    {LNE_CT_WT_TIMEOUT, on_ct_waiting_lne_ct_wt_timeout, LS_DIALING},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode2_dialing_state_op_array));

// Hold, hook-flash and LUE_RETRIEVE all return to LS_CONNECTED, the last two through one handler.
// This mirrors the connected table, where the same two events lead to LS_DIAL, so a repeated press
// toggles between the states. LUE_TRANSFER is the row that leads on to LS_CT_DIAL.
constexpr std::array<state_op<line>, 10> mode2_dial_state_op_array{{
    {LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_mode2_dial_lue_input, LS_DIALING},
    {LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR},
    {LUE_HOLD, on_dial_lue_hold, LS_CONNECTED},
    {LUE_HOOK_FLASH, on_dial_lue_hook_flash, LS_CONNECTED},
    {LUE_RETRIEVE, on_dial_lue_hook_flash, LS_CONNECTED},
    {LUE_TRANSFER, on_dial_lue_transfer, LS_CT_DIAL},
    {LNE_REFRESH, on_dial_lne_refresh, LS_DIAL},
    {LNE_RETRIEVE, on_dial_lne_retrieve, LS_CONNECTED},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode2_dial_state_op_array));

// Seven states use tables defined above: start-up, idle, registry failure, dial, dialing,
// connected and conference waiting. The other rows point at shared tables. When adding a state,
// raise the array size with it: too many rows fail to compile, while too few leave extra zero rows
// at the end.
constexpr std::array<state_entry<line>, 23> mode2_line_state_entry{{
    {LS_START_IN_PROGRESS, start_in_progress_state_op_array.data()},
    {LS_IDLE, mode2_idle_state_op_array.data()},
    {LS_IDLE_ERROR, idle_error_state_op_array.data()},
    {LS_REGISTRY_FAIL, registry_failed_state_op_array.data()},
    {LS_DIAL, mode2_dial_state_op_array.data()},
    {LS_DIAL_ERROR, dial_error_state_op_array.data()},
    {LS_DIALING, mode2_dialing_state_op_array.data()},
    {LS_REMOTE_BUSY, remote_busy_state_op_array.data()},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array.data()},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array.data()},
    {LS_CONNECTED, mode2_connected_state_op_array.data()},
    {LS_CALL_END, call_end_state_op_array.data()},
    {LS_RINGING, ringing_state_op_array.data()},
    {LS_RETRIEVING, retrieving_state_op_array.data()},
    {LS_HOLDING, holding_state_op_array.data()},
    {LS_HELD, held_state_op_array.data()},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array.data()},
    {LS_CT_DIAL, ct_dial_state_op_array.data()},
    {LS_CT_WAITING, ct_waiting_state_op_array.data()},
    {LS_CONF_WAITING, mode2_conf_waiting_state_op_array.data()},
    {LS_LOCAL_RINGING, local_ringing_state_op_array.data()},
    {LS_LOGOUT, logout_state_op_array.data()},
    {0, nullptr},
}};
static_assert(entry_table_well_formed(mode2_line_state_entry));

} // namespace

// Holds a bare pointer to the entry table, which is valid for the whole run because the array has
// static storage. The second member is the same line_state_changed callback that the handles of
// the other modes carry.
constexpr line_state_handle_t mode2_line_state_handle{mode2_line_state_entry.data(),
                                                      line_state_changed};
