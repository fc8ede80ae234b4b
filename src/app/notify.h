// The service manager's notifications (systemd Type=notify): a datagram of
// "NAME=VALUE" lines to the unix socket named by NOTIFY_SOCKET (a name
// starting with '@' is in the abstract namespace). Without the variable
// nothing is sent.
#pragma once

#include <string_view>

struct phone;
struct ktimer;

// Sends one notification; 0 when sent, 1 when no manager listens (no
// NOTIFY_SOCKET), -1 when it could not be sent (logged).
int notify_send(std::string_view text);
// Start-up is done: READY=1 with the first STATUS, and, when the manager
// asks for a watchdog (WATCHDOG_USEC), a timer that sends WATCHDOG=1 at
// half its interval for as long as the main loop turns.
void notify_ready(phone *p, ktimer *timers);
// From the main loop, once a turn: a new STATUS when its line changed.
void notify_tick(phone *p);
// The stop has begun: STOPPING=1.
void notify_stopping();
