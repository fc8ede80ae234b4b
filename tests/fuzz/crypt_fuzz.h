// The shared body of the cipher fuzz targets: each input is a datagram as
// the SIP socket receives it, put into the shared receive buffer and
// unscrambled with one scheme on. A decoder must stay inside the datagram,
// never grow it, and leave a datagram it refuses as it came; then the input
// taken as a plain message must come back through the scheme's encoder and
// decoder unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <cstdarg>

#include <osip2/osip.h>
#include <osipparser2/osip_parser.h>

#include "model/settings.h"
#include "net/crypt/crypt.h"
#include "runtime/log.h"

namespace crypt_fuzz {

inline void quiet(std::string_view) {}
inline void quiet_trace(const char *, int, osip_trace_level_t, const char *, va_list) {}

inline void prepare(void (*switch_on)()) {
    static const bool ready = [] {
        log_set_sink(quiet);
        osip_trace_initialize_func(END_TRACE_LEVEL, quiet_trace); // the parser's own lines
        parser_init();
        return true;
    }();
    (void)ready;
    switch_on();
}

// Unscrambles the input in gs_buffer with decode; aborts on a broken rule.
// decode returns the new length, or -1 for a refused datagram that must be
// left as it came.
template <typename Decode> void check_decoder(const uint8_t *data, size_t size, Decode decode) {
    if (size >= GS_BUFFER_SIZE) return;
    std::memcpy(gs_buffer.data(), data, size);
    gs_buffer[size] = '\0';
    const int n = decode(gs_buffer.data(), static_cast<int>(size));
    if (n > static_cast<int>(size)) __builtin_trap();
    if (n < 0 && std::memcmp(gs_buffer.data(), data, size) != 0) __builtin_trap();
}

// The input as a plain message through encode (into out of cap bytes) and
// decode: the same bytes must come back. encode returns the frame length or
// a negative value (then nothing is checked).
template <typename Encode, typename Decode>
void check_round_trip(const uint8_t *data, size_t size, Encode encode, Decode decode) {
    if (size + 512 >= GS_BUFFER_SIZE) return;
    static std::string frame;
    frame.assign(GS_BUFFER_SIZE, '\0');
    const int n = encode(reinterpret_cast<const char *>(data), static_cast<int>(size), frame.data(),
                         GS_BUFFER_SIZE);
    if (n <= 0) return;
    const int m = decode(frame.data(), n);
    if (m != static_cast<int>(size) || std::memcmp(frame.data(), data, size) != 0) __builtin_trap();
}

} // namespace crypt_fuzz
