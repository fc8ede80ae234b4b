// Requests outside a dialog: REGISTER, SUBSCRIBE, MESSAGE, NOTIFY, OPTIONS.
#include "sip/sipmsg.h"

#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "net/resolv.h"
#include "runtime/log.h"
#include "runtime/strf.h"
#include "runtime/syscfg.h"
#include "sip/digest.h"
#include "sip/register.h"
#include "sip/responses.h"
#include "sip/sipmsg_parts.h"
#include <arpa/inet.h>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

using namespace sipmsg_parts;

namespace {

// Dotted text of a host for the registration mode that registers by
// address: the host itself when it is one, else the resolver's cache or a
// lookup of at most 5 s. -1 when there is no address.
int resolve_dotted(resolver *r, const char *host, std::string *dotted) {
    in_addr addr{};
    // Text that is already an address needs neither a resolver nor a wait. The output is written
    // only on success, so the caller can keep its name after a failure.
    if (inet_pton(AF_INET, host, &addr) == 1) {
        *dotted = host;
        return 0;
    }
    if (!r) return -1;
    // An address of 0 stands for "not in the cache" and leads to the lookup that may wait.
    uint32_t a = resolver_lookup(r, host);
    if (!a && resolver_instant_go(r, host, &a, 5) != 0) return -1;
    // The resolver's value is stored unchanged, so it must already be in network byte order, as
    // inet_ntop expects.
    addr.s_addr = a;
    char buf[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &addr, buf, sizeof buf)) return -1;
    *dotted = buf;
    return 0;
}

// What every request outside a dialog starts from: the message, the
// registrar its Request-URI names and the identity it goes by.
struct out_of_dialog {
    // Owned here until finish takes it over. An early return in a builder therefore frees the
    // message.
    osip_message_ptr m;
    phone *p = nullptr;
    // A borrowed pointer, not a copy: it is valid only as long as the text registrar_of returned.
    const char *reg = nullptr;
    contact *c = nullptr;
};

// Fails (logged) without a message, a registrar or an identity; c defaults
// to the alias's first contact.
bool start_out_of_dialog(out_of_dialog &o, const char *method, alias *a, contact *c) {
    o.p = phone_of(a);
    o.m = new_request(method);
    if (!o.m) {
        LOG("sip message init error!");
        return false;
    }
    o.reg = registrar_of(a, o.p);
    if (!o.reg) {
        LOG("server not set!");
        return false;
    }
    // A contact given by the caller is kept. Builders read o.c back afterwards, because their own
    // parameter may have been null.
    o.c = c ? c : first_contact(a);
    return o.c != nullptr;
}

// Call-ID and CSeq of the contact's out-of-dialog sequence, then the
// headers every request carries and the Contact.
void add_out_of_dialog_headers(out_of_dialog &o, const char *method) {
    // REGISTER draws on the same register_call_id and the same reg_cseq, so these requests share
    // one rising sequence per contact: a REGISTER with CSeq 7 may be followed by an OPTIONS with
    // 8. Call this once per message, as each call uses up a number.
    set_call_id_text(o.m.get(), register_call_id(o.c, o.p));
    add_request_basics(o.m.get(), o.p, ++o.c->reg_cseq, method, false);
    add_contact(o.m.get(), o.c->dial_digits.c_str(), o.p);
}

// The URI of a UI target that already carries a host ("alice@host",
// "sip:alice@host:5070"), used as it is, as a dialled SIP URI is; empty for
// a bare user name, which goes to the account's registrar.
std::string target_with_host(const char *target) {
    // Without an "@" there is no host to find, so the text counts as a bare user name.
    if (!target || !std::strchr(target, '@')) return {};
    // The text is tried as typed and then with "sip:" in front, which is what makes "alice@host"
    // readable. A reading counts only if it yields both a user and a non-empty host.
    for (const std::string &text : {std::string(target), "sip:" + std::string(target)}) {
        osip_to_t *to = nullptr;
        if (osip_to_init(&to) != 0) return {};
        osip_from_ptr owner(to);
        if (osip_to_parse(to, text.c_str()) != 0 || !to->url || !to->url->username ||
            !to->url->host || !*to->url->host)
            continue;
        // Only the URI is printed, so a display name or header parameters around it are dropped:
        // "Al <sip:alice@host>" comes back as "sip:alice@host".
        char *uri = nullptr;
        if (osip_uri_to_str(to->url, &uri) != 0 || !uri) return {};
        osip_text_ptr owned(uri);
        // The returned string is built from the text before owned frees it.
        return uri;
    }
    return {};
}

// The Request-URI of a MESSAGE or NOTIFY to the UI's target.
std::string ui_target_uri(const char *target, const char *reg) {
    // With the registrar pbx, "201" becomes "sip:201@pbx", while "alice@host" becomes
    // "sip:alice@host" and does not use the registrar.
    std::string uri = target_with_host(target);
    return uri.empty() ? strf("sip:%s@%s", target ? target : "", reg) : uri;
}

} // namespace

// --- Out-of-dialog requests ---------------------------------------------

int build_register_msg(osip_message_t **out, alias *a, const char *registrar,
                       const char *dial_digits) {
    phone *p = phone_of(a);
    osip_message_ptr m = new_request("REGISTER");
    if (!m) {
        LOG("OSIP message init error!");
        return -1;
    }
    // Two forms of a redirect target are kept because they go to different places: the bare host
    // into To and From, the one with a port into the Request-URI. Both stay empty when no
    // registrar is given.
    std::string host;
    std::string target; // the redirect target's host, with its port when it has one
    if (registrar) {
        LOG("contact:%s", registrar);
        osip_to_t *to = nullptr;
        if (osip_to_init(&to) != 0) return -1;
        osip_from_ptr owner(to);
        if (osip_to_parse(to, registrar) != 0 || !to->url || !to->url->host) {
            LOG("contact error!");
            return -1;
        }
        host = to->url->host;
        target = to->url->port && *to->url->port ? host + ":" + to->url->port : host;
    }
    // The redirect target has priority over the configured registrar. "sip:pbx:5070" gives the
    // Request-URI "sip:pbx:5070" and the party host "pbx".
    const char *reg = !target.empty() ? target.c_str() : registrar_of(a, p);
    if (!reg) {
        LOG("server not set!");
        return -1;
    }
    // The digits select which contact of the alias is registered. Without them, those from
    // get_dial_digits are used.
    contact *c = get_contact_by_dial_digits(a, dial_digits ? dial_digits : get_dial_digits(a));
    if (!c) {
        LOG("no contact in alias %d", a ? a->id : -1);
        return -1;
    }
    // A REGISTER names the registrar alone, so its Request-URI has no user part.
    if (set_request_uri(m.get(), strf("sip:%s", reg)) != 0) return -1;

    std::string party_host = !host.empty() ? host : (a ? a->domain : std::string());
    // In this mode To and From carry the address in place of the name. If it cannot be resolved,
    // the name is kept and the REGISTER is still built. The lookup may hold up the caller for its
    // time limit.
    if (gi_reg_mode == 1 && !party_host.empty()) {
        std::string dotted;
        if (resolve_dotted(loop_resolver(a), party_host.c_str(), &dotted) == 0) party_host = dotted;
    }
    // To and From are the same because the contact registers itself.
    const std::string who = identity_text(c->display_name, c->dial_digits, party_host.c_str());
    if (set_to_text(m.get(), who) != 0 || set_from_tagged(m.get(), who, nullptr) != 0) return -1;
    set_call_id_text(m.get(), register_call_id(c, p));
    add_request_basics(m.get(), p, ++c->reg_cseq, "REGISTER", false);
    if (!gi_reg_send_star) {
        const char *digits = c->dial_digits.c_str();
        std::string ct;
        // Unregistering has priority and forces a lifetime of 0, whatever current_expires holds. A
        // positive value is asked for as it is, for example expires=3600. Otherwise no lifetime is
        // named and the registrar decides.
        if (a->reg_state == ALIAS_UNREGISTERING)
            ct = strf("<sip:%s@%s>;expires=0", digits, adv(p));
        else if (a->current_expires > 0)
            ct = strf("<sip:%s@%s>;expires=%d", digits, adv(p), a->current_expires);
        else
            ct = strf("<sip:%s@%s>", digits, adv(p));
        osip_message_set_contact(m.get(), ct.c_str());
        // A nonzero gi_exp_mode leaves the lifetime to the Contact parameter alone, without an
        // Expires header.
        if (!gi_exp_mode && (a->current_expires > 0 || a->reg_state == ALIAS_UNREGISTERING))
            osip_message_set_expires(m.get(), strf("%d", a->current_expires).c_str());
    }
    add_mac(m.get());
    osip_message_set_content_length(m.get(), "0");
    (void)set_route_by_alias(m.get(), a);
    return finish(out, std::move(m));
}

int build_subscribe_msg(osip_message_t **out, alias *a, const char *event) {
    out_of_dialog o;
    if (!start_out_of_dialog(o, "SUBSCRIBE", a, nullptr)) return -1;
    osip_message_t *m = o.m.get();
    phone *p = o.p;
    const char *reg = o.reg;
    contact *c = o.c;
    // The contact subscribes to its own account, so its digits appear in the Request-URI as well
    // as in To and From.
    if (set_request_uri(m, strf("sip:%s@%s", c->dial_digits.c_str(), reg)) != 0) return -1;
    const std::string who = identity_text(c->display_name, c->dial_digits, domain_of(a, p));
    if (set_to_text(m, who) != 0) return -1;
    // A stored tag means that a subscription already exists. Sending it in the To makes this
    // request a refresh of that one and not a new subscription.
    if (has_text(a->subscribe_tag)) osip_to_set_tag(m->to, osip_strdup(a->subscribe_tag->c_str()));
    // Made once and then kept on the alias, since refreshes must carry the same From tag as the
    // first request.
    if (!has_text(a->subscribe_from_tag)) a->subscribe_from_tag = osip_call_id_new_random().get();
    if (set_from_tagged(m, who, a->subscribe_from_tag->c_str()) != 0) return -1;
    add_out_of_dialog_headers(o, "SUBSCRIBE");

    const time_t now = time(nullptr) + static_cast<time_t>(get_timezone()) * 3600;
    tm t{};
    gmtime_r(&now, &t);
    char date[64];
    strftime(date, sizeof date, "%a,  %d  %b  %Y  %H:%M:%S GMT", &t);
    osip_message_set_header(m, "Date", date);
    osip_message_set_header(m, "Event", event ? event : "");
    osip_message_set_expires(m, strf("%d", a->subscribe_expires).c_str());
    osip_message_set_accept(m, "application/simple-message-summary");
    osip_message_set_content_length(m, "0");
    (void)set_route_by_alias(m, a);
    return finish(out, std::move(o.m));
}

int build_message_msg(osip_message_t **out, alias *a, contact *c, const char *target_user,
                      const char *body_text) {
    out_of_dialog o;
    if (!start_out_of_dialog(o, "MESSAGE", a, c)) return -1;
    osip_message_t *m = o.m.get();
    phone *p = o.p;
    const char *reg = o.reg;
    // From here on c is the contact actually used: the caller's or the alias's first.
    c = o.c;
    const char *target = target_user ? target_user : "";
    // A target with its own host gives the same URI for the Request-URI and the To. A bare "201"
    // is sent to the registrar, but its To names the account's domain.
    const std::string with_host = target_with_host(target);
    if (set_request_uri(m, ui_target_uri(target, reg)) != 0) return -1;
    if (set_to_text(m, with_host.empty() ? strf("sip:%s@%s", target, domain_of(a, p))
                                         : with_host) != 0)
        return -1;
    if (set_from_tagged(m, identity_text(c->display_name, c->dial_digits, domain_of(a, p)),
                        nullptr) != 0)
        return -1;
    add_out_of_dialog_headers(o, "MESSAGE");
    osip_message_set_content_type(m, "text/plain");
    std::string body = body_text ? body_text : "";
    // The text is limited to 1023 bytes. The cut comes before both the body and its length are
    // set, so a text of 1500 bytes goes out with Content-Length 1023.
    if (body.size() > 1023) body.resize(1023);
    osip_message_set_body(m, body.data(), body.size());
    osip_message_set_content_length(m, strf("%zu", body.size()).c_str());
    (void)set_route_by_alias(m, a);
    return finish(out, std::move(o.m));
}

int build_notify_msg2(osip_message_t **out, alias *a, contact *c, const char *target_user,
                      const char *event, const char *content_type, const char *body) {
    out_of_dialog o;
    if (!start_out_of_dialog(o, "NOTIFY", a, c)) return -1;
    osip_message_t *m = o.m.get();
    phone *p = o.p;
    const char *reg = o.reg;
    c = o.c;
    // The target steers only the Request-URI. To and From below both carry the contact's own
    // identity.
    if (set_request_uri(m, ui_target_uri(target_user, reg)) != 0) return -1;
    const std::string who = identity_text(c->display_name, c->dial_digits, domain_of(a, p));
    if (set_to_text(m, who) != 0 || set_from_tagged(m, who, nullptr) != 0) return -1;
    add_out_of_dialog_headers(o, "NOTIFY");
    osip_message_set_header(m, "Event", event ? event : "");
    // A null body gives an explicit length of 0 and no type. With a body, the type is still
    // optional and is left out when null.
    if (body) {
        const size_t n = strlen(body);
        osip_message_set_content_length(m, strf("%zu", n).c_str());
        if (content_type) osip_message_set_content_type(m, content_type);
        osip_message_set_body(m, body, n);
    } else {
        osip_message_set_content_length(m, "0");
    }
    (void)set_route_by_alias(m, a);
    return finish(out, std::move(o.m));
}

int build_options_msg(osip_message_t **out, alias *a, contact *c) {
    out_of_dialog o;
    if (!start_out_of_dialog(o, "OPTIONS", a, c)) return -1;
    osip_message_t *m = o.m.get();
    phone *p = o.p;
    const char *reg = o.reg;
    c = o.c;
    // With gi_link_test set, the request addresses the server itself, as in "sip:pbx". Otherwise
    // it asks for the contact's own user there, as in "sip:201@pbx".
    const std::string uri =
        gi_link_test ? strf("sip:%s", reg) : strf("sip:%s@%s", c->dial_digits.c_str(), reg);
    if (set_request_uri(m, uri) != 0) return -1;
    const std::string who = identity_text(c->display_name, c->dial_digits, domain_of(a, p));
    if (set_to_text(m, who) != 0 || set_from_tagged(m, who, nullptr) != 0) return -1;
    // Even this probe raises the contact's shared counter, so the next REGISTER continues from the
    // number used here.
    add_out_of_dialog_headers(o, "OPTIONS");
    (void)set_route_by_alias(m, a);
    return finish(out, std::move(o.m));
}
