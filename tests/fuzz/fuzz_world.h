// The world of the fuzz targets that run the daemon's parts together: an
// application object with a phone (real SIP stack with the daemon's
// callbacks, real transport on a loopback UDP socket), the daemon's
// operation tables in force (the real line handlers take the line events,
// the real UI link builds the UI texts and drops them: the line has no UI
// socket), one group with one line and one registered account 1001 (second
// identity 1002), and a stand-in media client that opens sessions and
// channels as a media process would, with the local RTP address
// 127.0.0.1:40000. The program clock is the target's own.
//
// Each input builds the world again and tears it down completely (phone,
// stack, transactions, timers, kept messages), so that nothing grows from
// one input to the next. Nothing leaves the process: whatever the daemon
// queues for sending is dropped. FUZZ_LOG=1 shows the daemon's log lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/wiring.h"
#include "line/state.h"
#include "media/mgcli.h"
#include "media/sdp.h"
#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/group.h"
#include "model/line.h"
#include "model/ops.h"
#include "model/phone.h"
#include "model/settings.h"
#include "net/crypt/crypt.h"
#include "net/transport.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "runtime/strf.h"
#include "sipstack/osip_owned.h"
#include "sipstack/rfc3264.h"

namespace fuzz_world {

struct fuzz_app {
    obj_header hdr;
    phone ph;
    ktimer timers;
    klist sockets;
};

inline fuzz_app g_app;
inline timeval g_now{1000, 0};
inline int g_local_port = 0;
// The peer the requests come from (the account's proxy); nothing is sent to it.
inline constexpr int PEER_PORT = 5062;

inline void quiet(std::string_view) {}
inline void to_stderr(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}
inline void quiet_trace(const char *, int, osip_trace_level_t, const char *, va_list) {}
inline void fake_clock(timeval *now) {
    *now = g_now;
}
inline int keep_clock(const timeval *) {
    return 0;
}

// --- The stand-in media client -----------------------------------------------

struct fake_media {
    mgcli cli;
    mg_info info;
    std::array<bool, MGCLI_MAX_SESSIONS> open{};
    mg_channel_info channel; // the record every open channel keeps
    int next_channel = 1;
};
inline fake_media g_media;

inline bool session_open(int s) {
    return s >= 0 && s < MGCLI_MAX_SESSIONS && g_media.open[static_cast<size_t>(s)];
}

inline const mgcli_ops fake_media_ops = {
    .release = [](mgcli *) { return 0; },
    .getopt = [](mgcli *, int, void *) { return -1; },
    .setopt = [](mgcli *, int, const void *) { return -1; },
    .query = [](mgcli *) { return 0; },
    .getinfo = [](mgcli *) -> mg_info * { return &g_media.info; },
    .create_session =
        [](mgcli *, int) {
            for (int s = 0; s < MGCLI_MAX_SESSIONS; ++s)
                if (!g_media.open[static_cast<size_t>(s)]) {
                    g_media.open[static_cast<size_t>(s)] = true;
                    return s;
                }
            return -1;
        },
    .close_session =
        [](mgcli *, int s) {
            if (!session_open(s)) return -1;
            g_media.open[static_cast<size_t>(s)] = false;
            return 0;
        },
    .get_session_info = [](mgcli *, int) -> mg_session_info * { return nullptr; },
    .open_channel = [](mgcli *, int s, const mg_channel_info *,
                       int) { return session_open(s) ? g_media.next_channel++ : -1; },
    .close_channel = [](mgcli *, int s, int) { return session_open(s) ? 0 : -1; },
    .get_channel_info = [](mgcli *, int s, int) -> mg_channel_info * {
        return session_open(s) ? &g_media.channel : nullptr;
    },
    .set_channel_info = [](mgcli *, int s, int,
                           const mg_channel_info *) { return session_open(s) ? 0 : -1; },
    .set_channel_enable = [](mgcli *, int s, int, int) { return session_open(s) ? 0 : -1; },
    .send_event = [](mgcli *, const mg_event *) { return 0; },
    .set_session_attr = [](mgcli *, int s, std::string_view,
                           std::string_view) { return session_open(s) ? 0 : -1; },
};

// The media process reports g729, ulaw, alaw and telephone-event.
inline void reset_media() {
    g_media.open.fill(false);
    g_media.next_channel = 1;
    g_media.cli.ops = &fake_media_ops;
    g_media.channel = mg_channel_info{};
    g_media.channel.id = 1;
    sockaddr_in rtp{};
    rtp.sin_family = AF_INET;
    rtp.sin_port = htons(40000);
    rtp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    g_media.channel.endpoint[0] = rtp;
    if (g_media.info.devices.empty()) {
        mg_device dev;
        dev.kind = "audio";
        dev.name = "dsp";
        for (const char *name : {"g729", "ulaw", "alaw", "telephone-event"}) {
            mg_format f;
            f.name = name;
            dev.formats.push_back(f);
        }
        g_media.info.devices.push_back(dev);
    }
    for (mg_item &item : mg_map) {
        item.reported_name.clear();
        item.offered = 0;
    }
}

// --- The application ---------------------------------------------------------

// Once per process: the log sinks, the clock, the SIP socket.
inline bool set_up_process() {
    log_set_sink(std::getenv("FUZZ_LOG") ? to_stderr : quiet);
    // The stack writes its own trace to standard error unless given a sink.
    osip_trace_initialize_func(END_TRACE_LEVEL, quiet_trace);
    ktimer_set_clock(fake_clock);
    obj_header_set(g_app.hdr, "app", nullptr, OBJ_MAGIC_INIT, nullptr);
    if (ksock_init_registry(&g_app.sockets) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        return false;
    g_local_port = ntohs(local.sin_port);
    // The registry's entry names the phone, which stays at the same place.
    return ksock_register(&g_app.sockets, fd, transport_send, transport_recv, transport_error,
                          &g_app.ph) == 0;
}

inline int sip_fd() {
    static const int fd = [] {
        ksock *s = static_cast<ksock *>(g_app.sockets.head ? g_app.sockets.head->item : nullptr);
        return s ? s->fd : -1;
    }();
    return fd;
}

inline void drop_queued() {
    ksock *s = ksock_find(&g_app.sockets, sip_fd());
    if (!s) return;
    while (auto *b = static_cast<send_buf *>(klist_pop(&s->send_queue)))
        send_buf_destroy(b);
}

// One pass of the main loop between two datagrams; the program clock moves
// on by ms milliseconds (at least one, so that timers armed at 0 ms run).
inline void turn(int ms = 1) {
    osip_t *o = g_app.ph.osip;
    osip_ict_execute(o);
    osip_ist_execute(o);
    osip_nict_execute(o);
    osip_nist_execute(o);
    (void)phone_trans_remove(&g_app.ph);
    osip_timers_ict_execute(o);
    osip_timers_ist_execute(o);
    osip_timers_nict_execute(o);
    osip_timers_nist_execute(o);
    g_now.tv_sec += ms / 1000;
    g_now.tv_usec += (ms % 1000) * 1000;
    correct_timeval(&g_now);
    (void)ktimer_run(&g_app.timers);
    drop_queued();
}

// The input's world.
struct world {
    group *g = nullptr;
    line *l = nullptr;
    alias *a = nullptr;
};

inline contact *add_contact(alias *a, const char *number, const char *password) {
    contact *c = contact_create(a);
    if (!c) return nullptr;
    c->dial_digits = number;
    c->login = number;
    c->password = secret(password);
    c->index = a->contacts.count;
    if (klist_push_back(&a->contacts, c) != 0) return nullptr;
    if (!a->primary_contact) a->primary_contact = c;
    return c;
}

// The phone and its world, built again for each input. Settings are back at
// their defaults; the caller sets its own after this.
inline bool build_world(world *w) {
    settings_reset();
    crypt_reset();
    app_wire();
    static upcall_ops ops = app_upcalls;
    ops.set_clock = keep_clock; // the clock itself is never set
    upcall_ops_set(&ops);
    line_state_select(0);
    g_now = {1000, 0};
    if (ktimer_init(&g_app.timers) != 0) return false;
    phone *p = &g_app.ph;
    if (phone_init(p, &g_app) != 0) return false;
    // No resolver: datagrams for names are refused, no query leaves.
    p->loop = loop_context{&g_app.sockets, &g_app.timers, nullptr};
    p->sip_socket = sip_fd();
    p->contact_host = strf("127.0.0.1:%d", g_local_port);
    p->local_port = g_local_port;
    reset_media();

    w->g = group_create(p);
    if (!w->g || klist_push_back(&p->groups, w->g) != 0) return false;
    w->a = alias_create(w->g);
    if (!w->a) return false;
    w->a->id = 2;
    const std::string peer = strf("127.0.0.1:%d", PEER_PORT);
    w->a->server = peer;
    w->a->proxy = peer;
    w->a->domain = "127.0.0.1";
    w->a->expires = 300;
    w->a->current_expires = 300;
    w->a->reg_state = 1;
    w->a->call_waiting = 1;
    if (!add_contact(w->a, "1001", "secret1001") || !add_contact(w->a, "1002", "secret1002"))
        return false;
    if (klist_push_back(&w->g->aliases, w->a) != 0) return false;
    w->l = line_create(w->g);
    if (!w->l || klist_push_back(&w->g->lines, w->l) != 0) return false;
    w->l->id = 1;
    w->l->state = LS_IDLE;
    w->l->call_alias = w->a;
    if (!w->l->sdp_negotiation && osip_rfc3264_init(&w->l->sdp_negotiation) != 0) return false;
    w->l->mg_info = &g_media.info;
    if (line_media_init(w->l) != 0) return false;
    w->l->mgcli = &g_media.cli;
    return true;
}

// Everything the input left behind goes, with the phone: groups, calls,
// accounts, every transaction, the kept messages; then the program timers
// and what waits to be sent.
inline void tear_down(world *w) {
    phone *p = &g_app.ph;
    if (p->osip) (void)phone_destroy(p);
    *w = world{};
    (void)ktimer_destroy(&g_app.timers);
    drop_queued();
    settings_reset();
    crypt_reset();
}

// A datagram from the peer (or from 127.0.0.1 at another port) through the
// daemon's receive path, as the SIP socket's receive callback hands it over
// after recvfrom.
inline void receive(const char *data, size_t size, int from_port = PEER_PORT) {
    size_t n = size < static_cast<size_t>(GS_BUFFER_SIZE - 1) ? size : GS_BUFFER_SIZE - 1;
    std::memcpy(gs_buffer.data(), data, n);
    gs_buffer[n] = '\0';
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(static_cast<uint16_t>(from_port));
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)transport_recv_buffer(&g_app.ph, static_cast<int>(n), &from);
}

inline void receive(const std::string &text) {
    receive(text.data(), text.size());
}

} // namespace fuzz_world
