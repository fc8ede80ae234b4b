#include "ui/ui_text.h"

namespace {

// The length of the well-formed UTF-8 sequence at the start of s and its
// code point, or the length of its maximal ill-formed subpart (at least 1)
// with *cp = -1.
size_t decode_utf8(std::string_view s, long *cp) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    *cp = -1;
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0; // overlong below U+0800
        if (b0 == 0xED) hi = 0x9F; // surrogates U+D800..U+DFFF
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90; // overlong below U+10000
        if (b0 == 0xF4) hi = 0x8F; // above U+10FFFF
    } else {
        return 1; // a continuation byte, C0/C1 (overlong) or F5..FF
    }
    long value = b0 & (0x3F >> need);
    for (size_t i = 1; i <= need; ++i) {
        if (i >= s.size()) return i;
        const unsigned char b = byte(i);
        if (b < lo || b > hi) return i;
        lo = 0x80;
        hi = 0xBF;
        value = (value << 6) | (b & 0x3F);
    }
    *cp = value;
    return need + 1;
}

bool replaced(long cp) {
    return (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F) ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

std::string ui_text_clean(std::string_view text, size_t max_bytes) {
    std::string out;
    out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
    while (!text.empty()) {
        long cp = -1;
        size_t used = decode_utf8(text, &cp);
        std::string_view piece = text.substr(0, used);
        if (cp == '\r' || cp == '\n') {
            if (cp == '\r' && text.size() > 1 && text[1] == '\n') used = 2;
            piece = " ";
        } else if (cp < 0 || replaced(cp)) {
            piece = UI_TEXT_REPLACEMENT;
        }
        if (piece.size() > max_bytes - out.size()) break;
        out.append(piece);
        text.remove_prefix(used);
    }
    return out;
}
