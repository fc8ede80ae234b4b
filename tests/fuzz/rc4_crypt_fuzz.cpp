// rc4-crypt datagrams into the receive path's decoder, with a key and
// without one.
#include "crypt_fuzz.h"

#include "net/crypt/rc4_crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // prepare runs this on every input, clearing the key that the previous run left behind.
    crypt_fuzz::prepare([] {
        gi_rc4_crypt = 1;
        gs_rc4_key.fill(0);
    });
    crypt_fuzz::check_decoder(data, size, [](char *b, int n) {
        return unscramble_incoming(nullptr, b, n); // no key: refused
    });
    // Nine bytes include the terminating zero.
    std::memcpy(gs_rc4_key.data(), "fuzz key", 9);
    crypt_fuzz::check_decoder(data, size, [](char *b, int n) {
        // With a key set, the length must stay the same, even for arbitrary bytes.
        int r = unscramble_incoming(nullptr, b, n);
        if (r != n) __builtin_trap();
        return r;
    });
    // RC4 XORs a keystream, so the same call encrypts and decrypts; it works in place, hence the
    // copy.
    crypt_fuzz::check_round_trip(
        data, size,
        [](const char *in, int n, char *out, int) {
            std::memcpy(out, in, static_cast<size_t>(n));
            return rc4_crypt_datagram("fuzz key", out, n) < 0 ? -1 : n;
        },
        [](char *b, int n) { return rc4_crypt_datagram("fuzz key", b, n) < 0 ? -1 : n; });
    return 0;
}
