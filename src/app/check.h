// --check-config: what the daemon would make of its command line and its
// configuration keys, without binding or sending anything.
#pragma once

struct cmd_config;

// Builds the configuration as the start would (in a child process, which a
// configuration without lines ends), prints on standard output every
// problem found and the settings that would apply, secrets masked. 0 when
// the daemon would start, 1 when it would halt.
int check_config(const cmd_config *cfg);
