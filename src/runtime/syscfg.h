// The device's configuration store: a text file of KEY=VALUE lines, named by
// FXSIPD_SYSCFG (default /etc/fxsipd/syscfg.conf); a missing file is an
// empty store. Read only, loaded on the first lookup.
#pragma once

// The value of key (empty when the line gives none), or NULL when absent.
// The text stays valid until the store is reloaded; callers copy it before
// keeping it and never free it. "@eth0_ip" gives the IPv4 address of the
// interface named by FXSIPD_IFACE (default eth0), else of the first
// non-loopback interface that is up, else NULL; that text stays valid until
// the next "@eth0_ip" lookup.
const char *getsyscfg(const char *key);
// Forgets the loaded file so the next lookup reads it again (tests).
void syscfg_reload();
