// Handlers while this side holds a call (HOLDING), while the user dials
// the target of a transfer and chooses between a blind and an attended one
// (CT-DIAL, CT-WAITING), and of the local three-party conference
// (LOCAL-CONF).
#include "line/handlers.h"

#include <cstring>
#include <ctime>
#include <string>

#include "line/state.h"
#include "media/media.h"
#include "model/call.h"
#include "model/events.h"
#include "model/line.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "sip/actions.h"
#include "ui/ccp.h"
#include "ui/uitrans.h"

namespace {

// Seconds since the call was connected.
long seconds_since_start(const call *c) {
    return static_cast<long>(time(nullptr) - c->start_time);
}

// "callstate <number>,,<seconds>" of a call left alone after a conference.
void send_conference_state(line *l, call *c) {
    const std::string number = call_get_user_name(c);
    (void)line_ui_cmdf(l, "callstate %s,,%ld", number.c_str(), seconds_since_start(c));
}

// The call record of the current call, ended now, and its BYE.
void end_current_with_record(line *l) {
    line_record_call(l, l->current_call);
    line_bye_current(l);
}

} // namespace

// --- HOLDING ----------------------------------------------------------------------

// ":hold" again: the held call (the tail of the pending calls) is resumed.
int on_holding_lue_hold(line *l) {
    if (gi_old_ui == UI_OLD_WORDS) return -1;
    auto *c = static_cast<call *>(klist_pop_back(&l->calls));
    if (!c) return -1;
    // On failure the call is back at the head of the pending calls.
    return resume_pending_call(l, c);
}

// The SIP side made the call of the remote party's hold re-INVITE current.
int on_holding_lne_held(line *l) {
    return on_connected_lne_held(l);
}

// Hang-up: the held call stays held and the pending indication shows it.
int on_holding_lue_hook_off(line *l) {
    return on_dial_lue_hook_off(l);
}

// Hook-flash: dial tone for a second call.
int on_holding_lue_hook_flash(line *l) {
    if (gi_old_ui == UI_OLD_WORDS) return -1;
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "dial");
        (void)line_ui_cmd(l, "dl");
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "reason: hold\n");
    }
    return 0;
}

int on_holding_lne_call_end(line *l) {
    return on_connected_lne_call_end(l);
}

// The remote party hung up a held call. The SIP side names the call whose
// BYE arrived in released_call and leaves it on the pending calls; that
// call ends here, whichever place it has on the list. Any other refresh
// (a call waiting, a pending call gone) only updates the indication.
int on_holding_lne_refresh(line *l) {
    call *c = l->released_call;
    if (!c || !klist_search_ex(&l->calls, c, klist_ptr_cmp)) {
        (void)line_show_pending_call(l);
        return -1;
    }
    l->released_call = nullptr;
    (void)klist_remove_get(&l->calls, c, klist_ptr_cmp);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "bz");
        (void)line_ui_cmd(l, "display CALL END");
        line_record_call(l, c);
    } else if (gi_old_ui == UI_CCP) {
        line_record_call(l, c);
    } else if (gi_old_ui == UI_OLD_WORDS) {
        (void)line_ui_cmd(l, "REASON CALLEND");
        (void)line_ui_cmd(l, "hu");
    }
    (void)line_timer_set(l, 30000, line_call_end_timeout_timer);
    (void)phone_close_media(line_phone(l), c);
    call_destroy(c);
    l->flash_hold = 0;
    return 0;
}

// The remote party re-INVITEd the held call with an active stream; the SIP
// side made it current.
int on_holding_lne_retrieve(line *l) {
    call *c = l->current_call;
    if (!c) return -1;
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    const long duration = seconds_since_start(c);
    (void)line_ui_cmd(l, "ss");
    if (gi_old_ui == UI_DEFAULT)
        (void)line_ui_cmdf(l, "callstate %s,%s,%ld", number.c_str(), name.c_str(), duration);
    else if (gi_old_ui == UI_CCP)
        (void)line_ui_cmdf(l, "CONNECTED\nreason: retrieve\nnumber: %s\nname: %s\nduration: %lu\n",
                           number.c_str(), name.c_str(), static_cast<unsigned long>(duration));
    (void)report_used_alias_state(l, "USED", number.c_str());
    (void)phone_enable_media(line_phone(l), c);
    return 0;
}

// Digits while holding place a second call when dial-on-hold is set.
int on_holding_lue_input(line *l) {
    return gi_dial_on_hold ? on_dial_lue_input(l) : -1;
}

// --- CT-DIAL: the target of a transfer ------------------------------------------

// Hang-up: no transfer; the held call stays held.
int on_ct_dial_lue_hook_off(line *l) {
    l->transfer_mode = 0;
    return on_dial_lue_hook_off(l);
}

// The target number. It is kept apart from dialed_number, which digits sent
// during the consultation call replace. Hanging up within two seconds makes
// a blind transfer; otherwise the target is called first.
int on_ct_dial_lue_input(line *l) {
    std::string number = l->digits.value_or("");
    line_cut_at_pound(number);
    l->dialed_number = number;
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

// ":transfer" again: the transfer is given up and the held call resumed.
int on_ct_dial_lue_transfer(line *l) {
    if (gi_old_ui == UI_OLD_WORDS) return -1;
    if (l->transfer_mode == 0 || l->calls.count == 0) return -1;
    auto *c = static_cast<call *>(klist_pop(&l->calls));
    l->current_call = c;
    l->transfer_mode = 0;
    if (phone_reinvite(line_phone(l), l, REINVITE_RESUME) != 0) {
        (void)klist_push(&l->calls, c);
        l->current_call = nullptr;
        l->transfer_mode = 1; // still setting up the transfer
        return -1;
    }
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    const long duration = seconds_since_start(c);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmdf(l, "callstate %s,%s,%d", number.c_str(), name.c_str(),
                           static_cast<int>(duration));
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "number: %s\nname: %s\nduration: %ld\n", number.c_str(),
                                name.c_str(), duration);
    }
    (void)line_show_pending_call(l);
    (void)report_used_alias_state(l, "USED", number.c_str());
    return 0;
}

// --- CT-WAITING: blind or attended --------------------------------------------------

// Hung up within two seconds: blind transfer of the held call to the
// dialled number.
int on_ct_waiting_lue_hook_off(line *l) {
    auto *held = static_cast<call *>(klist_pop(&l->calls));
    if (!held) {
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
        l->transfer_mode = 0;
        return 0;
    }
    if (line_refer_call(l, held, l->dialed_number.value_or(""), nullptr, nullptr) != 0)
        (void)klist_push(&l->calls, held); // not handed over: held, first again
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
    } else if (gi_old_ui == UI_CCP) {
        (void)line_show_pending_call(l);
    }
    l->transfer_mode = 0;
    return 0;
}

// The user stayed off-hook: the target is called first (consultation). The
// transfer stays set up, so hanging up before the target answers makes a
// blind transfer, and after it answered the attended one.
int on_ct_waiting_lne_ct_wt_timeout(line *l) {
    std::string number = l->dialed_number.value_or("");
    line_cut_at_pound(number);
    l->dialed_number = number;
    const int placed = phone_invite(line_phone(l), l, l->dialed_number->data());
    l->dialed_number->resize(std::strlen(l->dialed_number->c_str()));
    if (placed < 0) {
        if (gi_old_ui == UI_DEFAULT) {
            (void)line_ui_cmd(l, "ss");
            (void)line_ui_cmdf(l, "display %s", placed == -2 ? "NOT REGISTERED" : "LINE ERROR");
            (void)line_ui_cmd(l, "bz");
        }
        return -1;
    }
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmdf(l, "display CONNECTING %s", l->dialed_number->c_str());
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "number: %s\n", l->dialed_number->c_str());
    }
    return 0;
}

// --- LOCAL-CONF -----------------------------------------------------------------------

// Hang-up: both parties of the conference get BYE.
int on_local_conf_lue_hook_off(line *l) {
    end_current_with_record(l);
    auto *other = static_cast<call *>(klist_first(&l->calls));
    if (!other || other->pending_state != 4) return 0;
    (void)klist_pop(&l->calls);
    l->current_call = other;
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
        line_record_call(l, other);
    } else if (gi_old_ui == UI_CCP) {
        line_record_call(l, other);
        (void)line_show_pending_call(l);
    }
    line_bye_current(l);
    return 0;
}

// The current party left: the other one becomes the line's call.
int on_local_conf_lne_call_end(line *l) {
    auto *other = static_cast<call *>(klist_first(&l->calls));
    if (!other || other->pending_state != 4) {
        // No conference partner any more: the call simply ended.
        (void)on_connected_lne_call_end(l);
        l->state = LS_CALL_END;
        line_state_changed(l, LS_CALL_END);
        return -1;
    }
    (void)klist_pop(&l->calls);
    line_record_call(l, l->current_call);
    line_release_current(l);
    other->pending_state = 0;
    l->current_call = other;
    send_conference_state(l, other);
    return 0;
}

// The other party left (the SIP side took it off the pending calls): the
// current call goes on alone.
int on_local_conf_lne_refresh(line *l) {
    auto *other = static_cast<call *>(klist_first(&l->calls));
    if (other && other->pending_state == 4) return -1;
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    c->pending_state = 0;
    send_conference_state(l, c);
    return 0;
}
