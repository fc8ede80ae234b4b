/*
 * Manages the life of one call on a line and matches calls by transaction, dialog, contact or
 * pointer. Creation sets the defaults and tells the UI; destruction first cuts the links that the
 * line and its transfer sessions have to the call, then frees the dialog, descriptions and
 * credentials the call owns. The comparison functions return 0 on a match and -1 otherwise, for
 * use in klist searches.
 */
#include "model/call.h"

#include <strings.h>
#include <utility>

#include "model/contact.h"
#include "model/ct_session.h"
#include "model/line.h"
#include "model/ops.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "sipstack/osip_owned.h"

int call_init(call *c, line *l) {
    *c = call{};
    obj_header_set(c->hdr, "call", l, OBJ_MAGIC_INIT, call_destroy);
    // Copied when the call is made, so a later change of gi_dtmf_pt does not by itself alter this
    // call.
    c->dtmf_payload_type = gi_dtmf_pt;
    return 0;
}

call *call_create(line *l) {
    call *c = obj_new<call>();
    if (!c) return nullptr;
    call_init(c, l);
    c->hdr.magic = OBJ_MAGIC_CREATE;
    // A call may be made without a line; then it has no parent and there is no UI to tell.
    if (l) (void)upcalls().line_ui_send(l, "T_OB_DTMF 0");
    return c;
}

line *line_of(call *c) {
    return c ? static_cast<line *>(obj_find_parent(c, "line")) : nullptr;
}

int call_destroy(void *obj) {
    auto *c = static_cast<call *>(obj);
    if (!c) return -1;
    (void)ktimer_cancel_all(loop_timers(c), c);
    // Without a parent there is nothing to unlink; what the call owns is still released below.
    if (auto *l = static_cast<line *>(c->hdr.parent)) {
        l->rpid_text.reset();
        // A line must never keep pointing at a call that is gone: not as
        // its current call, not on its pending calls (a list being emptied
        // has unlinked the call already), not in a transfer session.
        if (l->current_call == c) l->current_call = nullptr;
        if (l->released_call == c) l->released_call = nullptr;
        (void)klist_remove_get(&l->calls, c, klist_ptr_cmp);
        for (klist_node *n = l->ct_sessions.head; n; n = n->next) {
            auto *s = static_cast<ct_session *>(n->item);
            // The session stays in the list with one side empty, so code that walks the sessions
            // must expect a null call.
            if (s->first_call == c) s->first_call = nullptr;
            if (s->second_call == c) s->second_call = nullptr;
        }
    }
    if (c->contact) {
        // Clearing the pointer together with the decrement keeps the count from being lowered
        // twice for one call.
        c->contact->active_calls--;
        c->contact = nullptr;
    }
    release_owned<osip_dialog_ptr>(c->dialog);
    release_owned<sdp_message_ptr>(c->remote_sdp);
    release_owned<sdp_message_ptr>(c->local_sdp);
    release_owned<sdp_message_ptr>(c->audio_sdp);
    release_owned<osip_authorization_ptr>(c->authorization);
    release_owned<osip_authorization_ptr>(c->proxy_authorization);
    c->rpid_name.reset();
    // The transactions and the INVITE request belong to the stack.
    c->invite_transaction = nullptr;
    c->reinvite_transaction = nullptr;
    c->invite_request = nullptr;
    if (c->hdr.magic == OBJ_MAGIC_CREATE) obj_delete(c);
    return 0;
}

// The searches by transaction run for every answer; they log once per
// search (phone_search_call_by_inv_trans), not once per call compared.
int call_search_inv_trans_cmp(void *item, void *tr, klist_node *) {
    auto *c = static_cast<call *>(item);
    if (!c) return -1;
    // Without the test of tr, a null key would match every call that has no transaction.
    return tr && c->invite_transaction == tr ? 0 : -1;
}

int call_search_reinv_trans_cmp(void *item, void *tr, klist_node *) {
    auto *c = static_cast<call *>(item);
    if (!c) return -1;
    return tr && c->reinvite_transaction == tr ? 0 : -1;
}

int call_dialog_uas_cmp(void *item, void *msg, klist_node *) {
    auto *c = static_cast<call *>(item);
    if (!c || !c->dialog || !msg) return -1;
    // osip reports a dialog match as 0; any other result becomes the -1 of the list searches.
    return osip_dialog_match_as_uas(c->dialog, static_cast<osip_message_t *>(msg)) == 0 ? 0 : -1;
}

int call_dialog_uac_cmp(void *item, void *msg, klist_node *) {
    auto *c = static_cast<call *>(item);
    if (!c || !c->dialog || !msg) return -1;
    return osip_dialog_match_as_uac(c->dialog, static_cast<osip_message_t *>(msg)) == 0 ? 0 : -1;
}

int call_contact_cmp(void *item, void *key, klist_node *) {
    auto *c = static_cast<call *>(item);
    if (!c || !key) return -1;
    return c->contact == key ? 0 : -1;
}

int call_simple_cmp(void *item, void *other, klist_node *) {
    return item && item == other ? 0 : -1;
}

int is_t38(line *l, sdp_message *sdp) {
    if (!l || !sdp || !l->t38_enabled) return 0;
    for (int i = 0;; ++i) {
        // The library returns NULL past the last media line, which ends the loop: audio at 0 and
        // image at 1 give 1 on the second pass, audio alone gives 0 there.
        const char *media = sdp_message_m_media_get(sdp, i);
        if (!media) return 0;
        if (strcasecmp(media, "image") == 0) return 1;
    }
}
