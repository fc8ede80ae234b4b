#include "sip/sipmsg.h"

#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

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

sipmsg_local_sdp_fn sipmsg_create_local_sdp_hook = nullptr;
sipmsg_resolve_fn sipmsg_resolve_hook = nullptr;

namespace {

constexpr const char *kAllow =
    "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE";

struct reason_entry {
    int code;
    const char *phrase;
};
constexpr reason_entry g_reason_map[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {183, "Ringing"},
    {200, "OK"},
    {202, "Accepted"},
    {302, "Moved Temporarily"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {408, "Request Timeout"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {606, "Not Acceptable"},
};

bool set(const std::string &s) {
    return !s.empty();
}
bool set(const std::optional<std::string> &s) {
    return s && !s->empty();
}

phone *phone_of(void *obj) {
    return obj ? static_cast<phone *>(obj_find_parent(obj, "phone")) : nullptr;
}

// The address advertised in every Via, Contact and Call-ID.
const char *adv(const phone *p) {
    return p && p->contact_host ? p->contact_host->c_str() : "";
}

const char *user_agent(const phone *p) {
    return p && p->user_agent ? p->user_agent->c_str() : "KPX SIP";
}

// The alias's registrar, else the phone's; NULL when neither has one.
const char *registrar_of(const alias *a, const phone *p) {
    if (a && set(a->server)) return a->server.c_str();
    if (p && set(p->server)) return p->server->c_str();
    return nullptr;
}

// Home domain, else registrar.
const char *domain_of(const alias *a, const phone *p) {
    if (a && set(a->domain)) return a->domain.c_str();
    return registrar_of(a, p);
}

contact *first_contact(alias *a) {
    return a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr;
}

osip_message_ptr new_request(const char *method) {
    osip_message_ptr m = osip_message_new();
    if (!m) return nullptr;
    osip_message_set_method(m.get(), osip_strdup(method));
    osip_message_set_version(m.get(), osip_strdup("SIP/2.0"));
    osip_message_set_status_code(m.get(), 0);
    osip_message_set_reason_phrase(m.get(), nullptr);
    return m;
}

int set_request_uri(osip_message_t *m, const std::string &uri_text) {
    osip_uri_t *u = nullptr;
    if (osip_uri_init(&u) != 0) return -1;
    osip_uri_ptr owner(u);
    if (osip_uri_parse(u, uri_text.c_str()) != 0) {
        LOG("cannot parse request uri %s", uri_text.c_str());
        return -1;
    }
    osip_message_set_uri(m, owner.release()); // the message owns the URI now
    return 0;
}

void add_via(osip_message_t *m, const phone *p, bool rport) {
    const std::string via =
        strf(rport ? "SIP/2.0/UDP %s;rport;branch=z9hG4bK%u" : "SIP/2.0/UDP %s;branch=z9hG4bK%u",
             adv(p), osip_build_random_number());
    osip_message_set_via(m, via.c_str());
}

void add_max_forwards(osip_message_t *m, const phone *p) {
    osip_message_set_max_forwards(m, strf("%d", p ? p->max_forwards : 30).c_str());
}

void add_user_agent(osip_message_t *m, const phone *p) {
    osip_message_set_user_agent(m, user_agent(p));
}

void add_cseq(osip_message_t *m, int number, const char *method) {
    osip_message_set_cseq(m, strf("%d %s", number, method).c_str());
}

void add_contact(osip_message_t *m, const char *user, const phone *p) {
    osip_message_set_contact(m, strf("<sip:%s@%s>", user, adv(p)).c_str());
}

void add_mac(osip_message_t *m) {
    if (!gi_fast_crypt) return;
    const char *mac = getsyscfg("MAC0%-");
    if (mac) osip_message_set_header(m, "MAC", mac);
}

// "N" <sip:D@H>, or sip:D@H without a display name.
std::string identity_text(const std::string &name, const std::string &digits, const char *host) {
    if (!name.empty()) return strf("\"%s\" <sip:%s@%s>", name.c_str(), digits.c_str(), host);
    return strf("sip:%s@%s", digits.c_str(), host);
}

int set_from_tagged(osip_message_t *m, const std::string &from_text, const char *tag) {
    if (osip_message_set_from(m, from_text.c_str()) != 0 || !m->from) {
        LOG("cannot parse from %s", from_text.c_str());
        return -1;
    }
    if (tag)
        osip_from_set_tag(m->from, osip_strdup(tag));
    else
        osip_from_set_tag(m->from, osip_call_id_new_random().release()); // the From owns it
    return 0;
}

int set_to_text(osip_message_t *m, const std::string &to_text) {
    if (osip_message_set_to(m, to_text.c_str()) != 0 || !m->to) {
        LOG("cannot parse to %s", to_text.c_str());
        return -1;
    }
    return 0;
}

void set_call_id_text(osip_message_t *m, const std::string &id) {
    osip_message_set_call_id(m, id.c_str());
}

int insert_route_front(osip_message_t *m, const std::string &route_text) {
    osip_route_t *r = nullptr;
    if (osip_route_init(&r) != 0) return -1;
    osip_from_ptr owner(r);
    if (osip_route_parse(r, route_text.c_str()) != 0) return -1;
    osip_list_add(&m->routes, owner.release(), 0); // the message owns the Route now
    return 0;
}

const char *from_user(const osip_message_t *m) {
    if (!m || !m->from || !m->from->url) return nullptr;
    return m->from->url->username;
}

const char *request_uri_user(const osip_message_t *m) {
    if (!m || !m->req_uri) return nullptr;
    return m->req_uri->username;
}

// Call-ID of the out-of-dialog requests of a contact; created on first use.
std::string register_call_id(contact *c, const phone *p) {
    if (!c->register_call_id || c->register_call_id->empty())
        c->register_call_id = osip_call_id_new_random().get();
    return strf("%s@%s", c->register_call_id->c_str(), adv(p));
}

// CSeq number of an in-dialog request.
int dialog_cseq(call *c, osip_dialog_t *d, contact *ct, bool reinvite, bool remote_fallback) {
    if (d->local_cseq == -1) {
        if (ct) return ++ct->call_cseq;
        if (remote_fallback) return ++d->remote_cseq;
        return 1;
    }
    const int n = ++d->local_cseq;
    if (ct) {
        if (reinvite)
            ct->call_cseq = n;
        else
            ++ct->call_cseq;
    }
    (void)c;
    return n;
}

// To, From and Call-ID of an in-dialog request, from the dialog.
int fill_dialog_parties(osip_message_t *m, osip_dialog_t *d) {
    osip_to_t *to = nullptr;
    osip_from_t *from = nullptr;
    if (!d->remote_uri || !d->local_uri || !d->call_id) return -1;
    if (osip_to_clone(d->remote_uri, &to) != 0) return -1;
    osip_from_ptr to_owner(to);
    if (osip_from_clone(d->local_uri, &from) != 0) return -1;
    osip_from_ptr from_owner(from);
    osip_generic_param_t *tag = nullptr;
    if (d->remote_tag && osip_to_get_tag(to, &tag) != 0)
        osip_to_set_tag(to, osip_strdup(d->remote_tag));
    tag = nullptr;
    if (d->local_tag && osip_from_get_tag(from, &tag) != 0)
        osip_from_set_tag(from, osip_strdup(d->local_tag));
    m->to = to_owner.release(); // the message owns To and From now
    m->from = from_owner.release();
    set_call_id_text(m, d->call_id);
    return 0;
}

void add_rpid(osip_message_t *m, const line *l, const char *user, const alias *a, const phone *p) {
    if (!l || !l->rpid_text) return;
    std::string v = strf("\"%s\"<sip:%s@%s>;party=calling;screen=no;privacy=off",
                         l->rpid_text->c_str(), user, domain_of(a, p) ? domain_of(a, p) : "");
    if (v.size() > 127) v.resize(127);
    osip_message_set_header(m, "Remote-Party-ID", v.c_str());
}

// The alias a call goes by: the line's account, else the group's registered one.
alias *call_alias_of(call *c) {
    line *l = c ? static_cast<line *>(c->hdr.parent) : nullptr;
    if (l && l->call_alias) return l->call_alias;
    group *g = l ? static_cast<group *>(l->hdr.parent) : nullptr;
    return g ? get_registered_alias(g) : nullptr;
}

// The alias of the group holding a contact with these dial digits.
alias *alias_by_digits(group *g, const char *digits) {
    if (!g || !digits) return nullptr;
    return static_cast<alias *>(
        klist_search_ex(&g->aliases, const_cast<char *>(digits), alias_search_by_dial_digits));
}

// A request inside the dialog: Request-URI, To, From and Call-ID from it.
osip_message_ptr new_in_dialog_request(const char *method, const char *init_error, alias *a,
                                       osip_dialog_t *d) {
    osip_message_ptr m = new_request(method);
    if (!m) {
        LOG("%s", init_error);
        return nullptr;
    }
    if (request_fill_request_uri_from_dialog(a, m.get(), d) != 0) return nullptr;
    if (fill_dialog_parties(m.get(), d) != 0) return nullptr;
    return m;
}

// CSeq, Max-Forwards, one new Via and User-Agent: the headers every request
// the daemon starts carries.
void add_request_basics(osip_message_t *m, const phone *p, int cseq, const char *method,
                        bool rport) {
    add_cseq(m, cseq, method);
    add_max_forwards(m, p);
    add_via(m, p, rport);
    add_user_agent(m, p);
}

int finish(osip_message_t **out, osip_message_ptr m) {
    *out = m.release(); // the caller owns the message now
    return 0;
}

} // namespace

osip_text_ptr osip_call_id_new_random() {
    char *t = static_cast<char *>(osip_malloc(33));
    if (!t) return nullptr;
    std::snprintf(t, 33, "%u", osip_build_random_number());
    return osip_text_ptr(t);
}

const char *get_reason(int code) {
    for (const auto &e : g_reason_map)
        if (e.code == code) return e.phrase;
    return "Unknown";
}

int get_timezone() {
    const char *tz = getsyscfg("TZ");
    if (!tz) return 0;
    const char *p = tz;
    if (strncmp(p, "GMT", 3) == 0) {
        p += 3;
        if (*p != '+' && *p != '-') return 0;
    }
    if (*p != '+' && *p != '-') return 0;
    int hours = atoi(p + 1);
    if (*p == '-') hours = -hours;
    if (hours < -24 || hours > 24) return 0;
    return hours;
}

const char *get_dial_digits(alias *a) {
    contact *c = first_contact(a);
    return c ? c->dial_digits.c_str() : nullptr;
}

contact *get_contact_by_dial_digits(alias *a, const char *digits) {
    if (!a) return nullptr;
    if (digits) {
        auto *c = static_cast<contact *>(
            klist_search_ex(&a->contacts, const_cast<char *>(digits), contact_cmp));
        if (c) return c;
    }
    return first_contact(a);
}

int set_route_by_alias(osip_message_t *msg, alias *a) {
    if (!a) {
        LOG("apst_alias is NULL");
        return -1;
    }
    if (!a->outbound_proxy) {
        LOG("apst_alias->s_outbound_proxy is NULL");
        return -1;
    }
    if (a->outbound_proxy->empty()) return -1;
    return insert_route_front(msg, strf("<sip:%s;lr>", a->outbound_proxy->c_str()));
}

int set_route(osip_message_t *msg, phone *p, osip_message_t *other) {
    if (!msg || !p) return -1;
    for (const char *user : {from_user(msg), request_uri_user(other)}) {
        if (!user) continue;
        auto *g = static_cast<group *>(
            klist_search_ex(&p->groups, const_cast<char *>(user), group_search_by_alias));
        alias *a = alias_by_digits(g, user);
        if (a && set(a->outbound_proxy)) {
            LOG("ls_user_name:%s", user);
            return insert_route_front(msg, strf("<sip:%s;lr>", a->outbound_proxy->c_str()));
        }
    }
    return -1;
}

int set_contact_by_alias(osip_message_t *msg, alias *a) {
    const char *digits = get_dial_digits(a);
    if (!digits) return -1;
    const std::string c = strf("<sip:%s@%s>", digits, adv(phone_of(a)));
    LOG("contact=%s", c.c_str());
    return osip_message_set_contact(msg, c.c_str()) == 0 ? 0 : -1;
}

int set_contact(osip_message_t *msg, group *g) {
    auto *a = g ? static_cast<alias *>(klist_first(&g->aliases)) : nullptr;
    if (!a) return -1;
    return set_contact_by_alias(msg, a);
}

int request_fill_route_from_dialog(osip_message_t *msg, osip_dialog_t *dialog) {
    const int n = osip_list_size(&dialog->route_set);
    for (int i = 0; i < n; ++i) {
        auto *r = static_cast<osip_route_t *>(osip_list_get(&dialog->route_set, i));
        osip_route_t *copy = nullptr;
        if (!r || osip_route_clone(r, &copy) != 0) {
            LOG("clone route error!");
            return -1;
        }
        // The message owns the copy now.
        osip_list_add(&msg->routes, copy, dialog->type == CALLER ? 0 : -1);
    }
    return 0;
}

int request_fill_request_uri_from_dialog(alias *a, osip_message_t *msg, osip_dialog_t *dialog) {
    osip_uri_t *src = nullptr;
    if (dialog->remote_contact_uri && dialog->remote_contact_uri->url)
        src = dialog->remote_contact_uri->url;
    else if (dialog->remote_uri)
        src = dialog->remote_uri->url;
    if (!src) return -1;
    if (gi_ignore_contact && a) {
        const std::string uri =
            strf("sip:%s@%s", src->username ? src->username : "", a->proxy.c_str());
        LOG("Request-url:%s", uri.c_str());
        return set_request_uri(msg, uri);
    }
    osip_uri_t *copy = nullptr;
    if (osip_uri_clone(src, &copy) != 0) return -1;
    osip_message_set_uri(msg, copy); // the message owns the copy now
    return 0;
}

int vias_copy(osip_message_t *from, osip_message_t *to) {
    const int n = osip_list_size(&from->vias);
    for (int i = 0; i < n; ++i) {
        auto *v = static_cast<osip_via_t *>(osip_list_get(&from->vias, i));
        char *s = nullptr;
        if (!v || osip_via_to_str(v, &s) != 0) return -1;
        osip_text_ptr owner(s);
        LOG("via: %s", s);
        osip_message_set_via(to, s);
    }
    return 0;
}

int record_routes_copy(osip_message_t *from, osip_message_t *to) {
    const int n = osip_list_size(&from->record_routes);
    for (int i = 0; i < n; ++i) {
        auto *rr = static_cast<osip_record_route_t *>(osip_list_get(&from->record_routes, i));
        osip_record_route_t *copy = nullptr;
        if (!rr || osip_record_route_clone(rr, &copy) != 0) return -1;
        osip_list_add(&to->record_routes, copy, -1); // the message owns the copy now
    }
    return 0;
}

int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *dialog, osip_message_t *response) {
    osip_generic_param_t *tag = nullptr;
    if (!dialog || !response || !response->to || osip_to_get_tag(response->to, &tag) != 0 || !tag ||
        !tag->gvalue) {
        LOG("no tag in msg!");
        return -1;
    }
    osip_free(dialog->remote_tag);
    dialog->remote_tag = osip_strdup(tag->gvalue);
    if (dialog->remote_uri) {
        osip_generic_param_t *old = nullptr;
        if (osip_to_get_tag(dialog->remote_uri, &old) == 0 && old) {
            LOG("find tag in dialog->remote_uri");
            osip_free(old->gvalue);
            old->gvalue = osip_strdup(tag->gvalue);
        } else {
            LOG("tag not found! insert one");
            osip_to_set_tag(dialog->remote_uri, osip_strdup(tag->gvalue));
        }
    }
    return 0;
}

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
    if (set(a->subscribe_tag)) osip_to_set_tag(m->to, osip_strdup(a->subscribe_tag->c_str()));
    if (!set(a->subscribe_from_tag)) a->subscribe_from_tag = osip_call_id_new_random().get();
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
    osip_uri_uparam_add(m->req_uri, osip_strdup("transport"), osip_strdup("udp"));

    contact *c =
        l->current_call && l->current_call->contact ? l->current_call->contact : first_contact(a);
    if (!c) {
        LOG("alias not found!");
        return -1;
    }
    const std::string user = set(gs_dial_digits) ? *gs_dial_digits : c->dial_digits;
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
        else if (!c->display_name.empty())
            f = strf("\"%s\" <sip:%s@%s:%s;user=phone>", c->display_name.c_str(), user.c_str(), dom,
                     tport);
        else
            f = strf("sip:%s@%s:%s;user=phone", user.c_str(), dom, tport);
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
    osip_message_set_allow(m.get(), kAllow);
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
    osip_uri_uparam_add(m->req_uri, osip_strdup("transport"), osip_strdup("udp"));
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
    osip_text_ptr shown = osip_message_to_str_ptr(m.get(), &len);
    LOG("Re-invite msg:\n%s\n", shown ? shown.get() : "");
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
    alias *a = call_alias_of(c);
    if (!a) {
        LOG("alias not found!");
        return -1;
    }
    osip_message_ptr m = new_in_dialog_request("BYE", "sip msg init error!", a, d);
    if (!m) return -1;
    add_request_basics(m.get(), p, dialog_cseq(c, d, c->contact, false, true), "BYE", false);
    osip_message_set_content_length(m.get(), "0");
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
    if (host) {
        if (set_request_uri(m.get(), strf("sip:%s", host)) != 0) return -1;
    } else if (request_fill_request_uri_from_dialog(nullptr, m.get(), d) != 0) {
        return -1;
    }
    if (fill_dialog_parties(m.get(), d) != 0) return -1;
    if (host) {
        osip_from_ptr old_to(m->to); // replaced below
        m->to = nullptr;
        const char *h = p && set(p->domain) ? p->domain->c_str() : host;
        if (set_to_text(m.get(), strf("sip:%s", h)) != 0) return -1;
        if (d->remote_tag) osip_to_set_tag(m->to, osip_strdup(d->remote_tag));
    }
    add_request_basics(m.get(), p, dialog_cseq(c, d, c->contact, false, true), "REFER", false);
    const char *fu = from_user(m.get());
    add_contact(m.get(), fu ? fu : "", p);
    osip_message_set_header(m.get(), "Refer-to", refer_to ? refer_to : "");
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
    phone *p = phone_of(l);
    osip_dialog_t *d = c->dialog;
    osip_message_ptr m = new_in_dialog_request("INFO", "sip message init error!", nullptr, d);
    if (!m) return -1;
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
    alias *a = alias_by_digits(g, fu);
    if (!a) a = l->call_alias;
    if (!a) {
        LOG("alias not found!");
        return -1;
    }
    contact *ct = c->contact ? c->contact : first_contact(a);
    add_request_basics(m.get(), p, dialog_cseq(c, d, ct, false, false), "INFO", false);
    add_contact(m.get(), ct ? ct->dial_digits.c_str() : "", p);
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
    add_cseq(m.get(), c->ack_cseq ? c->ack_cseq : d->local_cseq, "ACK");
    c->ack_cseq = 0;
    add_max_forwards(m.get(), p);
    osip_message_t *last = c->invite_transaction ? c->invite_transaction->last_response : nullptr;
    if (!last || osip_list_size(&last->vias) == 0 || vias_copy(last, m.get()) != 0)
        add_via(m.get(), p, false);
    add_user_agent(m.get(), p);
    line *l = static_cast<line *>(c->hdr.parent);
    if (gi_invite_non_sdp == 1 || (l && l->current_call && l->current_call->reinvite_transaction)) {
        osip_message_set_content_length(m.get(), "0");
    } else {
        sdp_message *local =
            sipmsg_create_local_sdp_hook ? sipmsg_create_local_sdp_hook(l, c) : nullptr;
        if (!local) {
            LOG("create local sdp error build_ack_msg()!");
            return -1;
        }
        sdp_message_ptr local_owner(local);
        osip_text_ptr body = sdp_message_to_str_ptr(local);
        if (!body) {
            LOG("create local sdp error build_ack_msg()!");
            return -1;
        }
        const size_t n = strlen(body.get());
        osip_message_set_body(m.get(), body.get(), n);
        osip_message_set_content_length(m.get(), strf("%zu", n).c_str());
        osip_message_set_content_type(m.get(), "application/sdp");
        sdp_message_ptr old(c->local_sdp);
        c->local_sdp = local_owner.release(); // the call owns its local SDP
    }
    if (request_fill_route_from_dialog(m.get(), d) != 0) return -1;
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
    osip_message_t *inv = c->invite_transaction->orig_request ? c->invite_transaction->orig_request
                                                              : c->invite_request;
    if (!inv) {
        LOG("Cannot find orig sip msg!");
        return -1;
    }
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
    if (!inv->req_uri || !inv->to || !inv->from || !inv->call_id || !inv->cseq) return -1;
    if (osip_uri_clone(inv->req_uri, &uri) != 0) return -1;
    osip_message_set_uri(m.get(), uri); // the message owns each copy from here on
    if (osip_to_clone(inv->to, &to) != 0) return -1;
    m->to = to;
    if (osip_from_clone(inv->from, &from) != 0) return -1;
    m->from = from;
    if (osip_call_id_clone(inv->call_id, &cid) != 0) return -1;
    m->call_id = cid;
    add_cseq(m.get(), atoi(inv->cseq->number ? inv->cseq->number : "0"), "CANCEL");
    add_max_forwards(m.get(), p);
    osip_via_t *via = nullptr;
    if (osip_via_clone(top, &via) != 0) return -1;
    osip_list_add(&m->vias, via, -1);
    add_user_agent(m.get(), p);
    osip_message_set_content_length(m.get(), "0");
    const int nr = osip_list_size(&inv->routes);
    for (int i = 0; i < nr; ++i) {
        osip_route_t *r = nullptr;
        if (osip_route_clone(static_cast<osip_route_t *>(osip_list_get(&inv->routes, i)), &r) == 0)
            osip_list_add(&m->routes, r, -1);
    }
    return finish(out, std::move(m));
}

// --- Responses -------------------------------------------------------------

namespace {
// The shared part of every response: status line, parties, Vias, User-Agent.
osip_message_ptr response_base(osip_message_t *req, const phone *p, int code) {
    if (!req || !req->to || !req->from || !req->call_id || !req->cseq) return nullptr;
    osip_message_ptr m = osip_message_new();
    if (!m) return nullptr;
    osip_message_set_version(m.get(), osip_strdup("SIP/2.0"));
    osip_message_set_status_code(m.get(), code);
    osip_message_set_reason_phrase(m.get(), osip_strdup(get_reason(code)));
    osip_to_t *to = nullptr;
    osip_from_t *from = nullptr;
    osip_call_id_t *cid = nullptr;
    osip_cseq_t *cseq = nullptr;
    if (osip_to_clone(req->to, &to) != 0) return nullptr;
    m->to = to; // the response owns each copy from here on
    if (osip_from_clone(req->from, &from) != 0) return nullptr;
    m->from = from;
    if (osip_call_id_clone(req->call_id, &cid) != 0) return nullptr;
    m->call_id = cid;
    if (osip_cseq_clone(req->cseq, &cseq) != 0) return nullptr;
    m->cseq = cseq;
    if (vias_copy(req, m.get()) != 0) return nullptr;
    add_user_agent(m.get(), p);
    return m;
}
} // namespace

int build_response_msg(osip_message_t **out, osip_message_t *request, phone *p, int code) {
    LOG("build response msg !!!!!!!!!!!!!!!!!!");
    osip_message_ptr m = response_base(request, p, code);
    if (!m) {
        LOG("sip message init error!");
        return -1;
    }
    osip_message_set_content_length(m.get(), "0");
    if (record_routes_copy(request, m.get()) != 0) return -1;
    if (set_route(m.get(), p, request) != 0) LOG("set route fail!");
    char *to_text = nullptr;
    if (osip_to_to_str(request->to, &to_text) == 0) {
        osip_text_ptr owner(to_text);
        LOG("\n\norg to: %s\n\n", to_text);
    }
    size_t len = 0;
    osip_text_ptr shown = osip_message_to_str_ptr(m.get(), &len);
    LOG("Response msg:\n%s\n", shown ? shown.get() : "");
    return finish(out, std::move(m));
}

int build_3xx_msg(osip_message_t **out, osip_message_t *request, alias *a, int code) {
    phone *p = phone_of(a);
    osip_message_ptr m = response_base(request, p, code);
    if (!m) {
        LOG("sip message init error!");
        return -1;
    }
    osip_message_set_content_length(m.get(), "0");
    const char *reg = registrar_of(a, p);
    osip_message_set_contact(
        m.get(), strf("<sip:%s@%s>", a ? a->forward_number.c_str() : "", reg ? reg : "").c_str());
    if (record_routes_copy(request, m.get()) != 0) return -1;
    (void)set_route_by_alias(m.get(), a);
    return finish(out, std::move(m));
}

// --- A challenged BYE, sent again ---------------------------------------

int build_bye_msg_with_auth(osip_message_t *first_bye, osip_message_t *response,
                            osip_message_t *user_msg, alias *a) {
    contact *ct = get_contact_from_msg(user_msg, a);
    if (!ct || !first_bye || !response) return -1;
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
    add_request_basics(m.get(), p, atoi(first_bye->cseq->number) + 1, "BYE", false);
    osip_message_set_content_length(m.get(), "0");
    const char *fu = from_user(m.get());
    add_contact(m.get(), fu ? fu : "", p);
    (void)set_route(m.get(), p, nullptr);

    osip_www_authenticate_t *www = nullptr;
    osip_proxy_authenticate_t *proxy = nullptr;
    osip_message_get_www_authenticate(response, 0, &www);
    osip_message_get_proxy_authenticate(response, 0, &proxy);
    LOG("sip_www_authen=%p sip_proxy_authen=%p", static_cast<void *>(www),
        static_cast<void *>(proxy));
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
