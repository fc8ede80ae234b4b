// Handlers of a connected call: hold, retrieve, call end, transfer dialling
// and the local conference.

#include "line/handlers.h"

#include "line/pending.h"
#include "line/session.h"
#include "line/state.h"
#include "media/media.h"
#include "model/call.h"
#include "model/line.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "sip/actions.h"
#include "ui/ccp.h"
#include "ui/uitrans.h"

namespace {

// Hangs up the current call with BYE. When no BYE can be sent the call is
// still ended here, so that the line never keeps a call it has given up.
void hang_up_current(line *l) {
    call *c = l->current_call;
    if (!c) return;
    phone *p = line_phone(l);
    if (phone_bye(p, c) == 0) return;
    LOG("no BYE for the call of line %d: ended without one", l->id);
    (void)phone_close_media(p, c);
    call_destroy(c);
}

// The remote party ended the call: its media closed and the call destroyed.
void release_current(line *l) {
    call *c = l->current_call;
    if (!c) return;
    (void)phone_close_media(line_phone(l), c);
    (void)klist_remove_get(&l->calls, c, klist_ptr_cmp);
    call_destroy(c); // clears current_call
}

// The user hung up on an established call (CONNECTED, HELD).
void user_hang_up(line *l) {
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
        line_record_call(l, l->current_call);
    } else if (gi_old_ui == UI_CCP) {
        line_record_call(l, l->current_call);
        (void)line_show_pending_call(l);
    }
    // A call that a transfer session follows is ended by the session.
    if (ct_session_hang_up_first_call(l) == 0) return;
    hang_up_current(l);
}

// The remote party hung up (CONNECTED, HELD): busy tone and the record.
void remote_hang_up(line *l, int call_end_ms) {
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "bz");
        (void)line_ui_cmd(l, "display CALL END");
        line_record_call(l, l->current_call);
    } else if (gi_old_ui == UI_CCP) {
        line_record_call(l, l->current_call);
    } else if (gi_old_ui == UI_OLD_WORDS) {
        (void)line_ui_cmd(l, "REASON CALLEND");
        (void)line_ui_cmd(l, "hu");
    }
    if (call_end_ms != 0) (void)line_timer_set(l, call_end_ms, line_call_end_timeout_timer);
    release_current(l);
}

} // namespace

// --- CONNECTED ------------------------------------------------------------------

// Hang-up.
int on_connected_lue_hook_off(line *l) {
    if (l->transfer_mode == 1 && l->calls.count > 0) {
        // The attended transfer comes with the transfer sessions; until
        // then the consultation call just ends and the held call stays.
        LOG("attended transfer not available: the call is ended");
        l->transfer_mode = 0;
    }
    user_hang_up(l);
    l->flash_hold = 0;
    return 0;
}

// A digit during the call goes out as DTMF.
int on_connected_lue_input(line *l) {
    l->dialed_number = l->digits.value_or("");
    (void)phone_dtmf(line_phone(l), l);
    return 0;
}

// The remote party hung up: busy tone until the handset is put down, or
// until auto-idle.
int on_connected_lne_call_end(line *l) {
    remote_hang_up(l, gi_auto_idle);
    l->flash_hold = 0;
    return 0;
}

// A re-INVITE of this call failed, or the remote party's resume did.
int on_connected_retrieve_fail(line *l) {
    if (l->current_call) (void)phone_close_media(line_phone(l), l->current_call);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "display CALL END");
        line_record_call(l, l->current_call);
        (void)line_ui_cmd(l, "bz");
    } else if (gi_old_ui == UI_CCP) {
        line_record_call(l, l->current_call);
    } else if (gi_old_ui == UI_OLD_WORDS) {
        (void)line_ui_cmd(l, "REASON CALLEND");
        (void)line_ui_cmd(l, "hu");
    }
    l->flash_hold = 0;
    hang_up_current(l);
    return 0;
}

// Shortly after a call came back from the remote party's hold.
int on_connected_lne_gen_indication_tone(line *l) {
    (void)line_ui_cmd(l, "tonef5");
    return 0;
}

// These refuse their event, so the line keeps its state.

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

// --- HELD (the remote party holds the call) -------------------------------------

int on_held_lue_hook_off(line *l) {
    user_hang_up(l);
    return 0;
}

int on_held_lne_call_end(line *l) {
    remote_hang_up(l, 30000);
    return 0;
}

int on_held_lue_hook_flash(line *l) {
    return hang_up_and_relift(l);
}

int on_held_lne_retrieve(line *) {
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

// --- CALL-END -------------------------------------------------------------------

int on_call_end_lne_local_timeout(line *l) {
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
    } else if (gi_old_ui == UI_CCP) {
        (void)line_show_pending_call(l);
    }
    return 0;
}

int on_call_end_lue_hook_off(line *l) {
    line_timer_reset(l, line_call_end_timeout_timer);
    line_timer_reset(l, line_incoming_call_noresponse_timeout);
    line_timer_reset(l, line_incoming_call_noanswer_forward);
    line_timer_reset(l, lne_caller_drop_call_timer);
    return on_call_end_lne_local_timeout(l);
}

int on_call_end_lne_disconnect(line *) {
    return 0;
}

// Hook-flash after the call ended: a pending call is taken back, else dial
// tone again.
int on_call_end_lue_hook_flash(line *l) {
    if (on_dial_lue_hold(l) == 0) return 0;
    (void)hang_up_and_relift(l);
    return -1;
}

int on_call_end_lue_retrieve(line *l) {
    return on_dial_lue_hold(l);
}

int on_call_end_lne_retrieve(line *l) {
    return on_dial_lne_retrieve(l);
}
