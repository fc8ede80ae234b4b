#include "app/stop.h"

#include <csignal>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "app/app.h"
#include "model/alias.h"
#include "model/contact.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "net/resolv.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "sip/register.h"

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

} // namespace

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
    const std::vector<alias *> aliases = registered_aliases(a);
    LOG("%s: unregistering %d contact(s), then stopping", sig > 0 ? strsignal(sig) : "stop",
        contact_count(aliases));
    for (alias *al : aliases)
        (void)alias_unregister(al, &a->timers);
    if (!aliases.empty()) {
        bool over = false;
        if (ktimer_set(&a->timers, APP_STOP_WAIT_MS, stop_wait_over, &over) < 0) over = true;
        // The unregistrations go out on the first turn; the answers (and
        // the challenges before them) come in on the next ones.
        a->stack_settled = false;
        do
            (void)app_run_once(a);
        while (!over && answers_pending(aliases));
        if (!over) (void)ktimer_reset(&a->timers, stop_wait_over, &over);
    }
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
