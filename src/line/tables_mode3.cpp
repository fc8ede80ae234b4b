// Operation mode 3: the transfer key completes an attended transfer. No
// tables for held-on-remote-ringing and HW-FAIL.

#include <array>

#include "line/handlers.h"
#include "line/state.h"
#include "line/tables.h"
#include "model/events.h"

namespace {

// The two transfer events part ways here. LUE_TRANSFER is listed with LS_IDLE, since it finishes
// the transfer and the line is done with the call, while LUE_TRANSFER_EX leads to LS_CT_DIAL,
// where a target is still to be dialled. Hook-flash and LUE_RETRIEVE share a handler and lead to
// LS_DIAL.
constexpr std::array<state_op<line>, 12> mode3_connected_state_op_array{{
    {LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_connected_lue_input, LS_CONNECTED},
    {LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END},
    {LUE_HOLD, on_connected_lue_hold, LS_HOLDING},
    {LUE_HOOK_FLASH, on_connected_lue_hook_flash, LS_DIAL},
    {LUE_RETRIEVE, on_connected_lue_hook_flash, LS_DIAL},
    {LUE_TRANSFER, on_mode3_connected_lue_transfer, LS_IDLE},
    {LUE_TRANSFER_EX, on_mode3_connected_lue_transfer_ex, LS_CT_DIAL},
    {LNE_HELD, on_connected_lne_held, LS_HELD},
    {LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED},
    {LUE_LOCAL_CONF, on_connected_lue_local_conf, LS_LOCAL_CONF},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode3_connected_state_op_array));

// The connected state is the sole one with a table of its own; dialling a transfer target and
// waiting for it use the shared LS_CT_DIAL and LS_CT_WAITING tables, so this mode follows any
// change made to those.
constexpr std::array<state_entry<line>, 21> mode3_line_state_entry{{
    {LS_IDLE, idle_state_op_array.data()},
    {LS_IDLE_ERROR, idle_error_state_op_array.data()},
    {LS_DIAL, dial_state_op_array.data()},
    {LS_DIAL_ERROR, dial_error_state_op_array.data()},
    {LS_DIALING, dialing_state_op_array.data()},
    {LS_REMOTE_BUSY, remote_busy_state_op_array.data()},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array.data()},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array.data()},
    {LS_CONNECTED, mode3_connected_state_op_array.data()},
    {LS_CALL_END, call_end_state_op_array.data()},
    {LS_RINGING, ringing_state_op_array.data()},
    {LS_HOLDING, holding_state_op_array.data()},
    {LS_HELD, held_state_op_array.data()},
    {LS_CT_DIAL, ct_dial_state_op_array.data()},
    {LS_CT_WAITING, ct_waiting_state_op_array.data()},
    {LS_LOCAL_RINGING, local_ringing_state_op_array.data()},
    {LS_LOCAL_CONF, local_conf_state_op_array.data()},
    {LS_LOGOUT, logout_state_op_array.data()},
    {LS_RETRIEVING, retrieving_state_op_array.data()},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array.data()},
    {0, nullptr},
}};
static_assert(entry_table_well_formed(mode3_line_state_entry));

} // namespace

// Selecting this handle is what puts the mode 3 transfer rows into effect, as the connected table
// above is private to this file and reachable through no other name.
constexpr line_state_handle_t mode3_line_state_handle{mode3_line_state_entry.data(),
                                                      line_state_changed};
