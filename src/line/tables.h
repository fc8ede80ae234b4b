// The op arrays of the default line tables, which the operation modes share,
// and the compile-time checks every table file runs on its rows.
#pragma once

#include <array>
#include <cstddef>

#include "line/handlers.h"
#include "line/state.h"
#include "model/events.h"

// Default op arrays (tables_default.cpp); each size counts the end row.
extern const std::array<state_op<line>, 12> idle_state_op_array;
extern const std::array<state_op<line>, 9> idle_error_state_op_array;
extern const std::array<state_op<line>, 3> hw_fail_state_op_array;
extern const std::array<state_op<line>, 2> logout_state_op_array;
extern const std::array<state_op<line>, 11> dial_state_op_array;
extern const std::array<state_op<line>, 4> dial_error_state_op_array;
extern const std::array<state_op<line>, 10> dialing_state_op_array;
extern const std::array<state_op<line>, 7> remote_busy_state_op_array;
extern const std::array<state_op<line>, 10> remote_ringing_state_op_array;
extern const std::array<state_op<line>, 9> remote_in_prog_state_op_array;
extern const std::array<state_op<line>, 20> connected_state_op_array;
extern const std::array<state_op<line>, 9> holding_state_op_array;
extern const std::array<state_op<line>, 5> held_state_op_array;
extern const std::array<state_op<line>, 4> held_on_dialing_state_op_array;
extern const std::array<state_op<line>, 4> held_on_remote_ringing_state_op_array;
extern const std::array<state_op<line>, 7> call_end_state_op_array;
extern const std::array<state_op<line>, 7> ringing_state_op_array;
extern const std::array<state_op<line>, 5> retrieving_state_op_array;
extern const std::array<state_op<line>, 4> ct_dial_state_op_array;
extern const std::array<state_op<line>, 3> ct_waiting_state_op_array;
extern const std::array<state_op<line>, 3> local_ringing_state_op_array;
extern const std::array<state_op<line>, 4> local_conf_state_op_array;

// Every row but the last has a known event and a known next state, and no
// event is listed twice (only the first row could ever run); the last row
// ends the array. (Handler addresses are not compared here: with the
// sanitizers the compiler no longer treats a function's address as
// non-null in constant expressions; the structural test walks them.)
template <std::size_t N>
consteval bool op_array_well_formed(const std::array<state_op<line>, N> &ops) {
    if (N == 0 || ops[N - 1].handler != nullptr) return false;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        if (!line_event_valid(ops[i].event) || !line_state_valid(ops[i].next_state)) return false;
        for (std::size_t k = 0; k < i; ++k)
            if (ops[k].event == ops[i].event) return false;
    }
    return true;
}

// Every row but the last names a known state, once; the last row ends the
// table.
template <std::size_t N>
consteval bool entry_table_well_formed(const std::array<state_entry<line>, N> &entry) {
    if (N == 0 || entry[N - 1].ops != nullptr) return false;
    for (std::size_t i = 0; i + 1 < N; ++i) {
        if (!line_state_valid(entry[i].state)) return false;
        for (std::size_t k = 0; k < i; ++k)
            if (entry[k].state == entry[i].state) return false;
    }
    return true;
}
