/*
 * Reorders the leading bytes of a datagram by swaps inside a region whose size depends only on
 * length, depth and group. Repeating the call at the same length therefore restores the bytes,
 * provided both ends use the same type and depth. et263_crypt picks a static variant once and
 * calls it through its operations table. A later change of type has no effect until
 * et263_crypt_reset, whereas the depth is read on each call.
 */
#include "net/crypt/et263_encrypt.h"

#include <algorithm>
#include <utility>

#include "model/settings.h"

namespace {

void release_static(et263_transform *) {}

// The region: the first min(len, depth) bytes, cut to whole groups; -1 when
// the depth cannot hold one group.
int region_of(const et263_transform *t, int len, int depth) {
    if (depth < t->group) return -1;
    // With len 10, depth 7 and group 4, 7 / 4 * 4 leaves a region of 4 bytes. A len below the
    // group gives 0, which makes the callers' loops do nothing.
    return std::min(len, depth) / t->group * t->group;
}

int convert_16(et263_transform *t, char *data, int len, int depth) {
    int n = region_of(t, len, depth);
    if (n < 0) return -1;
    // For n = 8 the pairs at 0 and 6, then 2 and 4, trade places: ABCDEFGH becomes GHEFCDAB. With
    // n = 0, b starts at -2 and the loop does not run.
    for (int a = 0, b = n - 2; a < b; a += 2, b -= 2) {
        std::swap(data[a], data[b]);
        std::swap(data[a + 1], data[b + 1]);
    }
    return 0;
}

int convert_8(et263_transform *t, char *data, int len, int depth) {
    int n = region_of(t, len, depth);
    if (n < 0) return -1;
    // An odd last byte lies outside the region: of 5 bytes the first 4 are reversed and the fifth
    // stays.
    std::reverse(data, data + n);
    return 0;
}

int parity_exchange_16(et263_transform *t, char *data, int len, int depth) {
    int n = region_of(t, len, depth);
    if (n < 0) return -1;
    // ABCD becomes CDAB; a + 3 stays inside the region because n is a multiple of 4.
    for (int a = 0; a < n; a += 4) {
        std::swap(data[a], data[a + 2]);
        std::swap(data[a + 1], data[a + 3]);
    }
    return 0;
}

int parity_exchange_8(et263_transform *t, char *data, int len, int depth) {
    int n = region_of(t, len, depth);
    if (n < 0) return -1;
    for (int a = 0; a < n; a += 2)
        std::swap(data[a], data[a + 1]);
    return 0;
}

template <int (*F)(et263_transform *, char *, int, int)>
int forward(et263_transform *t, char *data, int len, int depth) {
    return F(t, data, len, depth);
}

constexpr et263_ops CONVERT_16_OPS = {release_static, convert_16, forward<convert_16>};
constexpr et263_ops CONVERT_8_OPS = {release_static, convert_8, forward<convert_8>};
constexpr et263_ops PARITY_16_OPS = {release_static, parity_exchange_16,
                                     forward<parity_exchange_16>};
constexpr et263_ops PARITY_8_OPS = {release_static, parity_exchange_8, forward<parity_exchange_8>};

// The group sizes must match the steps of the loops above, or a swap would reach past the region.
et263_transform g_convert_16{&CONVERT_16_OPS, 4};
et263_transform g_convert_8{&CONVERT_8_OPS, 2};
et263_transform g_parity_16{&PARITY_16_OPS, 4};
et263_transform g_parity_8{&PARITY_8_OPS, 2};

et263_transform *g_transform = nullptr; // chosen at the first use

} // namespace

// Like the three functions below, hands out a shared static object that the caller must not free.
et263_transform *create_convert_16() {
    return &g_convert_16;
}
et263_transform *create_convert_8() {
    return &g_convert_8;
}
et263_transform *create_parity_exchange_16() {
    return &g_parity_16;
}
et263_transform *create_parity_exchange_8() {
    return &g_parity_8;
}

int et263_crypt(char *data, int len) {
    if (!gi_et263_crypt) return 0;
    if (!g_transform) {
        switch (gi_et263_crypt_t) {
        case 2:
            g_transform = create_convert_8();
            break;
        case 3:
            g_transform = create_parity_exchange_16();
            break;
        case 4:
            g_transform = create_parity_exchange_8();
            break;
        // Type 1 lands here, as does any value outside 2 to 4.
        default:
            g_transform = create_convert_16();
            break;
        }
    }
    if (!data || len < 0) return -1;
    return g_transform->ops->transform(g_transform, data, len, gi_et263_crypt_l);
}

void et263_crypt_reset() {
    if (g_transform) g_transform->ops->release(g_transform);
    g_transform = nullptr;
}
