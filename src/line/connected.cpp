// Handlers of a connected call: hang-up, digits, hold and hook-flash, the
// transfer key and the attended transfer, T.38, the local conference, being
// held by the remote party, the end of a call; and the line side of handing
// a call over by REFER.

#include "line/handlers.h"

#include <cstring>
#include <ctime>
#include <string>

#include <osip2/osip_dialog.h>

#include "line/session.h"
#include "line/state.h"
#include "media/media.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/events.h"
#include "model/line.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "runtime/strf.h"
#include "sip/actions.h"
#include "sipstack/uri_escape.h"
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

// The current call goes on hold at the tail of the pending calls (the head
// for a transfer); the line has no current call after.
void hold_current(line *l, bool at_head) {
    call *c = l->current_call;
    c->pending_state = 2;
    (void)(at_head ? klist_push(&l->calls, c) : klist_push_back(&l->calls, c));
    l->current_call = nullptr;
}

} // namespace

// The Replaces value of an attended transfer that replaces call c:
// "<Call-ID>;to-tag=<remote tag>;from-tag=<local tag>" of its dialog,
// URI-escaped; empty when the call has no dialog.
std::string call_replaces_text(call *c) {
    const osip_dialog_t *d = c ? c->dialog : nullptr;
    if (!d || !d->call_id) return {};
    const std::string raw =
        strf("%s;to-tag=%s;from-tag=%s", d->call_id, d->remote_tag ? d->remote_tag : "",
             d->local_tag ? d->local_tag : "");
    std::string escaped(raw.size() * 3 + 1, '\0');
    uri_escape(raw.c_str(), "-.", escaped.data(), escaped.size());
    escaped.resize(std::strlen(escaped.c_str()));
    return escaped;
}

// --- Transfers --------------------------------------------------------------------

int line_refer_call(line *l, call *held, const std::string &target, const char *replaces,
                    call *second) {
    if (!l || !held) return -1;
    std::string text = target; // the REFER may shorten it in place
    if (phone_refer(line_phone(l), held, text.data(), replaces, nullptr) != 0) {
        LOG("line %d: no REFER for the held call, it stays", l->id);
        return -1;
    }
    if (!ct_session_start_transferor(l, held, second)) {
        // Asked already: the REFER's answer finds no session, and the call
        // stays the user's.
        LOG("line %d: no transfer session for the REFER, the held call stays", l->id);
        return -1;
    }
    return 0;
}

// --- CONNECTED ------------------------------------------------------------------

// Hang-up. With a transfer being set up and a held call, this is the
// attended transfer: the held party is asked to call the target in place
// of this (consultation) call, which the transfer session ends later.
int on_connected_lue_hook_off(line *l) {
    if (l->transfer_mode == 1 && l->calls.count > 0 && l->current_call) {
        call *consulted = l->current_call;
        auto *held = static_cast<call *>(klist_pop(&l->calls));
        const std::string target =
            l->transfer_target ? *l->transfer_target : l->dialed_number.value_or("");
        const std::string replaces = call_replaces_text(consulted);
        if (line_refer_call(l, held, target, replaces.empty() ? nullptr : replaces.c_str(),
                            consulted) != 0) {
            // Nothing handed over: the held call is first again and the
            // consultation call stays up.
            (void)klist_push(&l->calls, held);
            return -1;
        }
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
        l->current_call = nullptr; // the transfer session has it now
        l->transfer_mode = 0;
        l->transfer_target.reset();
        return 0;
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

// UI ":hold": the call is held and kept at the tail of the pending calls.
int on_connected_lue_hold(line *l) {
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    // The held party's number, for the CCP UI, before the call leaves.
    const std::string number = line_get_user_name(l);
    if (phone_reinvite(line_phone(l), l, REINVITE_HOLD) != 0) return -1;
    hold_current(l, false);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "LED:ON");
        (void)line_ui_cmd(l, "display HOLDING");
        (void)line_ui_cmd(l, "ss");
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "number: %s", number.c_str());
    }
    return 0;
}

// Hook-flash (or ":retrieve") during a call: the call is held, then either
// the waiting call (or the call of the picked identity) is taken by a
// follow-up flash in DIAL, or the user gets dial tone for a second call.
int on_connected_lue_hook_flash(line *l) {
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    contact *picked = nullptr;
    if (gi_pending_lbc && l->pending_pick != 0) {
        // A pick that names no identity leaves the call as it is; nothing
        // is held only to be resumed at once.
        picked = get_contact_by_id(l);
        if (!picked) {
            LOG("line %d: no identity %d to pick, the call stays", l->id, l->pending_pick);
            return -1;
        }
    }
    if (phone_reinvite(line_phone(l), l, REINVITE_HOLD) != 0) return -1;
    hold_current(l, false);
    if (picked) {
        if ((picked->active_calls == 1 && c->contact != picked) || picked->active_calls > 1) {
            (void)line_timer_set(l, 0, line_hook_flash_timer);
            return 0;
        }
    } else if (l->calls.count >= gi_max_pending_call) {
        // The head of the pending calls is the waiting one: the posted
        // flash in DIAL answers it.
        (void)line_timer_set(l, 0, line_hook_flash_timer);
        return 0;
    }
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "LED:ON");
        (void)line_ui_cmd(l, "dial");
        (void)line_ui_cmd(l, "dl");
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "reason: hold\n");
    }
    l->flash_hold = 1;
    if (gi_mul_svr || gi_mul_num) (void)line_show_pending_call(l);
    return 0;
}

// UI ":transfer": the call is held at the head of the pending calls and the
// user dials the transfer target.
int on_connected_lue_transfer(line *l) {
    if (gi_old_ui == UI_OLD_WORDS) return -1;
    if (!l->current_call) return line_back_to_idle(l);
    if (phone_reinvite(line_phone(l), l, REINVITE_HOLD) != 0) return -1;
    l->transfer_mode = 1;
    hold_current(l, true);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "LED:ON");
        (void)line_ui_cmd(l, "dial");
        (void)line_ui_cmd(l, "dl");
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "reason: transfer\n");
    }
    return 0;
}

// UI "ced": a fax tone was heard, the call is offered T.38. Its channel is
// switched when the answer comes.
int on_connected_lue_t38(line *l) {
    if (!l->t38_enabled) return 0;
    if (!l->current_call) return line_back_to_idle(l);
    return phone_reinvite(line_phone(l), l, REINVITE_T38) == 0 ? 0 : -1;
}

// UI ":conf": the current call and the head pending call are joined in a
// conference of the line's channels.
int on_connected_lue_local_conf(line *l) {
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    if (c->pending_state == 4) return -1; // a conference already
    auto *other = static_cast<call *>(klist_first(&l->calls));
    if (!other || other->pending_state == 1) return -1; // nobody, or a call never answered
    phone *p = line_phone(l);
    if (phone_enable_media_conf(p, c) != 0) return -1;
    // The held party is resumed with its channel in conference mode too.
    l->current_call = other;
    const int joined = phone_reinvite(p, l, REINVITE_CONFERENCE);
    l->current_call = c;
    if (joined != 0) {
        // The current call goes on as a plain call.
        (void)phone_enable_media(p, c);
        return -1;
    }
    other->pending_state = 4;
    c->pending_state = 4;
    const std::string mine = call_get_user_name(c);
    (void)line_ui_cmdf(l, "CONF(%s,%s)", mine.c_str(), call_get_user_name(other));
    return 0;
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
