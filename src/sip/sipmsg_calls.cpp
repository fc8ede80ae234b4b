// Requests of calls: INVITE, re-INVITE, BYE, REFER, NOTIFY, INFO, ACK, CANCEL.
#include "sip/sipmsg.h"

#include "media/sdp.h"
#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/strf.h"
#include "runtime/syscfg.h"
#include "sip/digest.h"
#include "sip/register.h"
#include "sip/responses.h"
#include "sip/sipmsg_parts.h"
#include "sipstack/log_mask.h"
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

using namespace sipmsg_parts;

// --- Calls -----------------------------------------------------------------

int build_invite_msg(osip_message_t **out, phone *p, line *l, osip_to_t *target,
                     osip_call_id_t *call_id, osip_from_t *from, int anonymous) {
    osip_message_ptr m = new_request("INVITE");
    if (!m) {
        LOG("sip message init error!");
        return -1;
    }
    group *g = l ? static_cast<group *>(l->hdr.parent) : nullptr;
    alias *a = l ? l->call_alias : nullptr;
    if (!a && g) a = get_registered_alias(g);
    if (!a && g && gi_p2p) a = static_cast<alias *>(klist_first(&g->aliases));
    if (!a) {
        LOG("alias not found!");
        return -1;
    }
    if (!target || !target->url) return -1;
    osip_uri_t *turl = target->url;

    // To: the target's URI reduced to scheme, user, password, host and port.
    osip_to_t *to = nullptr;
    osip_uri_t *tu = nullptr;
    if (osip_to_init(&to) != 0) return -1;
    osip_from_ptr to_owner(to);
    if (osip_uri_init(&tu) != 0) return -1;
    tu->scheme = osip_strdup(turl->scheme ? turl->scheme : "sip");
    if (turl->username) tu->username = osip_strdup(turl->username);
    if (turl->password) tu->password = osip_strdup(turl->password);
    if (turl->host) tu->host = osip_strdup(turl->host);
    if (turl->port) tu->port = osip_strdup(turl->port);
    to->url = tu; // the To owns the URI now
    m->to = to_owner.release();

    const int nh = osip_list_size(&turl->url_headers);
    for (int i = 0; i < nh; ++i) {
        auto *h = static_cast<osip_uri_header_t *>(osip_list_get(&turl->url_headers, i));
        if (h && h->gname && h->gvalue && strcasecmp(h->gname, "replaces") == 0)
            osip_message_set_header(m.get(), h->gname, h->gvalue);
    }

    const char *tuser = turl->username ? turl->username : "";
    const char *tport = turl->port ? turl->port : "5060";
    const std::string ruri = turl->host && *turl->host
                                 ? strf("sip:%s@%s:%s", tuser, turl->host, tport)
                                 : strf("sip:%s@%s", tuser, a->proxy.c_str());
    LOG("Request-url:%s", ruri.c_str());
    if (set_request_uri(m.get(), ruri) != 0) return -1;
    add_uri_param_once(m->req_uri, "transport", "udp");

    contact *c =
        l->current_call && l->current_call->contact ? l->current_call->contact : first_contact(a);
    if (!c) {
        LOG("alias not found!");
        return -1;
    }
    const std::string user = has_text(gs_dial_digits) ? *gs_dial_digits : c->dial_digits;
    const char *dom = domain_of(a, p) ? domain_of(a, p) : "";

    if (from) {
        osip_from_t *copy = nullptr;
        if (osip_from_clone(from, &copy) != 0) return -1;
        m->from = copy; // the message owns the copy now
    } else {
        std::string f;
        if (anonymous)
            f = gi_pmode == 1 ? strf("Anonymous <sip:%s@%s>", user.c_str(), dom)
                              : strf("Anonymous <sip:anonymous@%s>", dom);
        else {
            // Peer to peer there is no domain: the line's identity is at the
            // gateway's own address, not at the callee's port.
            const std::string at = gi_p2p == 2 && p && has_text(p->contact_host)
                                       ? *p->contact_host
                                       : strf("%s:%s", dom, tport);
            if (!c->display_name.empty())
                f = strf("\"%s\" <sip:%s@%s;user=phone>", c->display_name.c_str(), user.c_str(),
                         at.c_str());
            else
                f = strf("sip:%s@%s;user=phone", user.c_str(), at.c_str());
        }
        if (set_from_tagged(m.get(), f, nullptr) != 0) return -1;
    }
    if (call_id) {
        osip_call_id_t *copy = nullptr;
        if (osip_call_id_clone(call_id, &copy) != 0) return -1;
        m->call_id = copy; // the message owns the copy now
    } else {
        set_call_id_text(m.get(), strf("%s@%s", osip_call_id_new_random().get(), adv(p)));
    }
    add_request_basics(m.get(), p, ++c->call_cseq, "INVITE", true);
    add_rpid(m.get(), l, user.c_str(), a, p);
    add_contact(m.get(), user.c_str(), p);
    osip_message_set_allow(m.get(), SIP_ALLOW);
    (void)set_route_by_alias(m.get(), a);
    add_mac(m.get());
    gs_dial_digits.reset();
    return finish(out, std::move(m));
}

int build_reinvite_msg(osip_message_t **out, phone *p, line *l, alias *a) {
    call *c = l ? l->current_call : nullptr;
    if (!c) {
        LOG("current call is empty!");
        return -1;
    }
    osip_dialog_t *d = c->dialog;
    if (!d) {
        LOG("dialog is empty");
        return -1;
    }
    if (!a) {
        LOG("alias not found!");
        return -1;
    }
    osip_message_ptr m = new_request("INVITE");
    if (!m) {
        LOG("sip message init error!");
        return -1;
    }
    if (request_fill_request_uri_from_dialog(nullptr, m.get(), d) != 0) return -1;
    add_uri_param_once(m->req_uri, "transport", "udp");
    if (fill_dialog_parties(m.get(), d) != 0) return -1;
    contact *ct = c->contact ? c->contact : first_contact(a);
    add_request_basics(m.get(), p, dialog_cseq(c, d, ct, true, false), "INVITE", false);
    const char *digits = ct ? ct->dial_digits.c_str() : "";
    add_rpid(m.get(), l, digits, a, p);
    osip_message_set_contact(m.get(), strf("<sip:%s@%s; transport=udp>", digits, adv(p)).c_str());
    add_mac(m.get());
    if (request_fill_route_from_dialog(m.get(), d) != 0) return -1;
    (void)set_route_by_alias(m.get(), a);
    size_t len = 0;
    osip_text_ptr text = osip_message_to_str_ptr(m.get(), &len);
    std::string storage;
    const std::string_view shown =
        text ? sip_log_masked(std::string_view(text.get(), len), &storage) : std::string_view();
    LOG("Re-invite msg:\n%.*s\n", static_cast<int>(shown.size()), shown.data());
    return finish(out, std::move(m));
}

int build_bye_msg(osip_message_t **out, phone *p, call *c) {
    if (!c) {
        LOG("call is null!");
        return -1;
    }
    osip_dialog_t *d = c->dialog;
    if (!d) {
        LOG("dialog is null!");
        return -1;
    }
    // The alias is needed by new_in_dialog_request, so a call without one cannot be ended through
    // this builder.
    alias *a = call_alias_of(c);
    if (!a) {
        LOG("alias not found!");
        return -1;
    }
    osip_message_ptr m = new_in_dialog_request("BYE", "sip msg init error!", a, d);
    if (!m) return -1;
    // The last flag allows the fallback on the remote side when the sequence number is chosen.
    // BYE, REFER and NOTIFY pass true; the re-INVITE and INFO pass false.
    add_request_basics(m.get(), p, dialog_cseq(c, d, c->contact, false, true), "BYE", false);
    osip_message_set_content_length(m.get(), "0");
    // The Contact takes its user from the From of this very message, so that both name the same
    // identity. It must therefore come after the step that fills the parties from the dialog.
    const char *fu = from_user(m.get());
    add_contact(m.get(), fu ? fu : "", p);
    if (request_fill_route_from_dialog(m.get(), d) != 0) return -1;
    (void)set_route(m.get(), p, nullptr);
    return finish(out, std::move(m));
}

int build_refer_msg(osip_message_t **out, phone *p, call *c, const char *refer_to, const char *,
                    const char *host) {
    if (!c) {
        LOG("call is empty!");
        return -1;
    }
    osip_dialog_t *d = c->dialog;
    if (!d) {
        LOG("dialog is empty");
        return -1;
    }
    osip_message_ptr m = new_request("REFER");
    if (!m) {
        LOG("refer message init error!");
        return -1;
    }
    // With a host the request is addressed to "sip:host", without a user, in place of the dialog's
    // target. The dialog still supplies From, Call-ID and CSeq.
    if (host) {
        if (set_request_uri(m.get(), strf("sip:%s", host)) != 0) return -1;
    } else if (request_fill_request_uri_from_dialog(nullptr, m.get(), d) != 0) {
        return -1;
    }
    if (fill_dialog_parties(m.get(), d) != 0) return -1;
    // Only the To is rewritten for a given host, and only after fill_dialog_parties has put the
    // dialog's To in place. The phone's domain is preferred: host pbx with domain example gives
    // the Request-URI "sip:pbx" but the To "sip:example".
    if (host) {
        // Taking the old To out of the message before a new one is set keeps it from being leaked
        // or freed twice; it is released at the end of this block.
        osip_from_ptr old_to(m->to); // replaced below
        m->to = nullptr;
        const char *h = p && has_text(p->domain) ? p->domain->c_str() : host;
        if (set_to_text(m.get(), strf("sip:%s", h)) != 0) return -1;
        // The new To starts without a tag. The dialog's remote tag has to be put back, because the
        // peer matches the request to its dialog by Call-ID and both tags.
        if (d->remote_tag) osip_to_set_tag(m->to, osip_strdup(d->remote_tag));
    }
    add_request_basics(m.get(), p, dialog_cseq(c, d, c->contact, false, true), "REFER", false);
    const char *fu = from_user(m.get());
    add_contact(m.get(), fu ? fu : "", p);
    osip_message_set_header(m.get(), "Refer-to", refer_to ? refer_to : "");
    // The stack allocates the printed URI and the caller has to free it, hence the owner. Without
    // a From URI the Referred-by header is left out and the REFER is still built.
    char *from_uri = nullptr;
    if (m->from && m->from->url && osip_uri_to_str(m->from->url, &from_uri) == 0) {
        osip_text_ptr owner(from_uri);
        osip_message_set_header(m.get(), "Referred-by", from_uri);
    }
    if (request_fill_route_from_dialog(m.get(), d) != 0) return -1;
    (void)set_route(m.get(), p, nullptr);
    return finish(out, std::move(m));
}

int build_notify_msg(osip_message_t **out, phone *p, call *c, const char *event,
                     const char *subscription_state, const char *sipfrag) {
    // Covers a null call and a call without a dialog in one test.
    osip_dialog_t *d = c ? c->dialog : nullptr;
    if (!d) {
        LOG("dialog is null!");
        return -1;
    }
    osip_message_ptr m = new_in_dialog_request("NOTIFY", "sip message init error!", nullptr, d);
    if (!m) return -1;
    add_request_basics(m.get(), p, dialog_cseq(c, d, c->contact, false, true), "NOTIFY", false);
    const char *fu = from_user(m.get());
    add_contact(m.get(), fu ? fu : "", p);
    osip_message_set_header(m.get(), "Event", event ? event : "");
    osip_message_set_header(m.get(), "Subscription-State",
                            subscription_state ? subscription_state : "");
    // The fragment is optional. When present, its length in bytes, its type and the body are set
    // together so that they agree; a null one gives an explicit length of 0.
    if (sipfrag) {
        const size_t n = strlen(sipfrag);
        osip_message_set_content_length(m.get(), strf("%zu", n).c_str());
        osip_message_set_content_type(m.get(), "message/sipfrag");
        osip_message_set_body(m.get(), sipfrag, n);
    } else {
        osip_message_set_content_length(m.get(), "0");
    }
    if (request_fill_route_from_dialog(m.get(), d) != 0) return -1;
    (void)set_route(m.get(), p, nullptr);
    return finish(out, std::move(m));
}

int build_info_msg(osip_message_t **out, line *l, const char *content_type) {
    call *c = l ? l->current_call : nullptr;
    if (!c || !c->dialog) {
        LOG("current call is empty!");
        return -1;
    }
    // There is no phone parameter here, so the phone is reached through the line.
    phone *p = phone_of(l);
    osip_dialog_t *d = c->dialog;
    osip_message_ptr m = new_in_dialog_request("INFO", "sip message init error!", nullptr, d);
    if (!m) return -1;
    // The user in the From decides below which alias the INFO belongs to, so a message without
    // that URI or user cannot be completed.
    if (!m->from || !m->from->url) {
        LOG("no uri in msg");
        return -1;
    }
    const char *fu = from_user(m.get());
    if (!fu) {
        LOG("user name not found!");
        return -1;
    }
    group *g = static_cast<group *>(l->hdr.parent);
    // The dialog's own user is tried first, since a group can hold several aliases. The alias
    // chosen for the call is the fallback. The alias serves only to find a contact when the call
    // has none.
    alias *a = alias_by_digits(g, fu);
    if (!a) a = l->call_alias;
    if (!a) {
        LOG("alias not found!");
        return -1;
    }
    contact *ct = c->contact ? c->contact : first_contact(a);
    add_request_basics(m.get(), p, dialog_cseq(c, d, ct, false, false), "INFO", false);
    add_contact(m.get(), ct ? ct->dial_digits.c_str() : "", p);
    // Only the type is set in this function, with DTMF relay as the default. No body is added
    // here.
    osip_message_set_content_type(m.get(), content_type ? content_type : "application/dtmf-relay");
    if (request_fill_route_from_dialog(m.get(), d) != 0) return -1;
    (void)set_route(m.get(), p, nullptr);
    return finish(out, std::move(m));
}

int build_ack_msg(osip_message_t **out, phone *p, call *c) {
    osip_dialog_t *d = c ? c->dialog : nullptr;
    if (!d) {
        LOG("dialog is null!");
        return -1;
    }
    alias *a = call_alias_of(c);
    if (!a) {
        LOG("alias not found!");
        return -1;
    }
    osip_message_ptr m = new_in_dialog_request("ACK", "sip message init error!", a, d);
    if (!m) return -1;
    // An ACK repeats the number of the INVITE it confirms instead of taking a new one. A stored
    // ack_cseq of 7 gives "7 ACK"; when it is 0, the dialog's local number is used.
    add_cseq(m.get(), c->ack_cseq ? c->ack_cseq : d->local_cseq, "ACK");
    // The stored number serves one ACK only. Left in place, it would be sent again for a later
    // INVITE with another number.
    c->ack_cseq = 0;
    add_max_forwards(m.get(), p);
    // The Via headers come from the last response to the INVITE when there is one that carries
    // them and they can be copied. In all other cases a Via of our own is added. That choice is
    // why this builder calls the single parts and not add_request_basics.
    osip_message_t *last = c->invite_transaction ? c->invite_transaction->last_response : nullptr;
    if (!last || osip_list_size(&last->vias) == 0 || vias_copy(last, m.get()) != 0)
        add_via(m.get(), p, false);
    add_user_agent(m.get(), p);
    line *l = static_cast<line *>(c->hdr.parent);
    // The ACK goes out without a body when gi_invite_non_sdp is 1 or while the line's current call
    // has a re-INVITE transaction. Otherwise it carries our SDP.
    if (gi_invite_non_sdp == 1 || (l && l->current_call && l->current_call->reinvite_transaction)) {
        osip_message_set_content_length(m.get(), "0");
    } else {
        // Our SDP is made as an answer to the remote one, so both the line and the call's remote
        // SDP are needed. If either is missing, no ACK is built.
        sdp_message_ptr local =
            l && c->remote_sdp ? line_create_local_sdp(l, c->remote_sdp) : nullptr;
        if (!local) {
            LOG("create local sdp error build_ack_msg()!");
            return -1;
        }
        osip_text_ptr body = sdp_message_to_str_ptr(local.get());
        if (!body) {
            LOG("create local sdp error build_ack_msg()!");
            return -1;
        }
        const size_t n = strlen(body.get());
        osip_message_set_body(m.get(), body.get(), n);
        osip_message_set_content_length(m.get(), strf("%zu", n).c_str());
        osip_message_set_content_type(m.get(), "application/sdp");
        // The previous SDP moves into an owner that frees it at the end of this block, and the new
        // one takes its place on the call. The body above was printed before this, so it describes
        // the same SDP that the call now keeps.
        sdp_message_ptr old(c->local_sdp);
        c->local_sdp = local.release(); // the call owns its local SDP
    }
    if (request_fill_route_from_dialog(m.get(), d) != 0) return -1;
    // The credentials that the call holds are repeated in the ACK, since a proxy cannot challenge
    // an ACK. If the copy fails, the ACK goes out without them.
    if (c->proxy_authorization) {
        osip_proxy_authorization_t *copy = nullptr;
        if (osip_proxy_authorization_clone(c->proxy_authorization, &copy) == 0)
            osip_list_add(&m->proxy_authorizations, copy, -1); // the message owns the copy
    }
    (void)set_route(m.get(), p, nullptr);
    return finish(out, std::move(m));
}

int build_cancel_msg(osip_message_t **out, phone *p, call *c) {
    if (!c) {
        LOG("call not exist");
        return -1;
    }
    if (!c->invite_transaction) {
        LOG("invite transaction is null!");
        return -1;
    }
    // A CANCEL has to mirror the INVITE as it was sent, so the transaction's request comes first
    // and the one kept on the call is the fallback.
    osip_message_t *inv = c->invite_transaction->orig_request ? c->invite_transaction->orig_request
                                                              : c->invite_request;
    if (!inv) {
        LOG("Cannot find orig sip msg!");
        return -1;
    }
    // The receiver finds the INVITE to cancel by the branch in the top Via. Without that Via a
    // CANCEL could not be matched, so none is built.
    osip_via_t *top = static_cast<osip_via_t *>(osip_list_get(&inv->vias, 0));
    if (!top) {
        LOG("something wrong!");
        return -1;
    }
    osip_message_ptr m = new_request("CANCEL");
    if (!m) {
        LOG("sip message init error!");
        return -1;
    }
    osip_uri_t *uri = nullptr;
    osip_to_t *to = nullptr;
    osip_from_t *from = nullptr;
    osip_call_id_t *cid = nullptr;
    // Request-URI, To, From, Call-ID and CSeq number must equal those of the INVITE. They are
    // checked together before the first copy, and cloned because the INVITE stays with its
    // transaction.
    if (!inv->req_uri || !inv->to || !inv->from || !inv->call_id || !inv->cseq) return -1;
    if (osip_uri_clone(inv->req_uri, &uri) != 0) return -1;
    osip_message_set_uri(m.get(), uri); // the message owns each copy from here on
    if (osip_to_clone(inv->to, &to) != 0) return -1;
    m->to = to;
    if (osip_from_clone(inv->from, &from) != 0) return -1;
    m->from = from;
    if (osip_call_id_clone(inv->call_id, &cid) != 0) return -1;
    m->call_id = cid;
    // The number is that of the INVITE and only the method differs: "3 INVITE" is cancelled by "3
    // CANCEL". No counter is raised.
    add_cseq(m.get(), atoi(inv->cseq->number ? inv->cseq->number : "0"), "CANCEL");
    add_max_forwards(m.get(), p);
    osip_via_t *via = nullptr;
    // Only the top Via is copied, with its branch unchanged. A new one from add_via would make the
    // CANCEL match nothing.
    if (osip_via_clone(top, &via) != 0) return -1;
    osip_list_add(&m->vias, via, -1);
    add_user_agent(m.get(), p);
    osip_message_set_content_length(m.get(), "0");
    // The same Route headers in the same order send the CANCEL along the path of the INVITE. An
    // entry that cannot be copied is skipped.
    const int nr = osip_list_size(&inv->routes);
    for (int i = 0; i < nr; ++i) {
        osip_route_t *r = nullptr;
        if (osip_route_clone(static_cast<osip_route_t *>(osip_list_get(&inv->routes, i)), &r) == 0)
            osip_list_add(&m->routes, r, -1);
    }
    return finish(out, std::move(m));
}

// --- A challenged BYE, sent again ---------------------------------------

int build_bye_msg_with_auth(osip_message_t *first_bye, osip_message_t *response,
                            osip_message_t *user_msg, alias *a) {
    // The contact found here supplies the credentials for the answer to the challenge, so without
    // it there is nothing to retry with.
    contact *ct = get_contact_from_msg(user_msg, a);
    if (!ct || !first_bye || !response) return -1;
    // Cleared before the new BYE is built, so the alias no longer refers to the challenged
    // transaction even when a later step fails.
    a->bye_transaction = nullptr;
    phone *p = phone_of(a);
    if (!first_bye->req_uri || !first_bye->to || !first_bye->from || !first_bye->call_id ||
        !first_bye->cseq || !first_bye->cseq->number)
        return -1;
    osip_message_ptr m = new_request("BYE");
    if (!m) {
        LOG("sip msg init error!");
        return -1;
    }
    osip_uri_t *uri = nullptr;
    osip_to_t *to = nullptr;
    osip_from_t *from = nullptr;
    osip_call_id_t *cid = nullptr;
    if (osip_uri_clone(first_bye->req_uri, &uri) != 0) return -1;
    osip_message_set_uri(m.get(), uri); // the message owns each copy from here on
    if (osip_to_clone(first_bye->to, &to) != 0) return -1;
    m->to = to;
    if (osip_from_clone(first_bye->from, &from) != 0) return -1;
    m->from = from;
    if (osip_call_id_clone(first_bye->call_id, &cid) != 0) return -1;
    m->call_id = cid;
    // A request repeated with credentials is a new transaction within the same dialog: the parties
    // and Call-ID stay, the number goes up by one. A challenged "4 BYE" is followed by "5 BYE".
    add_request_basics(m.get(), p, atoi(first_bye->cseq->number) + 1, "BYE", false);
    osip_message_set_content_length(m.get(), "0");
    const char *fu = from_user(m.get());
    add_contact(m.get(), fu ? fu : "", p);
    (void)set_route(m.get(), p, nullptr);

    // Only the first challenge of each kind is read. Both pointers stay null when the response has
    // none.
    osip_www_authenticate_t *www = nullptr;
    osip_proxy_authenticate_t *proxy = nullptr;
    osip_message_get_www_authenticate(response, 0, &www);
    osip_message_get_proxy_authenticate(response, 0, &proxy);
    LOG("sip_www_authen=%p sip_proxy_authen=%p", static_cast<void *>(www),
        static_cast<void *>(proxy));
    // A proxy challenge wins when both kinds are present, and only that one is answered. The
    // digest covers the method and the Request-URI, so both had to be set before this point. With
    // no challenge at all the BYE is sent without credentials.
    if (proxy) {
        if (add_proxy_auth2(m.get(), a, nullptr, ct, proxy) != 0) {
            LOG("add proxy auth error!");
            return -1;
        }
    } else if (www) {
        if (add_www_auth2(m.get(), a, nullptr, ct, www) != 0) {
            LOG("add www auth error!");
            return -1;
        }
    }
    // The transaction owns the BYE now; it is not kept on the alias, so a
    // second challenge finds no owner and ends the exchange.
    return alias_start_nict(a, std::move(m)) ? 0 : -1;
}

osip_message_ptr build_answer_request(phone *p, const char *method, osip_message_t *invite,
                                      osip_message_t *response, int cseq_step) {
    // Checked up front so that the steps below can read the parties and the CSeq number without
    // further tests.
    if (!invite || !response || !response->from || !response->to || !response->call_id ||
        !invite->cseq || !invite->cseq->number) {
        LOG("answer or INVITE incomplete: no %s built", method);
        return nullptr;
    }
    osip_message_ptr m = osip_message_new();
    if (!m) return nullptr;
    osip_message_set_method(m.get(), osip_strdup(method));
    osip_message_set_version(m.get(), osip_strdup("SIP/2.0"));
    // The stack tells requests from responses by this code: 0 means a request.
    osip_message_set_status_code(m.get(), 0);

    // The INVITE's Request-URI is the fallback. The answer's Contact replaces it only when it has
    // a URI with a host, because later requests must reach the device that answered.
    osip_uri_t *target = invite->req_uri;
    osip_contact_t *ct = nullptr;
    // The stack's getters return the position of the header found, so 0 is a success and only a
    // negative value means there is none.
    if (osip_message_get_contact(response, 0, &ct) >= 0 && ct && ct->url && ct->url->host)
        target = ct->url;
    osip_uri_t *uri = nullptr;
    if (!target || osip_uri_clone(target, &uri) != 0) {
        LOG("no target for %s", method);
        return nullptr;
    }
    osip_message_set_uri(m.get(), uri); // the message owns the copy now

    // Taken from the answer and not from the INVITE, because only the answer's To carries the tag
    // of the peer that accepted.
    if (copy_parties(response, m.get()) != 0) return nullptr;

    // For "5 INVITE", a step of 0 gives "5 ACK", as an ACK must repeat the number, and a step of 1
    // gives "6 BYE".
    const int number = std::atoi(invite->cseq->number) + cseq_step;
    osip_message_set_cseq(m.get(), strf("%d %s", number, method).c_str());

    osip_via_t *via = nullptr;
    std::string sent_by;
    // Reusing the INVITE's host and port keeps the address the peer already knows. The phone's
    // contact host is used only when the INVITE has no usable Via.
    if (osip_message_get_via(invite, 0, &via) >= 0 && via && via->host)
        sent_by = via->port ? strf("%s:%s", via->host, via->port) : via->host;
    else if (p->contact_host)
        sent_by = *p->contact_host;
    if (sent_by.empty()) {
        LOG("no address of ours for the Via of %s", method);
        return nullptr;
    }
    // "z9hG4bK" is the fixed prefix that RFC 3261 requires of a branch. The random number after it
    // makes this a transaction of its own.
    osip_message_set_via(
        m.get(), strf("SIP/2.0/UDP %s;branch=z9hG4bK%u", sent_by.c_str(), random_u32()).c_str());

    // The route set of the caller is the Record-Route of the answer, reversed.
    for (int i = osip_list_size(&response->record_routes) - 1; i >= 0; --i) {
        auto *rr = static_cast<osip_record_route_t *>(osip_list_get(&response->record_routes, i));
        char *text = nullptr;
        if (!rr || osip_record_route_to_str(rr, &text) != 0) continue;
        osip_text_ptr owned(text);
        osip_message_set_route(m.get(), owned.get());
    }
    // p is read here without a check, so the caller must pass a phone.
    osip_message_set_max_forwards(m.get(), strf("%d", p->max_forwards).c_str());
    osip_message_set_content_length(m.get(), "0");
    return m;
}
