/*
 * Ties the SIP stack's events to the phone's handlers through two constant tables and one function
 * that walks them. phone_set_callback stores the send function, the kill handler and then the
 * message handlers in the stack context. From then on the stack calls them itself as transactions
 * advance, so the binding has to come before transactions are run.
 */
#include "sip/callback.h"

#include <cstring>

#include "model/phone.h"
#include "net/transport.h"
#include "runtime/log.h"
#include "sip/refer.h"
#include "sip/requests.h"

namespace {

// The requests' handlers are in sip/requests.cpp and sip/requests_invite.cpp.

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
    {OSIP_IST_INVITE_RECEIVED, ist_invite_received},
    {OSIP_NIST_CANCEL_RECEIVED, nist_cancel_received},
    {OSIP_NIST_BYE_RECEIVED, nist_bye_received},
    {OSIP_NIST_OPTIONS_RECEIVED, nist_options_received},
    {OSIP_NIST_NOTIFY_RECEIVED, nist_notify_received},
    {OSIP_NIST_INFO_RECEIVED, nist_info_received},
    {OSIP_NIST_UNKNOWN_REQUEST_RECEIVED, nist_unknown_request_received},
    // Never answered: released at once like any other unanswered request.
    {OSIP_NIST_REGISTER_RECEIVED, nist_unknown_request_received},
    {OSIP_NIST_SUBSCRIBE_RECEIVED, nist_unknown_request_received},
};

// INVITE and non-INVITE, client and server: a kind missing here would never reach
// dead_transactions when it ends.
constexpr int kill_kinds[] = {OSIP_ICT_KILL_TRANSACTION, OSIP_IST_KILL_TRANSACTION,
                              OSIP_NICT_KILL_TRANSACTION, OSIP_NIST_KILL_TRANSACTION};

} // namespace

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
