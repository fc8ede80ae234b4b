// Stopping the daemon on SIGTERM or SIGINT: the registered accounts are
// unregistered, the socket files the daemon bound are removed, and the
// process ends with status 0.
#pragma once

struct app;

// Longest wait for the answers to the unregistrations, in milliseconds.
inline constexpr int APP_STOP_WAIT_MS = 1000;

// Unregisters every registered alias (each contact with expiry 0), runs
// the main loop until their answers are in or APP_STOP_WAIT_MS has passed,
// removes the socket files of the lines' UI and media links, and releases
// the application. The exit status: 0.
int app_stop(app *a, int sig);
// Removes the files that the lines' UI and media sockets are bound to.
void app_remove_socket_files(app *a);
