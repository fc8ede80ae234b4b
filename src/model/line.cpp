/*
 * Creates and destroys lines and supplies the match functions that pick a line for a call, a
 * transaction or a message. line_init sets up the lists and the codec context, and line_destroy
 * takes them down in a fixed order. A match function answers 0 for a hit and -1 otherwise. The
 * current call is kept apart from the pending list, so code that looks for a call has to consider
 * both places.
 */
#include "model/line.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "model/call.h"
#include "model/events.h"
#include "model/ops.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "sipstack/osip_owned.h"
#include "sipstack/rfc3264.h"

namespace {

// The list's destroy function is fixed at init; the session machine is set
// later, so its operation is read at the time of destruction.
int ct_session_list_destroy(void *session) {
    return sessions().destroy(session);
}

// LS_IDLE_ERROR does not count as idle here.
int line_is_idle(const line *l) {
    return l->state == LS_IDLE || l->state == LS_IDLE_IN_HELD;
}

} // namespace

int line_init(line *l, group *g) {
    *l = line{};
    obj_header_set(l->hdr, "line", g, OBJ_MAGIC_INIT, line_destroy);
    // Both settings must hold for LS_START_IN_PROGRESS; otherwise the line begins in LS_IDLE_ERROR
    // and is not yet found by the idle searches.
    l->state = (gi_old_ui == UI_CCP && gi_omode == 2) ? LS_START_IN_PROGRESS : LS_IDLE_ERROR;
    klist_init(&l->calls, KLIST_UNORDERED, call_destroy, nullptr);
    klist_init(&l->ct_sessions, KLIST_UNORDERED, ct_session_list_destroy, nullptr);
    // A null context counts as failure even when the call reports success. This step comes last,
    // so the header and both lists are already set up when it fails.
    if (osip_rfc3264_init(&l->sdp_negotiation) < 0 || !l->sdp_negotiation) {
        l->sdp_negotiation = nullptr;
        LOG("rfc3264 init error!");
        return -1;
    }
    return 0;
}

line *line_create(group *g) {
    line *l = obj_new<line>();
    if (!l) {
        LOG("line create, malloc fail! %m");
        exit(-1);
    }
    if (line_init(l, g) < 0) {
        obj_delete(l);
        return nullptr;
    }
    // Set after line_init, which writes OBJ_MAGIC_INIT; this mark tells line_destroy to free the
    // memory too.
    l->hdr.magic = OBJ_MAGIC_CREATE;
    return l;
}

// The parent is looked up by name, so the text must equal the one group_init puts in its header.
group *group_of(line *l) {
    return l ? static_cast<group *>(obj_find_parent(l, "group")) : nullptr;
}

int line_destroy(void *obj) {
    auto *l = static_cast<line *>(obj);
    if (!l) return -1;
    // Cancel the line's timers, drop what its links registered, then free.
    (void)ktimer_cancel_all(loop_timers(l), l);
    upcalls().line_release_links(l);
    // Taking the pointer out leaves null in the line, so the context has one owner during the rest
    // of the teardown.
    osip_rfc3264_ptr negotiation(std::exchange(l->sdp_negotiation, nullptr)); // released here
    // Sessions hold pointers to calls, and a transferee's first_call is also the line's
    // current_call, so they go before the calls.
    klist_destroy(&l->ct_sessions);
    klist_destroy(&l->calls);
    if (l->current_call) call_destroy(l->current_call);
    l->current_call = nullptr;
    l->call_alias = nullptr;
    // A line in storage of the caller's is emptied but not freed.
    if (l->hdr.magic == OBJ_MAGIC_CREATE) obj_delete(l);
    return 0;
}

int line_search_idle(void *item, void *, klist_node *) {
    auto *l = static_cast<line *>(item);
    if (!l) return -1;
    if (line_is_idle(l)) return 0;
    // With gi_user_type 2 a line in LS_DIAL is also taken as free; the search by id below makes no
    // such exception.
    if (gi_user_type == 2 && l->state == LS_DIAL) return 0;
    return -1;
}

int line_search_default_and_idle(void *item, void *id, klist_node *) {
    auto *l = static_cast<line *>(item);
    auto *want = static_cast<int *>(id);
    if (!l || !want) return -1;
    return l->id == *want && line_is_idle(l) ? 0 : -1;
}

int match_idle_line_by_id(void *item, void *id, klist_node *node) {
    return line_search_default_and_idle(item, id, node);
}

// Accepts LS_IDLE_ERROR but not LS_IDLE_IN_HELD, the reverse of line_is_idle.
int line_search_error_idle(void *item, void *, klist_node *) {
    auto *l = static_cast<line *>(item);
    if (!l) return -1;
    return l->state == LS_IDLE || l->state == LS_IDLE_ERROR ? 0 : -1;
}

// Keeps the best line so far in the caller's pointer, which must start as null. Only pending calls
// count, not the current one. The comparison is strict, so ties keep the earlier line: counts 2,
// 1, 1 select the second.
int line_search_min_pending(void *item, void *best_line_ptr) {
    auto *l = static_cast<line *>(item);
    auto **best = static_cast<line **>(best_line_ptr);
    if (!l || !best) return 0;
    if (!*best || l->calls.count < (*best)->calls.count) *best = l;
    return 0;
}

// Compares transaction addresses. A null key is refused first, as it would otherwise match a call
// that has no transaction.
int line_search_trans_cmp(void *item, void *tr, klist_node *) {
    auto *l = static_cast<line *>(item);
    if (!l || !tr || !l->current_call) return -1;
    return l->current_call->invite_transaction == tr ? 0 : -1;
}

// Looks at the current call only; pending calls are not examined.
int line_search_dialog_uac(void *item, void *msg, klist_node *node) {
    auto *l = static_cast<line *>(item);
    if (!l || !l->current_call) return -1;
    return call_dialog_uac_cmp(l->current_call, msg, node);
}

namespace {

// The Call-ID of a Replaces value is the text before its first ';'; it must
// equal the call's Call-ID exactly (a call "1" is not the call "12").
int call_replaces_cmp(void *item, void *key, klist_node *) {
    auto *c = static_cast<call *>(item);
    auto *replaces = static_cast<const char *>(key);
    if (!c || !replaces || !c->dialog || !c->dialog->call_id) return -1;
    // Without a ';' this is the length of the whole value.
    size_t id_len = strcspn(replaces, ";");
    // Comparing lengths first stops prefix matches: "12;x" gives 2, so Call-ID "123" fails
    // although its first two characters agree.
    return strlen(c->dialog->call_id) == id_len &&
                   strncmp(c->dialog->call_id, replaces, id_len) == 0
               ? 0
               : -1;
}

} // namespace

call *line_search_replaces(line *l, const char *replaces) {
    if (!l || !replaces) return nullptr;
    // The current call is tried first, then the pending ones in list order.
    if (l->current_call &&
        call_replaces_cmp(l->current_call, const_cast<char *>(replaces), nullptr) == 0)
        return l->current_call;
    return static_cast<call *>(
        klist_search_ex(&l->calls, const_cast<char *>(replaces), call_replaces_cmp));
}
