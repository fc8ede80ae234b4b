#include "app/wiring.h"

#include <sys/time.h>

#include "app/startup.h"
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

int set_system_clock(const timeval *tv) {
    return settimeofday(tv, nullptr);
}

void line_release_links(line *l) {
    line_disconnect_ui(l);
    line_disconnect_mg(l);
}

} // namespace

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

// No transfer session machine yet: answers are never matched to a session.
constexpr session_ops app_sessions{};

void app_wire() {
    upcall_ops_set(&app_upcalls);
    session_ops_set(&app_sessions);
}
