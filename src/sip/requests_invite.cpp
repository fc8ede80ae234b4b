// INVITEs received: a new call (group, line and account choice, forwarding,
// Replaces, call waiting, the media and the answer description, 100 and
// 180/183, caller identity and ring cadence), and a re-INVITE inside a
// call (hold, resume, T.38, a pending call taken back). The final answer
// of a new call comes later from the line through phone_connect or
// phone_unanswer (sip/answer_actions.cpp).
#include "sip/requests.h"
#include "ui/uitrans.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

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
#include "model/settings.h"
#include "model/traffic.h"
#include "net/admit.h"
#include "net/crypt/voscrypt.h"
#include "net/phone_addr.h"
#include "net/resolv.h"
#include "net/transport.h"
#include "runtime/klist.h"
#include "runtime/log.h"
#include "runtime/strf.h"
#include "sip/actions.h"
#include "sip/callback.h"
#include "sip/refer.h"
#include "sip/responses.h"
#include "sip/sipmsg.h"
#include "ui/ccp.h"

namespace {

const char *header_value(osip_message_t *msg, const char *name) {
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(msg, name, 0, &h) < 0 || !h) return nullptr;
    return h->hvalue;
}

bool has_to_tag(const osip_message_t *m) {
    osip_generic_param_t *tag = nullptr;
    return m->to && osip_to_get_tag(m->to, &tag) == 0 && tag && tag->gvalue;
}

line *find_line(group *g, klist_match_fn match, int id = 0) {
    return static_cast<line *>(klist_search_ex(&g->lines, &id, match));
}

// The line for a new call by its Request-URI: the "port" line when named
// (nullptr and *refused when that line is not idle), else the default
// line when it is idle, else the first idle line.
line *choose_line(group *g, osip_message_t *request, bool *refused) {
    osip_uri_param_t *port = nullptr;
    char name[] = "port";
    if (osip_uri_uparam_get_byname(request->req_uri, name, &port) == 0 && port && port->gvalue) {
        const int id = static_cast<int>(std::strtoul(port->gvalue, nullptr, 0));
        line *l = find_line(g, match_idle_line_by_id, id);
        if (!l) *refused = true;
        return l;
    }
    if (gi_default_line)
        if (line *l = find_line(g, line_search_default_and_idle, gi_default_line)) return l;
    return find_line(g, line_search_idle);
}

// The whole connection address of the offer is this phone's own host.
bool is_own_address(const phone *p, const char *address) {
    if (!p->contact_host || !address) return false;
    const std::string &host = *p->contact_host;
    return host.substr(0, host.find(':')) == address;
}

// Opens the media of a new call. A call to this phone itself opens its
// channel without the SIP server's address, which the media process would
// otherwise take for the far end.
int open_call_media(phone *p, call *c, sdp_message_t *offer) {
    if (offer && is_own_address(p, sdp_connection_address(offer))) {
        LOG("Is is local address");
        const in_addr saved = p->server_addr.sin_addr;
        p->server_addr.sin_addr.s_addr = htonl(INADDR_ANY);
        const int opened = call_open_media(c);
        p->server_addr.sin_addr = saved;
        return opened;
    }
    LOG("call opening media...");
    return call_open_media(c);
}

// Releases a new call that never reached the line.
void drop_new_call(call *c) {
    if (c->mg_session >= 0) (void)call_close_media(c);
    call_destroy(c);
}

// The ring cadence named by Alert-Info ("<3>"); 1 when it names none.
int ring_type_of(osip_message_t *request) {
    // The stack files Alert-Info in its own list, or with the other headers.
    std::string text;
    if (auto *info = static_cast<osip_call_info_t *>(osip_list_get(&request->alert_infos, 0))) {
        char *raw = nullptr;
        if (osip_call_info_to_str(info, &raw) == 0 && raw) text = osip_text_ptr(raw).get();
    } else if (const char *header = header_value(request, "alert-info")) {
        text = header;
    }
    if (text.empty()) return 1;
    const char *value = text.c_str();
    const char *open = std::strchr(value, '<');
    const char *close = open ? std::strchr(open + 1, '>') : nullptr;
    if (!open || !close) return 1;
    const std::string inside(open + 1, close);
    LOG("alert info: %s", inside.c_str());
    const int type = std::atoi(inside.c_str());
    return type > 0 ? type : 1;
}

// Sends code with the call's dialog tag on the INVITE transaction, then
// releases the call: the final answer to a call that is not kept.
int refuse_new_call(phone *p, osip_transaction_t *tr, osip_message_t *request, call *c, int code) {
    const char *tag = c->dialog ? c->dialog->local_tag : nullptr;
    osip_message_ptr response = request_response(p, request, code, tag, true);
    drop_new_call(c);
    if (!response || response_send(tr, std::move(response)) != 0) {
        LOG("build invite response error!");
        return -1;
    }
    return 0;
}

// Keeps a copy of an answered INVITE for 10 s: its retransmissions are
// dropped by the transport.
void keep_answered_invite(phone *p, line *l, osip_message_t *invite) {
    rerecv_msg *entry = resend_msg_create(l);
    if (!entry) {
        LOG("resend_msg_create failed: retransmissions of the INVITE reach the stack");
        return;
    }
    entry->message = osip_message_clone_ptr(invite).release(); // the entry owns the copy
    if (!entry->message) {
        resend_msg_destroy(entry);
        return;
    }
    (void)transport_rerecv_add(p, entry);
}

// The SDP media steps of a new call: the answer (or this side's offer when
// the INVITE had none) as local_sdp. 0, or the status code that refuses it.
int prepare_media(phone *p, line *l, call *c, osip_message_t *request) {
    sdp_message_ptr offer;
    const int got = get_sdp(request, &offer);
    if (got < 0) return 400;
    if (open_call_media(p, c, offer.get()) != 0) {
        LOG("open media error!");
        return 606;
    }
    sdp_message_ptr local;
    if (got == 0) {
        const int pt = get_sdp_payload_type(offer.get(), "audio");
        if (pt >= 0) c->dtmf_payload_type = pt;
        c->remote_sdp = offer.release(); // the call owns the offer
        c->invite_had_sdp = 1;
        local = call_create_local_sdp(c, c->remote_sdp);
        LOG("INVITE have SDP");
    } else {
        c->invite_had_sdp = 0;
        local = line_create_sdp_with_call(l, c);
        LOG("INVITE non SDP");
        const int pt = local ? get_sdp_payload_type(local.get(), "audio") : -1;
        if (pt >= 0) c->dtmf_payload_type = pt;
    }
    if (!local) {
        LOG("create local sdp error!");
        // 488, not the global 606: a forking proxy goes on at the other devices.
        return got == 0 && !sdp_offer_has_common_codec(c, c->remote_sdp) ? 488 : 606;
    }
    c->local_sdp = local.release(); // the call owns its answer
    return 0;
}

// 100 with a fresh To tag, which the call's dialog takes as its own, then
// 180 (183 with early media and the answer). -1 when the dialog cannot be
// made (nothing sent).
int send_provisional(phone *p, osip_transaction_t *tr, osip_message_t *request, line *l, call *c,
                     alias *a, group *g) {
    osip_message_ptr trying = request_response(p, request, 100, nullptr, true);
    if (!trying) return -1;
    answer_set_contact(trying.get(), a, g);
    osip_dialog_t *d = nullptr;
    if (osip_dialog_init_as_uas(&d, request, trying.get()) != 0 || !d) {
        LOG("dialog init error!");
        return -1;
    }
    c->dialog = d; // the call owns its dialog
    (void)osip_dialog_update_route_set_as_uas(d, request);
    if (response_send(tr, std::move(trying)) != 0) LOG("build invite response error!");

    osip_message_ptr ringing =
        request_response(p, request, gi_early_media ? 183 : 180, d->local_tag, false);
    if (ringing) {
        answer_set_contact(ringing.get(), a, g);
        if (gi_early_media) {
            message_set_sdp_body(ringing.get(), c->local_sdp);
            (void)phone_init_media(p, c, 1, 0);
        }
        if (response_send(tr, std::move(ringing)) != 0) LOG("build invite response error!");
    }
    c->invite_transaction = tr;
    l->ring_type = 1;
    return 0;
}

// The value of the parameter name ("to-tag", "from-tag") of a Replaces
// value, blanks around it left out; nullopt when it has none.
std::optional<std::string_view> replaces_param(std::string_view value, std::string_view name) {
    constexpr std::string_view blanks = " \t";
    const auto trim = [blanks](std::string_view t) {
        const size_t first = t.find_first_not_of(blanks);
        if (first == std::string_view::npos) return std::string_view();
        return t.substr(first, t.find_last_not_of(blanks) - first + 1);
    };
    for (size_t at = value.find(';'); at != std::string_view::npos;) {
        const size_t end = value.find(';', at + 1);
        const std::string_view param =
            value.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
        const size_t eq = param.find('=');
        const std::string_view key = trim(param.substr(0, eq));
        if (eq != std::string_view::npos && key.size() == name.size() &&
            osip_strncasecmp(key.data(), name.data(), name.size()) == 0)
            return trim(param.substr(eq + 1));
        at = end;
    }
    return std::nullopt;
}

// A Replaces value names the call's dialog only with both of its tags, read
// as in a request that arrives in it: the to-tag is this side's tag, the
// from-tag the other party's.
bool replaces_tags_match(const call *c, const char *replaces) {
    const osip_dialog_t *d = c->dialog;
    if (!d || !d->local_tag || !d->remote_tag) return false;
    const std::optional<std::string_view> to = replaces_param(replaces, "to-tag");
    const std::optional<std::string_view> from = replaces_param(replaces, "from-tag");
    return to && from && *to == d->local_tag && *from == d->remote_tag;
}

// The INVITE on tr came from a configured server (the address and port of
// the registrar, proxy or outbound proxy of the phone or of any account, as
// resolved, or the relay).
bool from_configured_server(phone *p, osip_transaction_t *tr) {
    sockaddr_in from{};
    return admit_source(tr, &from) && admit_is_server(p, &from);
}

// A registrar, proxy or outbound proxy is configured, for the phone or for
// an account: the device is not between peers only.
bool server_configured(const phone *p) {
    if (phone_has_server(p) || (p->proxy && !p->proxy->empty()) ||
        (p->outbound_proxy && !p->outbound_proxy->empty()))
        return true;
    for (klist_node *gn = p->groups.head; gn; gn = gn->next)
        for (klist_node *an = static_cast<group *>(gn->item)->aliases.head; an; an = an->next) {
            const alias *a = static_cast<alias *>(an->item);
            if (!a->proxy.empty() || (a->outbound_proxy && !a->outbound_proxy->empty()))
                return true;
        }
    return false;
}

// A call that replaces the line's current one is answered at once.
int replace_call(phone *p, osip_transaction_t *tr, osip_message_t *request, line *l, call *c,
                 call *replaced) {
    if (l->current_call != replaced) {
        LOG("replaced call is not the current call of line %d: refused", l->id);
        return refuse_new_call(p, tr, request, c, 486);
    }
    if (phone_bye(p, replaced) != 0) {
        // The call is replaced all the same: it must not stay behind.
        (void)phone_close_media(p, replaced);
        (void)klist_remove_get(&l->calls, replaced, klist_ptr_cmp);
        call_destroy(replaced);
    }
    l->current_call = c;
    if (l->call_alias && c->contact) l->call_alias->primary_contact = c->contact;
    (void)phone_connect(p, l);
    c->start_time = time(nullptr);
    (void)line_change_state(l, LNE_REFRESH);
    return 0;
}

// A call that waits while the line is busy, within the pending limits.
int queue_waiting_call(phone *p, osip_transaction_t *tr, osip_message_t *request, line *l,
                       call *c) {
    bool over = false;
    if (gi_pending_lbc)
        over = c->contact && c->contact->active_calls > 1 &&
               klist_search_ex(&l->calls, c->contact, call_contact_cmp);
    else
        over = l->calls.count >= gi_max_pending_call - 1;
    if (over) {
        LOG("too many pending calls on line %d: busy", l->id);
        return refuse_new_call(p, tr, request, c, 486);
    }
    c->pending_state = 1;
    (void)klist_push_back(&l->calls, c);
    if (gi_dispatch && c->alias)
        (void)upcalls().line_ui_send(
            l, strf("PEND%d%s", c->alias->id - 1, call_get_user_name(c)).c_str());
    else
        (void)line_change_state(l, LNE_REFRESH);
    return 0;
}

// 503 with Retry-After to a caller over its source's limits (net/admit.h).
int refuse_over_limits(phone *p, osip_transaction_t *tr, osip_message_t *request, int wait_s) {
    osip_message_ptr response = request_response(p, request, 503, nullptr, true);
    if (!response ||
        osip_message_set_header(response.get(), "Retry-After", std::to_string(wait_s).c_str()) !=
            0 ||
        response_send(tr, std::move(response)) != 0) {
        LOG("build invite response error!");
        return -1;
    }
    return 0;
}

} // namespace

// --- A new call ----------------------------------------------------------------------

int invite_process(osip_transaction_t *tr, osip_message_t *request) {
    phone *p = phone_of_transaction(tr);
    if (!p || !request || !request->req_uri) return -1;
    if (const int wait_s = admit_call(p, tr); wait_s > 0)
        return refuse_over_limits(p, tr, request, wait_s);
    if (has_to_tag(request)) {
        LOG("INVITE with a To tag of no dialog: 481");
        return 481;
    }
    // A Request-URI without a user (someone dialled the device's address)
    // rings the default line, as any call in peer-to-peer mode may.
    const char *user = request->req_uri->username;
    const bool to_device = !user;
    group *g = group_with_number(p, user);
    if (!g && (gi_p2p || to_device)) g = static_cast<group *>(klist_first(&p->groups));
    if (!g) {
        LOG("no group match the user name!");
        return 404;
    }
    bool refused = false;
    line *l = choose_line(g, request, &refused);
    if (refused) return 403;
    alias *a = alias_with_number(g, user);
    if (a && l) l->call_alias = a;

    auto *fw = user ? static_cast<alias *>(
                          klist_search_ex(&g->aliases, const_cast<char *>(user), alias_forward_cmp))
                    : nullptr;
    if (fw && fw->forward_type == 1) {
        LOG("unconditional forward!");
        return forward_process(tr, fw, request);
    }
    if (fw && (fw->forward_type == 2 || fw->forward_type == 4) && !l) {
        LOG(" busy forward!");
        return forward_process(tr, fw, request);
    }

    call *replaced = nullptr;
    if (const char *replaces = header_value(request, "replaces")) {
        replaced = group_search_call_by_replaces(g, replaces);
        if (!replaced || !replaces_tags_match(replaced, replaces)) {
            LOG("Replaces names no call of this device: 481");
            return 481;
        }
        if (replaced->dialog && replaced->dialog->type == CALLEE &&
            replaced->dialog->state != DIALOG_CONFIRMED) {
            LOG("Replaces names a call that still rings here: 481");
            return 481;
        }
        // Attended transfers come through the server; between peers any
        // peer may take over a call.
        if (server_configured(p) && !from_configured_server(p, tr)) {
            LOG("Replaces from a source that is no configured server: refused");
            return 403;
        }
        LOG("call exist!");
        l = line_of(replaced);
    }
    bool waiting = false;
    if (!replaced && !l) {
        if (gi_p2p) l = find_line(g, line_search_error_idle);
        if (!l) {
            LOG("all lines are busy!");
            if (gi_omode == 5) {
                LOG("operation mode 5 do not support call wait!");
                return INVITE_RINGING_THEN_BUSY;
            }
            if ((a && a->call_waiting == 0) || (!a && gi_is_waiting == 0)) {
                LOG("no call waiting send busy!");
                return 486;
            }
            waiting = true;
            (void)klist_do(&g->lines, &l, line_search_min_pending);
            if (!l) {
                LOG("no line found!");
                return 486;
            }
        }
    }
    if (!waiting && !replaced && l->current_call) {
        // An idle line never has a call of its own; a new one must not hide it.
        LOG("line %d has a current call already: busy", l->id);
        return 486;
    }

    call *c = call_create(l);
    if (!c) {
        LOG("call create error!");
        return -1;
    }
    ++g_traffic.calls_in;
    (void)get_vos_key(request, c);
    get_remote_party_id(request, c);
    get_remote_party_outband_dtmf_type(request, c);
    if (a) {
        c->alias = a;
        c->contact = contact_with_number(a, user);
    } else if (gi_p2p || to_device) {
        c->alias = static_cast<alias *>(klist_first(&g->aliases));
        c->contact = c->alias ? static_cast<contact *>(klist_first(&c->alias->contacts)) : nullptr;
        if (c->alias) l->call_alias = c->alias;
    }
    if (c->contact) c->contact->active_calls++;

    if (const int refusal = prepare_media(p, l, c, request); refusal != 0) {
        drop_new_call(c);
        return refusal;
    }
    if (send_provisional(p, tr, request, l, c, a, g) != 0) {
        drop_new_call(c);
        return -1;
    }
    if (replaced) return replace_call(p, tr, request, l, c, replaced);
    if (waiting) return queue_waiting_call(p, tr, request, l, c);

    l->ring_type = ring_type_of(request);
    l->current_call = c;
    if (l->call_alias && c->contact) l->call_alias->primary_contact = c->contact;
    (void)line_change_state(l, LNE_CALL_IN);
    return 0;
}

// --- A re-INVITE -----------------------------------------------------------------------

namespace {

// The media of a connected call follow a new offer; 0, or the code that
// refuses the re-INVITE.
int follow_offer_connected(phone *p, line *l, call *c, sdp_message_ptr offer, bool t38) {
    sdp_message_ptr old(c->remote_sdp); // the previous description goes
    c->remote_sdp = offer.release();    // the call owns the new one (or none)
    if (!c->remote_sdp) return 0;
    (void)phone_disable_media(p, c);
    if (!t38) {
        (void)phone_init_media(p, c, 1, 0);
        (void)line_change_state(l, LNE_REFRESH);
        return 0;
    }
    // The call becomes a fax: its channel is opened again for T.38.
    (void)phone_close_media(p, c);
    (void)phone_close_channel(p, c);
    if (phone_open_media(p, c) != 0) return 606;
    if (phone_set_t38_channel_info(p, c, 1) != 0) {
        (void)phone_close_media(p, c);
        (void)phone_close_channel(p, c);
        LOG("FUNCTION FAILED");
        return 403;
    }
    (void)upcalls().line_ui_send(l, "T38");
    (void)phone_enable_media(p, c);
    return 0;
}

int refuse_reinvite(line *l, int code) {
    (void)line_change_state(l, LNE_RETRIEVE_FAIL);
    return code;
}

} // namespace

int reinvite_process(call *c, osip_transaction_t *tr, osip_message_t *request) {
    phone *p = phone_of_transaction(tr);
    line *l = line_of(c);
    if (!p || !l || !request) return -1;
    get_remote_party_outband_dtmf_type(request, c);
    if (l->current_call != c) {
        if (l->current_call || !klist_remove_get(&l->calls, c, klist_ptr_cmp)) {
            LOG("can not reinvite pending call!");
            return 403;
        }
        l->current_call = c;
        c->invite_transaction = tr;
        LOG("have pending call");
    }
    sdp_message_ptr offer;
    const int got = get_sdp(request, &offer);
    if (got < 0) return refuse_reinvite(l, 400);

    const char *user = request->req_uri ? request->req_uri->username : nullptr;
    group *g = group_with_number(p, user);
    alias *a = alias_with_number(g, user);
    if (!g) g = group_of(l);
    osip_message_ptr trying = request_response(p, request, 100, nullptr, false);
    if (!trying) {
        LOG("build invite response error!");
        return -2;
    }
    answer_set_contact(trying.get(), a, g);
    if (response_send(tr, std::move(trying)) != 0) {
        LOG("build invite response error!");
        return -2;
    }

    bool t38 = false;
    sdp_message_ptr local;
    if (got == 1) {
        sdp_message_ptr gone(c->remote_sdp);
        c->remote_sdp = nullptr;
        c->invite_had_sdp = 0;
        local = line_create_sdp_with_call(l, c);
    } else {
        t38 = is_t38(l, offer.get()) != 0;
        local = call_create_local_sdp(c, offer.get());
    }
    if (!local) {
        LOG("create local sdp error!");
        return refuse_reinvite(l,
                               got == 0 && !sdp_offer_has_common_codec(c, offer.get()) ? 488 : 606);
    }
    sdp_message_ptr old(c->local_sdp); // the previous description goes
    c->local_sdp = local.release();    // the call owns the new one

    if (offer && sdp_is_held(offer.get())) {
        LOG("SDP has hold message");
        (void)line_change_state(l, LNE_HELD);
    } else {
        switch (l->state) {
        case LS_HOLDING:
        case LS_HELD:
        case LS_HELD_ON_DIALING:
        case LS_IDLE:
            (void)line_change_state(l, LNE_RETRIEVE);
            break;
        case LS_HELD_ON_REMOTE_RINGING:
            break; // after the answer
        default:
            LOG("nm_state=%d", l->state);
            if (l->state == LS_DIAL) {
                (void)phone_enable_media(p, c);
                (void)line_change_state(l, LNE_RETRIEVE);
            }
            if (l->state == LS_CALL_END) {
                (void)line_change_state(l, LNE_RETRIEVE);
            } else if (l->state == LS_CONNECTED) {
                const int refusal = follow_offer_connected(p, l, c, std::move(offer), t38);
                if (refusal) return refuse_reinvite(l, refusal);
            }
            break;
        }
    }
    // The line's handlers may have ended the call meanwhile.
    if (phone_search_call_by_dialog_uas(p, request) != c) {
        LOG("call ended while its re-INVITE was handled");
        return 481;
    }

    osip_message_ptr ok = request_response(p, request, 200, nullptr, false);
    if (!ok) {
        LOG("build invite response error!");
        return -2;
    }
    answer_set_contact(ok.get(), a, g);
    if (!(gi_link_test && got == 1)) message_set_sdp_body(ok.get(), c->local_sdp);
    if (response_send(tr, std::move(ok)) != 0) {
        LOG("build invite response error!");
        return -2;
    }
    keep_answered_invite(p, l, request);
    if (l->state == LS_HELD_ON_REMOTE_RINGING) {
        if (offer) {
            sdp_message_ptr previous(c->remote_sdp);
            c->remote_sdp = offer.release(); // the call owns the new description
        }
        (void)line_change_state(l, LNE_RETRIEVE);
    }
    return 0;
}

// --- A re-INVITE on a call in transfer ------------------------------------------------------

// A call that a transfer session holds away from its line (the party being
// transferred, or the consultation call after the REFER) is answered as a
// connected call is: 200 with this side's answer to the offer (or a fresh
// offer). The party being transferred usually holds the call first. The
// line is not told and the call's channel stays as the transfer left it:
// the session decides what becomes of the call.
namespace {

int transfer_reinvite_process(call *c, osip_transaction_t *tr, osip_message_t *request) {
    phone *p = phone_of_transaction(tr);
    line *l = line_of(c);
    if (!p || !l || !request) return -1;
    get_remote_party_outband_dtmf_type(request, c);
    sdp_message_ptr offer;
    const int got = get_sdp(request, &offer);
    if (got < 0) return 400;
    sdp_message_ptr local =
        got == 1 ? line_create_sdp_with_call(l, c) : call_create_local_sdp(c, offer.get());
    if (!local) {
        LOG("create local sdp error!");
        return 488;
    }
    LOG("re-INVITE on a call in transfer: answered, the transfer goes on");
    sdp_message_ptr old_local(c->local_sdp); // the previous descriptions go
    c->local_sdp = local.release();          // the call owns the new ones
    sdp_message_ptr old_remote(c->remote_sdp);
    c->remote_sdp = offer.release();
    c->invite_had_sdp = got == 1 ? 0 : 1;

    const char *user = request->req_uri ? request->req_uri->username : nullptr;
    group *g = group_with_number(p, user);
    alias *a = alias_with_number(g, user);
    if (!g) g = group_of(l);
    osip_message_ptr ok = request_response(p, request, 200, nullptr, false);
    if (!ok) {
        LOG("build invite response error!");
        return -2;
    }
    answer_set_contact(ok.get(), a, g);
    message_set_sdp_body(ok.get(), c->local_sdp);
    if (response_send(tr, std::move(ok)) != 0) {
        LOG("build invite response error!");
        return -2;
    }
    keep_answered_invite(p, l, request);
    return 0;
}

} // namespace

// --- Dispatch ----------------------------------------------------------------------------

void ist_invite_received(int, osip_transaction_t *tr, osip_message_t *request) {
    phone *p = phone_of_transaction(tr);
    if (!p || !request) {
        LOG("INVITE without a phone or a request: dropped");
        transaction_release(tr);
        return;
    }
    call *c = phone_search_call_by_dialog_uas(p, request);
    call *in_transfer = c ? nullptr : transfer_call_by_dialog_uas(p, request);
    const int result = c             ? reinvite_process(c, tr, request)
                       : in_transfer ? transfer_reinvite_process(in_transfer, tr, request)
                                     : invite_process(tr, request);
    if (result == 0) return;
    if (result < 0) {
        // Nothing more will answer it: the transaction goes now.
        LOG("INVITE not answered (%d): dropped", result);
        transaction_release(tr);
        return;
    }
    // One To tag for both answers, so that the ACK of the 486 also stops
    // the re-sending of the 180.
    osip_text_ptr tag = osip_call_id_new_random();
    const int code = result == INVITE_RINGING_THEN_BUSY ? 180 : result;
    osip_message_ptr response = request_response(p, request, code, tag.get(), true);
    if (!response) LOG("build invite response error!");
    // RFC 3261 section 20.43: what the offer lacked.
    if (response && code == 488)
        (void)osip_message_set_header(response.get(), "Warning",
                                      "305 fxsipd \"Incompatible media format\"");
    if (!response || response_send(tr, std::move(response)) != 0) {
        LOG("something wrong!");
        transaction_release(tr);
        return;
    }
    if (result != INVITE_RINGING_THEN_BUSY || gi_omode != 5) return;
    osip_message_ptr busy = request_response(p, request, 486, tag.get(), true);
    if (!busy || response_send(tr, std::move(busy)) != 0) LOG("something wrong!");
}
