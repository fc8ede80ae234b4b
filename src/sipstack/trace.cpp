/*
 * Formats diagnostics of the SIP stack into a fixed buffer, masks them through sip_log_masked and
 * writes them to the daemon's log, once sip_trace_to_log has installed the callback.
 */
#include "sipstack/trace.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include <osipparser2/osip_port.h>

#include "runtime/log.h"
#include "sipstack/log_mask.h"

namespace {

const char *level_name(osip_trace_level_t level) {
    switch (level) {
    case OSIP_FATAL:
        return "fatal";
    case OSIP_BUG:
        return "bug";
    case OSIP_ERROR:
        return "error";
    case OSIP_WARNING:
        return "warning";
    default:
        return "info";
    }
}

// One line of the stack's trace: "osip error osip_message_parse.c:663: End
// of header Not found".
void osip_trace_line(const char *file, int line, osip_trace_level_t level, const char *format,
                     va_list ap) {
    char text[1024];
    va_list copy;
    va_copy(copy, ap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::vsnprintf(text, sizeof text, format, copy);
#pragma GCC diagnostic pop
    va_end(copy);
    if (n < 0) return;
    std::string storage;
    // vsnprintf returns the length the whole text would have had, so it is clamped to what text
    // holds: a 3000-character message gives n = 3000 but a view of 1023. storage must live as long
    // as shown, which may point into it.
    const std::string_view shown = sip_log_masked(
        std::string_view(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n)
                                                                    : sizeof text - 1),
        &storage);
    // The precision bounds the read, since a string_view need not end in a zero byte.
    LOG("osip %s %s:%d: %.*s", level_name(level), file ? file : "?", line,
        static_cast<int>(shown.size()), shown.data());
}

} // namespace

void sip_trace_to_log() {
    // Levels below OSIP_WARNING: fatal, bug and error.
    osip_trace_initialize_func(OSIP_WARNING, osip_trace_line);
}
