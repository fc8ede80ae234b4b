// The byte-substitution scheme (n2c-crypt): the scheme identifier 1 and the
// payload length (both big-endian 16 bits), then every payload byte replaced
// by its entry in EncodeMapTable.
#pragma once

#include <array>
#include <cstdint>

#include "net/crypt/fast_crypt.h" // crypt_attr_fn

inline constexpr int N2C_HEADER_LEN = 4;
inline constexpr int N2C_SCHEME_ID = 1;

// The permutation and its inverse, built at the first use of the scheme
// from the permutation in use; MapSize is 0 until then, 256 after.
extern std::array<uint8_t, 256> EncodeMapTable;
extern std::array<uint8_t, 256> DecodeMapTable;
extern int MapSize;

// Replaces the permutation the tables are built from (the built-in one until
// then); -1 and nothing changed when map is not a permutation of 0..255.
// The tables are built again at the next use.
int n2c_crypt_set_map(const std::array<uint8_t, 256> &map);
// Back to the built-in permutation (tests).
void n2c_crypt_reset_map();

// The datagram framed and substituted into out of cap bytes, with a zero
// byte after it: len + 4; -2 when it would not fit (or len not in 16 bits).
int n2c_encrypt(const char *data, int len, char *out, int cap);
// A received datagram in buf: the payload length, the payload at the start
// of buf and terminated after it; -1 and buf as received when it fails a
// check ("FUNCTION FAILED").
int n2c_decrypt(char *buf, int len);

// Sets "crypt" = "N2C"; only with gi_n2c_crypt.
void n2c_crypt_set_session_attr(line *l, call *c, crypt_attr_fn set);
