// Signal handlers run between any two instructions of the main loop, so
// they only do what is safe there: write the log buffer (log_flush), note a
// stop request in a flag and write one byte to a pipe that the main loop
// polls. The pipe closes the gap between a look at the flag and the poll
// that would otherwise sleep through the request.
#include "runtime/signals.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/log.h"

namespace {

constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGINT,  SIGHUP,  SIGQUIT, SIGABRT, SIGSEGV,
                                  SIGBUS,  SIGFPE,  SIGILL,  SIGSYS,  SIGTRAP, SIGXCPU,
                                  SIGXFSZ, SIGUSR1, SIGUSR2, SIGALRM};

constinit bool g_installed = false;
constinit volatile sig_atomic_t g_stop_enabled = 0;
constinit volatile sig_atomic_t g_stop_requested = 0;
constinit int g_pipe[2] = {-1, -1};

bool is_stop_signal(int sig) {
    return sig == SIGTERM || sig == SIGINT;
}

// The first SIGTERM or SIGINT of a daemon that stops cleanly is a request;
// every other ending signal (and a second request) flushes the log and
// ends the process the way the signal's default action does.
void on_ending_signal(int sig) {
    const int saved = errno;
    if (is_stop_signal(sig) && g_stop_enabled && g_stop_requested == 0) {
        g_stop_requested = sig;
        const char wake = 1;
        (void)!write(g_pipe[1], &wake, 1);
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

} // namespace

void signals_install() {
    if (g_installed) return;
    g_installed = true;
    for (int sig : ENDING_SIGNALS) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
            (old.sa_flags & SA_SIGINFO))
            continue;
        struct sigaction sa {};
        sa.sa_handler = on_ending_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_NODEFER;
        (void)sigaction(sig, &sa, nullptr);
    }
}

int signals_enable_stop() {
    if (g_stop_enabled) return 0;
    if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        LOG("pipe error:%m: SIGTERM and SIGINT end the daemon without unregistering");
        return -1;
    }
    signals_install();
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
