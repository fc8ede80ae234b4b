// Transaction timer values of the SIP stack: T1, T2 and the client
// transaction lifetimes, applied to every transaction the daemon creates.
#pragma once

struct osip_transaction;

// Process-wide SIP timing (milliseconds).
extern int retransmit_t1;     // first interval of timers A, E and G
extern int retransmit_t2;     // cap of timer E before a provisional answer
extern int invite_ts_exp;     // timer B
extern int non_invite_ts_exp; // timer F

// Each argument greater than 0 replaces its setting; logs the four values.
void set_osip_timer_value(int t1, int t2, int nict_lifetime, int ict_lifetime);

// Puts the four values back to 500, 4000, 32000, 32000 (start-up and tests).
void osip_timers_reset();
