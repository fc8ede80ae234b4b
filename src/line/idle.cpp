// Handlers of a line that is idle, cannot place calls yet (no registered
// account, hardware fault, logged out), or has dial tone.
#include "line/handlers.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <osip2/osip_dialog.h>

#include "line/state.h"
#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "sip/actions.h"
#include "sip/pace.h"
#include "sip/register.h"
#include "ui/ccp.h"
#include "ui/uitrans.h"

// --- Routines every handler file shares ------------------------------------

phone *line_phone(line *l) {
    return static_cast<phone *>(obj_find_parent(l, "phone"));
}

namespace {

struct busy_text {
    int status;
    const char *text;
};

// Searched in order; the zero row ends the table and gives the text of
// every other status.
constexpr std::array<busy_text, 4> busy_texts{{
    {404, "VACANT NUMBER"},
    {408, "NO ANSWER"},
    {484, "PARTIAL DIAL"},
    {0, "LINE BUSY"},
}};
static_assert(busy_texts.back().status == 0);

} // namespace

const char *busy_display(line *l) {
    const int status = l ? l->fail_status : 0;
    for (const busy_text &row : busy_texts)
        if (row.status == 0 || row.status == status) return row.text;
    return busy_texts.back().text;
}

void line_record_attempt(line *l) {
    // Both texts are read before the record is formatted (one of them may
    // live in the buffer the default dialect's record is built in).
    std::string number = line_get_user_name(l);
    std::string name = line_get_display_name(l);
    (void)line_send_cdr(l, false, number.c_str(), name.c_str(), 0, 0);
}

void line_record_call(line *l, call *c) {
    if (!c) return;
    c->end_time = time(nullptr);
    const bool incoming = c->dialog && c->dialog->type == CALLEE;
    std::string number = l->current_call == c ? line_get_user_name(l) : call_get_user_name(c);
    std::string name = l->current_call == c ? line_get_display_name(l) : call_get_display_name(c);
    // A call answered with a held stream and hung up before the party
    // resumed never connected: start and duration 0.
    const long start = static_cast<long>(c->start_time);
    const long duration = start != 0 ? static_cast<long>(c->end_time - c->start_time) : 0;
    (void)line_send_cdr(l, incoming, number.c_str(), name.c_str(), start, duration);
}

int resume_pending_call(line *l, call *c) {
    if (!l || !c) return -1;
    l->current_call = c;
    const time_t now = time(nullptr);
    int resumed = -1;
    if (c->pending_state == 1) {
        // A waiting call never answered: answered now, connected from now.
        c->start_time = now;
        (void)phone_connect(line_phone(l), l);
        resumed = 0;
    } else {
        resumed = phone_reinvite(line_phone(l), l, REINVITE_RESUME);
    }
    if (resumed != 0) {
        (void)klist_push(&l->calls, c);
        l->current_call = nullptr;
        return -1;
    }
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    const long duration = static_cast<long>(now - c->start_time);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmdf(l, "callstate %s,%s,%ld", number.c_str(), name.c_str(), duration);
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "number: %s\nname: %s\nduration: %ld\n", number.c_str(),
                                name.c_str(), duration);
    }
    (void)line_show_pending_call(l);
    (void)report_used_alias_state(l, "USED", number.c_str());
    return 0;
}

int hang_up_and_relift(line *l) {
    // Separate callbacks, armed in this order with the same expiry: the
    // hang-up runs first.
    (void)line_timer_set(l, 0, line_hook_off_timer);
    (void)line_timer_set(l, 0, line_hook_on_timer);
    return 0;
}

int line_back_to_idle(line *l) {
    LOG("line %d has no call in state %s: back to IDLE", l->id, line_state_name(l->state));
    l->state = LS_IDLE;
    if (gi_old_ui == UI_DEFAULT) (void)line_ui_cmd(l, "idle");
    (void)line_show_pending_call(l);
    line_state_changed(l, LS_IDLE);
    return -1;
}

contact *get_contact_by_id(line *l) {
    if (!l) return nullptr;
    if (gi_mul_svr) {
        auto *g = static_cast<group *>(obj_find_parent(l, "group"));
        for (klist_node *n = g ? g->aliases.head : nullptr; n; n = n->next) {
            auto *a = static_cast<alias *>(n->item);
            if (a->id == l->pending_pick + 1)
                return static_cast<contact *>(klist_first(&a->contacts));
        }
        return nullptr;
    }
    if (!l->call_alias) return nullptr;
    int index = l->pending_pick - 1;
    return static_cast<contact *>(
        klist_search_ex(&l->call_alias->contacts, &index, contact_id_cmp));
}

void line_transfer_on_hang_up(line *l) {
    if (l->transfer_mode == 1 && l->calls.count > 0) {
        auto *held = static_cast<call *>(klist_pop(&l->calls));
        if (line_refer_call(l, held, l->dialed_number.value_or(""), nullptr, nullptr) != 0)
            (void)klist_push(&l->calls, held); // it stays held, first again
        else
            (void)line_show_pending_call(l);
    }
    l->transfer_mode = 0;
}

void line_cut_at_pound(std::string &number) {
    if (gi_pound_key_as_digit || gi_mul_svr || gi_mul_num || number.size() <= 1) return;
    const size_t pound = number.rfind('#');
    if (pound != std::string::npos) number.resize(pound);
}

// Handset lifted: dial tone.
int on_idle_lue_hook_on(line *l) {
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "dial");
        (void)line_ui_cmd(l, "dl");
    } else if (gi_old_ui == UI_OLD_WORDS) {
        (void)line_ui_cmd(l, "dl");
    }
    return 0;
}

// Handset lifted while no account is registered: busy tone, unless calls
// may be placed without registration.
int on_idle_error_lue_hook_on(line *l) {
    if (gi_p2p) return on_idle_lue_hook_on(l);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "idle");
        (void)line_ui_cmd(l, "bz");
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "reason: NOT LOGIN\n");
    } else if (gi_old_ui == UI_OLD_WORDS) {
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
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmd(l, "idle");
        (void)line_show_pending_call(l);
    } else if (gi_old_ui == UI_CCP) {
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
    ktimer *timers = loop_timers(l);
    if (!g || !timers) return;
    for (klist_node *n = g->aliases.head; n; n = n->next)
        (void)fn(static_cast<alias *>(n->item), timers);
}
} // namespace

// An account of the group became registered: the line may place calls.
int on_idle_error_lne_connect(line *l) {
    if (gi_old_ui == UI_DEFAULT) {
        auto *g = static_cast<group *>(obj_find_parent(l, "group"));
        alias *a = nullptr;
        for (klist_node *n = g ? g->aliases.head : nullptr; n && !a; n = n->next)
            if (static_cast<alias *>(n->item)->reg_state == ALIAS_REGISTERED)
                a = static_cast<alias *>(n->item);
        if (a)
            (void)line_ui_cmdf(l, "SVRD%d", a->id);
        else
            (void)line_ui_cmd(l, "SVRD");
    } else if (gi_old_ui == UI_OLD_WORDS) {
        (void)line_ui_cmd(l, "LOGIN");
    }
    return 0;
}

int on_idle_lne_connect(line *l) {
    return on_idle_error_lne_connect(l);
}

// A registration attempt of the group's accounts got no answer.
int on_idle_lne_disconnect(line *l) {
    if (gi_old_ui == UI_DEFAULT)
        (void)line_ui_cmd(l, "RSIP");
    else if (gi_old_ui == UI_OLD_WORDS)
        (void)line_ui_cmd(l, "FAIL");
    return 0;
}

// Registration refused, for the three reasons the answers tell apart.
int on_idle_error_lne_auth(line *l) {
    if (gi_old_ui == UI_DEFAULT) (void)line_ui_cmd(l, "AUTH");
    return 0;
}

int on_idle_error_lne_reauth(line *l) {
    if (gi_old_ui == UI_DEFAULT) (void)line_ui_cmd(l, "REAUTH");
    return 0;
}

int on_idle_error_lne_errid(line *l) {
    if (gi_old_ui == UI_DEFAULT) (void)line_ui_cmd(l, "ERRID");
    return 0;
}

int on_idle_lne_refresh(line *l) {
    (void)line_show_pending_call(l);
    return 0;
}

// UI ":logout": every account of the group unregisters.
int on_idle_lue_logout(line *l) {
    // Refused, the line stays logged in: it did not unregister.
    if (!line_pace_take(l, "REGISTER")) return -1;
    for_each_alias(l, alias_unregister);
    return 0;
}

// UI ":login": every account of the group registers again.
int on_logout_lue_login(line *l) {
    if (!line_pace_take(l, "REGISTER")) return -1;
    for_each_alias(l, alias_register);
    (void)line_ui_cmd(l, "login");
    return 0;
}

// Registration lost while dialling.
int on_dial_lne_disconnect(line *l) {
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "RSIP");
        (void)line_ui_cmd(l, "idle");
        (void)line_ui_cmd(l, "bz");
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "reason: NOT LOGIN\n");
    } else if (gi_old_ui == UI_OLD_WORDS) {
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
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "SVRD");
        (void)line_ui_cmd(l, "dial");
        (void)line_ui_cmd(l, "dl");
    } else if (gi_old_ui == UI_OLD_WORDS) {
        (void)line_ui_cmd(l, "LOGIN");
    }
    return 0;
}

// --- Taking calls back and placing them --------------------------------------

// A transfer this side handed over failed: the user is called back.
int on_idle_lne_local_ring(line *l) {
    if (!l->current_call) return -1; // nothing came back to ring for
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmd(l, "rg1");
        (void)line_ui_cmd(l, "display TRANSFER FAILED");
    }
    return 0;
}

// The remote party took back a call it held while the handset was down
// (the SIP side made it the current call): the line rings for it.
int on_idle_lne_retrieve(line *l) {
    if (!l->current_call) return -1;
    const std::string number = line_get_user_name(l);
    if (gi_old_ui == UI_DEFAULT) {
        (void)line_ui_cmdf(l, "SCRI PICK UP TO RECONNECT %s", number.c_str());
        (void)line_ui_cmd(l, "lchold");
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "number: %s\nname: %s\n", number.c_str(),
                                line_get_display_name(l));
    }
    (void)line_timer_set(l, unanswer_exp, line_incoming_call_noresponse_timeout);
    return 0;
}

// UI ":retrieve" while idle: take back a pending call.
int on_idle_lue_retrieve(line *l) {
    (void)line_ui_cmd(l, "dial");
    return on_dial_lue_hold(l);
}

// The UI delivered the dialled number: the call is placed.
int on_dial_lue_input(line *l) {
    l->dialed_number = l->digits.value_or("");
    std::string &number = *l->dialed_number;
    line_cut_at_pound(number);
    const int placed = phone_invite(line_phone(l), l, number.data());
    number.resize(std::strlen(number.c_str())); // the placing may shorten it in place
    if (placed < 0) {
        if (gi_old_ui == UI_DEFAULT) {
            (void)line_ui_cmd(l, "ss");
            (void)line_ui_cmdf(l, "display %s", placed == -2 ? "NOT REGISTERED" : "LINE ERROR");
            (void)line_ui_cmd(l, "bz");
        }
        return -1;
    }
    if (gi_old_ui == UI_DEFAULT) {
        std::array<char, 128> text;
        std::snprintf(text.data(), text.size(), "display CONNECTING %s", number.c_str());
        (void)line_ui_cmd(l, "ss");
        (void)line_ui_cmd(l, text.data());
        if (gi_virtual_rb_tone) (void)line_ui_cmd(l, "wt");
    } else if (gi_old_ui == UI_CCP) {
        (void)state_text_printf(l, "number: %s\n", number.c_str());
    }
    return 0;
}

// Take back a pending call from dial tone: the one of the identity the
// user picked, else the head of the pending calls.
int on_dial_lue_hold(line *l) {
    if (gi_old_ui == UI_OLD_WORDS) return -1;
    call *c = nullptr;
    contact *picked = gi_pending_lbc && l->pending_pick != 0 ? get_contact_by_id(l) : nullptr;
    if (picked) {
        c = static_cast<call *>(klist_remove_get(&l->calls, picked, call_contact_cmp));
        l->pending_pick = 0;
    } else {
        c = static_cast<call *>(klist_pop(&l->calls));
    }
    if (!c) return -1;
    return resume_pending_call(l, c) == 0 ? 0 : -1;
}

int on_dial_lue_hook_flash(line *l) {
    return on_dial_lue_hold(l);
}

// UI ":transfer" with a held call and dial tone: the next number dialled
// is the transfer target.
int on_dial_lue_transfer(line *l) {
    if (l->calls.count == 0) return -1;
    l->transfer_mode = 1;
    return 0;
}

// The remote party took back its held call while the handset is off-hook
// (the SIP side made it the current call).
int on_dial_lne_retrieve(line *l) {
    if (!l->current_call) return -1;
    const std::string number = line_get_user_name(l);
    const std::string name = line_get_display_name(l);
    const long duration = static_cast<long>(time(nullptr) - l->current_call->start_time);
    (void)line_ui_cmd(l, "ss");
    if (gi_old_ui == UI_DEFAULT)
        (void)line_ui_cmdf(l, "callstate %s,%s,%ld", number.c_str(), name.c_str(), duration);
    else if (gi_old_ui == UI_CCP)
        (void)state_text_printf(l, "number: %s\nname: %s\nduration: %ld", number.c_str(),
                                name.c_str(), duration);
    (void)line_show_pending_call(l);
    (void)report_used_alias_state(l, "USED", number.c_str());
    (void)line_timer_set(l, 500, lne_indication_tone_timer);
    return 0;
}
