#include "net/admit.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <osip2/osip.h>

#include "model/alias.h"
#include "model/call.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "net/relay.h"
#include "net/resolv.h"
#include "runtime/klist.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"

namespace {

constexpr int DEFAULT_SIP_PORT = 5060;

// ---------------------------------------------------------------- servers

// The address of a server text, host or host:port (split at the first ':'
// as the server address is everywhere): a dotted host directly, a name as
// the resolver has cached it. False when it has none yet.
bool server_address(phone *p, std::string_view text, in_addr *address, int *port) {
    if (text.empty()) return false;
    const size_t colon = text.find(':');
    const std::string host(text.substr(0, colon));
    *port = DEFAULT_SIP_PORT;
    if (colon != std::string_view::npos) {
        const std::string digits(text.substr(colon + 1));
        char *end = nullptr;
        errno = 0;
        const long v = std::strtol(digits.c_str(), &end, 10);
        if (errno == 0 && end != digits.c_str() && *end == '\0' && v >= 1 && v <= 65535)
            *port = static_cast<int>(v);
    }
    if (host.empty()) return false;
    if (inet_aton(host.c_str(), address)) return true;
    resolver *r = loop_resolver(p);
    const uint32_t cached = r ? resolver_lookup(r, host.c_str()) : 0;
    if (cached == 0) return false;
    address->s_addr = cached;
    return true;
}

// Calls each(address, port) for every configured server address: the one
// found at start, the phone's texts, every account's texts and the relay's
// two addresses. Stops at the first true and returns it.
template <typename F> bool any_server(phone *p, F each) {
    if (p->server_addr.sin_addr.s_addr != 0 &&
        each(p->server_addr.sin_addr, static_cast<int>(ntohs(p->server_addr.sin_port))))
        return true;
    auto text = [&](std::string_view t) {
        in_addr a{};
        int port = 0;
        return server_address(p, t, &a, &port) && each(a, port);
    };
    for (const std::optional<std::string> *t : {&p->server, &p->proxy, &p->outbound_proxy})
        if (*t && text(**t)) return true;
    for (klist_node *gn = p->groups.head; gn; gn = gn->next) {
        auto *g = static_cast<group *>(gn->item);
        for (klist_node *an = g->aliases.head; an; an = an->next) {
            auto *a = static_cast<alias *>(an->item);
            if (text(a->server) || text(a->proxy)) return true;
            if (a->outbound_proxy && text(*a->outbound_proxy)) return true;
        }
    }
    if (const relay *r = p->relay) {
        for (const sockaddr_in *s : {&r->server, &r->udp_relay})
            if (s->sin_addr.s_addr != 0 && each(s->sin_addr, static_cast<int>(ntohs(s->sin_port))))
                return true;
    }
    return false;
}

// ---------------------------------------------------------------- bursts

// Refusals come in bursts from one sender: the first of a burst is logged
// with its source, the others only counted, and the count is logged when
// ADMIT_QUIET_MS pass without one.
struct burst {
    const char *what; // "requests dropped", "INVITEs refused"
    bool active;
    long long first_ms;
    long long last_ms;
    long count;
};

constinit burst g_drops{"requests from strangers dropped", false, 0, 0, 0};
constinit burst g_refusals{"INVITEs refused with 503", false, 0, 0, 0};
constinit admit_counts g_counts{};

void burst_end(burst *b) {
    b->active = false;
    if (b->count > 1)
        LOG("%ld %s in a burst of %lld s", b->count, b->what,
            (b->last_ms - b->first_ms) / 1000 + 1);
}

int burst_timer(void *arg) {
    auto *b = static_cast<burst *>(arg);
    if (!b->active) return 0;
    if (ktimer_now_ms() - b->last_ms < ADMIT_QUIET_MS) return 1; // still going: look again later
    burst_end(b);
    return 0;
}

// True when this refusal starts a burst (the caller logs it then).
bool burst_note(phone *p, burst *b) {
    const long long now = ktimer_now_ms();
    if (b->active && now - b->last_ms < ADMIT_QUIET_MS) {
        ++b->count;
        b->last_ms = now;
        return false;
    }
    if (b->active) burst_end(b); // the timer did not run (no timer list)
    *b = burst{b->what, true, now, now, 1};
    if (ktimer *t = loop_timers(p)) {
        ktimer_reset(t, burst_timer, b);
        if (ktimer_set(t, ADMIT_QUIET_MS, burst_timer, b) < 0) LOG("set timer error!");
    }
    return true;
}

// ---------------------------------------------------------------- dialogs

bool in_known_dialog(phone *p, osip_message_t *request) {
    return phone_search_call_by_dialog_uas(p, request) ||
           phone_search_call_by_dialog_uac(p, request) ||
           phone_search_ct_session_by_dialog_uas(p, request) ||
           phone_search_ct_session_by_dialog_uac(p, request);
}

// ---------------------------------------------------------------- calls

// The calls each source host started within the window: the times of its
// latest ADMIT_CALLS_PER_WINDOW, oldest overwritten first.
struct source_window {
    uint32_t address = 0;                                   // network order; 0 is a free slot
    std::array<long long, ADMIT_CALLS_PER_WINDOW> starts{}; // ms
    int used = 0;            // starts kept, up to ADMIT_CALLS_PER_WINDOW
    int next = 0;            // the slot the next start overwrites (the oldest)
    long long latest_ms = 0; // the latest start
};

constinit std::array<source_window, ADMIT_SOURCES> g_windows{};

// The window of address, made (in a free slot, or the one whose latest call
// is oldest) when there is none.
source_window *window_of(uint32_t address) {
    source_window *pick = nullptr;
    for (source_window &w : g_windows) {
        if (w.address == address) return &w;
        if (!pick || (pick->address != 0 && (w.address == 0 || w.latest_ms < pick->latest_ms)))
            pick = &w;
    }
    *pick = source_window{};
    pick->address = address;
    return pick;
}

// Milliseconds until a call from w may start again; 0 when it may now.
long long window_wait(const source_window &w, long long now) {
    if (w.used < ADMIT_CALLS_PER_WINDOW) return 0;
    const long long age = now - w.starts[static_cast<size_t>(w.next)];
    return age >= ADMIT_WINDOW_MS ? 0 : ADMIT_WINDOW_MS - age;
}

void window_add(source_window *w, long long now) {
    w->starts[static_cast<size_t>(w->next)] = now;
    w->next = (w->next + 1) % ADMIT_CALLS_PER_WINDOW;
    if (w->used < ADMIT_CALLS_PER_WINDOW) ++w->used;
    w->latest_ms = now;
}

bool unanswered_from(call *c, uint32_t address, osip_transaction_t *except) {
    // A call holds its INVITE transaction until the stack ends it.
    osip_transaction_t *tr = c ? c->invite_transaction : nullptr;
    if (!tr || tr == except || tr->ctx_type != IST || tr->state != IST_PROCEEDING) return false;
    sockaddr_in from{};
    return admit_source(tr, &from) && from.sin_addr.s_addr == address;
}

// Whether a call of the phone from address still rings or waits (its INVITE
// has no final answer yet).
bool holds_unanswered_call(phone *p, uint32_t address, osip_transaction_t *except) {
    for (klist_node *gn = p->groups.head; gn; gn = gn->next) {
        auto *g = static_cast<group *>(gn->item);
        for (klist_node *ln = g->lines.head; ln; ln = ln->next) {
            auto *l = static_cast<line *>(ln->item);
            if (unanswered_from(l->current_call, address, except)) return true;
            for (klist_node *cn = l->calls.head; cn; cn = cn->next)
                if (unanswered_from(static_cast<call *>(cn->item), address, except)) return true;
        }
    }
    return false;
}

int seconds_up(long long ms) {
    const long long s = (ms + 999) / 1000;
    return s < 1 ? 1 : static_cast<int>(s);
}

} // namespace

int admit_is_server(phone *p, const sockaddr_in *from) {
    if (!p || !from) return 0;
    const int port = ntohs(from->sin_port);
    return any_server(p,
                      [&](in_addr a, int server_port) {
                          return a.s_addr == from->sin_addr.s_addr && server_port == port;
                      })
               ? 1
               : 0;
}

int admit_is_server_host(phone *p, const sockaddr_in *from) {
    if (!p || !from) return 0;
    return any_server(p, [&](in_addr a, int) { return a.s_addr == from->sin_addr.s_addr; }) ? 1 : 0;
}

int admit_request(phone *p, osip_message_t *request, const sockaddr_in *from) {
    if (!gi_trusted_only || !p || !request) return 1;
    if (MSG_IS_ACK(request)) return 1; // starts nothing
    if (admit_is_server(p, from) || in_known_dialog(p, request)) return 1;
    ++g_counts.dropped;
    if (burst_note(p, &g_drops)) {
        char source[INET_ADDRSTRLEN] = "?";
        if (from) inet_ntop(AF_INET, &from->sin_addr, source, sizeof source);
        LOG("%s from %s:%d dropped unanswered: not a configured server (trusted only); drops "
            "are counted until %d ms pass without one",
            request->sip_method ? request->sip_method : "request", source,
            from ? ntohs(from->sin_port) : 0, ADMIT_QUIET_MS);
    }
    return 0;
}

void admit_set_source(osip_transaction_t *tr, const sockaddr_in *from) {
    if (!tr || !from) return;
    // Integers kept in the stack's user pointers: an IPv4 address fits in a
    // pointer on every target; the port is kept plus one, so 0 is unmarked.
    (void)osip_transaction_set_reserved3(
        tr, reinterpret_cast<void *>(static_cast<uintptr_t>(from->sin_addr.s_addr)));
    (void)osip_transaction_set_reserved4(
        tr, reinterpret_cast<void *>(static_cast<uintptr_t>(ntohs(from->sin_port)) + 1));
}

int admit_source(osip_transaction_t *tr, sockaddr_in *from) {
    if (!tr || !from) return 0;
    const auto port = reinterpret_cast<uintptr_t>(osip_transaction_get_reserved4(tr));
    if (port == 0) return 0;
    *from = sockaddr_in{};
    from->sin_family = AF_INET;
    from->sin_addr.s_addr =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(osip_transaction_get_reserved3(tr)));
    from->sin_port = htons(static_cast<uint16_t>(port - 1));
    return 1;
}

int admit_call(phone *p, osip_transaction_t *tr) {
    sockaddr_in from{};
    if (!p || !admit_source(tr, &from) || admit_is_server_host(p, &from)) return 0;
    const uint32_t address = from.sin_addr.s_addr;
    const long long now = ktimer_now_ms();
    source_window *w = window_of(address);
    const char *why = nullptr;
    int wait_s = 0;
    if (holds_unanswered_call(p, address, tr)) {
        why = "it has a call ringing or waiting already";
        wait_s = seconds_up(ADMIT_WINDOW_MS);
    } else if (const long long wait = window_wait(*w, now); wait > 0) {
        why = "it started too many calls in a short time";
        wait_s = seconds_up(wait);
    }
    if (!why) {
        window_add(w, now);
        return 0;
    }
    ++g_counts.refused;
    if (burst_note(p, &g_refusals)) {
        char source[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        LOG("INVITE from %s:%d refused with 503: %s (at most %d calls in %d s and one ringing "
            "or waiting call a source); refusals are counted until %d ms pass without one",
            source, ntohs(from.sin_port), why, ADMIT_CALLS_PER_WINDOW, ADMIT_WINDOW_MS / 1000,
            ADMIT_QUIET_MS);
    }
    return wait_s;
}

admit_counts admit_counters() {
    return g_counts;
}

void admit_reset() {
    g_windows = {};
    g_counts = {};
    g_drops.active = false;
    g_refusals.active = false;
}
