// One diagnostic facility: every line on standard error starts with the
// source file, line and function, then the message. On a terminal the
// prefix is bold green and values keep their colours; in files and pipes
// the text is plain. Lines are written one by one, or, once the daemon has
// started buffering, all lines of a main-loop turn with one write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Receives one finished diagnostic line (without the trailing newline).
using log_sink_fn = void (*)(std::string_view line);

// Writes one diagnostic line; use the LOG macro, not this.
void log_printf(const char *file, int line, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Replaces where log lines go (tests capture them, each line at once, in
// plain text); nullptr restores stderr.
void log_set_sink(log_sink_fn sink);

// From now on lines collect in a buffer until log_flush, which the main loop
// calls once per turn and before it waits; the buffer is also written when
// it is full, at exit and when a signal ends the process (runtime/signals.h).
// Whether the lines are coloured is decided here: standard error is a
// terminal now.
void log_start_buffering();
// Writes the collected lines to standard error; safe in a signal handler.
void log_flush();

#define LOG(...) log_printf(__FILE__, __LINE__, __func__, __VA_ARGS__)

// Lines written while a received datagram is handled share one budget per
// second: any sender can make the daemon receive thousands of datagrams a
// second, and each would write its dump, what its handlers write and the
// dump of its answer. The handling is the datagram's reading and checks in
// the transport and its events in the stack's machines, with what they
// send at once (sipstack/execute.h) and the datagrams they queue for the UI
// (written as they leave the queue). Beyond the budget those lines are left
// out and counted; the count is written once, with the first line after
// that second. Lines outside that handling (timers, the UI, start-up) are
// always written. The second is the timer list's clock (ktimer_now), so
// tests move it.
inline constexpr size_t LOG_RECEIVED_BYTES_PER_SECOND = 64 * 1024;

// From construction to destruction the lines are a received datagram's
// (unless active is false: then it changes nothing); scopes nest.
struct log_received_scope {
    explicit log_received_scope(bool active = true);
    ~log_received_scope();
    log_received_scope(const log_received_scope &) = delete;
    log_received_scope &operator=(const log_received_scope &) = delete;

  private:
    bool active_;
};

// Whether the lines written now are a received datagram's: what is queued
// now and written later (a datagram for the UI) is charged to the same
// budget when it goes.
bool log_in_received_scope();

// Replaces the budget (bytes a second; 0: no bound), and forgets the current
// second and its count; tests restore LOG_RECEIVED_BYTES_PER_SECOND.
void log_set_received_budget(size_t bytes_per_second);
// Lines of received datagrams left out since the start.
long log_left_out_total();

// Escape sequences of the diagnostic format: values in bold red, the trace
// word in bold yellow.
#define LOG_RED "\033[1;31m"
#define LOG_YELLOW "\033[1;33m"
#define LOG_END "\033[m"

// Tests: told the value of every secret as it is made, so that a log capture
// can make sure no line holds it; nullptr (the daemon's case) tells nobody.
using secret_watch_fn = void (*)(const std::string &value);
void log_set_secret_watch(secret_watch_fn watch);
// Hands a new secret's value to the watch, when one is set.
void log_secret_made(const std::string &value);

// A password or key. It cannot be passed to a printf-style call (GCC refuses
// non-trivially-copyable arguments to varargs), so it cannot reach a log.
struct secret {
    std::string value;
    secret() = default;
    explicit secret(std::string v) : value(std::move(v)) { log_secret_made(value); }
    secret(const secret &) = default;
    secret &operator=(const secret &) = default;
    ~secret() {}
    const char *c_str() const { return value.c_str(); }
    bool empty() const { return value.empty(); }
};
