// Arbitrary datagrams through the SIP receive path: unscrambling, spam
// filter, the pre-parse scan (also alone, on an exactly sized copy, so that
// a read past the datagram is found), parse, the resend and re-receive filters and the stack, then
// the main loop's stack steps and the transaction reaper. Every request the stack reports is
// released at once, as the daemon does with the requests it leaves unanswered. Nothing leaves the
// process: whatever the daemon queues for sending is dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "model/phone.h"
#include "model/settings.h"
#include "net/phone_addr.h"
#include "net/transport.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "sipstack/osip_owned.h"
#include "sipstack/prescan.h"

namespace {

struct fuzz_app {
    obj_header hdr;
    phone ph;
    ktimer timers;
    klist sockets;
};

fuzz_app g_app;

void quiet(std::string_view) {}
void quiet_trace(const char *, int, osip_trace_level_t, const char *, va_list) {}

// Hands a transaction to the reaper (once), like the daemon's kill callback.
void release(int, osip_transaction_t *tr) {
    phone *p = &g_app.ph;
    if (!klist_search_ex(&p->dead_transactions, tr, klist_ptr_cmp))
        (void)klist_push_back(&p->dead_transactions, tr);
}
void request_received(int type, osip_transaction_t *tr, osip_message_t *) {
    release(type, tr);
}

constexpr int request_events[] = {
    OSIP_IST_INVITE_RECEIVED,
    OSIP_IST_INVITE_RECEIVED_AGAIN,
    OSIP_IST_ACK_RECEIVED,
    OSIP_NIST_REGISTER_RECEIVED,
    OSIP_NIST_BYE_RECEIVED,
    OSIP_NIST_CANCEL_RECEIVED,
    OSIP_NIST_INFO_RECEIVED,
    OSIP_NIST_OPTIONS_RECEIVED,
    OSIP_NIST_SUBSCRIBE_RECEIVED,
    OSIP_NIST_NOTIFY_RECEIVED,
    OSIP_NIST_UNKNOWN_REQUEST_RECEIVED,
};
constexpr int kill_events[] = {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION,
                               OSIP_NICT_KILL_TRANSACTION, OSIP_NIST_KILL_TRANSACTION};

bool set_up() {
    log_set_sink(quiet);
    obj_header_set(g_app.hdr, "app", nullptr, OBJ_MAGIC_INIT, nullptr);
    if (ktimer_init(&g_app.timers) != 0 || ksock_init_registry(&g_app.sockets) != 0) return false;
    if (phone_init(&g_app.ph, &g_app) != 0) return false;
    // No resolver: datagrams for names are refused, no query leaves.
    g_app.ph.loop = loop_context{&g_app.sockets, &g_app.timers, nullptr};
    // phone_init hands the stack's own lines to the log; here they are not
    // even formatted.
    osip_trace_initialize_func(END_TRACE_LEVEL, quiet_trace);
    osip_set_cb_send_message(g_app.ph.osip, send_msg);
    for (int e : kill_events)
        osip_set_kill_transaction_callback(g_app.ph.osip, e, release);
    for (int e : request_events)
        osip_set_message_callback(g_app.ph.osip, e, request_received);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) return false;
    g_app.ph.sip_socket = fd;
    if (ksock_register(&g_app.sockets, fd, transport_send, transport_recv, transport_error,
                       &g_app.ph) != 0)
        return false;
    gi_spam_filter = regcomp(&gt_regex, gs_spam_pattern, REG_EXTENDED | REG_NOSUB) == 0 ? 1 : 0;
    return true;
}

void drop_queued() {
    ksock *s = ksock_find(&g_app.sockets, g_app.ph.sip_socket);
    if (!s) return;
    while (auto *b = static_cast<send_buf *>(klist_pop(&s->send_queue)))
        send_buf_destroy(b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = set_up();
    if (!ready) return 0;
    size_t n = size < static_cast<size_t>(GS_BUFFER_SIZE - 1) ? size : GS_BUFFER_SIZE - 1;
    {
        const std::vector<char> exact(data, data + n);
        const prescan_result r = sip_prescan(exact.data(), exact.size());
        // A refusal names a bound and a line of the datagram.
        if (r.verdict != PRESCAN_OK && (r.limit <= 0 || r.line <= 0)) __builtin_trap();
        if (r.verdict == PRESCAN_OK && (r.limit != 0 || r.line != 0)) __builtin_trap();
    }
    std::memcpy(gs_buffer.data(), data, n);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(5060);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)transport_recv_buffer(&g_app.ph, static_cast<int>(n), &from);
    // What the main loop does between two datagrams.
    for (int pass = 0; pass < 3; pass++) {
        osip_ict_execute(g_app.ph.osip);
        osip_ist_execute(g_app.ph.osip);
        osip_nict_execute(g_app.ph.osip);
        osip_nist_execute(g_app.ph.osip);
        (void)phone_trans_remove(&g_app.ph);
        osip_timers_ict_execute(g_app.ph.osip);
        osip_timers_ist_execute(g_app.ph.osip);
        osip_timers_nict_execute(g_app.ph.osip);
        osip_timers_nist_execute(g_app.ph.osip);
        ktimer_run(&g_app.timers);
        drop_queued();
    }
    return 0;
}
