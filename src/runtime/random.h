// Random values from the kernel (getrandom), for everything a peer must not
// guess: SIP branches, tags and Call-IDs, STUN transaction IDs, cipher
// draws, drawn ports. Every process draws its own, and the C library's
// generator is neither used nor seeded.
#pragma once

#include <cstdint>

// A random 32-bit value; should the kernel refuse, the monotonic clock
// still makes consecutive values differ (with a log line).
uint32_t random_u32();
