// Handlers of incoming calls: ringing, answering, pending calls, taking back
// a call the remote party held, and ringing back after a failed transfer.

#include "line/handlers.h"

#include "line/pending.h"

// These refuse their event, so the line keeps its state.

int on_idle_lne_call_in(line *) {
    LINE_HANDLER_PENDING();
}

int on_dial_lne_call_in(line *) {
    LINE_HANDLER_PENDING();
}

int on_ringing_lue_hook_on(line *) {
    LINE_HANDLER_PENDING();
}

int on_ringing_lne_call_end(line *) {
    LINE_HANDLER_PENDING();
}

int on_ringing_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int on_ringing_lue_dnd(line *) {
    LINE_HANDLER_PENDING();
}

int on_ringing_noresponse_timeout(line *) {
    LINE_HANDLER_PENDING();
}

int on_ringing_noanswer_forward(line *) {
    LINE_HANDLER_PENDING();
}

int on_retrieving_lue_hook_on(line *) {
    LINE_HANDLER_PENDING();
}

int on_retrieving_lne_call_end(line *) {
    LINE_HANDLER_PENDING();
}

int on_retrieving_lue_hook_off(line *) {
    LINE_HANDLER_PENDING();
}

int on_retrieving_noresponse_timeout(line *) {
    LINE_HANDLER_PENDING();
}

int on_local_ringing_lue_hook_on(line *) {
    LINE_HANDLER_PENDING();
}

int on_local_ringing_lne_call_end(line *) {
    LINE_HANDLER_PENDING();
}
