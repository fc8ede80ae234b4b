// et263-crypt datagrams into the receive path's decoder. The first input
// byte picks the variant and depth for the whole run (the variant is kept
// from the first use); the transform must undo itself.
#include "crypt_fuzz.h"

#include "net/crypt/et263_encrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    crypt_fuzz::prepare([] { gi_et263_crypt = 1; });
    if (size > 0) {
        gi_et263_crypt_l = data[0] % 80 - 2; // also depths too small for a group
        et263_crypt_reset();
        gi_et263_crypt_t = data[0] % 5;
    }
    crypt_fuzz::check_decoder(data, size, [](char *b, int n) {
        return unscramble_incoming(nullptr, b, n) == n ? n : (__builtin_trap(), -1);
    });
    crypt_fuzz::check_round_trip(
        data, size,
        [](const char *in, int n, char *out, int) {
            std::memcpy(out, in, static_cast<size_t>(n));
            return et263_crypt(out, n) < 0 ? -1 : n;
        },
        [](char *b, int n) { return et263_crypt(b, n) < 0 ? -1 : n; });
    return 0;
}
