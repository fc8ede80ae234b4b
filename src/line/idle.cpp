// Handlers of a line that is idle, cannot place calls yet (no registered
// account, hardware fault, logged out), or has dial tone.
#include "line/handlers.h"

#include "line/pending.h"
#include "model/alias.h"
#include "model/group.h"
#include "model/line.h"
#include "model/settings.h"
#include "sip/register.h"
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

// --- Registration state -------------------------------------------------

namespace {
// Runs fn for every account of the line's group.
void for_each_alias(line *l, int (*fn)(alias *, ktimer *)) {
    auto *g = static_cast<group *>(obj_find_parent(l, "group"));
    ktimer *timers = reg_hook_timers ? reg_hook_timers(l) : nullptr;
    if (!g || !timers) return;
    for (klist_node *n = g->aliases.head; n; n = n->next)
        (void)fn(static_cast<alias *>(n->item), timers);
}
} // namespace

// An account of the group became registered: the line may place calls.
int on_idle_error_lne_connect(line *l) {
    if (gi_old_ui == 0) {
        auto *g = static_cast<group *>(obj_find_parent(l, "group"));
        alias *a = nullptr;
        for (klist_node *n = g ? g->aliases.head : nullptr; n && !a; n = n->next)
            if (static_cast<alias *>(n->item)->reg_state == 1) a = static_cast<alias *>(n->item);
        if (a)
            (void)line_ui_cmdf(l, "SVRD%d", a->id);
        else
            (void)line_ui_cmd(l, "SVRD");
    } else if (gi_old_ui == 1) {
        (void)line_ui_cmd(l, "LOGIN");
    }
    return 0;
}

int on_idle_lne_connect(line *l) {
    return on_idle_error_lne_connect(l);
}

// A registration attempt of the group's accounts got no answer.
int on_idle_lne_disconnect(line *l) {
    if (gi_old_ui == 0)
        (void)line_ui_cmd(l, "RSIP");
    else if (gi_old_ui == 1)
        (void)line_ui_cmd(l, "FAIL");
    return 0;
}

// Registration refused, for the three reasons the answers tell apart.
int on_idle_error_lne_auth(line *l) {
    if (gi_old_ui == 0) (void)line_ui_cmd(l, "AUTH");
    return 0;
}

int on_idle_error_lne_reauth(line *l) {
    if (gi_old_ui == 0) (void)line_ui_cmd(l, "REAUTH");
    return 0;
}

int on_idle_error_lne_errid(line *l) {
    if (gi_old_ui == 0) (void)line_ui_cmd(l, "ERRID");
    return 0;
}

int on_idle_lne_refresh(line *l) {
    (void)line_show_pending_call(l);
    return 0;
}

// UI ":logout": every account of the group unregisters.
int on_idle_lue_logout(line *l) {
    for_each_alias(l, alias_unregister);
    return 0;
}

// UI ":login": every account of the group registers again.
int on_logout_lue_login(line *l) {
    for_each_alias(l, alias_register);
    (void)line_ui_cmd(l, "login");
    return 0;
}

// Registration lost while dialling.
int on_dial_lne_disconnect(line *l) {
    if (gi_old_ui == 0) {
        (void)line_ui_cmd(l, "RSIP");
        (void)line_ui_cmd(l, "idle");
        (void)line_ui_cmd(l, "bz");
    } else if (gi_old_ui == 2) {
        (void)state_text_printf(l, "reason: NOT LOGIN\n");
    } else if (gi_old_ui == 1) {
        (void)line_ui_cmd(l, "FAIL");
    }
    return 0;
}

int on_dial_lne_refresh(line *l) {
    (void)line_show_pending_call(l);
    return 0;
}

// Registration succeeded while the handset is off-hook: dial tone now.
int on_dial_error_lne_connect(line *l) {
    if (gi_old_ui == 0) {
        (void)line_ui_cmd(l, "SVRD");
        (void)line_ui_cmd(l, "dial");
        (void)line_ui_cmd(l, "dl");
    } else if (gi_old_ui == 1) {
        (void)line_ui_cmd(l, "LOGIN");
    }
    return 0;
}

// Not built yet: each refuses its event, so the line keeps its state.

int on_idle_lne_local_ring(line *) {
    LINE_HANDLER_PENDING();
}

int on_idle_lne_retrieve(line *) {
    LINE_HANDLER_PENDING();
}

int on_idle_lue_retrieve(line *) {
    LINE_HANDLER_PENDING();
}

int on_dial_lue_input(line *) {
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

int on_dial_lne_retrieve(line *) {
    LINE_HANDLER_PENDING();
}
