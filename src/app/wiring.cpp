#include "app/wiring.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "app/app.h"
#include "app/startup.h"
#include "line/state.h"
#include "media/media.h"
#include "media/mgcli.h"
#include "media/sdp.h"
#include "model/call.h"
#include "model/hooks.h"
#include "net/crypt/crypt.h"
#include "net/phone_addr.h"
#include "net/resolv.h"
#include "net/stun.h"
#include "net/transport.h"
#include "sip/actions.h"
#include "sip/callback.h"
#include "sip/invite_answers.h"
#include "sip/register.h"
#include "sip/sipmsg.h"
#include "sipstack/rfc3264.h"
#include "ui/uitrans.h"

namespace {

phone *phone_of_app(void *application) {
    return application ? &static_cast<app *>(application)->phone : nullptr;
}

ktimer *timers_of_app(void *application) {
    return application ? &static_cast<app *>(application)->timers : nullptr;
}

app *app_of(void *obj) {
    return static_cast<app *>(obj_find_parent(obj, "app"));
}

klist *sockets_of(void *obj) {
    app *a = app_of(obj);
    return a ? &a->sockets : nullptr;
}

ktimer *timers_of(void *obj) {
    app *a = app_of(obj);
    return a ? &a->timers : nullptr;
}

uint32_t media_resolver_lookup(phone *p, const char *name) {
    app *a = app_of(p);
    return a ? resolver_lookup(&a->resolver, name) : 0;
}

int media_resolver_instant_go(phone *p, const char *name, uint32_t *address, int limit) {
    app *a = app_of(p);
    return a ? resolver_instant_go(&a->resolver, name, address, limit) : -1;
}

// Dotted text of a host for the registration mode that registers by address.
int sipmsg_resolve(const char *host, std::string *dotted) {
    in_addr addr{};
    if (inet_pton(AF_INET, host, &addr) == 1) {
        *dotted = host;
        return 0;
    }
    uint32_t a = resolver_lookup(&ast_app.resolver, host);
    if (!a && resolver_instant_go(&ast_app.resolver, host, &a, 5) != 0) return -1;
    addr.s_addr = a;
    char buf[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &addr, buf, sizeof buf)) return -1;
    *dotted = buf;
    return 0;
}

sdp_message *ack_local_sdp(line *l, call *c) {
    if (!l || !c || !c->remote_sdp) return nullptr;
    return line_create_local_sdp(l, c->remote_sdp).release(); // the builder takes it
}

} // namespace

void app_wire_hooks() {
    // Line events run through the state machine of the configured mode.
    line_state_install();

    // Object model to the subsystems above it.
    line_ui_send_hook = line_ui_cmd;
    sdp_negotiation_init_hook = osip_rfc3264_init;
    sdp_negotiation_release_hook = osip_rfc3264_free;
    alias_media_init_hook = alias_media_init;
    phone_bind_stack_hook = phone_set_callback;
    line_connect_ui_hook = line_connect_ui;
    line_connect_mg_hook = line_connect_mg;

    // Registration, subscription and the UI's texts.
    reg_hook_timers = timers_of;
    alias_register_hook = alias_register;
    alias_subscriber_hook = alias_subscriber;
    alias_register_timer_hook = alias_register_timer;
    alias_options_timer_hook = alias_options_timer;
    ui_alias_message_hook = alias_message;
    ui_alias_notify_hook = alias_notify;

    // The SIP transport: the stack sends through it, and it reaches the
    // application's phone and timers from the transactions' user pointer.
    send_msg_hook = send_msg;
    transport_app_phone = phone_of_app;
    transport_app_timers = timers_of_app;
    transport_init_media_hook = phone_init_media;
    transport_stun_hook = stun_filter_response;

    // Start-up and keepalive reach the application's registry and resolver.
    phone_app_sockets = app_sockets_of;
    phone_app_resolver = app_resolver_of;

    // Media gateway client and media channels.
    mg_hook_sockets = sockets_of;
    mg_hook_timers = timers_of;
    mg_hook_line_media_init = line_media_init;
    media_hook_resolver_lookup = media_resolver_lookup;
    media_hook_resolver_instant_go = media_resolver_instant_go;
    media_hook_set_session_attr = crypt_set_session_attr;

    // Message builders.
    sipmsg_resolve_hook = sipmsg_resolve;
    sipmsg_create_local_sdp_hook = ack_local_sdp;

    // A 302 to an INVITE places the redirected call.
    invite_place_hook = phone_invite;
}
