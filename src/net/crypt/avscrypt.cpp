/*
 * Scrambles and restores datagrams with a mask that repeats every 16 bytes. XOR undoes itself, so
 * both directions share mask_at, and both ends must hold the same Secret_Data. The first two bytes
 * travel unmasked because the receiver needs them to rebuild the mask; the masked length then
 * tells it whether the result makes sense.
 */
#include "net/crypt/avscrypt.h"

#include <cerrno>
#include <cstring>

#include "net/crypt/crypt_defaults.h"
#include "runtime/log.h"
#include "runtime/random.h"

constinit std::array<uint8_t, AVS_TABLE_SIZE> Secret_Data = AVS_CRYPT_DEFAULT_TABLE;

namespace {

// Row 3 at offset 20 reads index 48 + 2 = 50; the highest index, 255 * 16 + 15 = 4095, still fits
// the table.
uint8_t mask_at(uint8_t scno, uint8_t factor, int offset) {
    return Secret_Data[static_cast<size_t>(scno) * 16 + static_cast<size_t>((offset - 2) & 15)] ^
           factor;
}

} // namespace

int avs_encrypt_with(const char *data, int len, char *out, int cap, uint8_t scno, uint8_t factor) {
    if (!data || len < 0 || !out) return -1;
    const long total = static_cast<long>(len) + AVS_HEADER_LEN;
    if (total > cap || total > 0xFFFF) return -2;
    out[0] = static_cast<char>(scno);
    out[1] = static_cast<char>(factor);
    out[2] = static_cast<char>(total >> 8);
    out[3] = static_cast<char>(total);
    std::memmove(out + AVS_HEADER_LEN, data, static_cast<size_t>(len));
    for (int k = 2; k < total; k++)
        out[k] = static_cast<char>(static_cast<uint8_t>(out[k]) ^ mask_at(scno, factor, k));
    return static_cast<int>(total);
}

int avs_encrypt(const char *data, int len, char *out, int cap) {
    const uint32_t r = random_u32();
    const uint8_t draw[2] = {static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8)};
    LOG("SCNo=%d Factor=%d", draw[0], draw[1]);
    return avs_encrypt_with(data, len, out, cap, draw[0], draw[1]);
}

int avs_decrypt(char *buf, int len) {
    if (!buf || len <= AVS_HEADER_LEN) return 0;
    const auto scno = static_cast<uint8_t>(buf[0]);
    const auto factor = static_cast<uint8_t>(buf[1]);
    const int hi = static_cast<uint8_t>(buf[2]) ^ mask_at(scno, factor, 2);
    const int lo = static_cast<uint8_t>(buf[3]) ^ mask_at(scno, factor, 3);
    // Compared before buf is written to, so a mismatch leaves the datagram intact for the caller.
    if ((hi << 8 | lo) != len) return 0;
    for (int k = AVS_HEADER_LEN; k < len; k++)
        buf[k] = static_cast<char>(static_cast<uint8_t>(buf[k]) ^ mask_at(scno, factor, k));
    // With len 10, the six payload bytes move to 0..5 and bytes 6..9 become zero.
    std::memmove(buf, buf + AVS_HEADER_LEN, static_cast<size_t>(len - AVS_HEADER_LEN));
    std::memset(buf + len - AVS_HEADER_LEN, 0, AVS_HEADER_LEN);
    return 1;
}
