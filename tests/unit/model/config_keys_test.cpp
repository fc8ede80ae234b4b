#include "model/config_keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../../common/log_capture.h"

namespace {

const std::string SOURCE_DIR = std::string(FXSIPD_TEST_DATA) + "/../..";
constexpr const char *TABLE_BEGIN =
    "<!-- configuration keys: made from src/model/config_keys.h -->";
constexpr const char *TABLE_END = "<!-- end of configuration keys -->";

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The key's name as the README writes it: <k> for a line, <j> for a
// profile, <n> for a media device.
std::string shown_name(const config_key &k) {
    std::string name = k.name;
    const size_t at = name.find("%d");
    if (at != std::string::npos)
        name.replace(at, 2,
                     name.starts_with("SIP_LINE")      ? "<k>"
                     : name.starts_with("SIP_CONTACT") ? "<j>"
                                                       : "<n>");
    return name;
}

std::string accepted(const config_key &k) {
    switch (k.kind) {
    case key_kind::text:
        return "text";
    case key_kind::secret:
        return "text, never logged";
    case key_kind::flag:
        return "1 turns it on";
    case key_kind::number:
        break;
    }
    std::string range;
    if (k.min == -KEY_NO_LIMIT && k.max == KEY_NO_LIMIT)
        range = "a number";
    else if (k.max == KEY_NO_LIMIT)
        range = std::to_string(k.min / k.scale) + " or more";
    else
        range = std::to_string(k.min / k.scale) + " to " + std::to_string(k.max / k.scale);
    return k.base == 0 ? range + " (also 0x.., 0..)" : range;
}

// The README's table, made from the key table.
std::string table() {
    std::string t = "| key | read | accepted | otherwise | meaning |\n|---|---|---|---|---|\n";
    for (const config_key &k : CONFIG_KEYS)
        t += "| `" + shown_name(k) + "` | " +
             (k.source == key_source::store ? "always" : "--syscfg/--envcfg") + " | " +
             accepted(k) + " | " + k.otherwise + " | " + k.meaning + " |\n";
    return t;
}

} // namespace

// The README documents every key the daemon reads, as the key table says;
// on a difference the expected table is printed, to be pasted between the
// two markers.
TEST(config_key_table, readme_table_is_the_key_table) {
    const std::string readme = read_text(SOURCE_DIR + "/README.md");
    const size_t begin = readme.find(TABLE_BEGIN);
    const size_t end = readme.find(TABLE_END);
    ASSERT_NE(begin, std::string::npos) << "README.md lacks " << TABLE_BEGIN;
    ASSERT_NE(end, std::string::npos) << "README.md lacks " << TABLE_END;
    const size_t from = begin + std::string(TABLE_BEGIN).size() + 1;
    ASSERT_LE(from, end);
    EXPECT_EQ(readme.substr(from, end - from), table()) << "expected README table:\n" << table();
}

// The sample configuration names every key (line 0, profile 0, device 0),
// set or commented out.
TEST(config_key_table, sample_configuration_names_every_key) {
    const std::string sample = read_text(SOURCE_DIR + "/packaging/syscfg.conf.sample");
    ASSERT_FALSE(sample.empty());
    for (const config_key &k : CONFIG_KEYS) {
        std::string name = k.name;
        if (const size_t at = name.find("%d"); at != std::string::npos) name.replace(at, 2, "0");
        SCOPED_TRACE(name);
        EXPECT_NE(sample.find(name + "="), std::string::npos);
    }
}

// A number outside its key's range or not a number at all gives the
// fallback and one log line that names the key and the fallback, never the
// value.
TEST(config_key_table, bad_numbers_fall_back_with_one_line) {
    struct row {
        const char *key;
        const char *text;
        int fallback;
        int expected;
        const char *logged; // nullptr: nothing logged
    };
    const row rows[] = {
        {"RETRANSMIT_T1", "300", 500, 300, nullptr},
        {"RETRANSMIT_T1", " 0x7d0 ", 500, 2000, nullptr},
        {"RETRANSMIT_T1", "199", 500, 500,
         "configuration key RETRANSMIT_T1 is out of range (200 to 2000): 500 used"},
        {"RETRANSMIT_T1", "fast", 500, 500,
         "configuration key RETRANSMIT_T1 is not a number: 500 used"},
        {"UNANSWER_EXP", "60", 32000, 60000, nullptr},
        {"UNANSWER_EXP", "60s", 32000, 32000,
         "configuration key UNANSWER_EXP is not a number: 32 used"},
        {"CALLEE_UNANSWER_EXP", "15", 0, 0,
         "configuration key CALLEE_UNANSWER_EXP is out of range (at least 16): 0 used"},
        {"NON_INVITE_TS_EXP", "4294967", 32000, 32000,
         "configuration key NON_INVITE_TS_EXP is out of range (2 to 180): 32 used"},
        {"DTMF_PAYLOAD_TYPE", "50", 96, 96,
         "configuration key DTMF_PAYLOAD_TYPE is out of range (96 to 127): 96 used"},
        {"SIP_CONTACT%d_EXPIRED", "", 300, 300,
         "configuration key SIP_CONTACT%d_EXPIRED is not a number: 300 used"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.key) + "=" + r.text);
        const fxtest::log_capture logs;
        const config_key *k = config_key_named(r.key);
        ASSERT_NE(k, nullptr);
        int value = -7;
        EXPECT_EQ(config_number(*k, r.key, r.text, r.fallback, &value), r.logged == nullptr);
        EXPECT_EQ(value, r.expected);
        EXPECT_EQ(fxtest::log_lines().size(), r.logged ? 1u : 0u);
        if (r.logged) {
            EXPECT_TRUE(logs.contains(r.logged)) << fxtest::log_lines()[0];
        }
    }
}
