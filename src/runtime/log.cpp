#include "runtime/log.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {
// Longest line with its newline; longer lines are cut.
constexpr size_t LINE_MAX_BYTES = 2048;
// Lines of one main-loop turn; a fuller burst is written in pieces.
constexpr size_t BUFFER_BYTES = 32768;

log_sink_fn g_sink = nullptr;
// With buffering on (the daemon), lines collect here and log_flush writes
// them with one write(2): one system call per main-loop turn instead of one
// per line. g_used only grows by whole lines, so a signal handler that
// flushes always writes complete ones.
constinit bool g_buffered = false;
constinit char g_buffer[BUFFER_BYTES] = {};
constinit volatile size_t g_used = 0;

// Appends text to out (capacity end), stopping at the end; the new end.
char *append(char *out, const char *end, const char *text, size_t length) {
    const size_t room = static_cast<size_t>(end - out);
    if (length > room) length = room;
    std::memcpy(out, text, length);
    return out + length;
}

char *append(char *out, const char *end, const char *text) {
    return append(out, end, text, std::strlen(text));
}

// Formats one line into out (LINE_MAX_BYTES of room): the coloured
// "file:line:function():" prefix, two tabs and the message, without
// trailing newlines; its length.
size_t format_line(char *out, const char *file, int line, const char *func, const char *fmt,
                   va_list ap) {
    // One byte stays free for the newline.
    const char *end = out + LINE_MAX_BYTES - 1;
    char *p = append(out, end, "\033[1;32m");
    p = append(p, end, file); // relative to the source tree (-fmacro-prefix-map)
    char number[16];
    const int digits = std::snprintf(number, sizeof number, ":%d:", line);
    p = append(p, end, number, digits > 0 ? static_cast<size_t>(digits) : 0);
    p = append(p, end, func);
    p = append(p, end, "():\033[m\t\t");
    const size_t room = static_cast<size_t>(end - p) + 1; // vsnprintf ends with a zero
    const int m = std::vsnprintf(p, room, fmt, ap);
    if (m > 0) p += static_cast<size_t>(m) < room ? static_cast<size_t>(m) : room - 1;
    while (p > out && p[-1] == '\n')
        --p;
    return static_cast<size_t>(p - out);
}

// Writes all of text to standard error; what cannot be written is dropped.
// Safe inside a signal handler.
void write_all(const char *text, size_t length) {
    while (length > 0) {
        const ssize_t n = write(STDERR_FILENO, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// A signal that ends the process: the lines collected so far go out first,
// then the signal takes its default action (SA_RESETHAND restored it).
void flush_and_raise(int sig) {
    const int saved = errno;
    log_flush();
    errno = saved;
    (void)raise(sig);
}

constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGABRT, SIGSEGV,
                                  SIGBUS,  SIGFPE,  SIGILL,  SIGSYS,  SIGTRAP, SIGXCPU,
                                  SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM};

void flush_at_exit() {
    log_flush();
}
} // namespace

void log_set_sink(log_sink_fn sink) {
    log_flush();
    g_sink = sink;
}

void log_printf(const char *file, int line, const char *func, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    if (!g_sink && g_buffered) {
        if (BUFFER_BYTES - g_used < LINE_MAX_BYTES) log_flush();
        char *out = g_buffer + g_used;
        const size_t len = format_line(out, file, line, func, fmt, ap);
        out[len] = '\n';
        g_used = g_used + len + 1;
        va_end(ap);
        return;
    }
    char buf[LINE_MAX_BYTES];
    const size_t len = format_line(buf, file, line, func, fmt, ap);
    va_end(ap);
    if (g_sink) {
        g_sink(std::string_view(buf, len));
        return;
    }
    buf[len] = '\n';
    write_all(buf, len + 1);
}

void log_start_buffering() {
    if (g_buffered) return;
    g_buffered = true;
    (void)std::atexit(flush_at_exit);
    for (int sig : ENDING_SIGNALS) {
        // A signal someone else handles or ignores (a sanitizer's, nohup's)
        // keeps its handler.
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
            (old.sa_flags & SA_SIGINFO))
            continue;
        struct sigaction sa {};
        sa.sa_handler = flush_and_raise;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESETHAND | SA_NODEFER;
        (void)sigaction(sig, &sa, nullptr);
    }
}

void log_flush() {
    const size_t used = g_used;
    if (used == 0) return;
    g_used = 0;
    write_all(g_buffer, used);
}
