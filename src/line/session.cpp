// Call-transfer sessions: the record's life, the lookups the SIP side
// uses, and the session machine with its handlers. Transferor handlers
// (this side sent the REFER) wait for the REFER's answer and the NOTIFY
// that reports the referred call; transferee handlers (this side received
// the REFER) follow the INVITE to the target, report it with a NOTIFY and
// swap the new call in for the old one.
#include "line/session.h"

#include <ctime>
#include <string>
#include <utility>

#include <osip2/osip_dialog.h>

#include "line/handlers.h"
#include "media/media.h"
#include "model/call.h"
#include "model/events.h"
#include "model/line.h"
#include "model/phone.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "runtime/strf.h"
#include "sip/actions.h"
#include "sip/invite_answers.h"
#include "sip/responses.h"
#include "sip/sipmsg.h"
#include "ui/ccp.h"

static_assert(CT_EVENT_REMOTE_RINGING == 2 && CT_EVENT_REMOTE_FAILED == 3 &&
              CT_EVENT_REMOTE_ANSWERED == 4);

namespace {

line *line_of(ct_session *s) {
    return s ? static_cast<line *>(s->hdr.parent) : nullptr;
}

bool listed(ct_session *s) {
    line *l = line_of(s);
    return l && klist_search_ex(&l->ct_sessions, s, klist_ptr_cmp) != nullptr;
}

// Ends a call the session let go of without a request: media closed, the
// call destroyed (which takes it off its line).
void drop_call(phone *p, call *c) {
    if (!c) return;
    if (p)
        (void)phone_close_media(p, c);
    else
        (void)call_close_media(c);
    call_destroy(c);
}

// Hangs up a call the session let go of; one that cannot get its BYE is
// ended all the same.
void bye_call(phone *p, call *c) {
    if (!c) return;
    if (p && phone_bye(p, c) == 0) return;
    LOG("no BYE for a call of a transfer session: ended without one");
    drop_call(p, c);
}

// The timer the transferor waits on for the NOTIFY with the referred
// call's final status, armed when the REFER is accepted. No final report
// within this time counts as a failed transfer.
int ct_session_notify_timeout(void *arg) {
    auto *s = static_cast<ct_session *>(arg);
    LOG("no final NOTIFY for the transfer: it failed");
    (void)ct_session_post(s, CT_EVENT_NOTIFY_FAILED);
    return 0;
}

void arm(ct_session *s, int ms, ktimer_fn fn) {
    ktimer *t = loop_timers(s);
    if (!t) {
        LOG("no timer list for the transfer session");
        return;
    }
    (void)ktimer_reset(t, fn, s);
    if (ktimer_set(t, ms, fn, s) < 0) LOG("set timer error!");
}

void cancel(ct_session *s, ktimer_fn fn) {
    if (ktimer *t = loop_timers(s)) (void)ktimer_reset(t, fn, s);
}

// Every path into the released state goes through here.
int release(ct_session *s) {
    arm(s, CT_SESSION_RELEASE_MS, ct_session_release_timer);
    return 0;
}

// A NOTIFY "refer" on the call's dialog: a final sipfrag ends the
// subscription, a provisional one leaves it active.
int send_notify(phone *p, call *c, int status) {
    const char *reason = osip_message_get_reason(status);
    const std::string sipfrag = strf("SIP/2.0 %d %s\r\n", status, reason ? reason : "Unknown");
    const char *state = status >= 200 ? "terminated" : "active;expires=60";
    osip_message_t *raw = nullptr;
    if (build_notify_msg(&raw, p, c, "refer", state, sipfrag.c_str()) != 0) {
        LOG("build notify message error!");
        return -1;
    }
    return phone_start_transaction(p, osip_message_ptr(raw), NICT, nullptr);
}

// A call a failed transfer gives back: rung back on an idle line without
// a call, else kept as a held call beside whatever the user does now.
void give_back(phone *p, line *l, call *c) {
    if (!l->current_call && (l->state == LS_IDLE || l->state == LS_IDLE_IN_HELD)) {
        l->current_call = c;
        (void)line_change_state(l, LNE_LOCAL_RING);
        if (l->current_call == c && l->state == LS_LOCAL_RINGING) return;
        if (l->current_call == c) l->current_call = nullptr; // not rung back
    }
    c->pending_state = 2;
    if (klist_push_back(&l->calls, c) < 0) {
        LOG("the call given back cannot be kept: ended");
        bye_call(p, c);
        return;
    }
    (void)line_show_pending_call(l);
    (void)line_change_state(l, LNE_REFRESH);
}

// --- Transferee: this side received the REFER -----------------------------------

// The status of the latest answer to the session's INVITE to the target;
// 0 when none came.
int target_status(ct_session *s) {
    const call *second = s->second_call;
    const osip_transaction_t *tr = second ? second->invite_transaction : nullptr;
    return tr && tr->last_response ? tr->last_response->status_code : 0;
}

// The target rings (the first 180 or 183): the referring party hears of it
// once, with the subscription still active.
int on_ct_connecting_remote_ringing(ct_session *s) {
    const int status = target_status(s);
    if (s->first_call &&
        send_notify(phone_of(s), s->first_call, status > 100 && status < 200 ? status : 180) != 0)
        LOG("the referring party is not told that the target rings");
    return 0;
}

// The target refused (or could not be reached): the referring party hears
// of it and stays connected to this line.
int on_ct_connecting_remote_busy(ct_session *s) {
    line *l = line_of(s);
    phone *p = phone_of(s);
    call *first = s->first_call;
    if (!first) {
        // Nobody to report to: the session only ends.
        LOG("first_call is null!");
        return release(s);
    }
    // The target's own refusal; without one the attempt timed out (or its
    // transport failed), or its answer could not be used.
    const int answered = target_status(s);
    const int status = answered >= 300 ? answered : answered >= 200 ? 488 : 408;
    if (send_notify(p, first, status) != 0)
        LOG("the referring party is not told that the transfer failed");
    s->first_call = nullptr;
    if (l->current_call == first || !l->current_call) {
        l->current_call = first;
        // Its media were switched off for the transfer.
        if (l->state != LS_HELD) (void)phone_enable_media(p, first);
    } else {
        // The line took another call meanwhile: this one waits held.
        first->pending_state = 2;
        if (klist_push_back(&l->calls, first) < 0)
            bye_call(p, first);
        else
            (void)line_change_state(l, LNE_REFRESH);
    }
    return release(s);
}

// The target answered: the referring party hears of it, the new call
// becomes the line's call, and the old one gets BYE at the release.
int on_ct_remote_ringing_remote_answer(ct_session *s) {
    line *l = line_of(s);
    phone *p = phone_of(s);
    call *first = s->first_call;
    call *second = s->second_call;
    if (!second) {
        LOG("second call is null!");
        return -1;
    }
    if (!first) LOG("first call is null!");
    if (first && send_notify(p, first, 200) != 0)
        LOG("the referring party is not told that the transfer worked");
    if (phone_ack(p, second) != 0) {
        LOG("phone ack error!");
        return -1;
    }
    if (l->current_call == first) l->current_call = nullptr; // the session ends it
    if (l->current_call) {
        // A call of the user's own since: the new one waits held beside it.
        LOG("line %d has another call: the transferred call waits", l->id);
        s->second_call = nullptr;
        second->pending_state = 2;
        second->start_time = time(nullptr);
        (void)phone_init_media(p, second, 0, 1);
        if (klist_push_back(&l->calls, second) < 0) bye_call(p, second);
        (void)line_change_state(l, LNE_REFRESH);
        return release(s);
    }
    l->current_call = second;
    s->second_call = nullptr;
    (void)phone_init_media(p, second, 0, l->state == LS_HELD ? 1 : 0);
    (void)line_change_state(l, LNE_RETRIEVE);
    second->start_time = time(nullptr);
    (void)line_change_state(l, LNE_REFRESH);
    return release(s);
}

// The session is released either way: when the answer could not be taken,
// the referring party's call stays the line's and the new call gets BYE.
int on_ct_connecting_remote_answer(ct_session *s) {
    if (on_ct_remote_ringing_remote_answer(s) == 0) return 0;
    s->first_call = nullptr;
    return release(s);
}

// The referring party left before the target answered: the new call is
// cancelled.
int on_ct_connecting_first_call_end(ct_session *s) {
    phone *p = phone_of(s);
    call *second = std::exchange(s->second_call, nullptr);
    if (!second) {
        LOG("second call is null!");
        return release(s);
    }
    if (phone_cancel(p, second) != 0) drop_call(p, second);
    return release(s);
}

int on_ct_remote_ringing_first_call_end(ct_session *s) {
    return on_ct_connecting_first_call_end(s);
}

// --- Transferor: this side sent the REFER ---------------------------------------

int on_ct_waiting_refer_response_success(ct_session *s) {
    arm(s, CT_SESSION_NOTIFY_WAIT_MS, ct_session_notify_timeout);
    return 0;
}

// The transfer worked: the held party is gone to the target.
int on_ct_waiting_notify_success(ct_session *s) {
    phone *p = phone_of(s);
    call *first = s->first_call;
    if (!first) {
        LOG("no first call!");
        return release(s);
    }
    if (phone_bye(p, first) != 0) {
        LOG("phoen bye error!");
        return -1;
    }
    s->first_call = nullptr; // destroyed by the BYE
    return release(s);
}

// The transfer failed: the held call goes back to the user.
int on_ct_waiting_notify_failed(ct_session *s) {
    line *l = line_of(s);
    phone *p = phone_of(s);
    call *first = std::exchange(s->first_call, nullptr);
    if (!first) {
        LOG("no first call!");
        return release(s);
    }
    if (call *second = std::exchange(s->second_call, nullptr)) bye_call(p, second);
    give_back(p, l, first);
    return release(s);
}

int on_ct_waiting_refer_response_failed(ct_session *s) {
    (void)on_ct_waiting_notify_failed(s);
    return 0;
}

int on_ct_waiting_refer_response_notify_failed(ct_session *s) {
    (void)on_ct_waiting_notify_failed(s);
    return 0;
}

int on_ct_waiting_refer_response_notify_success(ct_session *s) {
    (void)on_ct_waiting_notify_success(s);
    return 0;
}

// The referred party hung up: nothing is left to hand over.
int on_ct_waiting_notify_first_call_end(ct_session *s) {
    return release(s);
}

// The consultation call ended (or its INVITE failed): it goes, and the
// session keeps waiting for the outcome of the transfer.
int on_ct_waiting_notify_second_call_end(ct_session *s) {
    drop_call(phone_of(s), std::exchange(s->second_call, nullptr));
    return 0;
}

// --- The tables -------------------------------------------------------------------

using ct_op = state_op<ct_session>;
using ct_entry = state_entry<ct_session>;

// Event 3 after ringing, and event 6 while connecting, end the attempt as
// a refusal does; event 5 and 6 while waiting for the REFER's answer are
// taken as they are later.
constexpr ct_op ct_connecting_ops[] = {
    {CT_EVENT_REMOTE_RINGING, on_ct_connecting_remote_ringing, CT_STATE_REMOTE_RINGING},
    {CT_EVENT_REMOTE_FAILED, on_ct_connecting_remote_busy, CT_STATE_RELEASED},
    {CT_EVENT_REMOTE_ANSWERED, on_ct_connecting_remote_answer, CT_STATE_RELEASED},
    {CT_EVENT_FIRST_CALL_END, on_ct_connecting_first_call_end, CT_STATE_RELEASED},
    {CT_EVENT_SECOND_CALL_END, on_ct_connecting_remote_busy, CT_STATE_RELEASED},
    {},
};

constexpr ct_op ct_remote_ringing_ops[] = {
    {CT_EVENT_REMOTE_ANSWERED, on_ct_remote_ringing_remote_answer, CT_STATE_RELEASED},
    {CT_EVENT_FIRST_CALL_END, on_ct_remote_ringing_first_call_end, CT_STATE_RELEASED},
    {CT_EVENT_REMOTE_FAILED, on_ct_connecting_remote_busy, CT_STATE_RELEASED},
    {CT_EVENT_SECOND_CALL_END, on_ct_connecting_remote_busy, CT_STATE_RELEASED},
    {},
};

constexpr ct_op ct_waiting_refer_response_ops[] = {
    {CT_EVENT_REFER_ACCEPTED, on_ct_waiting_refer_response_success, CT_STATE_WAITING_NOTIFY},
    {CT_EVENT_REFER_FAILED, on_ct_waiting_refer_response_failed, CT_STATE_RELEASED},
    {CT_EVENT_NOTIFY_SUCCESS, on_ct_waiting_refer_response_notify_success, CT_STATE_RELEASED},
    {CT_EVENT_NOTIFY_FAILED, on_ct_waiting_refer_response_notify_failed, CT_STATE_RELEASED},
    {CT_EVENT_FIRST_CALL_END, on_ct_waiting_notify_first_call_end, CT_STATE_RELEASED},
    {CT_EVENT_SECOND_CALL_END, on_ct_waiting_notify_second_call_end,
     CT_STATE_WAITING_REFER_RESPONSE},
    {},
};

constexpr ct_op ct_waiting_notify_ops[] = {
    {CT_EVENT_NOTIFY_SUCCESS, on_ct_waiting_notify_success, CT_STATE_RELEASED},
    {CT_EVENT_NOTIFY_FAILED, on_ct_waiting_notify_failed, CT_STATE_RELEASED},
    {CT_EVENT_FIRST_CALL_END, on_ct_waiting_notify_first_call_end, CT_STATE_RELEASED},
    {CT_EVENT_SECOND_CALL_END, on_ct_waiting_notify_second_call_end, CT_STATE_WAITING_NOTIFY},
    {CT_EVENT_REMOTE_FAILED, on_ct_waiting_notify_second_call_end, CT_STATE_WAITING_NOTIFY},
    {},
};

constexpr ct_entry ct_session_state_entry[] = {
    {CT_STATE_CONNECTING, ct_connecting_ops},
    {CT_STATE_REMOTE_RINGING, ct_remote_ringing_ops},
    {CT_STATE_WAITING_REFER_RESPONSE, ct_waiting_refer_response_ops},
    {CT_STATE_WAITING_NOTIFY, ct_waiting_notify_ops},
    {},
};

// --- Match helpers ---------------------------------------------------------------

bool dialog_matches(call *c, osip_message_t *msg, bool as_uac) {
    if (!c || !c->dialog || !msg) return false;
    return (as_uac ? osip_dialog_match_as_uac(c->dialog, msg)
                   : osip_dialog_match_as_uas(c->dialog, msg)) == 0;
}

} // namespace

const ct_session_state_handle_t ct_session_state_handle{ct_session_state_entry, nullptr};

// --- Life of a session -------------------------------------------------------------

int ct_session_destroy(void *obj) {
    auto *s = static_cast<ct_session *>(obj);
    if (!s) return -1;
    cancel(s, ct_session_release_timer);
    cancel(s, ct_session_notify_timeout);
    phone *p = phone_of(s);
    drop_call(p, std::exchange(s->first_call, nullptr));
    drop_call(p, std::exchange(s->second_call, nullptr));
    if (s->hdr.magic == OBJ_MAGIC_CREATE) obj_delete(s);
    return 0;
}

ct_session *ct_session_start_transferor(line *l, call *held, call *consultation) {
    if (!l || !held) return nullptr;
    ct_session *s = ct_session_create(l);
    if (!s) return nullptr;
    s->first_call = held;
    s->second_call = consultation;
    s->state = CT_STATE_WAITING_REFER_RESPONSE;
    if (klist_push_back(&l->ct_sessions, s) < 0) {
        s->first_call = s->second_call = nullptr; // the caller keeps them
        ct_session_destroy(s);
        return nullptr;
    }
    return s;
}

int ct_session_post(ct_session *s, int event) {
    if (!listed(s)) {
        LOG("transfer session %p is not on its line: event %d dropped", static_cast<void *>(s),
            event);
        return -1;
    }
    const int before = s->state;
    const int stepped = state_proc_event(&ct_session_state_handle, event, &s->state, s);
    LOG("transfer session event %d: state %d -> %d", event, before, s->state);
    if (before == CT_STATE_WAITING_NOTIFY && s->state != before)
        cancel(s, ct_session_notify_timeout);
    return stepped;
}

int ct_session_post_by_call(call *c, int event) {
    auto *l = c ? static_cast<line *>(obj_find_parent(c, "line")) : nullptr;
    auto *s =
        l ? static_cast<ct_session *>(klist_search_ex(&l->ct_sessions, c, ct_session_cmp_call))
          : nullptr;
    return s ? ct_session_post(s, event) : -1;
}

int ct_session_hang_up_first_call(line *l) {
    call *c = l ? l->current_call : nullptr;
    auto *s =
        c ? static_cast<ct_session *>(klist_search_ex(&l->ct_sessions, c, ct_session_cmp_call))
          : nullptr;
    if (!s) return -1;
    if (s->first_call == c) {
        // The session ends it: with BYE at its release, after it cancelled
        // the call to the target.
        l->current_call = nullptr;
        (void)ct_session_post(s, CT_EVENT_FIRST_CALL_END);
        if (s->state == CT_STATE_RELEASED) return 0;
        // A session that cannot take the event must not keep the call.
        s->first_call = nullptr;
        bye_call(phone_of(s), c);
        return 0;
    }
    return 0; // the second call is the session's to end
}

int ct_session_release_timer(void *arg) {
    auto *s = static_cast<ct_session *>(arg);
    line *l = line_of(s);
    phone *p = phone_of(s);
    bye_call(p, std::exchange(s->first_call, nullptr));
    bye_call(p, std::exchange(s->second_call, nullptr));
    if (!l || klist_delete_ex(&l->ct_sessions, s, klist_ptr_cmp) != 0) {
        LOG("transfer session %p is not on its line", static_cast<void *>(s));
        (void)ct_session_destroy(s);
    }
    return 0;
}

// --- Lookups ----------------------------------------------------------------------

int ct_session_cmp_common(void *item, void *session, klist_node *) {
    return item && item == session ? 0 : -1;
}

int ct_session_cmp_trans(void *item, void *tr, klist_node *) {
    auto *s = static_cast<ct_session *>(item);
    if (!s || !tr) return -1;
    const bool first = s->first_call && s->first_call->invite_transaction == tr;
    const bool second = s->second_call && s->second_call->invite_transaction == tr;
    return first || second ? 0 : -1;
}

int ct_session_cmp_dialog_uac(void *item, void *msg, klist_node *) {
    auto *s = static_cast<ct_session *>(item);
    if (!s) return -1;
    auto *m = static_cast<osip_message_t *>(msg);
    return dialog_matches(s->first_call, m, true) || dialog_matches(s->second_call, m, true) ? 0
                                                                                             : -1;
}

int ct_session_cmp_dialog_uas(void *item, void *msg, klist_node *) {
    auto *s = static_cast<ct_session *>(item);
    if (!s) return -1;
    auto *m = static_cast<osip_message_t *>(msg);
    return dialog_matches(s->first_call, m, false) || dialog_matches(s->second_call, m, false) ? 0
                                                                                               : -1;
}

int ct_session_cmp_call(void *item, void *c, klist_node *) {
    auto *s = static_cast<ct_session *>(item);
    if (!s || !c) return -1;
    return s->first_call == c || s->second_call == c ? 0 : -1;
}

call *ct_session_first_call(ct_session *s) {
    return s ? s->first_call : nullptr;
}

call *ct_session_second_call(ct_session *s) {
    return s ? s->second_call : nullptr;
}

void ct_session_set_second_call(ct_session *s, call *c) {
    if (s) s->second_call = c;
}
