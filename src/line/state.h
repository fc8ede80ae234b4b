// The table-driven state machine engine, the line state handles of the six
// operation modes, and posting events to a line.
//
// A machine is constant data: an entry table of (state, op array) rows ended
// by a row whose op array is NULL; each op array a list of (event, handler,
// next state) rows ended by a row whose handler is NULL (event 0 is a real
// event, so it cannot end a list). The lines and the transfer sessions run
// on the same engine with tables of their own object type.
#pragma once

#include "model/events.h"
#include "runtime/ktimer.h"

struct line;

// Runs on the machine's object; 0 accepts the row's transition, anything
// else refuses it and the state stays as the handler left it.
template <typename T> using state_handler_fn = int (*)(T *obj);

template <typename T> struct state_op {
    int event = 0;
    state_handler_fn<T> handler = nullptr; // NULL ends the op array
    int next_state = 0;
};

template <typename T> struct state_entry {
    int state = 0;
    const state_op<T> *ops = nullptr; // NULL ends the entry table
};

template <typename T> struct state_handle {
    const state_entry<T> *entry = nullptr;
    void (*change)(T *obj, int new_state) = nullptr; // after every accepted step, or NULL
};

// One step: the first op row for event in the first entry row of *state
// that lists it (entry rows of the same state are searched in order). The
// handler runs; when it returns 0 the row's next state is written to *state
// (over whatever the handler wrote there) and the change callback runs, even
// when the state did not change. 0 when a transition happened; -1 when the
// event is not listed (ignored, nothing logged) or the handler refused.
template <typename T>
int state_proc_event(const state_handle<T> *handle, int event, int *state, T *obj) {
    if (handle == nullptr || handle->entry == nullptr || state == nullptr) return -1;
    for (const state_entry<T> *e = handle->entry; e->ops != nullptr; ++e) {
        if (e->state != *state) continue;
        for (const state_op<T> *op = e->ops; op->handler != nullptr; ++op) {
            if (op->event != event) continue;
            if (op->handler(obj) != 0) return -1;
            *state = op->next_state;
            if (handle->change != nullptr) handle->change(obj, *state);
            return 0;
        }
    }
    return -1;
}

// Whether the machine's entry table has a row for state.
template <typename T> bool state_has_entry(const state_handle<T> *handle, int state) {
    if (handle == nullptr || handle->entry == nullptr) return false;
    for (const state_entry<T> *e = handle->entry; e->ops != nullptr; ++e)
        if (e->state == state) return true;
    return false;
}

// The line machines

using line_state_handle_t = state_handle<line>;

extern const line_state_handle_t default_line_state_handle;
extern const line_state_handle_t mode1_line_state_handle;
extern const line_state_handle_t mode2_line_state_handle;
extern const line_state_handle_t mode3_line_state_handle;
extern const line_state_handle_t mode4_line_state_handle;
extern const line_state_handle_t mode5_line_state_handle;

// The handle in force for every line; default_line_state_handle until
// line_state_select picks a mode.
extern const line_state_handle_t *line_state_handle;

// The handle of an operation mode: 1..5 that mode's, anything else the
// default one.
const line_state_handle_t *line_state_handle_for_mode(int mode);
// Makes the mode's handle the one in force (the "mode" command-line option).
void line_state_select(int mode);

// The change callback of every line handle: reports the accepted step to
// the line's UI (line_send_state, the CCP STATE message).
void line_state_changed(line *l, int new_state);

// The handle whose table runs a line in state: the one in force, or the
// default one when the mode in force has no table for that state (a state
// that the shared tables lead to, such as HW-FAIL, would otherwise keep the
// line dead for good).
const line_state_handle_t *line_state_handle_for_state(int state);

// Posts one event to the line with the handle for its state; always 0 (an
// ignored or refused event is not an error of the poster). This is the
// line_change_state of the daemon's upcall_ops. When the step leaves a state,
// the line timers that state armed are cancelled (line_cancel_state_timers).
int line_state_post(line *l, int event);

// One-shot timer callbacks that post one event to their line (argument)
// after the current step; each returns 0.
int line_hook_on_timer(void *l);                    // LUE_HOOK_ON
int line_hook_off_timer(void *l);                   // LUE_HOOK_OFF
int line_hook_flash_timer(void *l);                 // LUE_HOOK_FLASH
int line_ct_waiting_timeout(void *l);               // LNE_CT_WT_TIMEOUT
int line_transfer_ex_timer(void *l);                // LUE_TRANSFER_EX (operation mode 3)
int line_call_end_timeout_timer(void *l);           // LNE_LOCAL_TIMEOUT
int lne_caller_drop_call_timer(void *l);            // LNE_NOANSWER_TIMEOUT
int line_incoming_call_noresponse_timeout(void *l); // LNE_LOCAL_TIMEOUT
int line_incoming_call_noanswer_forward(void *l);   // LNE_NOANSWER_FORWARD
// Cancels line_call_end_timeout_timer, then posts LNE_LOCAL_TIMEOUT (the
// indication tone of a call taken back from the remote party's hold).
int lne_indication_tone_timer(void *l);

// Line timers live on the timer list of the line's phone and are known by
// (callback, line). Arms one, cancelling an earlier one of the same callback
// first, so a line never holds two; -1 when the line has no timer list.
int line_timer_set(line *l, int delay_ms, ktimer_fn callback);
// Cancels the line's timer of that callback, if armed.
void line_timer_reset(line *l, ktimer_fn callback);
// Cancels the timers that belong to old_state when the line is no longer
// in it (or in a state that shares them): the call-end timer of CALL-END
// and REMOTE-BUSY, the caller-drop timer of REMOTE-RINGING and
// REMOTE-IN-PROG, the indication-tone timer of CONNECTED, the no-response
// timer of RINGING and RETRIEVING, the forward-on-no-answer timer of
// RINGING, the transfer-waiting timer of CT-WAITING (and of DIALING in
// operation mode 2). A timer left armed would reach whatever the line does
// next, a later call included.
void line_cancel_state_timers(line *l, int old_state);
