#include "sipstack/timers.h"

#include <climits>
#include <sys/time.h>

#include "runtime/log.h"

int retransmit_t1 = OSIP_DEFAULT_T1;
int retransmit_t2 = OSIP_DEFAULT_T2;
int invite_ts_exp = OSIP_DEFAULT_TS_EXP;
int non_invite_ts_exp = OSIP_DEFAULT_TS_EXP;

namespace {

// Moves a running timer so that it fires new_length after the moment it was
// started, and records the new length. A timer the library switched off
// (length -1 or 0) stays off; a timer not started yet keeps no start.
void timer_rebase(timeval *start, int *length, int new_length) {
    if (*length <= 0) return;
    if (start->tv_sec > 0) add_gettimeofday(start, new_length - *length);
    *length = new_length;
}

// The stack's clock (monotonic) in milliseconds since start.
int64_t elapsed_ms_since(const timeval &since) {
    timeval now{};
    osip_gettimeofday(&now, nullptr);
    return int64_t{now.tv_sec - since.tv_sec} * 1000 + (now.tv_usec - since.tv_usec) / 1000;
}

} // namespace

void set_osip_timer_value(int t1, int t2, int nict_lifetime, int ict_lifetime) {
    if (t1 > 0) retransmit_t1 = t1;
    if (t2 > 0) retransmit_t2 = t2;
    if (nict_lifetime > 0) non_invite_ts_exp = nict_lifetime;
    if (ict_lifetime > 0) invite_ts_exp = ict_lifetime;
    LOG("t1=%d t2=%d iv_ts=%d non_iv_ts=%d\n", retransmit_t1, retransmit_t2, invite_ts_exp,
        non_invite_ts_exp);
}

void osip_timers_reset() {
    retransmit_t1 = OSIP_DEFAULT_T1;
    retransmit_t2 = OSIP_DEFAULT_T2;
    invite_ts_exp = OSIP_DEFAULT_TS_EXP;
    non_invite_ts_exp = OSIP_DEFAULT_TS_EXP;
}

int osip_transaction_set_timers(osip_transaction_t *tr) {
    if (!tr) return -1;
    switch (tr->ctx_type) {
    case ICT:
        if (!tr->ict_context) return -1;
        timer_rebase(&tr->ict_context->timer_a_start, &tr->ict_context->timer_a_length,
                     retransmit_t1);
        timer_rebase(&tr->ict_context->timer_b_start, &tr->ict_context->timer_b_length,
                     invite_ts_exp);
        return 0;
    case NICT:
        if (!tr->nict_context) return -1;
        timer_rebase(&tr->nict_context->timer_e_start, &tr->nict_context->timer_e_length,
                     retransmit_t1);
        timer_rebase(&tr->nict_context->timer_f_start, &tr->nict_context->timer_f_length,
                     non_invite_ts_exp);
        return 0;
    case IST:
        if (!tr->ist_context) return -1;
        // Timer G starts with the first final answer, from this length.
        if (tr->ist_context->timer_g_length > 0) tr->ist_context->timer_g_length = retransmit_t1;
        return 0;
    case NIST:
        return 0;
    }
    return -1;
}

int osip_nict_retransmit_interval(int64_t elapsed_ms, int t1, int t2) {
    if (t1 <= 0) t1 = OSIP_DEFAULT_T1;
    if (t2 <= 0) t2 = OSIP_DEFAULT_T2;
    // The n-th firing comes t1 * (2^n - 1) after the start and sets the
    // interval t1 * 2^n. The firing nearest to the elapsed time is taken, so
    // a late main loop does not skip a doubling.
    int64_t interval = t1;
    for (int n = 1; n < 31; n++) {
        int64_t next = interval * 2;
        if (next >= t2) return t2;
        // Half way between the n-th and the (n+1)-th firing.
        int64_t boundary = int64_t{t1} * 3 * (int64_t{1} << (n - 1)) - t1;
        if (elapsed_ms < boundary) return static_cast<int>(next);
        interval = next;
        if (interval > INT_MAX / 4) break;
    }
    return t2;
}

void osip_timers_on_send(osip_transaction_t *tr) {
    if (!tr) return;
    switch (tr->ctx_type) {
    case ICT:
        if (tr->state == ICT_PRE_CALLING) (void)osip_transaction_set_timers(tr);
        return;
    case NICT:
        if (!tr->nict_context) return;
        if (tr->state == NICT_PRE_TRYING) {
            // Retransmissions count from the first send, which can come a
            // main-loop pass after the transaction was made.
            osip_gettimeofday(&tr->created_time, nullptr);
            (void)osip_transaction_set_timers(tr);
        } else if (tr->state == NICT_TRYING && tr->nict_context->timer_e_length > 0) {
            int interval = osip_nict_retransmit_interval(elapsed_ms_since(tr->created_time),
                                                         retransmit_t1, retransmit_t2);
            timer_rebase(&tr->nict_context->timer_e_start, &tr->nict_context->timer_e_length,
                         interval);
        }
        return;
    case IST:
        if (tr->state == IST_PRE_PROCEEDING || tr->state == IST_PROCEEDING)
            (void)osip_transaction_set_timers(tr);
        return;
    case NIST:
        return;
    }
}
