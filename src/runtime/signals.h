// The process's signal handling, in one place. A signal that ends the
// process writes the log lines collected so far first, then takes its
// default action. Once the daemon asks for clean stops, SIGTERM, SIGINT and
// SIGQUIT only note the request and wake the main loop through a pipe (a
// second one ends the process at once), and the other signals whose default
// would end it are taken: noted the same way and handled on the main loop
// (signals_take_pending), never in the handler. Faults (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) still end the process.
#pragma once

// Handlers for the ending signals that nobody else handles or ignores (a
// sanitizer's, nohup's keep theirs). Safe to call again.
void signals_install();
// From now on SIGTERM, SIGINT and SIGQUIT request a clean stop and the
// other ending signals are taken; 0, or -1 when the wake-up pipe cannot be
// made (they then end the process as before).
int signals_enable_stop();
// The read end of the wake-up pipe (readable once a stop is requested or a
// signal is taken), -1 before signals_enable_stop.
int signals_stop_fd();
// The signal that requested a stop, 0 while none has.
int signals_stop_requested();
// Empties the wake-up pipe (its socket callback).
void signals_drain();

// Writes the daemon's status to the log; called for SIGUSR1.
using signals_status_writer = void (*)();
// Sets the writer of SIGUSR1 (NULL: the request is only logged).
void signals_set_status_writer(signals_status_writer writer);
// Does, on the main loop, what each taken signal that arrived since the
// last call asks for: SIGUSR1 the status, SIGHUP a line that the settings
// are read only at start, every other one a line that it is ignored. The
// number of signals handled.
int signals_take_pending();
