// The SIP receive path with each signalling cipher on: the first byte picks
// the scheme (modulo the table below), the rest is one datagram as it
// arrives on the SIP socket, enciphered. It is unscrambled, filtered,
// parsed and handled in the world of fuzz_world.h (an idle line, the
// account 1001 with the password "secret1001", which vos-crypt's frames
// name), then the main loop's steps and the timers run, and the world is
// torn down.
//
//   0 rc4 (key "fuzz key")   2-6 et263 of depth 40, types 0 to 4   8 avs
//   1 fast                   7 vos                                  9 n2c
// The key material is the built-in one (fast, avs, n2c).
#include <cstdint>
#include <cstring>

#include "fuzz_world.h"
#include "net/crypt/et263_encrypt.h"

namespace {

using namespace fuzz_world;

constexpr int SCHEME_COUNT = 10;

void switch_on(int scheme) {
    switch (scheme) {
    case 0:
        gi_rc4_crypt = 1;
        std::memcpy(gs_rc4_key.data(), "fuzz key", 9);
        break;
    case 1:
        gi_fast_crypt = 1;
        break;
    case 7:
        gi_vos_crypt = 1;
        break;
    case 8:
        gi_avs_crypt = 1;
        break;
    case 9:
        gi_n2c_crypt = 1;
        break;
    default:
        gi_et263_crypt = 1;
        gi_et263_crypt_t = scheme - 2;
        gi_et263_crypt_l = 40;
        et263_crypt_reset();
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = set_up_process();
    if (!ready || size < 1) return 0;
    world w;
    if (!build_world(&w)) {
        tear_down(&w);
        return 0;
    }
    switch_on(data[0] % SCHEME_COUNT);
    receive(reinterpret_cast<const char *>(data + 1), size - 1);
    for (int pass = 0; pass < 3; ++pass)
        turn();
    turn(60 * 1000);
    turn();
    tear_down(&w);
    gs_rc4_key.fill(0);
    return 0;
}
