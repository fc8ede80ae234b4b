#include "app/stop.h"

#include "sipstack/osip_owned.h" // first: the stack's headers need the time types

#include <algorithm>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "app/app.h"
#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/ct_session.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "net/resolv.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "sip/actions.h"
#include "sip/register.h"
#include "sip/requests.h"

namespace {

// The file a unix socket is bound to; empty for any other socket, an
// unbound one or an abstract name.
std::string bound_path(int fd) {
    if (fd < 0) return {};
    sockaddr_un un{};
    socklen_t length = sizeof un;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&un), &length) != 0 ||
        un.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path) ||
        un.sun_path[0] == '\0')
        return {};
    return std::string(un.sun_path, strnlen(un.sun_path, sizeof un.sun_path));
}

// The aliases that are registered now, in list order.
std::vector<alias *> registered_aliases(app *a) {
    std::vector<alias *> found;
    for (klist_node *gn = a->phone.groups.head; gn; gn = gn->next)
        for (klist_node *an = static_cast<group *>(gn->item)->aliases.head; an; an = an->next)
            if (auto *al = static_cast<alias *>(an->item); al->reg_state == ALIAS_REGISTERED)
                found.push_back(al);
    return found;
}

// An unregistration of one of these aliases still waits for an answer.
bool answers_pending(const std::vector<alias *> &aliases) {
    for (alias *al : aliases) {
        if (al->reg_state == ALIAS_UNREGISTERING) return true;
        for (klist_node *n = al->contacts.head; n; n = n->next)
            if (static_cast<contact *>(n->item)->register_transaction) return true;
    }
    return false;
}

int contact_count(const std::vector<alias *> &aliases) {
    int n = 0;
    for (alias *al : aliases)
        n += al->contacts.count;
    return n;
}

// One-shot timer: the wait for the answers is over.
int stop_wait_over(void *flag) {
    *static_cast<bool *>(flag) = true;
    return 0;
}

// Every call of every line: the current one, the pending ones and those of
// the transfer sessions, each once.
std::vector<call *> all_calls(app *a) {
    std::vector<call *> found;
    const auto add = [&found](call *c) {
        if (c && std::find(found.begin(), found.end(), c) == found.end()) found.push_back(c);
    };
    for (klist_node *gn = a->phone.groups.head; gn; gn = gn->next)
        for (klist_node *ln = static_cast<group *>(gn->item)->lines.head; ln; ln = ln->next) {
            auto *l = static_cast<line *>(ln->item);
            add(l->current_call);
            for (klist_node *cn = l->calls.head; cn; cn = cn->next)
                add(static_cast<call *>(cn->item));
            for (klist_node *sn = l->ct_sessions.head; sn; sn = sn->next) {
                auto *s = static_cast<ct_session *>(sn->item);
                add(s->first_call);
                add(s->second_call);
            }
        }
    return found;
}

// An incoming INVITE that has had no final answer yet.
bool unanswered_incoming(const call *c) {
    const osip_transaction_t *tr = c->invite_transaction;
    return tr && tr->ctx_type == IST &&
           (tr->state == IST_PRE_PROCEEDING || tr->state == IST_PROCEEDING);
}

// An outgoing INVITE that has had no final answer yet.
bool unanswered_outgoing(const call *c) {
    const osip_transaction_t *tr = c->invite_transaction;
    return tr && tr->ctx_type == ICT && (tr->state == ICT_CALLING || tr->state == ICT_PROCEEDING);
}

// Ends one call the way its state asks: 480 to an incoming one that rings
// or waits, CANCEL for an outgoing one that has no answer yet, BYE for an
// established one. 1 when something was sent.
int end_call(phone *p, call *c) {
    if (unanswered_incoming(c)) {
        osip_transaction_t *tr = c->invite_transaction;
        const char *tag = c->dialog ? c->dialog->local_tag : nullptr;
        osip_message_ptr refusal = request_response(p, tr->orig_request, 480, tag, true);
        return refusal && response_send(tr, std::move(refusal)) == 0 ? 1 : 0;
    }
    if (unanswered_outgoing(c)) return phone_cancel(p, c) == 0 ? 1 : 0;
    if (c->dialog && c->dialog->state == DIALOG_CONFIRMED) return phone_bye(p, c) == 0 ? 1 : 0;
    return 0;
}

// A transaction that the call endings started or answered still waits:
// a BYE or CANCEL without its final answer, a cancelled INVITE without its
// 487, a refused INVITE without its ACK.
bool endings_pending(osip_t *o) {
    if (!o) return false;
    const auto any = [](osip_list_t *list, auto waiting) {
        osip_list_iterator_t it;
        for (auto *tr = static_cast<osip_transaction_t *>(osip_list_get_first(list, &it));
             osip_list_iterator_has_elem(it);
             tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it)))
            if (waiting(tr)) return true;
        return false;
    };
    const auto is = [](const osip_transaction_t *tr, const char *method) {
        return tr->orig_request && tr->orig_request->sip_method &&
               std::strcmp(tr->orig_request->sip_method, method) == 0;
    };
    return any(&o->osip_nict_transactions,
               [&](osip_transaction_t *tr) {
                   return (tr->state == NICT_PRE_TRYING || tr->state == NICT_TRYING ||
                           tr->state == NICT_PROCEEDING) &&
                          (is(tr, "BYE") || is(tr, "CANCEL"));
               }) ||
           any(&o->osip_ict_transactions,
               [](osip_transaction_t *tr) {
                   return tr->state == ICT_PRE_CALLING || tr->state == ICT_CALLING ||
                          tr->state == ICT_PROCEEDING;
               }) ||
           any(&o->osip_ist_transactions,
               [](osip_transaction_t *tr) { return tr->state == IST_COMPLETED; });
}

// Runs the main loop until done() or for at most wait_ms.
template <typename Done> void run_until(app *a, int wait_ms, Done done) {
    bool over = false;
    if (ktimer_set(&a->timers, wait_ms, stop_wait_over, &over) < 0) over = true;
    // What the callers handed over goes out on the first turn; the answers
    // (and the challenges before them) come in on the next ones.
    a->stack_settled = false;
    do
        (void)app_run_once(a);
    while (!over && !done());
    if (!over) (void)ktimer_reset(&a->timers, stop_wait_over, &over);
}

} // namespace

int app_end_calls(app *a) {
    int ended = 0;
    for (call *c : all_calls(a))
        ended += end_call(&a->phone, c);
    return ended;
}

void app_remove_socket_files(app *a) {
    for (klist_node *gn = a->phone.groups.head; gn; gn = gn->next)
        for (klist_node *ln = static_cast<group *>(gn->item)->lines.head; ln; ln = ln->next) {
            auto *l = static_cast<line *>(ln->item);
            for (int fd : {l->ui_socket, l->mg_socket})
                if (const std::string path = bound_path(fd); !path.empty())
                    (void)unlink(path.c_str());
        }
}

int app_stop(app *a, int sig) {
    const char *why = sig > 0 ? strsignal(sig) : "stop";
    // The calls end first, so that no far end (and no provider's billing)
    // keeps one up; then the accounts are unregistered.
    if (const int ended = app_end_calls(a); ended > 0) {
        LOG("%s: ending %d call(s)", why, ended);
        run_until(a, APP_STOP_CALLS_WAIT_MS, [a] { return !endings_pending(a->phone.osip); });
    }
    const std::vector<alias *> aliases = registered_aliases(a);
    LOG("%s: unregistering %d contact(s), then stopping", why, contact_count(aliases));
    for (alias *al : aliases)
        (void)alias_unregister(al, &a->timers);
    if (!aliases.empty())
        run_until(a, APP_STOP_WAIT_MS, [&aliases] { return !answers_pending(aliases); });
    app_remove_socket_files(a);
    // Released in app_init's order, the last part first: the phone's
    // entries cancel their timers, the resolver leaves the registry.
    (void)phone_destroy(&a->phone);
    (void)resolver_destroy(&a->resolver);
    (void)klist_destroy(&a->sockets);
    (void)ktimer_destroy(&a->timers);
    log_flush();
    return 0;
}
