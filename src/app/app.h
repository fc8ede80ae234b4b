// The application object, the start sequence and the main loop.
#pragma once

#include "model/phone.h"
#include "net/resolv.h"
#include "runtime/klist.h"
#include "runtime/ktimer.h"
#include "runtime/obj.h"

#include <sys/time.h>

struct cmd_config;
struct osip;

// The one application object: everything the process owns for its life.
struct app {
    obj_header hdr;           // "app", no parent
    struct phone phone;       // the SIP user agent
    ktimer timers;            // the one timer list of the process
    klist sockets;            // the socket registry polled by the main loop, by descriptor
    struct resolver resolver; // the asynchronous DNS resolver
    // The SIP stack as the last turn left it: settled when nothing could
    // have given a transaction an event since its machines last ran, so
    // the next turn need not walk them; its next timer is then still
    // stack_deadline (the stack's clock). Code outside the loop that hands
    // the stack work clears it.
    bool stack_settled = false;
    timeval stack_deadline{};
};

extern app ast_app;

// Runs the daemon: command line, SIP timing keys, construction, the main
// loop until SIGTERM or SIGINT asks it to stop. Returns 0 after --help,
// --version or a clean stop; a start-up failure ends in the halt wait.
int fxsipd_main(int argc, char **argv);

// Builds the application object in its start-up order; 0 or -1 (logged).
// Ends the process with -1 when no relay server can be bound or the
// configuration finds no line.
int app_init(app *a, const cmd_config *cfg);
// One turn of the main loop: stack machines, timeout, resolver, one
// finished transaction, the poll pass, stack timers, program timers.
// The result of the poll pass (0, or -1 when poll failed).
int app_run_once(app *a);
// The main loop, until a stop is requested (runtime/signals.h).
void app_run(app *a);
// Steps the INVITE client, non-INVITE client, INVITE server and non-INVITE
// server machines of the stack once.
void osip_transaction_loop(struct osip *o);
// The halt wait: blocks the process without work until SIGTERM or SIGINT,
// which end it with status 0.
[[noreturn]] void loop();
// In active peer-to-peer mode tells the first line of the first group
// "SVRD2" (nothing registers there); 0, or -1 when there is nothing to tell.
int p2p_send_dumy_login_state(app *a);
