#include "sip/responses.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/events.h"
#include "model/group.h"
#include "model/line.h"
#include "model/ops.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/klist.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "sip/callback.h"
#include "sip/invite_answers.h"
#include "sip/register.h"
#include "sip/sipmsg.h"
#include "sipstack/log_mask.h"

namespace {

// The method of the request that started the transaction.
const char *method_of(osip_transaction_t *tr) {
    // The CSeq method is preferred and the original request is the fallback. With neither, the
    // empty string matches no method name, so the handlers do nothing method-specific.
    if (tr && tr->cseq && tr->cseq->method) return tr->cseq->method;
    if (tr && tr->orig_request) return tr->orig_request->sip_method;
    return "";
}

bool is_method(osip_transaction_t *tr, const char *method) {
    return osip_strcasecmp(method_of(tr), method) == 0;
}

int last_status(osip_transaction_t *tr) {
    // 0 means that no response has arrived, so a test such as status < 200 covers both silence and
    // a provisional answer like 180.
    return tr && tr->last_response ? tr->last_response->status_code : 0;
}

// The contact of the alias whose REGISTER is tr, or NULL.
contact *contact_of_transaction(alias *a, osip_transaction_t *tr) {
    for (klist_node *n = a ? a->contacts.head : nullptr; n; n = n->next) {
        auto *c = static_cast<contact *>(n->item);
        if (c->register_transaction == tr) return c;
    }
    return nullptr;
}

// Nothing may refer to a transaction that goes to the reaper.
void forget_register_transaction(alias *a, osip_transaction_t *tr) {
    if (contact *c = contact_of_transaction(a, tr)) c->register_transaction = nullptr;
}

ktimer *timers_for(void *obj) {
    return loop_timers(obj);
}

void rearm_register(alias *a, ktimer *t) {
    if (!a || !t) return;
    // The timer for this alias is reset before it is set again with 0, which makes the
    // registration due at once instead of at its usual refresh.
    ktimer_reset(t, alias_register_timer, a);
    if (ktimer_set(t, 0, alias_register_timer, a) < 0) LOG("set timer error!");
}

// gi_update_system_time: the clock follows the registrar's Date.
void update_system_time(osip_message_t *response) {
    osip_header_t *date = nullptr;
    // An answer without a usable Date leaves the clock as it is.
    if (osip_message_get_date(response, 0, &date) < 0 || !date || !date->hvalue) return;
    // Must run before sip_date_parse, whose mktime reads the broken-down time in the process's
    // time zone.
    set_tz();
    time_t when = 0;
    if (sip_date_parse(date->hvalue, &when) != 0) {
        LOG("date: %s not understood, clock kept", date->hvalue);
        return;
    }
    LOG("date: %s", date->hvalue);
    timeval tv{};
    tv.tv_sec = when;
    tv.tv_usec = 0;
    if (upcalls().set_clock(&tv) != 0) LOG("settimeofday failed: %s", strerror(errno));
}

// REFER answers end transfers (a session event: 0 accepted, 1 failed) and
// the mode-2 conference (a line event).
void refer_answered(phone *p, osip_message_t *response, bool accepted) {
    // The response may also be the REFER itself, because kill_transaction passes the original
    // request when no final answer came. The result must therefore be taken from accepted, not
    // from a status code in the message.
    if (ct_session *s = phone_search_ct_session_by_dialog_uac(p, response)) {
        const session_ops &ops = sessions();
        call *first = ops.first_call(s);
        // Once a session is found, the search ends here: a response that does not belong to the
        // session's first call is dropped and does not fall through to the line event below.
        if (!first || call_dialog_uac_cmp(first, response, nullptr) != 0) return;
        LOG("%s", accepted ? "refer successful!" : "refer failed!");
        (void)ops.post(s, accepted ? 0 : 1);
        return;
    }
    LOG("no transfer session found for refer response!");
    call *c = phone_search_call_by_dialog_uac(p, response);
    if (!c) {
        LOG("no call found for refer response!");
        return;
    }
    auto *l = static_cast<line *>(obj_find_parent(c, "line"));
    // Only the call the line is busy with may move the line's state; an answer for another of its
    // calls is ignored.
    if (!l || l->current_call != c) {
        LOG("not current call!");
        return;
    }
    (void)line_change_state(l, accepted ? LNE_SUCCESS : LNE_FAIL);
}

} // namespace

// --- Shared helpers ------------------------------------------------------

int phone_start_transaction(phone *p, osip_message_ptr request, osip_fsm_type_t kind,
                            osip_transaction_t **out) {
    osip_transaction_t *tr = nullptr;
    if (!p || !p->osip || !request ||
        osip_transaction_init(&tr, kind, p->osip, request.get()) != 0) {
        LOG("transaction init error!");
        return -1;
    }
    osip_transaction_set_your_instance(tr, p);
    osip_event_t *event = osip_new_outgoing_sipmessage(request.get());
    if (!event) {
        osip_text_ptr text = osip_message_to_str_ptr(request.get(), nullptr);
        std::string storage;
        const std::string_view shown = sip_log_masked(text ? text.get() : "", &storage);
        LOG("Error:%.*s", static_cast<int>(shown.size()), shown.data());
        // Out of the stack now; the reaper frees it on its next pass.
        (void)osip_remove_transaction(p->osip, tr);
        transaction_release(tr);
        return -1;
    }
    (void)request.release(); // the event carries the request, and the transaction takes both
    event->transactionid = tr->transactionid;
    osip_transaction_add_event(tr, event);
    if (out) *out = tr;
    return 0;
}

// Queues instead of freeing, since the stack may still be using the transaction in the callback
// that led here. Pointers held by contacts, calls or aliases are not touched, so callers have to
// clear those themselves.
void transaction_release(osip_transaction_t *tr) {
    phone *p = phone_of_transaction(tr);
    if (!p) {
        LOG("transaction %p without a phone, left to the stack", static_cast<void *>(tr));
        return;
    }
    // A second entry for the same pointer would have it freed twice. This check lets an answer
    // handler release early and kill_transaction come by later.
    if (klist_search_ex(&p->dead_transactions, tr, klist_ptr_cmp)) return; // queued already
    // A line's UI request leaves its slot before the reaper frees it.
    if (tr->ctx_type == NICT && (is_method(tr, "MESSAGE") || is_method(tr, "NOTIFY")))
        ui_request_ended(p, tr);
    if (klist_push_back(&p->dead_transactions, tr) < 0)
        LOG("klist_push_back of a finished transaction failed: %m");
}

// Accepts digits with spaces or tabs around them and nothing else: " 3600 " gives 3600, while
// "3600;x", "0" and "" give -1.
int parse_expires_value(const char *text) {
    if (!text) return -1;
    while (*text == ' ' || *text == '\t')
        ++text;
    // strtoll would accept a sign and further kinds of white space, so the first character must be
    // a digit; "-5" and "+5" both end here.
    if (*text < '0' || *text > '9') return -1;
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise turn a
    // short expiry into the maximum.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    while (end && (*end == ' ' || *end == '\t'))
        ++end;
    if (!end || *end != '\0') return -1;
    if (v <= 0) return -1;
    // A number too large for long long comes back as LLONG_MAX with ERANGE and is cut like any
    // other large value. After this test the cast to int is within range.
    if (errno == ERANGE || v > REGISTER_MAX_EXPIRES) return REGISTER_MAX_EXPIRES;
    return static_cast<int>(v);
}

int get_expires_in_response(phone *p, osip_message_t *response, int cap) {
    if (!response) return -1;
    int result = -1;
    osip_header_t *h = nullptr;
    if (osip_message_get_expires(response, 0, &h) >= 0 && h) {
        // An Expires header decides alone: if its text is unusable the result is -1, and the
        // Contact parameters are not consulted.
        result = parse_expires_value(h->hvalue);
    } else {
        // An answer can list several bindings of the same user, and ours is recognised by its
        // port. A contact_host of "host:5062" gives "5062"; without a colon the SIP default 5060
        // is used, as it is below for a Contact without a port.
        std::string ours = "5060";
        if (p && p->contact_host) {
            const size_t colon = p->contact_host->find(':');
            if (colon != std::string::npos) ours = p->contact_host->substr(colon + 1);
        }
        osip_contact_t *ct = nullptr;
        for (int pos = 0; osip_message_get_contact(response, pos, &ct) >= 0 && ct; ++pos) {
            const char *port = ct->url && ct->url->port ? ct->url->port : "5060";
            // Only the port is compared, not the host. The first match ends the search even when
            // it has no expires parameter, which leaves the result at -1.
            if (ours != port) continue;
            osip_generic_param_t *param = nullptr;
            if (osip_contact_param_get_byname(ct, const_cast<char *>("expires"), &param) == 0 &&
                param)
                result = parse_expires_value(param->gvalue);
            break;
        }
    }
    // With a cap of 60, a granted 3600 becomes 60 and a granted 30 stays. The -1 for "nothing
    // granted" passes through unchanged for any cap of 0 or more. Without gi_exp_mode the cap is
    // ignored.
    if (gi_exp_mode && result > cap) result = cap;
    return result;
}

contact *get_contact_from_msg(osip_message_t *msg, alias *a) {
    const char *user = get_username_from_msg(msg);
    if (!a || !user) return nullptr;
    return static_cast<contact *>(
        klist_search_ex(&a->contacts, const_cast<char *>(user), contact_cmp));
}

// In a request from the other side our own user stands in To, whereas the answer to our own
// REGISTER carries it in From.
contact *get_contact_from_received_msg(osip_message_t *msg, alias *a) {
    if (!a || !msg || !msg->to || !msg->to->url || !msg->to->url->username) return nullptr;
    return static_cast<contact *>(
        klist_search_ex(&a->contacts, msg->to->url->username, contact_cmp));
}

const char *get_username_from_msg(osip_message_t *msg) {
    if (!msg || !msg->from || !msg->from->url) return nullptr;
    return msg->from->url->username;
}

// Only forgets the transactions; none is released here, so they still have to reach the finished
// list by another way.
void clear_alias_reg_trans(alias *a) {
    for (klist_node *n = a ? a->contacts.head : nullptr; n; n = n->next) {
        auto *c = static_cast<contact *>(n->item);
        c->register_transaction = nullptr;
        c->auth_attempts = 0;
    }
}

void set_tz() {
    static bool done = false;
    if (done) return;
    done = true;
    // This changes the zone for the whole process: from here on localtime and mktime work in UTC
    // everywhere.
    setenv("TZ", "GMT+0", 1);
    tzset();
}

int sip_date_parse(const char *text, time_t *out) {
    if (!text || !out) return -1;
    // Zeroed first because strptime fills in only the fields named in its pattern.
    tm parsed{};
    const char *rest = strptime(text, "%a, %d %b %Y %H:%M:%S", &parsed);
    if (!rest) return -1; // the pattern was not read to its end
    parsed.tm_isdst = 0;
    // mktime expects local time, so the result is UTC only after set_tz has run; in a zone eight
    // hours off it would be wrong by 28800 seconds. On failure *out keeps its old value.
    time_t when = mktime(&parsed);
    if (when == static_cast<time_t>(-1)) return -1;
    *out = when;
    return 0;
}

// --- Answers to non-INVITE requests --------------------------------------

void nict_status_2xx_received(int, osip_transaction_t *tr, osip_message_t *response) {
    phone *p = phone_of_transaction(tr);
    if (!p || !response) return;
    if (is_method(tr, "REGISTER")) {
        // Provisional bookkeeping stays untouched for other 2xx codes, and kill_transaction later
        // reports the final status to register_on_end.
        if (response->status_code != 200) return; // left to the end of the transaction
        // The clock follows a 200 to any REGISTER of this phone, even if no alias is found for it
        // below.
        if (gi_update_system_time) update_system_time(response);
        alias *a = phone_search_alias_by_transaction(p, tr);
        if (!a) {
            LOG("crtical error: alias not found!");
            return;
        }
        register_on_success(a, get_contact_from_msg(response, a), response, tr->orig_request);
        // Has to come before the release: the contact would otherwise keep pointing at a
        // transaction that the main loop is about to free. The contact is found by that very
        // pointer, not by its digits.
        forget_register_transaction(a, tr);
        transaction_release(tr);
    } else if (is_method(tr, "REFER")) {
        refer_answered(p, response, true);
    } else if (is_method(tr, "SUBSCRIBE")) {
        // Only 200 counts as success here. A 202 is left for kill_transaction, which hands its
        // status to subscribe_on_end.
        if (!p->mwi || response->status_code != 200) return;
        alias *a = phone_search_alias_by_sub_trans(p, tr);
        if (!a) return;
        subscribe_on_success(a, response);
        transaction_release(tr);
    } else if (is_method(tr, "BYE")) {
        // The alias forgets its BYE, but the transaction is not released here; that happens in
        // kill_transaction.
        if (alias *a = phone_search_alias_by_bye_transaction(p, tr)) a->bye_transaction = nullptr;
    }
}

// The only direct release here is for a challenged REGISTER. Other failures act on the alias and
// leave the transaction to run out, after which kill_transaction sees the same status again
// through last_response.
void nict_status_4xx_received(int, osip_transaction_t *tr, osip_message_t *response) {
    phone *p = phone_of_transaction(tr);
    if (!p || !response) return;
    const int status = response->status_code;
    if (is_method(tr, "REGISTER")) {
        alias *a = phone_search_alias_by_transaction(p, tr);
        if (!a) return;
        if (status == 401 || status == 407) {
            contact *c = get_contact_from_msg(response, a);
            // A result of 1 means that the challenged transaction is finished with and can go at
            // once. For any other result it stays attached to its contact until it ends.
            if (c && register_on_challenge(a, c, tr, response) == 1) {
                forget_register_transaction(a, tr);
                transaction_release(tr);
            }
        } else if (status == 403) {
            register_on_forbidden(a, get_contact_from_msg(response, a));
        } else if (status == 423) {
            (void)register_on_interval_too_brief(a, response);
        } else if (status == 409) {
            register_on_conflict(a);
        }
    } else if (is_method(tr, "REFER")) {
        refer_answered(p, response, false);
    } else if (is_method(tr, "SUBSCRIBE")) {
        if (!p->mwi) return;
        if (alias *a = phone_search_alias_by_sub_trans(p, tr)) subscribe_store_tag(a, response);
    } else if (is_method(tr, "BYE") && (status == 401 || status == 407)) {
        alias *a = phone_search_alias_by_bye_transaction(p, tr);
        if (!a) return;
        (void)build_bye_msg_with_auth(tr->orig_request, tr->last_response, response, a);
    }
}

// REFER is acted on at once because a transfer waits for its result; a REGISTER or SUBSCRIBE that
// fails this way is handled from its last status in kill_transaction.
void nict_status_err_received(int, osip_transaction_t *tr, osip_message_t *response) {
    phone *p = phone_of_transaction(tr);
    if (!p || !response) return;
    if (is_method(tr, "REFER")) refer_answered(p, response, false);
}

void ict_status_3xx_received(int, osip_transaction_t *tr, osip_message_t *response) {
    phone *p = phone_of_transaction(tr);
    if (!p || !response) return;
    const int status = response->status_code;
    if (is_method(tr, "REGISTER")) {
        // Only 302 and 305 lead to a new registration target; other 3xx answers to a REGISTER are
        // left to the end of the transaction.
        if (status != 302 && status != 305) return;
        alias *a = phone_search_alias_by_transaction(p, tr);
        if (!a) {
            LOG("alias not found!");
            return;
        }
        if (contact *c = get_contact_from_msg(response, a))
            (void)register_on_redirect(a, c, response);
    } else if (is_method(tr, "INVITE")) {
        ict_invite_redirect(p, tr, response);
    }
}

// --- End of a transaction ------------------------------------------------

void kill_transaction(int type, osip_transaction_t *tr) {
    phone *p = phone_of_transaction(tr);
    if (!p) {
        LOG("transaction %p (kind %d) without a phone, left to the stack", static_cast<void *>(tr),
            type);
        return;
    }
    // The early release already did the cleanup for this transaction, so running the branches
    // below again would report its end twice.
    if (klist_search_ex(&p->dead_transactions, tr, klist_ptr_cmp)) return; // released already
    if (!osip_transaction_get_your_instance(tr)) {
        // Not one of ours to account for, but it must still leave the stack.
        LOG("your intance is NULL.");
        transaction_release(tr);
        return;
    }
    const int status = last_status(tr);
    // An INVITE that ends without a final answer is offered to the session code first. If that
    // takes it, the line and call handling below is skipped.
    if (is_method(tr, "INVITE") && tr->ctx_type == ICT && status < 200 &&
        ict_session_invite_ended(p, tr)) {
        transaction_release(tr);
        return;
    }
    if (is_method(tr, "REGISTER")) {
        if (alias *a = phone_search_alias_by_transaction(p, tr))
            register_on_end(a, contact_of_transaction(a, tr), status, tr->orig_request);
    } else if (is_method(tr, "INVITE") && tr->ctx_type == ICT) {
        // The line is told first and the call's pointers are cleared afterwards, because the
        // line's timeout handling depends on its current call.
        if (line *l = phone_search_line_by_transaction(p, tr)) {
            // Only a current call that never got a dialog counts as timed out; one with a dialog
            // leaves the line state and the registration alone.
            if (l->current_call && !l->current_call->dialog) {
                (void)line_change_state(l, LNE_TIMEOUT);
                auto *g = static_cast<group *>(obj_find_parent(l, "group"));
                if (alias *ra = get_registered_alias(g)) {
                    // No answer at all: the account may be gone; register again.
                    ktimer *t = timers_for(ra);
                    ra->reg_state = ALIAS_UNREGISTERED;
                    rearm_register(ra, t);
                    // Looks for the alias right after the one that failed. With aliases A, B and C
                    // and A registered, B is also sent to register if it is unregistered, while C
                    // is not touched; if A is the last one, nothing more happens.
                    for (klist_node *n = g->aliases.head; n; n = n->next) {
                        if (n->item != ra) continue;
                        auto *next = n->next ? static_cast<alias *>(n->next->item) : nullptr;
                        if (next && next->reg_state == ALIAS_UNREGISTERED) rearm_register(next, t);
                        break;
                    }
                    ra->invite_transaction = nullptr;
                }
            }
        } else {
            LOG("line not found!");
        }
        // Runs even when no line was found, since the call may still point at the transaction. A
        // first INVITE also drops the request pointer; for a re-INVITE only the transaction
        // pointer goes and the call lives on.
        if (call *c = phone_search_call_by_inv_trans(p, tr)) {
            LOG("remove call's inv trans!");
            c->invite_transaction = nullptr;
            c->invite_request = nullptr; // it was the transaction's, freed with it
        } else if (call *rc = phone_search_call_by_reinv_trans(p, tr)) {
            LOG("remove call's reinv trans!");
            rc->reinvite_transaction = nullptr;
        }
    } else if (is_method(tr, "INVITE") && tr->ctx_type == IST) {
        // An incoming call keeps its INVITE transaction only until it is answered.
        if (call *c = phone_search_call_by_inv_trans(p, tr)) c->invite_transaction = nullptr;
    } else if (is_method(tr, "SUBSCRIBE") && p->mwi) {
        // A status of 0 tells subscribe_on_end that the SUBSCRIBE got no answer at all.
        if (alias *a = phone_search_alias_by_sub_trans(p, tr)) subscribe_on_end(a, status);
    } else if (is_method(tr, "REFER") && status < 200 && tr->orig_request) {
        // No final answer at all: the REFER failed.
        refer_answered(p, tr->orig_request, false);
    }
    transaction_release(tr);
}
