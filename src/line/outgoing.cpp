// Handlers of an outgoing call from the INVITE on: ringing, early media,
// answer, refusal, time-out and abandonment.
//
// A line may be found without a current call (a resume that failed after
// the attempt was cancelled): no handler here applies a call action or a
// media operation to a missing call, and one that needs the call sends the
// line back to IDLE.

#include "line/handlers.h"

#include <ctime>
#include <string>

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

// The other party's number and name, read before the call goes.
struct party {
    std::string number;
    std::string name;
};

party party_of(line *l) {
    return {line_get_user_name(l), line_get_display_name(l)};
}

// Gives up the attempt: CANCEL for the pending INVITE, which also closes
// the media and destroys the call. When no CANCEL can be sent the call is
// ended here all the same (a late answer then finds no call and is
// acknowledged and ended by the SIP side).
void cancel_current(line *l) {
    call *c = l->current_call;
    if (!c) return;
    phone *p = line_phone(l);
    if (phone_cancel(p, c) == 0) return;
    LOG("no CANCEL for the call of line %d: ended without one", l->id);
    (void)phone_close_media(p, c);
    call_destroy(c);
}

void arm_call_end_timer(line *l) {
    (void)line_timer_set(l, 30000, line_call_end_timeout_timer);
}

void arm_caller_drop_timer(line *l) {
    if (gi_caller_drop_call_exp != 0)
        (void)line_timer_set(l, gi_caller_drop_call_exp, lne_caller_drop_call_timer);
}

// The caller put the handset down (or flashed) while the call rang.
void abandon(line *l) {
    if (l->current_call) l->current_call->early_media = 0;
    line_timer_reset(l, lne_caller_drop_call_timer);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
        line_record_attempt(l);
    } else if (gi_old_ui == UI_CCP) {
        line_record_attempt(l);
        (void)line_show_pending_call(l);
    }
    cancel_current(l);
    line_transfer_on_hang_up(l);
}

// No final answer in time, or the caller-drop time ran out; the default
// dialect's busy tone comes first or second.
void timed_out(line *l, bool busy_tone_first) {
    if (l->current_call) l->current_call->early_media = 0;
    if (gi_old_ui == UI_DEFAULT) {
        if (busy_tone_first) (void)line_ui_cmd(l, "bz");
        (void)line_ui_cmd(l, "display CALL END");
        if (!busy_tone_first) (void)line_ui_cmd(l, "bz");
        line_record_attempt(l);
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "reason: TIME OUT\n");
        line_record_attempt(l);
    } else if (gi_old_ui == UI_OLD_WORDS) {
        (void)line_ui_cmd(l, "REASON CALLEND");
        (void)line_ui_cmd(l, "hu");
    }
    cancel_current(l);
    arm_call_end_timer(l);
}

// A failure answer after ringing or session progress; the CCP reason line
// ends in a line feed or not.
void refused_after_progress(line *l, bool ccp_newline) {
    line_timer_reset(l, lne_caller_drop_call_timer);
    if (l->current_call) l->current_call->early_media = 0;
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "bz");
        (void)line_ui_cmdf(l, "display %s", busy_display(l));
        line_record_attempt(l);
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, ccp_newline ? "reason: %s\n" : "reason: %s", busy_display(l));
        line_record_attempt(l);
    } else if (gi_old_ui == UI_OLD_WORDS) {
        (void)line_ui_cmd(l, "REASON LINEBUSY");
        (void)line_ui_cmd(l, "hu");
    }
    arm_call_end_timer(l);
}

// Early media: unless the ring-back tone is local, the caller hears the
// remote party before the answer.
int open_early_media(line *l) {
    call *c = l->current_call;
    if (!gi_virtual_rb_tone && c) {
        c->early_media = 1;
        (void)line_ui_cmd(l, "ss");
        (void)phone_init_media(line_phone(l), c, 0, 0);
    }
    arm_caller_drop_timer(l);
    return 0;
}

// The media channel, open since the INVITE, is set up again for the answer.
void reconfigure_media(line *l, call *c) {
    phone *p = line_phone(l);
    (void)phone_disable_media(p, c);
    if (l->t38_enabled && c->t38_active)
        (void)phone_set_t38_channel_info(p, c, 1);
    else
        (void)phone_set_channel_info(p, c);
    (void)phone_enable_media(p, c);
}

// What the user is shown once the call is answered.
void show_answer(line *l) {
    const party who = party_of(l);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmdf(l, "callstate %s,%s,0", who.number.c_str(), who.name.c_str());
        (void)line_show_pending_call(l);
        (void)line_ui_cmd(l, "CONNECTED");
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "number: %s\nname: %s\nduration: 0\n", who.number.c_str(),
                                who.name.c_str());
        (void)line_show_pending_call(l);
    }
    (void)report_used_alias_state(l, "USED", who.number.c_str());
}

// Takes back the held call of a transfer being set up, giving up the
// attempt to the target first when cancel is set.
int take_back_held_call(line *l, bool cancel) {
    if (l->transfer_mode != 1 || l->calls.count == 0) return -1;
    auto *held = static_cast<call *>(klist_pop(&l->calls));
    if (cancel) cancel_current(l);
    l->transfer_mode = 0;
    if (resume_pending_call(l, held) == 0) return 0;
    // The attempt is gone and the held call stays held: nothing to wait for.
    return cancel ? line_back_to_idle(l) : -1;
}

} // namespace

// --- DIALING ------------------------------------------------------------------

int on_dialing_lue_hook_off(line *l) {
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
        line_record_attempt(l);
    } else if (gi_old_ui == UI_CCP) {
        line_record_attempt(l);
    }
    cancel_current(l);
    line_transfer_on_hang_up(l);
    return 0;
}

int on_dialing_lne_timeout(line *l) {
    timed_out(l, false);
    return 0;
}

// The INVITE failed; the SIP side releases the call.
int on_dialing_lne_remote_busy(line *l) {
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmdf(l, "display %s", busy_display(l));
        (void)line_ui_cmd(l, "bz");
        if (*line_get_user_name(l) != '\0') line_record_attempt(l);
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "%s\n", busy_display(l));
        line_record_attempt(l);
    } else if (gi_old_ui == UI_OLD_WORDS) {
        (void)line_ui_cmd(l, "REASON LINEBUSY");
        (void)line_ui_cmd(l, "hu");
    }
    arm_call_end_timer(l);
    return 0;
}

int on_dialing_lne_remote_ringing(line *l) {
    if (gi_old_ui != UI_CCP) (void)line_ui_cmd(l, "wt");
    arm_caller_drop_timer(l);
    return 0;
}

int on_dialing_lne_remote_in_prog(line *l) {
    return open_early_media(l);
}

int on_dialing_lne_remote_answer(line *l) {
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    phone *p = line_phone(l);
    (void)phone_ack(p, c);
    (void)phone_init_media(p, c, 0, 0);
    c->start_time = time(nullptr);
    show_answer(l);
    return 0;
}

// Answered with a held stream: no media until the party resumes.
int on_dialing_lne_held(line *l) {
    if (!l->current_call) return line_back_to_idle(l);
    (void)phone_ack(line_phone(l), l->current_call);
    return 0;
}

int on_dialing_lue_hook_flash(line *l) {
    return hang_up_and_relift(l);
}

int on_dialing_lue_transfer(line *l) {
    return take_back_held_call(l, true);
}

// --- REMOTE-BUSY ----------------------------------------------------------------

int on_remote_busy_lue_hook_off(line *l) {
    line_timer_reset(l, line_call_end_timeout_timer);
    line_timer_reset(l, line_incoming_call_noresponse_timeout);
    line_timer_reset(l, line_incoming_call_noanswer_forward);
    line_timer_reset(l, lne_caller_drop_call_timer);
    return on_remote_busy_lne_local_timeout(l);
}

// The busy period is over; the UI process knows whether the handset is
// still off-hook.
int on_remote_busy_lne_local_timeout(line *l) {
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
    } else if (gi_old_ui == UI_CCP) {
        (void)line_show_pending_call(l);
    }
    return 0;
}

int on_remote_busy_lne_disconnect(line *) {
    return 0;
}

int on_remote_busy_lue_hook_flash(line *l) {
    return hang_up_and_relift(l);
}

int on_remote_busy_lue_transfer(line *l) {
    return take_back_held_call(l, false);
}

// --- REMOTE-RINGING -------------------------------------------------------------

int on_remote_ringing_lue_hook_off(line *l) {
    abandon(l);
    return 0;
}

int on_remote_ringing_lne_remote_answer(line *l) {
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    phone *p = line_phone(l);
    line_timer_reset(l, lne_caller_drop_call_timer);
    (void)phone_ack(p, c);
    if (c->early_media == 1)
        reconfigure_media(l, c);
    else if (l->t38_enabled && c->t38_active)
        (void)phone_init_t38_media(p, c, 0, 1);
    else
        (void)phone_init_media(p, c, 0, 0);
    c->early_media = 0;
    c->start_time = time(nullptr);
    show_answer(l);
    return 0;
}

int on_remote_ringing_lne_timeout(line *l) {
    timed_out(l, false);
    return 0;
}

int on_remote_ringing_lne_remote_busy(line *l) {
    refused_after_progress(l, false);
    return 0;
}

int on_remote_ringing_lue_hook_flash(line *l) {
    return hang_up_and_relift(l);
}

int on_remote_ringing_lue_transfer(line *l) {
    return take_back_held_call(l, true);
}

int on_remote_ringing_lne_remote_in_prog(line *l) {
    return open_early_media(l);
}

int on_remote_ringing_lue_held(line *l) {
    return on_dialing_lne_held(l);
}

// --- REMOTE-IN-PROG -------------------------------------------------------------

int on_remote_in_prog_lue_hook_off(line *l) {
    abandon(l);
    return 0;
}

int on_remote_in_prog_lne_remote_answer(line *l) {
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    c->early_media = 0;
    line_timer_reset(l, lne_caller_drop_call_timer);
    c->start_time = time(nullptr);
    (void)phone_ack(line_phone(l), c);
    reconfigure_media(l, c);
    show_answer(l);
    return 0;
}

int on_remote_in_prog_lne_timeout(line *l) {
    timed_out(l, true);
    return 0;
}

int on_remote_in_prog_lne_remote_busy(line *l) {
    refused_after_progress(l, true);
    return 0;
}

int on_remote_in_prog_lue_hook_flash(line *l) {
    return hang_up_and_relift(l);
}

int on_remote_in_prog_lue_transfer(line *l) {
    return take_back_held_call(l, true);
}
