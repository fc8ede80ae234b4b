#include "sip/requests.h"

#include "media/media.h"
#include "model/call.h"
#include "model/events.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/klist.h"
#include "runtime/log.h"
#include "sip/callback.h"
#include "sip/refer.h"
#include "sip/responses.h"
#include "sip/sipmsg.h"
#include "ui/ccp.h"

int phone_respond(phone *p, osip_transaction_t *tr, osip_message_t *request, int code) {
    if (!p || !tr || !request) return -1;
    osip_message_t *raw = nullptr;
    if (build_response_msg(&raw, request, p, code) != 0) {
        LOG("build response error!");
        return -1;
    }
    osip_message_ptr response(raw);
    osip_event_t *event = osip_new_outgoing_sipmessage(response.get());
    if (!event) {
        LOG("build response error!");
        return -1;
    }
    event->transactionid = tr->transactionid;
    (void)response.release(); // the event carries the response, and the transaction takes both
    osip_transaction_add_event(tr, event);
    return 0;
}

// The far end hangs up. A call that is its line's current one is ended by
// the line (LNE_CALL_END); a pending one is released here and the line
// refreshes its pending display.
void nist_bye_received(int, osip_transaction_t *tr, osip_message_t *request) {
    phone *p = phone_of_transaction(tr);
    if (!p || !request) {
        LOG("BYE without a phone or a request: dropped");
        transaction_release(tr);
        return;
    }
    if (transfer_bye_received(p, tr, request)) return;
    call *c = phone_search_call_by_dialog_uas(p, request);
    auto *l = c ? static_cast<line *>(obj_find_parent(c, "line")) : nullptr;
    if (!c || !l) {
        if (phone_respond(p, tr, request, gi_pmode == 1 ? 200 : 481) != 0) transaction_release(tr);
        return;
    }
    if (phone_respond(p, tr, request, 200) != 0) {
        LOG("something wrong!");
        transaction_release(tr);
        // The call is over all the same: the far end has left it.
    }
    if (l->current_call == c) {
        // Off the pending list first: the line's handler destroys the call.
        const bool listed = klist_remove_get(&l->calls, c, klist_ptr_cmp) != nullptr;
        (void)line_change_state(l, LNE_CALL_END);
        if (listed) (void)line_show_pending_call(l);
        return;
    }
    (void)call_close_media(c);
    // A call held by this side stays listed in HOLDING: that state's refresh
    // handler releases it.
    if (l->state != LS_HOLDING) (void)klist_delete_ex(&l->calls, c, klist_ptr_cmp);
    (void)line_change_state(l, LNE_REFRESH);
}
