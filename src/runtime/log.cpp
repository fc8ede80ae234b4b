#include "runtime/log.h"

#include <cstdarg>
#include <cstdio>

namespace {
log_sink_fn g_sink = nullptr;
} // namespace

void log_set_sink(log_sink_fn sink) {
    g_sink = sink;
}

void log_printf(const char *file, int line, const char *func, const char *fmt, ...) {
    char buf[2048];
    int n = std::snprintf(buf, sizeof buf, "\033[1;32m%s:%d:%s():\033[m\t\t", file, line, func);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= sizeof buf) n = sizeof buf - 1;
    va_list ap;
    va_start(ap, fmt);
    int m = std::vsnprintf(buf + n, sizeof buf - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
    if (len >= sizeof buf) len = sizeof buf - 1;
    while (len > 0 && buf[len - 1] == '\n')
        --len;
    if (g_sink) {
        g_sink(std::string_view(buf, len));
        return;
    }
    buf[len] = '\n';
    (void)!fwrite(buf, 1, len + 1, stderr);
}
