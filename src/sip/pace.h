// The pace of the requests that a line's UI causes at the provider: new
// calls, re-INVITEs, REFERs, INFO digits and hook-flashes, MESSAGE and
// NOTIFY, and the REGISTERs of ":login" and ":logout". A person at the phone causes a few a second
// at most; a runaway UI process could cause thousands, each a transaction that lives on for its
// timers. Each line gets LINE_PACE_BURST requests at once and LINE_PACE_PER_SECOND a second after
// that; more are refused, with one log line a second at most that counts what was left out.
#pragma once

#include <string_view>

struct line;

inline constexpr int LINE_PACE_PER_SECOND = 10;
inline constexpr int LINE_PACE_BURST = 10;

// Takes a place for one request of the line that what names (for the log).
// True when the request may go out; false (logged per burst) when the line
// has had its share; always true without a line.
[[nodiscard]] bool line_pace_take(line *l, std::string_view what);
// Counts requests that always go out (a CANCEL, a BYE: the end of
// something the pace let through), so that they delay the line's next ones
// instead, by up to two seconds.
void line_pace_charge(line *l, int requests = 1);
