#include "net/spam.h"

#include <array>
#include <string_view>

namespace {

// One piece of an alternative of the pattern. Letters match in either case
// when the piece is folded; "." matches any byte; "_" stands for " *" (any
// number of spaces, never followed by a space in a piece, so it takes them
// all). Every piece either has a fixed length or (the 486 status) cannot
// begin again inside its own match, so its first match is the one that ends
// first.
struct piece {
    std::string_view text;
    bool fold;
};

constexpr piece USER_AGENT{"user-agent", true};
constexpr piece RTC{"RTC/1.2", false};
constexpr piece SERVER{"server", true};
constexpr piece SJPHONE{"SJLabs-SJPhone/1.0", false};

// gs_spam_pattern, alternative by alternative, piece by piece.
constexpr std::array<piece, 5> BUSY_DND{
    {{"486_do_not_disturb", true}, USER_AGENT, RTC, SERVER, SJPHONE}};
constexpr std::array<piece, 5> CANCEL{{{"cancel", true}, USER_AGENT, RTC, SERVER, SJPHONE}};
constexpr std::array<piece, 3> BYE{{{"bye", true}, USER_AGENT, RTC}};

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The end of p matched at text[at], or 0 when it does not match there.
size_t match_at(const piece &p, const char *text, size_t length, size_t at) {
    for (char want : p.text) {
        if (want == '_') {
            while (at < length && text[at] == ' ')
                ++at;
            continue;
        }
        if (at >= length) return 0;
        const char got = text[at];
        if (want != '.' && want != got && !(p.fold && want == lower(got))) return 0;
        ++at;
    }
    return at;
}

// The end of the first match of p at or after from, or 0 when there is
// none; where it begins in *start.
size_t first_end(const piece &p, const char *text, size_t length, size_t from,
                 size_t *start = nullptr) {
    const char first = p.text.front();
    for (size_t at = from; at < length; ++at) {
        const char c = text[at];
        if (c != first && !(p.fold && lower(c) == first)) continue;
        if (size_t end = match_at(p, text, length, at)) {
            if (start) *start = at;
            return end;
        }
    }
    return 0;
}

template <size_t N>
bool chain_span(const std::array<piece, N> &pieces, const char *text, size_t length, size_t *begin,
                size_t *end) {
    size_t start = 0;
    size_t at = first_end(pieces[0], text, length, 0, &start);
    if (at == 0) return false;
    for (size_t i = 1; i < N; ++i)
        if ((at = first_end(pieces[i], text, length, at)) == 0) return false;
    *begin = start;
    *end = at;
    return true;
}

} // namespace

bool spam_pattern_span(const char *text, size_t length, size_t *begin, size_t *end) {
    if (!text || !begin || !end) return false;
    return chain_span(BUSY_DND, text, length, begin, end) ||
           chain_span(CANCEL, text, length, begin, end) ||
           chain_span(BYE, text, length, begin, end);
}
