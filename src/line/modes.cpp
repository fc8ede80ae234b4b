// Handlers that only the operation modes 1 to 5 use.

#include "line/handlers.h"

#include "line/pending.h"

// These refuse their event, so the line keeps its state.

int on_mode1_ct_dial_lue_input(line *) {
    LINE_HANDLER_PENDING();
}

int on_mode2_connected_lue_transfer(line *) {
    LINE_HANDLER_PENDING();
}

int on_mode2_connected_lue_conf(line *) {
    LINE_HANDLER_PENDING();
}

int on_mode2_conf_waiting_lne_success(line *) {
    LINE_HANDLER_PENDING();
}

int on_mode2_conf_waiting_lne_fail(line *) {
    LINE_HANDLER_PENDING();
}

int on_mode2_dialing_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int on_mode2_dial_lue_input(line *) {
    LINE_HANDLER_PENDING();
}

int on_mode3_connected_lue_transfer(line *) {
    LINE_HANDLER_PENDING();
}

int on_mode3_connected_lue_transfer_ex(line *) {
    LINE_HANDLER_PENDING();
}

int mode4_on_idle_in_held_lne_call_in(line *) {
    LINE_HANDLER_PENDING();
}

int on_mode4_connected_lue_hook_flash(line *) {
    LINE_HANDLER_PENDING();
}

int mode4_on_connected_lne_retrieve(line *) {
    LINE_HANDLER_PENDING();
}

int on_mode4_refer_lue_input(line *) {
    LINE_HANDLER_PENDING();
}

int mode5_on_dial_lue_input(line *) {
    LINE_HANDLER_PENDING();
}

int mode5_on_dial_lne_invite_fail(line *) {
    LINE_HANDLER_PENDING();
}

int mode5_on_dialing_lue_blind_transfer(line *) {
    LINE_HANDLER_PENDING();
}

int mode5_on_remote_ringing_lue_blind_transfer(line *) {
    LINE_HANDLER_PENDING();
}

int mode5_on_remote_in_prog_lue_blind_transfer(line *) {
    LINE_HANDLER_PENDING();
}

int mode5_on_ct_dial_lue_input(line *) {
    LINE_HANDLER_PENDING();
}

int mode5_on_ct_waiting_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int mode5_on_holding_lne_retrieve(line *) {
    LINE_HANDLER_PENDING();
}

int mode5_on_holding_lne_refresh(line *) {
    LINE_HANDLER_PENDING();
}

int mode5_on_holding_lne_invite_fail(line *) {
    LINE_HANDLER_PENDING();
}

int mode5_on_holding_lne_remote_busy(line *) {
    LINE_HANDLER_PENDING();
}

int mode5_on_connected_lue_hold(line *) {
    LINE_HANDLER_PENDING();
}

int mode5_on_connected_lue_hook_flash(line *) {
    LINE_HANDLER_PENDING();
}

int mode5_on_connected_lne_remote_busy(line *) {
    LINE_HANDLER_PENDING();
}
