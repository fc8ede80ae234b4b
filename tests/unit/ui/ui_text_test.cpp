/*
 * Pins down ui_text_clean with two tables of inputs and expected outputs and one combined case.
 * The first table passes a limit of 1000, longer than its rows, so that only the replacement
 * shows. The second uses small limits to show that a character is kept whole or dropped. The last
 * test joins both and checks that cleaning twice gives the same text. Table rows run under
 * SCOPED_TRACE, so a failure names its row.
 */
#include "ui/ui_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string R = UI_TEXT_REPLACEMENT; // U+FFFD

TEST(ui_text, controls_bidi_and_ill_formed_utf8_are_replaced) {
    struct row {
        const char *name;
        std::string in;
        std::string want;
    };
    // A valid start that is cut short gives one replacement: E2 82 at the end becomes a single
    // one. Where the second byte cannot follow the first, each byte gets its own: E0 80 AF gives
    // three. The NUL row passes its length, since a bare literal would end at the NUL.
    const row rows[] = {
        {"plain", "Alice Smith 1001", "Alice Smith 1001"},
        {"tab kept", "a\tb", "a\tb"},
        {"well-formed UTF-8 kept", "J\xC3\xBCrgen \xE6\x9D\xB1 \xF0\x9F\x93\x9E",
         "J\xC3\xBCrgen \xE6\x9D\xB1 \xF0\x9F\x93\x9E"},
        {"BEL", "ring\aring", "ring" + R + "ring"},
        {"NUL", std::string("a\0b", 3), "a" + R + "b"},
        {"ESC sequence", "\x1b[2J\x1b]0;x\x07", R + "[2J" + R + "]0;x" + R},
        {"DEL",
         "a\x7f"
         "b",
         "a" + R + "b"},
        {"C1 as UTF-8",
         "a\xC2\x9B"
         "31mb\xC2\x85",
         "a" + R + "31mb" + R},
        {"line breaks", "one\r\ntwo\nthree\rfour", "one two three four"},
        {"RLO and PDF", "\xE2\x80\xAEgnp.exe\xE2\x80\xAC", R + "gnp.exe" + R},
        {"LRO LRE RLE", "\xE2\x80\xAD\xE2\x80\xAA\xE2\x80\xAB", R + R + R},
        {"isolates", "\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9",
         R + "x" + R + "y" + R + "z" + R},
        {"marks beside the controls kept", "\xE2\x80\x8F\xE2\x80\xA9\xE2\x81\xAA",
         "\xE2\x80\x8F\xE2\x80\xA9\xE2\x81\xAA"},
        {"stray continuation",
         "a\x80\xBF"
         "b",
         "a" + R + R + "b"},
        {"truncated at end", "ab\xE2\x82", "ab" + R},
        {"truncated before ASCII",
         "\xE2\x82"
         "A\xF0\x9F\x93"
         "B",
         R + "A" + R + "B"},
        {"overlong 2-byte", "\xC0\xAF\xC1\xBF", R + R + R + R},
        {"overlong 3-byte", "\xE0\x80\xAF", R + R + R},
        {"overlong 4-byte", "\xF0\x80\x80\xAF", R + R + R + R},
        {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", R + R + R + R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80\xF5\x80", R + R + R + R + R + R},
        {"last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"FE FF", "\xFE\xFF", R + R},
        {"Latin-1 name", "Fran\xE7ois", "Fran" + R + "ois"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ui_text_clean(r.in, 1000), r.want);
    }
}

TEST(ui_text, the_cut_falls_on_a_character_boundary) {
    struct row {
        const char *name;
        std::string in;
        size_t max;
        std::string want;
    };
    const std::string e_acute = "\xC3\xA9";
    const std::string phone = "\xF0\x9F\x93\x9E";
    // The limit counts bytes of the cleaned text. "ab\a" would need 2 + 3 bytes, so 4 leaves "ab";
    // "a\a" needs 1 + 3 and fits.
    const row rows[] = {
        {"ASCII", "abcdef", 4, "abcd"},
        {"two-byte character not split", "abc" + e_acute, 4, "abc"},
        {"two-byte character fits", "ab" + e_acute + "x", 4, "ab" + e_acute},
        {"four-byte character not split", "a" + phone, 4, "a"},
        {"replacement not split", "ab\a", 4, "ab"},
        {"replacement fits", "a\a", 4, "a" + R},
        {"nothing fits", phone, 3, ""},
        {"zero", "abc", 0, ""},
        {"a line break counts once", "ab\r\ncd", 4, "ab c"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(ui_text_clean(r.in, r.max), r.want);
    }
}

TEST(ui_text, twenty_overrides_and_a_long_name_stay_within_the_name_size) {
    // Uncut, the result would be 40 replacements of 3 bytes plus 400 letters, 520 bytes from an
    // input of 480, so the limit has to hold for the output.
    std::string hostile;
    for (int i = 0; i < 20; ++i)
        hostile += "\xE2\x80\xAE"
                   "\x07";
    hostile += std::string(400, 'x');
    const std::string out = ui_text_clean(hostile, UI_TEXT_NAME_MAX);
    EXPECT_LE(out.size(), UI_TEXT_NAME_MAX);
    EXPECT_EQ(out.find("\xE2\x80\xAE"), std::string::npos);
    EXPECT_EQ(out.find('\x07'), std::string::npos);
    EXPECT_EQ(out, ui_text_clean(out, UI_TEXT_NAME_MAX)); // clean text stays as it is
}

} // namespace
