// vos-crypt datagrams into the account-keyed decoder, with the account 1001
// known; then the input as an outgoing message through the encoder (which
// parses it for its identifier) and back.
#include "crypt_fuzz.h"

#include "net/crypt/voscrypt.h"

namespace {
const secret *password(void *, std::string_view identifier) {
    static const secret known("secret1001");
    return identifier == "1001" ? &known : nullptr;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    crypt_fuzz::prepare([] { gi_vos_crypt = 1; });
    crypt_fuzz::check_decoder(data, size,
                              [](char *b, int n) { return vos_decrypt(b, n, password, nullptr); });
    crypt_fuzz::check_round_trip(
        data, size,
        [](const char *in, int n, char *out, int cap) {
            return vos_encrypt(in, n, out, cap, password, nullptr);
        },
        [](char *b, int n) { return vos_decrypt(b, n, password, nullptr); });
    return 0;
}
