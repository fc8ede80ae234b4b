#include "net/crypt/crypt.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "model/settings.h"
#include "net/crypt/avscrypt.h"
#include "net/crypt/crypt_defaults.h"
#include "net/crypt/et263_encrypt.h"
#include "net/crypt/n2c_crypt.h"
#include "net/crypt/rc4_crypt.h"
#include "net/crypt/voscrypt.h"
#include "runtime/log.h"
#include "runtime/syscfg.h"
#include "runtime/unique_fd.h"

namespace {

// The key ends at the first zero byte, or at the end of the array when it fills it. The view
// points into gs_rc4_key, so a changed key counts from the next datagram.
std::string_view rc4_key() {
    return {gs_rc4_key.data(), strnlen(gs_rc4_key.data(), gs_rc4_key.size())};
}

// Folds an empty value into null, so callers have one test for "keep the built-in value".
const char *set_or_null(const char *key) {
    const char *v = getsyscfg(key);
    return v && *v ? v : nullptr;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int load_fast_key() {
    const char *stored = set_or_null(CRYPT_FAST_KEY);
    if (!stored) return 0;
    const secret key_text(stored); // a key: the log never shows it
    const std::string &text = key_text.value;
    std::array<uint8_t, 16> key{};
    if (text.size() != 2 * key.size()) {
        LOG("%s must be 32 hexadecimal digits: fast-crypt not started", CRYPT_FAST_KEY);
        return -1;
    }
    for (size_t k = 0; k < key.size(); k++) {
        int hi = hex_digit(text[2 * k]), lo = hex_digit(text[2 * k + 1]);
        if (hi < 0 || lo < 0) {
            LOG("%s must be 32 hexadecimal digits: fast-crypt not started", CRYPT_FAST_KEY);
            return -1;
        }
        key[k] = static_cast<uint8_t>(hi << 4 | lo);
    }
    set_crypto_key(key.data(), 4);
    return 0;
}

// Reads the file named by the store's key, which must hold exactly
// out.size() bytes; 0 without the key, 1 when read, -1 after logging.
template <size_t N> int load_file(const char *key, std::array<uint8_t, N> *out) {
    const char *path = set_or_null(key);
    if (!path) return 0;
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        LOG("%s: cannot read %s: %s", key, path, strerror(errno));
        return -1;
    }
    // Checked before reading, so a directory or pipe is refused and a longer file is not quietly
    // cut to N bytes.
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(N)) {
        LOG("%s: %s must be a file of exactly %zu bytes", key, path, N);
        return -1;
    }
    size_t got = 0;
    // read may deliver less than asked, so the loop continues from got. A zero here means the file
    // shrank after fstat.
    while (got < N) {
        ssize_t n = read(fd.get(), out->data() + got, N - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            LOG("%s: cannot read %s: %s", key, path, n < 0 ? strerror(errno) : "short file");
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return 1;
}

const char *dropped(const char *scheme, int length) {
    LOG("%s: a datagram of %d bytes does not fit the send buffer once scrambled: dropped", scheme,
        length);
    return nullptr;
}

// An encoder that writes into gs_buffer: its result decides what is sent.
const char *framed(const char *scheme, int result, const char *data, int *length) {
    // This test must come before the next one: -2 is also below zero and would otherwise send the
    // datagram unscrambled.
    if (result == -2) return dropped(scheme, *length);
    if (result <= 0) return data; // a failing encoder: the datagram goes out as it is
    *length = result;
    return gs_buffer.data();
}

} // namespace

int crypt_init() {
    // Only a warning, since the key is looked up again for each datagram and may still be set
    // later.
    if (gi_rc4_crypt && rc4_key().empty())
        LOG("rc4-crypt is on without rc4-key: SIP datagrams are dropped until a key is set");
    if (gi_fast_crypt && load_fast_key() < 0) return -1;
    if (gi_avs_crypt && load_file(CRYPT_AVS_TABLE, &Secret_Data) < 0) return -1;
    if (gi_n2c_crypt) {
        // Read into a local array so that the map in use stays until the new one has proved to be
        // a permutation.
        std::array<uint8_t, 256> map{};
        int r = load_file(CRYPT_N2C_MAP, &map);
        if (r < 0) return -1;
        if (r > 0 && n2c_crypt_set_map(map) < 0) {
            LOG("%s: the file is not a permutation of the 256 byte values", CRYPT_N2C_MAP);
            return -1;
        }
    }
    return 0;
}

void crypt_reset() {
    fast_crypt_reset_key();
    Secret_Data = AVS_CRYPT_DEFAULT_TABLE;
    n2c_crypt_reset_map();
    et263_crypt_reset();
}

const char *scramble_outgoing(phone *p, char *data, int *length) {
    const int len = *length;
    char *out = gs_buffer.data();
    const int cap = GS_BUFFER_SIZE;
    // Datagrams of 1 or 2 bytes fall through to the flags below and, with no other scheme on, go
    // out unchanged.
    if (gi_fast_crypt && len > 2)
        return framed("fast-crypt", fast_crypt_encode(data, len, out, cap), data, length);
    if (gi_rc4_crypt) {
        if (rc4_crypt_datagram(rc4_key(), data, len) < 0) {
            LOG("rc4-crypt without rc4-key: datagram dropped");
            return nullptr;
        }
        return data;
    }
    if (gi_et263_crypt) {
        // A failure is found before any byte moves, so the datagram is still whole and is sent as
        // it was.
        if (et263_crypt(data, len) < 0) LOG("FUNCTION FAILED: et263-crypt-dep too small");
        return data;
    }
    if (gi_vos_crypt)
        return framed("vos-crypt", vos_encrypt(data, len, out, cap, vos_phone_password, p), data,
                      length);
    if (gi_avs_crypt) return framed("avs-crypt", avs_encrypt(data, len, out, cap), data, length);
    if (gi_n2c_crypt) return framed("n2c-crypt", n2c_encrypt(data, len, out, cap), data, length);
    return data;
}

int unscramble_incoming(phone *p, char *buf, int length) {
    if (gi_et263_crypt) {
        if (et263_crypt(buf, length) < 0) LOG("FUNCTION FAILED: et263-crypt-dep too small");
        return length;
    }
    if (gi_vos_crypt) {
        int n = vos_decrypt(buf, length, vos_phone_password, p);
        // A negative result means the bytes are untouched, so the datagram is handed on at its
        // full length as if it had arrived plain.
        return n < 0 ? length : n;
    }
    if (gi_avs_crypt) {
        if (avs_decrypt(buf, length)) return length - AVS_HEADER_LEN;
        LOG("FUNCTION FAILED: not an avs-crypt datagram, passed on as received");
        return length;
    }
    if (gi_n2c_crypt) {
        int n = n2c_decrypt(buf, length);
        return n < 0 ? length : n;
    }
    if (gi_rc4_crypt) {
        if (rc4_crypt_datagram(rc4_key(), buf, length) < 0) {
            LOG("rc4-crypt without rc4-key: datagram dropped");
            return -1;
        }
        return length;
    }
    // Less than one cipher block cannot be decoded, so such datagrams pass through. From 8 bytes
    // on, a decoding error returns -1 and drops the datagram, unlike the schemes above that fall
    // back to the received bytes.
    if (gi_fast_crypt && length >= 8) {
        int n = fast_crypt_decode(buf, length);
        if (n < 0) LOG("fast_decrypt() error: len=%d", length);
        return n;
    }
    return length;
}

// No flag is tested here because each callee checks its own and does nothing when it is off.
void crypt_set_session_attr(line *l, call *c, crypt_attr_fn set) {
    fast_crypt_set_session_attr(l, c, set);
    vos_crypt_set_session_attr(l, c, set);
    n2c_crypt_set_session_attr(l, c, set);
}
