// Stopping the daemon on SIGTERM, SIGINT or SIGQUIT: every call is ended,
// the registered accounts are unregistered, the socket files the daemon bound are removed, and the
// process ends with status 0.
#pragma once

struct app;

// Longest wait for the answers to the unregistrations, in milliseconds.
inline constexpr int APP_STOP_WAIT_MS = 1000;
// Longest wait for the answers that end the calls (with the one above the
// whole stop stays under 2 s).
inline constexpr int APP_STOP_CALLS_WAIT_MS = 700;

// Ends every call of every line: BYE for an established one, 480 for an
// incoming one that rings or waits, CANCEL for an outgoing one without an
// answer. The number of requests and answers sent.
int app_end_calls(app *a);
// Ends every call (app_end_calls) and runs the main loop until the far ends
// have answered or APP_STOP_CALLS_WAIT_MS has passed; then unregisters every registered alias (each
// contact with expiry 0), runs the main loop until their answers are in or APP_STOP_WAIT_MS has
// passed, removes the socket files of the lines' UI and media links, and releases the application.
// The exit status: 0.
int app_stop(app *a, int sig);
// Removes the files that the lines' UI and media sockets are bound to.
void app_remove_socket_files(app *a);
