// The table-XOR scheme (avs-crypt): a datagram is SCNo, Factor, the total
// length (big-endian 16 bits) and the message; every byte from offset 2 on
// is XORed with Factor and with byte j of row SCNo of Secret_Data, j running
// 0..15 and round again from offset 2.
#pragma once

#include <array>
#include <cstdint>

inline constexpr int AVS_HEADER_LEN = 4;
inline constexpr int AVS_TABLE_SIZE = 4096; // 256 rows of 16 bytes

// The table in use (the built-in one until replaced).
extern std::array<uint8_t, AVS_TABLE_SIZE> Secret_Data;

// The datagram framed and scrambled into out of cap bytes with SCNo and
// Factor drawn from the system's random source ("SCNo=%d Factor=%d"): len +
// 4; -1 when no random bytes can be had; -2 when it would not fit (or its
// length not in 16 bits).
int avs_encrypt(const char *data, int len, char *out, int cap);
// The same with the given SCNo and Factor.
int avs_encrypt_with(const char *data, int len, char *out, int cap, uint8_t scno, uint8_t factor);
// A received datagram in buf: 1 on success (the payload moved to the front,
// the 4 freed bytes at the end cleared: its length is len - 4), 0 and buf
// as received when it is not one of this scheme (too short, or the decoded
// length differs from len).
int avs_decrypt(char *buf, int len);
