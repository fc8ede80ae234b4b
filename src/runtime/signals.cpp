// Signal handlers run between any two instructions of the main loop, so
// they only do what is safe there: write the log buffer (log_flush), note a
// stop request or a taken signal in a flag and write one byte to a pipe
// that the main loop polls. The pipe closes the gap between a look at the
// flags and the poll that would otherwise sleep through the request.
#include "runtime/signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/log.h"

namespace {

// Faults and the stop requests: their default action ends the process
// (the stop requests only before signals_enable_stop, or the second time).
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGINT, SIGQUIT, SIGABRT, SIGSEGV,
                                  SIGBUS,  SIGFPE, SIGILL,  SIGSYS,  SIGTRAP};

// Signals whose default would end the process for no fault of its own:
// taken on the main loop once clean stops are enabled. (SIGPIPE is ignored
// outright by the daemon: a peer that closes a stream costs a log line at
// the write, not a signal.)
constexpr int TAKEN_SIGNALS[] = {
    SIGHUP,    SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// Real-time signals (SIGRTMIN to SIGRTMAX) are taken too; one flag for
// each signal number the kernel has.
constexpr int SIGNAL_LIMIT = NSIG;

constinit bool g_installed = false;
constinit volatile sig_atomic_t g_stop_enabled = 0;
constinit volatile sig_atomic_t g_stop_requested = 0;
constinit volatile sig_atomic_t g_taken[SIGNAL_LIMIT] = {};
constinit int g_pipe[2] = {-1, -1};
constinit signals_status_writer g_status_writer = nullptr;

bool is_stop_signal(int sig) {
    return sig == SIGTERM || sig == SIGINT || sig == SIGQUIT;
}

void wake() {
    const char byte = 1;
    (void)!write(g_pipe[1], &byte, 1);
}

// The first stop request of a daemon that stops cleanly is noted; every
// other ending signal (and a second request) flushes the log and ends the
// process the way the signal's default action does.
void on_ending_signal(int sig) {
    const int saved = errno;
    if (is_stop_signal(sig) && g_stop_enabled && g_stop_requested == 0) {
        g_stop_requested = sig;
        wake();
        errno = saved;
        return;
    }
    log_flush();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)sigaction(sig, &dfl, nullptr);
    errno = saved;
    (void)raise(sig); // delivered at once: the handler runs with SA_NODEFER
}

// A taken signal: noted for the main loop.
void on_taken_signal(int sig) {
    const int saved = errno;
    if (sig > 0 && sig < SIGNAL_LIMIT) g_taken[sig] = 1;
    wake();
    errno = saved;
}

// Puts handler on sig unless somebody else handles or ignores it.
void take_over(int sig, void (*handler)(int), int flags) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
        (old.sa_flags & SA_SIGINFO))
        return;
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    (void)sigaction(sig, &sa, nullptr);
}

void install_taken() {
    for (int sig : TAKEN_SIGNALS)
        take_over(sig, on_taken_signal, SA_RESTART);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && sig < SIGNAL_LIMIT; ++sig)
        take_over(sig, on_taken_signal, SA_RESTART);
}

} // namespace

void signals_install() {
    if (g_installed) return;
    g_installed = true;
    for (int sig : ENDING_SIGNALS)
        take_over(sig, on_ending_signal, SA_NODEFER);
    // Until the wake-up pipe exists the taken signals end the process, with
    // the log written first.
    for (int sig : TAKEN_SIGNALS)
        take_over(sig, on_ending_signal, SA_NODEFER);
}

int signals_enable_stop() {
    if (g_stop_enabled) return 0;
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOG("pipe error:%m: SIGTERM and SIGINT end the daemon without unregistering");
        return -1;
    }
    signals_install();
    // The handlers of signals_install move aside for the taken ones.
    for (int sig : TAKEN_SIGNALS) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == on_ending_signal) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigemptyset(&dfl.sa_mask);
            (void)sigaction(sig, &dfl, nullptr);
        }
    }
    install_taken();
    g_stop_enabled = 1;
    return 0;
}

int signals_stop_fd() {
    return g_pipe[0];
}

int signals_stop_requested() {
    return g_stop_requested;
}

void signals_drain() {
    char buf[64];
    while (g_pipe[0] >= 0 && read(g_pipe[0], buf, sizeof buf) > 0) {
    }
}

void signals_set_status_writer(signals_status_writer writer) {
    g_status_writer = writer;
}

int signals_take_pending() {
    int handled = 0;
    for (int sig = 1; sig < SIGNAL_LIMIT; ++sig) {
        if (!g_taken[sig]) continue;
        g_taken[sig] = 0;
        ++handled;
        if (sig == SIGUSR1) {
            LOG("%s: status requested", strsignal(sig));
            if (g_status_writer) g_status_writer();
        } else if (sig == SIGHUP) {
            LOG("%s: the settings are read only at start; a restart applies them", strsignal(sig));
        } else {
            LOG("%s: ignored", strsignal(sig));
        }
    }
    return handled;
}
