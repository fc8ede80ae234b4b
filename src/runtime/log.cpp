#include "runtime/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

#include "runtime/ktimer.h"
#include "runtime/signals.h"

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
// Colour in the buffered lines: standard error was a terminal when
// buffering began. Unbuffered lines ask each time; a sink gets plain text.
constinit bool g_colour = false;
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

// Removes the colour sequences (ESC [ digits and ';' m) from text; its new
// length.
size_t strip_colour(char *text, size_t length) {
    size_t out = 0;
    for (size_t i = 0; i < length;) {
        if (text[i] == '\033' && i + 1 < length && text[i + 1] == '[') {
            size_t j = i + 2;
            while (j < length && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';'))
                ++j;
            if (j < length && text[j] == 'm') {
                i = j + 1;
                continue;
            }
        }
        text[out++] = text[i++];
    }
    return out;
}

// Appends ":line:". Written by hand: snprintf costs more than the rest of
// the prefix, and every log line has one.
char *append_line_number(char *out, const char *end, int line) {
    char number[16];
    char *p = number + sizeof number;
    *--p = ':';
    unsigned value = line < 0 ? 0U - static_cast<unsigned>(line) : static_cast<unsigned>(line);
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (line < 0) *--p = '-';
    *--p = ':';
    return append(out, end, p, static_cast<size_t>(number + sizeof number - p));
}

// The conversions most lines use, written without vsnprintf, whose set-up
// and byte-wise copying cost more than the rest of a line: %s, %.*s, %d,
// %i, %u, %x, %c, %p and %% with the length modifiers l, ll and z. Writes
// at most room - 1 bytes and a zero; the bytes written (cut at the room),
// or -1 at any other conversion, flag or width (vsnprintf then formats the
// line from the start).
struct fast_out {
    char *p;
    char *end; // the zero's place
    void put(const char *text, size_t length) {
        const size_t left = static_cast<size_t>(end - p);
        if (length > left) length = left;
        std::memcpy(p, text, length);
        p += length;
    }
    void put(char c) {
        if (p < end) *p++ = c;
    }
};

void put_unsigned(fast_out &o, unsigned long long v, unsigned base) {
    char digits[24];
    char *d = digits + sizeof digits;
    do {
        *--d = "0123456789abcdef"[v % base];
        v /= base;
    } while (v != 0);
    o.put(d, static_cast<size_t>(digits + sizeof digits - d));
}

int fast_format(char *out, size_t room, const char *fmt, va_list ap) {
    fast_out o{out, out + room - 1};
    for (const char *f = fmt; *f;) {
        if (*f != '%') {
            const char *next = std::strchr(f, '%');
            const size_t n = next ? static_cast<size_t>(next - f) : std::strlen(f);
            o.put(f, n);
            f += n;
            continue;
        }
        ++f;
        bool precision = false;
        if (f[0] == '.' && f[1] == '*') {
            precision = true;
            f += 2;
        }
        int longs = 0;
        bool size = false;
        if (*f == 'z') {
            size = true;
            ++f;
        } else {
            while (*f == 'l' && longs < 2) {
                ++longs;
                ++f;
            }
        }
        const char conversion = *f++;
        if (precision && conversion != 's') return -1;
        switch (conversion) {
        case '%':
            o.put('%');
            break;
        case 's': {
            const int max = precision ? va_arg(ap, int) : -1;
            const char *text = va_arg(ap, const char *);
            if (!text) text = max < 0 || max >= 6 ? "(null)" : "";
            o.put(text, max < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(max)));
            break;
        }
        case 'c':
            o.put(static_cast<char>(va_arg(ap, int)));
            break;
        case 'd':
        case 'i': {
            const long long v = size         ? static_cast<long long>(va_arg(ap, ssize_t))
                                : longs == 2 ? va_arg(ap, long long)
                                : longs == 1 ? va_arg(ap, long)
                                             : va_arg(ap, int);
            if (v < 0) o.put('-');
            put_unsigned(o,
                         v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                               : static_cast<unsigned long long>(v),
                         10);
            break;
        }
        case 'u':
        case 'x': {
            const unsigned long long v = size         ? va_arg(ap, size_t)
                                         : longs == 2 ? va_arg(ap, unsigned long long)
                                         : longs == 1 ? va_arg(ap, unsigned long)
                                                      : va_arg(ap, unsigned);
            put_unsigned(o, v, conversion == 'x' ? 16 : 10);
            break;
        }
        case 'p': {
            if (size || longs) return -1;
            const void *v = va_arg(ap, void *);
            if (!v) {
                o.put("(nil)", 5);
                break;
            }
            o.put("0x", 2);
            put_unsigned(o, reinterpret_cast<uintptr_t>(v), 16);
            break;
        }
        default:
            return -1;
        }
    }
    *o.p = '\0';
    return static_cast<int>(o.p - out);
}

// Formats one line into out (LINE_MAX_BYTES of room): the
// "file:line:function():" prefix, two tabs and the message, without
// trailing newlines; its length. With colour the prefix is bold green and
// the message keeps its colour sequences; without, neither has any.
size_t format_line(char *out, bool colour, const char *file, int line, const char *func,
                   const char *fmt, va_list ap) {
    // One byte stays free for the newline.
    const char *end = out + LINE_MAX_BYTES - 1;
    char *p = colour ? append(out, end, "\033[1;32m") : out;
    p = append(p, end, file); // relative to the source tree (-fmacro-prefix-map)
    p = append_line_number(p, end, line);
    p = append(p, end, func);
    p = append(p, end, colour ? "():\033[m\t\t" : "():\t\t");
    const size_t room = static_cast<size_t>(end - p) + 1; // vsnprintf ends with a zero
    va_list copy;
    va_copy(copy, ap);
    int m = fast_format(p, room, fmt, copy);
    va_end(copy);
    if (m < 0) m = std::vsnprintf(p, room, fmt, ap);
    if (m > 0) {
        size_t written = static_cast<size_t>(m) < room ? static_cast<size_t>(m) : room - 1;
        if (!colour && std::memchr(p, '\033', written)) written = strip_colour(p, written);
        p += written;
    }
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

void flush_at_exit() {
    log_flush();
}

// The budget of received datagrams' lines: the second it counts (from the
// first such line after the previous second), the bytes used in it, and the
// lines left out since the last count was written.
constinit size_t g_received_budget = LOG_RECEIVED_BYTES_PER_SECOND;
constinit int g_received_depth = 0;
constinit timeval g_received_second{};
constinit bool g_received_counting = false;
constinit long g_left_out_total = 0; // since the start, for the status
constinit size_t g_received_used = 0;
constinit long g_received_left_out = 0;

// Over after a second, or when the clock went back (a test replaced it).
bool second_over(const timeval &now) {
    const timeval &start = g_received_second;
    if (now.tv_sec < start.tv_sec || (now.tv_sec == start.tv_sec && now.tv_usec < start.tv_usec))
        return true;
    return now.tv_sec > start.tv_sec + 1 ||
           (now.tv_sec == start.tv_sec + 1 && now.tv_usec >= start.tv_usec);
}

void write_left_out(long count);

// Before a line: when the second of the budget is over, its count of lines
// left out is written and a new second may begin.
void close_received_second() {
    if (!g_received_counting) return;
    timeval now{};
    ktimer_now(&now);
    if (!second_over(now)) return;
    g_received_counting = false;
    g_received_used = 0;
    const long left_out = g_received_left_out;
    g_received_left_out = 0;
    if (left_out > 0) write_left_out(left_out);
}

// Whether a received datagram's line of len bytes fits the budget (and is
// charged to it).
bool received_line_fits(size_t len) {
    if (g_received_depth == 0 || g_received_budget == 0) return true;
    if (!g_received_counting) {
        ktimer_now(&g_received_second);
        g_received_counting = true;
        g_received_used = 0;
    }
    if (g_received_used + len > g_received_budget) {
        g_received_used = g_received_budget; // no line fits after one left out
        ++g_received_left_out;
        ++g_left_out_total;
        return false;
    }
    g_received_used += len;
    return true;
}

// line has room for a newline after len bytes; in_buffer: it was formatted
// in place at the end of the buffer.
void deliver(char *line, size_t len, bool in_buffer) {
    if (g_sink) {
        g_sink(std::string_view(line, len));
        return;
    }
    line[len] = '\n';
    if (in_buffer) {
        g_used = g_used + len + 1;
        return;
    }
    write_all(line, len + 1);
}

// Formats and delivers one line, unless it is a received datagram's and
// over the budget.
void vlog(const char *file, int line, const char *func, const char *fmt, va_list ap) {
    close_received_second();
    if (g_received_depth > 0 && g_received_budget > 0 && g_received_counting &&
        g_received_used >= g_received_budget) {
        ++g_received_left_out; // not even formatted
        return;
    }
    if (!g_sink && g_buffered) {
        if (BUFFER_BYTES - g_used < LINE_MAX_BYTES) log_flush();
        char *out = g_buffer + g_used;
        const size_t len = format_line(out, g_colour, file, line, func, fmt, ap);
        if (received_line_fits(len + 1)) deliver(out, len, true);
        return;
    }
    char buf[LINE_MAX_BYTES];
    const bool colour = !g_sink && isatty(STDERR_FILENO) == 1;
    const size_t len = format_line(buf, colour, file, line, func, fmt, ap);
    if (received_line_fits(len + 1)) deliver(buf, len, false);
}

void log_internal(const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

void log_internal(const char *file, int line, const char *func, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int depth = g_received_depth;
    g_received_depth = 0; // the count itself is always written
    vlog(file, line, func, fmt, ap);
    g_received_depth = depth;
    va_end(ap);
}

void write_left_out(long count) {
    log_internal(__FILE__, __LINE__, __func__,
                 "%ld log lines of received datagrams left out (more than %zu bytes in a second)",
                 count, g_received_budget);
}
} // namespace

log_received_scope::log_received_scope(bool active) : active_(active) {
    if (active_) ++g_received_depth;
}

log_received_scope::~log_received_scope() {
    if (active_ && g_received_depth > 0) --g_received_depth;
}

bool log_in_received_scope() {
    return g_received_depth > 0;
}

void log_set_received_budget(size_t bytes_per_second) {
    g_received_budget = bytes_per_second;
    g_received_counting = false;
    g_received_used = 0;
    g_received_left_out = 0;
}

void log_set_sink(log_sink_fn sink) {
    log_flush();
    g_sink = sink;
}

void log_printf(const char *file, int line, const char *func, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(file, line, func, fmt, ap);
    va_end(ap);
}

namespace {
constinit secret_watch_fn g_secret_watch = nullptr;
} // namespace

void log_set_secret_watch(secret_watch_fn watch) {
    g_secret_watch = watch;
}

void log_secret_made(const std::string &value) {
    if (g_secret_watch && !value.empty()) g_secret_watch(value);
}

void log_start_buffering() {
    if (g_buffered) return;
    g_buffered = true;
    g_colour = isatty(STDERR_FILENO) == 1;
    (void)std::atexit(flush_at_exit);
    // The signals that end the process flush the buffer first.
    signals_install();
}

void log_flush() {
    const size_t used = g_used;
    if (used == 0) return;
    g_used = 0;
    write_all(g_buffer, used);
}

long log_left_out_total() {
    return g_left_out_total;
}
