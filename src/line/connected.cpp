// Handlers of a connected call: hold, retrieve, call end, transfer dialling
// and the local conference.

#include "line/handlers.h"

#include <ctime>
#include <string>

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

// Hangs up the current call with BYE. When no BYE can be sent the call is
// still ended here, so that the line never keeps a call it has given up.
void line_bye_current(line *l) {
    call *c = l->current_call;
    if (!c) return;
    phone *p = line_phone(l);
    if (phone_bye(p, c) == 0) return;
    LOG("no BYE for the call of line %d: ended without one", l->id);
    (void)phone_close_media(p, c);
    call_destroy(c);
}

void line_release_current(line *l) {
    call *c = l->current_call;
    if (!c) return;
    (void)phone_close_media(line_phone(l), c);
    (void)klist_remove_get(&l->calls, c, klist_ptr_cmp);
    call_destroy(c); // clears current_call
}

namespace {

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
    line_bye_current(l);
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
    line_release_current(l);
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
    line_bye_current(l);
    return 0;
}

// Shortly after a call came back from the remote party's hold.
int on_connected_lne_gen_indication_tone(line *l) {
    (void)line_ui_cmd(l, "tonef5");
    return 0;
}

// The remote party put the call on hold: its media stop, and the user may
// hear music on hold.
int on_connected_lne_held(line *l) {
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    (void)phone_disable_media(line_phone(l), c);
    if (gi_old_ui == UI_DEFAULT && gi_lc_music_on_hold) (void)line_ui_cmd(l, "music");
    return 0;
}

// A pending call came or went, or the call was updated: the call state
// again with the time since it was connected.
int on_connected_lne_refresh(line *l) {
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    const long duration = static_cast<long>(time(nullptr) - c->start_time);
    if (gi_old_ui == UI_DEFAULT)
        (void)line_ui_cmdf(l, "callstate %s,%s,%ld", number.c_str(), name.c_str(), duration);
    else if (gi_old_ui == UI_CCP)
        (void)state_text_printf(l, "number: %s\nname: %s\nduration: %ld", number.c_str(),
                                name.c_str(), duration);
    (void)line_show_pending_call(l);
    (void)report_used_alias_state(l, "USED", number.c_str());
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

// The remote party resumed the call: its media run again.
int on_held_lne_retrieve(line *l) {
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "ss");
    } else if (gi_old_ui == UI_CCP) {
        const std::string number = line_get_user_name(l);
        const std::string name = line_get_display_name(l);
        const unsigned long duration = static_cast<unsigned long>(time(nullptr) - c->start_time);
        (void)state_text_printf(l, "number: %s\nname: %s\nduration: %lu\n", number.c_str(),
                                name.c_str(), duration);
    }
    (void)phone_enable_media(line_phone(l), c);
    return 0;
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
