// The dispatch commands of an operator console ("DISPATCH" 1 to 5 with the
// dispatch setting): what to do with the call waiting at the head of the
// pending calls while a call is connected.
//
// Each works on the waiting call at the head of the pending calls. A head
// call that is not waiting (held by this side) is left where it is, and
// the commands that would end or hold the current call for it refuse.
#include "line/handlers.h"

#include <ctime>

#include "media/media.h"
#include "model/call.h"
#include "model/line.h"
#include "runtime/log.h"
#include "sip/actions.h"

namespace {

// The waiting call at the head of the pending calls, taken off the list;
// NULL (the list unchanged) when the head is missing or not waiting.
call *pop_waiting(line *l) {
    auto *w = static_cast<call *>(klist_first(&l->calls));
    if (!w || w->pending_state != 1) return nullptr;
    return static_cast<call *>(klist_pop(&l->calls));
}

// Answers the waiting call w as the line's current call, connected from now.
void answer_waiting(line *l, call *w) {
    l->current_call = w;
    w->start_time = time(nullptr);
    (void)phone_connect(line_phone(l), l);
}

} // namespace

// 1: the waiting call is answered and parked on hold at once; the current
// call stays.
int on_connected_dispatching_keep_hold(line *l) {
    if (l->calls.count == 0) return -1;
    call *w = pop_waiting(l);
    if (!w) return 0;
    call *c = l->current_call;
    answer_waiting(l, w);
    if (phone_reinvite(line_phone(l), l, REINVITE_HOLD) != 0) {
        // Answered but not held: it waits silent at the head of the pending
        // calls, and the call that was current is current again.
        LOG("line %d: the answered waiting call could not be held", l->id);
        (void)phone_disable_media(line_phone(l), w);
        w->pending_state = 2;
        (void)klist_push(&l->calls, w);
        l->current_call = c;
        return -1;
    }
    w->pending_state = 2;
    (void)klist_push(&l->calls, w);
    l->current_call = c;
    (void)on_connected_lne_refresh(l);
    return 0;
}

// 2: the waiting call is refused with 486 and ends.
int on_connected_dispatching_keep_reject(line *l) {
    if (l->calls.count == 0) return -1;
    call *w = pop_waiting(l);
    if (!w) return 0;
    call *c = l->current_call;
    l->current_call = w;
    (void)phone_unanswer(line_phone(l), l, 486);
    l->current_call = c;
    (void)phone_close_media(line_phone(l), w);
    call_destroy(w);
    return 0;
}

// 3: the waiting call keeps waiting.
int on_connected_dispatching_keep_wait(line *l) {
    return on_connected_lne_refresh(l);
}

// 4: the current call is hung up and the waiting call answered.
int on_connected_dispatching_drop_answer(line *l) {
    call *w = pop_waiting(l);
    if (!w) return -1; // nothing to answer: the current call stays
    line_bye_current(l);
    answer_waiting(l, w);
    (void)on_connected_lne_refresh(l);
    return 0;
}

// 5: the current call is held and the waiting call answered.
int on_connected_dispatching_hold_answer(line *l) {
    call *c = l->current_call;
    if (!c) return line_back_to_idle(l);
    call *w = pop_waiting(l);
    if (!w) return -1; // nothing to answer: the current call is not held for it
    if (phone_reinvite(line_phone(l), l, REINVITE_HOLD) != 0) {
        (void)klist_push(&l->calls, w);
        return -1;
    }
    c->pending_state = 2;
    (void)klist_push_back(&l->calls, c);
    answer_waiting(l, w);
    (void)on_connected_lne_refresh(l);
    return 0;
}
