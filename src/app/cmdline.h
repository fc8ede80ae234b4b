// The SIP timing keys of the configuration store and the command line.
#pragma once

struct cmd_config;
struct option;

// parse_cmd answered --help or --version: the process ends with status 0.
inline constexpr int PARSE_CMD_EXIT = 1;
// Number of the long options before --help and --version (indexes 0..82),
// which follow them in the table.
inline constexpr int CMD_LONG_OPTION_COUNT = 83;

// Reads the SIP timer keys from the configuration store into the stack's
// transaction timers and the ring and keepalive settings; run before the
// command line is read.
void set_osip_default_value();

// Fills cfg and the process-wide settings from the arguments. 0, or
// PARSE_CMD_EXIT after printing the usage (--help) or the version
// (--version) on standard output. Unknown options and missing arguments are
// reported by the option parser and skipped. May be called again (tests).
int parse_cmd(int argc, char **argv, cmd_config *cfg);

// The long-option table, ended by an all-zero entry.
const option *cmd_long_options();
