// The services of the main loop that every object of the daemon may use: the
// socket registry, the timer list and the resolver. The application owns
// them; the phone holds this context, and every object reaches it through
// its phone (loop_of and the typed accessors in model/phone.h).
#pragma once

struct klist;
struct ktimer;
struct resolver;

struct loop_context {
    klist *sockets = nullptr;   // the socket registry polled by the main loop
    ktimer *timers = nullptr;   // the one timer list of the process
    resolver *resolv = nullptr; // the asynchronous DNS resolver
};
