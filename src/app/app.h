// The application object and the process entry.
#pragma once

// Runs the daemon: settings, command line, construction, the main loop.
// Returns only for --help and --version.
int fxsipd_main(int argc, char **argv);
