// The ways the object model reaches the subsystems above it (UI link,
// offer/answer, media, registration, transfer sessions, SIP stack binding).
// Each hook has a default that is safe before the application wires the
// real function at start-up: it logs and fails, or does nothing.
#pragma once

#include "runtime/klist.h"
#include "runtime/ktimer.h"

struct phone;
struct line;
struct alias;
struct osip_rfc3264;

// UI link: sends one text to the line's UI (line_ui_cmd). Default: -1.
using line_ui_send_fn = int (*)(line *l, const char *text);
extern line_ui_send_fn line_ui_send_hook;

// Offer/answer context of a line or an alias (osip_rfc3264_init): 0 and a
// fresh empty context, or -1. Unset (the default) means no offer/answer
// support is linked: lines then get no context and their init succeeds.
using sdp_negotiation_init_fn = int (*)(osip_rfc3264 **ctx);
extern sdp_negotiation_init_fn sdp_negotiation_init_hook;
// Releases a context (osip_rfc3264_free); never given NULL. Default: nothing.
using sdp_negotiation_release_fn = void (*)(osip_rfc3264 *ctx);
extern sdp_negotiation_release_fn sdp_negotiation_release_hook;
// Gives an alias its own codec list (alias_media_init: makes the context
// when it has none and fills it from the alias's codec preference); called
// by the configuration with gi_alias_codec. Default: nothing, 0.
using alias_media_init_fn = int (*)(alias *a);
extern alias_media_init_fn alias_media_init_hook;

// Binds the SIP stack callbacks to the phone (phone_set_callback); called by
// phone_init after osip_init. Default: logs, 0 (nothing is bound).
using phone_bind_stack_fn = int (*)(phone *p);
extern phone_bind_stack_fn phone_bind_stack_hook;

// Line links, run over a group's lines at start-up.
using line_connect_ui_fn = int (*)(line *l, klist *sockets); // line_connect_ui
using line_connect_mg_fn = int (*)(line *l, ktimer *timers); // line_connect_mg
extern line_connect_ui_fn line_connect_ui_hook;              // default: -1
extern line_connect_mg_fn line_connect_mg_hook;              // default: -1

// Registration and subscription of an alias.
using alias_timers_fn = int (*)(alias *a, ktimer *timers);
extern alias_timers_fn alias_register_hook;   // alias_register; default: -1
extern alias_timers_fn alias_subscriber_hook; // alias_subscriber; default: -1
// The timer functions group_register arms with the alias as argument; they
// must be the very functions the registration code cancels with ktimer_reset.
// Defaults: log and return 0 (no repeat).
extern ktimer_fn alias_register_timer_hook; // alias_register_timer
extern ktimer_fn alias_options_timer_hook;  // alias_options_timer

// Transfer sessions kept in a line's ct_sessions.
extern klist_destroy_fn ct_session_destroy_hook; // ct_session_destroy; default: nothing
// Match functions over a line's ct_sessions (0 = match). Defaults never match.
extern klist_match_fn ct_session_cmp_trans_hook;      // key: osip_transaction*
extern klist_match_fn ct_session_cmp_dialog_uac_hook; // key: osip_message*
extern klist_match_fn ct_session_cmp_dialog_uas_hook; // key: osip_message*
extern klist_match_fn ct_session_cmp_call_hook;       // key: call*

// Puts every hook back to its default (tests).
void model_hooks_reset();
