// The device's configuration store: a text file of KEY=VALUE lines, named by
// FXSIPD_SYSCFG (default /etc/fxsipd/syscfg.conf).
#pragma once

// The value of key, or NULL when absent. The text stays valid until the
// store is reloaded. "@eth0_ip" gives the interface address.
const char *getsyscfg(const char *key);
// Forgets the loaded file so the next lookup reads it again (tests).
void syscfg_reload();
