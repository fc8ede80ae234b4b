#include "sip/sipmsg.h"

#include "sip/sipmsg_parts.h"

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
#include "runtime/random.h"
#include "runtime/strf.h"
#include "runtime/syscfg.h"
#include "sip/digest.h"
#include "sip/register.h"
#include "sip/responses.h"

namespace {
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
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {480, "Temporarily Unavailable"},
    {481, "Call/Transaction Does Not Exist"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {488, "Not Acceptable Here"},
    {489, "Bad Event"},
    {501, "Not Implemented"},
    {606, "Not Acceptable"},
};
} // namespace

namespace sipmsg_parts {

bool has_text(const std::string &s) {
    return !s.empty();
}
// An absent setting and an empty one both count as unset, so either falls back to the next source.
bool has_text(const std::optional<std::string> &s) {
    return s && !s->empty();
}

// The address advertised in every Via, Contact and Call-ID.
const char *adv(const phone *p) {
    // The pointer is borrowed from the phone's string and goes stale when that string changes.
    return p && p->contact_host ? p->contact_host->c_str() : "";
}

const char *user_agent(const phone *p) {
    // The default applies only when no value is set; a value set to empty text is used as it is,
    // unlike the has_text fallbacks below.
    return p && p->user_agent ? p->user_agent->c_str() : "KPX SIP";
}

// The alias's registrar, else the phone's; NULL when neither has one.
const char *registrar_of(const alias *a, const phone *p) {
    // An alias with an empty server uses the phone's, and the pointer is borrowed from whichever
    // object supplied it.
    if (a && has_text(a->server)) return a->server.c_str();
    if (p && has_text(p->server)) return p->server->c_str();
    return nullptr;
}

// Home domain, else registrar.
const char *domain_of(const alias *a, const phone *p) {
    if (a && has_text(a->domain)) return a->domain.c_str();
    return registrar_of(a, p);
}

contact *first_contact(alias *a) {
    return a ? static_cast<contact *>(klist_first(&a->contacts)) : nullptr;
}

osip_message_ptr new_request(const char *method) {
    osip_message_ptr m = osip_message_new();
    if (!m) return nullptr;
    // The setters keep the pointer they are given and the message frees it later, so literals have
    // to be duplicated.
    osip_message_set_method(m.get(), osip_strdup(method));
    osip_message_set_version(m.get(), osip_strdup("SIP/2.0"));
    // Status code 0 is how osip tells a request from a response when it turns the message into
    // text.
    osip_message_set_status_code(m.get(), 0);
    osip_message_set_reason_phrase(m.get(), nullptr);
    return m;
}

int set_request_uri(osip_message_t *m, const std::string &uri_text) {
    osip_uri_t *u = nullptr;
    if (osip_uri_init(&u) != 0) return -1;
    // Frees the URI if parsing fails; a URI must not be attached to the message before it has
    // parsed.
    osip_uri_ptr owner(u);
    if (osip_uri_parse(u, uri_text.c_str()) != 0) {
        LOG("cannot parse request uri %s", uri_text.c_str());
        return -1;
    }
    osip_message_set_uri(m, owner.release()); // the message owns the URI now
    return 0;
}

void add_uri_param_once(osip_uri_t *uri, const char *name, const char *value) {
    osip_uri_param_t *present = nullptr;
    if (!uri ||
        (osip_uri_uparam_get_byname(uri, const_cast<char *>(name), &present) == 0 && present))
        return;
    osip_uri_uparam_add(uri, osip_strdup(name), osip_strdup(value));
}

// Each call draws a new random branch behind the prefix z9hG4bK that SIP requires. The branch
// identifies the transaction, so a message sent as a new transaction needs a new Via, and a second
// call on one message adds a second Via. With rport the peer is asked to answer to the port the
// request came from.
void add_via(osip_message_t *m, const phone *p, bool rport) {
    const std::string via =
        strf(rport ? "SIP/2.0/UDP %s;rport;branch=z9hG4bK%u" : "SIP/2.0/UDP %s;branch=z9hG4bK%u",
             adv(p), random_u32());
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
    // The header is optional: it is left out unless gi_fast_crypt is on and the setting can be
    // read.
    if (!gi_fast_crypt) return;
    const char *mac = getsyscfg("MAC0%-");
    if (mac) osip_message_set_header(m, "MAC", mac);
}

// "N" <sip:D@H>, or sip:D@H without a display name.
std::string identity_text(const std::string &name, const std::string &digits, const char *host) {
    if (!name.empty()) return strf("\"%s\" <sip:%s@%s>", name.c_str(), digits.c_str(), host);
    return strf("sip:%s@%s", digits.c_str(), host);
}

// Expects from_text without a tag, because setting the tag adds a parameter and does not replace
// one. With a null tag a new random one is made, which suits a new dialog; a request that must
// match an earlier one passes the earlier tag.
int set_from_tagged(osip_message_t *m, const std::string &from_text, const char *tag) {
    // The pointer is tested along with the result because m->from is used right below.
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
    // Route, From and To share one structure in osip, so the From owner can also free a Route.
    osip_from_ptr owner(r);
    if (osip_route_parse(r, route_text.c_str()) != 0) return -1;
    // Position 0 puts this Route ahead of those already present, which makes it the first hop.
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
    // The random part is kept in the contact so that later requests repeat the same Call-ID. The
    // address is appended on each call, so the full text changes if the advertised address does.
    if (!c->register_call_id || c->register_call_id->empty())
        c->register_call_id = osip_call_id_new_random().get();
    return strf("%s@%s", c->register_call_id->c_str(), adv(p));
}

// CSeq number of an in-dialog request.
int dialog_cseq(call *c, osip_dialog_t *d, contact *ct, bool reinvite, bool remote_fallback) {
    // A local_cseq of -1 means that the dialog has no local number yet. The contact's counter is
    // used then, or the remote number if the caller allows it, or else 1; the dialog stays at -1.
    if (d->local_cseq == -1) {
        if (ct) return ++ct->call_cseq;
        if (remote_fallback) return ++d->remote_cseq;
        return 1;
    }
    // With local_cseq 5 and call_cseq 7 the request gets 6. A re-INVITE then sets call_cseq to 6
    // as well, while other requests move it on to 8.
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
    // The remote side becomes To and the local side From, whichever of them started the dialog.
    if (!d->remote_uri || !d->local_uri || !d->call_id) return -1;
    if (osip_to_clone(d->remote_uri, &to) != 0) return -1;
    osip_from_ptr to_owner(to);
    if (osip_from_clone(d->local_uri, &from) != 0) return -1;
    osip_from_ptr from_owner(from);
    osip_generic_param_t *tag = nullptr;
    // The tag is added only if the cloned URI lacks one, since adding it again would give the
    // header two. A tag already in the URI therefore wins over remote_tag.
    if (d->remote_tag && osip_to_get_tag(to, &tag) != 0)
        osip_to_set_tag(to, osip_strdup(d->remote_tag));
    tag = nullptr;
    if (d->local_tag && osip_from_get_tag(from, &tag) != 0)
        osip_from_set_tag(from, osip_strdup(d->local_tag));
    // Attached only after both clones have succeeded, so a failure leaves the message unchanged.
    // The fields are overwritten without being freed, so the message must not have a To or From
    // yet.
    m->to = to_owner.release(); // the message owns To and From now
    m->from = from_owner.release();
    set_call_id_text(m, d->call_id);
    return 0;
}

void add_rpid(osip_message_t *m, const line *l, const char *user, const alias *a, const phone *p) {
    if (!l || !l->rpid_text) return;
    std::string v = strf("\"%s\"<sip:%s@%s>;party=calling;screen=no;privacy=off",
                         l->rpid_text->c_str(), user, domain_of(a, p) ? domain_of(a, p) : "");
    // Limits the value to 127 characters; a long name or domain costs parameters from the end,
    // privacy first.
    if (v.size() > 127) v.resize(127);
    osip_message_set_header(m, "Remote-Party-ID", v.c_str());
}

// The alias a call goes by: the line's account, else the group's registered one.
alias *call_alias_of(call *c) {
    // The parents are cast without a type check, so a call has to sit under a line and a line
    // under a group.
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
    // Failing here or in the next step returns null without logging init_error, which is used only
    // when the message cannot be created. The partly filled message is freed on return.
    if (request_fill_request_uri_from_dialog(a, m.get(), d) != 0) return nullptr;
    if (fill_dialog_parties(m.get(), d) != 0) return nullptr;
    return m;
}

// CSeq, Max-Forwards, one new Via and User-Agent: the headers every request
// the daemon starts carries.
void add_request_basics(osip_message_t *m, const phone *p, int cseq, const char *method,
                        bool rport) {
    // Meant to run once per message, as a repeat would stack up another Via.
    add_cseq(m, cseq, method);
    add_max_forwards(m, p);
    add_via(m, p, rport);
    add_user_agent(m, p);
}

// Ends a builder: *out is written only on success, so after a failure it still holds what the
// caller put there.
int finish(osip_message_t **out, osip_message_ptr m) {
    *out = m.release(); // the caller owns the message now
    return 0;
}

int copy_parties(const osip_message_t *from_msg, osip_message_t *m) {
    osip_to_t *to = nullptr;
    osip_from_t *from = nullptr;
    osip_call_id_t *call_id = nullptr;
    if (osip_to_clone(from_msg->to, &to) != 0) return -1;
    // Unlike fill_dialog_parties, each copy is attached at once. If a later clone fails, the
    // message keeps the earlier ones and frees them with itself. Tags come along with the copies,
    // and a To without a tag stays without one.
    m->to = to; // the message owns each copy from here on
    if (osip_from_clone(from_msg->from, &from) != 0) return -1;
    m->from = from;
    if (osip_call_id_clone(from_msg->call_id, &call_id) != 0) return -1;
    m->call_id = call_id;
    return 0;
}

} // namespace sipmsg_parts

using namespace sipmsg_parts;

osip_text_ptr osip_call_id_new_random() {
    // Allocated with osip_malloc because the text may be handed to an osip structure that frees
    // it. A 32-bit number needs at most 10 digits and the terminator, so 33 bytes are ample.
    char *t = static_cast<char *>(osip_malloc(33));
    if (!t) return nullptr;
    std::snprintf(t, 33, "%u", random_u32());
    return osip_text_ptr(t);
}

const char *get_reason(int code) {
    for (const auto &e : g_reason_map)
        if (e.code == code) return e.phrase;
    return "Unknown";
}

// Reads whole hours from a text such as "GMT+8" (8) or "-5" (-5). "GMT-5:30" gives -5 because atoi
// stops at the colon. A missing setting, another zone name or more than 24 hours gives 0, which
// cannot be told from real GMT.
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

// The digits are those of the alias's first contact, borrowed from it, or null if there is no
// contact.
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
    // Unknown or missing digits fall back to the first contact, so a result does not prove that
    // the digits matched.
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
    // The lr parameter asks for loose routing: the message goes to the proxy while its Request-URI
    // stays as it is.
    return insert_route_front(msg, strf("<sip:%s;lr>", a->outbound_proxy->c_str()));
}

int set_route(osip_message_t *msg, phone *p, osip_message_t *other) {
    if (!msg || !p) return -1;
    // The From user is ours in a message we start; in a response it is the caller, so the user of
    // the original Request-URI is tried next. The first user whose alias has an outbound proxy
    // wins.
    for (const char *user : {from_user(msg), request_uri_user(other)}) {
        if (!user) continue;
        auto *g = static_cast<group *>(
            klist_search_ex(&p->groups, const_cast<char *>(user), group_search_by_alias));
        alias *a = alias_by_digits(g, user);
        if (a && has_text(a->outbound_proxy)) {
            LOG("ls_user_name:%s", user);
            return insert_route_front(msg, strf("<sip:%s;lr>", a->outbound_proxy->c_str()));
        }
    }
    // No Route was added. build_response_msg only logs this and goes on, since a proxy is
    // optional.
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
    // Takes the first alias of the group, whether or not it is the registered one.
    auto *a = g ? static_cast<alias *>(klist_first(&g->aliases)) : nullptr;
    if (!a) return -1;
    return set_contact_by_alias(msg, a);
}

// A failure part-way leaves the routes copied so far on the message, so the caller should drop the
// message.
int request_fill_route_from_dialog(osip_message_t *msg, osip_dialog_t *dialog) {
    const int n = osip_list_size(&dialog->route_set);
    for (int i = 0; i < n; ++i) {
        // SIP has the caller use the recorded routes in reverse and the callee in order. With a
        // route_set of R1, R2, R3, inserting at the front gives R3, R2, R1 for a CALLER; appending
        // keeps R1, R2, R3 for the other side.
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
    // The peer's Contact is the direct target within a dialog; its To or From address serves only
    // until a Contact is known.
    if (dialog->remote_contact_uri && dialog->remote_contact_uri->url)
        src = dialog->remote_contact_uri->url;
    else if (dialog->remote_uri)
        src = dialog->remote_uri->url;
    if (!src) return -1;
    // In this mode just the user part is kept and the host becomes the alias's proxy, so the port
    // and parameters of the Contact are lost. Without an alias the normal path is used.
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
        // A response finds its way back by the request's Vias, so one that cannot be copied fails
        // the whole response.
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
        // Appended at the end to keep the request's order, from which the peer derives its routes
        // for the dialog.
        auto *rr = static_cast<osip_record_route_t *>(osip_list_get(&from->record_routes, i));
        osip_record_route_t *copy = nullptr;
        if (!rr || osip_record_route_clone(rr, &copy) != 0) return -1;
        osip_list_add(&to->record_routes, copy, -1); // the message owns the copy now
    }
    return 0;
}

int sipmsg_dialog_update_tag_as_uac(osip_dialog_t *dialog, osip_message_t *response) {
    osip_generic_param_t *tag = nullptr;
    // Without a tag in To the dialog is left exactly as it was.
    if (!dialog || !response || !response->to || osip_to_get_tag(response->to, &tag) != 0 || !tag ||
        !tag->gvalue) {
        LOG("no tag in msg!");
        return -1;
    }
    osip_text_replace(dialog->remote_tag, tag->gvalue);
    // The copy of the tag in remote_uri has to follow remote_tag: fill_dialog_parties keeps a tag
    // it finds there, so an old one would go out in later requests.
    if (dialog->remote_uri) {
        osip_generic_param_t *old = nullptr;
        if (osip_to_get_tag(dialog->remote_uri, &old) == 0 && old) {
            LOG("find tag in dialog->remote_uri");
            osip_text_replace(old->gvalue, tag->gvalue);
        } else {
            LOG("tag not found! insert one");
            osip_to_set_tag(dialog->remote_uri, osip_strdup(tag->gvalue));
        }
    }
    return 0;
}

// --- Responses -------------------------------------------------------------

namespace {
// The shared part of every response: status line, parties, Vias, User-Agent.
osip_message_ptr response_base(osip_message_t *req, const phone *p, int code) {
    // These four headers must be repeated in any response, so a request lacking one of them cannot
    // be answered.
    if (!req || !req->to || !req->from || !req->call_id || !req->cseq) return nullptr;
    osip_message_ptr m = osip_message_new();
    if (!m) return nullptr;
    osip_message_set_version(m.get(), osip_strdup("SIP/2.0"));
    osip_message_set_status_code(m.get(), code);
    osip_message_set_reason_phrase(m.get(), osip_strdup(get_reason(code)));
    osip_cseq_t *cseq = nullptr;
    if (copy_parties(req, m.get()) != 0) return nullptr;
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
    // The body is empty; a caller that adds one has to change this length as well.
    osip_message_set_content_length(m.get(), "0");
    if (record_routes_copy(request, m.get()) != 0) return -1;
    if (set_route(m.get(), p, request) != 0) LOG("set route fail!");
    char *to_text = nullptr;
    // Serves the log only, so a failure here does not stop the response.
    if (osip_to_to_str(request->to, &to_text) == 0) {
        osip_text_ptr owner(to_text);
        LOG("\n\norg to: %s\n\n", to_text);
    }
    // The whole text is logged once, as it goes out ("Sending Message
    // to"): serialising it here as well cost as much as sending it.
    LOG("Response msg: %d %s to %s", code, get_reason(code),
        request->cseq && request->cseq->method ? request->cseq->method : "?");
    return finish(out, std::move(m));
}

int build_3xx_msg(osip_message_t **out, osip_message_t *request, alias *a, int code) {
    // The phone is reached through the alias, so this builder takes no phone of its own.
    phone *p = phone_of(a);
    osip_message_ptr m = response_base(request, p, code);
    if (!m) {
        LOG("sip message init error!");
        return -1;
    }
    osip_message_set_content_length(m.get(), "0");
    const char *reg = registrar_of(a, p);
    // The redirect target is the forward number at the registrar: number 200 and registrar "reg"
    // give <sip:200@reg>. The Contact is set for whatever code is passed in.
    osip_message_set_contact(
        m.get(), strf("<sip:%s@%s>", a ? a->forward_number.c_str() : "", reg ? reg : "").c_str());
    if (record_routes_copy(request, m.get()) != 0) return -1;
    (void)set_route_by_alias(m.get(), a);
    return finish(out, std::move(m));
}
