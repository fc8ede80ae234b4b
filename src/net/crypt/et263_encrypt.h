// The byte-permutation scheme (et263-crypt): a transform of the first bytes
// of a datagram that is its own inverse, so the same call scrambles and
// unscrambles. The variant (gi_et263_crypt_t) is chosen at the first use and
// kept for the life of the process; the depth is gi_et263_crypt_l.
#pragma once

struct et263_transform;

// The operations of a variant, in slot order.
struct et263_ops {
    void (*release)(et263_transform *t); // nothing to free: the variants are static
    // Transforms the region of data; -1 when the depth is too small for the
    // variant, else 0 (nothing is done when len is below the group size).
    int (*transform)(et263_transform *t, char *data, int len, int depth);
    int (*transform2)(et263_transform *t, char *data, int len, int depth); // forwards to transform
};

struct et263_transform {
    const et263_ops *ops;
    int group; // bytes per unit group: 4 or 2
};

et263_transform *create_convert_16();         // type 1: the order of 16-bit units reversed
et263_transform *create_convert_8();          // type 2: the order of bytes reversed
et263_transform *create_parity_exchange_16(); // type 3: the 16-bit halves of each 4 bytes swapped
et263_transform *create_parity_exchange_8();  // type 4: the bytes of each pair swapped

// Applies the scheme to a datagram in place: returns at once (0) when the
// scheme is off; -1 when the depth is too small for the variant, else 0.
int et263_crypt(char *data, int len);
// Forgets the cached variant, so the next use chooses again (tests).
void et263_crypt_reset();
