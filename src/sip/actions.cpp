#include "sip/actions.h"

#include <cstdlib>
#include <string>

#include "media/media.h"
#include "model/alias.h"
#include "model/call.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "net/transport.h"
#include "runtime/klist.h"
#include "runtime/log.h"
#include "runtime/strf.h"
#include "sip/pace.h"
#include "sip/responses.h"
#include "sip/sipmsg.h"

namespace {

// The account a call goes by: its own, the line's, else the group's
// registered one.
alias *alias_of(call *c) {
    if (c && c->alias) return c->alias;
    line *l = line_of(c);
    if (l && l->call_alias) return l->call_alias;
    auto *g = l ? static_cast<group *>(obj_find_parent(l, "group")) : nullptr;
    return g ? get_registered_alias(g) : nullptr;
}

// Sends a finished ACK now and keeps it on the re-receive list, whose
// entries answer retransmitted 2xx responses; parent is the line (or the
// phone for an ACK that belongs to no call).
int send_ack(phone *p, void *parent, osip_message_ptr ack) {
    std::string host;
    int port = 5060;
    if (sipmsg_get_destination(ack.get(), &host, &port) != 0 || host.empty()) {
        LOG("ACK has no destination, not sent");
        return 0;
    }
    rerecv_msg *entry = resend_msg_create(parent);
    if (!entry) {
        LOG("resend_msg_create failed: ACK not sent");
        return -1;
    }
    entry->message = ack.release(); // the entry owns the ACK now
    entry->host = host;
    entry->port = port;
    (void)rerecv_send(entry);
    // On failure the entry is destroyed there; the ACK has gone out already.
    (void)transport_rerecv_add(p, entry);
    return 0;
}

} // namespace

int phone_ack(phone *p, call *c) {
    if (!p || !c) return -1;
    osip_message_t *raw = nullptr;
    if (build_ack_msg(&raw, p, c) != 0) {
        LOG("build ack message error!");
        return -1;
    }
    c->answer_acked = 1;
    return send_ack(p, line_of(c), osip_message_ptr(raw));
}

int phone_bye(phone *p, call *c) {
    if (!p || !c) return -1;
    osip_message_t *raw = nullptr;
    if (build_bye_msg(&raw, p, c) != 0) {
        LOG("build bye msg error!");
        return -1;
    }
    osip_transaction_t *tr = nullptr;
    if (phone_start_transaction(p, osip_message_ptr(raw), NICT, &tr) != 0) return -1;
    line_pace_charge(line_of(c));
    (void)phone_close_media(p, c);
    // A challenge to this BYE is answered with credentials.
    if (alias *a = alias_of(c)) a->bye_transaction = tr;
    if (line *l = line_of(c)) (void)klist_remove_get(&l->calls, c, klist_ptr_cmp);
    call_destroy(c); // also clears the line's current_call when it was this call
    return 0;
}

int phone_ack_response(phone *p, osip_message_t *invite, osip_message_t *response) {
    if (!p) return -1;
    osip_message_ptr ack = build_answer_request(p, "ACK", invite, response, 0);
    if (!ack) return -1;
    return send_ack(p, p, std::move(ack));
}

int phone_bye_response(phone *p, osip_message_t *invite, osip_message_t *response) {
    if (!p) return -1;
    osip_message_ptr bye = build_answer_request(p, "BYE", invite, response, 1);
    if (!bye) return -1;
    return phone_start_transaction(p, std::move(bye), NICT, nullptr);
}
