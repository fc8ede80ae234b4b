// The program timer list.
//
// Items are kept sorted by expiry, so the due check and the next timeout
// look only at the head. ktimer_run unlinks an item before its callback
// runs and starts again from the head after each one: a callback may arm
// new timers on the same list (or cancel others) while the list is being
// run, and a cancel from inside a callback never meets the item that is
// running. A periodic item goes back into the list only after its callback
// has returned 1.
#include "runtime/ktimer.h"

#include <ctime>

namespace {
void monotonic_now(timeval *now) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    now->tv_sec = ts.tv_sec;
    now->tv_usec = ts.tv_nsec / 1000;
}

ktimer_clock_fn g_clock = monotonic_now;

// True when now is strictly later than the expiry.
bool is_due(const timeval &now, const timeval &expiry) {
    return now.tv_sec > expiry.tv_sec ||
           (now.tv_sec == expiry.tv_sec && now.tv_usec > expiry.tv_usec);
}

// Adds ms milliseconds: whole seconds to the seconds, the rest to the
// microseconds, then normalises.
void add_ms(timeval *tv, int ms) {
    tv->tv_sec += ms / 1000;
    tv->tv_usec += static_cast<suseconds_t>(ms % 1000) * 1000;
    correct_timeval(tv);
}
} // namespace

void ktimer_set_clock(ktimer_clock_fn clock) {
    g_clock = clock ? clock : monotonic_now;
}

void ktimer_now(timeval *now) {
    g_clock(now);
}

int64_t ktimer_now_ms() {
    timeval now{};
    g_clock(&now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

void correct_timeval(timeval *tv) {
    if (tv->tv_usec >= 1000000) {
        tv->tv_sec += tv->tv_usec / 1000000;
        tv->tv_usec %= 1000000;
    }
}

int ktimer_init(ktimer *t) {
    if (!t) return -1;
    obj_header_set(t->hdr, "ktimer", nullptr, OBJ_MAGIC_INIT, nullptr);
    return klist_init(&t->items, KLIST_ASCENDING, ktimer_item_destroy, ktimer_item_cmp);
}

int ktimer_destroy(ktimer *t) {
    if (!t) return -1;
    return klist_destroy(&t->items);
}

int ktimer_item_destroy(void *item) {
    auto *i = static_cast<ktimer_item *>(item);
    if (i && i->hdr.magic == OBJ_MAGIC_CREATE) obj_delete(i);
    return 0;
}

int ktimer_item_cmp(void *item, void *key, klist_node *) {
    const timeval &a = static_cast<ktimer_item *>(item)->expiry;
    const timeval &b = static_cast<ktimer_item *>(key)->expiry;
    if (a.tv_sec != b.tv_sec) return a.tv_sec > b.tv_sec ? 1 : -1;
    if (a.tv_usec != b.tv_usec) return a.tv_usec > b.tv_usec ? 1 : -1;
    return 0;
}

int ktimer_item_op_cmp(void *item, void *key, klist_node *) {
    auto *a = static_cast<ktimer_item *>(item);
    auto *b = static_cast<ktimer_item *>(key);
    if (!a || !b) return 0;
    return a->callback == b->callback && a->argument == b->argument ? 0 : 1;
}

int ktimer_set(ktimer *t, int delay_ms, ktimer_fn callback, void *arg) {
    if (!t) return -1;
    auto *i = obj_new<ktimer_item>();
    if (!i) return -1;
    obj_header_set(i->hdr, "ktimer_item", t, OBJ_MAGIC_CREATE, ktimer_item_destroy);
    // A negative delay would make a periodic timer run away; it means "now".
    if (delay_ms < 0) delay_ms = 0;
    ktimer_now(&i->expiry);
    add_ms(&i->expiry, delay_ms);
    i->interval = delay_ms;
    i->callback = callback;
    i->argument = arg;
    if (klist_insert(&t->items, i) < 0) {
        obj_delete(i);
        return -1;
    }
    return 0;
}

int ktimer_reset(ktimer *t, ktimer_fn callback, void *arg) {
    if (!t) return 0;
    ktimer_item key;
    key.callback = callback;
    key.argument = arg;
    // The list is sorted by expiry, so the first match is the earliest.
    (void)klist_delete_ex(&t->items, &key, ktimer_item_op_cmp);
    return 0;
}

int ktimer_cancel_all(ktimer *t, void *arg) {
    if (!t) return 0;
    int cancelled = 0;
    // Each removal shortens the list, so the walk ends after count passes.
    for (int left = t->items.count; left > 0; --left) {
        void *i = klist_remove_get(&t->items, arg, [](void *item, void *key, klist_node *) {
            return static_cast<ktimer_item *>(item)->argument == key ? 0 : 1;
        });
        if (!i) break;
        ktimer_item_destroy(i);
        ++cancelled;
    }
    return cancelled;
}

int ktimer_run(ktimer *t, int *fired) {
    if (fired) *fired = 0;
    if (!t) return 0;
    for (;;) {
        timeval now{};
        ktimer_now(&now);
        auto *i = static_cast<ktimer_item *>(klist_first(&t->items));
        if (!i || !is_due(now, i->expiry)) break;
        (void)klist_pop(&t->items);
        if (fired && i->callback) ++*fired;
        if (!i->callback || i->callback(i->argument) != 1) {
            ktimer_item_destroy(i);
            continue;
        }
        // After a long stall (or a jump of the clock) the timer restarts
        // from the present instead of firing once per missed interval.
        if (now.tv_sec - i->expiry.tv_sec > 2) i->expiry = now;
        add_ms(&i->expiry, i->interval);
        if (klist_insert(&t->items, i) < 0) {
            ktimer_item_destroy(i);
            continue;
        }
        // An interval of 0 is due again at once; it waits for the next run
        // so that this one ends.
        if (i->interval <= 0) break;
    }
    return 0;
}

int ktimer_get_timeout(ktimer *t) {
    auto *i = t ? static_cast<ktimer_item *>(klist_first(&t->items)) : nullptr;
    if (!i) return -1;
    timeval now{};
    ktimer_now(&now);
    long long ms = (static_cast<long long>(i->expiry.tv_sec) - now.tv_sec) * 1000 +
                   (static_cast<long long>(i->expiry.tv_usec) - now.tv_usec) / 1000;
    if (ms < 0) return 0;
    if (ms > 0x7fffffff) return 0x7fffffff;
    return static_cast<int>(ms);
}

time_t ktimer_seconds() {
    timeval now{};
    ktimer_now(&now);
    return now.tv_sec;
}
