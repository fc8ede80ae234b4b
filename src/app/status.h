// The daemon's status for its operator: each account's registration, each
// line's state and calls, each media link, and what has been received and
// refused since the start. The same facts as a block of log lines (SIGUSR1)
// and as KEY=VALUE lines in the status file, which a device's web page or a
// monitoring agent reads without talking to the daemon.
#pragma once

#include <string>

struct phone;

// The status block, one fact a line, lines ended by '\n'.
std::string status_text(phone *p);
// Writes status_text to the log, one log line per line.
void status_log(phone *p);
// The same facts as the status file holds them: KEY=VALUE lines.
std::string status_keys(phone *p);
// Writes status_keys to path through a temporary file in the same folder
// that then replaces it, so a reader never sees half a file; 0 or -1 (logged).
int status_file_write(phone *p, const std::string &path);
// From the main loop, once a turn: with gs_status_file set, rewrites the
// file when an account's registration or a line's state changed, at most
// once a second (a change inside the second is written when it is over, by
// a timer of the phone). The first call writes it.
void status_file_tick(phone *p);
// The short line of the service manager's STATUS ("2 of 2 accounts
// registered, 0 calls").
std::string status_summary(phone *p);
