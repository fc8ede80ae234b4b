// The status report: walks the phone's groups, accounts and lines.
#include "app/status.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include <osip2/osip.h>
#include <osip2/osip_dialog.h>

#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/events.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "model/traffic.h"
#include "net/admit.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "runtime/unique_fd.h"
#include "sip/register.h"

namespace {

// One fact of the status: its key in the file and its words in the log.
struct fact {
    std::string key;
    std::string value;
};

const char *reg_state_name(int state) {
    switch (state) {
    case ALIAS_REGISTERED:
        return "registered";
    case ALIAS_UNREGISTERING:
        return "unregistering";
    default:
        return "unregistered";
    }
}

// Seconds to the account's next registration timer (its own or one of its
// identities'), -1 when none is armed.
long next_refresh_s(phone *p, alias *a) {
    ktimer *t = loop_timers(p);
    if (!t) return -1;
    timeval now{};
    ktimer_now(&now);
    for (klist_node *n = t->items.head; n; n = n->next) {
        auto *it = static_cast<ktimer_item *>(n->item);
        if (!it) continue;
        bool ours = it->callback == alias_register_timer && it->argument == a;
        if (!ours && it->callback == contact_register_timer)
            ours = static_cast<contact *>(it->argument) &&
                   static_cast<contact *>(it->argument)->hdr.parent == a;
        if (!ours) continue;
        const long s = it->expiry.tv_sec - now.tv_sec - (it->expiry.tv_usec < now.tv_usec ? 1 : 0);
        return s < 0 ? 0 : s;
    }
    return -1;
}

// The numbers of an account's identities, comma-separated.
std::string numbers_of(alias *a) {
    std::string out;
    for (klist_node *n = a->contacts.head; n; n = n->next) {
        auto *c = static_cast<contact *>(n->item);
        if (!c || c->dial_digits.empty()) continue;
        if (!out.empty()) out += ',';
        out += c->dial_digits;
    }
    return out;
}

// The far end of a call: the user of the dialog's remote URI, else the
// number the line dialled.
std::string party_of(line *l, call *c) {
    if (c->dialog && c->dialog->remote_uri && c->dialog->remote_uri->url) {
        const osip_uri_t *u = c->dialog->remote_uri->url;
        std::string s = u->username ? u->username : "";
        if (u->host) s = s + (s.empty() ? "" : "@") + u->host;
        if (!s.empty()) return s;
    }
    return l->dialed_number.value_or("");
}

const char *direction_of(call *c) {
    if (!c->invite_transaction) return "";
    return c->invite_transaction->ctx_type == ICT ? "out" : "in";
}

// Keeps a peer's text to one safe line: no control bytes, bounded.
std::string printable(std::string s) {
    if (s.size() > 64) s.resize(64);
    for (char &ch : s)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f || ch == '=') ch = '?';
    return s;
}

std::vector<group *> groups_of(phone *p) {
    std::vector<group *> out;
    for (klist_node *n = p->groups.head; n; n = n->next)
        if (n->item) out.push_back(static_cast<group *>(n->item));
    return out;
}

// Every fact of the status, in the order it is shown.
std::vector<fact> facts(phone *p) {
    std::vector<fact> out;
    auto add = [&out](std::string key, std::string value) {
        out.push_back({std::move(key), std::move(value)});
    };
    int accounts = 0, lines = 0;
    const time_t now = time(nullptr);
    for (group *g : groups_of(p)) {
        for (klist_node *n = g->aliases.head; n; n = n->next) {
            auto *a = static_cast<alias *>(n->item);
            if (!a) continue;
            const std::string k = "ACCOUNT" + std::to_string(++accounts) + "_";
            const std::string server = !a->server.empty() ? a->server : p->server.value_or("");
            add(k + "NUMBER", numbers_of(a));
            add(k + "SERVER", server);
            add(k + "STATE", reg_state_name(a->reg_state));
            add(k + "REFRESH", std::to_string(next_refresh_s(p, a)));
        }
    }
    for (group *g : groups_of(p)) {
        std::vector<line *> ls;
        for (klist_node *n = g->lines.head; n; n = n->next)
            if (n->item) ls.push_back(static_cast<line *>(n->item));
        std::sort(ls.begin(), ls.end(), [](line *x, line *y) { return x->id < y->id; });
        for (line *l : ls) {
            ++lines;
            const std::string k = "LINE" + std::to_string(l->id) + "_";
            add(k + "STATE", line_state_name(l->state));
            call *c = l->current_call;
            add(k + "CALL_PARTY", c ? printable(party_of(l, c)) : "");
            add(k + "CALL_DIRECTION", c ? direction_of(c) : "");
            add(k + "CALL_SECONDS", c && c->start_time > 0 && now >= c->start_time
                                        ? std::to_string(now - c->start_time)
                                        : "");
            std::string waiting;
            for (klist_node *m = l->calls.head; m; m = m->next) {
                auto *w = static_cast<call *>(m->item);
                if (!w) continue;
                if (!waiting.empty()) waiting += ',';
                waiting += printable(party_of(l, w));
            }
            add(k + "WAITING", waiting);
            add(k + "MEDIA", l->mg_socket >= 0 ? "up" : "down");
        }
    }
    add("ACCOUNTS", std::to_string(accounts));
    add("LINES", std::to_string(lines));
    const admit_counts admitted = admit_counters();
    add("RECEIVED", std::to_string(g_traffic.received));
    add("REFUSED_SCAN", std::to_string(g_traffic.scan_refused));
    add("REFUSED_SPAM", std::to_string(g_traffic.spam_refused));
    add("REFUSED_UNTRUSTED", std::to_string(admitted.dropped));
    add("REFUSED_LIMIT", std::to_string(admitted.refused));
    add("LOG_LEFT_OUT", std::to_string(log_left_out_total()));
    add("CALLS_IN", std::to_string(g_traffic.calls_in));
    add("CALLS_OUT", std::to_string(g_traffic.calls_out));
    return out;
}

// What makes the file out of date: each account's registration and each
// line's state.
std::vector<int> watched_state(phone *p) {
    std::vector<int> out;
    for (group *g : groups_of(p)) {
        for (klist_node *n = g->aliases.head; n; n = n->next)
            if (n->item) out.push_back(static_cast<alias *>(n->item)->reg_state);
        for (klist_node *n = g->lines.head; n; n = n->next)
            if (n->item) out.push_back(static_cast<line *>(n->item)->state);
    }
    return out;
}

// The file as last written: the state it showed, when (ms of the timer
// clock), and whether a later change waits for the second to pass.
std::vector<int> g_written_state;
std::string g_written_path; // a new path is written at once
bool g_written = false;
int64_t g_written_ms = 0;
bool g_pending = false;

void write_now(phone *p) {
    g_written_state = watched_state(p);
    g_written_path = gs_status_file;
    g_written = true;
    g_written_ms = ktimer_now_ms();
    g_pending = false;
    (void)status_file_write(p, gs_status_file);
}

int status_file_timer(void *arg) {
    auto *p = static_cast<phone *>(arg);
    if (g_pending) write_now(p);
    return 0;
}

} // namespace

std::string status_text(phone *p) {
    std::string out = "status:\n";
    for (const fact &f : facts(p))
        out += "  " + f.key + " " + f.value + "\n";
    return out;
}

void status_log(phone *p) {
    const std::string text = status_text(p);
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        const std::string one = text.substr(at, end - at);
        LOG("%s", one.c_str());
        at = end == std::string::npos ? text.size() : end + 1;
    }
}

std::string status_keys(phone *p) {
    std::string out;
    for (const fact &f : facts(p))
        out += f.key + "=" + f.value + "\n";
    return out;
}

int status_file_write(phone *p, const std::string &path) {
    if (path.empty()) return -1;
    const std::string text = status_keys(p);
    const std::string temp = path + ".tmp";
    unique_fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        LOG("open %s: %s", temp.c_str(), strerror(errno));
        return -1;
    }
    if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        LOG("write %s: %s", temp.c_str(), strerror(errno));
        (void)unlink(temp.c_str());
        return -1;
    }
    fd.reset();
    if (rename(temp.c_str(), path.c_str()) < 0) {
        LOG("rename %s: %s", temp.c_str(), strerror(errno));
        (void)unlink(temp.c_str());
        return -1;
    }
    return 0;
}

void status_file_tick(phone *p) {
    if (gs_status_file.empty() || !p) return;
    if (gs_status_file != g_written_path) g_written = false;
    if (g_written && (g_pending || watched_state(p) == g_written_state)) return;
    const int64_t since = ktimer_now_ms() - g_written_ms;
    if (!g_written || since >= 1000 || since < 0) {
        write_now(p);
        return;
    }
    g_pending = true;
    if (ktimer *t = loop_timers(p))
        (void)ktimer_set(t, static_cast<int>(1000 - since), status_file_timer, p);
}

std::string status_summary(phone *p) {
    int accounts = 0, registered = 0, calls = 0;
    for (group *g : groups_of(p)) {
        for (klist_node *n = g->aliases.head; n; n = n->next) {
            if (!n->item) continue;
            ++accounts;
            if (static_cast<alias *>(n->item)->reg_state == ALIAS_REGISTERED) ++registered;
        }
        for (klist_node *n = g->lines.head; n; n = n->next) {
            auto *l = static_cast<line *>(n->item);
            if (!l) continue;
            if (l->current_call) ++calls;
            calls += l->calls.count;
        }
    }
    return std::to_string(registered) + " of " + std::to_string(accounts) +
           " accounts registered, " + std::to_string(calls) + " calls";
}
