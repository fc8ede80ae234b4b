// The configuration check: the start's own configuration steps, their log
// lines shown as the report, then what they produced.
#include "app/check.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "app/app.h"
#include "app/cmdline.h"
#include "app/wiring.h"
#include "model/alias.h"
#include "model/config.h"
#include "model/config_keys.h"
#include "model/contact.h"
#include "model/group.h"
#include "model/line.h"
#include "model/settings.h"
#include "net/crypt/crypt.h"
#include "net/phone_addr.h"
#include "runtime/ksock.h"
#include "runtime/log.h"

extern char **environ;

namespace {

constexpr const char *DEFAULT_STORE = "/etc/fxsipd/syscfg.conf";
constexpr const char *MASK = "********";

// Problems found so far (the start's own warnings and the check's).
int g_problems = 0;

void out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

void problem(const std::string &text) {
    ++g_problems;
    out("problem: " + text);
}

// The start's log lines: each is shown; a warning about a value counts as a
// problem.
void report_sink(std::string_view line) {
    if (const size_t tab = line.find("\t\t"); tab != std::string_view::npos)
        line.remove_prefix(tab + 2);
    static constexpr std::string_view warnings[] = {
        "is out of range", "is not a number", "cannot read configuration store",
        "error",           "no line created", "is not used with",
        "cannot",
    };
    for (std::string_view w : warnings)
        if (line.find(w) != std::string_view::npos) {
            ++g_problems;
            out(std::string("problem: ") + std::string(line));
            return;
        }
    out(std::string("note: ") + std::string(line));
}

// Whether name is the key pattern's (a "%d" stands for a number; the
// identity keys of a profile also come with _2, _3 and _4).
bool matches(const char *pattern, std::string_view name) {
    size_t i = 0;
    for (const char *c = pattern; *c; ++c) {
        if (c[0] == '%' && c[1] == 'd') {
            const size_t from = i;
            while (i < name.size() && name[i] >= '0' && name[i] <= '9')
                ++i;
            if (i == from) return false;
            ++c;
            continue;
        }
        if (c[0] == '%') return true; // the rest is the key's own suffix
        if (i >= name.size() || name[i] != *c) return false;
        ++i;
    }
    if (i == name.size()) return true;
    const std::string_view rest = name.substr(i);
    return std::string_view(pattern).starts_with("SIP_CONTACT") &&
           (rest == "_2" || rest == "_3" || rest == "_4");
}

const config_key *key_of(std::string_view name) {
    for (const config_key &k : CONFIG_KEYS)
        if (matches(k.name, name)) return &k;
    return nullptr;
}

bool secret_name(std::string_view name, const config_key *k) {
    return (k && k->kind == key_kind::secret) || name.find("PASSWD") != std::string_view::npos ||
           name.find("PASSWORD") != std::string_view::npos ||
           name.find("KEY") != std::string_view::npos;
}

// One KEY=VALUE line of a source: shown with a secret masked, an unknown
// key reported.
void key_line(std::string_view text) {
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    const std::string_view name = text.substr(0, eq);
    const config_key *k = key_of(name);
    if (!k) {
        problem("unknown key " + std::string(name) + ": not read");
        return;
    }
    out("  " + std::string(name) + "=" +
        (secret_name(name, k) ? std::string(MASK) : std::string(text.substr(eq + 1))));
}

// The keys of the store, or of the environment (those a key names).
void keys_of_source() {
    if (gi_syscfg_type == 1) {
        out("keys (environment):");
        for (char **e = environ; e && *e; ++e) {
            const std::string_view v(*e);
            const size_t eq = v.find('=');
            if (eq == std::string_view::npos) continue;
            if (key_of(v.substr(0, eq)) || v.starts_with("SIP_")) key_line(v);
        }
        return;
    }
    const char *env = std::getenv("FXSIPD_SYSCFG");
    const std::string path = env && *env ? env : DEFAULT_STORE;
    out("keys (" + path + "):");
    const std::unique_ptr<FILE, int (*)(FILE *)> in(std::fopen(path.c_str(), "re"), std::fclose);
    if (!in) {
        if (errno == ENOENT && gi_syscfg_type != 2) return;
        problem("cannot read configuration store " + path + ": " + std::strerror(errno));
        return;
    }
    char buf[4096];
    while (std::fgets(buf, sizeof buf, in.get())) {
        std::string_view line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        key_line(line);
    }
}

std::string text_of(const std::optional<std::string> &s) {
    return s ? *s : "";
}

// What the configuration produced.
void settings_of(phone *p) {
    out("settings:");
    out("  server=" + text_of(p->server));
    out("  proxy=" + text_of(p->proxy));
    out("  domain=" + text_of(p->domain));
    out("  outbound proxy=" + text_of(p->outbound_proxy));
    out("  stun server=" + text_of(p->stun_server));
    out("  local port=" + std::to_string(p->local_port));
    out("  status file=" + gs_status_file);
    for (klist_node *gn = p->groups.head; gn; gn = gn->next) {
        auto *g = static_cast<group *>(gn->item);
        for (klist_node *n = g->lines.head; n; n = n->next) {
            auto *l = static_cast<line *>(n->item);
            out("  line " + std::to_string(l->id) + ": ui=" + l->ui_address +
                " mg=" + l->mg_address);
        }
        for (klist_node *n = g->aliases.head; n; n = n->next) {
            auto *a = static_cast<alias *>(n->item);
            out("  account " + std::to_string(a->id) + ": server=" + a->server +
                " proxy=" + a->proxy + " expires=" + std::to_string(a->expires));
            bool numbered = false;
            for (klist_node *m = a->contacts.head; m; m = m->next) {
                auto *c = static_cast<contact *>(m->item);
                numbered = numbered || !c->dial_digits.empty();
                out("    number=" + c->dial_digits + " login=" + c->login +
                    " password=" + (c->password.empty() ? "" : MASK));
            }
            if (!numbered && gi_p2p == 0)
                problem("account " + std::to_string(a->id) + " has no number");
        }
    }
}

// The child's part: 0 when the daemon would start, 1 when it would halt.
int build(const cmd_config *cfg) {
    log_set_sink(report_sink);
    app_wire();
    set_osip_default_value(); // the timing keys, as the start reads them
    app *a = &ast_app;
    if (ktimer_init(&a->timers) < 0 || ksock_init_registry(&a->sockets) < 0 ||
        phone_init(&a->phone, a) < 0)
        return 1;
    a->phone.loop = loop_context{&a->sockets, &a->timers, nullptr};
    keys_of_source();
    config_report_unused_options(cfg);
    const int configured = gi_syscfg_type != 0 ? phone_set_config_from_syscfg(&a->phone)
                                               : phone_set_config(&a->phone, cfg);
    int halts = configured < 0;
    if (configured < 0) problem(config_failure());
    if (crypt_init() < 0) halts = 1;
    if (configured >= 0) settings_of(&a->phone);
    const bool server = phone_has_server(&a->phone) ||
                        (a->phone.proxy && !a->phone.proxy->empty()) ||
                        (a->phone.outbound_proxy && !a->phone.outbound_proxy->empty());
    if (configured >= 0 && !server && gi_p2p == 0) {
        problem("no SIP server or proxy is configured");
        halts = 1;
    }
    if (gi_trusted_only && gi_p2p == 2) {
        problem("--trusted-only needs a configured SIP server or proxy");
        halts = 1;
    }
    out(halts ? "the daemon would halt" : "the daemon would start");
    out(std::to_string(g_problems) + " problem(s)");
    std::fflush(stdout);
    log_set_sink(nullptr);
    return halts;
}

} // namespace

int check_config(const cmd_config *cfg) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        const int result = build(cfg);
        std::fflush(stdout);
        _exit(result);
    }
    int st = 0;
    while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 1)) return WEXITSTATUS(st);
    std::printf("the configuration ends the daemon at start (status %d): it would halt\n",
                WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
    return 1;
}
