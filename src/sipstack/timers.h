// Transaction timer values of the SIP stack: T1, T2 and the client
// transaction lifetimes, applied to every transaction the daemon creates.
//
// libosip2 5.3 fixes T1 at 500 ms, T2 at 4000 ms and both client lifetimes
// at 32 s, and picks the non-INVITE retransmission interval from the time
// since the transaction began. The daemon corrects the timers of each
// transaction where the library cannot see it: when the transaction sends
// (the send callback calls osip_timers_on_send before the datagram leaves)
// and when a server transaction is created. The timer fields of the
// library's transaction contexts are public; only they are touched.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sys/time.h>

#include <osip2/osip.h>

// Process-wide SIP timing (milliseconds).
extern int retransmit_t1;     // first interval of timers A, E and G
extern int retransmit_t2;     // cap of timer E before a provisional answer
extern int invite_ts_exp;     // timer B
extern int non_invite_ts_exp; // timer F

inline constexpr int OSIP_DEFAULT_T1 = 500;
inline constexpr int OSIP_DEFAULT_T2 = 4000;
inline constexpr int OSIP_DEFAULT_TS_EXP = 32000;
// Fixed values: timer E after a provisional answer, the cap of timer G.
inline constexpr int OSIP_PROCEEDING_E = 4000;
inline constexpr int OSIP_G_CAP = 4000;

// Each argument greater than 0 replaces its setting; logs the four values.
void set_osip_timer_value(int t1, int t2, int nict_lifetime, int ict_lifetime);

// Puts the four values back to 500, 4000, 32000, 32000 (start-up and tests).
void osip_timers_reset();

// Gives a new transaction the configured first intervals and lifetimes:
// timers A and B (INVITE client), E and F (non-INVITE client), G (INVITE
// server). Timers the library switched off for a reliable transport stay
// off. Safe to call more than once before the first retransmission. 0, -1
// without a transaction.
int osip_transaction_set_timers(osip_transaction_t *tr);

// Called by the send callback for every message a transaction sends, before
// it leaves: the first send of a transaction applies its timers, and a
// retransmission of a non-INVITE request that has had no provisional answer
// gets the doubled interval capped at retransmit_t2 (the library set its own
// fixed one just before sending).
void osip_timers_on_send(osip_transaction_t *tr);

// The retransmission interval of a non-INVITE request that has seen no
// provisional answer, elapsed_ms after the transaction began: t1, 2 t1,
// 4 t1, ... capped at t2 (elapsed_ms 64 bits on every CPU).
int osip_nict_retransmit_interval(int64_t elapsed_ms, int t1, int t2);
