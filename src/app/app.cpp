// The application object: start-up in its fixed order and the main loop.
#include "app/app.h"

#include <csignal>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <regex.h>
#include <string>
#include <unistd.h>

#include <osip2/osip.h>

#include "app/cmdline.h"
#include "app/startup.h"
#include "app/stop.h"
#include "app/wiring.h"
#include "line/state.h"
#include "model/alias.h"
#include "model/config.h"
#include "model/contact.h"
#include "model/group.h"
#include "model/line.h"
#include "model/settings.h"
#include "net/crypt/crypt.h"
#include "net/phone_addr.h"
#include "net/relay.h"
#include "net/transport.h"
#include "runtime/ksock.h"
#include "runtime/log.h"
#include "runtime/pool.h"
#include "runtime/signals.h"
#include "ui/uitrans.h"

app ast_app;

namespace {
constexpr const char *RESOLV_CONF = "/etc/resolv.conf";
constexpr const char *HOSTS = "/etc/hosts";
constexpr unsigned SET_ADDR_RETRY_S = 2;

// Why app_init failed, for the last line before the halt wait.
std::string g_failure;

// Notes why start-up failed; result (-1).
int failed(std::string reason, int result = -1) {
    g_failure = std::move(reason);
    return result;
}

// The wake-up pipe of a stop request: emptied; the loop looks at the request.
int stop_pipe_recv(ksock *) {
    signals_drain();
    return 0;
}

const char *text_or_empty(const std::optional<std::string> &s) {
    return s ? s->c_str() : "";
}

// Associates with the first relay server of the list that accepts, which
// becomes the phone's relay; -1 when no relay socket can be had. An
// exhausted list ends the process.
int bind_relay(app *a, const cmd_config *cfg) {
    const relay_settings settings{cfg->relay_server, cfg->relay_port, cfg->relay_user,
                                  cfg->relay_password, cfg->relay_encrypt};
    int failure = 0;
    a->phone.relay = relay_bind_server_list(settings, &failure);
    if (a->phone.relay) return 0;
    if (failure == -1) return -1;
    std::exit(-1);
}

// One line each for what the configuration produced; the password is
// never shown.
void log_config_summary(phone *p) {
    auto *g = static_cast<group *>(klist_first(&p->groups));
    auto *l = g ? static_cast<line *>(klist_first(&g->lines)) : nullptr;
    auto *al = g ? static_cast<alias *>(klist_first(&g->aliases)) : nullptr;
    contact *c = al ? al->primary_contact : nullptr;
    if (al && !c) c = static_cast<contact *>(klist_first(&al->contacts));
    LOG("Server =%s", text_or_empty(p->server));
    LOG("Domain =%s", text_or_empty(p->domain));
    LOG("Proxy Server = %s", text_or_empty(p->proxy));
    LOG("Stun Server =%s", text_or_empty(p->stun_server));
    LOG("Dial Digits =%s", c ? c->dial_digits.c_str() : "");
    LOG("UI =%s", l ? l->ui_address.c_str() : "");
    LOG("MG =%s", l ? l->mg_address.c_str() : "");
    LOG("Client =%s", l ? l->ui_bind_path.c_str() : "");
    LOG("User Name = %s", c ? c->login.c_str() : "");
    LOG("Display = %s", c ? c->display_name.c_str() : "");
}

// How far app_init got: each stage has set up its own part and every one
// before it.
enum class app_stage { timers, sockets, phone };

// Releases what app_init set up, the last part first (the phone's entries
// cancel their timers; the resolver leaves the registry); always -1.
int app_init_failed(app *a, app_stage reached) {
    if (reached >= app_stage::phone) {
        (void)phone_destroy(&a->phone);
        (void)resolver_destroy(&a->resolver);
    }
    if (reached >= app_stage::sockets) (void)klist_destroy(&a->sockets);
    (void)ktimer_destroy(&a->timers);
    return -1;
}
} // namespace

int p2p_send_dumy_login_state(app *a) {
    if (gi_p2p != 2) return 0;
    auto *g = static_cast<group *>(klist_first(&a->phone.groups));
    auto *l = g ? static_cast<line *>(klist_first(&g->lines)) : nullptr;
    if (!l) return -1;
    return line_ui_cmd(l, "SVRD2");
}

int app_init(app *a, const cmd_config *cfg) {
    gs_buffer.fill(0);
    *a = app{};
    obj_header_set(a->hdr, "app", nullptr, OBJ_MAGIC_INIT, nullptr);
    app_wire();

    // The loop services first: the phone's objects reach them from the start.
    if (ktimer_init(&a->timers) < 0) {
        LOG("timer init error!");
        return failed("timer init error");
    }
    if (ksock_init_registry(&a->sockets) < 0) {
        LOG("klist init error!");
        return failed("klist init error", app_init_failed(a, app_stage::timers));
    }
    if (resolver_init(&a->resolver, a) < 0) {
        LOG("resolver init error!");
        return failed("resolver init error", app_init_failed(a, app_stage::sockets));
    }
    if (phone_init(&a->phone, a) < 0) {
        LOG("phone init error!");
        return failed("phone init error", app_init_failed(a, app_stage::phone));
    }
    a->phone.loop = loop_context{&a->sockets, &a->timers, &a->resolver};
    if (resolver_start(&a->resolver, RESOLV_CONF, HOSTS) < 0) {
        LOG("resolver start error!");
        return failed("resolver start error", app_init_failed(a, app_stage::phone));
    }

    if (cfg->relay_server) {
        LOG("use relay server");
        if (bind_relay(a, cfg) < 0)
            return failed("no relay socket", app_init_failed(a, app_stage::phone));
    }

    config_report_unused_options(cfg);
    const int configured = gi_syscfg_type != 0 ? phone_set_config_from_syscfg(&a->phone)
                                               : phone_set_config(&a->phone, cfg);
    if (configured < 0) {
        LOG("app init error!");
        return failed(config_failure(), app_init_failed(a, app_stage::phone));
    }
    if (crypt_init() < 0) return failed("signalling cipher init error");

    // Start-up waits here until the server name resolves.
    for (;;) {
        const int r = phone_set_addr(&a->phone, &a->resolver);
        if (r >= 0) break;
        LOG("set addr error!");
        if (r == -2)
            return failed("no usable SIP server or proxy is configured",
                          app_init_failed(a, app_stage::phone));
        if (const int sig = signals_stop_requested()) std::exit(app_stop(a, sig));
        log_flush();
        sleep(SET_ADDR_RETRY_S);
    }

    log_config_summary(&a->phone);
    if (phone_create_socket(&a->phone, &a->sockets) < 0)
        return failed("the SIP socket cannot be had: " + phone_socket_failure(),
                      app_init_failed(a, app_stage::phone));
    (void)phone_set_timer(&a->phone, &a->timers);
    (void)p2p_send_dumy_login_state(a);
    (void)resolver_register(&a->resolver, &a->sockets);

    if (regcomp(&gt_regex, gs_spam_pattern, REG_EXTENDED | REG_NOSUB) != 0) {
        LOG("compile spam pattern error");
        gi_spam_filter = 0;
    }
    return 0;
}

void osip_transaction_loop(struct osip *o) {
    if (!o) return;
    osip_ict_execute(o);
    osip_nict_execute(o);
    osip_ist_execute(o);
    osip_nist_execute(o);
}

int app_run_once(app *a) {
    osip_t *o = a->phone.osip;
    osip_transaction_loop(o);

    // Without a pending transaction the stack reports a horizon of months,
    // more than a poll timeout holds; the program timers then decide. The
    // stack's timers only start or move while its machines run (above), so
    // none falls due before this deadline until the next turn: the timer
    // walks below, which visit every transaction the stack still keeps
    // (finished ones linger for up to 32 s), are skipped until it passes.
    int timeout = -1;
    timeval deadline{};
    if (o) {
        timeval tv{};
        osip_timers_gettimeout(o, &tv);
        timeval now{};
        osip_gettimeofday(&now, nullptr);
        timeradd(&now, &tv, &deadline);
        // Rounded up, so that the wait does not end just before the timer.
        const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + (tv.tv_usec + 999) / 1000;
        timeout = ms < 0 ? 0 : (ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    }
    const int next_timer = ktimer_get_timeout(&a->timers);
    if (next_timer >= 0 && (timeout < 0 || next_timer < timeout)) timeout = next_timer;

    (void)resolver_run(&a->resolver);
    (void)phone_trans_remove(&a->phone);
    // The lines of this turn go out before the loop waits.
    log_flush();
    const int polled = ksock_run(&a->sockets, timeout);

    if (o) {
        timeval now{};
        osip_gettimeofday(&now, nullptr);
        if (!timercmp(&now, &deadline, <)) {
            osip_timers_ict_execute(o);
            osip_timers_ist_execute(o);
            osip_timers_nict_execute(o);
            osip_timers_nist_execute(o);
        }
    }
    (void)ktimer_run(&a->timers);
    return polled;
}

void app_run(app *a) {
    while (!signals_stop_requested())
        (void)app_run_once(a);
}

void loop() {
    log_flush();
    pollfd stop{signals_stop_fd(), POLLIN, 0};
    for (;;) {
        (void)poll(&stop, stop.fd >= 0 ? 1 : 0, -1);
        if (const int sig = signals_stop_requested()) {
            LOG("%s: stopping", strsignal(sig));
            log_flush();
            std::exit(0);
        }
    }
}

int fxsipd_main(int argc, char **argv) {
    log_start_buffering();
    // Before the stack allocates anything: its blocks come from the pool
    // and go back to it.
    osip_set_allocators(pool_alloc, pool_realloc, pool_free);
    cmd_config cfg;
    // --help and --version answer before anything else is done or logged.
    if (parse_cmd(argc, argv, &cfg) == PARSE_CMD_EXIT) return 0;
    (void)signals_enable_stop();
    set_osip_default_value();
    // A peer that closes a stream must cost a log line, not the process.
    signal(SIGPIPE, SIG_IGN);
    line_state_select(gi_omode);
    if (app_init(&ast_app, &cfg) < 0) {
        LOG("App init error!");
        // Staying up (rather than exiting) keeps a supervisor from
        // restarting a daemon that cannot work in a tight loop.
        LOG("start-up failed: %s; the daemon stays idle until it is stopped", g_failure.c_str());
        loop();
    }
    if (signals_stop_fd() >= 0)
        (void)ksock_register(&ast_app.sockets, signals_stop_fd(), nullptr, stop_pipe_recv, nullptr,
                             nullptr);
    app_run(&ast_app);
    return app_stop(&ast_app, signals_stop_requested());
}
