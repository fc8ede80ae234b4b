// What the daemon has seen since start, for its status: counted where it
// happens, read by the status report (app/status.h).
#pragma once

struct traffic_counts {
    long received = 0;     // SIP datagrams received
    long scan_refused = 0; // dropped by the linear scan before parsing
    long spam_refused = 0; // dropped by the spam filter
    long calls_in = 0;     // incoming calls taken (a call object made)
    long calls_out = 0;    // outgoing calls placed
};

inline constinit traffic_counts g_traffic{};
