// Requests that feed the call-transfer sessions: REFER, the NOTIFY "refer"
// with its message/sipfrag report, and BYE on a session's call.
#include "sip/refer.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "media/media.h"
#include "model/call.h"
#include "model/ct_session.h"
#include "model/events.h"
#include "model/group.h"
#include "model/line.h"
#include "model/ops.h"
#include "model/phone.h"
#include "model/settings.h"
#include "net/phone_addr.h"
#include "runtime/klist.h"
#include "runtime/log.h"
#include "sip/actions.h"
#include "sip/invite_answers.h"
#include "sip/requests.h"
#include "sip/responses.h"
#include "sip/sipmsg.h"

namespace {

// Posts to the session machine (set at start).
void post(ct_session *s, int event) {
    (void)sessions().post(s, event); // logs when no machine is in force
}

const char *header_value(osip_message_t *msg, const char *name) {
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(msg, name, 0, &h) < 0 || !h) return nullptr;
    return h->hvalue;
}

// Answers with code and, when the request's To has none, a fresh To tag;
// Content-Length 0. 0, -1 when nothing could be sent.
int respond_tagged(phone *p, osip_transaction_t *tr, osip_message_t *request, int code) {
    osip_message_t *raw = nullptr;
    if (build_response_msg(&raw, request, p, code) != 0) {
        LOG("build response error!");
        return -1;
    }
    osip_message_ptr response(raw);
    osip_generic_param_t *tag = nullptr;
    if (response->to && (osip_to_get_tag(response->to, &tag) != 0 || !tag || !tag->gvalue)) {
        osip_text_ptr fresh = osip_call_id_new_random();
        if (fresh) osip_to_set_tag(response->to, osip_strdup(fresh.get()));
    }
    osip_message_set_content_length(response.get(), "0");
    osip_event_t *event = osip_new_outgoing_sipmessage(response.get());
    if (!event) {
        LOG("build response error!");
        return -1;
    }
    event->transactionid = tr->transactionid;
    (void)response.release(); // the event carries it, and the transaction takes both
    osip_transaction_add_event(tr, event);
    return 0;
}

// The status of a message/sipfrag body: its status line "SIP/2.0 NNN ...";
// -1 when the body does not begin with one.
int sipfrag_status(const char *body, size_t length) {
    constexpr std::string_view version = "SIP/2.0 ";
    const std::string_view text(body, strnlen(body, length));
    if (text.size() < version.size() + 3 || text.compare(0, version.size(), version) != 0)
        return -1;
    int status = 0;
    for (size_t i = version.size(); i < version.size() + 3; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        status = status * 10 + (text[i] - '0');
    }
    const size_t after = version.size() + 3;
    if (after < text.size() && text[after] != ' ' && text[after] != '\r' && text[after] != '\n')
        return -1;
    return status >= 100 && status <= 699 ? status : -1;
}

// The subscription that a REFER made is over (Subscription-State
// "terminated"): no later report will come.
bool subscription_terminated(osip_message_t *msg) {
    const char *state = header_value(msg, "subscription-state");
    while (state && (*state == ' ' || *state == '\t'))
        ++state;
    return state && osip_strncasecmp(state, "terminated", 10) == 0;
}

// The URI's host and port are where this device listens: its SIP socket's
// address, the address it advertises, or any loopback address, on its SIP
// port (5060 when the URI names none).
bool is_own_address(const phone *p, const osip_uri_t *uri) {
    if (!uri->host || !*uri->host) return false;
    int port = SIP_DEFAULT_PORT;
    if (uri->port) {
        char *end = nullptr;
        const long value = std::strtol(uri->port, &end, 10);
        if (end == uri->port || *end != '\0' || value < 1 || value > 65535) return false;
        port = static_cast<int>(value);
    }
    const std::string host = uri->host;
    if (p->contact_host) {
        std::string own_host;
        int own_port = 0;
        if (phone_split_host_port(*p->contact_host, &own_host, &own_port) == 0 &&
            osip_strcasecmp(own_host.c_str(), host.c_str()) == 0 && own_port == port)
            return true;
    }
    if (port != p->local_port) return false;
    if (osip_strcasecmp(host.c_str(), "localhost") == 0) return true;
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
    const uint32_t a = ntohl(address.s_addr);
    return (a >> 24) == 127 || a == 0 || address.s_addr == p->local_addr.sin_addr.s_addr;
}

// A REFER is followed only on a call whose dialog is confirmed: one the line
// answered or one the called party answered. A ringing call's early dialog
// is anyone's to guess and must never place calls.
bool dialog_confirmed(const call *c) {
    return c->dialog && c->dialog->state == DIALOG_CONFIRMED;
}

} // namespace

bool uri_names_this_device(const phone *p, const osip_uri_t *uri) {
    if (!p || !uri || !uri->username || !*uri->username) return false;
    // A user that an INVITE here would ring: an account's number, or any
    // user at all between peers.
    const bool own_identity =
        gi_p2p || group_with_number(const_cast<phone *>(p), uri->username) != nullptr;
    return own_identity && is_own_address(p, uri);
}

// --- REFER ----------------------------------------------------------------------

namespace {

// 403 for a REFER this device will not follow; 0 once answered (or the
// transaction released when no answer could go).
int refuse_refer(phone *p, osip_transaction_t *tr, osip_message_t *request) {
    if (respond_tagged(p, tr, request, 403) != 0) transaction_release(tr);
    return 0;
}

// The Refer-To value read as a To value, as the call to it would read it.
bool refers_to_this_device(const phone *p, const char *refer_to) {
    osip_to_t *raw = nullptr;
    if (osip_to_init(&raw) != 0) return false;
    osip_from_ptr target(raw);
    if (osip_to_parse(target.get(), refer_to) != 0 || !target->url) return false;
    return uri_names_this_device(p, target->url);
}

} // namespace

int refer_process(phone *p, osip_transaction_t *tr, osip_message_t *request) {
    if (!p || !tr || !request) return -1;
    call *c = phone_search_call_by_dialog_uas(p, request);
    line *l = line_of(c);
    if (!c || !l) {
        LOG("no call found, reject it!");
        return refuse_refer(p, tr, request);
    }
    if (!dialog_confirmed(c)) {
        LOG("REFER on a call that is not answered, reject it!");
        return refuse_refer(p, tr, request);
    }
    if (l->current_call != c) {
        LOG("Bad, not for current call. reject it!");
        return -1;
    }
    const char *refer_to = header_value(request, "refer-to");
    if (!refer_to) refer_to = header_value(request, "r"); // the compact form
    if (!refer_to || !*refer_to) {
        LOG("no refer-to header, reject it!");
        return -1;
    }
    if (refers_to_this_device(p, refer_to)) {
        LOG("refer-to names this device, reject it!");
        return refuse_refer(p, tr, request);
    }
    // One transfer at a time on a call: a second REFER would give the call
    // to two sessions.
    if (ct_session *s = phone_search_ct_session_by_call(p, c); s && s->state != CT_STATE_RELEASED) {
        LOG("a transfer of this call is in progress, reject it!");
        return -1;
    }
    const char *referred_by = header_value(request, "referred-by");
    if (!referred_by) referred_by = header_value(request, "b"); // the compact form
    if (phone_transfer_invite(p, l, refer_to, referred_by) != 0) {
        LOG("build transfer invite error!");
        return -1;
    }
    if (respond_tagged(p, tr, request, 202) != 0) {
        LOG("something wrong!");
        transaction_release(tr);
    }
    return 0;
}

// --- A session's calls ----------------------------------------------------------------

call *transfer_call_by_dialog_uas(phone *p, osip_message_t *request) {
    ct_session *s = p && request ? phone_search_ct_session_by_dialog_uas(p, request) : nullptr;
    if (!s) return nullptr;
    for (call *c : {s->first_call, s->second_call})
        if (c && call_dialog_uas_cmp(c, request, nullptr) == 0) return c;
    return nullptr;
}

// --- BYE on a session's call -------------------------------------------------------

bool transfer_bye_received(phone *p, osip_transaction_t *tr, osip_message_t *request) {
    ct_session *s = phone_search_ct_session_by_dialog_uas(p, request);
    if (!s) return false;
    call *c = nullptr;
    if (s->first_call && call_dialog_uas_cmp(s->first_call, request, nullptr) == 0)
        c = s->first_call;
    else if (s->second_call && call_dialog_uas_cmp(s->second_call, request, nullptr) == 0)
        c = s->second_call;
    if (!c) return false;
    if (phone_respond(p, tr, request, 200) != 0) {
        LOG("something wrong!");
        transaction_release(tr);
        // The call is over all the same: the far end has left it.
    }
    line *l = line_of(c);
    if (c == s->first_call) {
        // Out of the session first: it must not BYE or hand back a call
        // that is gone.
        s->first_call = nullptr;
        post(s, CT_EVENT_FIRST_CALL_END);
        if (l && l->current_call == c) {
            // The line's own call (the transferee's): the line ends it.
            (void)line_change_state(l, LNE_CALL_END);
            if (l->current_call != c) return true;
        }
        (void)call_close_media(c);
        call_destroy(c); // also takes it off its line
        return true;
    }
    post(s, CT_EVENT_SECOND_CALL_END);
    // A state that does not end the second call itself leaves it here.
    if (s->second_call == c) {
        s->second_call = nullptr;
        (void)call_close_media(c);
        call_destroy(c);
    }
    return true;
}

// --- NOTIFY "refer" -----------------------------------------------------------------

void transfer_notify_received(phone *p, osip_message_t *request) {
    ct_session *s = phone_search_ct_session_by_dialog_uas(p, request);
    if (!s) {
        LOG("no transfer session found!");
        return;
    }
    LOG("NOTIFY method find ct_session!");
    if (!s->first_call || call_dialog_uas_cmp(s->first_call, request, nullptr) != 0) return;
    LOG("NOTIFY method match dialog!");
    osip_body_t *body = nullptr;
    int status = -1;
    if (osip_message_get_body(request, 0, &body) < 0 || !body || !body->body) {
        LOG("no body!");
    } else {
        status = sipfrag_status(body->body, body->length);
        if (status < 0) LOG("sipfrag without a status line");
    }
    if (status >= 200 && status <= 299) {
        LOG("status code is %d! transfer success!", status);
        post(s, CT_EVENT_NOTIFY_SUCCESS);
    } else if (status >= 300) {
        LOG("status code is %d! transfer failed!", status);
        post(s, CT_EVENT_NOTIFY_FAILED);
    } else if (subscription_terminated(request)) {
        // The report ends without a final status: the transfer did not
        // happen as far as this side can tell.
        LOG("transfer subscription terminated without a final status: transfer failed!");
        post(s, CT_EVENT_NOTIFY_FAILED);
    }
}
