// Handlers of an outgoing call from the INVITE on: ringing, early media,
// answer, refusal, time-out and abandonment.

#include "line/handlers.h"

#include "line/pending.h"

// Not built yet: each refuses its event, so the line keeps its state.

int on_dialing_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int on_dialing_lne_timeout(line *) {
    LINE_HANDLER_PENDING();
}

int on_dialing_lne_remote_busy(line *) {
    LINE_HANDLER_PENDING();
}

int on_dialing_lne_remote_ringing(line *) {
    LINE_HANDLER_PENDING();
}

int on_dialing_lne_remote_in_prog(line *) {
    LINE_HANDLER_PENDING();
}

int on_dialing_lne_remote_answer(line *) {
    LINE_HANDLER_PENDING();
}

int on_dialing_lne_held(line *) {
    LINE_HANDLER_PENDING();
}

int on_dialing_lue_hook_flash(line *) {
    LINE_HANDLER_PENDING();
}

int on_dialing_lue_transfer(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_busy_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_busy_lne_disconnect(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_busy_lne_local_timeout(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_busy_lue_hook_flash(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_busy_lue_transfer(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_ringing_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_ringing_lne_remote_answer(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_ringing_lne_timeout(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_ringing_lne_remote_busy(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_ringing_lue_hook_flash(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_ringing_lue_transfer(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_ringing_lne_remote_in_prog(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_ringing_lue_held(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_in_prog_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_in_prog_lne_remote_answer(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_in_prog_lne_timeout(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_in_prog_lne_remote_busy(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_in_prog_lue_hook_flash(line *) {
    LINE_HANDLER_PENDING();
}

int on_remote_in_prog_lue_transfer(line *) {
    LINE_HANDLER_PENDING();
}
