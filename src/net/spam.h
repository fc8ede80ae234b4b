// The spam pattern at a cost that grows linearly with the datagram.
//
// The pattern (gs_spam_pattern, net/transport.h) is three alternatives of
// short pieces joined by ".*", where "." also matches line ends. glibc's
// regexec tries every position that may begin a piece and runs to the end
// of the text from each: a 64 KB datagram of "bye" repeated costs seconds.
// Such a chain matches exactly when each piece occurs after the end of the
// previous one, taking each time the occurrence that ends first, which one
// forward pass per piece finds. The filter asks regexec only about the
// stretch found here, from where the match begins, where it succeeds on its
// first try.
#pragma once

#include <cstddef>

// Whether text[0..length) (no zero byte inside) holds a match of the spam
// pattern; when it does, [*begin, *end) is a stretch where the pattern
// matches from its first byte.
bool spam_pattern_span(const char *text, size_t length, size_t *begin, size_t *end);
