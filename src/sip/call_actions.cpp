// Actions that place and steer an outgoing call: the INVITE with its choice
// of account and identity, CANCEL, the hold, resume, conference and fax
// re-INVITEs, digits (RFC 2833 through the media process, SIP INFO, or in
// band) and hook-flash. Declared in sip/actions.h with the other actions.
#include "sip/actions.h"
#include "sip/responses.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "media/media.h"
#include "media/mgcli.h"
#include "media/sdp.h"
#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/ct_session.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "model/traffic.h"
#include "net/crypt/voscrypt.h"
#include "runtime/klist.h"
#include "runtime/log.h"
#include "runtime/strf.h"
#include "sip/pace.h"
#include "sip/requests.h"
#include "sip/sipmsg.h"
#include "sipstack/log_mask.h"
#include "sipstack/serialize.h"
#include "sipstack/uri_escape.h"

namespace {

constexpr char kSdpType[] = "application/sdp";
constexpr char kTelephoneEvent[] = "audio/telephone-event";

contact *first_contact_of(alias *a) {
    return a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr;
}

// Closes what phone_invite opened for a call it could not place and leaves
// the line without current call.
void undo_call(phone *p, call *c, bool media_open) {
    if (media_open) (void)phone_close_media(p, c);
    call_destroy(c); // clears the line's current_call
}

// A "#" and a digit in front of a number choose the account (several
// servers) or the identity (several numbers): the digit 1 gives 0, 2 gives
// 1 and so on. The two characters leave the text. Without that prefix the
// choice is 0, and a "#" followed by anything but a digit is dialled as
// part of the number.
int take_choice_prefix(char *text) {
    if (text[0] != '#' || text[1] < '0' || text[1] > '9') return 0;
    const int k = text[1] - '1';
    std::memmove(text, text + 2, std::strlen(text + 2) + 1);
    return k;
}

// The account and identity a new call goes by; -2 after "Alias not found!"
// when there is none (nothing changed but the prefix taken off text).
int choose_account(group *g, char *text, alias **chosen, contact **identity) {
    const bool p2p = gi_p2p == 2;
    alias *a = nullptr;
    contact *ct = nullptr;
    if (gi_mul_svr && !p2p) {
        const int k = take_choice_prefix(text);
        a = get_alias_by_id(g, k);
        if (a && a->reg_state != ALIAS_REGISTERED) {
            LOG("account %d is not registered", a->id);
            a = nullptr;
        }
        ct = first_contact_of(a);
    } else if (gi_mul_num && !p2p) {
        int k = take_choice_prefix(text);
        a = get_registered_alias(g);
        ct = a ? alias_get_contact_by_id(a, &k) : nullptr;
        if (a && !ct) LOG("account %d has no identity %d", a->id, k);
    } else {
        // In active peer-to-peer mode this is the first account even when
        // it is not registered.
        a = get_registered_alias(g);
        ct = first_contact_of(a);
    }
    if (!a || !ct) {
        LOG("Alias not found!");
        return -2;
    }
    *chosen = a;
    *identity = ct;
    return 0;
}

// The address a request goes to, from a dialled text: a name-address or
// URI as it is, else the text after "sip:"; a URI without user part (a bare
// number parses as a host) becomes that number at host. NULL after
// "contact error!".
osip_from_ptr make_target(const char *text, const std::string &host) {
    osip_to_t *raw = nullptr;
    if (osip_to_init(&raw) != 0) return nullptr;
    osip_from_ptr target(raw);
    if (osip_to_parse(target.get(), text) != 0) {
        // A failed parse leaves parts behind: start again from an empty To.
        target.reset();
        raw = nullptr;
        if (osip_to_init(&raw) != 0) return nullptr;
        target.reset(raw);
        if (osip_to_parse(target.get(), strf("sip:%s", text).c_str()) != 0) {
            LOG("contact error!");
            return nullptr;
        }
    }
    if (!target->url) {
        LOG("contact error!");
        return nullptr;
    }
    if (!target->url->username) {
        LOG("no host");
        const char *user = target->url->host ? target->url->host : "";
        osip_uri_t *uri = nullptr;
        if (osip_uri_init(&uri) != 0) return nullptr;
        osip_uri_ptr rebuilt(uri);
        if (osip_uri_parse(uri, strf("sip:%s@%s", user, host.c_str()).c_str()) != 0) {
            LOG("contact error!");
            return nullptr;
        }
        osip_uri_ptr old(target->url);   // the parsed URI goes
        target->url = rebuilt.release(); // the To owns the new one
    }
    return target;
}

void set_text_body(osip_message_t *m, const char *type, const char *text) {
    const size_t length = std::strlen(text);
    osip_message_set_body(m, text, length);
    if (type) osip_message_set_content_type(m, type);
    osip_message_set_content_length(m, strf("%zu", length).c_str());
}

// Logs an INFO and sends it in a new non-INVITE transaction (not kept: no
// answer handler acts on answers to INFO).
int send_info(phone *p, osip_message_ptr info, bool binary) {
    char *raw = nullptr;
    size_t length = 0;
    const int written = binary ? osip_message_to_str2(info.get(), &raw, &length)
                               : osip_message_to_str_route(info.get(), &raw, 0, &length);
    osip_text_ptr text(raw);
    if (written == 0 && text) {
        // The binary form is text only up to its 4-byte body.
        std::string storage;
        const std::string_view shown = sip_log_masked(
            std::string_view(text.get(), binary ? length - OSIP_BINARY_BODY_LENGTH : length),
            &storage);
        LOG("INFO:\n%.*s", static_cast<int>(shown.size()), shown.data());
    }
    return phone_start_transaction(p, std::move(info), NICT, nullptr);
}

struct rfc2833_event_deleter {
    void operator()(rfc2833_event *e) const { rfc2833_destroy(e); }
};
using rfc2833_event_ptr = std::unique_ptr<rfc2833_event, rfc2833_event_deleter>;

// The digit the line's user pressed during the call; 0 when none.
char digit_to_send(const line *l) {
    return l->dialed_number && !l->dialed_number->empty() ? (*l->dialed_number)[0] : '\0';
}

// What each re-INVITE does to the media before it is sent.
struct reinvite_step {
    int mode;
    const char *log;
    int (*media)(phone *p, call *c);
    const char *media_error;
    int undo; // the channel's state before the step, for a re-INVITE not sent
};
constexpr reinvite_step reinvite_steps[] = {
    {REINVITE_HOLD, "hold!!", phone_disable_media, "disable media error!", MG_ENABLE_ON},
    {REINVITE_RESUME, "retrieve!!", phone_enable_media, "enable media error!", MG_ENABLE_OFF},
    {REINVITE_CONFERENCE, "conference!!", phone_enable_media_conf, "enable media error!",
     MG_ENABLE_OFF},
    {REINVITE_T38, "T38!!", phone_disable_media, "disable media error!", MG_ENABLE_ON},
};

const reinvite_step *reinvite_step_of(int mode) {
    for (const reinvite_step &s : reinvite_steps)
        if (s.mode == mode) return &s;
    return nullptr;
}

// The value of the URI's header name (case ignored), or NULL.
const char *uri_header(const osip_uri_t *url, const char *name) {
    for (int i = 0; url && i < osip_list_size(&url->url_headers); ++i) {
        auto *h = static_cast<osip_uri_header_t *>(osip_list_get(&url->url_headers, i));
        if (h && h->gname && h->gvalue && osip_strcasecmp(h->gname, name) == 0) return h->gvalue;
    }
    return nullptr;
}

bool parses_as_to(const char *text) {
    osip_to_t *raw = nullptr;
    if (osip_to_init(&raw) != 0) return false;
    osip_from_ptr to(raw);
    return osip_to_parse(to.get(), text) == 0;
}

// The Refer-To value of a REFER to target: its URI in angle brackets, with
// the caller's escaped Replaces value as the URI header "Replaces".
std::string refer_to_text(const osip_uri_t *url, const char *replaces) {
    char *raw = nullptr;
    if (osip_uri_to_str_pound(url, &raw) != 0 || !raw) return {};
    std::string uri = osip_text_ptr(raw).get();
    if (replaces && *replaces) {
        uri += uri.find('?') == std::string::npos ? "?" : "&";
        uri += "Replaces=";
        uri += replaces;
    }
    return "<" + uri + ">";
}

} // namespace

// --- Placing a call --------------------------------------------------------------

int phone_invite(phone *p, line *l, char *text) {
    if (!p || !l || !text) return -1;
    // A refusal shown after this attempt is never an earlier call's.
    l->fail_status = 0;
    gi_set_ptime = gi_ptime;
    if (l->current_call) {
        LOG("line %d has a current call: no new call placed", l->id);
        return -1;
    }
    if (!line_pace_take(l, "INVITE")) return -1;
    int anonymous = 0;
    if (text[0] == '_') {
        text[0] = ' ';
        anonymous = 1;
    }
    alias *a = nullptr;
    contact *ct = nullptr;
    if (const int chosen = choose_account(group_of(l), text, &a, &ct); chosen != 0) return chosen;
    osip_from_ptr target = make_target(text, a->proxy);
    if (!target) return -1;

    a->primary_contact = ct; // the identity of the latest outgoing call
    l->call_alias = a;       // also picks the account's codec list for the offer
    call *c = call_create(l);
    if (!c) {
        LOG("call create error!");
        return -1;
    }
    ++g_traffic.calls_out;
    l->current_call = c; // the line owns the call from here on
    c->alias = a;
    c->contact = ct;
    ct->active_calls++;

    osip_message_t *raw = nullptr;
    if (build_invite_msg(&raw, p, l, target.get(), nullptr, nullptr, anonymous) != 0) {
        LOG("build invite message error!");
        undo_call(p, c, false);
        return -1;
    }
    osip_message_ptr invite(raw);
    (void)get_vos_key(invite.get(), c);
    if (phone_open_media(p, c) != 0) {
        LOG("open media error!");
        // A session whose channel failed to open is still open at the media process.
        undo_call(p, c, c->mg_session >= 0);
        return -1;
    }
    if (gi_invite_non_sdp) {
        sdp_message_ptr offer = line_create_sdp(l);
        osip_text_ptr body = offer ? sdp_message_to_str_ptr(offer.get()) : nullptr;
        if (!body) {
            LOG("create local sdp error!");
            undo_call(p, c, true);
            return -1;
        }
        set_text_body(invite.get(), kSdpType, body.get());
        c->local_sdp = offer.release(); // the call owns its offer
    }
    osip_message_t *sent = invite.get();
    osip_transaction_t *tr = nullptr;
    if (phone_start_transaction(p, std::move(invite), ICT, &tr) != 0) {
        undo_call(p, c, true);
        return -1;
    }
    a->invite_transaction = tr;
    c->invite_transaction = tr;
    // Owned by the transaction, which records it as its request only once
    // the stack has sent it; CANCEL falls back on this one until then.
    c->invite_request = sent;
    return 0;
}

// --- Cancelling ------------------------------------------------------------------

int phone_cancel(phone *p, call *c) {
    if (!p || !c) return -1;
    osip_message_t *raw = nullptr;
    if (build_cancel_msg(&raw, p, c) != 0) {
        LOG("build cancel message error!");
        return -1;
    }
    if (phone_start_transaction(p, osip_message_ptr(raw), NICT, nullptr) != 0) return -1;
    // Twice: a 2xx that crosses the CANCEL costs a BYE too, sent when no
    // line holds the call any more.
    line_pace_charge(static_cast<line *>(obj_find_parent(c, "line")), 2);
    (void)phone_close_media(p, c);
    // The INVITE transaction lives on until its final answer, which no
    // call and no account owns any more.
    if (c->alias && c->invite_transaction && c->alias->invite_transaction == c->invite_transaction)
        c->alias->invite_transaction = nullptr;
    auto *l = static_cast<line *>(obj_find_parent(c, "line"));
    if (l) (void)klist_remove_get(&l->calls, c, klist_ptr_cmp);
    call_destroy(c); // also clears the line's current_call when it was this call
    return 0;
}

// --- Re-INVITE ---------------------------------------------------------------------

int phone_reinvite(phone *p, line *l, int mode) {
    call *c = l ? l->current_call : nullptr;
    if (!p || !c) {
        LOG("no current call: no re-INVITE");
        return -1;
    }
    const reinvite_step *step = reinvite_step_of(mode);
    if (!step) {
        LOG("unknown re-INVITE mode %d", mode);
        return -1;
    }
    if (!line_pace_take(l, "re-INVITE")) return -1;
    alias *a = l->call_alias ? l->call_alias : get_registered_alias(group_of(l));
    if (!a) {
        LOG("alias not found!");
        return -1;
    }
    osip_message_t *raw = nullptr;
    if (build_reinvite_msg(&raw, p, l, a) != 0) {
        LOG("build reinvite message error!");
        return -1;
    }
    osip_message_ptr reinvite(raw);
    LOG("%s", step->log);

    // The description first, so that a call without one keeps its media as
    // they are.
    sdp_message_ptr fax;
    osip_text_ptr body;
    if (mode == REINVITE_HOLD) {
        sdp_message_ptr hold = c->local_sdp ? line_create_hold_sdp(c->local_sdp) : nullptr;
        if (hold) body = sdp_message_to_str_ptr(hold.get());
    } else if (mode == REINVITE_T38) {
        const int was_t38 = c->t38_active;
        fax = line_create_t38_sdp(l); // marks the call; kept only once the media follow
        c->t38_active = was_t38;
        if (fax) body = sdp_message_to_str_ptr(fax.get());
    } else if (c->local_sdp) {
        body = sdp_message_to_str_ptr(c->local_sdp);
    }
    if (!body) {
        LOG("create local sdp error!");
        return -1;
    }
    if (step->media(p, c) != 0) {
        LOG("%s", step->media_error);
        return -1;
    }
    set_text_body(reinvite.get(), kSdpType, body.get());
    osip_transaction_t *tr = nullptr;
    if (phone_start_transaction(p, std::move(reinvite), ICT, &tr) != 0) {
        // Nothing was sent: the channel goes back to what it was (a call
        // resumed or joined was held, any other was running).
        (void)(step->undo == MG_ENABLE_OFF ? phone_disable_media(p, c) : phone_enable_media(p, c));
        return -1;
    }
    if (fax) {
        // The audio description waits for the answer: a refused fax offer
        // goes back to it. A fax offer still out before this one just goes.
        if (c->audio_sdp)
            release_owned<sdp_message_ptr>(c->local_sdp);
        else
            c->audio_sdp = c->local_sdp;
        c->local_sdp = fax.release(); // the call owns the fax offer
        c->t38_active = 1;
    }
    a->invite_transaction = tr;
    c->reinvite_transaction = tr;
    return 0;
}

// --- Digits and hook-flash ---------------------------------------------------------

int phone_dtmf(phone *p, line *l) {
    call *c = l ? l->current_call : nullptr;
    const char digit = l ? digit_to_send(l) : '\0';
    if (!p || !c || !digit) {
        LOG("no current call or no digit: nothing sent");
        return -1;
    }
    const int way = c->outband_dtmf ? c->outband_dtmf : gi_outband_dtmf_type;
    switch (way) {
    case 1: {
        if (!l->mgcli || !l->mgcli->ops || c->mg_session < 0) {
            LOG("no media channel: '%c' not sent", digit);
            return -1;
        }
        mg_event event;
        event.session = c->mg_session;
        event.type = MG_EVENT_TELEPHONE;
        event.channel_id = static_cast<uint32_t>(c->mg_channel);
        event.data = {static_cast<char>(c->dtmf_payload_type & 0xff), digit};
        LOG("send '%c' to mg,payload type=%d", digit, c->dtmf_payload_type);
        (void)l->mgcli->ops->send_event(l->mgcli, &event);
        return 0;
    }
    case 2:
        return dtmf_with_sip_info(p, l, nullptr);
    case 3:
        return dtmf_with_sip_info(p, l, kTelephoneEvent);
    default:
        return 0; // in band: the tones travel in the audio
    }
}

int dtmf_with_sip_info(phone *p, line *l, const char *content_type) {
    const char digit = l ? digit_to_send(l) : '\0';
    if (!p || !digit) {
        LOG("no digit: nothing sent");
        return -1;
    }
    if (!line_pace_take(l, "INFO")) return -1;
    osip_message_t *raw = nullptr;
    if (build_info_msg(&raw, l, content_type) != 0) {
        LOG("build info msg error!");
        return -1;
    }
    osip_message_ptr info(raw);
    if (!content_type) {
        const std::string body = strf("Signal=%c\r\nDuration=160\r\n", digit);
        set_text_body(info.get(), nullptr, body.c_str());
        return send_info(p, std::move(info), false);
    }
    rfc2833_event_ptr event(rfc2833_create_event(digit));
    if (!event) return -1; // no telephone event for this character
    uint8_t payload[RFC2833_PAYLOAD_SIZE] = {};
    int length = 0;
    if (rfc2833_fill_buffer(event.get(), payload, &length) < 0 || length != RFC2833_PAYLOAD_SIZE)
        return -1;
    event.reset();
    if (osip_message_set_body2(info.get(), reinterpret_cast<const char *>(payload),
                               RFC2833_PAYLOAD_SIZE) != 0) {
        LOG("INFO body not set: '%c' not sent", digit);
        return -1;
    }
    osip_message_set_content_length(info.get(), "4");
    LOG("%02x %02x %02x %02x", payload[0], payload[1], payload[2], payload[3]);
    return send_info(p, std::move(info), true);
}

int phone_flashhook(phone *p, line *l) {
    if (!p || !l) return -1;
    if (!line_pace_take(l, "INFO")) return -1;
    osip_message_t *raw = nullptr;
    if (build_info_msg(&raw, l, "application/broadsoft") != 0) {
        LOG("build info msg error!");
        return -1;
    }
    osip_message_ptr info(raw);
    set_text_body(info.get(), nullptr, "event flashhook\r\n");
    return send_info(p, std::move(info), false);
}

// --- Transfers ---------------------------------------------------------------------

int phone_refer(phone *p, call *c, char *text, const char *replaces, const char *host) {
    if (!p || !c || !text) return -1;
    if (!line_pace_take(static_cast<line *>(obj_find_parent(c, "line")), "REFER")) return -1;
    if (!parses_as_to(text) && text[0] == '#' && text[1] != '\0' && (gi_mul_svr || gi_mul_num))
        std::memmove(text, text + 2, std::strlen(text + 2) + 1);
    const std::string proxy = c->alias ? c->alias->proxy : p->proxy.value_or("");
    osip_from_ptr target = make_target(text, proxy);
    if (!target) return -1;
    const std::string refer_to = refer_to_text(target->url, replaces);
    if (refer_to.empty()) {
        LOG("contact error!");
        return -1;
    }
    LOG("url=%s", refer_to.c_str());
    osip_message_t *raw = nullptr;
    if (build_refer_msg(&raw, p, c, refer_to.c_str(), nullptr, host) != 0) {
        LOG("build refer message error!");
        return -1;
    }
    return phone_start_transaction(p, osip_message_ptr(raw), NICT, nullptr);
}

int phone_transfer_invite(phone *p, line *l, const char *text, const char *referred_by) {
    if (!p || !l || !text) return -1;
    osip_to_t *raw_to = nullptr;
    if (osip_to_init(&raw_to) != 0) return -1;
    osip_from_ptr target(raw_to);
    if (osip_to_parse(target.get(), text) != 0 || !target->url) {
        LOG("refer-to %s is not an address", text);
        return -1;
    }
    if (!target->url->username) {
        // A bare number: the same number at the server.
        target.reset();
        target = make_target(text, p->server.value_or(""));
        if (!target) return -1;
    } else if (const char *replaces = uri_header(target->url, "replaces")) {
        LOG("Replaces: %s", replaces);
    }
    alias *a = l->call_alias ? l->call_alias : get_registered_alias(group_of(l));
    contact *ct = a ? a->primary_contact : nullptr;
    if (!ct) ct = first_contact_of(a);
    if (!a || !ct) {
        LOG("alias not found!");
        return -1;
    }
    // The target is called as the line calls anyone: its user at the
    // account's server (and through its outbound proxy), whatever host the
    // Refer-To names; between peers, straight at that host.
    if (gi_p2p != 2 && target->url->username && !a->proxy.empty()) {
        const size_t colon = a->proxy.find(':');
        const std::string host = a->proxy.substr(0, colon);
        osip_text_ptr old_host(target->url->host); // the Refer-To's host and port go
        osip_text_ptr old_port(target->url->port);
        target->url->host = osip_strdup(host.c_str());
        target->url->port =
            colon == std::string::npos ? nullptr : osip_strdup(a->proxy.c_str() + colon + 1);
    }
    // Made first, so that nothing is sent for a transfer it cannot follow.
    ct_session *s = ct_session_create(l);
    if (!s) return -1;
    auto forget_session = [s] { obj_delete(s); }; // it holds nothing yet
    call *c = call_create(l);
    if (!c) {
        LOG("call create error!");
        forget_session();
        return -1;
    }
    c->alias = a;
    c->contact = ct;
    ct->active_calls++;

    osip_message_t *raw = nullptr;
    if (build_invite_msg(&raw, p, l, target.get(), nullptr, nullptr, 0) != 0) {
        LOG("build invite message error!");
        undo_call(p, c, false);
        forget_session();
        return -1;
    }
    osip_message_ptr invite(raw);
    // The target learns who referred the call (RFC 3892).
    if (referred_by && *referred_by)
        osip_message_set_header(invite.get(), "Referred-By", referred_by);
    (void)get_vos_key(invite.get(), c);
    target.reset();
    if (phone_open_media(p, c) != 0) {
        LOG("open media error!");
        undo_call(p, c, c->mg_session >= 0);
        forget_session();
        return -1;
    }
    if (gi_invite_non_sdp) {
        sdp_message_ptr offer = line_create_sdp_with_call(l, c);
        osip_text_ptr body = offer ? sdp_message_to_str_ptr(offer.get()) : nullptr;
        if (!body) {
            LOG("create local sdp error!");
            undo_call(p, c, true);
            forget_session();
            return -1;
        }
        set_text_body(invite.get(), kSdpType, body.get());
        sdp_message_ptr old(c->local_sdp);
        c->local_sdp = offer.release(); // the call owns its offer
    }
    osip_message_t *sent = invite.get();
    osip_transaction_t *tr = nullptr;
    if (phone_start_transaction(p, std::move(invite), ICT, &tr) != 0) {
        undo_call(p, c, true);
        forget_session();
        return -1;
    }
    a->invite_transaction = tr;
    c->invite_transaction = tr;
    c->invite_request = sent; // owned by the transaction
    // The call the REFER came on is silent while the new one is set up; no
    // re-INVITE tells its party. Done once nothing can fail any more, so a
    // refused REFER leaves that call as it was.
    if (l->current_call) (void)phone_disable_media(p, l->current_call);
    s->first_call = l->current_call;
    s->second_call = c;
    s->state = CT_STATE_CONNECTING;
    if (klist_push(&l->ct_sessions, s) < 0) {
        // No session to follow it: the new call is given up at once.
        LOG("transfer session not kept: the call to the target is cancelled");
        forget_session();
        if (phone_cancel(p, c) != 0) undo_call(p, c, true);
        if (l->current_call) (void)phone_enable_media(p, l->current_call);
        return -1;
    }
    return 0;
}
