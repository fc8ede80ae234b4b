// Arbitrary answers to the daemon's own requests. Each input starts one
// real client transaction (a REGISTER of an alias's contact, or the INVITE
// of a call on a line), then the rest of the input, parsed as a SIP
// response, reaches the answer handlers: through the stack, with the
// transaction's branch, Call-ID and CSeq put into it so that it matches, or
// handed to the handler of its status class directly. The main loop's steps
// follow, and the input's world is torn down again (calls, accounts, timers
// and every transaction, through the reaper) so that memory stays flat.
//
// The first input byte selects:
//   bit 0  the request: 0 a REGISTER (NICT), 1 an INVITE (ICT)
//   bit 1  the way in: 1 through the stack, 0 the handler called directly
//   bit 2  REGISTER: the alias's second contact; INVITE: a 180 came first
//   bit 3  REGISTER: the alias is unregistering (state 3)
//   bit 4  gi_exp_mode
//   bit 5  gi_update_system_time (the clock itself is never set)
// Nothing leaves the process: whatever the daemon queues for sending is
// dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "app/wiring.h"
#include "line/state.h"
#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/events.h"
#include "model/group.h"
#include "model/line.h"
#include "model/ops.h"
#include "model/phone.h"
#include "model/settings.h"
#include "net/phone_addr.h"
#include "net/transport.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "runtime/strf.h"
#include "sip/actions.h"
#include "sip/callback.h"
#include "sip/register.h"
#include "sip/responses.h"
#include "sip/sipmsg.h"
#include "sipstack/osip_owned.h"

namespace {

struct fuzz_app {
    obj_header hdr;
    phone ph;
    ktimer timers;
    klist sockets;
};

fuzz_app g_app;
timeval g_now{1000, 0};
int g_local_port = 0;

constexpr uint8_t SEL_INVITE = 1;
constexpr uint8_t SEL_STACK = 2;
constexpr uint8_t SEL_VARIANT = 4;
constexpr uint8_t SEL_UNREGISTER = 8;
constexpr uint8_t SEL_EXP_MODE = 16;
constexpr uint8_t SEL_SYSTEM_TIME = 32;

const char kOffer[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                      "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

void quiet(std::string_view) {}
// ANSWERS_FUZZ_LOG=1 shows the daemon's log lines (to read what one input did).
void to_stderr(std::string_view text) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}
void quiet_trace(const char *, int, osip_trace_level_t, const char *, va_list) {}
int no_ui(line *, const char *) {
    return 0;
}
int keep_clock(const timeval *) {
    return 0;
}
void fake_clock(timeval *now) {
    *now = g_now;
}

bool set_up() {
    settings_reset();
    log_set_sink(std::getenv("ANSWERS_FUZZ_LOG") ? to_stderr : quiet);
    ktimer_set_clock(fake_clock);
    static upcall_ops ops = app_upcalls;
    ops.line_ui_send = no_ui;
    ops.set_clock = keep_clock;
    upcall_ops_set(&ops);
    session_ops_set(&app_sessions);
    obj_header_set(g_app.hdr, "app", nullptr, OBJ_MAGIC_INIT, nullptr);
    if (ktimer_init(&g_app.timers) != 0 || ksock_init_registry(&g_app.sockets) != 0) return false;
    if (phone_init(&g_app.ph, &g_app) != 0) return false;
    // phone_init hands the stack's own lines to the log; here they are not
    // even formatted.
    osip_trace_initialize_func(END_TRACE_LEVEL, quiet_trace);
    // No resolver: no query leaves.
    g_app.ph.loop = loop_context{&g_app.sockets, &g_app.timers, nullptr};
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof local;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        return false;
    g_local_port = ntohs(local.sin_port);
    g_app.ph.sip_socket = fd;
    g_app.ph.contact_host = strf("127.0.0.1:%d", g_local_port);
    return ksock_register(&g_app.sockets, fd, transport_send, transport_recv, transport_error,
                          &g_app.ph) == 0;
}

void drop_queued() {
    ksock *s = ksock_find(&g_app.sockets, g_app.ph.sip_socket);
    if (!s) return;
    while (auto *b = static_cast<send_buf *>(klist_pop(&s->send_queue)))
        send_buf_destroy(b);
}

// One pass of the main loop between two datagrams; the program clock moves
// on by a millisecond so that timers armed at 0 ms run.
void turn() {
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
    g_now.tv_usec += 1000;
    correct_timeval(&g_now);
    (void)ktimer_run(&g_app.timers);
    drop_queued();
}

// The input's world: one group with one line and one alias of two contacts.
struct world {
    group *g = nullptr;
    line *l = nullptr;
    alias *a = nullptr;
};

bool build_world(world *w) {
    phone *p = &g_app.ph;
    w->g = group_create(p);
    if (!w->g || klist_push_back(&p->groups, w->g) != 0) return false;
    w->l = line_create(w->g);
    if (!w->l || klist_push_back(&w->g->lines, w->l) != 0) return false;
    w->l->id = 1;
    w->l->state = LS_DIALING;
    w->a = alias_create(w->g);
    if (!w->a) return false;
    w->a->id = 2;
    w->a->server = "127.0.0.1:9";
    w->a->proxy = "127.0.0.1:9";
    w->a->domain = "127.0.0.1";
    w->a->expires = 300;
    w->a->current_expires = 300;
    w->a->reg_state = 1;
    for (const char *number : {"1001", "1002"}) {
        contact *c = contact_create(w->a);
        if (!c) return false;
        c->dial_digits = number;
        c->login = number;
        c->password = secret("pw");
        c->index = w->a->contacts.count;
        if (klist_push_back(&w->a->contacts, c) != 0) return false;
        if (!w->a->primary_contact) w->a->primary_contact = c;
    }
    if (klist_push_back(&w->g->aliases, w->a) != 0) return false;
    w->l->call_alias = w->a;
    return true;
}

// Everything the input left behind goes: the group with its calls and
// accounts, every transaction the stack still holds (through the reaper),
// the transport's kept messages, the program timers and what waits to be
// sent.
void tear_down(world *w) {
    phone *p = &g_app.ph;
    if (w->g) (void)klist_delete_ex(&p->groups, w->g, klist_ptr_cmp);
    osip_list_t *lists[] = {&p->osip->osip_ict_transactions, &p->osip->osip_ist_transactions,
                            &p->osip->osip_nict_transactions, &p->osip->osip_nist_transactions};
    for (osip_list_t *list : lists)
        for (int pos = 0; pos < osip_list_size(list); ++pos)
            transaction_release(static_cast<osip_transaction_t *>(osip_list_get(list, pos)));
    while (phone_trans_remove(p) > 0) {
    }
    // The transport's duplicate-handling entries name the line as parent.
    (void)klist_destroy(&p->resend_list);
    (void)klist_destroy(&p->rerecv_list);
    p->rerecv_index.clear();
    (void)ktimer_destroy(&g_app.timers);
    (void)ktimer_init(&g_app.timers);
    drop_queued();
    p->forbidden_count = 0;
    gi_exp_mode = 0;
    gi_update_system_time = 0;
    gi_reg_send_star = 0;
}

// The call's INVITE, as the daemon places it: a call on the line with its
// offer, the INVITE built for it and started as an ICT.
osip_transaction_t *start_invite(world *w) {
    phone *p = &g_app.ph;
    call *c = call_create(w->l);
    if (!c) return nullptr;
    w->l->current_call = c;
    c->alias = w->a;
    c->contact = w->a->primary_contact;
    c->contact->active_calls++;
    c->local_sdp = sdp_message_parse_ptr(kOffer).release(); // the call owns it
    osip_to_t *to = nullptr;
    if (osip_to_init(&to) != 0) return nullptr;
    osip_from_ptr to_owner(to);
    if (osip_to_parse(to, "<sip:2002@127.0.0.1:9>") != 0) return nullptr;
    osip_message_t *raw = nullptr;
    if (build_invite_msg(&raw, p, w->l, to, nullptr, nullptr, 0) != 0) return nullptr;
    osip_message_ptr invite(raw);
    osip_message_set_body(invite.get(), kOffer, sizeof kOffer - 1);
    osip_message_set_content_type(invite.get(), "application/sdp");
    osip_message_set_content_length(invite.get(), strf("%zu", sizeof kOffer - 1).c_str());
    osip_transaction_t *tr = nullptr;
    if (phone_start_transaction(p, std::move(invite), ICT, &tr) != 0) return nullptr;
    c->invite_transaction = tr;
    c->invite_request = tr->orig_request; // the transaction's
    w->a->invite_transaction = tr;
    return tr;
}

// The REGISTER of one contact of the alias, as its registration timer sends it.
osip_transaction_t *start_register(world *w, int index) {
    contact *c = alias_get_contact_by_id(w->a, &index);
    if (!c || alias_register_send(w->a, nullptr, c) != 0) return nullptr;
    return c->register_transaction;
}

// Makes the response one of tr's: the request's top Via branch, Call-ID and CSeq.
bool match_transaction(osip_message_t *response, osip_transaction_t *tr) {
    osip_message_t *request = tr->orig_request;
    osip_via_t *ours = nullptr;
    if (!request || osip_message_get_via(request, 0, &ours) < 0 || !ours) return false;
    osip_generic_param_t *branch = nullptr;
    if (osip_via_param_get_byname(ours, const_cast<char *>("branch"), &branch) != 0 || !branch ||
        !branch->gvalue)
        return false;
    osip_via_t *top = nullptr;
    if (osip_message_get_via(response, 0, &top) >= 0 && top) {
        osip_generic_param_t *theirs = nullptr;
        if (osip_via_param_get_byname(top, const_cast<char *>("branch"), &theirs) == 0 && theirs)
            osip_text_replace(theirs->gvalue, branch->gvalue);
        else
            osip_via_set_branch(top, osip_strdup(branch->gvalue));
    } else {
        osip_via_t *copy = nullptr;
        if (osip_via_clone(ours, &copy) != 0) return false;
        osip_list_add(&response->vias, copy, 0); // the response owns the copy
    }
    osip_call_id_t *call_id = nullptr;
    if (osip_call_id_clone(request->call_id, &call_id) != 0) return false;
    osip_call_id_ptr(response->call_id).reset();
    response->call_id = call_id; // the response owns the copy
    if (!request->cseq) return false;
    if (response->cseq) {
        osip_text_replace(response->cseq->number, request->cseq->number);
        osip_text_replace(response->cseq->method, request->cseq->method);
        return true;
    }
    return osip_message_set_cseq(
               response, strf("%s %s", request->cseq->number, request->cseq->method).c_str()) == 0;
}

// The answer arrives on the stack as the receive path hands it over: as
// text, parsed again.
void through_stack(const osip_message_ptr &response) {
    size_t len = 0;
    osip_text_ptr wire = osip_message_to_str_ptr(response.get(), &len);
    if (!wire) return;
    osip_event_t *ev = osip_parse(wire.get(), len);
    if (!ev) return;
    if (osip_find_transaction_and_add_event(g_app.ph.osip, ev) != 0) {
        osip_event_ptr dropped(ev); // no transaction for it
    }
}

// The stack callback of the answer's status class, called by hand.
void direct(bool invite, osip_transaction_t *tr, osip_message_t *response) {
    const int status = response->status_code;
    if (invite) {
        if (status < 200)
            ict_status_1xx_received(OSIP_ICT_STATUS_1XX_RECEIVED, tr, response);
        else if (status < 300)
            ict_status_2xx_received(OSIP_ICT_STATUS_2XX_RECEIVED, tr, response);
        else if (status < 400)
            ict_status_3xx_received(OSIP_ICT_STATUS_3XX_RECEIVED, tr, response);
        else if (status < 500)
            ict_status_4xx_received(OSIP_ICT_STATUS_4XX_RECEIVED, tr, response);
        else
            ict_status_err_received(OSIP_ICT_STATUS_5XX_RECEIVED, tr, response);
    } else {
        if (status >= 200 && status < 300)
            nict_status_2xx_received(OSIP_NICT_STATUS_2XX_RECEIVED, tr, response);
        else if (status >= 300 && status < 400)
            ict_status_3xx_received(OSIP_NICT_STATUS_3XX_RECEIVED, tr, response);
        else if (status >= 400 && status < 500)
            nict_status_4xx_received(OSIP_NICT_STATUS_4XX_RECEIVED, tr, response);
        else if (status >= 500)
            nict_status_err_received(OSIP_NICT_STATUS_5XX_RECEIVED, tr, response);
    }
}

// A 180 to the INVITE with a To tag, through the stack (the dialog exists
// before the answer under test).
void ringing_first(osip_transaction_t *tr) {
    std::string text = "SIP/2.0 180 Ringing\r\nVia: SIP/2.0/UDP 127.0.0.1\r\n"
                       "From: <sip:1001@127.0.0.1>;tag=f\r\nTo: <sip:2002@127.0.0.1:9>;tag=r1\r\n"
                       "Call-ID: x\r\nCSeq: 1 INVITE\r\nContact: <sip:2002@127.0.0.1:9>\r\n"
                       "Content-Length: 0\r\n\r\n";
    osip_message_ptr ringing = osip_message_parse_ptr(text.data(), text.size());
    if (!ringing || !match_transaction(ringing.get(), tr)) return;
    osip_from_t *from = nullptr;
    if (osip_from_clone(tr->orig_request->from, &from) != 0) return;
    osip_from_ptr(ringing->from).reset();
    ringing->from = from; // the answer owns the copy
    through_stack(ringing);
    turn();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = set_up();
    if (!ready || size < 1) return 0;
    const uint8_t sel = data[0];
    const bool invite = sel & SEL_INVITE;
    gi_exp_mode = (sel & SEL_EXP_MODE) ? 1 : 0;
    gi_update_system_time = (sel & SEL_SYSTEM_TIME) ? 1 : 0;

    world w;
    if (!build_world(&w)) {
        tear_down(&w);
        return 0;
    }
    if (!invite && (sel & SEL_UNREGISTER)) w.a->reg_state = 3;
    osip_transaction_t *tr =
        invite ? start_invite(&w) : start_register(&w, (sel & SEL_VARIANT) ? 1 : 0);
    if (tr) {
        turn(); // the request goes out
        if (invite && (sel & SEL_VARIANT)) ringing_first(tr);
        osip_message_ptr response =
            osip_message_parse_ptr(reinterpret_cast<const char *>(data + 1), size - 1);
        if (response && MSG_IS_RESPONSE(response.get())) {
            if (sel & SEL_STACK) {
                if (match_transaction(response.get(), tr)) through_stack(response);
            } else {
                direct(invite, tr, response.get());
            }
            for (int pass = 0; pass < 4; ++pass)
                turn();
            // A day later: every program timer the answer armed runs once
            // (refreshes, retries, keepalives) while the world still stands.
            g_now.tv_sec += REGISTER_MAX_EXPIRES;
            turn();
            turn();
        }
    }
    tear_down(&w);
    return 0;
}
