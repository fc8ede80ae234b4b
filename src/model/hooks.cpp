/*
 * Defines the function pointers through which the model calls the layers above it, along with the
 * defaults they hold until wired. With these defaults a caller can call through without a null
 * test, except for sdp_negotiation_init_hook, which starts null. The pointers are plain globals
 * shared by the whole program, and constinit gives them their values before any dynamic
 * initialization runs.
 */
#include "model/hooks.h"

#include "runtime/log.h"

namespace {

// The text is dropped, not queued for a later link. A null text is logged as an empty string,
// since %s must not be given null.
int no_ui_send(line *, const char *text) {
    LOG("no UI link wired, dropped: %s", text ? text : "");
    return -1;
}

// Pairs with the null init hook: where no context was made there is nothing to release.
void no_negotiation_release(osip_rfc3264 *) {}

// Reports success and leaves the alias as it was.
int no_alias_media_init(alias *) {
    return 0;
}

// Returns 0, unlike the link defaults below, so the log line is the only sign that nothing was
// bound.
int no_stack_binding(phone *) {
    LOG("SIP stack callbacks not wired, nothing bound");
    return 0;
}

int no_connect_ui(line *, klist *) {
    LOG("no UI link wired");
    return -1;
}

int no_connect_mg(line *, ktimer *) {
    LOG("no media gateway client wired");
    return -1;
}

int no_register(alias *, ktimer *) {
    LOG("no registration wired");
    return -1;
}

int no_subscriber(alias *, ktimer *) {
    LOG("no subscription wired");
    return -1;
}

int no_register_timer(void *) {
    LOG("no registration timer wired");
    return 0;
}

int no_options_timer(void *) {
    LOG("no OPTIONS keepalive wired");
    return 0;
}

// Frees nothing and does not log.
int no_ct_session_destroy(void *) {
    return 0;
}

// Serves all four session match hooks. Each item is refused, so a search finds no session whatever
// the key.
int never_matches(void *, void *, klist_node *) {
    return -1;
}

} // namespace

constinit line_ui_send_fn line_ui_send_hook = no_ui_send;
constinit sdp_negotiation_init_fn sdp_negotiation_init_hook = nullptr;
constinit sdp_negotiation_release_fn sdp_negotiation_release_hook = no_negotiation_release;
constinit alias_media_init_fn alias_media_init_hook = no_alias_media_init;
constinit phone_bind_stack_fn phone_bind_stack_hook = no_stack_binding;
constinit line_connect_ui_fn line_connect_ui_hook = no_connect_ui;
constinit line_connect_mg_fn line_connect_mg_hook = no_connect_mg;
constinit alias_timers_fn alias_register_hook = no_register;
constinit alias_timers_fn alias_subscriber_hook = no_subscriber;
constinit ktimer_fn alias_register_timer_hook = no_register_timer;
constinit ktimer_fn alias_options_timer_hook = no_options_timer;
constinit klist_destroy_fn ct_session_destroy_hook = no_ct_session_destroy;
constinit klist_match_fn ct_session_cmp_trans_hook = never_matches;
constinit klist_match_fn ct_session_cmp_dialog_uac_hook = never_matches;
constinit klist_match_fn ct_session_cmp_dialog_uas_hook = never_matches;
constinit klist_match_fn ct_session_cmp_call_hook = never_matches;

// Repeats the initial values above one by one; a hook added there must be added here too, or it
// keeps its wired function after a reset.
void model_hooks_reset() {
    line_ui_send_hook = no_ui_send;
    sdp_negotiation_init_hook = nullptr;
    sdp_negotiation_release_hook = no_negotiation_release;
    alias_media_init_hook = no_alias_media_init;
    phone_bind_stack_hook = no_stack_binding;
    line_connect_ui_hook = no_connect_ui;
    line_connect_mg_hook = no_connect_mg;
    alias_register_hook = no_register;
    alias_subscriber_hook = no_subscriber;
    alias_register_timer_hook = no_register_timer;
    alias_options_timer_hook = no_options_timer;
    ct_session_destroy_hook = no_ct_session_destroy;
    ct_session_cmp_trans_hook = never_matches;
    ct_session_cmp_dialog_uac_hook = never_matches;
    ct_session_cmp_dialog_uas_hook = never_matches;
    ct_session_cmp_call_hook = never_matches;
}
