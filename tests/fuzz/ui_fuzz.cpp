// Arbitrary datagrams from a line's UI process into the UI command path.
// Each input is one datagram: it is sent on the far end of a socket pair
// whose near end is the line's registered UI socket, so the daemon's own
// receive callback reads it (cut at the buffer, ended at a NUL) and hands it
// to ui_process_command.
//
// The line's state machine is a stand-in that answers every event with a
// message to the UI carrying the line's digits, as the real handlers write
// to the UI in the middle of a command; the queued answers are sent and the
// far end is emptied after each input, so nothing builds up between runs.
//
// Seeds: tests/data/ui/, one real command (or junk) per file.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include "../common/wiring.h"
#include "model/events.h"
#include "model/line.h"
#include "model/ops.h"
#include "model/settings.h"
#include "runtime/klist.h"
#include "runtime/ksock.h"
#include "runtime/log.h"
#include "ui/uitrans.h"

namespace {

void quiet(std::string_view) {}

int answer_event(line *l, int event) {
    (void)line_ui_cmdf(l, "%s %s", line_event_name(event), l->digits ? l->digits->c_str() : "");
    return 0;
}

struct ui_rig {
    klist sockets;
    loop_phone owner{&sockets}; // the line's loop registry is sockets
    line l;
    int far_end = -1; // the stand-in UI process's end of the pair
};

// An IPv4 ui_address makes the link a connected one, so the line's messages
// go to whatever peer its socket has: here the far end of the pair, which
// takes the place of the UDP socket line_connect_ui opened.
ui_rig *fuzz_rig() {
    static ui_rig rig;
    static bool ready = false;
    if (ready) return &rig;
    log_set_sink(quiet);
    settings_reset();
    gi_dispatch = 1;
    static upcall_ops ops = app_upcalls;
    ops.line_change_state = answer_event;
    upcall_ops_set(&ops);
    if (ksock_init_registry(&rig.sockets) != 0) std::abort();
    rig.owner.adopt(rig.l.hdr);
    rig.l.id = 1;
    rig.l.t38_enabled = 1;
    rig.l.ui_address = "127.0.0.1:9";
    gi_old_ui = 1; // no greeting to send while opening
    if (line_connect_ui(&rig.l) != 0) std::abort();
    gi_old_ui = 0;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    (void)ksock_unregister(&rig.sockets, rig.l.ui_socket);
    close(rig.l.ui_socket);
    rig.l.ui_socket = pair[0];
    rig.far_end = pair[1];
    if (ksock_register(&rig.sockets, rig.l.ui_socket, ui_trans_send, ui_trans_recv, ui_trans_error,
                       &rig.l) != 0)
        std::abort();
    ready = true;
    return &rig;
}

void drain(ui_rig *rig) {
    static char sink[70000];
    for (;;) {
        ssize_t n = recv(rig->far_end, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ui_rig *rig = fuzz_rig();
    ssize_t sent;
    do {
        sent = send(rig->far_end, data, size, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return 0; // longer than a datagram may be
    // The first pass reads the datagram; the answers leave one per pass.
    for (int pass = 0; pass < 16; ++pass) {
        if (ksock_run(&rig->sockets, 0) != 0) std::abort();
        ksock *s = ksock_find(&rig->sockets, rig->l.ui_socket);
        if (!s) std::abort();
        drain(rig);
        if (s->send_queue.count == 0) break;
    }
    return 0;
}
