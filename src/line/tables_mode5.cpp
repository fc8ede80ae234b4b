// Operation mode 5: restricted hold with an unattended-transfer hint. No
// tables for the held-on-dialing, held-on-remote-ringing and HW-FAIL states.

#include <array>

#include "line/handlers.h"
#include "line/state.h"
#include "line/tables.h"
#include "model/events.h"

namespace {

// LNE_INVITE_FAIL leads back to LS_CONNECTED: the dial state can be entered from a call, and a
// failed request returns the line to it. There is no LUE_RETRIEVE row, so hold and hook-flash are
// the keys that go back to the call.
constexpr std::array<state_op<line>, 10> mode5_dial_state_op_array{{
    {LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE},
    {LUE_INPUT, mode5_on_dial_lue_input, LS_DIALING},
    {LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR},
    {LUE_HOLD, on_dial_lue_hold, LS_CONNECTED},
    {LUE_HOOK_FLASH, on_dial_lue_hook_flash, LS_CONNECTED},
    {LUE_TRANSFER, on_dial_lue_transfer, LS_CT_DIAL},
    {LNE_REFRESH, on_dial_lne_refresh, LS_DIAL},
    {LNE_RETRIEVE, on_dial_lne_retrieve, LS_CONNECTED},
    {LNE_INVITE_FAIL, mode5_on_dial_lne_invite_fail, LS_CONNECTED},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode5_dial_state_op_array));

// LUE_TRANSFER and LUE_BLIND_TRANSFER differ in where they leave the line: the first returns to
// LS_CONNECTED, the second lets go of the call and ends in LS_IDLE. The same pair is repeated in
// the two tables below, so the keys behave alike however far the outgoing call has got.
constexpr std::array<state_op<line>, 10> mode5_dialing_state_op_array{{
    {LUE_HOOK_OFF, on_dialing_lue_hook_off, LS_IDLE},
    {LNE_TIMEOUT, on_dialing_lne_timeout, LS_CALL_END},
    {LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY},
    {LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING},
    {LNE_REMOTE_IN_PROG, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG},
    {LNE_REMOTE_ANSWER, on_dialing_lne_remote_answer, LS_CONNECTED},
    {LUE_HOOK_FLASH, on_dialing_lue_hook_flash, LS_DIALING},
    {LUE_TRANSFER, on_dialing_lue_transfer, LS_CONNECTED},
    {LUE_BLIND_TRANSFER, mode5_on_dialing_lue_blind_transfer, LS_IDLE},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode5_dialing_state_op_array));

// Follows the dialing table but drops the rows for progress already made, LNE_REMOTE_RINGING and
// LNE_REMOTE_IN_PROG. The blind-transfer row is what sets it apart for this mode.
constexpr std::array<state_op<line>, 8> mode5_remote_ringing_state_op_array{{
    {LUE_HOOK_OFF, on_remote_ringing_lue_hook_off, LS_IDLE},
    {LNE_REMOTE_ANSWER, on_remote_ringing_lne_remote_answer, LS_CONNECTED},
    {LNE_TIMEOUT, on_remote_ringing_lne_timeout, LS_CALL_END},
    {LNE_REMOTE_BUSY, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY},
    {LUE_HOOK_FLASH, on_remote_ringing_lue_hook_flash, LS_REMOTE_RINGING},
    {LUE_TRANSFER, on_remote_ringing_lue_transfer, LS_CONNECTED},
    {LUE_BLIND_TRANSFER, mode5_on_remote_ringing_lue_blind_transfer, LS_IDLE},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode5_remote_ringing_state_op_array));

// Row for row the same events and states as the remote-ringing table, apart from hook-flash, which
// stays in LS_REMOTE_IN_PROG. The handlers are separate functions, so a change in one table
// usually needs its counterpart here.
constexpr std::array<state_op<line>, 8> mode5_remote_in_prog_state_op_array{{
    {LUE_HOOK_OFF, on_remote_in_prog_lue_hook_off, LS_IDLE},
    {LNE_REMOTE_ANSWER, on_remote_in_prog_lne_remote_answer, LS_CONNECTED},
    {LNE_TIMEOUT, on_remote_in_prog_lne_timeout, LS_CALL_END},
    {LNE_REMOTE_BUSY, on_remote_in_prog_lne_remote_busy, LS_REMOTE_BUSY},
    {LUE_HOOK_FLASH, on_remote_in_prog_lue_hook_flash, LS_REMOTE_IN_PROG},
    {LUE_TRANSFER, on_remote_in_prog_lue_transfer, LS_CONNECTED},
    {LUE_BLIND_TRANSFER, mode5_on_remote_in_prog_lue_blind_transfer, LS_IDLE},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode5_remote_in_prog_state_op_array));

// A dialled target is listed with LS_CT_WAITING, where mode 1 goes straight to LS_IDLE; the line
// thus stays with the transfer until the target responds or the user lets go.
constexpr std::array<state_op<line>, 4> mode5_ct_dial_state_op_array{{
    {LUE_HOOK_OFF, on_ct_dial_lue_hook_off, LS_IDLE},
    {LUE_INPUT, mode5_on_ct_dial_lue_input, LS_CT_WAITING},
    {LUE_TRANSFER, on_ct_dial_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode5_ct_dial_state_op_array));

// Hook-off, blind transfer and hold share one handler and end in LS_IDLE, so any of these three
// keys lets go of the waiting transfer. Ringing at the target keeps the line waiting, an answer
// leads to LS_CONNECTED and a busy target to LS_REMOTE_BUSY. The remote events reuse dialing and
// remote-ringing handlers, which must cope with a line in LS_CT_WAITING.
constexpr std::array<state_op<line>, 7> mode5_ct_waiting_state_op_array{{
    {LUE_HOOK_OFF, mode5_on_ct_waiting_lue_hook_off, LS_IDLE},
    {LUE_BLIND_TRANSFER, mode5_on_ct_waiting_lue_hook_off, LS_IDLE},
    {LUE_HOLD, mode5_on_ct_waiting_lue_hook_off, LS_IDLE},
    {LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_CT_WAITING},
    {LNE_REMOTE_ANSWER, on_remote_ringing_lne_remote_answer, LS_CONNECTED},
    {LNE_REMOTE_BUSY, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode5_ct_waiting_state_op_array));

// A second press of hold returns to LS_CONNECTED, and so does LNE_INVITE_FAIL, since a hold
// request that failed leaves the call as it was. LNE_REFRESH is listed with LS_CALL_END here,
// whereas the connected table keeps the call on that event, so the two rows must not be merged.
constexpr std::array<state_op<line>, 10> mode5_holding_state_op_array{{
    {LUE_HOLD, on_holding_lue_hold, LS_CONNECTED},
    {LNE_HELD, on_holding_lne_held, LS_HELD},
    {LUE_HOOK_OFF, on_holding_lue_hook_off, LS_IDLE},
    {LUE_HOOK_FLASH, on_holding_lue_hook_flash, LS_DIAL},
    {LNE_RETRIEVE, mode5_on_holding_lne_retrieve, LS_CONNECTED},
    {LNE_CALL_END, on_holding_lne_call_end, LS_CALL_END},
    {LNE_REFRESH, mode5_on_holding_lne_refresh, LS_CALL_END},
    {LNE_INVITE_FAIL, mode5_on_holding_lne_invite_fail, LS_CONNECTED},
    {LNE_REMOTE_BUSY, mode5_on_holding_lne_remote_busy, LS_REMOTE_BUSY},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode5_holding_state_op_array));

// Hold and hook-flash go through handlers of this mode, which is where its limits on holding can
// be applied before the listed state. LNE_LOCAL_TIMEOUT keeps LS_CONNECTED and runs the
// indication-tone handler, so a local timeout is heard and does not end the call.
constexpr std::array<state_op<line>, 12> mode5_connected_state_op_array{{
    {LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_connected_lue_input, LS_CONNECTED},
    {LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END},
    {LUE_HOLD, mode5_on_connected_lue_hold, LS_HOLDING},
    {LUE_HOOK_FLASH, mode5_on_connected_lue_hook_flash, LS_DIAL},
    {LUE_TRANSFER, on_connected_lue_transfer, LS_CT_DIAL},
    {LNE_HELD, on_connected_lne_held, LS_HELD},
    {LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED},
    {LUE_LOCAL_CONF, on_connected_lue_local_conf, LS_LOCAL_CONF},
    {LNE_LOCAL_TIMEOUT, on_connected_lne_gen_indication_tone, LS_CONNECTED},
    {LNE_REMOTE_BUSY, mode5_on_connected_lne_remote_busy, LS_REMOTE_BUSY},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode5_connected_state_op_array));

// Eight states have tables of their own: dial, dialing, remote ringing, remote in progress,
// connected, holding and the two transfer states. The remaining eleven rows are shared, so a
// change there reaches other modes.
constexpr std::array<state_entry<line>, 20> mode5_line_state_entry{{
    {LS_IDLE, idle_state_op_array.data()},
    {LS_IDLE_ERROR, idle_error_state_op_array.data()},
    {LS_DIAL, mode5_dial_state_op_array.data()},
    {LS_DIAL_ERROR, dial_error_state_op_array.data()},
    {LS_DIALING, mode5_dialing_state_op_array.data()},
    {LS_REMOTE_BUSY, remote_busy_state_op_array.data()},
    {LS_REMOTE_RINGING, mode5_remote_ringing_state_op_array.data()},
    {LS_REMOTE_IN_PROG, mode5_remote_in_prog_state_op_array.data()},
    {LS_CONNECTED, mode5_connected_state_op_array.data()},
    {LS_CALL_END, call_end_state_op_array.data()},
    {LS_RINGING, ringing_state_op_array.data()},
    {LS_RETRIEVING, retrieving_state_op_array.data()},
    {LS_HOLDING, mode5_holding_state_op_array.data()},
    {LS_HELD, held_state_op_array.data()},
    {LS_CT_DIAL, mode5_ct_dial_state_op_array.data()},
    {LS_CT_WAITING, mode5_ct_waiting_state_op_array.data()},
    {LS_LOCAL_RINGING, local_ringing_state_op_array.data()},
    {LS_LOCAL_CONF, local_conf_state_op_array.data()},
    {LS_LOGOUT, logout_state_op_array.data()},
    {0, nullptr},
}};
// Evaluated by the compiler, so an entry table that breaks the expected form stops the build
// instead of misleading the state machine at run time.
static_assert(entry_table_well_formed(mode5_line_state_entry));

} // namespace

// The handle is constant and carries no data of any line, so lines working in this mode can share
// it.
constexpr line_state_handle_t mode5_line_state_handle{mode5_line_state_entry.data(),
                                                      line_state_changed};
