// fast-crypt datagrams (XTEA blocks) into the receive path's decoder.
#include "crypt_fuzz.h"

#include "net/crypt/fast_crypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    crypt_fuzz::prepare([] { gi_fast_crypt = 1; });
    // Shorter datagrams pass untouched; misframed ones are dropped (-1).
    crypt_fuzz::check_decoder(data, size,
                              [](char *b, int n) { return unscramble_incoming(nullptr, b, n); });
    // The framing drops leading spaces and one trailing zero of the message.
    if (size > 2 && data[0] != ' ' && data[size - 1] != 0)
        crypt_fuzz::check_round_trip(data, size, fast_crypt_encode, fast_crypt_decode);
    return 0;
}
