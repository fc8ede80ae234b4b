#include "sip/callback.h"

#include <cstring>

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

} // namespace

namespace {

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

constexpr int kill_kinds[] = {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION,
                              OSIP_NICT_KILL_TRANSACTION, OSIP_NIST_KILL_TRANSACTION};

} // namespace

bool request_refused_as_malformed(osip_transaction_t *tr, osip_message_t *msg) {
    if (!msg || numbers_valid(msg)) return false;
    LOG("request with a CSeq or Content-Length out of range: 400");
    if (phone_respond_tagged(phone_of_transaction(tr), tr, msg, 400) != 0) transaction_release(tr);
    return true;
}

int phone_set_callback(phone *p) {
    if (!p || !p->osip) return -1;
    osip_set_cb_send_message(p->osip, send_msg);
    for (int kind : kill_kinds)
        if (osip_set_kill_transaction_callback(p->osip, kind, kill_transaction) != 0) {
            LOG("osip_set_kill_transaction_callback %d failed", kind);
            return -1;
        }
    for (const message_binding &b : message_bindings)
        if (osip_set_message_callback(p->osip, b.type, b.handler) != 0) {
            LOG("osip_set_message_callback %d failed", b.type);
            return -1;
        }
    return 0;
}
