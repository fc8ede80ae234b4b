// Text from the network made fit to show on a line's UI: what a peer puts
// in a display name, a number, a MESSAGE or an INFO body reaches the UI
// process only through ui_text_clean.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr size_t UI_TEXT_NAME_MAX = 255;               // bytes of a display name
inline constexpr size_t UI_TEXT_NUMBER_MAX = 95;              // bytes of a number or user name
inline constexpr char UI_TEXT_REPLACEMENT[] = "\xEF\xBF\xBD"; // U+FFFD

// text as UTF-8 the UI can show and frame safely: a line break (CR, LF or
// CR LF) becomes one blank; every other C0 control but tab, DEL, a C1
// control, a bidirectional embedding, override or isolate (U+202A..U+202E,
// U+2066..U+2069) and every ill-formed UTF-8 sequence (stray or missing
// continuation bytes, overlong forms, surrogates, values above U+10FFFF)
// become U+FFFD, one for each maximal ill-formed subpart. The result holds
// at most max_bytes bytes, cut before the first character that does not
// fit whole.
std::string ui_text_clean(std::string_view text, size_t max_bytes);
