// Operation mode 4: a hook-flash is signalled to the server. No tables for
// held-on-remote-ringing and HW-FAIL.

#include <array>

#include "line/handlers.h"
#include "line/state.h"
#include "line/tables.h"
#include "model/events.h"

namespace {

// Idle while a call is held: the connected table's LNE_RETRIEVE row leads here. An incoming call
// is listed with LS_CONNECTED and not LS_RINGING, so it joins the line without a ringing phase.
// Off-hook still leads to LS_DIAL, as from plain idle.
constexpr std::array<state_op<line>, 8> mode4_idle_in_held_state_op_array{{
    {LUE_HOOK_ON, on_idle_lue_hook_on, LS_DIAL},
    {LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {LNE_CALL_IN, mode4_on_idle_in_held_lne_call_in, LS_CONNECTED},
    {LNE_LOCAL_RING, on_idle_lne_local_ring, LS_LOCAL_RINGING},
    {LNE_CONNECT, on_idle_lne_connect, LS_IDLE},
    {LUE_LOGOUT, on_idle_lue_logout, LS_LOGOUT},
    {LNE_RETRIEVE, on_idle_lne_retrieve, LS_RETRIEVING},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode4_idle_in_held_state_op_array));

// Hook-flash keeps LS_CONNECTED, because the flash is passed on and the line itself does not
// change state; in the other modes' connected tables it leads to LS_DIAL. There are no rows for
// LUE_TRANSFER, LUE_RETRIEVE or LUE_LOCAL_CONF, so those keys have no handler during a mode 4
// call.
constexpr std::array<state_op<line>, 9> mode4_connected_state_op_array{{
    {LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_connected_lue_input, LS_CONNECTED},
    {LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END},
    {LUE_HOLD, on_connected_lue_hold, LS_HOLDING},
    {LUE_HOOK_FLASH, on_mode4_connected_lue_hook_flash, LS_CONNECTED},
    {LNE_HELD, on_connected_lne_held, LS_HELD},
    {LNE_RETRIEVE, mode4_on_connected_lne_retrieve, LS_IDLE_IN_HELD},
    {LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode4_connected_state_op_array));

// Digits keep the line in LS_REFER, so input can arrive in several events. The remaining rows
// reuse handlers written for the dial, dialing and connected states; a change to one of those must
// therefore hold for a line in LS_REFER too.
constexpr std::array<state_op<line>, 6> mode4_refer_state_op_array{{
    {LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_mode4_refer_lue_input, LS_REFER},
    {LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR},
    {LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY},
    {LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode4_refer_state_op_array));

// LS_IDLE_IN_HELD and LS_REFER have entries here and in no other mode's table, so a handler shared
// between modes must not send a line to either state without knowing that mode 4 is in use.
constexpr std::array<state_entry<line>, 23> mode4_line_state_entry{{
    {LS_IDLE, idle_state_op_array.data()},
    {LS_IDLE_IN_HELD, mode4_idle_in_held_state_op_array.data()},
    {LS_IDLE_ERROR, idle_error_state_op_array.data()},
    {LS_DIAL, dial_state_op_array.data()},
    {LS_REFER, mode4_refer_state_op_array.data()},
    {LS_DIAL_ERROR, dial_error_state_op_array.data()},
    {LS_DIALING, dialing_state_op_array.data()},
    {LS_REMOTE_BUSY, remote_busy_state_op_array.data()},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array.data()},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array.data()},
    {LS_CONNECTED, mode4_connected_state_op_array.data()},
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
static_assert(entry_table_well_formed(mode4_line_state_entry));

} // namespace

constexpr line_state_handle_t mode4_line_state_handle{mode4_line_state_entry.data(),
                                                      line_state_changed};
