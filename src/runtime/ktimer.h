// The one list of program timers, ordered by expiry; one-shot and periodic
// timers identified by (callback, argument). Runs on a monotonic clock so
// that setting the wall clock never freezes or floods the timers.
#pragma once

#include <cstdint>
#include <sys/time.h>

#include "runtime/klist.h"
#include "runtime/obj.h"

// Returns 1 to be re-armed with its interval, anything else to end.
using ktimer_fn = int (*)(void *arg);

struct ktimer {
    obj_header hdr; // "ktimer"
    klist items;    // ktimer_item, ascending by expiry
};

struct ktimer_item {
    obj_header hdr;   // "ktimer_item", parent = the ktimer
    timeval expiry{}; // on the timer clock
    int interval = 0; // milliseconds
    ktimer_fn callback = nullptr;
    void *argument = nullptr;
};

// The clock the timers run on (monotonic by default); tests replace it.
using ktimer_clock_fn = void (*)(timeval *now);
void ktimer_set_clock(ktimer_clock_fn clock); // nullptr restores the monotonic clock
void ktimer_now(timeval *now);
// Whole seconds of the same clock: for "how long since" checks that must not
// follow the wall clock.
time_t ktimer_seconds();
// Milliseconds of the same clock, 64 bits wide on every target.
int64_t ktimer_now_ms();

int ktimer_init(ktimer *t);
int ktimer_destroy(ktimer *t);
int ktimer_item_destroy(void *item);
int ktimer_item_cmp(void *item, void *key, klist_node *node);
int ktimer_item_op_cmp(void *item, void *key, klist_node *node);
int ktimer_set(ktimer *t, int delay_ms, ktimer_fn callback, void *arg);
int ktimer_reset(ktimer *t, ktimer_fn callback, void *arg); // cancels one, the earliest
// Cancels every timer armed with arg, whatever its callback (an object's
// destroy); safe inside a timer callback. How many were cancelled.
int ktimer_cancel_all(ktimer *t, void *arg);
// Runs every due timer; with fired, *fired counts the callbacks it ran.
int ktimer_run(ktimer *t, int *fired = nullptr);
int ktimer_get_timeout(ktimer *t); // ms to the earliest expiry, >= 0; -1 when none
void correct_timeval(timeval *tv);
