// The line tables of the default operation mode: every op array that the
// modes share, and the default entry table and handle.

#include <array>

#include "line/handlers.h"
#include "line/state.h"
#include "line/tables.h"
#include "model/events.h"

// In these tables LUE_HOOK_ON starts or answers a call and LUE_HOOK_OFF ends one, whatever the
// names suggest. The next state is written only when the handler returns 0. LNE_REFRESH and
// LNE_CONNECT stay in IDLE, yet an accepted step still reports the state to the UI.
constexpr std::array<state_op<line>, 12> idle_state_op_array{{
    {LUE_HOOK_ON, on_idle_lue_hook_on, LS_DIAL},
    {LNE_DISCONNECT, on_idle_lne_disconnect, LS_IDLE_ERROR},
    {LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING},
    {LNE_REFRESH, on_idle_lne_refresh, LS_IDLE},
    {LNE_LOCAL_RING, on_idle_lne_local_ring, LS_LOCAL_RINGING},
    {LNE_CONNECT, on_idle_lne_connect, LS_IDLE},
    {LUE_LOGOUT, on_idle_lue_logout, LS_LOGOUT},
    {LNE_RETRIEVE, on_idle_lne_retrieve, LS_RETRIEVING},
    {LUE_RETRIEVE, on_idle_lue_retrieve, LS_CONNECTED},
    {LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAIL},
    {LNE_HW_FAIL, on_hw_fail, LS_HW_FAIL},
    {0, nullptr, 0},
}};
// The size is 11 events plus the end row, and it also stands in the extern declaration in
// tables.h. A new row means raising both, or the build fails.
static_assert(op_array_well_formed(idle_state_op_array));

// An incoming call still rings here, through the same handler as in IDLE. LNE_AUTH, LNE_REAUTH and
// LNE_ERRID leave the line in IDLE-ERROR; it takes LNE_CONNECT to bring it back to IDLE.
constexpr std::array<state_op<line>, 9> idle_error_state_op_array{{
    {LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_DIAL_ERROR},
    {LNE_CONNECT, on_idle_error_lne_connect, LS_IDLE},
    {LNE_CALL_IN, on_idle_lne_call_in, LS_RINGING},
    {LNE_AUTH, on_idle_error_lne_auth, LS_IDLE_ERROR},
    {LNE_REAUTH, on_idle_error_lne_reauth, LS_IDLE_ERROR},
    {LNE_ERRID, on_idle_error_lne_errid, LS_IDLE_ERROR},
    {LNE_REGISTRY_FAIL, on_registry_fail, LS_REGISTRY_FAIL},
    {LNE_HW_FAIL, on_hw_fail, LS_HW_FAIL},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(idle_error_state_op_array));

// on_hw_fail also serves the way out: LNE_HW_OK runs the same handler that IDLE runs for
// LNE_HW_FAIL, and only the row's next state tells the two apart. The handler must therefore suit
// both directions.
constexpr std::array<state_op<line>, 3> hw_fail_state_op_array{{
    {LUE_HOOK_ON, on_idle_error_lue_hook_on, LS_DIAL_ERROR},
    {LNE_HW_OK, on_hw_fail, LS_IDLE},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(hw_fail_state_op_array));

// LUE_LOGIN is the one way out, so an incoming call is ignored while logged out. Login leads to
// IDLE-ERROR, not IDLE; a later LNE_CONNECT completes the return to IDLE.
constexpr std::array<state_op<line>, 2> logout_state_op_array{{
    {LUE_LOGIN, on_logout_lue_login, LS_IDLE_ERROR},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(logout_state_op_array));

// DIAL can be reached from CONNECTED or HOLDING by a hook flash, so LUE_HOLD, LUE_HOOK_FLASH and
// LUE_RETRIEVE lead back to CONNECTED. A handler with no call to return to has to refuse, or the
// line would show CONNECTED without one.
constexpr std::array<state_op<line>, 11> dial_state_op_array{{
    {LUE_HOOK_OFF, on_dial_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_dial_lue_input, LS_DIALING},
    {LNE_DISCONNECT, on_dial_lne_disconnect, LS_DIAL_ERROR},
    {LUE_HOLD, on_dial_lue_hold, LS_CONNECTED},
    {LUE_HOOK_FLASH, on_dial_lue_hook_flash, LS_CONNECTED},
    {LUE_RETRIEVE, on_dial_lue_hook_flash, LS_CONNECTED},
    {LUE_TRANSFER, on_dial_lue_transfer, LS_CT_DIAL},
    {LNE_REFRESH, on_dial_lne_refresh, LS_DIAL},
    {LNE_RETRIEVE, on_dial_lne_retrieve, LS_CONNECTED},
    {LNE_CALL_IN, on_dial_lne_call_in, LS_RINGING},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(dial_state_op_array));

// Input runs the same handler as in DIAL, so dialling can still be tried from the error state.
// Hanging up leads to IDLE-ERROR, which keeps the error visible until LNE_CONNECT arrives.
constexpr std::array<state_op<line>, 4> dial_error_state_op_array{{
    {LUE_INPUT, on_dial_lue_input, LS_DIALING},
    {LUE_HOOK_OFF, on_dial_error_lue_hook_off, LS_IDLE_ERROR},
    {LNE_CONNECT, on_dial_error_lne_connect, LS_DIAL},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(dial_error_state_op_array));

// There is no LUE_INPUT row, so further input is ignored once the line is in DIALING. A hold by
// the remote party gets its own state, HELD-ON-DIALING, because the call has not been answered
// yet.
constexpr std::array<state_op<line>, 10> dialing_state_op_array{{
    {LUE_HOOK_OFF, on_dialing_lue_hook_off, LS_IDLE},
    {LNE_TIMEOUT, on_dialing_lne_timeout, LS_CALL_END},
    {LNE_REMOTE_BUSY, on_dialing_lne_remote_busy, LS_REMOTE_BUSY},
    {LNE_REMOTE_RINGING, on_dialing_lne_remote_ringing, LS_REMOTE_RINGING},
    {LNE_REMOTE_IN_PROG, on_dialing_lne_remote_in_prog, LS_REMOTE_IN_PROG},
    {LNE_REMOTE_ANSWER, on_dialing_lne_remote_answer, LS_CONNECTED},
    {LNE_HELD, on_dialing_lne_held, LS_HELD_ON_DIALING},
    {LUE_HOOK_FLASH, on_dialing_lue_hook_flash, LS_DIALING},
    {LUE_TRANSFER, on_dialing_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(dialing_state_op_array));

// LNE_LOCAL_TIMEOUT comes from the call-end timer, which this state shares with CALL-END, and
// takes the line to IDLE without the user hanging up. LUE_RETRIEVE borrows the handler of
// CALL-END, so a change there acts here too.
constexpr std::array<state_op<line>, 7> remote_busy_state_op_array{{
    {LUE_HOOK_OFF, on_remote_busy_lue_hook_off, LS_IDLE},
    {LNE_DISCONNECT, on_remote_busy_lne_disconnect, LS_DIAL_ERROR},
    {LNE_LOCAL_TIMEOUT, on_remote_busy_lne_local_timeout, LS_IDLE},
    {LUE_HOOK_FLASH, on_remote_busy_lue_hook_flash, LS_REMOTE_BUSY},
    {LUE_TRANSFER, on_remote_busy_lue_transfer, LS_CONNECTED},
    {LUE_RETRIEVE, on_call_end_lue_retrieve, LS_CONNECTED},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(remote_busy_state_op_array));

// LNE_NOANSWER_TIMEOUT is posted by the caller-drop timer and is handled exactly like LNE_TIMEOUT.
// Moving on to REMOTE-IN-PROG does not restart the wait, because that state shares the timer.
constexpr std::array<state_op<line>, 10> remote_ringing_state_op_array{{
    {LUE_HOOK_OFF, on_remote_ringing_lue_hook_off, LS_IDLE},
    {LNE_REMOTE_ANSWER, on_remote_ringing_lne_remote_answer, LS_CONNECTED},
    {LNE_TIMEOUT, on_remote_ringing_lne_timeout, LS_CALL_END},
    {LNE_NOANSWER_TIMEOUT, on_remote_ringing_lne_timeout, LS_CALL_END},
    {LNE_REMOTE_BUSY, on_remote_ringing_lne_remote_busy, LS_REMOTE_BUSY},
    {LUE_HOOK_FLASH, on_remote_ringing_lue_hook_flash, LS_REMOTE_RINGING},
    {LUE_TRANSFER, on_remote_ringing_lue_transfer, LS_CONNECTED},
    {LNE_REMOTE_IN_PROG, on_remote_ringing_lne_remote_in_prog, LS_REMOTE_IN_PROG},
    {LNE_HELD, on_remote_ringing_lue_held, LS_HELD_ON_REMOTE_RINGING},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(remote_ringing_state_op_array));

// Input goes to the handler of CONNECTED, so that handler must also work before the call is
// answered. LNE_REMOTE_RINGING has no row: a late ringing report does not take the line back to
// REMOTE-RINGING.
constexpr std::array<state_op<line>, 9> remote_in_prog_state_op_array{{
    {LUE_HOOK_OFF, on_remote_in_prog_lue_hook_off, LS_IDLE},
    {LNE_REMOTE_ANSWER, on_remote_in_prog_lne_remote_answer, LS_CONNECTED},
    {LNE_TIMEOUT, on_remote_in_prog_lne_timeout, LS_CALL_END},
    {LNE_NOANSWER_TIMEOUT, on_remote_in_prog_lne_timeout, LS_CALL_END},
    {LNE_REMOTE_BUSY, on_remote_in_prog_lne_remote_busy, LS_REMOTE_BUSY},
    {LUE_HOOK_FLASH, on_remote_in_prog_lue_hook_flash, LS_REMOTE_IN_PROG},
    {LUE_INPUT, on_connected_lue_input, LS_REMOTE_IN_PROG},
    {LUE_TRANSFER, on_remote_in_prog_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(remote_in_prog_state_op_array));

// LNE_LOCAL_TIMEOUT, posted here by the indication-tone timer, keeps the line in CONNECTED. As the
// state does not change, line_state_post cancels no timers after that step, nor after input or the
// dispatch events. LNE_RETRIEVE_FAIL and LNE_REINVITE_FAIL share one handler, and both end in
// CALL-END.
constexpr std::array<state_op<line>, 20> connected_state_op_array{{
    {LUE_HOOK_OFF, on_connected_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_connected_lue_input, LS_CONNECTED},
    {LNE_CALL_END, on_connected_lne_call_end, LS_CALL_END},
    {LNE_RETRIEVE_FAIL, on_connected_retrieve_fail, LS_CALL_END},
    {LUE_HOLD, on_connected_lue_hold, LS_HOLDING},
    {LUE_HOOK_FLASH, on_connected_lue_hook_flash, LS_DIAL},
    {LUE_RETRIEVE, on_connected_lue_hook_flash, LS_DIAL},
    {LUE_TRANSFER, on_connected_lue_transfer, LS_CT_DIAL},
    {LNE_HELD, on_connected_lne_held, LS_HELD},
    {LNE_REFRESH, on_connected_lne_refresh, LS_CONNECTED},
    {LUE_LOCAL_CONF, on_connected_lue_local_conf, LS_LOCAL_CONF},
    {LNE_LOCAL_TIMEOUT, on_connected_lne_gen_indication_tone, LS_CONNECTED},
    {LUE_T38, on_connected_lue_t38, LS_CONNECTED},
    {LNE_REINVITE_FAIL, on_connected_retrieve_fail, LS_CALL_END},
    {LUE_DISPATCH_KEEP_HOLD, on_connected_dispatching_keep_hold, LS_CONNECTED},
    {LUE_DISPATCH_KEEP_REJECT, on_connected_dispatching_keep_reject, LS_CONNECTED},
    {LUE_DISPATCH_KEEP_WAIT, on_connected_dispatching_keep_wait, LS_CONNECTED},
    {LUE_DISPATCH_DROP_ANSWER, on_connected_dispatching_drop_answer, LS_CONNECTED},
    {LUE_DISPATCH_HOLD_ANSWER, on_connected_dispatching_hold_answer, LS_CONNECTED},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(connected_state_op_array));

// LUE_HOLD works as a toggle: CONNECTED to HOLDING on the first, back to CONNECTED on the second.
// Input leads straight to DIALING. An accepted LNE_REFRESH ends in CALL-END, whereas in CONNECTED
// the same event keeps the state.
constexpr std::array<state_op<line>, 9> holding_state_op_array{{
    {LUE_HOLD, on_holding_lue_hold, LS_CONNECTED},
    {LNE_HELD, on_holding_lne_held, LS_HELD},
    {LUE_HOOK_OFF, on_holding_lue_hook_off, LS_IDLE},
    {LUE_HOOK_FLASH, on_holding_lue_hook_flash, LS_DIAL},
    {LNE_CALL_END, on_holding_lne_call_end, LS_CALL_END},
    {LNE_REFRESH, on_holding_lne_refresh, LS_CALL_END},
    {LNE_RETRIEVE, on_holding_lne_retrieve, LS_CONNECTED},
    {LUE_INPUT, on_holding_lue_input, LS_DIALING},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(holding_state_op_array));

// The remote party holds the call, so it is LNE_RETRIEVE that returns the line to CONNECTED;
// LUE_HOLD and LUE_INPUT are not listed and do nothing. A hook flash leaves the line in HELD.
constexpr std::array<state_op<line>, 5> held_state_op_array{{
    {LUE_HOOK_OFF, on_held_lue_hook_off, LS_IDLE},
    {LNE_RETRIEVE, on_held_lne_retrieve, LS_CONNECTED},
    {LNE_CALL_END, on_held_lne_call_end, LS_CALL_END},
    {LUE_HOOK_FLASH, on_held_lue_hook_flash, LS_HELD},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(held_state_op_array));

// The call was held before it was answered, so LNE_RETRIEVE runs the answer handler of DIALING
// instead of the retrieve handler of HELD. Hanging up and the end of the call are handled as in
// HELD.
constexpr std::array<state_op<line>, 4> held_on_dialing_state_op_array{{
    {LUE_HOOK_OFF, on_held_lue_hook_off, LS_IDLE},
    {LNE_RETRIEVE, on_dialing_lne_remote_answer, LS_CONNECTED},
    {LNE_CALL_END, on_held_lne_call_end, LS_CALL_END},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(held_on_dialing_state_op_array));

// The rows equal those of HELD-ON-DIALING, including the answer handler of DIALING, not that of
// REMOTE-RINGING. A change meant for both states has to be made in both arrays.
constexpr std::array<state_op<line>, 4> held_on_remote_ringing_state_op_array{{
    {LUE_HOOK_OFF, on_held_lue_hook_off, LS_IDLE},
    {LNE_RETRIEVE, on_dialing_lne_remote_answer, LS_CONNECTED},
    {LNE_CALL_END, on_held_lne_call_end, LS_CALL_END},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(held_on_remote_ringing_state_op_array));

// The call-end timer posts LNE_LOCAL_TIMEOUT, which returns the line to IDLE if the user does
// nothing. Three events lead to CONNECTED; their handlers must refuse when there is no call to go
// back to, since a 0 writes CONNECTED regardless.
constexpr std::array<state_op<line>, 7> call_end_state_op_array{{
    {LUE_HOOK_OFF, on_call_end_lue_hook_off, LS_IDLE},
    {LNE_DISCONNECT, on_call_end_lne_disconnect, LS_DIAL_ERROR},
    {LNE_LOCAL_TIMEOUT, on_call_end_lne_local_timeout, LS_IDLE},
    {LUE_HOOK_FLASH, on_call_end_lue_hook_flash, LS_CONNECTED},
    {LUE_RETRIEVE, on_call_end_lue_retrieve, LS_CONNECTED},
    {LNE_RETRIEVE, on_call_end_lne_retrieve, LS_CONNECTED},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(call_end_state_op_array));

// Two timers may run here: the no-response one posts LNE_LOCAL_TIMEOUT, the forward one
// LNE_NOANSWER_FORWARD. Whichever comes first leads to IDLE when accepted, and leaving RINGING
// cancels the other, so the call is not both dropped and forwarded.
constexpr std::array<state_op<line>, 7> ringing_state_op_array{{
    {LUE_HOOK_ON, on_ringing_lue_hook_on, LS_CONNECTED},
    {LNE_CALL_END, on_ringing_lne_call_end, LS_IDLE},
    {LUE_HOOK_OFF, on_ringing_lue_hook_off, LS_IDLE},
    {LUE_DND, on_ringing_lue_dnd, LS_IDLE},
    {LNE_LOCAL_TIMEOUT, on_ringing_noresponse_timeout, LS_IDLE},
    {LNE_NOANSWER_FORWARD, on_ringing_noanswer_forward, LS_IDLE},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(ringing_state_op_array));

// Reached from IDLE by LNE_RETRIEVE, and run much like RINGING with the same no-response timer. It
// has no rows for LUE_DND and LNE_NOANSWER_FORWARD, so those are ignored here.
constexpr std::array<state_op<line>, 5> retrieving_state_op_array{{
    {LUE_HOOK_ON, on_retrieving_lue_hook_on, LS_CONNECTED},
    {LNE_CALL_END, on_retrieving_lne_call_end, LS_IDLE},
    {LUE_HOOK_OFF, on_retrieving_lue_hook_off, LS_IDLE},
    {LNE_LOCAL_TIMEOUT, on_retrieving_noresponse_timeout, LS_IDLE},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(retrieving_state_op_array));

// LUE_TRANSFER leads here from DIAL or CONNECTED, and a second LUE_TRANSFER leads on to CONNECTED.
// Input moves to CT-WAITING, not directly to DIALING.
constexpr std::array<state_op<line>, 4> ct_dial_state_op_array{{
    {LUE_HOOK_OFF, on_ct_dial_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_ct_dial_lue_input, LS_CT_WAITING},
    {LUE_TRANSFER, on_ct_dial_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(ct_dial_state_op_array));

// Input is ignored during this wait. When line_ct_waiting_timeout fires, its event moves the line
// to DIALING; hanging up first leads to IDLE, and the state change cancels the timer.
constexpr std::array<state_op<line>, 3> ct_waiting_state_op_array{{
    {LUE_HOOK_OFF, on_ct_waiting_lue_hook_off, LS_IDLE},
    {LNE_CT_WT_TIMEOUT, on_ct_waiting_lne_ct_wt_timeout, LS_DIALING},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(ct_waiting_state_op_array));

// LUE_HOOK_OFF has no row, so hanging up does nothing here, unlike in RINGING.
constexpr std::array<state_op<line>, 3> local_ringing_state_op_array{{
    {LUE_HOOK_ON, on_local_ringing_lue_hook_on, LS_CONNECTED},
    {LNE_CALL_END, on_local_ringing_lne_call_end, LS_IDLE},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(local_ringing_state_op_array));

// An accepted LNE_CALL_END leads to CONNECTED rather than CALL-END: the end of a call in a
// conference does not end the line's activity. Hanging up leads to IDLE.
constexpr std::array<state_op<line>, 4> local_conf_state_op_array{{
    {LUE_HOOK_OFF, on_local_conf_lue_hook_off, LS_IDLE},
    {LNE_CALL_END, on_local_conf_lne_call_end, LS_CONNECTED},
    {LNE_REFRESH, on_local_conf_lne_refresh, LS_CONNECTED},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(local_conf_state_op_array));

// The 22 states plus the end row, which the engine knows by its NULL ops, not by its state 0.
// Modes fall back to this table for states they do not list, so removing a row can leave their
// lines deaf in that state as well.
constexpr std::array<state_entry<line>, 23> default_line_state_entry{{
    {LS_IDLE, idle_state_op_array.data()},
    {LS_IDLE_ERROR, idle_error_state_op_array.data()},
    {LS_DIAL, dial_state_op_array.data()},
    {LS_DIAL_ERROR, dial_error_state_op_array.data()},
    {LS_DIALING, dialing_state_op_array.data()},
    {LS_REMOTE_BUSY, remote_busy_state_op_array.data()},
    {LS_REMOTE_RINGING, remote_ringing_state_op_array.data()},
    {LS_REMOTE_IN_PROG, remote_in_prog_state_op_array.data()},
    {LS_CONNECTED, connected_state_op_array.data()},
    {LS_CALL_END, call_end_state_op_array.data()},
    {LS_RINGING, ringing_state_op_array.data()},
    {LS_RETRIEVING, retrieving_state_op_array.data()},
    {LS_HOLDING, holding_state_op_array.data()},
    {LS_HELD, held_state_op_array.data()},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array.data()},
    {LS_HELD_ON_REMOTE_RINGING, held_on_remote_ringing_state_op_array.data()},
    {LS_CT_DIAL, ct_dial_state_op_array.data()},
    {LS_CT_WAITING, ct_waiting_state_op_array.data()},
    {LS_LOCAL_RINGING, local_ringing_state_op_array.data()},
    {LS_LOCAL_CONF, local_conf_state_op_array.data()},
    {LS_LOGOUT, logout_state_op_array.data()},
    {LS_HW_FAIL, hw_fail_state_op_array.data()},
    {0, nullptr},
}};
// Checks that each state is known and listed once. The engine would search a repeated state's rows
// in order, so a duplicate would compile unnoticed without this.
static_assert(entry_table_well_formed(default_line_state_entry));

// The change callback runs after an accepted step but before line_state_post cancels the old
// state's timers.
constexpr line_state_handle_t default_line_state_handle{default_line_state_entry.data(),
                                                        line_state_changed};
