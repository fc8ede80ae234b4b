#include "model/phone.h"

#include <cstdlib>
#include <utility>

#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/group.h"
#include "model/line.h"
#include "model/ops.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "sipstack/osip_owned.h"
#include "sipstack/trace.h"

// The transaction reaper. libosip2 reports the end of a transaction from
// inside its own state machine, which goes on using the transaction after
// the callback returns; freeing it there would pull it from under the stack.
// The kill callback therefore only queues it on dead_transactions, and the
// main loop releases one queued transaction per pass, when no stack code is
// running. This file is the one place that frees transactions.

namespace {

void reap(phone *p, osip_transaction_t *tr) {
    // Not found in the stack's lists is fine: it may never have been added.
    (void)osip_remove_transaction(p->osip, tr);
    std::erase_if(p->destinations, [tr](const sip_destination &d) { return d.tr == tr; });
    std::erase_if(p->sources, [tr](const sip_destination &d) { return d.tr == tr; });
    osip_transaction_free2(tr);
}

// Frees every transaction the stack still holds (teardown only).
void reap_stack_lists(phone *p) {
    osip_list_t *lists[] = {&p->osip->osip_ict_transactions, &p->osip->osip_ist_transactions,
                            &p->osip->osip_nict_transactions, &p->osip->osip_nist_transactions};
    for (osip_list_t *list : lists) {
        // Each pass removes the head, so the walk ends after size passes.
        for (int left = osip_list_size(list); left > 0; --left) {
            auto *tr = static_cast<osip_transaction_t *>(osip_list_get(list, 0));
            if (!tr) break;
            (void)klist_delete_ex(&p->dead_transactions, tr, klist_ptr_cmp);
            reap(p, tr);
        }
    }
}

using line_visit_fn = void *(*)(line *l, void *key);

// Every line of every group in list order; the first non-NULL visit result.
void *phone_walk_lines(phone *p, void *key, line_visit_fn visit) {
    if (!p || !key) return nullptr;
    for (klist_node *gn = p->groups.head; gn; gn = gn->next) {
        auto *g = static_cast<group *>(gn->item);
        for (klist_node *ln = g->lines.head; ln; ln = ln->next)
            if (void *hit = visit(static_cast<line *>(ln->item), key)) return hit;
    }
    return nullptr;
}

// Every alias of every group in list order; "alias not found!" on a miss.
alias *phone_walk_aliases(phone *p, void *key, klist_match_fn match) {
    if (p && key) {
        for (klist_node *gn = p->groups.head; gn; gn = gn->next) {
            auto *g = static_cast<group *>(gn->item);
            if (void *hit = klist_search_ex(&g->aliases, key, match))
                return static_cast<alias *>(hit);
        }
    }
    LOG("alias not found!");
    return nullptr;
}

// The current call first, then the pending calls.
call *line_find_call(line *l, void *key, klist_match_fn match) {
    if (l->current_call && match(l->current_call, key, nullptr) == 0) return l->current_call;
    return static_cast<call *>(klist_search_ex(&l->calls, key, match));
}

} // namespace

int phone_init(phone *p, void *app) {
    *p = phone{};
    obj_header_set(p->hdr, "phone", app, OBJ_MAGIC_INIT, phone_destroy);
    klist_init(&p->dead_transactions, KLIST_UNORDERED, klist_no_destroy, nullptr);
    klist_init(&p->groups, KLIST_UNORDERED, group_destroy, nullptr);
    klist_init(&p->resend_list, KLIST_UNORDERED, resend_msg_destroy, nullptr);
    klist_init(&p->rerecv_list, KLIST_UNORDERED, resend_msg_destroy, nullptr);
    p->last_activity = ktimer_seconds();
    sip_trace_to_log(); // the stack's own lines in the daemon's log
    if (osip_init(&p->osip) != 0) {
        LOG("osip_init failed");
        p->osip = nullptr;
        return -1;
    }
    // The callbacks find their phone through the stack context.
    osip_set_application_context(p->osip, p);
    return upcalls().phone_bind_stack(p) < 0 ? -1 : 0;
}

phone *phone_create(void *app) {
    phone *p = obj_new<phone>();
    if (!p) {
        LOG("malloc fail: %m");
        exit(-1);
    }
    if (phone_init(p, app) < 0) {
        phone_destroy(p);
        obj_delete(p);
        return nullptr;
    }
    p->hdr.magic = OBJ_MAGIC_CREATE;
    return p;
}

int phone_destroy(void *obj) {
    auto *p = static_cast<phone *>(obj);
    if (!p) return -1;
    klist_destroy(&p->resend_list);
    klist_destroy(&p->rerecv_list);
    p->rerecv_index.clear();
    klist_destroy(&p->groups);
    if (p->osip) {
        while (phone_trans_remove(p) > 0) {
        }
        reap_stack_lists(p);
        osip_release(p->osip);
        p->osip = nullptr;
    }
    klist_destroy(&p->dead_transactions);
    p->destinations.clear();
    p->sources.clear();
    if (p->hdr.magic == OBJ_MAGIC_CREATE) obj_delete(p);
    return 0;
}

int resend_msg_init(resend_msg *m, void *parent) {
    if (!m) return -1;
    *m = resend_msg{};
    obj_header_set(m->hdr, "resend_msg", parent, OBJ_MAGIC_INIT, resend_msg_destroy);
    return 0;
}

resend_msg *resend_msg_create(void *parent) {
    auto *m = obj_new<resend_msg>();
    if (!m) return nullptr;
    resend_msg_init(m, parent);
    m->hdr.magic = OBJ_MAGIC_CREATE;
    return m;
}

int resend_msg_destroy(void *obj) {
    auto *m = static_cast<resend_msg *>(obj);
    if (!m) return -1;
    if (m->timer) {
        LOG("Destroy resend msg");
        ktimer_reset(loop_timers(m), std::exchange(m->timer, nullptr), m);
    }
    osip_message_ptr message(std::exchange(m->message, nullptr)); // released here
    m->host.clear();
    if (m->hdr.magic == OBJ_MAGIC_CREATE) obj_delete(m);
    return 0;
}

const sip_destination *phone_destination(phone *p, osip_transaction *tr) {
    if (!p || !tr) return nullptr;
    for (const sip_destination &d : p->destinations)
        if (d.tr == tr) return &d;
    return nullptr;
}

void phone_set_destination(phone *p, osip_transaction *tr, const std::string &host, int port) {
    if (!p || !tr) return;
    p->destinations.push_back({tr, host, port});
}

const sip_destination *phone_source(phone *p, osip_transaction *tr) {
    if (!p || !tr) return nullptr;
    for (const sip_destination &d : p->sources)
        if (d.tr == tr) return &d;
    return nullptr;
}

void phone_set_source(phone *p, osip_transaction *tr, const std::string &host, int port) {
    if (!p || !tr) return;
    p->sources.push_back({tr, host, port});
}

void phone_trans_release_now(phone *p, osip_transaction *tr) {
    if (!p || !p->osip || !tr) return;
    reap(p, tr);
}

int phone_trans_remove(phone *p) {
    if (!p || !p->osip) return 0;
    auto *tr = static_cast<osip_transaction_t *>(klist_pop(&p->dead_transactions));
    if (!tr) return 0;
    reap(p, tr);
    return 1;
}

line *phone_search_line_by_transaction(phone *p, osip_transaction *tr) {
    return static_cast<line *>(phone_walk_lines(p, tr, [](line *l, void *key) -> void * {
        return line_search_trans_cmp(l, key, nullptr) == 0 ? l : nullptr;
    }));
}

call *phone_search_call_by_inv_trans(phone *p, osip_transaction *tr) {
    auto *c = static_cast<call *>(phone_walk_lines(p, tr, [](line *l, void *key) -> void * {
        return line_find_call(l, key, call_search_inv_trans_cmp);
    }));
    LOG("match a call %p to %p", static_cast<void *>(c ? c->invite_transaction : nullptr),
        static_cast<void *>(tr));
    return c;
}

call *phone_search_call_by_reinv_trans(phone *p, osip_transaction *tr) {
    auto *c = static_cast<call *>(phone_walk_lines(p, tr, [](line *l, void *key) -> void * {
        return line_find_call(l, key, call_search_reinv_trans_cmp);
    }));
    LOG("match a call %p to %p", static_cast<void *>(c ? c->reinvite_transaction : nullptr),
        static_cast<void *>(tr));
    return c;
}

call *phone_search_call_by_dialog_uas(phone *p, osip_message *msg) {
    return static_cast<call *>(phone_walk_lines(p, msg, [](line *l, void *key) -> void * {
        return line_find_call(l, key, call_dialog_uas_cmp);
    }));
}

call *phone_search_call_by_dialog_uac(phone *p, osip_message *msg) {
    return static_cast<call *>(phone_walk_lines(p, msg, [](line *l, void *key) -> void * {
        return line_find_call(l, key, call_dialog_uac_cmp);
    }));
}

alias *phone_search_alias_by_transaction(phone *p, osip_transaction *tr) {
    // The transaction leads to its contact: no walk over every account.
    contact *c = contact_of_register_transaction(tr);
    auto *a = c ? static_cast<alias *>(obj_find_parent(c, "alias")) : nullptr;
    if (!p || !a || obj_find_parent(a, "phone") != p) {
        LOG("alias not found!");
        return nullptr;
    }
    return a;
}

alias *phone_search_alias_by_inv_transaction(phone *p, osip_transaction *tr) {
    return phone_walk_aliases(p, tr, alias_inv_transaction_cmp);
}

alias *phone_search_alias_by_sub_trans(phone *p, osip_transaction *tr) {
    return phone_walk_aliases(p, tr, alias_subtrans_cmp);
}

alias *phone_search_alias_by_bye_transaction(phone *p, osip_transaction *tr) {
    return phone_walk_aliases(p, tr, alias_bye_transaction_cmp);
}

// The session operations are read at the time of the search: they are set
// after the phone exists.

ct_session *phone_search_ct_session_by_transaction(phone *p, osip_transaction *tr) {
    return static_cast<ct_session *>(phone_walk_lines(p, tr, [](line *l, void *key) {
        return klist_search_ex(&l->ct_sessions, key, sessions().cmp_trans);
    }));
}

ct_session *phone_search_ct_session_by_dialog_uac(phone *p, osip_message *msg) {
    return static_cast<ct_session *>(phone_walk_lines(p, msg, [](line *l, void *key) {
        return klist_search_ex(&l->ct_sessions, key, sessions().cmp_dialog_uac);
    }));
}

ct_session *phone_search_ct_session_by_dialog_uas(phone *p, osip_message *msg) {
    return static_cast<ct_session *>(phone_walk_lines(p, msg, [](line *l, void *key) {
        return klist_search_ex(&l->ct_sessions, key, sessions().cmp_dialog_uas);
    }));
}

ct_session *phone_search_ct_session_by_call(phone *p, call *c) {
    return static_cast<ct_session *>(phone_walk_lines(p, c, [](line *l, void *key) {
        return klist_search_ex(&l->ct_sessions, key, sessions().cmp_call);
    }));
}

phone *phone_of_transaction(osip_transaction *tr) {
    if (!tr || !tr->config) return nullptr;
    return static_cast<phone *>(osip_get_application_context(static_cast<osip_t *>(tr->config)));
}

phone *phone_of(void *obj) {
    return obj ? static_cast<phone *>(obj_find_parent(obj, "phone")) : nullptr;
}

loop_context *loop_of(void *obj) {
    phone *p = phone_of(obj);
    return p ? &p->loop : nullptr;
}

klist *loop_sockets(void *obj) {
    loop_context *l = loop_of(obj);
    return l ? l->sockets : nullptr;
}

ktimer *loop_timers(void *obj) {
    loop_context *l = loop_of(obj);
    return l ? l->timers : nullptr;
}

resolver *loop_resolver(void *obj) {
    loop_context *l = loop_of(obj);
    return l ? l->resolv : nullptr;
}
