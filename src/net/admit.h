// Who may reach the phone through the SIP socket. Strangers on the open
// network send INVITEs straight to the SIP port: a ring bomb, a scanner's
// sweep, or INVITEs never cancelled that hold the call-waiting slots. Two
// defences:
//
// - With gi_trusted_only, a request that starts a dialog or stands outside
//   one is taken only from a configured server (registrar, proxy, outbound
//   proxy, each account's server and proxy, backups included, as resolved,
//   with their ports) or from the relay; from anyone else it is dropped
//   without an answer, so a scanner learns nothing. Requests inside a known
//   dialog are matched by the dialog, whatever their source.
// - Whatever the option, one source host that is not a configured server's
//   host starts at most ADMIT_CALLS_PER_WINDOW calls in any ADMIT_WINDOW_MS,
//   and holds at most one ringing or waiting call; beyond that its INVITE is
//   refused with 503 and Retry-After.
//
// Both count what they turn away and log one line per burst (the first,
// with its source) and the count when the burst is over. Time is the timer
// list's clock (ktimer_now), which tests replace.
#pragma once

#include <netinet/in.h>

struct phone;
struct osip_message;
struct osip_transaction;

inline constexpr int ADMIT_CALLS_PER_WINDOW = 5;
inline constexpr int ADMIT_WINDOW_MS = 10000;
// Source hosts whose recent calls are remembered; beyond that the one whose
// latest call is oldest is forgotten.
inline constexpr int ADMIT_SOURCES = 64;
// A burst of refusals ends when this long passes without one.
inline constexpr int ADMIT_QUIET_MS = 2000;

// 1 when from is the address and port of a configured server as resolved
// (a name the resolver has not cached yet counts only through the address
// found at start), or of the relay; else 0 (also for NULL).
int admit_is_server(phone *p, const sockaddr_in *from);
// 1 when from's host is the host of a configured server (any port), or the
// relay's; else 0.
int admit_is_server_host(phone *p, const sockaddr_in *from);

// For the transport, about a request that matched no transaction: 1 when it
// may go on to the stack, 0 when it is dropped unanswered (gi_trusted_only,
// a stranger's request outside every known dialog; counted and logged per
// burst). from NULL is a stranger.
int admit_request(phone *p, osip_message *request, const sockaddr_in *from);

// Marks a new server transaction with the source of its request (the
// transaction's reserved3 and reserved4 hold the address and port; nothing
// else uses them). from NULL leaves it unmarked.
void admit_set_source(osip_transaction *tr, const sockaddr_in *from);
// The source marked on tr: 1 with *from set, 0 when unmarked.
int admit_source(osip_transaction *tr, sockaddr_in *from);

// For a new INVITE about to become a call: 0 when it may, else the seconds
// its 503 asks the caller to wait (Retry-After), counted and logged per
// burst. A call let through counts towards its source's window.
int admit_call(phone *p, osip_transaction *tr);

// What has been turned away since the start (or admit_reset).
struct admit_counts {
    long dropped = 0; // requests from strangers under gi_trusted_only
    long refused = 0; // INVITEs answered 503 by the limits
};
admit_counts admit_counters();
// Forgets the sources' windows, the counts and the bursts (tests).
void admit_reset();
