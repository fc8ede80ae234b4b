// The process's signal handling, in one place. A signal that ends the
// process writes the log lines collected so far first, then takes its
// default action. Once the daemon asks for clean stops, SIGTERM and SIGINT
// only note the request and wake the main loop through a pipe; a second one
// ends the process at once.
#pragma once

// Handlers for the ending signals that nobody else handles or ignores (a
// sanitizer's, nohup's keep theirs). Safe to call again.
void signals_install();
// From now on SIGTERM and SIGINT request a clean stop; 0, or -1 when the
// wake-up pipe cannot be made (they then end the process as before).
int signals_enable_stop();
// The read end of the wake-up pipe (readable once a stop is requested), -1
// before signals_enable_stop.
int signals_stop_fd();
// The signal that requested a stop, 0 while none has.
int signals_stop_requested();
// Empties the wake-up pipe (its socket callback).
void signals_drain();
