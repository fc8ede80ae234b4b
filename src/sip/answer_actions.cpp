// Actions that answer an incoming call on its INVITE server transaction:
// accepting it (200 with this side's description, the media started, the
// INVITE kept against retransmissions), refusing it or sending another
// provisional answer, and forwarding it with 302. Declared in
// sip/actions.h with the other actions.
#include "sip/actions.h"

#include "media/media.h"
#include "media/sdp.h"
#include "model/call.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "net/transport.h"
#include "runtime/log.h"
#include "sip/requests.h"
#include "sip/sipmsg.h"

namespace {

// The answer with code to the current call's INVITE: the dialog's local
// tag in its To and the line's Contact. NULL when the call has no INVITE
// waiting for an answer.
osip_message_ptr call_answer(phone *p, line *l, call *c, int code) {
    osip_transaction_t *tr = c->invite_transaction;
    if (!tr || !tr->orig_request) {
        LOG("call %p has no INVITE to answer: %d not sent", static_cast<void *>(c), code);
        return nullptr;
    }
    const char *tag = c->dialog ? c->dialog->local_tag : nullptr;
    osip_message_ptr response = request_response(p, tr->orig_request, code, tag, true);
    if (response) answer_set_contact(response.get(), l->call_alias, group_of(l));
    return response;
}

} // namespace

int phone_connect(phone *p, line *l) {
    call *c = l ? l->current_call : nullptr;
    if (!p || !c) {
        LOG("no current call: nothing answered");
        return 0;
    }
    LOG("i_sdp_flag: %d phone_connect()", c->invite_had_sdp);
    osip_transaction_t *tr = c->invite_transaction;
    if (!tr || !tr->orig_request) {
        LOG("call %p has no INVITE to answer: 200 not sent", static_cast<void *>(c));
        return 0;
    }
    // With STUN the media start when the ACK arrives; without an offer in
    // the INVITE they start with the answer in the ACK.
    if (c->invite_had_sdp && !p->stun_server) {
        if (c->t38_active)
            (void)phone_init_t38_media(p, c, 1, 0);
        else
            (void)phone_init_media(p, c, 1, 0);
    }
    osip_message_ptr ok = call_answer(p, l, c, 200);
    if (!ok) return 0;
    if (c->local_sdp && c->remote_sdp) (void)sdp_set_acrypt_key(&c->local_sdp, c->remote_sdp, 0);
    message_set_sdp_body(ok.get(), c->local_sdp);
    osip_message_t *invite = tr->orig_request;
    if (response_send(tr, std::move(ok)) != 0) {
        LOG("build response error!");
        return 0;
    }
    // Retransmissions of the answered INVITE are dropped for 10 s.
    if (rerecv_msg *entry = resend_msg_create(l)) {
        entry->message = osip_message_clone_ptr(invite).release(); // the entry owns the copy
        if (entry->message)
            (void)transport_rerecv_add(p, entry);
        else
            resend_msg_destroy(entry);
    }
    // Answered: the dialog is confirmed, and only now may it carry a REFER.
    if (c->dialog) c->dialog->state = DIALOG_CONFIRMED;
    // The 200 itself is in the log as it was sent ("Sending Message to").
    LOG("200 sent for the call of line %d", l->id);
    return 0;
}

int phone_unanswer(phone *p, line *l, int code) {
    call *c = l ? l->current_call : nullptr;
    if (!p || !c) {
        LOG("no current call: %d not sent", code);
        return 0;
    }
    osip_message_ptr response = call_answer(p, l, c, code);
    if (response && response_send(c->invite_transaction, std::move(response)) != 0)
        LOG("build response error!");
    return 0;
}

int forward_process(osip_transaction_t *tr, alias *a, osip_message_t *request) {
    phone *p = phone_of_transaction(tr);
    osip_message_t *raw = nullptr;
    if (!p || !a || !request || build_3xx_msg(&raw, request, a, 302) != 0) {
        LOG("build 302 error!");
        return -1;
    }
    osip_message_ptr moved(raw);
    // A ringing call answers in its dialog, so that the ACK of the 302 also
    // ends the re-sending of its 180.
    call *c = phone_search_call_by_inv_trans(p, tr);
    const char *tag = c && c->dialog ? c->dialog->local_tag : nullptr;
    osip_generic_param_t *has = nullptr;
    if (moved->to && (osip_to_get_tag(moved->to, &has) != 0 || !has)) {
        if (tag) {
            osip_to_set_tag(moved->to, osip_strdup(tag)); // the To owns the copy
        } else if (osip_text_ptr fresh = osip_call_id_new_random()) {
            osip_to_set_tag(moved->to, fresh.release()); // the To owns it now
        }
        moved->message_property = 2; // written again with the tag
    }
    if (response_send(tr, std::move(moved)) != 0) {
        LOG("something wrong!");
        return -1;
    }
    return 0;
}
