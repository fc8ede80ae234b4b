/*
 * Drives a line through the state machine: it picks the handle for the operation mode, posts
 * events and keeps the timers tied to line states. The timer callbacks feed their event into
 * line_state_post, which chooses the table for the line's present state, runs one step and, if the
 * state moved, cancels the timers the old state leaves behind. The handle in force is one global
 * pointer shared by the lines, so a mode change takes effect at the next posted event.
 */
#include "line/state.h"

#include <array>

#include "model/line.h"
#include "model/phone.h"
#include "ui/ccp.h"

constinit const line_state_handle_t *line_state_handle = &default_line_state_handle;

const line_state_handle_t *line_state_handle_for_mode(int mode) {
    switch (mode) {
    case 1:
        return &mode1_line_state_handle;
    case 2:
        return &mode2_line_state_handle;
    case 3:
        return &mode3_line_state_handle;
    case 4:
        return &mode4_line_state_handle;
    case 5:
        return &mode5_line_state_handle;
    default:
        return &default_line_state_handle;
    }
}

void line_state_select(int mode) {
    line_state_handle = line_state_handle_for_mode(mode);
}

void line_state_changed(line *l, int) {
    (void)line_send_state(l);
}

const line_state_handle_t *line_state_handle_for_state(int state) {
    // The fallback goes by state, not by event: an event missing from a state the mode does list
    // is ignored, even when the default table has a row for it.
    if (state_has_entry(line_state_handle, state)) return line_state_handle;
    return &default_line_state_handle;
}

int line_state_post(line *l, int event) {
    if (l == nullptr) return 0;
    // Saved first because the step overwrites l->state, and a handler that refuses may have
    // changed it too. That is why the states are compared below and the step's result is dropped.
    const int before = l->state;
    (void)state_proc_event(line_state_handle_for_state(before), event, &l->state, l);
    if (l->state != before) line_cancel_state_timers(l, before);
    return 0;
}

int line_hook_on_timer(void *l) {
    return line_state_post(static_cast<line *>(l), LUE_HOOK_ON);
}

int line_hook_off_timer(void *l) {
    return line_state_post(static_cast<line *>(l), LUE_HOOK_OFF);
}

int line_hook_flash_timer(void *l) {
    return line_state_post(static_cast<line *>(l), LUE_HOOK_FLASH);
}

int line_ct_waiting_timeout(void *l) {
    return line_state_post(static_cast<line *>(l), LNE_CT_WT_TIMEOUT);
}

int line_transfer_ex_timer(void *l) {
    return line_state_post(static_cast<line *>(l), LUE_TRANSFER_EX);
}

int line_call_end_timeout_timer(void *l) {
    return line_state_post(static_cast<line *>(l), LNE_LOCAL_TIMEOUT);
}

int lne_caller_drop_call_timer(void *l) {
    return line_state_post(static_cast<line *>(l), LNE_NOANSWER_TIMEOUT);
}

int line_incoming_call_noresponse_timeout(void *l) {
    return line_state_post(static_cast<line *>(l), LNE_LOCAL_TIMEOUT);
}

int line_incoming_call_noanswer_forward(void *l) {
    return line_state_post(static_cast<line *>(l), LNE_NOANSWER_FORWARD);
}

int lne_indication_tone_timer(void *l) {
    // Both callbacks post LNE_LOCAL_TIMEOUT, so a call-end timer still armed would deliver the
    // same event a second time.
    line_timer_reset(static_cast<line *>(l), line_call_end_timeout_timer);
    return line_state_post(static_cast<line *>(l), LNE_LOCAL_TIMEOUT);
}

// --- Line timers ---------------------------------------------------------

int line_timer_set(line *l, int delay_ms, ktimer_fn callback) {
    ktimer *timers = loop_timers(l);
    if (!timers) return -1;
    (void)ktimer_reset(timers, callback, l);
    return ktimer_set(timers, delay_ms, callback, l);
}

void line_timer_reset(line *l, ktimer_fn callback) {
    if (ktimer *timers = loop_timers(l)) (void)ktimer_reset(timers, callback, l);
}

namespace {

// A timer armed on the way into a state and the states it may outlive a
// step in; leaving them all cancels it.
struct state_timer {
    ktimer_fn callback;
    std::array<int, 2> states;
};

// A timer bound to one state names it twice, so the second slot cannot match another state by
// accident.
constexpr std::array<state_timer, 6> state_timers{{
    {line_call_end_timeout_timer, {LS_CALL_END, LS_REMOTE_BUSY}},
    {lne_caller_drop_call_timer, {LS_REMOTE_RINGING, LS_REMOTE_IN_PROG}},
    {lne_indication_tone_timer, {LS_CONNECTED, LS_CONNECTED}},
    {line_incoming_call_noresponse_timeout, {LS_RINGING, LS_RETRIEVING}},
    {line_incoming_call_noanswer_forward, {LS_RINGING, LS_RINGING}},
    // Armed for CT-WAITING (and by operation mode 2 for DIALING).
    {line_ct_waiting_timeout, {LS_CT_WAITING, LS_DIALING}},
}};

constexpr bool in_states(const state_timer &t, int state) {
    return t.states[0] == state || t.states[1] == state;
}

} // namespace

void line_cancel_state_timers(line *l, int old_state) {
    // REMOTE-RINGING to REMOTE-IN-PROG keeps the caller-drop timer, as its row names both;
    // REMOTE-RINGING to CONNECTED cancels it. Hook and transfer-ex timers have no row and outlive
    // a state change.
    for (const state_timer &t : state_timers)
        if (in_states(t, old_state) && !in_states(t, l->state)) line_timer_reset(l, t.callback);
}
