// What of a SIP text may reach the log. The value of an Authorization or
// Proxy-Authorization header never does: its digest response is made from
// the account's password, and anyone who reads it can try passwords against
// it at leisure.
#pragma once

#include <string>
#include <string_view>

// The text shown in place of a credentials header's value.
inline constexpr std::string_view LOG_CREDENTIALS_MASK = "(credentials not shown)";

// text (a whole message, or a line of the SIP stack's own trace) as it may
// be logged: after every "Authorization" followed by optional blanks and a
// colon, in any letter case (so "Proxy-Authorization:" too, anywhere in a
// line), the rest of the line and any continuation lines below it (lines
// that begin with a blank) become " (credentials not shown)". Returns text
// itself when it holds no such header, else a view of *storage, which holds
// the masked copy.
std::string_view sip_log_masked(std::string_view text, std::string *storage);
