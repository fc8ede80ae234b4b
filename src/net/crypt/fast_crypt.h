// The block-cipher scheme (fast-crypt): XTEA cut to 8 cycles, each 8-byte
// block two big-endian words, blocks independent. A datagram goes out as
// pad spaces, the message and one zero byte, a multiple of 8 bytes long.
#pragma once

#include <cstdint>
#include <string_view>

struct line;
struct call;

inline constexpr int FAST_CRYPT_CYCLES = 8;

// XTEA on one block (v0, v1) with the key words k0..k3, for cycles cycles.
void xtea_encipher(unsigned cycles, uint32_t v[2], const uint32_t key[4]);
void xtea_decipher(unsigned cycles, uint32_t v[2], const uint32_t key[4]);

// Replaces the key with the 16 bytes at src (four little-endian words) when
// kind is 4; any other kind does nothing.
void set_crypto_key(const uint8_t *src, int kind);
// Back to the built-in key.
void fast_crypt_reset_key();

// Every 8-byte block of data into out (which may be data): -1 when len is
// not a multiple of 8, else 0.
int fast_encrypt(const char *data, int len, char *out);
int fast_decrypt(const char *data, int len, char *out);

// The datagram of len bytes (len > 2) framed and encrypted into out of cap
// bytes: its length, or -2 when it would not fit.
int fast_crypt_encode(const char *data, int len, char *out, int cap);
// A received datagram decrypted in buf and its framing removed (leading
// spaces, then one trailing zero byte): the message length, or -1 when len
// is not a multiple of 8 (buf untouched).
int fast_crypt_decode(char *buf, int len);

// Sets the media session attribute "crypt" from the key line of the first
// media description of the call's remote SDP; only with gi_fast_crypt.
using crypt_attr_fn = int (*)(line *l, call *c, const char *name, const char *value);
void fast_crypt_set_session_attr(line *l, call *c, crypt_attr_fn set);
