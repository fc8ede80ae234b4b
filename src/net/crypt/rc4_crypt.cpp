/*
 * Derives a keystream from the key and XORs it onto the data, so one call serves both directions
 * and the length stays the same. Each datagram gets its own state, so a lost or reordered one does
 * not disturb the next.
 */
#include "net/crypt/rc4_crypt.h"

#include <utility>

int rc4_setup(rc4_state *state, const uint8_t *key, size_t keylen) {
    // An empty key has to stop here, as k % keylen would divide by zero.
    if (!state || !key || keylen == 0) return -1;
    for (int k = 0; k < 256; k++)
        state->s[k] = static_cast<uint8_t>(k);
    uint8_t j = 0;
    for (size_t k = 0; k < 256; k++) {
        // The cast supplies the modulo 256: a sum of 300 becomes 44.
        j = static_cast<uint8_t>(j + state->s[k] + key[k % keylen]);
        std::swap(state->s[k], state->s[j]);
    }
    state->i = 0;
    state->j = 0;
    return 0;
}

void rc4_crypt(rc4_state *state, uint8_t *buf, size_t len) {
    uint8_t i = state->i, j = state->j;
    for (size_t k = 0; k < len; k++) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + state->s[i]);
        std::swap(state->s[i], state->s[j]);
        buf[k] ^= state->s[static_cast<uint8_t>(state->s[i] + state->s[j])];
    }
    // Stored back so that a further call continues the keystream.
    state->i = i;
    state->j = j;
}

int rc4_crypt_datagram(std::string_view key, char *buf, int len) {
    rc4_state state;
    if (len < 0 || rc4_setup(&state, reinterpret_cast<const uint8_t *>(key.data()), key.size()) < 0)
        return -1;
    rc4_crypt(&state, reinterpret_cast<uint8_t *>(buf), static_cast<size_t>(len));
    return 0;
}
