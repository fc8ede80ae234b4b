// Requests outside a dialog: REGISTER, SUBSCRIBE, MESSAGE, NOTIFY, OPTIONS.
#include "sip/sipmsg.h"

#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "runtime/strf.h"
#include "runtime/syscfg.h"
#include "sip/digest.h"
#include "sip/register.h"
#include "sip/responses.h"
#include "sip/sipmsg_parts.h"
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

using namespace sipmsg_parts;

// --- Out-of-dialog requests ---------------------------------------------

int build_register_msg(osip_message_t **out, alias *a, const char *registrar,
                       const char *dial_digits) {
    phone *p = phone_of(a);
    osip_message_ptr m = new_request("REGISTER");
    if (!m) {
        LOG("OSIP message init error!");
        return -1;
    }
    std::string host;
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
    }
    const char *reg = !host.empty() ? host.c_str() : registrar_of(a, p);
    if (!reg) {
        LOG("server not set!");
        return -1;
    }
    contact *c = get_contact_by_dial_digits(a, dial_digits ? dial_digits : get_dial_digits(a));
    if (!c) {
        LOG("no contact in alias %d", a ? a->id : -1);
        return -1;
    }
    if (set_request_uri(m.get(), strf("sip:%s", reg)) != 0) return -1;

    std::string party_host = !host.empty() ? host : (a ? a->domain : std::string());
    if (gi_reg_mode == 1 && !party_host.empty() && sipmsg_resolve_hook) {
        std::string dotted;
        if (sipmsg_resolve_hook(party_host.c_str(), &dotted) == 0) party_host = dotted;
    }
    const std::string who = identity_text(c->display_name, c->dial_digits, party_host.c_str());
    if (set_to_text(m.get(), who) != 0 || set_from_tagged(m.get(), who, nullptr) != 0) return -1;
    set_call_id_text(m.get(), register_call_id(c, p));
    add_cseq(m.get(), ++c->reg_cseq, "REGISTER");
    add_via(m.get(), p, false);
    add_max_forwards(m.get(), p);
    add_user_agent(m.get(), p);
    if (!gi_reg_send_star) {
        const char *digits = c->dial_digits.c_str();
        std::string ct;
        if (a->reg_state == 3)
            ct = strf("<sip:%s@%s>;expires=0", digits, adv(p));
        else if (a->current_expires > 0)
            ct = strf("<sip:%s@%s>;expires=%d", digits, adv(p), a->current_expires);
        else
            ct = strf("<sip:%s@%s>", digits, adv(p));
        osip_message_set_contact(m.get(), ct.c_str());
        if (!gi_exp_mode && (a->current_expires > 0 || a->reg_state == 3))
            osip_message_set_expires(m.get(), strf("%d", a->current_expires).c_str());
    }
    add_mac(m.get());
    osip_message_set_content_length(m.get(), "0");
    (void)set_route_by_alias(m.get(), a);
    return finish(out, std::move(m));
}

int build_subscribe_msg(osip_message_t **out, alias *a, const char *event) {
    phone *p = phone_of(a);
    osip_message_ptr m = new_request("SUBSCRIBE");
    if (!m) {
        LOG("sip message init error!");
        return -1;
    }
    const char *reg = registrar_of(a, p);
    if (!reg) {
        LOG("server not set!");
        return -1;
    }
    contact *c = first_contact(a);
    if (!c) return -1;
    if (set_request_uri(m.get(), strf("sip:%s@%s", c->dial_digits.c_str(), reg)) != 0) return -1;
    const std::string who = identity_text(c->display_name, c->dial_digits, domain_of(a, p));
    if (set_to_text(m.get(), who) != 0) return -1;
    if (has_text(a->subscribe_tag)) osip_to_set_tag(m->to, osip_strdup(a->subscribe_tag->c_str()));
    if (!has_text(a->subscribe_from_tag)) a->subscribe_from_tag = osip_call_id_new_random().get();
    if (set_from_tagged(m.get(), who, a->subscribe_from_tag->c_str()) != 0) return -1;
    set_call_id_text(m.get(), register_call_id(c, p));
    add_cseq(m.get(), ++c->reg_cseq, "SUBSCRIBE");
    add_via(m.get(), p, false);
    add_max_forwards(m.get(), p);
    add_user_agent(m.get(), p);
    add_contact(m.get(), c->dial_digits.c_str(), p);

    const time_t now = time(nullptr) + static_cast<time_t>(get_timezone()) * 3600;
    tm t{};
    gmtime_r(&now, &t);
    char date[64];
    strftime(date, sizeof date, "%a,  %d  %b  %Y  %H:%M:%S GMT", &t);
    osip_message_set_header(m.get(), "Date", date);
    osip_message_set_header(m.get(), "Event", event ? event : "");
    osip_message_set_expires(m.get(), strf("%d", a->subscribe_expires).c_str());
    osip_message_set_accept(m.get(), "application/simple-message-summary");
    osip_message_set_content_length(m.get(), "0");
    (void)set_route_by_alias(m.get(), a);
    return finish(out, std::move(m));
}

int build_message_msg(osip_message_t **out, alias *a, contact *c, const char *target_user,
                      const char *body_text) {
    phone *p = phone_of(a);
    osip_message_ptr m = new_request("MESSAGE");
    if (!m) {
        LOG("sip message init error!");
        return -1;
    }
    const char *reg = registrar_of(a, p);
    if (!reg) {
        LOG("server not set!");
        return -1;
    }
    if (!c) c = first_contact(a);
    if (!c) return -1;
    const char *target = target_user ? target_user : "";
    if (set_request_uri(m.get(), strf("sip:%s@%s", target, reg)) != 0) return -1;
    if (set_to_text(m.get(), strf("sip:%s@%s", target, domain_of(a, p))) != 0) return -1;
    if (set_from_tagged(m.get(), identity_text(c->display_name, c->dial_digits, domain_of(a, p)),
                        nullptr) != 0)
        return -1;
    set_call_id_text(m.get(), register_call_id(c, p));
    add_cseq(m.get(), ++c->reg_cseq, "MESSAGE");
    add_via(m.get(), p, false);
    add_max_forwards(m.get(), p);
    add_user_agent(m.get(), p);
    add_contact(m.get(), c->dial_digits.c_str(), p);
    osip_message_set_content_type(m.get(), "text/plain");
    std::string body = body_text ? body_text : "";
    if (body.size() > 1023) body.resize(1023);
    osip_message_set_body(m.get(), body.data(), body.size());
    osip_message_set_content_length(m.get(), strf("%zu", body.size()).c_str());
    (void)set_route_by_alias(m.get(), a);
    return finish(out, std::move(m));
}

int build_notify_msg2(osip_message_t **out, alias *a, contact *c, const char *target_user,
                      const char *event, const char *content_type, const char *body) {
    phone *p = phone_of(a);
    osip_message_ptr m = new_request("NOTIFY");
    if (!m) {
        LOG("sip message init error!");
        return -1;
    }
    const char *reg = registrar_of(a, p);
    if (!reg) {
        LOG("server not set!");
        return -1;
    }
    if (!c) c = first_contact(a);
    if (!c) return -1;
    if (set_request_uri(m.get(), strf("sip:%s@%s", target_user ? target_user : "", reg)) != 0)
        return -1;
    const std::string who = identity_text(c->display_name, c->dial_digits, domain_of(a, p));
    if (set_to_text(m.get(), who) != 0 || set_from_tagged(m.get(), who, nullptr) != 0) return -1;
    set_call_id_text(m.get(), register_call_id(c, p));
    add_cseq(m.get(), ++c->reg_cseq, "NOTIFY");
    add_via(m.get(), p, false);
    add_max_forwards(m.get(), p);
    add_user_agent(m.get(), p);
    add_contact(m.get(), c->dial_digits.c_str(), p);
    osip_message_set_header(m.get(), "Event", event ? event : "");
    if (body) {
        const size_t n = strlen(body);
        osip_message_set_content_length(m.get(), strf("%zu", n).c_str());
        if (content_type) osip_message_set_content_type(m.get(), content_type);
        osip_message_set_body(m.get(), body, n);
    } else {
        osip_message_set_content_length(m.get(), "0");
    }
    (void)set_route_by_alias(m.get(), a);
    return finish(out, std::move(m));
}

int build_options_msg(osip_message_t **out, alias *a, contact *c) {
    phone *p = phone_of(a);
    osip_message_ptr m = new_request("OPTIONS");
    if (!m) {
        LOG("sip message init error!");
        return -1;
    }
    const char *reg = registrar_of(a, p);
    if (!reg) {
        LOG("server not set!");
        return -1;
    }
    if (!c) c = first_contact(a);
    if (!c) return -1;
    const std::string uri =
        gi_link_test ? strf("sip:%s", reg) : strf("sip:%s@%s", c->dial_digits.c_str(), reg);
    if (set_request_uri(m.get(), uri) != 0) return -1;
    const std::string who = identity_text(c->display_name, c->dial_digits, domain_of(a, p));
    if (set_to_text(m.get(), who) != 0 || set_from_tagged(m.get(), who, nullptr) != 0) return -1;
    set_call_id_text(m.get(), register_call_id(c, p));
    add_cseq(m.get(), ++c->reg_cseq, "OPTIONS");
    add_via(m.get(), p, false);
    add_max_forwards(m.get(), p);
    add_user_agent(m.get(), p);
    add_contact(m.get(), c->dial_digits.c_str(), p);
    (void)set_route_by_alias(m.get(), a);
    return finish(out, std::move(m));
}
