#include "model/config.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <vector>

#include "model/alias.h"
#include "model/config_keys.h"
#include "model/contact.h"
#include "model/group.h"
#include "model/line.h"
#include "model/ops.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "runtime/syscfg.h"

namespace {

// Why the configuration could not be built, for the start-up failure line.
std::string g_config_failure = "the configuration cannot be built";

// Formats the reason into a fixed buffer, so a text over 255 characters is cut. If formatting
// fails, the earlier reason stays. The constant -1 lets callers fail in a single return statement.
__attribute__((format(printf, 1, 2))) int config_failed(const char *fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n >= 0) g_config_failure = text;
    return -1;
}

// Logs why the configuration cannot be built and keeps it; -1.
#define CONFIG_FAIL(...) (LOG(__VA_ARGS__), config_failed(__VA_ARGS__))

constexpr const char *DEFAULT_MG_PATTERN = "/tmp/mg%d";
constexpr const char *DEFAULT_UI_PATTERN = "/tmp/.ippui%d";
constexpr const char *DEFAULT_UI_CLI_PATTERN = "/tmp/.ippui_cli%d";
constexpr const char *LOOPBACK_ADDRESS = "127.0.0.1";
constexpr int DEFAULT_LOCAL_PORT = 5060;
constexpr int DEFAULT_EXPIRES = 300;
constexpr int DEFAULT_SUBSCRIBE_EXPIRES = 3600;
constexpr int CONTACT_PROFILES = 18;  // SIP_CONTACT0_ .. SIP_CONTACT17_
// Upper bound for SIP_GROUP_NUM, checked before the vector of groups is reserved and filled.
constexpr int CONFIG_MAX_GROUPS = 64; // far beyond any device's ports
// Indexed by identity set: set 0 has no suffix and set 1 has "_2", so the second login of profile
// 3 is read from SIP_CONTACT3_LOGIN_2.
constexpr const char *IDENTITY_SUFFIXES[] = {"", "_2", "_3", "_4"};

// Owners for objects that are not yet handed to their parent's list.
struct group_deleter {
    // The objects come from the _create functions, so they must go back through their _destroy
    // functions; a plain delete would skip the lists and timers they hold.
    void operator()(group *g) const { group_destroy(g); }
};
struct alias_deleter {
    void operator()(alias *a) const { alias_destroy(a); }
};
struct line_deleter {
    void operator()(line *l) const { line_destroy(l); }
};
struct contact_deleter {
    void operator()(contact *c) const { contact_destroy(c); }
};
using group_owner = std::unique_ptr<group, group_deleter>;
using alias_owner = std::unique_ptr<alias, alias_deleter>;
using line_owner = std::unique_ptr<line, line_deleter>;
using contact_owner = std::unique_ptr<contact, contact_deleter>;

bool is_set(const char *v) {
    return v && *v;
}

std::string or_empty(const char *v) {
    return v ? std::string(v) : std::string();
}

// A configuration key name formatted into a bounded buffer.
struct key_name {
    char text[96];
};

// Returns a pointer into k, so the name lasts only as long as k and until the next keyf on it. A
// name over 95 characters is cut, and a formatting error gives an empty name.
__attribute__((format(printf, 2, 3))) const char *keyf(key_name &k, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(k.text, sizeof k.text, fmt, ap);
    va_end(ap);
    if (n < 0) k.text[0] = '\0';
    return k.text;
}

// The path of line k from a pattern: the first "%d" becomes the number and
// everything else is taken as written, so a pattern from the command line
// can never act as a printf format.
std::string pattern_path(const char *pattern, int k) {
    std::string path(pattern);
    // "/tmp/mg%d" with k = 2 becomes "/tmp/mg2". A pattern without "%d" comes back unchanged for
    // every k, which is why cmd_probe_lines must stop after one round in that case.
    size_t at = path.find("%d");
    if (at != std::string::npos) path.replace(at, 2, std::to_string(k));
    return path;
}

bool is_socket(const std::string &path) {
    struct stat st {};
    // stat follows symbolic links, so a link that leads to a socket counts as one. Nothing is
    // connected, so a stale socket file counts too.
    return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// What probing found at a path, in words.
const char *path_state(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "missing";
    return S_ISSOCK(st.st_mode) ? "found" : "not a socket";
}

// server up to its first ':' (the whole text when there is none).
std::string host_part(const std::string &server) {
    // Without a colon, find gives npos and substr then takes the whole text; "pbx:5070" gives
    // "pbx".
    return server.substr(0, server.find(':'));
}

// The device address for peer-to-peer mode.
std::string own_address() {
    // Reads the system configuration directly and not through getcfg, so the address is looked up
    // there whatever source gi_syscfg_type selects.
    const char *ip = getsyscfg("@eth0_ip");
    return is_set(ip) ? std::string(ip) : std::string(LOOPBACK_ADDRESS);
}

// A decimal port in 1..65535, or -1.
int parse_port(const char *text) {
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise make a good port fail.
    errno = 0;
    long v = strtol(text, &end, 10);
    // The whole text must be a number: "5060x" fails because end stops at the x, an empty text
    // because end has not moved, and "70000" because of the range.
    if (errno || end == text || *end != '\0' || v < 1 || v > 65535) return -1;
    return static_cast<int>(v);
}

// Registrar, proxy and domain fill each other in.
void fill_in_servers(phone *p) {
    // The order matters, since the domain is taken from a server that may just have been copied
    // from the proxy. With only the proxy "pbx:5070" given, the server becomes "pbx:5070" and the
    // domain "pbx". Values already set are left alone.
    if (!p->server && p->proxy) p->server = p->proxy;
    if (!p->proxy && p->server) p->proxy = p->server;
    if (!p->domain && p->server) p->domain = host_part(*p->server);
}

// With per-account codecs the alias gets its own list; without one it falls
// back on the line's.
void give_alias_codecs(alias *a) {
    // A failure here is only logged and the account is still used. The id must be set before this
    // call, because the log line names it.
    if (gi_alias_codec && upcalls().alias_media_init(a) < 0)
        LOG("alias %d codec list init error!", a->id);
}

// The one identity of peer-to-peer mode. NULL when memory runs out.
contact *p2p_contact(alias *a, const std::string &address) {
    // The contact is returned unowned and not yet in the alias's list; the caller must wrap it and
    // push it.
    contact *c = contact_create(a);
    if (!c) return nullptr;
    c->dial_digits = address;
    c->display_name = "P2P";
    c->index = 0;
    return c;
}

int set_local_port(phone *p, const char *value) {
    // An absent value keeps 5060, but a value that is present and bad fails the whole
    // configuration instead of falling back.
    p->local_port = DEFAULT_LOCAL_PORT;
    if (!is_set(value)) return 0;
    int port = parse_port(value);
    if (port < 0) {
        return CONFIG_FAIL("bad local port " LOG_RED "%s" LOG_END, value);
    }
    p->local_port = port;
    return 0;
}

// --- command line -------------------------------------------------------

int cmd_phone_settings(phone *p, const cmd_config *cfg) {
    if (is_set(cfg->agent)) {
        p->user_agent = cfg->agent;
        // The agent text is stored first and then changed in place, so the option string itself
        // stays as given.
        agent_toupper(*p->user_agent);
    }
    if (is_set(cfg->server)) p->server = cfg->server;
    if (is_set(cfg->proxy)) p->proxy = cfg->proxy;
    if (is_set(cfg->domain)) p->domain = cfg->domain;
    if (is_set(cfg->stun_server)) {
        p->stun_server = cfg->stun_server;
        gi_is_stun = 1;
    } else {
        p->stun_server.reset();
    }
    if (is_set(cfg->portfwd)) {
        p->contact_host = cfg->portfwd;
        p->portfwd_enabled = 1;
    } else {
        p->contact_host.reset();
        p->portfwd_enabled = 0;
    }
    if (set_local_port(p, cfg->local_port) < 0) return -1;
    // Looked at only after all the server options are read: either a server or a proxy is enough,
    // because fill_in_servers derives the other. With neither, only peer-to-peer mode can go on,
    // using the device's own address as server.
    if (!p->server && !p->proxy) {
        if (!gi_p2p) {
            return CONFIG_FAIL("server not set!");
        }
        p->server = own_address();
        gi_p2p = 2;
        gi_no_keepalive = 1;
    }
    // Runs after the peer-to-peer fallback so that the proxy and the domain also take the device
    // address.
    fill_in_servers(p);
    if (is_set(cfg->outbound_proxy)) p->outbound_proxy = cfg->outbound_proxy;
    if (is_set(cfg->mwi)) p->mwi = atoi(cfg->mwi);
    return 0;
}

// The console line of "no-ui".
int cmd_console_line(group *g, const cmd_config *cfg) {
    line_owner l(line_create(g));
    if (!l) {
        return CONFIG_FAIL("line create error!");
    }
    if (cfg->ui_address) l->ui_address = cfg->ui_address;
    // The console is the only line in this mode, so its path always uses number 0.
    l->ui_bind_path = pattern_path(DEFAULT_UI_CLI_PATTERN, 0);
    if (!is_set(cfg->mg_address)) {
        return CONFIG_FAIL("no mg error!");
    }
    // An early return above destroys the line through its owner; from the successful push on, the
    // group is responsible for it.
    l->mg_address = cfg->mg_address;
    if (klist_push(&g->lines, l.get()) < 0) {
        return CONFIG_FAIL("insert line error");
    }
    (void)l.release(); // the group owns it now
    return 0;
}

// One line per media-gateway/UI socket pair found; ends the process when
// there is none.
int cmd_probe_lines(group *g, const cmd_config *cfg) {
    const char *mg_pattern = is_set(cfg->mg_address) ? cfg->mg_address : DEFAULT_MG_PATTERN;
    const char *ui_pattern = is_set(cfg->ui_address) ? cfg->ui_address : DEFAULT_UI_PATTERN;
    // A given value without "%d" names one socket only.
    bool one_only = (is_set(cfg->mg_address) && !strstr(cfg->mg_address, "%d")) ||
                    (is_set(cfg->ui_address) && !strstr(cfg->ui_address, "%d"));
    int created = 0;
    for (int k = 0;; ++k) {
        // Round 0 always runs, even for fixed paths. A second round with a fixed path would find
        // the same socket again and never end.
        if (k > 0 && one_only) break;
        std::string mg_path = pattern_path(mg_pattern, k);
        // The search stops at the first gap. With mg0, mg1 and mg3 present and UI sockets for
        // each, only the lines for 0 and 1 are made.
        if (!is_socket(mg_path)) break;
        std::string ui_path = pattern_path(ui_pattern, k);
        if (!is_socket(ui_path)) break;
        line_owner l(line_create(g));
        if (!l) {
            LOG("line create error!");
            break;
        }
        l->id = k + 1;
        l->ui_address = ui_path;
        l->ui_bind_path = pattern_path(DEFAULT_UI_CLI_PATTERN, k);
        l->mg_address = mg_path;
        // Only the first two lines can have T.38, and only when gi_t38 is on. Line ids start at 1
        // while k starts at 0, so these are ids 1 and 2.
        l->t38_enabled = k < 2 ? gi_t38 : 0;
        if (klist_push(&g->lines, l.get()) < 0) {
            // Ends the search but keeps the lines made so far; the function fails only when there
            // are none at all.
            LOG("insert line error");
            break;
        }
        (void)l.release(); // the group owns it now
        ++created;
    }
    if (created == 0) {
        LOG("line create error, no line created!");
        const std::string mg0 = pattern_path(mg_pattern, 0), ui0 = pattern_path(ui_pattern, 0);
        LOG("probed for line 0: media process socket %s (%s), UI process socket %s (%s); start "
            "them before the daemon",
            mg0.c_str(), path_state(mg0), ui0.c_str(), path_state(ui0));
        exit(-1);
    }
    return 0;
}

int cmd_account(phone *p, group *g, const cmd_config *cfg) {
    alias_owner a(alias_create(g));
    if (!a) {
        return CONFIG_FAIL("alias create error");
    }
    a->id = 0;
    give_alias_codecs(a.get());
    // The slot number becomes the contact's index, so empty slots leave gaps: with digits only in
    // slot 2, the single contact has index 2 and is also the primary one.
    for (int i = 0; i < 4; ++i) {
        if (!is_set(cfg->dial_digits[i])) continue;
        contact_owner c(contact_create(a.get()));
        if (!c) {
            return CONFIG_FAIL("contact create error");
        }
        c->dial_digits = cfg->dial_digits[i];
        c->display_name = or_empty(cfg->display_names[i]);
        c->login = or_empty(cfg->login_names[i]);
        c->password = secret(or_empty(cfg->passwords[i]));
        c->index = i;
        // On failure the contact's owner is destroyed before the alias's owner, since locals go in
        // reverse order.
        if (klist_push_back(&a->contacts, c.get()) < 0) {
            return CONFIG_FAIL("insert contact error");
        }
        if (!a->primary_contact) a->primary_contact = c.get();
        (void)c.release(); // the alias owns it now
    }
    if (a->contacts.count == 0) {
        if (!gi_p2p) {
            return CONFIG_FAIL("no dial digits!");
        }
        // No identity was given, so the device address serves as the number. The contact is pushed
        // before release, so a failed push still frees it.
        contact_owner c(p2p_contact(a.get(), own_address()));
        if (!c || klist_push_back(&a->contacts, c.get()) < 0) {
            return CONFIG_FAIL("contact create error");
        }
        a->primary_contact = c.release(); // the alias owns it now
    }
    a->call_waiting = gi_is_waiting;
    a->forward_number = or_empty(cfg->forward_number);
    a->forward_type = is_set(cfg->forward_type) ? atoi(cfg->forward_type) : 0;
    // Unlike the subscription time below, an explicit 0 is kept here, and atoi also turns a text
    // that is no number into 0.
    a->expires = is_set(cfg->register_expires) ? atoi(cfg->register_expires) : DEFAULT_EXPIRES;
    a->subscribe_expires = is_set(cfg->subscribe_expires) ? atoi(cfg->subscribe_expires) : 0;
    // 0 stands for unset, so an absent, zero or unreadable value gives 3600 seconds.
    if (a->subscribe_expires == 0) a->subscribe_expires = DEFAULT_SUBSCRIBE_EXPIRES;
    if (is_set(cfg->outbound_proxy))
        a->outbound_proxy = cfg->outbound_proxy;
    else
        a->outbound_proxy.reset();
    // These are copies, so a later change to the phone does not reach the account.
    // cmd_phone_settings must have run before this point.
    a->server = p->server.value_or("");
    a->proxy = p->proxy.value_or("");
    a->domain = p->domain.value_or("");
    if (klist_push_back(&g->aliases, a.get()) < 0) {
        return CONFIG_FAIL("insert alias error");
    }
    (void)a.release(); // the group owns it now
    return 0;
}

// --- configuration keys ---------------------------------------------------

// The number of key (a row of model/config_keys.h) as read under name;
// fallback, with a log line, when it is not a number in the key's range.
int key_number(const char *key, const char *name, const char *text, int fallback) {
    // The row supplies the permitted range. When no row has this key, the fallback is returned
    // without reading the text.
    const config_key *k = config_key_named(key);
    int value = fallback;
    if (k) (void)config_number(*k, name, text, fallback, &value);
    return value;
}
// For keys without a number in their name, where the row and the name in the log are the same.
int key_number(const char *key, const char *text, int fallback) {
    return key_number(key, key, text, fallback);
}

// The number of "SIP_CONTACT<j>_<field>", as key_number.
int profile_number(int j, const char *field, const char *text, int fallback) {
    key_name row, name;
    // Two names are built: the row keeps a literal "%d" because "%%" prints one percent sign,
    // while the other carries the real number. For j = 3 and "EXPIRED" these are
    // "SIP_CONTACT%d_EXPIRED" to find the range and "SIP_CONTACT3_EXPIRED" for the log.
    return key_number(keyf(row, "SIP_CONTACT%%d_%s", field),
                      keyf(name, "SIP_CONTACT%d_%s", j, field), text, fallback);
}

void key_phone_settings(phone *p) {
    if (const char *v = getcfg("SIP_REGISTRAR"); is_set(v)) p->server = v;
    if (const char *v = getcfg("SIP_PROXY"); is_set(v)) p->proxy = v;
    if (const char *v = getcfg("SIP_HOME_DOMAIN"); is_set(v)) p->domain = v;
    const char *inband = getcfg("INBAND_DTMF");
    if (!inband || strcmp(inband, "1") != 0) {
        if (const char *v = getcfg("SIP_OUTBAND_DTMF_TYPE"))
            gi_outband_dtmf_type = key_number("SIP_OUTBAND_DTMF_TYPE", v, gi_outband_dtmf_type);
    }
    if (const char *v = getcfg("DTMF_PAYLOAD_TYPE"); is_set(v))
        gi_dtmf_pt = key_number("DTMF_PAYLOAD_TYPE", v, 96);
    if (const char *v = getcfg("SIP_MWI"); is_set(v)) p->mwi = key_number("SIP_MWI", v, 0);
    if (const char *v = getcfg("POUND_KEY_AS_DIGIT"))
        gi_pound_key_as_digit = key_number("POUND_KEY_AS_DIGIT", v, gi_pound_key_as_digit);
    if (const char *v = getcfg("SIP_P2P_ENABLE"); v && strcmp(v, "1") == 0) gi_p2p = 1;
    if (const char *v = getcfg("SIP_TRUSTED_ONLY"); v && strcmp(v, "1") == 0) gi_trusted_only = 1;
    if (const char *v = getcfg("SIP_STATUS_FILE"); is_set(v)) gs_status_file = v;
    if (const char *v = getcfg("SIP_VIRTUAL_RB_TONE"); v && strcmp(v, "1") == 0)
        gi_virtual_rb_tone = 1;
    if (gi_user_agent) {
        if (const char *v = getcfg("VENID")) {
            p->user_agent = v;
            agent_toupper(*p->user_agent);
            LOG("user agent: %s", p->user_agent->c_str());
        }
    }
    if (const char *v = getcfg("SIP_STUN_SERVER"); is_set(v)) {
        p->stun_server = v;
        gi_is_stun = 1;
        const char *nat = getcfg("SIP_NAT_TRAVERSAL");
        if (is_set(nat) && strcmp(nat, "STUN") != 0) {
            gi_is_stun = 0;
            p->stun_server.reset();
        }
    }
    fill_in_servers(p);
    if (const char *v = getcfg("SIP_PORTFWD_GW"); is_set(v)) {
        p->contact_host = v;
        p->portfwd_enabled = 1;
    } else {
        p->contact_host.reset();
        p->portfwd_enabled = 0;
    }
}

// Lines of the SIP_LINE%d keys; the list ends at the first index whose group
// is not one of the n groups.
void key_lines(const std::vector<group_owner> &groups) {
    const int n = static_cast<int>(groups.size());
    for (int k = 0;; ++k) {
        key_name key;
        const char *gv = getcfg(keyf(key, "SIP_LINE%d_GROUP", k));
        int g = is_set(gv) ? key_number("SIP_LINE%d_GROUP", key.text, gv, k) : k;
        if (g < 0 || g >= n) break;
        line_owner l(line_create(groups[g].get()));
        if (!l) {
            LOG("line create error!");
            break;
        }
        l->id = k + 1;
        l->t38_enabled = k < 2 ? gi_t38 : 0;
        const char *v = getcfg(keyf(key, "SIP_LINE%d_MG", k));
        l->mg_address = is_set(v) ? std::string(v) : pattern_path(DEFAULT_MG_PATTERN, k);
        v = getcfg(keyf(key, "SIP_LINE%d_UI", k));
        l->ui_address = is_set(v) ? std::string(v) : pattern_path(DEFAULT_UI_PATTERN, k);
        v = getcfg(keyf(key, "SIP_LINE%d_UI_CLI", k));
        l->ui_bind_path = is_set(v) ? std::string(v) : pattern_path(DEFAULT_UI_CLI_PATTERN, k);
        LOG("line ui cli%d:%s", k, l->ui_bind_path.c_str());
        // Failures in this function are not reported to the caller. Lines already pushed stay, and
        // a group left with no line is dropped later by phone_set_config_from_syscfg.
        if (klist_push_back(&groups[g]->lines, l.get()) < 0) {
            LOG("insert line error");
            break;
        }
        (void)l.release(); // the group owns it now
    }
}

// The value of "SIP_CONTACT<j>_<field><suffix>".
const char *profile_key(int j, const char *field, const char *suffix = "") {
    key_name key;
    return getcfg(keyf(key, "SIP_CONTACT%d_%s%s", j, field, suffix));
}

// The identity sets of profile j. 1 when at least one counted, 0 when none,
// -1 when the configuration must end.
int key_identities(alias *a, int j) {
    // One contact is always kept ready. A set without digits leaves it untouched for the next set,
    // and the one still unused at the end is freed by its owner.
    contact_owner c(contact_create(a));
    if (!c) {
        return CONFIG_FAIL("contact create error");
    }
    for (int set = 0; set < 4; ++set) {
        const char *suffix = IDENTITY_SUFFIXES[set];
        const char *digits = profile_key(j, "DIAL_DIGITS", suffix);
        if (!is_set(digits)) continue;
        c->dial_digits = digits;
        c->display_name = or_empty(profile_key(j, "DISPLAY_NAME", suffix));
        c->login = or_empty(profile_key(j, "LOGIN", suffix));
        c->password = secret(or_empty(profile_key(j, "PASSWD", suffix)));
        // The index is the set number, not a running count, so it stays the same when an earlier
        // set is empty.
        c->index = set;
        if (klist_push_back(&a->contacts, c.get()) < 0) {
            return CONFIG_FAIL("insert alias error");
        }
        if (!a->primary_contact) a->primary_contact = c.get();
        (void)c.release(); // the alias owns it now
        // Comes after release on purpose: reset destroys whatever the owner still holds, which
        // would be the contact just put in the list.
        c.reset(contact_create(a));
        if (!c) {
            return CONFIG_FAIL("contact create error");
        }
    }
    return a->contacts.count > 0 ? 1 : 0;
}

// Profile j into its group. 1 when added, 0 when skipped or dropped, -1 when
// the configuration must end.
int key_profile(phone *p, const std::vector<group_owner> &groups, int j) {
    const int n = static_cast<int>(groups.size());
    const char *gv = profile_key(j, "GROUP");
    if (!is_set(gv)) return 0;
    key_name name;
    // The fallback -1 lies outside the valid groups, so a group that is not a number makes the
    // profile be skipped below.
    int b = key_number("SIP_CONTACT%d_GROUP", keyf(name, "SIP_CONTACT%d_GROUP", j), gv, -1);
    if (b < 0 || b >= n) return 0;
    if (const char *d = profile_key(j, "DISABLE"); d && strcmp(d, "1") == 0) return 0;

    group *g = groups[b].get();
    alias_owner a(alias_create(g));
    if (!a) {
        return CONFIG_FAIL("alias create error");
    }
    int counted = key_identities(a.get(), j);
    if (counted < 0) return -1;
    // Every return before the push frees the alias with the contacts it has gained, so a dropped
    // profile leaves nothing in the group.
    if (counted == 0) {
        LOG("no dial digit error!");
        return 0;
    }
    a->server = or_empty(profile_key(j, "SERVER"));
    a->proxy = or_empty(profile_key(j, "PROXY"));
    // Each fills in for the other within the profile first. The phone-wide pair is used only when
    // both are empty, so a profile with just a proxy never mixes in the phone's server.
    if (a->server.empty()) a->server = a->proxy;
    if (a->proxy.empty()) a->proxy = a->server;
    if (a->server.empty()) {
        if (!p->proxy || !p->server) {
            LOG("alias proxy or server not  set ");
            return 0;
        }
        a->proxy = *p->proxy;
        a->server = *p->server;
    }
    a->outbound_proxy = or_empty(profile_key(j, "OUTBOUND_PROXY"));
    const char *domain = profile_key(j, "HOME_DOMAIN");
    // Without its own domain key the profile takes the host of its server, even when that server
    // came from the phone, and not the phone-wide domain.
    a->domain = is_set(domain) ? std::string(domain) : host_part(a->server);
    const char *v = profile_key(j, "FORWARD_TYPE");
    a->forward_type = v ? profile_number(j, "FORWARD_TYPE", v, 0) : 0;
    a->forward_number = or_empty(profile_key(j, "FORWARD_NUMBER"));
    LOG("server:%s domain:%s proxy:%s", a->server.c_str(), a->domain.c_str(), a->proxy.c_str());
    v = profile_key(j, "EXPIRED");
    a->expires = is_set(v) ? profile_number(j, "EXPIRED", v, DEFAULT_EXPIRES) : DEFAULT_EXPIRES;
    v = profile_key(j, "SUBSCRIBE_EXPIRED");
    a->subscribe_expires = is_set(v) ? profile_number(j, "SUBSCRIBE_EXPIRED", v, 0) : 0;
    // As on the command line, 0 means the default of 3600 seconds.
    if (a->subscribe_expires == 0) a->subscribe_expires = DEFAULT_SUBSCRIBE_EXPIRES;
    v = profile_key(j, "CALL_WAIT");
    a->call_waiting = v ? profile_number(j, "CALL_WAIT", v, gi_is_waiting) : gi_is_waiting;
    // The id is the profile number, so skipped profiles leave gaps in the ids.
    a->id = j;
    give_alias_codecs(a.get());
    if (klist_push_back(&g->aliases, a.get()) < 0) {
        return CONFIG_FAIL("insert alias error");
    }
    (void)a.release(); // the group owns it now
    return 1;
}

// The fallback account of peer-to-peer mode, added when no profile was usable. Number, server,
// proxy and domain are all the device address, and the fields not set here keep the defaults of
// alias_create.
int key_p2p_alias(group *g) {
    alias_owner a(alias_create(g));
    if (!a) {
        return CONFIG_FAIL("alias create error");
    }
    std::string address = own_address();
    contact_owner c(p2p_contact(a.get(), address));
    if (!c || klist_push_back(&a->contacts, c.get()) < 0) {
        return CONFIG_FAIL("contact create error");
    }
    a->primary_contact = c.release(); // the alias owns it now
    a->server = address;
    a->proxy = address;
    a->domain = address;
    a->forward_number.clear();
    if (klist_push_back(&g->aliases, a.get()) < 0) {
        return CONFIG_FAIL("insert alias error");
    }
    (void)a.release(); // the group owns it now
    gi_no_keepalive = 0;
    gi_p2p = 2;
    return 0;
}

} // namespace

// Tells the user which command-line options have no effect because the settings come from keys. It
// changes nothing, and with gi_syscfg_type 0 there is nothing to tell.
void config_report_unused_options(const cmd_config *cfg) {
    if (!cfg || gi_syscfg_type == 0) return;
    // The options that phone_set_config reads and the keys that stand in
    // for them; the relay options are used with keys too.
    struct replaced {
        const char *option;
        const char *key;
        bool given;
    };
    // An option family counts as given when one of its four slots is filled.
    const auto any = [](const std::array<const char *, 4> &list) {
        for (const char *v : list)
            if (is_set(v)) return true;
        return false;
    };
    // Each row stores only whether the option was given, so the log shows the option and key names
    // but no value, which matters for the passwords.
    const replaced rows[] = {
        {"-s", "SIP_REGISTRAR", is_set(cfg->server)},
        {"--proxy", "SIP_PROXY", is_set(cfg->proxy)},
        {"--domain", "SIP_HOME_DOMAIN", is_set(cfg->domain)},
        {"-x", "SIP_STUN_SERVER", is_set(cfg->stun_server)},
        {"--portfwd", "SIP_PORTFWD_GW", is_set(cfg->portfwd)},
        {"--lport", "SIP_LOCAL_PORT", is_set(cfg->local_port)},
        {"--mwi", "SIP_MWI", is_set(cfg->mwi)},
        {"--ui", "SIP_LINE<k>_UI", is_set(cfg->ui_address)},
        {"--mg", "SIP_LINE<k>_MG", is_set(cfg->mg_address)},
        {"-u/--u1..--u4", "SIP_CONTACT<j>_DIAL_DIGITS", any(cfg->dial_digits)},
        {"-n/--n1..--n4", "SIP_CONTACT<j>_DISPLAY_NAME", any(cfg->display_names)},
        {"-l/--l1..--l4", "SIP_CONTACT<j>_LOGIN", any(cfg->login_names)},
        {"-p/--p1..--p4", "SIP_CONTACT<j>_PASSWD", any(cfg->passwords)},
        {"-f", "SIP_CONTACT<j>_FORWARD_NUMBER", is_set(cfg->forward_number)},
        {"-t", "SIP_CONTACT<j>_FORWARD_TYPE", is_set(cfg->forward_type)},
        {"-e", "SIP_CONTACT<j>_EXPIRED", is_set(cfg->register_expires)},
        {"--subscribe-expiry", "SIP_CONTACT<j>_SUBSCRIBE_EXPIRED", is_set(cfg->subscribe_expires)},
        {"--obdproxy", "SIP_CONTACT<j>_OUTBOUND_PROXY", is_set(cfg->outbound_proxy)},
    };
    const char *source = gi_syscfg_type == 2 ? "--syscfg" : "--envcfg";
    for (const replaced &r : rows)
        if (r.given)
            LOG("option %s is not used with %s: the key %s gives this setting", r.option, source,
                r.key);
}

// The pointer refers to the kept text and may become invalid when another failure replaces it.
// Before the first failure it gives the general text.
const char *config_failure() {
    return g_config_failure.c_str();
}

// The one switch between the key sources: 1 reads the environment and 2 the system configuration.
// With any other type each key looks unset, which callers must treat like an absent value.
const char *getcfg(const char *key) {
    if (!key) return nullptr;
    if (gi_syscfg_type == 1) return getenv(key);
    if (gi_syscfg_type == 2) return getsyscfg(key);
    return nullptr;
}

void agent_toupper(std::string &text) {
    // toupper is defined only for unsigned char values and EOF, so a plain char that is negative
    // must be converted first.
    for (char &ch : text)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
}

// Builds a single group with its lines and one account. The group reaches the phone's list only at
// the end, so a failure on the way destroys it and leaves that list unchanged.
int phone_set_config(phone *p, const cmd_config *cfg) {
    if (!p || !cfg) return -1;
    if (cmd_phone_settings(p, cfg) < 0) return -1;
    group_owner g(group_create(p));
    if (!g) {
        return CONFIG_FAIL("group create error!");
    }
    // Without a UI there is one console line; otherwise the sockets found decide how many lines
    // there are.
    int lines = gi_no_ui ? cmd_console_line(g.get(), cfg) : cmd_probe_lines(g.get(), cfg);
    if (lines < 0) return -1;
    if (cmd_account(p, g.get(), cfg) < 0) return -1;
    if (klist_push(&p->groups, g.get()) < 0) {
        return CONFIG_FAIL("push group error");
    }
    (void)g.release(); // the phone owns it now
    return 0;
}

int phone_set_config_from_syscfg(phone *p) {
    if (!p) return -1;
    // Must come first, as key_profile falls back on the phone's server and proxy and the
    // peer-to-peer switch is read here.
    key_phone_settings(p);
    const char *port = getcfg("SIP_LOCAL_PORT");
    if (set_local_port(p, port) < 0) return -1;
    const char *ip = getcfg("SIP_LOCAL_IP");
    LOG("SIP_LOCAL_IP:%s SIP_LOCAL_PORT:%d", ip ? ip : "", p->local_port);

    const char *num = getcfg("SIP_GROUP_NUM");
    if (!is_set(num)) {
        return CONFIG_FAIL("group num not set!");
    }
    int n = atoi(num);
    // atoi gives 0 for a text that is no number, so the lower bound refuses that as well. It also
    // ensures that groups[0] exists further down.
    if (n < 1 || n > CONFIG_MAX_GROUPS) {
        return CONFIG_FAIL("bad group num " LOG_RED "%s" LOG_END " (1 to %d)", num,
                           CONFIG_MAX_GROUPS);
    }
    // All groups stay owned by this vector while they are filled, so an early return destroys
    // every one not yet handed to the phone.
    std::vector<group_owner> groups;
    groups.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        groups.emplace_back(group_create(p));
        if (!groups.back()) {
            return CONFIG_FAIL("group create error!");
        }
    }
    key_lines(groups);

    bool any_alias = false;
    // Every profile number is tried, so unlike the lines, profiles may have gaps: a skipped
    // profile 0 does not hide profile 1.
    for (int j = 0; j < CONTACT_PROFILES; ++j) {
        int added = key_profile(p, groups, j);
        if (added < 0) return -1;
        if (added > 0) any_alias = true;
    }
    if (gi_p2p && !any_alias && key_p2p_alias(groups[0].get()) < 0) return -1;

    // A group without lines or without aliases has nothing to do.
    int kept = 0;
    // With three groups where the second has a line but no alias, the first and third go to the
    // phone, and the second stays with the vector and is destroyed at return.
    for (group_owner &g : groups) {
        if (g->lines.count == 0 || g->aliases.count == 0) continue;
        if (klist_push(&p->groups, g.get()) < 0) {
            return CONFIG_FAIL("push group error");
        }
        (void)g.release(); // the phone owns it now
        ++kept;
    }
    if (kept == 0) {
        return CONFIG_FAIL("no group with both a line and an alias!");
    }
    return 0;
}
