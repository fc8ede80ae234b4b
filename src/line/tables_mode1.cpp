// Operation mode 1: a transfer is made blind as soon as its target is
// dialled. No tables for CT-WAITING, LOGOUT, held-on-remote-ringing, HW-FAIL.

#include <array>

#include "line/handlers.h"
#include "line/state.h"
#include "line/tables.h"
#include "model/events.h"

namespace {

// In this mode a digit handled in LS_CT_DIAL is listed with LS_IDLE, so no waiting state follows
// the dialled target; that is why the entry table below has no LS_CT_WAITING row. Pressing
// transfer again is listed with LS_CONNECTED, back to the call.
constexpr std::array<state_op<line>, 4> mode1_ct_dial_state_op_array{{
    {LUE_HOOK_OFF, on_ct_dial_lue_hook_off, LS_IDLE},
    {LUE_INPUT, on_mode1_ct_dial_lue_input, LS_IDLE},
    {LUE_TRANSFER, on_ct_dial_lue_transfer, LS_CONNECTED},
    {0, nullptr, 0},
}};
static_assert(op_array_well_formed(mode1_ct_dial_state_op_array));

// LS_CT_DIAL is the one state with a table of its own here; the other rows point at shared tables,
// so editing one of those changes other modes too. The array's length is lost through data(),
// which leaves the zero row as the end mark.
constexpr std::array<state_entry<line>, 19> mode1_line_state_entry{{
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
    {LS_HOLDING, holding_state_op_array.data()},
    {LS_HELD, held_state_op_array.data()},
    {LS_RETRIEVING, retrieving_state_op_array.data()},
    {LS_HELD_ON_DIALING, held_on_dialing_state_op_array.data()},
    {LS_LOCAL_RINGING, local_ringing_state_op_array.data()},
    {LS_LOCAL_CONF, local_conf_state_op_array.data()},
    {LS_CT_DIAL, mode1_ct_dial_state_op_array.data()},
    {0, nullptr},
}};
static_assert(entry_table_well_formed(mode1_line_state_entry));

} // namespace

// Stays outside the unnamed namespace so other files can name it; a constexpr object also needs an
// earlier extern declaration for that.
constexpr line_state_handle_t mode1_line_state_handle{mode1_line_state_entry.data(),
                                                      line_state_changed};
