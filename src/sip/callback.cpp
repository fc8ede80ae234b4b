#include "sip/callback.h"

#include <cstring>
#include <string>
#include <string_view>

#include "model/phone.h"
#include "net/transport.h"
#include "runtime/log.h"
#include "sip/refer.h"
#include "sip/requests.h"
#include "sip/responses.h"

namespace {

// The requests' handlers are in sip/requests.cpp and sip/requests_invite.cpp.

// A number text of 1*DIGIT below limit (leading zeros allowed).
bool number_below(const char *text, unsigned long long limit) {
    if (!text || !*text) return false;
    unsigned long long value = 0;
    for (const char *c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<unsigned>(*c - '0');
        if (value >= limit) return false;
    }
    return true;
}

// A CSeq number is below 2^31 and a Content-Length is a count: a request
// with another one is refused before its handler reads it.
bool numbers_valid(const osip_message_t *request) {
    constexpr unsigned long long CSEQ_LIMIT = 1ULL << 31;
    constexpr unsigned long long LENGTH_LIMIT = 1ULL << 32;
    if (!request->cseq || !number_below(request->cseq->number, CSEQ_LIMIT)) return false;
    return !request->content_length || number_below(request->content_length->value, LENGTH_LIMIT);
}

// The extensions a request may require: the daemon takes Replaces.
constexpr const char *SUPPORTED_EXTENSIONS[] = {"replaces"};

bool extension_supported(const char *name) {
    for (const char *known : SUPPORTED_EXTENSIONS)
        if (osip_strcasecmp(name, known) == 0) return true;
    return false;
}

// The first option of the request's Require headers the daemon does not
// take, or "".
std::string unsupported_requirement(osip_message_t *request) {
    osip_header_t *h = nullptr;
    for (int i = 0; (i = osip_message_header_get_byname(request, "require", i, &h)) >= 0; ++i) {
        if (!h || !h->hvalue) continue;
        // An option is a token: the header is a comma list of them.
        std::string_view list(h->hvalue);
        while (!list.empty()) {
            const size_t comma = list.find(',');
            std::string_view option = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            while (!option.empty() && (option.front() == ' ' || option.front() == '\t'))
                option.remove_prefix(1);
            while (!option.empty() && (option.back() == ' ' || option.back() == '\t'))
                option.remove_suffix(1);
            if (option.empty()) continue;
            std::string named(option);
            if (!extension_supported(named.c_str())) return named;
        }
    }
    return {};
}

// An INVITE's body is SDP (or absent): another type the daemon cannot read.
bool body_readable(const osip_message_t *request) {
    const osip_content_type_t *t = request->content_type;
    if (osip_list_size(&request->bodies) <= 0 && !t) return true;
    return t && t->type && t->subtype && osip_strcasecmp(t->type, "application") == 0 &&
           osip_strcasecmp(t->subtype, "sdp") == 0;
}

// An INVITE's Accept headers, when it has any, take application/sdp (or a
// range holding it); its answers carry SDP.
bool sdp_acceptable(osip_message_t *request) {
    if (osip_list_size(&request->accepts) <= 0) return true;
    for (int i = 0; i < osip_list_size(&request->accepts); ++i) {
        auto *a = static_cast<osip_accept_t *>(osip_list_get(&request->accepts, i));
        if (!a || !a->type) return true; // an empty Accept: the answer's body is refused
        const bool type_ok =
            osip_strcasecmp(a->type, "application") == 0 || osip_strcasecmp(a->type, "*") == 0;
        const bool subtype_ok = a->subtype && (osip_strcasecmp(a->subtype, "sdp") == 0 ||
                                               osip_strcasecmp(a->subtype, "*") == 0);
        if (type_ok && subtype_ok) return true;
    }
    return false;
}

// Answers request with code, one header more (name: value) when name is
// given.
void refuse_with(osip_transaction_t *tr, osip_message_t *request, int code, const char *name,
                 const char *value) {
    osip_message_ptr response =
        request_response(phone_of_transaction(tr), request, code, nullptr, true);
    if (response && name) osip_message_set_header(response.get(), name, value);
    if (response) osip_message_set_content_length(response.get(), "0");
    if (!response || response_send(tr, std::move(response)) != 0) {
        LOG("something wrong!");
        transaction_release(tr);
    }
}

} // namespace

namespace {

// The stack passes the type to the handler as its first argument, so several rows can share one
// handler, as 5xx and 6xx answers do.
struct message_binding {
    int type;
    osip_message_cb_t handler;
};

// No callback for 1xx answers to non-INVITE requests; a 3xx to REGISTER
// takes the redirection handler of INVITEs.
constexpr message_binding message_bindings[] = {
    {OSIP_NICT_STATUS_2XX_RECEIVED, nict_status_2xx_received},
    {OSIP_NICT_STATUS_3XX_RECEIVED, ict_status_3xx_received},
    {OSIP_NICT_STATUS_4XX_RECEIVED, nict_status_4xx_received},
    {OSIP_NICT_STATUS_5XX_RECEIVED, nict_status_err_received},
    {OSIP_NICT_STATUS_6XX_RECEIVED, nict_status_err_received},
    {OSIP_ICT_STATUS_1XX_RECEIVED, ict_status_1xx_received},
    {OSIP_ICT_STATUS_2XX_RECEIVED, ict_status_2xx_received},
    {OSIP_ICT_STATUS_3XX_RECEIVED, ict_status_3xx_received},
    {OSIP_ICT_STATUS_4XX_RECEIVED, ict_status_4xx_received},
    {OSIP_ICT_STATUS_5XX_RECEIVED, ict_status_err_received},
    {OSIP_ICT_STATUS_6XX_RECEIVED, ict_status_err_received},
    {OSIP_IST_INVITE_RECEIVED, request_checked<ist_invite_received>},
    {OSIP_NIST_CANCEL_RECEIVED, request_checked<nist_cancel_received>},
    {OSIP_NIST_BYE_RECEIVED, request_checked<nist_bye_received>},
    {OSIP_NIST_OPTIONS_RECEIVED, request_checked<nist_options_received>},
    {OSIP_NIST_NOTIFY_RECEIVED, request_checked<nist_notify_received>},
    {OSIP_NIST_INFO_RECEIVED, request_checked<nist_info_received>},
    {OSIP_NIST_UNKNOWN_REQUEST_RECEIVED, request_checked<nist_unknown_request_received>},
    // Answered as methods the daemon does not take.
    {OSIP_NIST_REGISTER_RECEIVED, request_checked<nist_unknown_request_received>},
    {OSIP_NIST_SUBSCRIBE_RECEIVED, request_checked<nist_unknown_request_received>},
};

// INVITE and non-INVITE, client and server: a kind missing here would never reach
// dead_transactions when it ends.
constexpr int kill_kinds[] = {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION,
                              OSIP_NICT_KILL_TRANSACTION, OSIP_NIST_KILL_TRANSACTION};

} // namespace

bool request_refused_as_malformed(osip_transaction_t *tr, osip_message_t *msg) {
    if (!msg || numbers_valid(msg)) return false;
    LOG("request with a CSeq or Content-Length out of range: 400");
    if (phone_respond_tagged(phone_of_transaction(tr), tr, msg, 400) != 0) transaction_release(tr);
    return true;
}

bool request_refused_by_user_agent(osip_transaction_t *tr, osip_message_t *msg) {
    if (!msg) return false;
    if (!msg->sip_version || osip_strcasecmp(msg->sip_version, "SIP/2.0") != 0) {
        LOG("request of another SIP version: 505");
        refuse_with(tr, msg, 505, nullptr, nullptr);
        return true;
    }
    const char *scheme = msg->req_uri ? msg->req_uri->scheme : nullptr;
    if (!scheme || (osip_strcasecmp(scheme, "sip") != 0 && osip_strcasecmp(scheme, "sips") != 0)) {
        LOG("Request-URI of another scheme than sip: 416");
        refuse_with(tr, msg, 416, nullptr, nullptr);
        return true;
    }
    if (!MSG_IS_CANCEL(msg))
        if (const std::string option = unsupported_requirement(msg); !option.empty()) {
            LOG("request requiring an extension not supported: 420");
            refuse_with(tr, msg, 420, "Unsupported", option.c_str());
            return true;
        }
    if (!MSG_IS_INVITE(msg)) return false;
    if (!body_readable(msg)) {
        LOG("INVITE with a body that is not SDP: 415");
        refuse_with(tr, msg, 415, "Accept", "application/sdp");
        return true;
    }
    if (!sdp_acceptable(msg)) {
        LOG("INVITE whose Accept leaves out SDP: 406");
        refuse_with(tr, msg, 406, nullptr, nullptr);
        return true;
    }
    return false;
}

int phone_set_callback(phone *p) {
    if (!p || !p->osip) return -1;
    // This setter returns no status, so there is nothing to check, unlike the two below.
    osip_set_cb_send_message(p->osip, send_msg);
    for (int kind : kill_kinds)
        if (osip_set_kill_transaction_callback(p->osip, kind, kill_transaction) != 0) {
            LOG("osip_set_kill_transaction_callback %d failed", kind);
            return -1;
        }
    for (const message_binding &b : message_bindings)
        if (osip_set_message_callback(p->osip, b.type, b.handler) != 0) {
            LOG("osip_set_message_callback %d failed", b.type);
            // Nothing is rolled back: the send and kill callbacks and the rows before this one
            // stay bound.
            return -1;
        }
    return 0;
}
