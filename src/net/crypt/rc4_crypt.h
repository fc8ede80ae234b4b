// RC4 (the rc4-crypt scheme, and the payload of vos-crypt): key scheduling
// with the key bytes repeated, then the keystream XORed onto the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct rc4_state {
    uint8_t s[256];
    uint8_t i;
    uint8_t j;
};

// Sets the state up from key; -1 (and the state unusable) for an empty key.
int rc4_setup(rc4_state *state, const uint8_t *key, size_t keylen);
// XORs the next len bytes of the keystream onto buf.
void rc4_crypt(rc4_state *state, uint8_t *buf, size_t len);

// The whole datagram transformed in place with a fresh state keyed by key
// (both directions); -1 and buf untouched when key is empty.
int rc4_crypt_datagram(std::string_view key, char *buf, int len);
