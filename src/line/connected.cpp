// Handlers of a connected call: hold, retrieve, call end, transfer dialling
// and the local conference.

#include "line/handlers.h"

#include "line/pending.h"

// Not built yet: each refuses its event, so the line keeps its state.

int on_call_end_lue_retrieve(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_lue_input(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_lne_call_end(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_retrieve_fail(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_lue_hold(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_lue_hook_flash(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_lue_transfer(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_lne_held(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_lne_refresh(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_lue_local_conf(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_lne_gen_indication_tone(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_lue_t38(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_dispatching_keep_hold(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_dispatching_keep_reject(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_dispatching_keep_wait(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_dispatching_drop_answer(line *) {
    LINE_HANDLER_PENDING();
}

int on_connected_dispatching_hold_answer(line *) {
    LINE_HANDLER_PENDING();
}

int on_holding_lue_hold(line *) {
    LINE_HANDLER_PENDING();
}

int on_holding_lne_held(line *) {
    LINE_HANDLER_PENDING();
}

int on_holding_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int on_holding_lue_hook_flash(line *) {
    LINE_HANDLER_PENDING();
}

int on_holding_lne_call_end(line *) {
    LINE_HANDLER_PENDING();
}

int on_holding_lne_refresh(line *) {
    LINE_HANDLER_PENDING();
}

int on_holding_lne_retrieve(line *) {
    LINE_HANDLER_PENDING();
}

int on_holding_lue_input(line *) {
    LINE_HANDLER_PENDING();
}

int on_held_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int on_held_lne_retrieve(line *) {
    LINE_HANDLER_PENDING();
}

int on_held_lne_call_end(line *) {
    LINE_HANDLER_PENDING();
}

int on_held_lue_hook_flash(line *) {
    LINE_HANDLER_PENDING();
}

int on_call_end_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int on_call_end_lne_disconnect(line *) {
    LINE_HANDLER_PENDING();
}

int on_call_end_lne_local_timeout(line *) {
    LINE_HANDLER_PENDING();
}

int on_call_end_lue_hook_flash(line *) {
    LINE_HANDLER_PENDING();
}

int on_call_end_lne_retrieve(line *) {
    LINE_HANDLER_PENDING();
}

int on_ct_dial_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int on_ct_dial_lue_input(line *) {
    LINE_HANDLER_PENDING();
}

int on_ct_dial_lue_transfer(line *) {
    LINE_HANDLER_PENDING();
}

int on_ct_waiting_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int on_ct_waiting_lne_ct_wt_timeout(line *) {
    LINE_HANDLER_PENDING();
}

int on_local_conf_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int on_local_conf_lne_call_end(line *) {
    LINE_HANDLER_PENDING();
}

int on_local_conf_lne_refresh(line *) {
    LINE_HANDLER_PENDING();
}
