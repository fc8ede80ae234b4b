/*
 * Binds the daemon's concrete functions to two tables of function pointers, one for upcalls and
 * one for transfer sessions, and app_wire installs both. Code that calls through the tables needs
 * no link to these modules.
 */
#include "app/wiring.h"

#include <sys/time.h>

#include "app/startup.h"
#include "line/session.h"
#include "line/state.h"
#include "media/mgcli.h"
#include "media/sdp.h"
#include "model/ops.h"
#include "net/crypt/crypt.h"
#include "sip/actions.h"
#include "sip/callback.h"
#include "sip/register.h"
#include "ui/uitrans.h"

namespace {

// Fits settimeofday to the one-argument slot; the null leaves the time zone alone.
int set_system_clock(const timeval *tv) {
    return settimeofday(tv, nullptr);
}

void line_release_links(line *l) {
    line_disconnect_ui(l);
    line_disconnect_mg(l);
}

} // namespace

// A constexpr object is internal to its file by default; the extern declaration in the included
// header makes this one visible to others. Designated initializers must keep the order of the
// struct's members.
constexpr upcall_ops app_upcalls{
    .line_change_state = line_state_post,
    .line_ui_send = line_ui_cmd,
    .phone_bind_stack = phone_set_callback,
    .alias_media_init = alias_media_init,
    .alias_message = alias_message,
    .alias_notify = alias_notify,
    .invite_place = phone_invite,
    .set_session_attr = crypt_set_session_attr,
    .set_clock = set_system_clock,
    .line_release_links = line_release_links,
    .phone_start_accounts = phone_start_accounts,
};

// The transfer sessions' machine.
constexpr session_ops app_sessions{
    .destroy = ct_session_destroy,
    .cmp_trans = ct_session_cmp_trans,
    .cmp_dialog_uac = ct_session_cmp_dialog_uac,
    .cmp_dialog_uas = ct_session_cmp_dialog_uas,
    .cmp_call = ct_session_cmp_call,
    .first_call = ct_session_first_call,
    .second_call = ct_session_second_call,
    .set_second_call = ct_session_set_second_call,
    .post = ct_session_post,
};

void app_wire() {
    upcall_ops_set(&app_upcalls);
    session_ops_set(&app_sessions);
}
