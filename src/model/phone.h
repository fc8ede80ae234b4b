// The SIP user agent as a whole: its groups, the SIP stack context, the SIP
// socket and the server addresses.
#pragma once

#include <ctime>
#include <netinet/in.h>
#include <optional>
#include <string>

#include "runtime/klist.h"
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
    int local_port = 5060;                 // SIP port
    int portfwd_enabled = 0;               // contact_host came from the port-forward setting
    int max_forwards = 30;                 // Max-Forwards of requests
    int mwi = 0;                           // nonzero starts message-waiting subscriptions
    time_t last_activity = 0;              // last SIP traffic or keepalive, seconds
    std::optional<std::string> user_agent; // upper-cased user-agent text
    klist resend_list;                     // responses the transport re-sends itself
    klist rerecv_list;                     // messages kept for duplicate handling
};

// Construction and destruction
int phone_init(phone *p, void *app);
phone *phone_create(void *app); // ends the process with -1 when memory runs out
int phone_destroy(void *p);     // also releases the SIP stack context and what it still holds
// The SIP stack callbacks are bound by phone_set_callback (sip/callback.h),
// reached from phone_init through phone_bind_stack_hook (model/hooks.h).

// The loop services of the phone that obj belongs to (obj itself or one of
// its descendants: group, line, alias, contact, call); NULL when obj has no
// phone above it. The typed accessors give NULL when the service is unset.
loop_context *loop_of(void *obj);
klist *loop_sockets(void *obj);
ktimer *loop_timers(void *obj);
resolver *loop_resolver(void *obj);

// Releases at most one finished transaction (once per main-loop pass): 1 when
// one was released, 0 when the list was empty.
int phone_trans_remove(phone *p);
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
