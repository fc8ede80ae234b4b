/*
 * Counts lines, parameters and list elements of a datagram in one forward pass and stops at the
 * first bound passed. sip_prescan cuts the data at each newline and passes the lines before the
 * body to count_separators, together with the room still left under the bounds. The separators it
 * returns go into sums for the current header and for all headers; after the empty line only body
 * lines are counted. The data is read in place and nothing is allocated.
 */
#include "sipstack/prescan.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Separators of one line: parameters and list commas outside quoted
// strings. A quote left open at the end of the line hides nothing: the
// parser would not take it as a quoted string either. The count stops once
// the separators outside quotes pass room (they only grow).
struct separators {
    int params = 0;
    int commas = 0;
};

// The characters the scan looks at; every other byte is skipped at once.
constexpr std::array<bool, 256> SPECIAL = [] {
    // Indexed by unsigned char, so that bytes from 0x80 up are valid indexes where char is signed;
    // lookups must cast in the same way.
    std::array<bool, 256> t{};
    for (unsigned char c : {'"', '\\', ';', '&', ','})
        t[c] = true;
    return t;
}();

separators count_separators(const char *p, const char *end, const separators &room) {
    // outside holds what counts for certain, inside what was seen since the last opening quote.
    // With a;b="x;y,z the line ends inside the quote, so the inner ";" and "," are added after
    // all: 2 params, 1 comma.
    separators outside, inside;
    bool quoted = false;
    for (;; ++p) {
        while (p < end && !SPECIAL[static_cast<unsigned char>(*p)])
            ++p;
        if (p >= end) break;
        const char c = *p;
        if (quoted) {
            // A backslash that ends the line escapes nothing; the test keeps p from stepping
            // beyond end.
            if (c == '\\' && p + 1 < end) {
                ++p; // an escaped character, a quote among them
            } else if (c == '"') {
                quoted = false;
            } else if (c == ';' || c == '&') {
                ++inside.params;
            } else if (c == ',') {
                ++inside.commas;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            inside = separators{};
        } else if (c == ';' || c == '&') {
            // One past the room already takes the caller's sum over its bound, so the rest of the
            // line need not be read.
            if (++outside.params > room.params) return outside;
        } else if (c == ',') {
            if (++outside.commas > room.commas) return outside;
        }
    }
    if (quoted) {
        outside.params += inside.params;
        outside.commas += inside.commas;
    }
    return outside;
}

prescan_result refused(prescan_verdict v, int limit, int line) {
    return prescan_result{v, limit, line};
}

} // namespace

prescan_result sip_prescan(const char *data, size_t length) {
    if (!data) return {};
    const char *p = data;
    const char *const end = data + length;
    int line = 0;
    int header_lines = 0;
    int all_elements = 0;
    int params = 0;   // of the current header
    int elements = 0; // of the current header
    while (p < end) {
        ++line;
        const char *eol =
            static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char *line_end = eol ? eol : end;
        const bool start_line = line == 1;
        // An empty first line does not end the headers: it is taken as the start line.
        if (!start_line && (line_end == p || (line_end - p == 1 && *p == '\r'))) {
            // The empty line: what follows is the body.
            p = eol ? eol + 1 : end;
            int body_lines = 0;
            while (p < end) {
                if (++body_lines > PRESCAN_MAX_BODY_LINES)
                    return refused(PRESCAN_BODY_LINES, PRESCAN_MAX_BODY_LINES, line + body_lines);
                const char *next =
                    static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
                p = next ? next + 1 : end;
            }
            return {};
        }
        const bool continuation = !start_line && (*p == ' ' || *p == '\t');
        if (!start_line) {
            if (++header_lines > PRESCAN_MAX_HEADER_LINES)
                return refused(PRESCAN_HEADER_LINES, PRESCAN_MAX_HEADER_LINES, line);
            // A continuation line keeps the sums of the header it belongs to, so folding a header
            // does not win it fresh room.
            if (!continuation) {
                params = 0;
                // A header is one element before its first comma, so n commas make n + 1 elements.
                elements = 1;
                if (++all_elements > PRESCAN_MAX_ELEMENTS)
                    return refused(PRESCAN_ELEMENTS, PRESCAN_MAX_ELEMENTS, line);
            }
        }
        // The tighter of the two bounds applies. A new header with all_elements at 500 has min(63,
        // 12) = 12 commas left. Neither difference is negative, because the checks below have
        // already refused sums over the bounds.
        const int commas_room = start_line ? PRESCAN_MAX_ELEMENTS + 1
                                           : std::min(PRESCAN_MAX_HEADER_ELEMENTS - elements,
                                                      PRESCAN_MAX_ELEMENTS - all_elements);
        const separators s =
            count_separators(p, line_end, separators{PRESCAN_MAX_PARAMS - params, commas_room});
        params += s.params;
        if (params > PRESCAN_MAX_PARAMS) return refused(PRESCAN_PARAMS, PRESCAN_MAX_PARAMS, line);
        if (!start_line) {
            elements += s.commas;
            all_elements += s.commas;
            if (elements > PRESCAN_MAX_HEADER_ELEMENTS)
                return refused(PRESCAN_HEADER_ELEMENTS, PRESCAN_MAX_HEADER_ELEMENTS, line);
            if (all_elements > PRESCAN_MAX_ELEMENTS)
                return refused(PRESCAN_ELEMENTS, PRESCAN_MAX_ELEMENTS, line);
        }
        p = eol ? eol + 1 : end;
    }
    return {};
}

const char *prescan_verdict_name(prescan_verdict v) {
    switch (v) {
    case PRESCAN_OK:
        return "nothing";
    case PRESCAN_HEADER_LINES:
        return "header lines";
    case PRESCAN_PARAMS:
        return "parameters in one header";
    case PRESCAN_HEADER_ELEMENTS:
        return "list elements in one header";
    case PRESCAN_ELEMENTS:
        return "list elements in all headers";
    case PRESCAN_BODY_LINES:
        return "body lines";
    }
    // Reached only by a value outside the enum. Without a default label the compiler can still
    // warn about an enumerator that has no case.
    return "?";
}
