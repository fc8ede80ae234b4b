#include "sip/invite_answers.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "media/media.h"
#include "media/sdp.h"
#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/events.h"
#include "model/group.h"
#include "model/line.h"
#include "model/ops.h"
#include "model/phone.h"
#include "runtime/klist.h"
#include "runtime/log.h"
#include "runtime/strf.h"
#include "sip/actions.h"
#include "sip/callback.h"
#include "sip/digest.h"
#include "sip/refer.h"
#include "sip/requests.h"
#include "sip/responses.h"
#include "sip/sipmsg.h"
#include "ui/uitrans.h"

namespace {

bool is_invite_answer(const osip_message_t *response) {
    return response->cseq && response->cseq->method &&
           osip_strcasecmp(response->cseq->method, "INVITE") == 0;
}

// The line whose current call's dialog matches the answer as caller.
line *line_by_dialog(phone *p, osip_message_t *response) {
    for (klist_node *gn = p->groups.head; gn; gn = gn->next) {
        auto *g = static_cast<group *>(gn->item);
        for (klist_node *ln = g->lines.head; ln; ln = ln->next)
            if (line_search_dialog_uac(ln->item, response, ln) == 0)
                return static_cast<line *>(ln->item);
    }
    return nullptr;
}

// The call's dialog, made from the first answer that reaches it.
int dialog_from_answer(call *c, osip_message_t *response) {
    if (c->dialog) return 0;
    osip_dialog_t *d = nullptr;
    if (osip_dialog_init_as_uac(&d, response) != 0 || !d) {
        LOG("dialog init failed");
        return -1;
    }
    c->dialog = d; // the call owns its dialog
    return 0;
}

// Route set and, while it has none, the remote target from an answer.
void dialog_follow_answer(osip_dialog_t *d, osip_message_t *response) {
    (void)osip_dialog_update_route_set_as_uac(d, response);
    if (d->remote_contact_uri) return;
    osip_contact_t *ct = nullptr;
    if (osip_message_get_contact(response, 0, &ct) < 0 || !ct) return;
    osip_contact_t *copy = nullptr;
    if (osip_contact_clone(ct, &copy) == 0) d->remote_contact_uri = copy; // the dialog owns it
}

// The first body's text, or NULL.
const char *body_text(osip_message_t *msg) {
    osip_body_t *body = nullptr;
    if (osip_message_get_body(msg, 0, &body) < 0 || !body || !body->body) return nullptr;
    return body->body;
}

// The peer's SDP text parsed, or NULL. The stack's parser reads one byte
// past the terminating NUL when the last line is a media line without
// formats ending in a bare LF, so it is given a copy with a second NUL.
sdp_message_ptr parse_peer_sdp(const char *text) {
    return sdp_message_parse_ptr(text);
}

bool is_sdp_type(const osip_message_t *msg) {
    const osip_content_type_t *t = msg->content_type;
    return t && t->type && t->subtype && osip_strcasecmp(t->type, "application") == 0 &&
           osip_strcasecmp(t->subtype, "sdp") == 0;
}

void keep_remote_sdp(call *c, sdp_message_ptr sdp) {
    sdp_message_ptr old(c->remote_sdp); // the previous description goes
    c->remote_sdp = sdp.release();      // the call owns the new one
}

void forget_invite_transaction(phone *p, osip_transaction_t *tr) {
    if (alias *a = phone_search_alias_by_inv_transaction(p, tr)) a->invite_transaction = nullptr;
}

// Takes the call off its line's pending list (if it is there) and destroys it.
void drop_call(call *c) {
    if (line *l = line_of(c)) (void)klist_remove_get(&l->calls, c, klist_ptr_cmp);
    call_destroy(c);
}

// --- Provisional answers --------------------------------------------------

// A 180 or 183 for the INVITE of a transfer session; false when no session
// owns it.
bool session_progress(phone *p, osip_transaction_t *tr, osip_message_t *response) {
    if (!sessions_linked()) return false;
    const session_ops &h = sessions();
    ct_session *s = phone_search_ct_session_by_dialog_uac(p, response);
    if (!s) {
        LOG("Can not find session by dialog uac!");
        s = phone_search_ct_session_by_transaction(p, tr);
        if (!s) return false;
        call *second = h.second_call(s);
        if (second && !second->dialog) {
            LOG("init dialog!");
            if (dialog_from_answer(second, response) != 0) return true;
        }
    }
    call *second = h.second_call(s);
    if (second && second->dialog) dialog_follow_answer(second->dialog, response);
    (void)h.post(s, CT_EVENT_REMOTE_RINGING);
    return true;
}

// The early-media description of a 183 (or a 180 with a body); NULL after
// the log line that says why it is of no use.
sdp_message_ptr progress_sdp(osip_message_t *response) {
    const char *text = body_text(response);
    if (!text) {
        LOG("no body in message!");
        return nullptr;
    }
    if (!is_sdp_type(response)) {
        LOG("no sdp in message!");
        return nullptr;
    }
    sdp_message_ptr sdp = parse_peer_sdp(text);
    if (!sdp) LOG("sdp error!");
    return sdp;
}

// --- Final success ----------------------------------------------------------

// A 2xx that no call will use: acknowledged, and the session it opened ended.
void end_answer_without_call(phone *p, osip_transaction_t *tr, osip_message_t *response) {
    LOG("%d for a call that is gone: acknowledged and ended with BYE", response->status_code);
    (void)phone_ack_response(p, tr->orig_request, response);
    (void)phone_bye_response(p, tr->orig_request, response);
}

// A 2xx to the line's INVITE that cannot become a call (no usable SDP, no
// dialog, or the line did not take it): acknowledged, the attempt ends as
// a refusal and the session it opened gets BYE.
void end_unusable_answer(phone *p, osip_transaction_t *tr, osip_message_t *response, line *l,
                         call *c) {
    if (!c->dialog || phone_ack(p, c) != 0) (void)phone_ack_response(p, tr->orig_request, response);
    l->fail_status = response->status_code;
    if (l->current_call == c) (void)line_change_state(l, LNE_REMOTE_BUSY);
    // The line's handler may have ended the call already.
    call *again = phone_search_call_by_inv_trans(p, tr);
    if (!again) {
        (void)phone_bye_response(p, tr->orig_request, response);
        return;
    }
    if (phone_bye(p, again) == 0) return;
    (void)phone_bye_response(p, tr->orig_request, response);
    (void)phone_close_media(p, again);
    drop_call(again);
}

// The 2xx for the INVITE of a transfer session; false when no session owns it.
bool session_answered(phone *p, osip_transaction_t *tr, osip_message_t *response) {
    if (!sessions_linked()) return false;
    const session_ops &h = sessions();
    ct_session *s = phone_search_ct_session_by_dialog_uac(p, response);
    if (!s) {
        s = phone_search_ct_session_by_transaction(p, tr);
        if (!s) return false;
        call *second = h.second_call(s);
        if (second && dialog_from_answer(second, response) != 0) {
            end_answer_without_call(p, tr, response);
            return true;
        }
    }
    call *first = h.first_call(s);
    call *second = h.second_call(s);
    call *mine = first && first->invite_transaction == tr     ? first
                 : second && second->invite_transaction == tr ? second
                                                              : nullptr;
    if (second && second->dialog) {
        dialog_follow_answer(second->dialog, response);
        (void)sipmsg_dialog_update_tag_as_uac(second->dialog, response);
        second->dialog->state = DIALOG_CONFIRMED; // answered (2xx)
    }
    const char *text = body_text(response);
    sdp_message_ptr sdp = parse_peer_sdp(text);
    if (!sdp) {
        LOG(text ? "parse sdp message error!" : "no body!");
        if (!mine || !mine->dialog || phone_ack(p, mine) != 0)
            (void)phone_ack_response(p, tr->orig_request, response);
        (void)h.post(s, CT_EVENT_REMOTE_FAILED);
        // A call the session still holds gets its BYE when the session is
        // released; one it let go of has none coming.
        if (!mine || h.second_call(s) != mine)
            (void)phone_bye_response(p, tr->orig_request, response);
        return true;
    }
    if (second) keep_remote_sdp(second, std::move(sdp));
    if (mine) mine->answer_acked = 0;
    (void)h.post(s, CT_EVENT_REMOTE_ANSWERED);
    // Sessions keep their calls until their release timer, so mine is alive.
    if (mine && mine->answer_acked) return true;
    if (!mine || !mine->dialog || phone_ack(p, mine) != 0)
        (void)phone_ack_response(p, tr->orig_request, response);
    return true;
}

void reinvite_answered(phone *p, call *c, osip_message_t *response) {
    LOG("200 response for re-INVITE");
    (void)phone_ack(p, c);
    c->reinvite_transaction = nullptr;
    // An accepted fax offer: the audio description is not coming back.
    release_owned<sdp_message_ptr>(c->audio_sdp);
    if (!c->t38_active) return;
    const char *text = body_text(response);
    if (!text) {
        LOG("no body!");
        return;
    }
    sdp_message_ptr sdp = parse_peer_sdp(text);
    if (!sdp) {
        LOG("parse sdp message error!");
        return;
    }
    keep_remote_sdp(c, std::move(sdp));
    // The fax answer: the channel is opened again for T.38.
    (void)phone_close_media(p, c);
    (void)phone_close_channel(p, c);
    if (phone_open_media(p, c) != 0) {
        LOG("FUNCTION FAILED");
        return;
    }
    if (phone_set_t38_channel_info(p, c, 0) != 0) {
        LOG("FUNCTION FAILED");
        (void)phone_close_media(p, c);
        return;
    }
    (void)phone_enable_media(p, c);
}

void invite_answered(phone *p, osip_transaction_t *tr, osip_message_t *response) {
    line *l = phone_search_line_by_transaction(p, tr);
    if (!l) {
        LOG("something very wrong!");
        end_answer_without_call(p, tr, response);
        return;
    }
    call *c = l->current_call;
    if (dialog_from_answer(c, response) != 0) {
        end_unusable_answer(p, tr, response, l, c);
        return;
    }
    (void)osip_dialog_update_route_set_as_uac(c->dialog, response);
    LOG("update tag!");
    (void)sipmsg_dialog_update_tag_as_uac(c->dialog, response);
    dialog_follow_answer(c->dialog, response);
    c->dialog->state = DIALOG_CONFIRMED; // answered (2xx): a REFER may now come in it
    const char *text = body_text(response);
    if (!text) {
        LOG("no body");
        end_unusable_answer(p, tr, response, l, c);
        return;
    }
    sdp_message_ptr sdp = parse_peer_sdp(text);
    if (!sdp) {
        LOG("parse sdp message error!");
        end_unusable_answer(p, tr, response, l, c);
        return;
    }
    keep_remote_sdp(c, std::move(sdp));
    get_remote_party_outband_dtmf_type(response, c);
    const int event = sdp_is_held(c->remote_sdp) ? LNE_HELD : LNE_REMOTE_ANSWER;
    c->answer_acked = 0;
    (void)line_change_state(l, event); // the line's handler acknowledges
    call *again = phone_search_call_by_inv_trans(p, tr);
    if (!again) return;
    if (!again->answer_acked) {
        LOG("%s not taken by the line in state %s", line_event_name(event),
            line_state_name(l->state));
        end_unusable_answer(p, tr, response, l, again);
        return;
    }
    again->invite_transaction = nullptr;
    again->invite_request = nullptr; // it leaves with its transaction
}

// --- Failures -----------------------------------------------------------------

// What a failed INVITE belongs to.
struct invite_owner {
    ct_session *session = nullptr;
    line *l = nullptr;
    call *c = nullptr;
    bool reinvite = false;
};

bool find_owner(phone *p, osip_transaction_t *tr, invite_owner *o) {
    if (sessions_linked()) {
        if (ct_session *s = phone_search_ct_session_by_transaction(p, tr)) {
            const session_ops &h = sessions();
            call *first = h.first_call(s);
            call *second = h.second_call(s);
            o->session = s;
            o->c = first && first->invite_transaction == tr     ? first
                   : second && second->invite_transaction == tr ? second
                                                                : nullptr;
            o->l = line_of(o->c);
            if (!o->c || !o->l) {
                LOG("can not find match line for this transaction!");
                return false;
            }
            return true;
        }
    }
    if (line *l = phone_search_line_by_transaction(p, tr)) {
        o->l = l;
        o->c = l->current_call;
        return true;
    }
    if (call *c = phone_search_call_by_reinv_trans(p, tr)) {
        o->c = c;
        o->l = line_of(c);
        o->reinvite = true;
        return o->l != nullptr;
    }
    return false;
}

// A refused fax offer (the call stays): the call goes back to its audio
// description, no longer waits for a T.38 channel, and its channel, which
// was only switched off for the offer and still carries the audio
// configuration, is switched on again when the call is its line's current
// one. Nothing for any other re-INVITE.
void fax_offer_refused(phone *p, call *c, line *l) {
    if (!c->audio_sdp) return;
    LOG("T.38 offer refused: the call goes back to audio");
    release_owned<sdp_message_ptr>(c->local_sdp);
    c->local_sdp = std::exchange(c->audio_sdp, nullptr);
    c->t38_active = 0;
    if (l->current_call == c && phone_enable_media(p, c) != 0) LOG("enable media error!");
}

// The end of a failed INVITE: the session or the line is told, then the
// call is ended if it still exists.
void end_failed_invite(phone *p, osip_transaction_t *tr, const invite_owner &o) {
    if (o.session) {
        const session_ops &h = sessions();
        if (h.second_call(o.session) != o.c) return;
        (void)h.post(o.session, CT_EVENT_REMOTE_FAILED);
        // The session's handler may have ended its second call itself.
        if (h.second_call(o.session) != o.c) return;
        (void)phone_close_media(p, o.c);
        h.set_second_call(o.session, nullptr);
        call_destroy(o.c);
        return;
    }
    if (o.l->current_call != o.c) return;
    (void)phone_close_media(p, o.c);
    if (o.reinvite) {
        (void)line_change_state(o.l, LNE_REINVITE_FAIL);
        // The line's handler usually hangs up itself, which ends the call.
        call *again = phone_search_call_by_reinv_trans(p, tr);
        if (again && phone_bye(p, again) != 0) drop_call(again);
        return;
    }
    (void)line_change_state(o.l, LNE_REMOTE_BUSY);
    if (call *again = phone_search_call_by_inv_trans(p, tr)) drop_call(again);
}

// The request that goes again with credentials: the re-INVITE in its
// dialog, or a new INVITE with the challenged one's Call-ID and From (so
// its tag stays) to the called user. 1 when the answer's To is unusable
// (nothing is done), -1 on failure.
int credentials_request(phone *p, osip_transaction_t *tr, osip_message_t *response,
                        const invite_owner &o, alias **used, osip_message_ptr *out) {
    alias *a = phone_search_alias_by_inv_transaction(p, tr);
    auto *g = static_cast<group *>(obj_find_parent(o.l, "group"));
    osip_message_t *raw = nullptr;
    if (o.reinvite) {
        if (!a) a = o.l->call_alias ? o.l->call_alias : get_registered_alias(g);
        if (!a) {
            LOG("No alias found!");
            return -1;
        }
        if (o.l->current_call != o.c || build_reinvite_msg(&raw, p, o.l, a) != 0) {
            LOG("build invite msg error!");
            return -1;
        }
    } else {
        osip_to_t *to = nullptr;
        if (osip_to_init(&to) != 0) return -1;
        osip_from_ptr to_owner(to);
        if (a) {
            const char *user =
                response->to && response->to->url ? response->to->url->username : nullptr;
            const std::string text = strf("<sip:%s@%s>", user ? user : "", a->proxy.c_str());
            if (!user || osip_to_parse(to, text.c_str()) != 0) {
                LOG("contact error!");
                return 1;
            }
        } else {
            char *text = nullptr;
            if (!response->to || osip_to_to_str(response->to, &text) != 0) {
                LOG("contact error!");
                return 1;
            }
            osip_text_ptr owned(text);
            if (osip_to_parse(to, owned.get()) != 0) {
                LOG("contact error!");
                return 1;
            }
            a = get_registered_alias(g);
            if (!a) {
                LOG("No alias found!");
                return -1;
            }
        }
        if (!response->call_id || !response->from ||
            build_invite_msg(&raw, p, o.l, to, response->call_id, response->from, 0) != 0) {
            LOG("build invite msg error!");
            return -1;
        }
    }
    osip_message_ptr request(raw);
    osip_text_ptr body = o.c->local_sdp ? sdp_message_to_str_ptr(o.c->local_sdp) : nullptr;
    if (!body) {
        LOG("no local sdp!");
        return -1;
    }
    const size_t length = std::strlen(body.get());
    osip_message_set_body(request.get(), body.get(), length);
    osip_message_set_content_type(request.get(), "application/sdp");
    osip_message_set_content_length(request.get(), strf("%zu", length).c_str());
    *used = a;
    *out = std::move(request);
    return 0;
}

// Sends the challenged INVITE again with credentials: 0 when sent, 1 when
// nothing was done, -1 when the answer is to be taken as a failure.
int invite_with_credentials(phone *p, osip_transaction_t *tr, osip_message_t *response,
                            const invite_owner &o) {
    alias *a = nullptr;
    osip_message_ptr request;
    const int built = credentials_request(p, tr, response, o, &a, &request);
    if (built != 0) return built;
    contact *ct = get_contact_from_msg(response, a);
    if (!ct) {
        LOG("can not get contact");
        return -1;
    }
    osip_proxy_authenticate_t *proxy_challenge = nullptr;
    osip_www_authenticate_t *www_challenge = nullptr;
    (void)osip_message_get_proxy_authenticate(response, 0, &proxy_challenge);
    (void)osip_message_get_www_authenticate(response, 0, &www_challenge);
    if (proxy_challenge) {
        if (add_proxy_auth(request.get(), a, o.c, ct, proxy_challenge) != 0) {
            LOG("add proxy auth error!");
            return -1;
        }
    } else if (www_challenge) {
        if (add_www_auth(request.get(), a, o.c, ct, www_challenge) != 0) {
            LOG("add www auth error!");
            return -1;
        }
    }
    osip_message_t *sent = request.get();
    osip_transaction_t *next = nullptr;
    // The new transaction takes the request (or it is released on failure).
    if (phone_start_transaction(p, std::move(request), ICT, &next) != 0) {
        LOG("something wrong!");
        return -1;
    }
    LOG("old trans(%p),new trans(%p)", static_cast<void *>(tr), static_cast<void *>(next));
    a->invite_transaction = next;
    if (o.reinvite) {
        o.c->reinvite_transaction = next;
    } else {
        o.c->invite_transaction = next;
        o.c->invite_request = sent; // owned by the new transaction
    }
    o.c->invite_auth_attempts++;
    return 0;
}

} // namespace

void ict_status_1xx_received(int, osip_transaction_t *tr, osip_message_t *response) {
    phone *p = phone_of_transaction(tr);
    if (!p || !response) return;
    const int status = response->status_code;
    if ((status == 180 || status == 183) && session_progress(p, tr, response)) return;
    line *by_transaction = phone_search_line_by_transaction(p, tr);
    line *by_dialog = line_by_dialog(p, response);
    if (!by_transaction && !by_dialog) {
        LOG("something wrong!");
        return;
    }
    if (status == 100) {
        LOG("100 received!");
        return;
    }
    if (status != 180 && status != 183) return;
    sdp_message_ptr sdp;
    if (status == 183 || osip_list_size(&response->bodies) > 0) {
        sdp = progress_sdp(response);
        if (!sdp) return;
    }
    line *l = by_dialog ? by_dialog : by_transaction;
    call *c = l->current_call; // both searches only find lines with one
    if (dialog_from_answer(c, response) != 0) return;
    dialog_follow_answer(c->dialog, response);
    if (sdp) {
        keep_remote_sdp(c, std::move(sdp));
        (void)line_change_state(l, LNE_REMOTE_IN_PROG);
    } else {
        (void)line_change_state(l, LNE_REMOTE_RINGING);
    }
}

void ict_status_2xx_received(int, osip_transaction_t *tr, osip_message_t *response) {
    phone *p = phone_of_transaction(tr);
    if (!p || !response) return;
    if (!session_answered(p, tr, response)) {
        if (call *c = phone_search_call_by_reinv_trans(p, tr))
            reinvite_answered(p, c, response);
        else
            invite_answered(p, tr, response);
    }
    forget_invite_transaction(p, tr);
}

void ict_status_4xx_received(int, osip_transaction_t *tr, osip_message_t *response) {
    phone *p = phone_of_transaction(tr);
    if (!p || !response || !is_invite_answer(response)) return;
    invite_owner o;
    if (!find_owner(p, tr, &o)) return;
    const int status = response->status_code;
    bool keep_status = true;
    if ((status == 401 || status == 407) && o.c->invite_auth_attempts < INVITE_MAX_AUTH_ATTEMPTS) {
        if (invite_with_credentials(p, tr, response, o) >= 0) return;
        keep_status = false;
    } else if (status == 488 && o.reinvite) {
        fax_offer_refused(p, o.c, o.l);
        (void)line_change_state(o.l, LNE_INVITE_FAIL);
        return;
    }
    if (keep_status) o.l->fail_status = status;
    end_failed_invite(p, tr, o);
    forget_invite_transaction(p, tr);
}

void ict_status_err_received(int, osip_transaction_t *tr, osip_message_t *response) {
    phone *p = phone_of_transaction(tr);
    if (!p || !response) return;
    invite_owner o;
    if (!find_owner(p, tr, &o)) return;
    // The busy display shows this refusal, not an earlier call's.
    o.l->fail_status = response->status_code;
    end_failed_invite(p, tr, o);
    forget_invite_transaction(p, tr);
}

bool ict_session_invite_ended(phone *p, osip_transaction_t *tr) {
    if (!p || !sessions_linked() || !phone_search_ct_session_by_transaction(p, tr)) return false;
    invite_owner o;
    if (!find_owner(p, tr, &o)) return false;
    LOG("no answer to the INVITE of a transfer session");
    // The transaction leaves with the stack; nothing may point at it.
    o.c->invite_transaction = nullptr;
    o.c->invite_request = nullptr;
    forget_invite_transaction(p, tr);
    end_failed_invite(p, tr, o);
    return true;
}

void ict_invite_redirect(phone *p, osip_transaction_t *tr, osip_message_t *response) {
    if (!p || !response || response->status_code != 302) return;
    call *c = phone_search_call_by_inv_trans(p, tr);
    line *l = line_of(c);
    if (!c || !l) return;
    if (l->current_call != c) {
        LOG("302 for a call that is not its line's current call: ignored");
        return;
    }
    // The INVITE transaction acknowledges the 3xx itself.
    std::string target, key;
    osip_contact_t *ct = nullptr;
    bool to_itself = false;
    if (osip_message_get_contact(response, 0, &ct) >= 0 && ct && ct->url) {
        to_itself = uri_names_this_device(p, ct->url);
        char *text = nullptr;
        if (osip_contact_to_str(ct, &text) == 0 && text) target = osip_text_ptr(text).get();
        text = nullptr;
        if (osip_uri_to_str(ct->url, &text) == 0 && text) key = osip_text_ptr(text).get();
    }
    std::vector<std::string> followed = std::move(c->redirect_targets);
    const char *refusal = nullptr;
    if (target.empty() || key.empty())
        refusal = "no Contact";
    else if (to_itself)
        refusal = "the target is this device";
    else if (followed.size() >= static_cast<size_t>(INVITE_MAX_REDIRECTS))
        refusal = "too many redirects";
    else if (std::find(followed.begin(), followed.end(), key) != followed.end())
        refusal = "target followed already";
    forget_invite_transaction(p, tr);
    l->fail_status = response->status_code;
    if (refusal) {
        LOG("redirect not followed: %s", refusal);
        invite_owner o;
        o.l = l;
        o.c = c;
        end_failed_invite(p, tr, o);
        return;
    }
    (void)phone_close_media(p, c);
    call_destroy(c); // clears the line's current_call
    followed.push_back(key);
    std::string text = target; // the placing may change it in place
    const int placed = upcalls().invite_place(p, l, text.data());
    if (placed != 0 || !l->current_call) {
        LOG("redirect to %s failed: %d", target.c_str(), placed);
        l->fail_status = response->status_code; // the placing cleared it
        (void)line_change_state(l, LNE_REMOTE_BUSY);
        return;
    }
    l->current_call->redirect_targets = std::move(followed);
}
