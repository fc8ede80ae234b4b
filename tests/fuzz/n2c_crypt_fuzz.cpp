// n2c-crypt datagrams into the receive path's decoder, then the input
// through the substitution and back.
#include "crypt_fuzz.h"

#include "net/crypt/n2c_crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    crypt_fuzz::prepare([] { gi_n2c_crypt = 1; });
    crypt_fuzz::check_decoder(data, size, [](char *b, int n) {
        const std::string before(b, static_cast<size_t>(n));
        int r = unscramble_incoming(nullptr, b, n);
        if (r == n)
            return before == std::string_view(b, static_cast<size_t>(n)) ? -1
                                                                         : (__builtin_trap(), -1);
        return r;
    });
    if (size > 4) // the decoder takes frames of more than 8 bytes
        crypt_fuzz::check_round_trip(data, size, n2c_encrypt, n2c_decrypt);
    return 0;
}
