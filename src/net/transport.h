// SIP over the phone's one UDP socket: the stack's send callback with the
// choice of destination, the receive path into the stack, and the
// daemon's own re-sending of INVITE answers (resend list) and duplicate
// handling (re-receive list).
#pragma once

#include <cstdlib>
#include <ctime>
#include <netinet/in.h>
#include <string>
#include <sys/time.h>

#include <regex.h>

#include "model/phone.h"
#include "runtime/klist.h"
#include "runtime/obj.h"
#include "sipstack/osip_owned.h"

struct ksock;
struct ktimer;
struct phone;
struct call;

// The phone is the SIP socket's user pointer and the application instance
// of every transaction; the registry, timers and resolver are its loop
// services (loop_of).

// ---------------------------------------------------------------- lists

inline constexpr int RESEND_2XX_INTERVAL_MS = 500;
inline constexpr int RESEND_180_INTERVAL_MS = 60000;
inline constexpr int RESEND_2XX_LIFETIME_S = 10;
inline constexpr int RESEND_180_MARGIN_S = 10; // before the unanswered-call timeout
inline constexpr int RERECV_LIFETIME_S = 10;
// Bounds of the two lists: a peer that never acknowledges, or a flood of
// retransmissions, cannot grow them further; the oldest entry goes.
inline constexpr int RESEND_LIST_MAX = 32;
inline constexpr int RERECV_LIST_MAX = 32;
// Server transactions alive in the stack beyond which a new request first
// retires the oldest completed non-INVITE one (answered, waiting out timer
// J), and is dropped (with a log line) only when none is completed.
inline constexpr int TRANSPORT_MAX_SERVER_TRANSACTIONS = 512;
// Non-INVITE server transactions, and INVITE ones, beyond which a new
// request retires the oldest completed one of its kind (see
// transport_recv_buffer).
inline constexpr int TRANSPORT_KEPT_COMPLETED_REQUESTS = 32;
// Datagrams the SIP socket's callbacks take or send in one pass of the loop.
inline constexpr int TRANSPORT_RECVS_PER_PASS = 16;
inline constexpr int TRANSPORT_SENDS_PER_PASS = 32;

// The entries of the phone's two lists are resend_msg (model/phone.h).

// Pushes an entry (expires = now + 10 s) at the front of the phone's
// re-receive list, dropping the oldest beyond RERECV_LIST_MAX. 0, or -1
// (the entry is destroyed then).
int transport_rerecv_add(phone *p, rerecv_msg *m);

// ---------------------------------------------------------------- sending

// The stack's send-message callback. 0 when queued, -1 on failure.
int send_msg(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int out_socket);
// Serialises for the wire (the 4-byte binary form for audio/telephone-event);
// the length, or -1 with *text empty.
int cal_message_len(osip_message_t *msg, osip_text_ptr *text);
// Queues length bytes for host:port on the SIP socket: directly for a
// dotted address, through the resolver for a name.
int msg_send(phone *p, const char *text, int length, const char *host, int port);
// Where a message goes: 0 with host and port set (requests, and responses
// with a Route) or untouched (other responses); -1 on failure. A strict
// Route rewrites the request.
int sipmsg_get_destination(osip_message_t *msg, std::string *host, int *port);
// 1 when text has exactly three characters that are '.' or '*'.
int is_ipaddr(const char *text);

// ---------------------------------------------------------------- socket callbacks

int transport_send(ksock *s);
int transport_recv(ksock *s);
int transport_error(ksock *s);
// The receive path after the read: the datagram is gs_buffer[0..length)
// (length below GS_BUFFER_SIZE), from its source. 0, or -1 when it could
// not be unscrambled.
int transport_recv_buffer(phone *p, int length, const sockaddr_in *from);

// ---------------------------------------------------------------- filters

int transport_resend(void *entry); // timer callback: 1 keep, 0 stop
int rerecv_send(rerecv_msg *entry);
int transport_resend_filter(phone *p, osip_message_t *msg);
int transport_rerecv_filter(phone *p, osip_message_t *msg);
int transport_process_ack(phone *p, osip_message_t *ack);
// 1 when the datagram text matches the spam pattern (and the filter is on).
int transport_spam_filter(const char *text);
// 0 when data (from from) is a STUN binding response, consumed (the STUN
// client's stun_filter_response); nonzero otherwise.
int transport_stun_filter(phone *p, const char *data, int length, const sockaddr_in *from);

// The spam pattern and its compiled form (compiled once at start-up).
extern const char *gs_spam_pattern;
extern regex_t gt_regex;
