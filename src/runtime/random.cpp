/*
 * Draws four bytes from the kernel, retrying when a signal interrupts; any other failure or a
 * short read falls back to the clock.
 */
#include "runtime/random.h"

#include <cerrno>
#include <ctime>
#include <sys/random.h>

#include "runtime/log.h"

uint32_t random_u32() {
    uint32_t v = 0;
    for (;;) {
        const ssize_t n = getrandom(&v, sizeof v, 0);
        if (n == static_cast<ssize_t>(sizeof v)) return v;
        if (n < 0 && errno == EINTR) continue;
        LOG("getrandom error:%m");
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // The odd multiplier spreads the seconds across all 32 bits.
        return static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec * 2654435761u);
    }
}
