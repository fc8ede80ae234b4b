// Bounds on a received datagram before libosip2 parses it. The parser
// appends every header, parameter and list element to a list that it walks
// from the head each time, so its cost grows with the square of those
// counts: one 64 KB datagram with 32 000 parameters in one header costs
// seconds. One linear pass counts them and refuses a datagram that carries
// more than any real peer sends; the limits are well above what SIPp,
// Kamailio and softphones write (README, "Received datagrams").
#pragma once

#include <cstddef>

// Header lines after the start line (70 proxies' Via and Record-Route fit).
inline constexpr int PRESCAN_MAX_HEADER_LINES = 256;
// Parameters (";" and "&" outside quoted strings) in one header, its
// continuation lines included, or in the start line.
inline constexpr int PRESCAN_MAX_PARAMS = 64;
// Elements of a comma-separated list in one header.
inline constexpr int PRESCAN_MAX_HEADER_ELEMENTS = 64;
// Elements of every header together: headers of one name (Via, Contact,
// Accept...) add to one list of the parsed message.
inline constexpr int PRESCAN_MAX_ELEMENTS = 512;
// Lines of the body (an SDP is parsed with the same kind of lists).
inline constexpr int PRESCAN_MAX_BODY_LINES = 512;

enum prescan_verdict {
    PRESCAN_OK = 0,
    PRESCAN_HEADER_LINES,
    PRESCAN_PARAMS,
    PRESCAN_HEADER_ELEMENTS,
    PRESCAN_ELEMENTS,
    PRESCAN_BODY_LINES,
};

struct prescan_result {
    prescan_verdict verdict = PRESCAN_OK;
    int limit = 0; // the bound that was passed
    int line = 0;  // line of the datagram (from 1) where it was passed
};

// One pass over data[0..length); stops at the first bound passed.
prescan_result sip_prescan(const char *data, size_t length);
// What was counted, for the log ("parameters in one header").
const char *prescan_verdict_name(prescan_verdict v);
