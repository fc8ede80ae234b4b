// Handlers that only the operation modes 1 to 5 use: the blind transfer as
// soon as the target is dialled (1), transfer and conference by REFER (2),
// the transfer key that completes an attended transfer (3), the hook-flash
// signalled to the server (4), and the restricted hold with the
// unattended-transfer hint (5).
//
// A mode handler may find the line without the call its state needs (a
// call that could not be placed, a call the far end ended meanwhile): no
// call action or media operation is applied to a missing call.

#include "line/handlers.h"

#include <cstring>
#include <ctime>
#include <string>

#include <osip2/osip_dialog.h>

#include "line/state.h"
#include "media/media.h"
#include "model/call.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "sip/actions.h"
#include "ui/ccp.h"
#include "ui/uitrans.h"

namespace {

// The digits the UI delivered, with the "#" rule, as the dialled number.
std::string &take_dialled_number(line *l) {
    std::string number = l->digits.value_or("");
    line_cut_at_pound(number);
    l->dialed_number = number;
    return *l->dialed_number;
}

// Places a call to the dialled number. On failure the user hears why, as
// when dialling in the default tables, and -1 comes back: the caller
// refuses its event, so the line does not wait in DIALING for a call that
// does not exist.
int place_dialled_call(line *l) {
    std::string &number = *l->dialed_number;
    const int placed = phone_invite(line_phone(l), l, number.data());
    number.resize(std::strlen(number.c_str())); // the placing may shorten it in place
    if (placed >= 0) return 0;
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmdf(l, "display %s", placed == -2 ? "NOT REGISTERED" : "LINE ERROR");
        (void)line_ui_cmd(l, "bz");
    }
    return -1;
}

// Gives up the line's outgoing attempt: CANCEL, which closes its media and
// destroys the call; a call that cannot get its CANCEL is ended all the
// same.
void cancel_current(line *l) {
    call *c = l->current_call;
    if (!c) return;
    phone *p = line_phone(l);
    if (phone_cancel(p, c) == 0) return;
    LOG("no CANCEL for the call of line %d: ended without one", l->id);
    (void)phone_close_media(p, c);
    call_destroy(c);
}

// Hangs up a call that is off every list of the line (a popped pending
// call); one that cannot get its BYE is ended all the same.
void bye_call(line *l, call *c) {
    phone *p = line_phone(l);
    if (phone_bye(p, c) == 0) return;
    LOG("no BYE for a call of line %d: ended without one", l->id);
    (void)phone_close_media(p, c);
    call_destroy(c);
}

// The current call goes on hold at the tail of the pending calls.
void hold_current(line *l) {
    call *c = l->current_call;
    c->pending_state = 2;
    (void)klist_push_back(&l->calls, c);
    l->current_call = nullptr;
}

// The target of an attended transfer: the number typed as the target,
// which digits sent during the consultation call do not change, else the
// dialled number.
std::string attended_target(line *l) {
    return l->transfer_target ? *l->transfer_target : l->dialed_number.value_or("");
}

// The transfer key while talking to the consultation party (modes 2 to 4):
// the held call at the head of the pending calls is asked to call the
// target in place of the current call. Refused (-1) without a held call or
// a current call, and when no REFER was sent: then the calls stay as they
// were.
int attended_transfer(line *l) {
    call *consulted = l->current_call;
    if (!consulted || l->calls.count == 0) return -1;
    auto *held = static_cast<call *>(klist_pop(&l->calls));
    const std::string replaces = call_replaces_text(consulted);
    if (line_refer_call(l, held, attended_target(l), replaces.empty() ? nullptr : replaces.c_str(),
                        consulted) != 0) {
        (void)klist_push(&l->calls, held);
        return -1;
    }
    if (gi_old_ui == UI_DEFAULT) (void)line_ui_cmd(l, "idle");
    (void)line_show_pending_call(l);
    l->current_call = nullptr; // the transfer session ends it
    l->transfer_mode = 0;
    l->transfer_target.reset();
    return 0;
}

// Refused hold or hook-flash in mode 5: one call may be pending at most, so
// that a waiting call is never answered by a flash and nothing is held
// twice.
bool pending_limit_reached(line *l) {
    if (l->calls.count + 1 < gi_max_pending_call) return false;
    LOG("disable retrieve");
    return true;
}

} // namespace

// --- Mode 1: blind transfer as soon as the target is dialled ---------------------

// The target (taken as dialled, no "#" cut) gets the held call at once.
int on_mode1_ct_dial_lue_input(line *l) {
    l->dialed_number = l->digits.value_or("");
    return on_ct_waiting_lue_hook_off(l);
}

// --- Mode 2: transfer and conference by REFER -------------------------------------

// A number dialled. With a held call it is the target of a transfer: the
// user hangs up within two seconds for a blind one, or the consultation
// call is placed when the CT-waiting timer runs out. Otherwise a plain call.
int on_mode2_dial_lue_input(line *l) {
    std::string &number = take_dialled_number(l);
    if (l->calls.count > 0) {
        // Kept apart from the dialled number, which digits sent during the
        // consultation call replace.
        l->transfer_target = number;
        if (gi_old_ui == UI_DEFAULT) {
            (void)line_ui_cmd(l, "ss");
            (void)line_ui_cmd(l, "display HANGUP FOR BLNDXFR");
        } else if (gi_old_ui == UI_CCP) {
            (void)state_text_printf(l, "message: HANGUP FOR BLIND TRANSFER\n");
        }
        (void)line_timer_set(l, 2000, line_ct_waiting_timeout);
        return 0;
    }
    l->transfer_target.reset();
    if (place_dialled_call(l) != 0) return -1;
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmdf(l, "display CONNECTING %.108s", number.c_str());
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "number: %.118s\n", number.c_str());
    }
    return 0;
}

// Hang-up while dialling. With a held call this is the blind transfer: the
// consultation call on its way is cancelled and the held call referred to
// the dialled number.
int on_mode2_dialing_lue_hook_off(line *l) {
    if (l->calls.count > 0) {
        auto *held = static_cast<call *>(klist_pop(&l->calls));
        cancel_current(l);
        if (line_refer_call(l, held, l->dialed_number.value_or(""), nullptr, nullptr) != 0)
            (void)klist_push(&l->calls, held); // not handed over: held, first again
        else
            (void)line_show_pending_call(l);
        l->transfer_target.reset();
        return 0;
    }
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
        line_record_attempt(l);
    } else if (gi_old_ui == UI_CCP) {
        line_record_attempt(l);
        (void)line_show_pending_call(l);
    }
    cancel_current(l);
    return 0;
}

// The transfer key while talking to the consultation party: the attended
// transfer at once.
int on_mode2_connected_lue_transfer(line *l) {
    return attended_transfer(l);
}

// ":conf": the current party is asked by REFER to join a conference
// ("conf_" and the local user of the held call's dialog), replacing the
// held call's dialog.
int on_mode2_connected_lue_conf(line *l) {
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    auto *held = static_cast<call *>(klist_first(&l->calls));
    const osip_dialog_t *d = held ? held->dialog : nullptr;
    if (!d || !d->local_uri || !d->local_uri->url || !d->local_uri->url->username) {
        LOG("line %d: no held call with a dialog to join", l->id);
        return -1;
    }
    std::string target = std::string("conf_") + d->local_uri->url->username;
    const std::string replaces = call_replaces_text(held);
    if (phone_refer(line_phone(l), c, target.data(), replaces.empty() ? nullptr : replaces.c_str(),
                    nullptr) != 0) {
        LOG("refer error!");
        return -1;
    }
    l->transfer_mode = 2;
    return 0;
}

// CONF-WAITING: the answer to the conference REFER changes nothing.
int on_mode2_conf_waiting_lne_success(line *) {
    return 0;
}

int on_mode2_conf_waiting_lne_fail(line *) {
    return 0;
}

// --- Mode 3: the transfer key completes an attended transfer -----------------------

// The first press (no held call) starts a transfer the default way on the
// next pass of the main loop; the press after the target answered hands
// the held call over.
int on_mode3_connected_lue_transfer(line *l) {
    if (l->calls.count == 0) {
        (void)line_timer_set(l, 0, line_transfer_ex_timer);
        return -1;
    }
    return attended_transfer(l);
}

int on_mode3_connected_lue_transfer_ex(line *l) {
    return on_connected_lue_transfer(l);
}

// --- Mode 4: hook-flash signalled to the server ------------------------------------

// The flash goes to the server as INFO; the server decides what it does.
int on_mode4_connected_lue_hook_flash(line *l) {
    if (!l->current_call) return line_back_to_idle(l);
    l->flash_hold = 1;
    return phone_flashhook(line_phone(l), l);
}

// The call came back (a transfer this side received was answered). With
// a transfer being set up it is handed over to the held call; otherwise it
// ends, and the line waits in IDLE-IN-HELD.
int mode4_on_connected_lne_retrieve(line *l) {
    if (!l->current_call) return line_back_to_idle(l);
    if (l->transfer_mode == 1 && l->calls.count > 0) return attended_transfer(l);
    return phone_bye(line_phone(l), l->current_call);
}

// A call arriving in IDLE-IN-HELD is answered at once, without ringing.
int mode4_on_idle_in_held_lne_call_in(line *l) {
    call *c = l->current_call;
    if (!c) return -1;
    l->flash_hold = 0;
    c->start_time = time(nullptr);
    return phone_connect(line_phone(l), l);
}

// REFER (which no transition of the tables enters): the number dialled
// there is the target to which the current call is referred, through the
// phone's proxy, and the phone shows that the transfer request went. The
// line stays in REFER until the server ends the call.
int on_mode4_refer_lue_input(line *l) {
    std::string &number = take_dialled_number(l);
    phone *p = line_phone(l);
    if (!l->current_call || !p) {
        LOG("line %d: no call to refer", l->id);
        return -1;
    }
    const char *host = p->proxy && !p->proxy->empty() ? p->proxy->c_str() : nullptr;
    std::string target = number;
    if (phone_refer(p, l->current_call, target.data(), nullptr, host) != 0) {
        LOG("refer error!");
        return -1;
    }
    if (gi_old_ui == UI_DEFAULT) (void)line_ui_cmd(l, "display REFERING");
    return 0;
}

// --- Mode 5: restricted hold, unattended-transfer hint -------------------------------

int mode5_on_dial_lue_input(line *l) {
    std::string &number = take_dialled_number(l);
    if (place_dialled_call(l) != 0) return -1;
    if (l->calls.count > 0) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmd(l, "display PRESS 'Esc' FOR UNATTENDED TRANSFER");
    } else if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmdf(l, "display CONNECTING %.108s", number.c_str());
    } else if (gi_old_ui == UI_CCP) {
        (void)line_ui_cmd(l, "CONNECTING\nreason: call\n");
    }
    return 0;
}

// Hang-up (or ":btransfer", ":hold") while the second call is set up: both
// calls are ended by this side, no REFER is sent.
int mode5_on_ct_waiting_lue_hook_off(line *l) {
    if (l->calls.count > 0) {
        auto *held = static_cast<call *>(klist_pop(&l->calls));
        bye_call(l, held);
        cancel_current(l);
        if (gi_old_ui == UI_DEFAULT) {
            (void)line_ui_cmd(l, "idle");
            (void)line_show_pending_call(l);
        } else if (gi_old_ui == UI_CCP) {
            (void)line_show_pending_call(l);
        }
        l->transfer_mode = 0;
        l->transfer_target.reset();
        return 0;
    }
    // The party is read before the attempt goes.
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    cancel_current(l);
    (void)line_ui_cmd(l, "ss");
    (void)line_ui_cmd(l, "idle");
    (void)line_show_pending_call(l);
    (void)line_ui_cmd(l, build_cdr_1(l, "O", number.c_str(), name.c_str(), 0, 0));
    l->transfer_mode = 0;
    return 0;
}

int mode5_on_dialing_lue_blind_transfer(line *l) {
    return mode5_on_ct_waiting_lue_hook_off(l);
}

int mode5_on_remote_ringing_lue_blind_transfer(line *l) {
    return mode5_on_ct_waiting_lue_hook_off(l);
}

int mode5_on_remote_in_prog_lue_blind_transfer(line *l) {
    return mode5_on_ct_waiting_lue_hook_off(l);
}

// The transfer target: the consultation call is placed at once, and the
// user is told that hanging up ends both calls.
int mode5_on_ct_dial_lue_input(line *l) {
    std::string &number = take_dialled_number(l);
    l->transfer_target = number;
    if (on_ct_waiting_lne_ct_wt_timeout(l) != 0) return -1; // stays in CT-DIAL, busy tone
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmd(l, "display HANGUP FOR BLNDXFR");
    } else if (gi_old_ui == UI_CCP) {
        (void)line_ui_cmd(l, "TRANSFERING\nmessage: HANGUP FOR BLIND TRANSFER\n");
    }
    return 0;
}

// Hook-flash: the call is held and the user gets dial tone, unless a call
// is pending already.
int mode5_on_connected_lue_hook_flash(line *l) {
    if (!l->current_call) return line_back_to_idle(l);
    if (pending_limit_reached(l)) return -1;
    if (phone_reinvite(line_phone(l), l, REINVITE_HOLD) != 0) return -1;
    hold_current(l);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "LED:ON");
        (void)line_ui_cmd(l, "dial");
        (void)line_ui_cmd(l, "dl");
    } else if (gi_old_ui == UI_CCP) {
        (void)line_ui_cmd(l, "DIAL\nreason: hold\n");
    }
    l->flash_hold = 1;
    return 0;
}

// ":hold", with the same limit as the hook-flash.
int mode5_on_connected_lue_hold(line *l) {
    if (!l->current_call) return line_back_to_idle(l);
    if (pending_limit_reached(l)) return -1;
    if (phone_reinvite(line_phone(l), l, REINVITE_HOLD) != 0) return -1;
    hold_current(l);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "LED:ON");
        (void)line_ui_cmd(l, "display HOLDING");
        (void)line_ui_cmd(l, "ss");
    } else if (gi_old_ui == UI_CCP) {
        (void)line_ui_cmd(l, "IDLE\nreason: hold\n");
    }
    return 0;
}

int mode5_on_connected_lne_remote_busy(line *l) {
    return on_dialing_lne_remote_busy(l);
}

int mode5_on_holding_lne_remote_busy(line *l) {
    return on_dialing_lne_remote_busy(l);
}

int lne_invite_fail(line *l, int state) {
    auto *c = static_cast<call *>(klist_pop(&l->calls));
    if (!c) {
        l->state = state;
        LOG("Cann't find pending call");
        return -1;
    }
    l->current_call = c;
    (void)phone_enable_media(line_phone(l), c);
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    if (gi_old_ui == UI_DEFAULT)
        (void)line_ui_cmdf(l, "callstate %s,%s,%ld", number.c_str(), name.c_str(),
                           static_cast<long>(time(nullptr) - c->start_time));
    (void)report_used_alias_state(l, "USED", number.c_str());
    return 0;
}

// The hold re-INVITE was refused with 488: the remote party was never
// held, and the call is the line's again with its media on.
int mode5_on_dial_lne_invite_fail(line *l) {
    return lne_invite_fail(l, LS_DIAL);
}

int mode5_on_holding_lne_invite_fail(line *l) {
    return lne_invite_fail(l, LS_HOLDING);
}

// The remote party re-INVITEd the held call with an active stream (the
// SIP side made it current); its media stay as the SIP side set them.
int mode5_on_holding_lne_retrieve(line *l) {
    call *c = l->current_call;
    if (!c) return -1;
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    const long duration = static_cast<long>(time(nullptr) - c->start_time);
    (void)line_ui_cmd(l, "ss");
    if (gi_old_ui == UI_DEFAULT)
        (void)line_ui_cmdf(l, "callstate %s,%s,%ld", number.c_str(), name.c_str(), duration);
    else if (gi_old_ui == UI_CCP)
        (void)line_ui_cmdf(l, "CONNECTED\nreason: retrieve\nnumber: %s\nname: %s\nduration: %lu\n",
                           number.c_str(), name.c_str(), static_cast<unsigned long>(duration));
    (void)report_used_alias_state(l, "USED", number.c_str());
    return 0;
}

// The remote party hung up a held call (the SIP side names it in
// released_call and leaves it on the pending calls). Any other refresh only
// updates the indication.
int mode5_on_holding_lne_refresh(line *l) {
    call *c = l->released_call;
    if (!c || !klist_search_ex(&l->calls, c, klist_ptr_cmp)) {
        (void)line_show_pending_call(l);
        return -1;
    }
    l->released_call = nullptr;
    (void)klist_remove_get(&l->calls, c, klist_ptr_cmp);
    // The record names the released call's party.
    if (!l->current_call) l->current_call = c;
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "bz");
        (void)line_ui_cmd(l, "display CALL END");
        line_record_call(l, c);
    } else if (gi_old_ui == UI_CCP) {
        c->end_time = time(nullptr);
        const std::string number = call_get_user_name(c);
        const std::string name = call_get_display_name(c);
        const bool incoming = c->dialog && c->dialog->type == CALLEE;
        const unsigned long start = static_cast<unsigned long>(c->start_time);
        const unsigned long duration =
            start != 0 ? static_cast<unsigned long>(c->end_time - c->start_time) : 0;
        (void)line_ui_cmd(l, "CALLEND\n");
        (void)line_ui_cmdf(l,
                           "CDR\ndirection: %s\nnumber: %s\nname: %s\nstart: %lu\nduration: %lu\n",
                           incoming ? "IN" : "OUT", number.c_str(), name.c_str(), start, duration);
    } else if (gi_old_ui == UI_OLD_WORDS) {
        (void)line_ui_cmd(l, "REASON CALLEND");
        (void)line_ui_cmd(l, "hu");
    }
    (void)line_timer_set(l, 30000, line_call_end_timeout_timer);
    (void)phone_close_media(line_phone(l), c);
    call_destroy(c);
    if (l->current_call == c) l->current_call = nullptr;
    l->flash_hold = 0;
    return 0;
}
