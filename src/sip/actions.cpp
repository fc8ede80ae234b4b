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
#include "sip/responses.h"
#include "sip/sipmsg.h"

namespace {

line *line_of(call *c) {
    return c ? static_cast<line *>(obj_find_parent(c, "line")) : nullptr;
}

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
    rerecv_msg *entry = rerecv_msg_create(parent);
    if (!entry) {
        LOG("rerecv_msg_create failed: ACK not sent");
        return -1;
    }
    entry->message = ack.release(); // the entry owns the ACK now
    entry->host = host;
    entry->port = port;
    entry->app = p->hdr.parent;
    (void)rerecv_send(entry);
    // On failure the entry is destroyed there; the ACK has gone out already.
    (void)transport_rerecv_add(p, entry);
    return 0;
}

// An in-dialog request (ACK or BYE) for the session a 2xx opened, made from
// that answer and the INVITE it answers: Request-URI from the answer's
// Contact (else the INVITE's), To, From and Call-ID from the answer, the
// INVITE's CSeq number plus cseq_step, a new branch on the INVITE's sent-by
// and the answer's Record-Route as Route set.
osip_message_ptr request_for_answer(phone *p, const char *method, osip_message_t *invite,
                                    osip_message_t *response, int cseq_step) {
    if (!invite || !response || !response->from || !response->to || !response->call_id ||
        !invite->cseq || !invite->cseq->number) {
        LOG("answer or INVITE incomplete: no %s built", method);
        return nullptr;
    }
    osip_message_ptr m = osip_message_new();
    if (!m) return nullptr;
    osip_message_set_method(m.get(), osip_strdup(method));
    osip_message_set_version(m.get(), osip_strdup("SIP/2.0"));
    osip_message_set_status_code(m.get(), 0);

    osip_uri_t *target = invite->req_uri;
    osip_contact_t *ct = nullptr;
    if (osip_message_get_contact(response, 0, &ct) >= 0 && ct && ct->url && ct->url->host)
        target = ct->url;
    osip_uri_t *uri = nullptr;
    if (!target || osip_uri_clone(target, &uri) != 0) {
        LOG("no target for %s", method);
        return nullptr;
    }
    osip_message_set_uri(m.get(), uri); // the message owns the copy now

    osip_to_t *to = nullptr;
    osip_from_t *from = nullptr;
    osip_call_id_t *call_id = nullptr;
    if (osip_to_clone(response->to, &to) != 0) return nullptr;
    m->to = to; // the message owns each copy from here on
    if (osip_from_clone(response->from, &from) != 0) return nullptr;
    m->from = from;
    if (osip_call_id_clone(response->call_id, &call_id) != 0) return nullptr;
    m->call_id = call_id;

    const int number = std::atoi(invite->cseq->number) + cseq_step;
    osip_message_set_cseq(m.get(), strf("%d %s", number, method).c_str());

    osip_via_t *via = nullptr;
    std::string sent_by;
    if (osip_message_get_via(invite, 0, &via) >= 0 && via && via->host)
        sent_by = via->port ? strf("%s:%s", via->host, via->port) : via->host;
    else if (p->contact_host)
        sent_by = *p->contact_host;
    if (sent_by.empty()) {
        LOG("no address of ours for the Via of %s", method);
        return nullptr;
    }
    osip_message_set_via(m.get(), strf("SIP/2.0/UDP %s;branch=z9hG4bK%u", sent_by.c_str(),
                                       osip_build_random_number())
                                      .c_str());

    // The route set of the caller is the Record-Route of the answer, reversed.
    for (int i = osip_list_size(&response->record_routes) - 1; i >= 0; --i) {
        auto *rr = static_cast<osip_record_route_t *>(osip_list_get(&response->record_routes, i));
        char *text = nullptr;
        if (!rr || osip_record_route_to_str(rr, &text) != 0) continue;
        osip_text_ptr owned(text);
        osip_message_set_route(m.get(), owned.get());
    }
    osip_message_set_max_forwards(m.get(), strf("%d", p->max_forwards).c_str());
    osip_message_set_content_length(m.get(), "0");
    return m;
}

} // namespace

int phone_start_transaction(phone *p, osip_message_ptr request, osip_fsm_type_t kind,
                            osip_transaction_t **out) {
    if (!p || !p->osip || !request) return -1;
    osip_transaction_t *tr = nullptr;
    if (osip_transaction_init(&tr, kind, p->osip, request.get()) != 0) {
        LOG("transaction init error!");
        return -1;
    }
    osip_transaction_set_your_instance(tr, p->hdr.parent);
    osip_event_t *event = osip_new_outgoing_sipmessage(request.get());
    if (!event) {
        osip_text_ptr text = osip_message_to_str_ptr(request.get(), nullptr);
        LOG("Error:%s", text ? text.get() : "");
        // Out of the stack now; the reaper frees it on its next pass.
        (void)osip_remove_transaction(p->osip, tr);
        transaction_release(tr);
        return -1;
    }
    (void)request.release(); // the event carries the request, and the transaction takes both
    event->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, event);
    if (out) *out = tr;
    return 0;
}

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
    (void)phone_close_media(p, c);
    // A challenge to this BYE is answered with credentials.
    if (alias *a = alias_of(c)) a->bye_transaction = tr;
    if (line *l = line_of(c)) (void)klist_remove_get(&l->calls, c, klist_ptr_cmp);
    call_destroy(c); // also clears the line's current_call when it was this call
    return 0;
}

int phone_ack_response(phone *p, osip_message_t *invite, osip_message_t *response) {
    if (!p) return -1;
    osip_message_ptr ack = request_for_answer(p, "ACK", invite, response, 0);
    if (!ack) return -1;
    return send_ack(p, p, std::move(ack));
}

int phone_bye_response(phone *p, osip_message_t *invite, osip_message_t *response) {
    if (!p) return -1;
    osip_message_ptr bye = request_for_answer(p, "BYE", invite, response, 1);
    if (!bye) return -1;
    return phone_start_transaction(p, std::move(bye), NICT, nullptr);
}
