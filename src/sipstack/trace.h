// The SIP stack's own diagnostics. libosip2 writes its fatal, bug and error
// lines (a header it cannot parse, with its value; a message it refuses) to
// standard error in a format of its own, one write each, outside the
// budget of received datagrams' lines. Handed to the log instead, they take
// the daemon's format, its buffer and that budget, and credentials in them
// are masked (sipstack/log_mask.h).
#pragma once

// Hands the stack's trace to the log from now on, at the levels a stock
// build writes (fatal, bug, error). For the whole process; calling it again
// changes nothing.
void sip_trace_to_log();
