// Handlers of incoming calls: ringing, answering, refusing, forwarding on
// no answer, the caller giving up, taking back a call the remote party
// held while the handset was down, and ringing back after a failed
// transfer.
//
// The SIP side has made the new call the line's current_call before it
// posts LNE_CALL_IN (LNE_RETRIEVE for a call taken back). A line found
// without that call refuses the event, or, where it must leave a ringing
// state, goes back to IDLE; no call action is applied to a missing call.
//
// The no-answer timers belong to RINGING and RETRIEVING: the engine cancels
// them whenever the line leaves those states (line_cancel_state_timers).

#include "line/handlers.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <string>

#include <osip2/osip.h>

#include "line/state.h"
#include "model/alias.h"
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

// The caller's number as the UI shows it: "#<line id>" first when the UI
// knows the call's account or identity by a number; 127 characters at most.
std::string caller_identity(line *l) {
    std::array<char, 128> text{};
    const int id = get_line_id(l);
    const char *number = line_get_user_name(l);
    if (id != -1)
        std::snprintf(text.data(), text.size(), "#%d%s", id, number);
    else
        std::snprintf(text.data(), text.size(), "%s", number);
    return text.data();
}

// Caller identity and, in the default dialect, the ring cadence.
void show_caller(line *l, bool ring) {
    const std::string name = line_get_display_name(l);
    const std::string identity = caller_identity(l);
    if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "nunmber: %s\nname: %s\n", identity.c_str(), name.c_str());
        return;
    }
    (void)line_ui_cmdf(l, "ci(%s,%s)", identity.c_str(), name.c_str());
    if (ring && gi_old_ui == UI_DEFAULT) (void)line_ui_cmdf(l, "rg%d", l->ring_type);
}

void stop_ring_timers(line *l) {
    line_timer_reset(l, line_incoming_call_noresponse_timeout);
    line_timer_reset(l, line_incoming_call_noanswer_forward);
}

// The record of a call that was never answered: direction in, start and
// duration 0. A line without its call has nothing to record.
void record_unanswered(line *l, const party &who) {
    if (l->current_call) (void)line_send_cdr(l, true, who.number.c_str(), who.name.c_str(), 0, 0);
}

// The record when the ringing ends: that of an established call for a call
// that rang again (RETRIEVING), else that of an unanswered one.
void record_ring_end(line *l, bool established) {
    if (established)
        line_record_call(l, l->current_call);
    else
        record_unanswered(l, party_of(l));
}

// The ringing ends without an answer because the caller gave up or the
// user refused: idle screen, pending calls and the record, in the line's
// dialect.
void show_ring_end(line *l, bool established) {
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
        record_ring_end(l, established);
    } else if (gi_old_ui == UI_CCP) {
        record_ring_end(l, established);
        (void)line_show_pending_call(l);
    } else if (gi_old_ui == UI_OLD_WORDS) {
        (void)line_ui_cmd(l, "hu");
    }
}

// Nobody answered, or the call is forwarded: tones off, idle screen and
// pending calls.
void show_unanswered(line *l) {
    (void)line_ui_cmd(l, "ss");
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
    } else if (gi_old_ui == UI_CCP) {
        (void)line_show_pending_call(l);
    }
}

// The user refuses the ringing call with code.
int refuse(line *l, int code) {
    show_ring_end(l, false);
    if (l->current_call) (void)phone_unanswer(line_phone(l), l, code);
    line_release_current(l);
    stop_ring_timers(l);
    return 0;
}

} // namespace

// --- A call arrives ----------------------------------------------------------

// A new call for a line that is idle (or cannot place calls): caller
// identity, ringing, and the no-answer timer: forward on no answer when
// the account forwards, else give up after UNANSWER_EXP.
int on_idle_lne_call_in(line *l) {
    if (!l->current_call) {
        LOG("line %d: an incoming call without its call: ignored", l->id);
        return -1;
    }
    show_caller(l, true);
    stop_ring_timers(l);
    const alias *a = l->call_alias;
    if (a && (a->forward_type == 3 || a->forward_type == 4) && !a->forward_number.empty())
        (void)line_timer_set(l, unanswer_fw_exp, line_incoming_call_noanswer_forward);
    else
        (void)line_timer_set(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

// A new call while the handset is off-hook with dial tone: it rings, and
// is never forwarded on no answer.
int on_dial_lne_call_in(line *l) {
    if (!l->current_call) {
        LOG("line %d: an incoming call without its call: ignored", l->id);
        return -1;
    }
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "idle");
        show_caller(l, true);
    }
    (void)line_timer_set(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

// --- RINGING -------------------------------------------------------------------

// Answer: the call is connected from now.
int on_ringing_lue_hook_on(line *l) {
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    c->start_time = time(nullptr);
    const party who = party_of(l);
    stop_ring_timers(l);
    line_timer_reset(l, lne_caller_drop_call_timer);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmd(l, "CONNECTED");
        (void)line_ui_cmdf(l, "callstate %s,%s,0", who.number.c_str(), who.name.c_str());
        (void)line_show_pending_call(l);
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "number: %s\nname: %s\nduration: 0\n", who.number.c_str(),
                                who.name.c_str());
        (void)line_show_pending_call(l);
    }
    (void)report_used_alias_state(l, "USED", who.number.c_str());
    (void)phone_connect(line_phone(l), l);
    return 0;
}

// The caller gave up (CANCEL or BYE): the SIP side has answered it.
int on_ringing_lne_call_end(line *l) {
    show_ring_end(l, false);
    line_release_current(l);
    stop_ring_timers(l);
    return 0;
}

// The user refuses the call: busy.
int on_ringing_lue_hook_off(line *l) {
    return refuse(l, 486);
}

// Do-not-disturb while ringing.
int on_ringing_lue_dnd(line *l) {
    return refuse(l, 480);
}

// Nobody answered within UNANSWER_EXP: 408 (in operation mode 5 after a
// 180).
int on_ringing_noresponse_timeout(line *l) {
    show_unanswered(l);
    const party who = party_of(l);
    if (l->current_call) {
        phone *p = line_phone(l);
        if (gi_omode == 5) (void)phone_unanswer(p, l, 180);
        (void)phone_unanswer(p, l, 408);
    }
    record_unanswered(l, who);
    line_release_current(l);
    return 0;
}

// Forward on no answer after UNANSWER_FW_EXP: 302 to the account's forward
// number. When the 302 cannot be sent the caller is not left ringing: the
// call is refused as unanswered (408).
int on_ringing_noanswer_forward(line *l) {
    show_unanswered(l);
    const party who = party_of(l);
    if (call *c = l->current_call) {
        osip_transaction_t *tr = c->invite_transaction;
        osip_message_t *invite = tr ? tr->orig_request : nullptr;
        if (!tr || !invite || !l->call_alias || forward_process(tr, l->call_alias, invite) != 0) {
            LOG("line %d: the call cannot be forwarded: refused as unanswered", l->id);
            (void)phone_unanswer(line_phone(l), l, 408);
        }
    }
    record_unanswered(l, who);
    line_release_current(l);
    return 0;
}

// --- RETRIEVING (the remote party took back its held call while the
// handset was down) -------------------------------------------------------------

// Lifted: the call goes on; the remote party has resumed it already, so
// nothing goes to SIP. CONNECTED plays the indication tone shortly.
int on_retrieving_lue_hook_on(line *l) {
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    const int duration = static_cast<int>(time(nullptr) - c->start_time);
    line_timer_reset(l, line_incoming_call_noresponse_timeout);
    line_timer_reset(l, lne_caller_drop_call_timer);
    const party who = party_of(l);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "dial");
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmdf(l, "callstate %s,%s,%d", who.number.c_str(), who.name.c_str(), duration);
        (void)line_show_pending_call(l);
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "number: %s\nname: %s\nduration: %d", who.number.c_str(),
                                who.name.c_str(), duration);
        (void)line_show_pending_call(l);
    }
    (void)report_used_alias_state(l, "USED", who.number.c_str());
    (void)line_timer_set(l, 500, lne_indication_tone_timer);
    return 0;
}

// The remote party ended the call while it rang again.
int on_retrieving_lne_call_end(line *l) {
    show_ring_end(l, true);
    line_release_current(l);
    return 0;
}

// The user declines to take the call back: it is an established call
// (its INVITE was answered long ago), so it ends with BYE.
int on_retrieving_lue_hook_off(line *l) {
    show_ring_end(l, true);
    line_bye_current(l);
    return 0;
}

// Not lifted within UNANSWER_EXP: the call ends with BYE.
int on_retrieving_noresponse_timeout(line *l) {
    show_unanswered(l);
    line_bye_current(l);
    return 0;
}

// --- LOCAL-RINGING: a failed transfer rings back ----------------------------------

// The user lifts the handset for the call that came back: a call never
// answered is answered now, a held one resumed.
int on_local_ringing_lue_hook_on(line *l) {
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    const time_t now = time(nullptr);
    if (c->pending_state == 1) {
        c->start_time = now;
        (void)phone_connect(line_phone(l), l);
    } else if (phone_reinvite(line_phone(l), l, REINVITE_RESUME) != 0) {
        (void)klist_push(&l->calls, c);
        l->current_call = nullptr;
        return -1;
    }
    const party who = party_of(l);
    const long duration = static_cast<long>(now - c->start_time);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmd(l, "dial");
        (void)line_ui_cmdf(l, "callstate %s,%s,%d", who.number.c_str(), who.name.c_str(),
                           static_cast<int>(duration));
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "number: %s\nname: %s\nduration: %ld\n", who.number.c_str(),
                                who.name.c_str(), duration);
    }
    (void)line_show_pending_call(l);
    (void)report_used_alias_state(l, "USED", who.number.c_str());
    return 0;
}

// The party of the call that came back hung up before the user lifted.
int on_local_ringing_lne_call_end(line *l) {
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
    } else if (gi_old_ui == UI_CCP) {
        (void)line_show_pending_call(l);
    } else if (gi_old_ui == UI_OLD_WORDS) {
        (void)line_ui_cmd(l, "hu");
    }
    line_release_current(l);
    return 0;
}
