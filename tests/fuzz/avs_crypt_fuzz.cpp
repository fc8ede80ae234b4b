// avs-crypt datagrams into the receive path's decoder (the length check
// against the table rows), then the input through the encoder and back.
#include "crypt_fuzz.h"

#include "net/crypt/avscrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    crypt_fuzz::prepare([] { gi_avs_crypt = 1; });
    crypt_fuzz::check_decoder(data, size, [](char *b, int n) {
        const std::string before(b, static_cast<size_t>(n));
        int r = unscramble_incoming(nullptr, b, n);
        if (r == n)
            return before == std::string_view(b, static_cast<size_t>(n)) ? -1
                                                                         : (__builtin_trap(), -1);
        return r;
    });
    if (size > 2) { // the decoder takes frames of more than 4 bytes
        crypt_fuzz::check_round_trip(
            data + 2, size - 2,
            [&](const char *in, int n, char *out, int cap) {
                return avs_encrypt_with(in, n, out, cap, data[0], data[1]);
            },
            [](char *b, int n) { return avs_decrypt(b, n) ? n - AVS_HEADER_LEN : -1; });
    }
    return 0;
}
