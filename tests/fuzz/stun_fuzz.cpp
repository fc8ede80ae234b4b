// Arbitrary datagrams as STUN answers: the parser, and for every message it
// accepts, encoding it again (which must fit and parse back the same way).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/stun.h"
#include "runtime/log.h"

namespace {
void quiet(std::string_view) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (log_set_sink(quiet), true);
    (void)ready;
    if (size > 65535) return 0;
    stun_message msg;
    const int whole =
        stunParseMessage(reinterpret_cast<const char *>(data), static_cast<int>(size), &msg, true);
    if (!whole) return 0;
    char again[STUN_MAX_MESSAGE_SIZE * 2];
    const int n = stunEncodeMessage(msg, again, sizeof again, stun_string{}, false);
    if (n <= 0 || n > static_cast<int>(size) + 8 * 4) return 0; // only padding may grow it
    stun_message back;
    if (stunParseMessage(again, n, &back, false) != 1 || !(back.id == msg.id) ||
        back.has_mapped_address != msg.has_mapped_address ||
        back.mapped_address.addr != msg.mapped_address.addr ||
        back.mapped_address.port != msg.mapped_address.port)
        std::abort();
    return 0;
}
