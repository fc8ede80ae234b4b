/*
 * Frames a datagram to whole 8-byte blocks and runs XTEA over them, or undoes both on receipt.
 * Both directions share run_blocks, which takes the cipher as a function and reads the one global
 * key, so a new key applies to the next datagram either way. Key bytes are packed little-endian
 * but data words big-endian, and both ends must keep that mix.
 */
#include "net/crypt/fast_crypt.h"

#include <array>
#include <cstring>

#include <osipparser2/sdp_message.h>

#include "model/call.h"
#include "model/settings.h"
#include "net/crypt/crypt_defaults.h"

namespace {

constexpr uint32_t XTEA_DELTA = 0x9E3779B9;

// Bytes 01 02 03 04 give 0x04030201. The casts come before the shifts so that a high byte never
// reaches the sign bit of an int.
uint32_t le32(const uint8_t *b) {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// Reads through uint8_t because a plain char of 0x80 or more may be negative and would spread its
// sign over the upper bits.
uint32_t be32(const char *p) {
    const auto *b = reinterpret_cast<const uint8_t *>(p);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | static_cast<uint32_t>(b[3]);
}

void put_be32(char *p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

// Same byte order as le32, but usable at compile time, which lets g_key start with its value
// before any run-time initializer.
constexpr std::array<uint32_t, 4> words_of(const std::array<uint8_t, 16> &b) {
    std::array<uint32_t, 4> k{};
    for (size_t i = 0; i < 4; i++)
        k[i] = static_cast<uint32_t>(b[4 * i]) | static_cast<uint32_t>(b[4 * i + 1]) << 8 |
               static_cast<uint32_t>(b[4 * i + 2]) << 16 |
               static_cast<uint32_t>(b[4 * i + 3]) << 24;
    return k;
}

constinit std::array<uint32_t, 4> g_key = words_of(FAST_CRYPT_DEFAULT_KEY);

using block_fn = void (*)(unsigned, uint32_t *, const uint32_t *);

int run_blocks(const char *data, int len, char *out, block_fn fn) {
    if (len < 0 || len % 8 != 0) return -1;
    for (int at = 0; at < len; at += 8) {
        // Both words are loaded before anything is written, which is what allows out to be data
        // itself.
        uint32_t v[2] = {be32(data + at), be32(data + at + 4)};
        fn(FAST_CRYPT_CYCLES, v, g_key.data());
        put_be32(out + at, v[0]);
        put_be32(out + at + 4, v[1]);
    }
    return 0;
}

} // namespace

void xtea_encipher(unsigned cycles, uint32_t v[2], const uint32_t key[4]) {
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    for (unsigned i = 0; i < cycles; i++) {
        // The key word is picked by the running sum: the first cycle uses key[0] here, and after
        // the addition bits 11 and 12 of 0x9E3779B9 select key[3]. All additions are meant to wrap
        // at 32 bits.
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += XTEA_DELTA;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

void xtea_decipher(unsigned cycles, uint32_t v[2], const uint32_t key[4]) {
    // Starts from the sum the encipher loop ended with, 0xF1BBCDC8 after 8 cycles, and then undoes
    // the steps in the opposite order.
    uint32_t v0 = v[0], v1 = v[1], sum = XTEA_DELTA * cycles;
    for (unsigned i = 0; i < cycles; i++) {
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
        sum -= XTEA_DELTA;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

void set_crypto_key(const uint8_t *src, int kind) {
    if (!src || kind != 4) return;
    for (size_t i = 0; i < 4; i++)
        g_key[i] = le32(src + 4 * i);
}

void fast_crypt_reset_key() {
    g_key = words_of(FAST_CRYPT_DEFAULT_KEY);
}

int fast_encrypt(const char *data, int len, char *out) {
    return run_blocks(data, len, out, xtea_encipher);
}

int fast_decrypt(const char *data, int len, char *out) {
    return run_blocks(data, len, out, xtea_decipher);
}

int fast_crypt_encode(const char *data, int len, char *out, int cap) {
    if (len < 0) return -2;
    // One byte is reserved for the closing zero: len 10 gives pad 5 and total 16, len 7 gives pad
    // 8 and total 16. The pad is 1 to 8, never 0.
    const int pad = 8 - ((len + 1) & 7);
    const long total = static_cast<long>(len) + pad + 1;
    if (total > cap) return -2;
    std::memset(out, ' ', static_cast<size_t>(pad));
    std::memmove(out + pad, data, static_cast<size_t>(len));
    out[pad + len] = '\0';
    (void)fast_encrypt(out, static_cast<int>(total), out);
    return static_cast<int>(total);
}

int fast_crypt_decode(char *buf, int len) {
    if (fast_decrypt(buf, len, buf) < 0) return -1;
    int lead = 0;
    // The pad length is not transmitted, so leading spaces belonging to the message would go too.
    // The bound ends the scan on an all-space datagram, which yields length 0.
    while (lead < len && buf[lead] == ' ')
        lead++;
    len -= lead;
    std::memmove(buf, buf + lead, static_cast<size_t>(len));
    if (len > 0 && buf[len - 1] == '\0') len--;
    return len;
}

void fast_crypt_set_session_attr(line *l, call *c, crypt_attr_fn set) {
    if (!gi_fast_crypt || !c || !set || !c->remote_sdp) return;
    // Without a key line nothing is set, while a key type other than "X-ACrypt" sets the attribute
    // to an empty value.
    const char *type = sdp_message_k_keytype_get(c->remote_sdp, 0);
    if (!type) return;
    (void)set(l, c, "crypt", std::strcmp(type, "X-ACrypt") == 0 ? "X-ACrypt" : "");
}
