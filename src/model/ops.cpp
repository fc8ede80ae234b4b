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

void no_session_attr(line *, call *) {}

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

template <typename T> T or_default(T set, T fallback) {
    return set ? set : fallback;
}

constinit upcall_ops upcalls_in_force = default_upcalls;
constinit session_ops sessions_in_force = default_sessions;
constinit bool sessions_set = false;

} // namespace

void upcall_ops_set(const upcall_ops *ops) {
    const upcall_ops &d = default_upcalls;
    if (!ops) {
        upcalls_in_force = d;
        return;
    }
    upcalls_in_force = {
        or_default(ops->line_change_state, d.line_change_state),
        or_default(ops->line_ui_send, d.line_ui_send),
        or_default(ops->phone_bind_stack, d.phone_bind_stack),
        or_default(ops->alias_media_init, d.alias_media_init),
        or_default(ops->alias_message, d.alias_message),
        or_default(ops->alias_notify, d.alias_notify),
        or_default(ops->invite_place, d.invite_place),
        or_default(ops->set_session_attr, d.set_session_attr),
        or_default(ops->set_clock, d.set_clock),
        or_default(ops->line_release_links, d.line_release_links),
        or_default(ops->phone_start_accounts, d.phone_start_accounts),
    };
}

void session_ops_set(const session_ops *ops) {
    const session_ops &d = default_sessions;
    sessions_set = ops && ops->first_call && ops->second_call && ops->set_second_call && ops->post;
    if (!ops) {
        sessions_in_force = d;
        return;
    }
    sessions_in_force = {
        or_default(ops->destroy, d.destroy),
        or_default(ops->cmp_trans, d.cmp_trans),
        or_default(ops->cmp_dialog_uac, d.cmp_dialog_uac),
        or_default(ops->cmp_dialog_uas, d.cmp_dialog_uas),
        or_default(ops->cmp_call, d.cmp_call),
        or_default(ops->first_call, d.first_call),
        or_default(ops->second_call, d.second_call),
        or_default(ops->set_second_call, d.set_second_call),
        or_default(ops->post, d.post),
    };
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
