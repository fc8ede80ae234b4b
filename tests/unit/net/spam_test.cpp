// The spam filter keeps what the POSIX pattern matches: the linear pass
// of net/spam.h agrees with regexec over whole texts, realistic messages
// and generated ones alike, and a 64 KB datagram built to make regexec
// run for seconds is decided in one pass.
#include "net/spam.h"

#include <regex.h>

#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/settings.h"
#include "net/transport.h"

namespace {

// The pattern compiled as the daemon does at start-up.
struct compiled_pattern {
    // re must stay declared before ok: members are initialised in that order, so regcomp fills a
    // regex_t that is already zeroed. The other way round, re{} would wipe the compiled pattern.
    // ok also keeps the destructor from freeing a regex that never compiled. Pass this struct by
    // reference, since a copy would free the same memory twice.
    regex_t re{};
    bool ok = regcomp(&re, gs_spam_pattern, REG_EXTENDED | REG_NOSUB) == 0;
    ~compiled_pattern() {
        if (ok) regfree(&re);
    }
    bool matches(const std::string &text) const {
        return regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    }
};

// The length stops at the first NUL, which is as far as regexec reads the same text, so both judge
// the same bytes.
bool span_of(const std::string &text, size_t *begin, size_t *end) {
    return spam_pattern_span(text.c_str(), std::strlen(text.c_str()), begin, end);
}

// Both ways agree on text, and regexec matches within the stretch found.
void expect_agreement(const compiled_pattern &p, const std::string &text) {
    size_t begin = 0;
    size_t end = 0;
    const bool found = span_of(text, &begin, &end);
    ASSERT_EQ(found, p.matches(text)) << text;
    if (!found) return;
    ASSERT_LE(begin, end);
    ASSERT_LE(end, text.size());
    // REG_STARTEND makes regexec take its bounds from the match array, so only the bytes from
    // begin up to end are searched. A stretch that cut off part of the match would fail here, even
    // though the yes or no answers above agreed.
    regmatch_t stretch{};
    stretch.rm_so = static_cast<regoff_t>(begin);
    stretch.rm_eo = static_cast<regoff_t>(end);
    EXPECT_EQ(regexec(&p.re, text.c_str(), 1, &stretch, REG_STARTEND), 0) << text;
}

std::string message(const std::string &start, const std::vector<std::string> &headers) {
    std::string m = start + "\r\n";
    for (const auto &h : headers)
        m += h + "\r\n";
    return m + "Content-Length: 0\r\n\r\n";
}

// These headers hold none of the words that start a match, so a verdict comes from the start line
// and the headers a row adds.
const std::vector<std::string> DIALOG = {"Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-s",
                                         "From: <sip:1@x>;tag=1", "To: <sip:2@x>;tag=2",
                                         "Call-ID: s@x", "CSeq: 1 INVITE"};

// headers is a copy, so DIALOG stays unchanged. The additions go last, and order counts: an
// RTC/1.2 User-Agent is spam after a BYE but not before it.
std::vector<std::string> with(std::vector<std::string> headers,
                              const std::vector<std::string> &more) {
    headers.insert(headers.end(), more.begin(), more.end());
    return headers;
}

struct row {
    const char *what;
    std::string text;
    bool spam;
};

// The rows pin the rule down: BYE needs a later User-Agent with RTC/1.2, while CANCEL and 486 do
// not disturb also need a Server with SJLabs-SJPhone/1.0 after it. Header names match in either
// case, the product token only as written. The text is searched, not parsed as SIP, so a BYE
// inside an Allow header counts too.
std::vector<row> realistic() {
    const auto rtc_sj = with(DIALOG, {"User-Agent: RTC/1.2.4949", "Server: SJLabs-SJPhone/1.0"});
    return {
        {"busy, do not disturb, two spaces", message("SIP/2.0 486 Do  Not Disturb", rtc_sj), true},
        {"busy, do not disturb, capitals", message("SIP/2.0 486 DO NOT DISTURB", rtc_sj), true},
        {"busy, no spaces at all", message("SIP/2.0 486DoNotDisturb", rtc_sj), true},
        {"busy, lower-case headers",
         message("SIP/2.0 486 do not disturb",
                 with(DIALOG, {"user-agent: RTC/1.2", "server: SJLabs-SJPhone/1.0"})),
         true},
        {"CANCEL from the scanner", message("CANCEL sip:100@127.0.0.1 SIP/2.0", rtc_sj), true},
        {"BYE from RTC/1.2",
         message("BYE sip:100@127.0.0.1 SIP/2.0", with(DIALOG, {"User-Agent: RTC/1.2.4949"})),
         true},
        {"an INVITE allowing BYE from RTC/1.2",
         message("INVITE sip:100@127.0.0.1 SIP/2.0",
                 with(DIALOG, {"Allow: INVITE, ACK, CANCEL, BYE", "User-Agent: RTC/1.2"})),
         true},
        {"a busy answer of a real phone",
         message("SIP/2.0 486 Busy Here",
                 with(DIALOG, {"User-Agent: RTC/1.2.4949", "Server: SJLabs-SJPhone/1.0"})),
         false},
        {"do not disturb from another server",
         message("SIP/2.0 486 Do Not Disturb",
                 with(DIALOG, {"User-Agent: RTC/1.2", "Server: Kamailio"})),
         false},
        {"the product token in another case",
         message("BYE sip:100@127.0.0.1 SIP/2.0", with(DIALOG, {"User-Agent: rtc/1.2"})), false},
        {"the User-Agent before the BYE",
         message("SIP/2.0 200 OK", with({"User-Agent: RTC/1.2"}, {"CSeq: 2 BYE"})), false},
        {"a BYE from baresip",
         message("BYE sip:100@127.0.0.1 SIP/2.0", with(DIALOG, {"User-Agent: baresip"})), false},
        {"CANCEL without the Server",
         message("CANCEL sip:100@127.0.0.1 SIP/2.0", with(DIALOG, {"User-Agent: RTC/1.2"})), false},
    };
}

} // namespace

TEST(spam_pattern, realistic_messages_are_judged_as_regexec_judges_them) {
    const compiled_pattern p;
    ASSERT_TRUE(p.ok);
    for (const row &r : realistic()) {
        SCOPED_TRACE(r.what);
        // The hand-written verdict tests the pattern itself; the agreement check alone would pass
        // if both ways were wrong alike.
        EXPECT_EQ(p.matches(r.text), r.spam);
        expect_agreement(p, r.text);
    }
}

// Texts made of the pattern's pieces, their near misses and filler, in
// random order: both ways agree on every one.
TEST(spam_pattern, generated_texts_are_judged_as_regexec_judges_them) {
    const compiled_pattern p;
    ASSERT_TRUE(p.ok);
    // Some pieces are one character away from a real one: RTC/1x2 would pass for RTC/1.2 if the
    // dot were left unescaped, and rtc/1.2 tries the case of the token.
    const std::vector<std::string> parts = {"486",
                                            "48",
                                            " ",
                                            "  ",
                                            "do",
                                            "Do",
                                            "DO",
                                            "not",
                                            "NoT",
                                            "disturb",
                                            "Disturb",
                                            "distur",
                                            "user-agent",
                                            "User-Agent",
                                            "USER-AGENT",
                                            "user-agen",
                                            "User-",
                                            "RTC/1.2",
                                            "RTC/1x2",
                                            "RTC/1",
                                            "rtc/1.2",
                                            "server",
                                            "Server",
                                            "serve",
                                            "SJLabs-SJPhone/1.0",
                                            "SJLabs-SJPhone/1",
                                            "SJLabs-SJPhone/1-0",
                                            "sjlabs-sjphone/1.0",
                                            "bye",
                                            "BYE",
                                            "By",
                                            "cancel",
                                            "CANCEL",
                                            "cance",
                                            "\r\n",
                                            "\n",
                                            ":",
                                            "x",
                                            "4",
                                            "b",
                                            "c",
                                            "R"};
    using chain = std::vector<std::pair<std::string, std::string>>;
    // Each pair is a piece and its near miss. The first two pairs finish a BYE; all four finish a
    // CANCEL or a do not disturb.
    const chain tail = {{"User-Agent", "User_Agent"},
                        {"RTC/1.2", "RTC/12"},
                        {"Server", "Serv"},
                        {"SJLabs-SJPhone/1.0", "SJLabs-SJPhone/10"}};
    auto after = [&](chain head, size_t pieces) {
        head.insert(head.end(), tail.begin(), tail.begin() + static_cast<long>(pieces));
        return head;
    };
    const std::vector<chain> chains = {
        after({{"486 Do  Not  Disturb", "486 Do Nt Disturb"}}, 4),
        after({{"486DONOTDISTURB", "486 Do Not\tDisturb"}}, 4),
        after({{"CANCEL", "CANCL"}}, 4),
        after({{"bye", "bey"}}, 2),
    };
    // The fixed seed and plain remainders give the same texts on every run, as the C++ standard
    // fixes what mt19937 yields. Adding, dropping or reordering a draw changes the texts that
    // follow.
    std::mt19937 rng(20261225);
    int spam = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        const int n = 1 + static_cast<int>(rng() % 40);
        // Odd rounds join 1 to 40 random parts. Even rounds build a chain, because loose parts
        // fall into the right order only by chance.
        if (i % 2) {
            for (int k = 0; k < n; ++k)
                text += parts[rng() % parts.size()];
        } else {
            // One alternative's pieces in order, each now and then a near
            // miss, with filler between.
            const auto &chain = chains[rng() % chains.size()];
            for (const auto &[piece, miss] : chain) {
                for (int k = static_cast<int>(rng() % 3); k > 0; --k)
                    text += parts[rng() % parts.size()];
                // About one piece in eight is swapped for its miss. A chain of five pieces stays
                // whole with a chance of 7/8 to the fifth power, about 51 %, and one of three with
                // about 67 %, which keeps both verdicts frequent.
                text += rng() % 8 ? piece : miss;
            }
        }
        SCOPED_TRACE(text);
        expect_agreement(p, text);
        if (p.matches(text)) ++spam;
        // A failed ASSERT leaves only expect_agreement, so without this check the loop would go on
        // through the remaining texts.
        if (HasFatalFailure()) return;
    }
    // The mix reaches both answers often.
    EXPECT_GT(spam, 1000);
    EXPECT_LT(spam, 19000);
}

// Datagrams of 64 KB that make regexec try thousands of starts, each
// running to the end: the filter decides them in one pass, with the same
// answer, and one that does match is still filtered.
TEST(spam_pattern, crafted_large_datagrams_are_judged_in_one_pass) {
    const compiled_pattern p;
    ASSERT_TRUE(p.ok);
    // Adds s as long as the whole, tail included, stays within 65534 bytes: bye alone gives 21844
    // copies and 65532 bytes, and with the 19-byte User-Agent tail 21838 copies and 65533 bytes.
    auto repeated = [](const std::string &s, const std::string &tail = "") {
        std::string t;
        while (t.size() + s.size() + tail.size() <= 65534)
            t += s;
        return t + tail;
    };
    struct crafted {
        const char *what;
        std::string text;
        bool spam;
    };
    // The test compares with written verdicts and does not call regexec on these texts, which
    // would take it seconds. The busy case has every piece except the SJLabs-SJPhone/1.0 after
    // Server, so none of its many starts can complete.
    const crafted cases[] = {
        {"BYE repeated", repeated("bye"), false},
        {"CANCEL repeated", repeated("cancel"), false},
        {"BYE and User-Agent repeated", repeated("byeuser-agent"), false},
        {"busy do not disturb repeated", repeated("486 do not disturbUser-Agent RTC/1.2 Server"),
         false},
        {"spaces after 486", "486" + std::string(65000, ' ') + "x", false},
        {"BYE repeated, the match at the end", repeated("bye", "User-Agent: RTC/1.2"), true},
        {"CANCEL repeated, the match at the end",
         repeated("cancel", "User-Agent: RTC/1.2 Server: SJLabs-SJPhone/1.0"), true},
    };
    // transport_spam_filter depends on globals, so the test switches the filter on and compiles
    // gt_regex, then undoes both. The loop uses EXPECT so that a failed case still reaches the
    // regfree and the restored setting.
    const int filter = gi_spam_filter;
    gi_spam_filter = 1;
    ASSERT_EQ(regcomp(&gt_regex, gs_spam_pattern, REG_EXTENDED | REG_NOSUB), 0);
    for (const crafted &c : cases) {
        SCOPED_TRACE(c.what);
        size_t begin = 0;
        size_t end = 0;
        EXPECT_EQ(span_of(c.text, &begin, &end), c.spam);
        EXPECT_EQ(transport_spam_filter(c.text.c_str()), c.spam ? 1 : 0);
    }
    regfree(&gt_regex);
    gi_spam_filter = filter;
}
