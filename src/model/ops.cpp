#include "model/ops.h"

#include "model/line.h"
#include "runtime/log.h"

namespace {

int no_line_change_state(line *, int event) {
    LOG("no line state machine installed: event %d dropped", event);
    return -1;
}

int no_ui_send(line *, const char *text) {
    LOG("no UI link wired, dropped: %s", text ? text : "");
    return -1;
}

// Returns 0, not -1, because phone_init fails on a negative result; a phone can thus be built with
// no callbacks bound.
int no_stack_binding(phone *) {
    LOG("SIP stack callbacks not wired, nothing bound");
    return 0;
}

int no_alias_media_init(alias *) {
    return 0;
}

int no_alias_message(line *l, const char *text) {
    LOG("no SIP layer for MESSAGE from line %d, dropped: %s", l ? l->id : -1, text);
    return -1;
}

int no_alias_notify(line *l, const char *text) {
    LOG("no SIP layer for NOTIFY from line %d, dropped: %s", l ? l->id : -1, text);
    return -1;
}

int no_place(phone *, line *, char *target) {
    LOG("placing calls is not wired: %s not called", target ? target : "");
    return -1;
}

void no_session_attr(line *, call *, session_attr_set_fn) {}

void no_links(line *) {}

void no_accounts(phone *, ktimer *) {
    LOG("no start of the accounts wired");
}

int no_set_clock(const timeval *) {
    LOG("no clock setter wired: system time kept");
    return -1;
}

int no_session_destroy(void *) {
    return 0;
}

// A comparer reports a hit with 0, so -1 lets the session searches in phone.cpp run through to a
// miss.
int never_matches(void *, void *, klist_node *) {
    return -1;
}

call *no_call(ct_session *) {
    return nullptr;
}

void no_set_call(ct_session *, call *) {
    LOG("no transfer session machine wired");
}

int no_session_post(ct_session *, int event) {
    LOG("no transfer session machine wired: event %d dropped", event);
    return -1;
}

// Entries are positional and must follow the field order of upcall_ops. Several share a signature,
// such as no_ui_send and no_alias_message, so a swap would still compile.
constexpr upcall_ops default_upcalls{
    no_line_change_state, no_ui_send,      no_stack_binding, no_alias_media_init,
    no_alias_message,     no_alias_notify, no_place,         no_session_attr,
    no_set_clock,         no_links,        no_accounts,
};

constexpr session_ops default_sessions{
    no_session_destroy, never_matches, never_matches, never_matches,
    never_matches,      no_call,       no_call,       no_set_call,
    no_session_post,
};

// The table set with every NULL entry (or every entry, without a table)
// taken from the defaults.
template <typename T, typename... F> T merged(const T *set, const T &defaults, F T::*...entries) {
    T out = defaults;
    // The fold runs once per listed member. A field missing from the setter's list keeps its
    // default even when the caller set it, so a new field must be added there too.
    if (set) ((out.*entries = set->*entries ? set->*entries : defaults.*entries), ...);
    return out;
}

constinit upcall_ops upcalls_in_force = default_upcalls;
constinit session_ops sessions_in_force = default_sessions;
constinit bool sessions_set = false;

} // namespace

void upcall_ops_set(const upcall_ops *ops) {
    using u = upcall_ops;
    upcalls_in_force = merged(ops, default_upcalls, &u::line_change_state, &u::line_ui_send,
                              &u::phone_bind_stack, &u::alias_media_init, &u::alias_message,
                              &u::alias_notify, &u::invite_place, &u::set_session_attr,
                              &u::set_clock, &u::line_release_links, &u::phone_start_accounts);
}

void session_ops_set(const session_ops *ops) {
    using s = session_ops;
    // Tested on the caller's table, since after merging no entry is NULL. A table with only post
    // set gives 0 here, yet its post is still used.
    sessions_set = ops && ops->first_call && ops->second_call && ops->set_second_call && ops->post;
    sessions_in_force = merged(ops, default_sessions, &s::destroy, &s::cmp_trans,
                               &s::cmp_dialog_uac, &s::cmp_dialog_uas, &s::cmp_call, &s::first_call,
                               &s::second_call, &s::set_second_call, &s::post);
}

const upcall_ops &upcalls() {
    return upcalls_in_force;
}

const session_ops &sessions() {
    return sessions_in_force;
}

int sessions_linked() {
    return sessions_set ? 1 : 0;
}
