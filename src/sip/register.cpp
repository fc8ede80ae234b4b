#include "sip/register.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "model/alias.h"
#include "model/contact.h"
#include "model/events.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/klist.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "runtime/strf.h"
#include "sip/digest.h"
#include "sip/pace.h"
#include "sip/responses.h"
#include "sip/sipmsg.h"
#include "ui/ccp.h"
#include "ui/uitrans.h"

namespace {

// Refresh basis when neither the configuration nor an answer gave an
// expiry: without it a refresh would be due at once, again and again.
constexpr int REGISTER_FALLBACK_EXPIRES = 300;
constexpr int SUBSCRIBE_FALLBACK_EXPIRES = 3600;
// However short the expiry a registrar grants, a contact is refreshed at
// most once every 10 s.
constexpr int REGISTER_MIN_REFRESH_MS = 10000;
// A final answer that registered nothing: the contact is tried again then.
constexpr int REGISTER_REFUSED_RETRY_MS = 5000;
// A subscription that keeps failing is tried once an hour.
constexpr int SUBSCRIBE_MAX_FAILURES = 30;
constexpr int SUBSCRIBE_GIVE_UP_DELAY = 3600000;

group *group_of(alias *a) {
    return static_cast<group *>(obj_find_parent(a, "group"));
}

alias *alias_of(contact *c) {
    return static_cast<alias *>(obj_find_parent(c, "alias"));
}

ktimer *timers_for(void *obj) {
    ktimer *t = loop_timers(obj);
    if (!t) LOG("no timer list for %p", obj);
    return t;
}

// seconds x ms_per_second, within what a timer delay can hold.
int delay_ms(long long seconds, int ms_per_second) {
    long long ms = seconds * ms_per_second;
    if (ms < 0) return 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// What a REGISTER asked for: 1 to remove its binding (a Contact of its own
// with expires=0, or Expires 0 beside one), 0 to keep one, -1 when it does
// not say (no Contact, or the "*" of star registration).
int request_intent(const osip_message_t *request) {
    if (!request) return -1;
    auto *ct = static_cast<osip_contact_t *>(osip_list_get(&request->contacts, 0));
    if (!ct || !ct->url) return -1; // none, or "*"
    osip_generic_param_t *param = nullptr;
    if (osip_contact_param_get_byname(ct, const_cast<char *>("expires"), &param) == 0 && param &&
        param->gvalue)
        return std::strcmp(param->gvalue, "0") == 0 ? 1 : 0;
    osip_header_t *expires = nullptr;
    return osip_message_get_expires(request, 0, &expires) >= 0 && expires && expires->hvalue &&
                   std::strcmp(expires->hvalue, "0") == 0
               ? 1
               : 0;
}

// The refresh delay for an expiry of basis seconds: half of it (30 % under
// gi_exp_mode from 300 s), never below REGISTER_MIN_REFRESH_MS.
int refresh_delay_ms(int basis) {
    return std::max(REGISTER_MIN_REFRESH_MS,
                    delay_ms(basis, gi_exp_mode && basis > 299 ? 300 : 500));
}

bool same_text_nocase(const char *a, const char *b) {
    return (!a && !b) || (a && b && osip_strcasecmp(a, b) == 0);
}

const char *uri_port(const osip_uri_t *u) {
    if (u->port && *u->port) return u->port;
    return u->scheme && osip_strcasecmp(u->scheme, "sips") == 0 ? "5061" : "5060";
}

// URI parameters that, present in both, must agree for the URIs to match.
bool same_uri_params(osip_uri_t *a, osip_uri_t *b) {
    for (const char *name : {"transport", "user", "maddr", "ttl", "method"}) {
        osip_uri_param_t *pa = nullptr;
        osip_uri_param_t *pb = nullptr;
        (void)osip_uri_uparam_get_byname(a, const_cast<char *>(name), &pa);
        (void)osip_uri_uparam_get_byname(b, const_cast<char *>(name), &pb);
        if (pa && pb && !same_text_nocase(pa->gvalue, pb->gvalue)) return false;
    }
    return true;
}

// SIP URI comparison: scheme and host in any case, user and password
// exactly, an absent port as the scheme's default, and the parameters
// that must agree; other parameters a registrar adds do not count.
bool same_contact_uri(osip_uri_t *a, osip_uri_t *b) {
    const auto same = [](const char *x, const char *y) {
        return (!x && !y) || (x && y && std::strcmp(x, y) == 0);
    };
    return a && b &&
           same_text_nocase(a->scheme ? a->scheme : "sip", b->scheme ? b->scheme : "sip") &&
           same(a->username, b->username) && same(a->password, b->password) &&
           same_text_nocase(a->host, b->host) && std::strcmp(uri_port(a), uri_port(b)) == 0 &&
           same_uri_params(a, b);
}

// An expiry text that says 0 (digits only, blanks around them).
bool says_zero(const char *text) {
    if (!text) return false;
    while (*text == ' ' || *text == '\t')
        ++text;
    bool digits = false;
    for (; *text >= '0' && *text <= '9'; ++text) {
        if (*text != '0') return false;
        digits = true;
    }
    while (*text == ' ' || *text == '\t')
        ++text;
    return digits && *text == '\0';
}

// Whether a 200 to request holds the binding request asked for: a Contact
// of the answer names our contact's URI, and neither its expires parameter
// nor, without one, the answer's Expires header is 0.
bool binding_held(osip_message_t *response, const osip_message_t *request) {
    auto *ours = static_cast<osip_contact_t *>(osip_list_get(&request->contacts, 0));
    if (!response || !ours) return false;
    osip_contact_t *ct = nullptr;
    for (int pos = 0; osip_message_get_contact(response, pos, &ct) >= 0 && ct; ++pos) {
        if (!same_contact_uri(ct->url, ours->url)) continue;
        osip_generic_param_t *param = nullptr;
        if (osip_contact_param_get_byname(ct, const_cast<char *>("expires"), &param) == 0 && param)
            return !says_zero(param->gvalue);
        osip_header_t *expires = nullptr;
        return !(osip_message_get_expires(response, 0, &expires) >= 0 && expires &&
                 says_zero(expires->hvalue));
    }
    return false;
}

// An answer to a REGISTER that asked for the opposite of what the user
// wants now (a logout's answer after a login, a login's after a logout):
// the later command's REGISTER decides, this one only ends.
bool superseded(const alias *a, const osip_message_t *request) {
    const int intent = request_intent(request);
    return intent >= 0 && intent != (a->reg_state == ALIAS_UNREGISTERING ? 1 : 0);
}

// Cancels the pending timer of that kind, then arms it anew.
void rearm(ktimer *t, ktimer_fn fn, void *arg, int ms) {
    if (!t) return;
    ktimer_reset(t, fn, arg);
    if (ktimer_set(t, ms, fn, arg) < 0) LOG("set timer error!");
}

// Backup switching: the aliases of a group are tried in list order.
bool backup_switching() {
    return (gi_backup_svr || gi_pmode == 2) && !gi_mul_svr;
}

// The login/logout modes report challenges and refusals to the line.
bool login_logout_mode() {
    return gi_pmode == 2 || gi_login_logout;
}

void notice_group(group *g, const std::string &text) {
    if (!g) return;
    for (klist_node *n = g->lines.head; n; n = n->next)
        (void)line_ui_cmd(static_cast<line *>(n->item), text.c_str());
}

void notice_register_state(group *g, const char *state) {
    char buffer[CCP_MESSAGE_SIZE];
    if (build_register_state(buffer, sizeof buffer, state) < 0) return;
    notice_group(g, buffer);
}

void post_group(group *g, int event) {
    if (g) (void)group_change_state(g, &event);
}

void post_first_line(group *g, int event) {
    auto *l = g ? static_cast<line *>(klist_first(&g->lines)) : nullptr;
    if (l) (void)line_change_state(l, event);
}

int disconnect_event() {
    return gi_old_ui == UI_CCP && gi_omode == 2 ? LNE_REGISTRY_FAIL : LNE_DISCONNECT;
}

void clear_contact_transaction(contact *c) {
    if (!c) return;
    c->register_transaction = nullptr;
    c->auth_attempts = 0;
}

// The alias after a in its group's list, or NULL.
alias *successor_of(group *g, alias *a) {
    if (!g) return nullptr;
    for (klist_node *n = g->aliases.head; n; n = n->next)
        if (n->item == a) return n->next ? static_cast<alias *>(n->next->item) : nullptr;
    return nullptr;
}

// A logout ends every retry of the alias's contacts: none may register a
// contact again once the logout is over.
void cancel_contact_timers(alias *a, ktimer *t) {
    if (!a || !t) return;
    for (klist_node *n = a->contacts.head; n; n = n->next)
        (void)ktimer_reset(t, contact_register_timer, n->item); // at most one is armed
}

void drop_challenges(contact *c) {
    osip_www_authenticate_ptr www(std::exchange(c->www_challenge, nullptr));
    osip_www_authenticate_ptr proxy(std::exchange(c->proxy_challenge, nullptr));
}

osip_www_authenticate_ptr clone_challenge(osip_www_authenticate_t *src) {
    osip_www_authenticate_t *copy = nullptr;
    if (!src || osip_www_authenticate_clone(src, &copy) != 0) return nullptr;
    return osip_www_authenticate_ptr(copy);
}

} // namespace

// --- Transactions --------------------------------------------------------

osip_transaction_t *alias_start_nict(alias *a, osip_message_ptr request) {
    osip_transaction_t *tr = nullptr;
    if (phone_start_transaction(phone_of(a), std::move(request), NICT, &tr) != 0) return nullptr;
    return tr;
}

// --- Registration --------------------------------------------------------

int alias_register(alias *a, ktimer *timers) {
    if (!a) {
        LOG("critical:parameter is null!");
        return -1;
    }
    group *g = group_of(a);
    if (a->expires == 0) {
        // Nothing to register: the account is usable as it is.
        a->reg_state = ALIAS_REGISTERED;
        if (gi_mul_svr) {
            notice_group(g, strf("SVRD%d", a->id));
            post_group(g, LNE_CONNECT);
        } else if (gi_mul_num) {
            for (klist_node *n = a->contacts.head; n; n = n->next)
                notice_group(g, strf("SVRD%d", static_cast<contact *>(n->item)->index + 2));
            post_group(g, LNE_CONNECT);
        }
        return 0;
    }
    if (!timers) {
        LOG("critical:parameter is null!");
        return -1;
    }
    if (gi_mul_svr && !a->register_requested) notice_group(g, strf("RSIP%d", a->id));
    // A login replaces a logout still in progress: the REGISTER it sends
    // asks for a binding, and the logout's answer no longer ends anything.
    if (a->reg_state == ALIAS_UNREGISTERING) a->reg_state = ALIAS_UNREGISTERED;
    a->register_requested = 1;
    a->current_expires = a->expires;
    rearm(timers, alias_register_timer, a, 0);
    return 0;
}

int alias_unregister(alias *a, ktimer *timers) {
    if (!a || !timers) {
        LOG("critical:parameter is null!");
        return -1;
    }
    a->reg_state = ALIAS_UNREGISTERING;
    a->current_expires = 0;
    cancel_contact_timers(a, timers);
    rearm(timers, alias_register_timer, a, 0);
    return 0;
}

int alias_register_timer(void *alias_arg) {
    auto *a = static_cast<alias *>(alias_arg);
    if (!a) {
        LOG("critical:parameter is null!");
        return 0;
    }
    group *g = group_of(a);
    for (klist_node *n = a->contacts.head; n; n = n->next) {
        auto *c = static_cast<contact *>(n->item);
        if (gi_mul_num && !c->register_started) notice_group(g, strf("RSIP%d", c->index + 2));
        c->register_started = 1;
        (void)alias_register_send(a, nullptr, c);
    }
    return 0;
}

int contact_register_timer(void *contact_arg) {
    auto *c = static_cast<contact *>(contact_arg);
    if (!c) {
        LOG("critical:parameter is null!");
        return 0;
    }
    c->register_started = 1;
    (void)alias_register_send(alias_of(c), nullptr, c);
    return 0;
}

int alias_register_send(alias *a, const char *redirect_target, contact *c) {
    if (!a || !c) {
        LOG("critical:parameter is null!");
        return -1;
    }
    if (!c->register_call_id) {
        osip_text_ptr id = osip_call_id_new_random();
        if (id) c->register_call_id = id.get();
    }
    // A registration that starts afresh may be redirected again.
    if (!redirect_target) c->register_redirects.clear();

    osip_message_t *built = nullptr;
    if (build_register_msg(&built, a, redirect_target, c->dial_digits.c_str()) != 0 || !built) {
        LOG("build registration message error!");
        return -1;
    }
    osip_message_ptr request(built);

    bool with_credentials = false;
    if (c->www_challenge) {
        if (add_www_auth(request.get(), a, nullptr, c, c->www_challenge) != 0) {
            LOG("add www authorization error!");
            return -1;
        }
        with_credentials = true;
    } else if (c->proxy_challenge) {
        if (add_proxy_auth(request.get(), a, nullptr, c, c->proxy_challenge) != 0) {
            LOG("add proxy authorization error!");
            return -1;
        }
        with_credentials = true;
    }

    if (gi_reg_send_star == 1) {
        // Star mode: an unauthenticated REGISTER removes every binding of
        // the number; its authenticated repetition registers the device.
        if (with_credentials) {
            phone *p = phone_of(a);
            const std::string host = p && p->contact_host ? *p->contact_host : std::string();
            osip_message_set_contact(
                request.get(), strf("<sip:%s@%s>", c->dial_digits.c_str(), host.c_str()).c_str());
            osip_message_set_expires(request.get(), strf("%d", a->expires).c_str());
        } else {
            osip_message_set_contact(request.get(), "*");
            osip_message_set_expires(request.get(), "0");
        }
    }

    osip_transaction_t *tr = alias_start_nict(a, std::move(request));
    if (!tr) return -1;
    // Register mode 0 answers a challenge exactly once.
    if (gi_reg_mode == 0) drop_challenges(c);
    contact_set_register_transaction(c, tr);
    return 0;
}

int alias_registered_count(void *alias_item, void *count) {
    auto *a = static_cast<alias *>(alias_item);
    auto *n = static_cast<int *>(count);
    if (a && n && a->reg_state == ALIAS_REGISTERED) ++*n;
    return 0;
}

// --- Answers to a REGISTER -----------------------------------------------

void register_on_success(alias *a, contact *c, osip_message_t *response,
                         const osip_message_t *request) {
    if (!a) return;
    group *g = group_of(a);
    ktimer *t = timers_for(a);
    if (superseded(a, request)) {
        // A later contact of a logout that an earlier contact's answer
        // already ended, or an answer that a later login or logout
        // overtook: what it asked for is no longer wanted.
        LOG("answer to a REGISTER a later command replaced, ignored");
        clear_contact_transaction(c);
        return;
    }
    if (a->reg_state == ALIAS_UNREGISTERING) {
        if (t) ktimer_reset(t, alias_register_timer, a);
        cancel_contact_timers(a, t);
        clear_contact_transaction(c);
        a->reg_state = ALIAS_UNREGISTERED;
        if (gi_old_ui == UI_DEFAULT)
            notice_group(g, "logout");
        else if (gi_old_ui == UI_CCP)
            notice_register_state(g, "LOGOUT");
        return;
    }

    if (request_intent(request) == 0 && !binding_held(response, request)) {
        // The registrar keeps nothing for us: a failure, retried as any
        // final answer that registered nothing.
        LOG("%s: 200 without a binding for %s, tried again in %d ms", a->server.c_str(),
            c ? c->dial_digits.c_str() : "?", REGISTER_REFUSED_RETRY_MS);
        if (c)
            rearm(t, contact_register_timer, c, REGISTER_REFUSED_RETRY_MS);
        else
            rearm(t, alias_register_timer, a, REGISTER_REFUSED_RETRY_MS);
        clear_contact_transaction(c);
        a->reg_state = ALIAS_UNREGISTERED;
        return;
    }

    int granted = get_expires_in_response(phone_of(a), response, a->expires);
    if (granted >= 0 && granted >= a->min_expires) {
        a->expires = granted;
        a->current_expires = granted;
    }
    const int basis = a->expires > 0 ? a->expires : REGISTER_FALLBACK_EXPIRES;
    rearm(t, alias_register_timer, a, refresh_delay_ms(basis));

    if (backup_switching()) {
        // Service falls back to the higher-priority alias that registered.
        for (alias *b = successor_of(g, a); b; b = successor_of(g, b)) {
            if (t) ktimer_reset(t, alias_register_timer, b);
            if (b->reg_state == ALIAS_REGISTERED) (void)alias_unregister(b, t);
        }
    }
    clear_contact_transaction(c);
    if (c) c->register_redirects.clear();
    a->reg_state = ALIAS_REGISTERED;
    post_group(g, LNE_CONNECT);
    if (gi_reg_send_star == 1) gi_reg_send_star = 0;
    if (gi_old_ui == UI_DEFAULT)
        notice_group(g, strf("SVRD%d", gi_mul_num && c ? c->index + 2 : a->id));
    else if (gi_old_ui == UI_CCP)
        notice_register_state(g, "LOGIN");
}

int register_on_challenge(alias *a, contact *c, osip_transaction_t *, osip_message_t *response) {
    if (!a || !c || !response) return 0;
    group *g = group_of(a);
    ktimer *t = timers_for(a);
    if (login_logout_mode() && c->login.empty()) {
        // The user has to log in first; ask again in two minutes.
        post_first_line(g, LNE_AUTH);
        rearm(t, alias_register_timer, a, 120000);
        clear_contact_transaction(c);
        return 1;
    }

    osip_www_authenticate_t *www = nullptr;
    osip_www_authenticate_t *proxy = nullptr;
    (void)osip_message_get_www_authenticate(response, 0, &www);
    if (!www) (void)osip_message_get_proxy_authenticate(response, 0, &proxy);
    if (osip_www_authenticate_ptr copy = clone_challenge(www ? www : proxy)) {
        if (www && !osip_www_authenticate_get_realm(copy.get()))
            osip_www_authenticate_set_realm(copy.get(), osip_text_dup("\"\"").release());
        drop_challenges(c);
        (www ? c->www_challenge : c->proxy_challenge) = copy.release(); // the contact owns it
    } else {
        LOG("%d without a challenge for %s", osip_message_get_status_code(response),
            c->dial_digits.c_str());
    }

    const int attempts = c->auth_attempts;
    const int retry = gi_register_retry_interval >= 1 ? gi_register_retry_interval : 10;
    const int delay = attempts == 0 ? 0 : (attempts <= 4 ? 4000 : delay_ms(retry, 1000));
    rearm(t, contact_register_timer, c, delay);
    // The transaction is released: nothing may refer to it any more.
    c->register_transaction = nullptr;
    c->auth_attempts = attempts + 1;
    return 1;
}

void register_on_forbidden(alias *a, contact *c) {
    phone *p = phone_of(a);
    if (!a || !c || !p || !login_logout_mode()) return;
    if (++p->forbidden_count > 2) {
        p->forbidden_count = 0;
        post_first_line(group_of(a), c->auth_attempts != 0 ? LNE_REAUTH : LNE_ERRID);
    }
}

int register_on_interval_too_brief(alias *a, osip_message_t *response) {
    if (!a || !response) return 0;
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(response, "min-expires", 0, &h) < 0 || !h)
        (void)osip_message_get_expires(response, 0, &h);
    const int value = h ? parse_expires_value(h->hvalue) : -1;
    // Only a longer interval can help; anything else would ask again at
    // once for ever. The end of the transaction then retries in 5 s.
    if (value <= 0 || value <= a->current_expires) {
        LOG("423 without a usable interval (%s), asked %d", h && h->hvalue ? h->hvalue : "none",
            a->current_expires);
        return 0;
    }
    a->expires = value;
    a->current_expires = value;
    a->min_expires = value;
    rearm(timers_for(a), alias_register_timer, a, 0);
    return 1;
}

void register_on_conflict(alias *a) {
    if (!a) return;
    if (gi_ignore_reg_409) {
        const int basis = a->expires > 0 ? a->expires : REGISTER_FALLBACK_EXPIRES;
        rearm(timers_for(a), alias_register_timer, a,
              std::max(REGISTER_MIN_REFRESH_MS, delay_ms(basis, 500)));
    } else {
        notice_group(group_of(a), "LOGOUT");
    }
}

int register_on_redirect(alias *a, contact *c, osip_message_t *response) {
    if (!a || !c || !response) return -1;
    osip_contact_t *target = nullptr;
    if (osip_message_get_contact(response, 0, &target) < 0 || !target || !target->url) return -1;
    char *text = nullptr;
    if (osip_uri_to_str(target->url, &text) != 0 || !text) return -1;
    osip_text_ptr uri(text);
    if (c->register_redirects.size() >= REGISTER_MAX_REDIRECTS) {
        LOG("%s: %zu redirects already, %s not followed", c->dial_digits.c_str(),
            c->register_redirects.size(), uri.get());
        return -1;
    }
    for (const std::string &seen : c->register_redirects) {
        if (seen == uri.get()) {
            LOG("%s: redirect loop, %s followed already", c->dial_digits.c_str(), uri.get());
            return -1;
        }
    }
    c->register_redirects.emplace_back(uri.get());
    return alias_register_send(a, uri.get(), c);
}

void register_on_end(alias *a, contact *c, int last_status, const osip_message_t *request) {
    if (!a) return;
    group *g = group_of(a);
    ktimer *t = timers_for(a);
    const char *server = a->server.c_str();
    if (superseded(a, request)) {
        // A later contact of a logout that has already ended (retrying it
        // would register it again), or a REGISTER that a later command
        // replaced: the later one's REGISTER decides.
        clear_contact_transaction(c);
        return;
    }
    if (a->reg_state != ALIAS_UNREGISTERING && last_status != 0 && last_status != 401 &&
        last_status != 407) {
        // A final answer that nothing took: try this contact again soon.
        if (c) rearm(t, contact_register_timer, c, REGISTER_REFUSED_RETRY_MS);
        LOG("%s register timedout", server);
        clear_contact_transaction(c);
        a->reg_state = ALIAS_UNREGISTERED;
        return;
    }
    if (a->reg_state == ALIAS_UNREGISTERING) {
        LOG("%s unregister timedout", server);
        if (t) ktimer_reset(t, alias_register_timer, a);
        cancel_contact_timers(a, t);
        notice_group(g, "LOGOUT");
        clear_contact_transaction(c);
        a->reg_state = ALIAS_UNREGISTERED;
        return;
    }

    const int retry = gi_register_retry_interval >= 1 ? gi_register_retry_interval : 10;
    rearm(t, alias_register_timer, a, delay_ms(retry, 1000));
    if (backup_switching()) {
        LOG("register failed.  login to backup server");
        alias *b = successor_of(g, a);
        if (!b) {
            post_group(g, disconnect_event());
        } else if (b->reg_state == ALIAS_UNREGISTERED) {
            b->current_expires = b->expires;
            rearm(t, alias_register_timer, b, 0);
        }
    } else {
        if (gi_mul_svr || gi_mul_num) {
            notice_group(g, strf("RSIP%d", gi_mul_num && c ? c->index + 2 : a->id));
            a->reg_state = ALIAS_UNREGISTERED;
        }
        int registered = 0;
        if (g) (void)klist_do(&g->aliases, &registered, alias_registered_count);
        if (registered == 0) post_group(g, disconnect_event());
    }
    LOG("%s register timedout", server);
    clear_contact_transaction(c);
    a->reg_state = ALIAS_UNREGISTERED;
}

// --- Message-summary subscription ----------------------------------------

int alias_subscriber(alias *a, ktimer *timers) {
    if (!a || !timers) {
        LOG("critical:parameter is NULL!");
        return -1;
    }
    rearm(timers, alias_subscriber_timer, a, 2000);
    return 0;
}

int alias_subscriber_timer(void *alias_arg) {
    auto *a = static_cast<alias *>(alias_arg);
    if (!a) {
        LOG("critical:parameter is NULL!");
        return 0;
    }
    if (a->reg_state != ALIAS_REGISTERED) {
        LOG("Alias not registered! state=%d", a->reg_state);
        rearm(timers_for(a), alias_subscriber_timer, a, 5000);
        return 0;
    }
    osip_message_t *built = nullptr;
    if (build_subscribe_msg(&built, a, "message-summary") != 0 || !built) {
        LOG("build subcriber message error!");
        return 0;
    }
    osip_transaction_t *tr = alias_start_nict(a, osip_message_ptr(built));
    if (tr) a->subscribe_transaction = tr;
    return 0;
}

void subscribe_store_tag(alias *a, osip_message_t *response) {
    if (!a || !response || !response->to) return;
    osip_generic_param_t *tag = nullptr;
    if (osip_to_get_tag(response->to, &tag) == 0 && tag && tag->gvalue)
        a->subscribe_tag = tag->gvalue;
}

void subscribe_on_success(alias *a, osip_message_t *response) {
    if (!a) return;
    int granted = get_expires_in_response(phone_of(a), response, a->subscribe_expires);
    if (granted >= 0) a->subscribe_expires = granted;
    subscribe_store_tag(a, response);
    a->subscribe_failures = 0;
    a->subscribe_transaction = nullptr;
    const int basis = a->subscribe_expires > 0 ? a->subscribe_expires : SUBSCRIBE_FALLBACK_EXPIRES;
    rearm(timers_for(a), alias_subscriber_timer, a, delay_ms(basis, 500));
}

void subscribe_on_end(alias *a, int last_status) {
    if (!a) return;
    ktimer *t = timers_for(a);
    if (t) ktimer_reset(t, alias_subscriber_timer, a);
    a->subscribe_transaction = nullptr;
    if (last_status == 200) {
        a->subscribe_failures = 0;
        const int basis =
            a->subscribe_expires > 0 ? a->subscribe_expires : SUBSCRIBE_FALLBACK_EXPIRES;
        rearm(t, alias_subscriber_timer, a, delay_ms(basis, 500));
        return;
    }
    if (last_status == 403 || last_status == 405) {
        // The server does not offer the subscription: stop asking.
        a->subscribe_failures = 0;
        return;
    }
    if (a->subscribe_failures < SUBSCRIBE_MAX_FAILURES) ++a->subscribe_failures;
    const int delay = a->subscribe_failures < SUBSCRIBE_MAX_FAILURES ? a->subscribe_failures * 10000
                                                                     : SUBSCRIBE_GIVE_UP_DELAY;
    LOG("l_timeout=%d", delay);
    rearm(t, alias_subscriber_timer, a, delay);
}

// --- OPTIONS keepalive ---------------------------------------------------

int alias_options_send(alias *a, contact *c) {
    osip_message_t *built = nullptr;
    if (build_options_msg(&built, a, c) != 0 || !built) {
        LOG("build options message error!");
        return -1;
    }
    return alias_start_nict(a, osip_message_ptr(built)) ? 0 : -1;
}

int alias_options_timer(void *alias_arg) {
    auto *a = static_cast<alias *>(alias_arg);
    if (!a) {
        LOG("critical:parameter is null!");
        return 0;
    }
    ktimer *t = timers_for(a);
    if (t) ktimer_reset(t, alias_options_timer, a);
    if (a->reg_state != ALIAS_REGISTERED) {
        LOG("Alias not registered! state=%d", a->reg_state);
        rearm(t, alias_options_timer, a, 5000);
        return 0;
    }
    for (klist_node *n = a->contacts.head; n; n = n->next)
        (void)alias_options_send(a, static_cast<contact *>(n->item));
    rearm(t, alias_options_timer, a, 90000);
    return 0;
}

// --- UI requests ---------------------------------------------------------

namespace {

// The identity a UI request goes out with: "#<d>" before the target picks
// an account (gi_mul_svr) or a number (gi_mul_num); target is what follows.
alias *ui_request_identity(line *l, std::string &target, contact **c) {
    *c = nullptr;
    auto *g = static_cast<group *>(obj_find_parent(l, "group"));
    if (!g) return nullptr;
    if (target.size() >= 2 && target[0] == '#' && target[1] >= '0' && target[1] <= '9') {
        const int d = target[1] - '0';
        target.erase(0, 2);
        if (gi_mul_svr) return get_alias_by_id(g, d - 1);
        if (gi_mul_num) {
            auto *a = static_cast<alias *>(klist_first(&g->aliases));
            int index = d - 1;
            if (a) *c = alias_get_contact_by_id(a, &index);
            return a;
        }
    }
    return get_registered_alias(g);
}

// Whether the stack still waits for a final answer to tr.
bool waiting_for_answer(const osip_transaction_t *tr) {
    return tr && tr->state != NICT_COMPLETED && tr->state != NICT_TERMINATED;
}

// A free slot of the line's UI requests (one whose request was answered is
// free too), or NULL when LINE_MAX_UI_REQUESTS are waiting.
osip_transaction **free_ui_request_slot(line *l) {
    for (osip_transaction *&slot : l->ui_requests)
        if (!waiting_for_answer(slot)) return &slot;
    return nullptr;
}

// Sends a UI request of a line and keeps its transaction in the line's slot.
int send_ui_request(alias *a, osip_message_t *built, osip_transaction **slot) {
    osip_transaction_t *tr = alias_start_nict(a, osip_message_ptr(built));
    if (!tr) return -1;
    *slot = tr;
    return 0;
}

} // namespace

void ui_request_ended(phone *p, osip_transaction_t *tr) {
    if (!p || !tr) return;
    for (klist_node *gn = p->groups.head; gn; gn = gn->next)
        for (klist_node *ln = static_cast<group *>(gn->item)->lines.head; ln; ln = ln->next)
            for (osip_transaction *&slot : static_cast<line *>(ln->item)->ui_requests)
                if (slot == tr) slot = nullptr;
}

int alias_message(line *l, const char *text) {
    if (!l || !text) return -1;
    const char *newline = std::strchr(text, '\n');
    if (!newline) {
        LOG("MSG without a line feed after its target, dropped");
        return -1;
    }
    std::string target(text, static_cast<size_t>(newline - text));
    osip_transaction **slot = free_ui_request_slot(l);
    if (!slot) {
        LOG("line %d: %d messages wait for an answer, MESSAGE to %s refused", l->id,
            LINE_MAX_UI_REQUESTS, target.c_str());
        return -1;
    }
    if (!line_pace_take(l, "MESSAGE")) return -1;
    contact *c = nullptr;
    alias *a = ui_request_identity(l, target, &c);
    if (!a) {
        LOG("no account for a MESSAGE from line %d", l->id);
        return -1;
    }
    osip_message_t *built = nullptr;
    if (build_message_msg(&built, a, c, target.c_str(), newline + 1) != 0 || !built) {
        LOG("build message message error!");
        return -1;
    }
    return send_ui_request(a, built, slot);
}

int alias_notify(line *l, const char *text) {
    if (!l || !text) return -1;
    const char *space = std::strchr(text, ' ');
    if (!space) {
        LOG("NTF without a message identifier, dropped");
        return -1;
    }
    std::string target(text, static_cast<size_t>(space - text));
    osip_transaction **slot = free_ui_request_slot(l);
    if (!slot) {
        LOG("line %d: %d messages wait for an answer, NOTIFY to %s refused", l->id,
            LINE_MAX_UI_REQUESTS, target.c_str());
        return -1;
    }
    if (!line_pace_take(l, "NOTIFY")) return -1;
    contact *c = nullptr;
    alias *a = ui_request_identity(l, target, &c);
    if (!a) {
        LOG("no account for a NOTIFY from line %d", l->id);
        return -1;
    }
    // Sized by the identifier: an identifier of any length fits.
    const std::string body = strf("Messages-Read: yes\r\nMessage-ID: %s", space + 1);
    osip_message_t *built = nullptr;
    if (build_notify_msg2(&built, a, c, target.c_str(), "message-status",
                          "application/simple-message-status", body.c_str()) != 0 ||
        !built) {
        LOG("build message message error!");
        return -1;
    }
    return send_ui_request(a, built, slot);
}
