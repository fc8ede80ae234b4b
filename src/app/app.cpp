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

#include "app/check.h"
#include "app/cmdline.h"
#include "app/notify.h"
#include "app/startup.h"
#include "app/status.h"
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
#include "sipstack/execute.h"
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

// The wake-up pipe of a stop request or a taken signal: emptied; the taken
// signals are handled, the loop looks at the request.
int stop_pipe_recv(ksock *) {
    signals_drain();
    (void)signals_take_pending();
    return 0;
}

// SIGUSR1: the status block, written to the log from the main loop.
void write_status() {
    status_log(&ast_app.phone);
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
    if (gi_trusted_only && gi_p2p == 2) {
        LOG("--trusted-only needs a configured SIP server or proxy, and peer-to-peer mode has "
            "none: refused");
        log_flush();
        std::exit(1);
    }

    // Start-up waits here until the server name resolves.
    for (;;) {
        const int r = phone_set_addr(&a->phone, &a->resolver);
        if (r >= 0) break;
        LOG("set addr error!");
        if (r == -2)
            return failed("no usable SIP server or proxy is configured",
                          app_init_failed(a, app_stage::phone));
        if (const int sig = signals_stop_requested()) std::exit(app_stop(a, sig));
        signals_drain();
        (void)signals_take_pending();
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
    // The lines of a received message's events share the received
    // datagrams' log budget.
    osip_execute_machines(o);
}

namespace {
// The wait until when (the stack's clock), rounded up to whole
// milliseconds so that it does not end just before the timer; 0 when due.
int ms_until(const timeval &when) {
    timeval now{};
    osip_gettimeofday(&now, nullptr);
    if (!timercmp(&now, &when, <)) return 0;
    timeval left{};
    timersub(&when, &now, &left);
    const long long ms = static_cast<long long>(left.tv_sec) * 1000 + (left.tv_usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Whether a transaction has events waiting: a machine that ran may have
// given one to a transaction of a list already stepped (the 487 of an
// INVITE while its CANCEL is answered). The queue's list is asked
// directly: the stack's osip_fifo_size takes a lock per transaction, and
// finished transactions linger by the hundred under load. (The fifo's own
// nb_elt field is not kept up to date by the library.)
bool stack_events_waiting(osip_t *o) {
    for (osip_list_t *list : {&o->osip_ict_transactions, &o->osip_nict_transactions,
                              &o->osip_ist_transactions, &o->osip_nist_transactions}) {
        osip_list_iterator_t it;
        for (auto *tr = static_cast<osip_transaction_t *>(osip_list_get_first(list, &it));
             osip_list_iterator_has_elem(it);
             tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it)))
            if (tr->transactionff && osip_list_size(&tr->transactionff->queue) > 0) return true;
    }
    return false;
}
} // namespace

int app_run_once(app *a) {
    osip_t *o = a->phone.osip;
    // The stack's machines and its next timer. Its timers only start or
    // move while its machines run, so none falls due before the deadline
    // until they run again; a turn that gave the stack nothing new (only
    // queued datagrams went out) leaves them as they are. Without a
    // pending transaction the stack reports a horizon of months, more
    // than a poll timeout holds; the program timers then decide.
    const bool stepped = o && !a->stack_settled;
    if (stepped) {
        osip_transaction_loop(o);
        timeval tv{};
        osip_timers_gettimeout(o, &tv);
        timeval now{};
        osip_gettimeofday(&now, nullptr);
        timeradd(&now, &tv, &a->stack_deadline);
    }
    int timeout = o ? ms_until(a->stack_deadline) : -1;
    const int next_timer = ktimer_get_timeout(&a->timers);
    if (next_timer >= 0 && (timeout < 0 || next_timer < timeout)) timeout = next_timer;

    // A lookup's end (an answer or its time running out) may hand the
    // stack a request.
    const bool resolving = a->resolver.waiting.count > 0;
    (void)resolver_run(&a->resolver);
    (void)phone_trans_remove(&a->phone);
    // The lines of this turn go out before the loop waits.
    log_flush();
    int handled = 0;
    const int polled = ksock_run(&a->sockets, timeout, &handled);

    // The timer walks visit every transaction the stack still keeps
    // (finished ones linger for up to 32 s): only once one can be due.
    bool stack_timers = false;
    if (o && ms_until(a->stack_deadline) == 0) {
        osip_timers_ict_execute(o);
        osip_timers_ist_execute(o);
        osip_timers_nict_execute(o);
        osip_timers_nist_execute(o);
        stack_timers = true;
    }
    int fired = 0;
    (void)ktimer_run(&a->timers, &fired);
    a->stack_settled = handled == 0 && fired == 0 && !stack_timers && !resolving &&
                       !(stepped && stack_events_waiting(o));
    // A turn with nothing to do: what a burst left freed goes back.
    if (a->stack_settled) pool_release_idle();
    status_file_tick(&a->phone);
    notify_tick(&a->phone);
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
        signals_drain();
        if (signals_take_pending() > 0) log_flush();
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
    if (cfg.check_config) return check_config(&cfg);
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
    signals_set_status_writer(write_status);
    notify_ready(&ast_app.phone, &ast_app.timers);
    app_run(&ast_app);
    notify_stopping();
    return app_stop(&ast_app, signals_stop_requested());
}
