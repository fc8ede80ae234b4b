/*
 * Translates payload bytes through a 256-entry permutation behind a 4-byte header. g_map is the
 * source, and the two lookup tables are derived from it on first use, with MapSize telling whether
 * they are current. Code that changes g_map must therefore set MapSize to 0, or the old tables
 * stay in force.
 */
#include "net/crypt/n2c_crypt.h"

#include <cstring>

#include "model/settings.h"
#include "net/crypt/crypt_defaults.h"
#include "runtime/log.h"

std::array<uint8_t, 256> EncodeMapTable{};
std::array<uint8_t, 256> DecodeMapTable{};
int MapSize = 0;

namespace {

// With 256 entries and 256 possible values, the absence of a duplicate already proves that each
// value occurs.
constexpr bool is_permutation(const std::array<uint8_t, 256> &map) {
    std::array<bool, 256> seen{};
    for (uint8_t v : map) {
        if (seen[v]) return false;
        seen[v] = true;
    }
    return true;
}
// The reset installs the built-in map without a run-time check, so it is checked here.
static_assert(is_permutation(N2C_CRYPT_DEFAULT_MAP));

// The scheme's one state: its identifier. Datagrams are written into the
// caller's output buffer (the shared buffer of the transport).
struct n2c_state {
    uint16_t scheme = N2C_SCHEME_ID;
};
constinit n2c_state g_state{};

constinit std::array<uint8_t, 256> g_map = N2C_CRYPT_DEFAULT_MAP;

void build_maps() {
    if (MapSize == 256) return;
    for (int k = 0; k < 256; k++) {
        EncodeMapTable[static_cast<size_t>(k)] = g_map[static_cast<size_t>(k)];
        // If g_map[0] is 5, encoding turns 0 into 5 and DecodeMapTable[5] is 0.
        DecodeMapTable[g_map[static_cast<size_t>(k)]] = static_cast<uint8_t>(k);
    }
    MapSize = 256;
}

} // namespace

int n2c_crypt_set_map(const std::array<uint8_t, 256> &map) {
    if (!is_permutation(map)) return -1;
    g_map = map;
    MapSize = 0;
    return 0;
}

void n2c_crypt_reset_map() {
    g_map = N2C_CRYPT_DEFAULT_MAP;
    MapSize = 0;
}

int n2c_encrypt(const char *data, int len, char *out, int cap) {
    if (!data || len < 0 || !out) return -1;
    // The length field has 16 bits, and the extra byte is for the terminator: 100 bytes need a cap
    // of 105.
    if (len > 0xFFFF || static_cast<long>(len) + N2C_HEADER_LEN + 1 > cap) return -2;
    build_maps();
    out[0] = static_cast<char>(g_state.scheme >> 8);
    out[1] = static_cast<char>(g_state.scheme);
    out[2] = static_cast<char>(len >> 8);
    out[3] = static_cast<char>(len);
    // The index is cast because a negative char would fall outside the table. data must not
    // overlap out, since writes run 4 bytes ahead of reads.
    for (int k = 0; k < len; k++)
        out[N2C_HEADER_LEN + k] = static_cast<char>(EncodeMapTable[static_cast<uint8_t>(data[k])]);
    out[N2C_HEADER_LEN + len] = '\0';
    return len + N2C_HEADER_LEN;
}

int n2c_decrypt(char *buf, int len) {
    if (!buf || len <= 8) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    const int scheme = static_cast<uint8_t>(buf[0]) << 8 | static_cast<uint8_t>(buf[1]);
    const int plen = static_cast<uint8_t>(buf[2]) << 8 | static_cast<uint8_t>(buf[3]);
    // All checks precede the first write, so a refused datagram can still be passed on as
    // received.
    if (scheme != g_state.scheme || plen != len - N2C_HEADER_LEN) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    build_maps();
    // Works in place because each write lands 4 bytes behind the byte being read.
    for (int k = 0; k < plen; k++)
        buf[k] = static_cast<char>(DecodeMapTable[static_cast<uint8_t>(buf[N2C_HEADER_LEN + k])]);
    buf[plen] = '\0';
    return plen;
}

void n2c_crypt_set_session_attr(line *l, call *c, crypt_attr_fn set) {
    if (!gi_n2c_crypt || !set) return;
    (void)set(l, c, "crypt", "N2C");
}
