// The SIP user agent as a whole: its groups, the SIP stack context, the SIP
// socket and the server addresses.
#pragma once

#include <ctime>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/time.h>
#include <unordered_map>
#include <vector>

#include "runtime/klist.h"
#include "runtime/ktimer.h"
#include "runtime/loop.h"
#include "runtime/obj.h"

struct osip;
struct osip_transaction;
struct osip_message;
struct relay;
struct resolver;
struct line;
struct call;
struct alias;
struct group;
struct ct_session;
struct ktimer;

// One message the transport keeps: on the resend list an INVITE answer it
// re-sends (parent = the phone); on the re-receive list an ACK the daemon
// sent (all fields; parent = its line, or the phone) or an answered INVITE
// (message and expires only).
struct resend_msg {
    obj_header hdr;                  // "resend_msg"
    osip_message *message = nullptr; // owned
    std::string host;                // destination as handed to the send path
    int port = 0;
    timeval expires{};         // on the timer clock; dead once now is later
    ktimer_fn timer = nullptr; // armed with the entry as argument, or NULL
    size_t key = 0;            // re-receive entries: hash of the Call-ID (phone::rerecv_index)
};
using rerecv_msg = resend_msg;

// Where a client transaction's request went: a retransmission goes to the
// same place (choosing again would apply a strict-routing rewrite twice).
struct sip_destination {
    osip_transaction *tr = nullptr; // borrowed; the entry leaves when tr is reaped
    std::string host;
    int port = 0;
};

struct phone {
    obj_header hdr;                          // "phone", parent = the application
    struct osip *osip = nullptr;             // SIP stack context, owned
    loop_context loop;                       // the main loop's services, owned by the application
    klist dead_transactions;                 // finished transactions, released one per loop pass
    klist groups;                            // group, unordered, first pushed at the head
    sockaddr_in server_addr{};               // resolved outbound proxy or server
    sockaddr_in local_addr{};                // address and port of the SIP socket
    int sip_socket = -1;                     // the UDP SIP socket
    struct relay *relay = nullptr;           // relay socket when a relay server is used
    std::optional<std::string> server;       // registrar, host or host:port
    std::optional<std::string> domain;       // home domain
    std::optional<std::string> proxy;        // proxy, host or host:port
    std::optional<std::string> contact_host; // address advertised as our own (host[:port])
    std::optional<std::string> stun_server;  // set means STUN is used
    std::optional<std::string> outbound_proxy;
    int local_port = 5060;                     // SIP port
    int portfwd_enabled = 0;                   // contact_host came from the port-forward setting
    int max_forwards = 30;                     // Max-Forwards of requests
    int mwi = 0;                               // nonzero starts message-waiting subscriptions
    int forbidden_count = 0;                   // 403s in a row (login/logout modes), all aliases
    time_t last_activity = 0;                  // last SIP traffic or keepalive, seconds
    std::optional<std::string> user_agent;     // upper-cased user-agent text
    klist resend_list;                         // resend_msg: answers the transport re-sends itself
    klist rerecv_list;                         // resend_msg: messages kept for duplicate handling
    std::vector<sip_destination> destinations; // of the live client transactions
    std::vector<sip_destination> sources;      // where each live INVITE server transaction's
                                               // request came from (dotted address, port)
    // The rerecv_list entries that hold a message, by key (borrowed: the
    // list owns them); the transport keeps both in step.
    std::unordered_multimap<size_t, rerecv_msg *> rerecv_index;
};

// Construction and destruction
int phone_init(phone *p, void *app);
phone *phone_create(void *app); // ends the process with -1 when memory runs out
int phone_destroy(void *p);     // also releases the SIP stack context and what it still holds
// The SIP stack callbacks are bound by phone_set_callback (sip/callback.h),
// reached from phone_init through upcalls().phone_bind_stack (model/ops.h).

// The loop services of the phone that obj belongs to (obj itself or one of
// its descendants: group, line, alias, contact, call); NULL when obj has no
// phone above it. The typed accessors give NULL when the service is unset.
phone *phone_of(void *obj);
loop_context *loop_of(void *obj);
klist *loop_sockets(void *obj);
ktimer *loop_timers(void *obj);
resolver *loop_resolver(void *obj);

// Entries of the resend and re-receive lists. Destroy cancels the entry's
// timer, releases the message and frees a created entry.
int resend_msg_init(resend_msg *m, void *parent);
resend_msg *resend_msg_create(void *parent); // NULL when memory runs out
int resend_msg_destroy(void *m);

// Where the request of a client transaction went; NULL when not recorded.
const sip_destination *phone_destination(phone *p, osip_transaction *tr);
void phone_set_destination(phone *p, osip_transaction *tr, const std::string &host, int port);
// The address an INVITE server transaction's request came from, as the
// socket saw it; NULL when not recorded. The entry leaves with the transaction.
const sip_destination *phone_source(phone *p, osip_transaction *tr);
void phone_set_source(phone *p, osip_transaction *tr, const std::string &host, int port);

// Releases at most one finished transaction (once per main-loop pass): 1 when
// one was released, 0 when the list was empty.
int phone_trans_remove(phone *p);
// Takes a transaction out of the stack and frees it now: only outside the
// stack's own code (its callbacks and timer steps), for a transaction the
// stack has not ended (so it is not queued for the reaper).
void phone_trans_release_now(phone *p, osip_transaction *tr);
// The phone a transaction of its stack belongs to (the stack's application
// context); NULL for a transaction without a stack.
phone *phone_of_transaction(osip_transaction *tr);

// Lookups over every group, line and alias in list order; NULL on a miss.
line *phone_search_line_by_transaction(phone *p, osip_transaction *tr);
call *phone_search_call_by_inv_trans(phone *p, osip_transaction *tr);
call *phone_search_call_by_reinv_trans(phone *p, osip_transaction *tr);
call *phone_search_call_by_dialog_uas(phone *p, osip_message *msg);
call *phone_search_call_by_dialog_uac(phone *p, osip_message *msg);
alias *phone_search_alias_by_transaction(phone *p, osip_transaction *tr);
alias *phone_search_alias_by_inv_transaction(phone *p, osip_transaction *tr);
alias *phone_search_alias_by_sub_trans(phone *p, osip_transaction *tr);
alias *phone_search_alias_by_bye_transaction(phone *p, osip_transaction *tr);
ct_session *phone_search_ct_session_by_transaction(phone *p, osip_transaction *tr);
ct_session *phone_search_ct_session_by_dialog_uac(phone *p, osip_message *msg);
ct_session *phone_search_ct_session_by_dialog_uas(phone *p, osip_message *msg);
ct_session *phone_search_ct_session_by_call(phone *p, call *c);
