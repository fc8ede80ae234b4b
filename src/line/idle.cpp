// Handlers of a line that is idle, cannot place calls yet (no registered
// account, hardware fault, logged out), or has dial tone.
#include "line/handlers.h"

#include "line/pending.h"
#include "model/line.h"
#include "model/settings.h"
#include "ui/ccp.h"
#include "ui/uitrans.h"

// Handset lifted: dial tone.
int on_idle_lue_hook_on(line *l) {
    if (gi_old_ui == 0) {
        (void)line_ui_cmd(l, "dial");
        (void)line_ui_cmd(l, "dl");
    } else if (gi_old_ui == 1) {
        (void)line_ui_cmd(l, "dl");
    }
    return 0;
}

// Handset lifted while no account is registered: busy tone, unless calls
// may be placed without registration.
int on_idle_error_lue_hook_on(line *l) {
    if (gi_p2p) return on_idle_lue_hook_on(l);
    if (gi_old_ui == 0) {
        (void)line_ui_cmd(l, "idle");
        (void)line_ui_cmd(l, "bz");
    } else if (gi_old_ui == 2) {
        (void)state_text_printf(l, "reason: NOT LOGIN\n");
    } else if (gi_old_ui == 1) {
        (void)line_ui_cmd(l, "hu");
    }
    return 0;
}

int on_registry_fail(line *) {
    return 0;
}

int on_hw_fail(line *) {
    return 0;
}

// Handset put down before a call was placed; the caller identity the UI
// gave for the next call is dropped with it.
int on_dial_lue_hook_off(line *l) {
    if (gi_old_ui == 0) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
    } else if (gi_old_ui == 2) {
        (void)line_show_pending_call(l);
    }
    l->rpid_text.reset();
    return 0;
}

int on_dial_error_lue_hook_off(line *l) {
    return on_dial_lue_hook_off(l);
}

// Not built yet: each refuses its event, so the line keeps its state.

int on_idle_error_lne_connect(line *) {
    LINE_HANDLER_PENDING();
}

int on_idle_lne_disconnect(line *) {
    LINE_HANDLER_PENDING();
}

int on_idle_error_lne_auth(line *) {
    LINE_HANDLER_PENDING();
}

int on_idle_error_lne_reauth(line *) {
    LINE_HANDLER_PENDING();
}

int on_idle_error_lne_errid(line *) {
    LINE_HANDLER_PENDING();
}

int on_idle_lne_refresh(line *) {
    LINE_HANDLER_PENDING();
}

int on_idle_lne_local_ring(line *) {
    LINE_HANDLER_PENDING();
}

int on_idle_lne_connect(line *) {
    LINE_HANDLER_PENDING();
}

int on_idle_lue_logout(line *) {
    LINE_HANDLER_PENDING();
}

int on_idle_lne_retrieve(line *) {
    LINE_HANDLER_PENDING();
}

int on_idle_lue_retrieve(line *) {
    LINE_HANDLER_PENDING();
}

int on_logout_lue_login(line *) {
    LINE_HANDLER_PENDING();
}

int on_dial_lue_input(line *) {
    LINE_HANDLER_PENDING();
}

int on_dial_lne_disconnect(line *) {
    LINE_HANDLER_PENDING();
}

int on_dial_lue_hold(line *) {
    LINE_HANDLER_PENDING();
}

int on_dial_lue_hook_flash(line *) {
    LINE_HANDLER_PENDING();
}

int on_dial_lue_transfer(line *) {
    LINE_HANDLER_PENDING();
}

int on_dial_lne_refresh(line *) {
    LINE_HANDLER_PENDING();
}

int on_dial_lne_retrieve(line *) {
    LINE_HANDLER_PENDING();
}

int on_dial_error_lne_connect(line *) {
    LINE_HANDLER_PENDING();
}
