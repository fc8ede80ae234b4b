// Requests received outside the INVITE machinery: CANCEL, BYE, INFO,
// OPTIONS, NOTIFY, MESSAGE and requests of other methods, with the answer
// helpers and the message readers the INVITE side and the answer side
// share. New INVITEs and re-INVITEs are in requests_invite.cpp.
#include "sip/requests.h"
#include "sip/refer.h"
#include "ui/uitrans.h"

#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "media/media.h"
#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/ct_session.h"
#include "model/events.h"
#include "model/group.h"
#include "model/line.h"
#include "model/ops.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/klist.h"
#include "runtime/log.h"
#include "runtime/strf.h"
#include "sip/callback.h"
#include "sip/refer.h"
#include "sip/responses.h"
#include "sip/sipmsg.h"
#include "ui/ccp.h"
#include "ui/ui_text.h"

namespace {

constexpr size_t kRpidMax = 127;     // characters of a Remote-Party-ID value looked at
constexpr size_t kMessageMax = 1023; // characters of a MESSAGE notice

// Every text for a line's UI leaves through here.
void ui_send(line *l, const std::string &text) {
    (void)upcalls().line_ui_send(l, text.c_str());
}

// The size test comes first because a view need not end in a NUL: text shorter than the prefix is
// never compared, so nothing past its end is read.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           osip_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The pointer returned belongs to the message and is good only as long as the message lives. When
// nullptr comes back, length is left untouched, so callers set it to 0 beforehand.
const char *first_body(osip_message_t *msg, size_t *length = nullptr) {
    osip_body_t *body = nullptr;
    if (osip_message_get_body(msg, 0, &body) < 0 || !body || !body->body) return nullptr;
    if (length) *length = body->length;
    return body->body;
}

// Looks at the first header of that name only. The value stays owned by the message, and nullptr
// covers both a missing header and one without a value.
const char *header_value(osip_message_t *msg, const char *name) {
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(msg, name, 0, &h) < 0 || !h) return nullptr;
    return h->hvalue;
}

// A missing request URI and a URI without a user both give nullptr; a caller that must tell them
// apart tests req_uri first, as the OPTIONS handler does.
const char *request_uri_user(osip_message_t *msg) {
    return msg->req_uri ? msg->req_uri->username : nullptr;
}

// A tag parameter without a value counts as no tag, so request_response still adds one to such a
// To.
bool has_to_tag(const osip_message_t *m) {
    osip_generic_param_t *tag = nullptr;
    return m->to && osip_to_get_tag(m->to, &tag) == 0 && tag && tag->gvalue;
}

// Answers with code and a fresh To tag; "something wrong!" when it cannot.
void respond_or_release(phone *p, osip_transaction_t *tr, osip_message_t *request, int code) {
    // On success tr is left alone, since the queued answer drives it to its end. Only when nothing
    // could be queued is it released here, so callers must not touch tr afterwards.
    if (phone_respond_tagged(p, tr, request, code) != 0) {
        LOG("something wrong!");
        transaction_release(tr);
    }
}

// A refusal with a fresh To tag; a 405 or 501 names what the daemon takes
// instead (Allow).
void refuse(phone *p, osip_transaction_t *tr, osip_message_t *request, int code) {
    osip_message_ptr response = request_response(p, request, code, nullptr, true);
    if (response && (code == 405 || code == 501)) osip_message_set_allow(response.get(), SIP_ALLOW);
    if (!response || response_send(tr, std::move(response)) != 0) {
        LOG("something wrong!");
        transaction_release(tr);
    }
}

// A call or a transfer session of the phone has the dialog of request.
bool dialog_known(phone *p, osip_message_t *request) {
    return phone_search_call_by_dialog_uas(p, request) ||
           phone_search_ct_session_by_dialog_uas(p, request);
}

// code, or 481 for a request inside a dialog (its To has a tag) that the
// phone does not have.
int unless_no_dialog(phone *p, osip_message_t *request, int code) {
    return has_to_tag(request) && !dialog_known(p, request) ? 481 : code;
}

// A NOTIFY "refer" reports on a transfer this side asked for: it comes on
// the dialog of a transfer session's first call, where the REFER went.
bool transfer_subscription_matches(phone *p, osip_message_t *notify) {
    ct_session *s = phone_search_ct_session_by_dialog_uas(p, notify);
    call *first = s ? sessions().first_call(s) : nullptr;
    return first && call_dialog_uas_cmp(first, notify, nullptr) == 0;
}

// --- CANCEL ---------------------------------------------------------------------

// The record of a waiting call the caller gave up.
void report_missed_waiting_call(phone *p, line *l, call *c, osip_message_t *cancel) {
    // Both texts are copies taken from the call, so this has to run before the call is closed or
    // deleted.
    const std::string user = call_get_user_name(c);
    const std::string name = call_get_display_name(c);
    if (gi_old_ui == UI_DEFAULT) {
        group *g = group_with_number(p, user.c_str());
        if (!g) g = static_cast<group *>(klist_first(&p->groups));
        // In this UI mode the record needs the alias whose number the CANCEL was addressed to;
        // without one no record is sent. With gi_mul_svr the alias is shown counted from 0: id 3
        // is written as #2.
        alias *a = alias_with_number(g, request_uri_user(cancel));
        if (!a) return;
        if (gi_mul_svr)
            ui_send(l,
                    strf("CDR I #%d%s \"%s\" %d %d", a->id - 1, user.c_str(), name.c_str(), 0, 0));
        else
            ui_send(l, strf("CDR I %s \"%s\" %d %d", user.c_str(), name.c_str(), 0, 0));
    } else if (gi_old_ui == UI_CCP) {
        char buffer[CCP_MESSAGE_SIZE];
        // A negative result means the buffer holds no usable record, and the UI is then told
        // nothing.
        if (build_cdr(buffer, sizeof buffer, "IN", user.c_str(), name.c_str(), 0, 0) >= 0)
            ui_send(l, buffer);
    }
}

} // namespace

// --- Answers ------------------------------------------------------------------------

osip_message_ptr request_response(phone *p, osip_message_t *request, int code, const char *tag,
                                  bool fresh) {
    // Builds an answer without sending it; the caller owns the result, and nullptr means that
    // nothing was built. The request is only read, so it may be one kept by another transaction,
    // as the 487 to a cancelled INVITE shows.
    osip_message_t *raw = nullptr;
    if (!p || !request || build_response_msg(&raw, request, p, code) != 0) {
        LOG("build response error!");
        return nullptr;
    }
    osip_message_ptr response(raw);
    // A tag already in the To is kept, since it identifies the dialog. Otherwise a given tag wins
    // over a fresh one, and with neither the answer goes out untagged.
    if (response->to && !has_to_tag(response.get())) {
        if (tag) {
            osip_to_set_tag(response->to, osip_strdup(tag)); // the To owns the copy
        } else if (fresh) {
            // A random Call-ID text serves as the tag because it only has to be unique. If none
            // can be made, the answer is still returned, without a tag.
            osip_text_ptr value = osip_call_id_new_random();
            if (value) osip_to_set_tag(response->to, value.release()); // the To owns it now
        }
        // The builder's log left the text cached: it is written again.
        response->message_property = 2;
    }
    return response;
}

// Queues the answer on the transaction, so 0 means handed over, not yet on the wire. On -1 the
// response is freed here, but tr stays with the caller, who has to release it or let it run on.
int response_send(osip_transaction_t *tr, osip_message_ptr response) {
    if (!tr || !response) return -1;
    osip_event_t *event = osip_new_outgoing_sipmessage(response.get());
    if (!event) return -1;
    event->transactionid = tr->transactionid;
    (void)response.release(); // the event carries the response, and the transaction takes both
    osip_transaction_add_event(tr, event);
    return 0;
}

// For requests that normally belong to a dialog and so bring a To tag; none is added here. Like
// phone_respond_tagged it never releases tr: a caller that gets -1 must do so.
int phone_respond(phone *p, osip_transaction_t *tr, osip_message_t *request, int code) {
    if (!tr) return -1;
    osip_message_ptr response = request_response(p, request, code, nullptr, false);
    if (!response) return -1;
    if (response_send(tr, std::move(response)) != 0) {
        LOG("build response error!");
        return -1;
    }
    return 0;
}

// For requests that may come outside a dialog, where the answer needs a To tag of its own. It also
// writes Content-Length 0, so it is not the way to send an answer with a body.
int phone_respond_tagged(phone *p, osip_transaction_t *tr, osip_message_t *request, int code) {
    if (!tr) return -1;
    osip_message_ptr response = request_response(p, request, code, nullptr, true);
    if (!response) return -1;
    osip_message_set_content_length(response.get(), "0");
    if (response_send(tr, std::move(response)) != 0) {
        LOG("build response error!");
        return -1;
    }
    return 0;
}

void message_set_sdp_body(osip_message_t *m, sdp_message_t *sdp) {
    // No description and one that cannot be written as text end the same way: the message keeps
    // going without a body and the caller is not told.
    osip_text_ptr text = sdp ? sdp_message_to_str_ptr(sdp) : nullptr;
    if (!text) return; // the builders' Content-Length 0 stays
    const size_t length = std::strlen(text.get());
    osip_message_set_body(m, text.get(), length);
    osip_message_set_content_type(m, "application/sdp");
    // The serialiser writes the Content-Length of the body it carries.
}

void answer_set_contact(osip_message_t *response, alias *a, group *g) {
    if (a)
        (void)set_contact_by_alias(response, a);
    else
        (void)set_contact(response, g);
}

// --- Readers ------------------------------------------------------------------------

int get_sdp(osip_message_t *msg, sdp_message_ptr *out) {
    // Three results: 0 for a parsed description, 1 when the message carries none, -1 when it
    // carries one that cannot be parsed. out is written only on 0, and may be null when the caller
    // just wants the check.
    const char *text = msg ? first_body(msg) : nullptr;
    if (!text) {
        LOG("no body in message!");
        return 1;
    }
    // A body without a Content-Type is not taken for SDP, even if it would parse.
    const osip_content_type_t *t = msg->content_type;
    if (!t || !t->type || !t->subtype || osip_strcasecmp(t->type, "application") != 0 ||
        osip_strcasecmp(t->subtype, "sdp") != 0) {
        LOG("no sdp in message!");
        return 1;
    }
    sdp_message_ptr sdp = sdp_message_parse_ptr(text);
    if (!sdp) {
        LOG("sdp errror!");
        return -1;
    }
    if (out) *out = std::move(sdp);
    return 0;
}

void get_remote_party_id(osip_message_t *msg, call *c) {
    if (!msg || !c) return;
    c->rpid_name.reset();
    const char *value = header_value(msg, "Remote-Party-ID");
    if (!value) return;
    std::string_view text(value, strnlen(value, kRpidMax));
    const size_t open = text.find('"');
    if (open == std::string_view::npos) return;
    text.remove_prefix(open + 1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    text = text.substr(0, text.find('"'));
    c->rpid_name = ui_text_clean(text, UI_TEXT_NUMBER_MAX);
    LOG("Remote-Party-ID=%s", c->rpid_name->c_str());
}

void get_remote_party_outband_dtmf_type(osip_message_t *msg, call *c) {
    if (!msg || !c) return;
    osip_accept_t *accept = nullptr;
    if (osip_message_get_accept(msg, 1, &accept) < 0 || !accept) return;
    char *text = nullptr;
    if (osip_accept_to_str(accept, &text) == 0 && text) {
        // The stack allocated this text; owned frees it at the end of the block, so it must not be
        // used after that.
        osip_text_ptr owned(text);
        if (osip_strcasecmp(text, "application/dtmf-relay") == 0) c->outband_dtmf = 2;
    }
    if (line *l = line_of(c)) ui_send(l, "T_OB_DTMF 1");
}

// The event package an Event value names: its first word, without the
// parameters (the NOTIFYs of a REFER carry ";id=" with its CSeq).
static std::string event_package(std::string_view value) {
    // The parameters are cut first and the blanks trimmed after, so the blank before the semicolon
    // goes too: " refer ;id=7" becomes "refer".
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    return std::string(value);
}

// Returns 1 for a refer event, 2 for message-summary and -1 for anything else or a missing header.
// nist_notify_received switches on these numbers, so the two must be changed together.
int get_header_byname(osip_message_t *msg, const char *name) {
    const char *value = msg && name ? header_value(msg, name) : nullptr;
    if (!value) return -1;
    const std::string package = event_package(value);
    if (osip_strcasecmp(package.c_str(), "refer") == 0) return 1;
    if (osip_strcasecmp(package.c_str(), "message-summary") == 0) return 2;
    return -1;
}

// "0" stands in for a missing Message-ID, so the MSG notice built by message_process keeps the
// same number of fields in front of the text.
std::string get_mid(osip_message_t *msg) {
    const char *value = msg ? header_value(msg, "Message-ID") : nullptr;
    return value ? value : "0";
}

std::string parse_sip_body(const char *body) {
    if (!body) return {};
    struct keyword {
        std::string_view name;
        char separator; // '\0': the line alone is the notice
        const char *notice;
    };
    static constexpr keyword keywords[] = {
        {"signal", '=', "DTMF %s"},
        {"calling-number", ':', "SCRI %s pending"},
        {"stop CallWaitingTone", '\0', "SCRI"},
    };
    std::string_view rest(body);
    while (!rest.empty()) {
        // A line ends at CR, LF or CR LF; spaces in front of a line are skipped.
        while (!rest.empty() && rest.front() == ' ')
            rest.remove_prefix(1);
        const size_t end = rest.find_first_of("\r\n");
        const std::string_view text = rest.substr(0, end);
        for (const keyword &k : keywords) {
            if (!starts_with_nocase(text, k.name)) continue;
            if (!k.separator) return k.notice;
            const size_t sep = text.find(k.separator);
            if (sep == std::string_view::npos) break; // a line without a value says nothing
            std::string_view value = text.substr(sep + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            return strf(k.notice, ui_text_clean(value, UI_TEXT_NUMBER_MAX).c_str());
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + (rest.compare(end, 2, "\r\n") == 0 ? 2 : 1));
    }
    return {};
}

// --- CANCEL ---------------------------------------------------------------------------

void nist_cancel_received(int, osip_transaction_t *tr, osip_message_t *request) {
    phone *p = phone_of_transaction(tr);
    if (!p || !request) {
        LOG("CANCEL without a phone or a request: dropped");
        transaction_release(tr);
        return;
    }
    call *c = phone_search_call_by_dialog_uas(p, request);
    line *l = line_of(c);
    // A call whose INVITE was answered already is not cancelled any more.
    if (!c || !l || !c->invite_transaction) {
        if (phone_respond(p, tr, request, 481) != 0) transaction_release(tr);
        return;
    }
    // This 200 answers the CANCEL itself; the INVITE gets its own answer below. A failure here
    // does not stop the function, because the caller has given up and the call must end anyway.
    if (phone_respond(p, tr, request, 200) != 0) {
        LOG("something wrong!");
        transaction_release(tr);
    }
    // The 487 goes out on the INVITE's transaction and is built from the INVITE, since an answer
    // has to repeat the headers of its own request. The dialog's local tag keeps its To in the
    // same dialog as earlier answers; without a dialog a fresh tag is made.
    osip_transaction_t *ist = c->invite_transaction;
    const char *tag = c->dialog ? c->dialog->local_tag : nullptr;
    osip_message_ptr terminated = request_response(p, ist->orig_request, 487, tag, true);
    if (!terminated || response_send(ist, std::move(terminated)) != 0)
        LOG("build_response 487 error!");

    if (l->current_call == c) {
        // The line's handler releases the call; what it leaves is ended here.
        (void)line_change_state(l, LNE_CALL_END);
        // The handler may have destroyed c, so c is not touched again: the call is looked up
        // afresh from the CANCEL, and only what is still found is cleaned up.
        if (call *left = phone_search_call_by_dialog_uas(p, request)) {
            line *owner = line_of(left);
            (void)phone_close_media(p, left);
            // It comes off the list before it is destroyed, or the list would keep a pointer to
            // freed memory.
            if (owner && klist_remove_get(&owner->calls, left, klist_ptr_cmp))
                LOG("cancelled call was also pending");
            call_destroy(left); // clears its line's current_call
        }
        return;
    }
    // A waiting call: the caller gave up before it was taken.
    report_missed_waiting_call(p, l, c, request);
    (void)call_close_media(c);
    // Non-zero means the call was not in this list, so the list did not destroy it and it is
    // destroyed here instead. Either way c is gone before the line refreshes.
    if (klist_delete_ex(&l->calls, c, klist_ptr_cmp) != 0) {
        LOG("cancelled call %p not on its line's lists", static_cast<void *>(c));
        call_destroy(c);
    }
    (void)line_change_state(l, LNE_REFRESH);
}

// --- BYE ------------------------------------------------------------------------------

// The far end hangs up. A call that is its line's current one is ended by
// the line (LNE_CALL_END); a pending one is released here and the line
// refreshes its pending display, except in HOLDING, where the line ends the
// held call it is told about (released_call).
void nist_bye_received(int, osip_transaction_t *tr, osip_message_t *request) {
    phone *p = phone_of_transaction(tr);
    if (!p || !request) {
        LOG("BYE without a phone or a request: dropped");
        transaction_release(tr);
        return;
    }
    // The transfer code looks first. When it claims the BYE, tr is its business too, so nothing is
    // answered or released here.
    if (transfer_bye_received(p, tr, request)) return;
    call *c = phone_search_call_by_dialog_uas(p, request);
    line *l = line_of(c);
    if (!c || !l) {
        // An unknown call is refused with 481, except when gi_pmode is 1: then the far end gets a
        // 200 as if the call had just ended.
        if (phone_respond(p, tr, request, gi_pmode == 1 ? 200 : 481) != 0) transaction_release(tr);
        return;
    }
    if (phone_respond(p, tr, request, 200) != 0) {
        LOG("something wrong!");
        transaction_release(tr);
        // The call is over all the same: the far end has left it.
    }
    if (l->current_call == c) {
        // Off the pending list first: the line's handler destroys the call.
        const bool listed = klist_remove_get(&l->calls, c, klist_ptr_cmp) != nullptr;
        (void)line_change_state(l, LNE_CALL_END);
        // c no longer exists here, which is why listed was noted before the state change. The
        // pending display is redrawn only if the call had been on it.
        if (listed) (void)line_show_pending_call(l);
        return;
    }
    (void)call_close_media(c);
    if (l->state != LS_HOLDING) {
        (void)klist_delete_ex(&l->calls, c, klist_ptr_cmp);
        (void)line_change_state(l, LNE_REFRESH);
        return;
    }
    // A call held by this side stays listed in HOLDING: that state's refresh
    // handler ends the call named in released_call, wherever it is listed.
    l->released_call = c;
    (void)line_change_state(l, LNE_REFRESH);
    // Set only for the length of the state change, so a later refresh does not find a call that
    // has already ended.
    l->released_call = nullptr;
}

// --- INFO -----------------------------------------------------------------------------

void nist_info_received(int, osip_transaction_t *tr, osip_message_t *request) {
    phone *p = phone_of_transaction(tr);
    if (!p || !request) {
        LOG("INFO without a phone or a request: dropped");
        transaction_release(tr);
        return;
    }
    call *c = phone_search_call_by_dialog_uas(p, request);
    line *l = line_of(c);
    if (!c || !l) {
        if (phone_respond(p, tr, request, 481) != 0) transaction_release(tr);
        return;
    }
    size_t length = 0;
    const char *body = first_body(request, &length);
    // The text form is tried first; the payload form below counts only when no keyword gave a
    // notice.
    std::string notice = parse_sip_body(body);
    char *type = nullptr;
    std::string type_text;
    if (request->content_type && osip_content_type_to_str(request->content_type, &type) == 0 &&
        type) {
        osip_text_ptr owned(type);
        type_text = type;
    }
    if (notice.empty() && starts_with_nocase(type_text, "audio/telephone-event")) {
        // The body is an RFC 2833 payload: its first byte is the event.
        static constexpr char kEvents[] = "0123456789*#";
        // The cast keeps a byte of 0x80 or more from turning negative and then into a huge index.
        // 0xff marks a missing or empty body and fails the range test below.
        const size_t event = body && length >= 1 ? static_cast<unsigned char>(body[0]) : 0xff;
        // kEvents has 12 characters and a NUL, so events 0 to 11 pass: 4 gives "DTMF 4", 10 gives
        // "DTMF *" and 11 gives "DTMF #".
        if (event < sizeof kEvents - 1) {
            notice = strf("DTMF %c", kEvents[event]);
        } else {
            static int counter = 0;
            LOG("should generate DTMF!");
            notice = strf("DTMF %d", counter);
            counter = (counter + 1) % 10;
        }
    }
    if (!notice.empty()) ui_send(l, notice);
    // An INFO within a known call gets a 200 even when its body gave no notice; only an unknown
    // call is refused.
    if (phone_respond(p, tr, request, 200) != 0) {
        LOG("something wrong!");
        transaction_release(tr);
    }
}

// --- OPTIONS --------------------------------------------------------------------------

void nist_options_received(int, osip_transaction_t *tr, osip_message_t *request) {
    phone *p = phone_of_transaction(tr);
    if (!p || !request) {
        LOG("OPTIONS without a phone or a request: dropped");
        transaction_release(tr);
        return;
    }
    int refusal = 0;
    group *g = nullptr;
    if (!request->req_uri) {
        LOG("no uri in message!");
        refusal = 400;
    } else if (!request_uri_user(request)) {
        // An OPTIONS to the device's address (a proxy's keep-alive) is
        // answered for the first group.
        if (!(g = static_cast<group *>(klist_first(&p->groups)))) refusal = 404;
    } else if (!(g = group_with_number(p, request_uri_user(request)))) {
        LOG("no group match the user name!");
        refusal = 404;
    } else if (!klist_first(&g->lines)) {
        LOG("no line found!");
        refusal = 404;
    }
    if (refusal) {
        respond_or_release(p, tr, request, refusal);
        return;
    }
    osip_message_ptr response = request_response(p, request, 200, nullptr, true);
    if (!response) {
        LOG("build options response error!");
        transaction_release(tr);
        return;
    }
    (void)set_contact(response.get(), g);
    osip_message_set_allow(response.get(), SIP_ALLOW);
    if (response_send(tr, std::move(response)) != 0) {
        LOG("build options response error!");
        transaction_release(tr);
    }
}

// --- NOTIFY ---------------------------------------------------------------------------

int process_notify_for_message_summary(phone *p, osip_message_t *request) {
    // Returns -1 when the body, its count line or the addressed number cannot be used. 0 also
    // covers cases where nothing is shown, such as another UI mode. The NOTIFY is already
    // answered, so the result is only logged.
    const char *body = p && request ? first_body(request) : nullptr;
    if (!body) return -1;
    // -1 means not seen, for both values; the choice of the word below depends on telling that
    // from 0.
    int waiting = -1;
    int count = -1;
    std::string_view rest(body);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' ||
                             rest.front() == '\n'))
        rest.remove_prefix(1);
    // One line up to its LF at a time; a last line without LF is not read.
    for (size_t end; (end = rest.find('\n')) != std::string_view::npos;
         rest.remove_prefix(end + 1)) {
        const std::string_view text = rest.substr(0, end);
        if (starts_with_nocase(text, "Messages-Waiting")) {
            const size_t colon = text.find(':');
            std::string_view value =
                colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            // Anything but a value starting with yes, even a line without a colon, counts as no.
            waiting = starts_with_nocase(value, "yes") ? 1 : 0;
        } else if (starts_with_nocase(text, "Voice-Message") ||
                   starts_with_nocase(text, "Voicemail")) {
            const size_t colon = text.find(':');
            const size_t slash = text.find('/', colon == std::string_view::npos ? 0 : colon);
            if (colon == std::string_view::npos || slash == std::string_view::npos) return -1;
            // The number between colon and slash is the count of new messages: "Voice-Message: 4/8
            // (1/2)" gives 4. The copy supplies the NUL that atoi needs.
            count = std::atoi(std::string(text.substr(colon + 1, slash - colon - 1)).c_str());
            // The count line ends the reading, so a Messages-Waiting line placed after it has no
            // effect.
            break;
        }
    }
    LOG("msg count: %d", count);
    const char *user = request_uri_user(request);
    if (!user) {
        LOG("user name not found!");
        return -1;
    }
    group *g = group_with_number(p, user);
    if (!g) {
        LOG("no group match the user name!");
        return -1;
    }
    auto *l = static_cast<line *>(klist_first(&g->lines));
    if (!l || gi_old_ui != UI_DEFAULT) return 0;
    std::string word;
    // A count outweighs the yes or no: yes with 0/3 gives "MWI", yes with 4/8 gives "MWI4" if
    // p->mwi is set and nothing otherwise. Yes without a count gives "MWI1". If neither line was
    // seen, word stays empty and the UI is left as it is.
    if (count > 0) {
        if (p->mwi) word = strf("MWI%d", count);
    } else if (waiting == 1 && count < 0) {
        word = "MWI1";
    } else if (waiting == 0 || count == 0) {
        word = "MWI";
    }
    if (word.empty()) return 0;
    if (!gi_mul_svr) {
        ui_send(l, word);
        return 0;
    }
    // The alias is named counted from 0: id 2 with three new messages gives "LINE1 MWI3". Without
    // a matching alias nothing is sent, and that is no error.
    if (alias *a = alias_with_number(g, user))
        ui_send(l, strf("LINE%d %s", a->id - 1, word.c_str()));
    return 0;
}

void nist_notify_received(int, osip_transaction_t *tr, osip_message_t *request) {
    phone *p = phone_of_transaction(tr);
    if (!p || !request) {
        LOG("NOTIFY without a phone or a request: dropped");
        transaction_release(tr);
        return;
    }
    switch (get_header_byname(request, "event")) {
    case 2: {
        osip_message_ptr response = request_response(p, request, 200, nullptr, true);
        if (response) {
            const time_t now = time(nullptr);
            tm local{};
            char date[64] = "";
            if (localtime_r(&now, &local))
                (void)strftime(date, sizeof date, "%a,  %d  %b  %Y  %H:%M:%S GMT", &local);
            osip_message_set_header(response.get(), "Date", date);
        }
        if (!response || response_send(tr, std::move(response)) != 0) {
            LOG("something wrong!");
            transaction_release(tr);
        }
        // The NOTIFY is answered once, whatever its body says.
        if (process_notify_for_message_summary(p, request) != 0) LOG("message summary not shown");
        return;
    }
    case 1:
        // Only the party a REFER of this side went to reports on it.
        if (!transfer_subscription_matches(p, request)) {
            LOG("NOTIFY refer of no transfer made here: 481");
            refuse(p, tr, request, 481);
            return;
        }
        respond_or_release(p, tr, request, 200);
        transfer_notify_received(p, request);
        return;
    default:
        LOG("NOTIFY of no event package served here: refused");
        refuse(p, tr, request, unless_no_dialog(p, request, 489));
        return;
    }
}

// --- MESSAGE and other methods -----------------------------------------------------------

int message_process(phone *p, osip_transaction_t *tr, osip_message_t *request) {
    const char *user = request_uri_user(request);
    if (!user) {
        LOG("user name not found!");
        return -1;
    }
    group *g = group_with_number(p, user);
    if (!g) {
        LOG("no group match the user name!");
        return -1;
    }
    auto *l = static_cast<line *>(klist_first(&g->lines));
    if (!l) {
        LOG("no line found!");
        return -1;
    }
    size_t length = 0;
    const char *body = first_body(request, &length);
    if (!body) {
        LOG("no body!");
        return -1;
    }
    const std::string text(body, strnlen(body, length));
    const std::string mid = get_mid(request);
    const char *from = request->from && request->from->url && request->from->url->username
                           ? request->from->url->username
                           : "";
    std::string notice;
    if (gi_mul_svr || gi_mul_num) {
        alias *a = alias_with_number(g, user);
        int n = 1;
        if (gi_mul_svr) {
            n = a ? a->id - 1 : 0;
        } else if (a) {
            const char *to_user =
                request->to && request->to->url ? request->to->url->username : nullptr;
            auto *ct = to_user ? static_cast<contact *>(klist_search_ex(
                                     &a->contacts, const_cast<char *>(to_user), contact_cmp))
                               : nullptr;
            if (ct) n = ct->index + 1;
        }
        notice = strf("MSG#%d %s %s %s", n, from, mid.c_str(), text.c_str());
    } else {
        notice = strf("MSG %s %s %s", from, mid.c_str(), text.c_str());
    }
    ui_send(l, ui_text_clean(notice, kMessageMax));
    respond_or_release(p, tr, request, 200);
    return 0;
}

// The answer to a request of a method the daemon does not take as a user
// agent; 0 for one that is left unanswered.
static int refusal_of(phone *p, osip_message_t *request, std::string_view method) {
    // A registrar's and a presence server's methods.
    if (method == "REGISTER" || method == "PUBLISH") return 405;
    // No event package is served to subscribers.
    if (method == "SUBSCRIBE") return unless_no_dialog(p, request, 489);
    // Only inside a dialog; one of a call is left to its far end's timeout.
    if (method == "UPDATE" || method == "PRACK") return dialog_known(p, request) ? 0 : 481;
    return 501;
}

void nist_unknown_request_received(int, osip_transaction_t *tr, osip_message_t *request) {
    phone *p = phone_of_transaction(tr);
    const char *method = request && request->sip_method ? request->sip_method : "";
    int result = 0;
    if (p && std::strncmp(method, "REFER", 5) == 0) {
        result = refer_process(p, tr, request);
    } else if (p && std::strncmp(method, "MESSAGE", 7) == 0) {
        result = message_process(p, tr, request);
    } else if (const int code = p && request ? refusal_of(p, request, method) : 0; code > 0) {
        LOG("%.32s not taken here: %d", method, code);
        refuse(p, tr, request, code);
        return;
    } else {
        // An UPDATE or PRACK of a call, never answered: the server
        // transaction goes at once.
        LOG("%.32s not handled, dropped", method);
        transaction_release(tr);
        return;
    }
    if (result < 0) respond_or_release(p, tr, request, 400);
}
