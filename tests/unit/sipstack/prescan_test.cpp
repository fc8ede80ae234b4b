/*
 * Checks the verdicts of sip_prescan, which counts parameters, list elements, header lines and
 * body lines of a raw datagram before the SIP parser sees it. Two small builders assemble OPTIONS
 * requests with one part blown up, and the tests compare the verdict with the limit that part
 * should hit. Other tests cover the exact edge of each limit, separators inside quotes, a folder
 * of recorded messages that must pass, and input with hardly any content. libosip2 itself runs
 * only once, to print a time for comparison.
 */
#include "sipstack/prescan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sipstack/osip_owned.h"

namespace {

// A request whose To carries extra, with extra_headers after CSeq and body.
std::string request(const std::string &to_params, const std::string &extra_headers = "",
                    const std::string &body = "", const std::string &uri_params = "") {
    // uri_params directly follow the host of the Request-URI, while to_params stand outside the
    // angle brackets and so belong to the To header. Callers pass extra_headers as whole lines
    // with their CRLF. Content-Length is computed from body, so a large body is still announced
    // correctly.
    return "OPTIONS sip:200@127.0.0.1" + uri_params +
           " SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1\r\n"
           "From: <sip:100@127.0.0.1>;tag=f1\r\n"
           "To: <sip:200@127.0.0.1>" +
           to_params +
           "\r\n"
           "Call-ID: c1@127.0.0.1\r\n"
           "CSeq: 1 OPTIONS\r\n" +
           extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The separator goes between the pieces and not after the last: repeat("a/b", 3, ",") gives
// "a/b,a/b,a/b". A count of zero gives an empty string.
std::string repeat(const std::string &piece, int n, const std::string &between = "") {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i && !between.empty()) out += between;
        out += piece;
    }
    return out;
}

// The datagrams that cost the parser seconds: 64 KB each.
struct attack {
    const char *name;
    std::string datagram;
    // The limit expected to stop the scan. A datagram may exceed more than one, so this also fixes
    // which is reported.
    prescan_verdict want;
};

std::vector<attack> attacks() {
    // The sizes stay just under one UDP datagram: 32000 times ";a" is 64000 bytes, and 8000 lines
    // of 8 bytes are as many. In the row with four values per Accept line no single header is too
    // long, so the total over all headers has to catch it. The order matters, because the timing
    // test takes the Accept list by its index, 4.
    return {
        {"32 000 parameters in To", request(repeat(";a", 32000)), PRESCAN_PARAMS},
        {"32 000 parameters in Via",
         request("", "Via: SIP/2.0/UDP 127.0.0.1" + repeat(";a", 32000) + "\r\n"), PRESCAN_PARAMS},
        {"32 000 parameters in Contact",
         request("", "Contact: <sip:100@127.0.0.1>" + repeat(";a", 32000) + "\r\n"),
         PRESCAN_PARAMS},
        {"32 000 parameters in the Request-URI", request("", "", "", repeat(";a", 32000)),
         PRESCAN_PARAMS},
        {"an Accept list of 16 000 values",
         request("", "Accept: " + repeat("a/b", 16000, ",") + "\r\n"), PRESCAN_HEADER_ELEMENTS},
        {"3 200 Accept headers of 4 values", request("", repeat("Accept: a,b,c,d\r\n", 3200)),
         PRESCAN_ELEMENTS},
        {"8 000 header lines", request("", repeat("X-A: b\r\n", 8000)), PRESCAN_HEADER_LINES},
        {"an SDP of 16 000 attribute lines",
         request("", "Content-Type: application/sdp\r\n",
                 "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\n" + repeat("a=x\r\n", 12000)),
         PRESCAN_BODY_LINES},
    };
}

double parse_ms(const std::string &d) {
    // A static local, so the parser is initialised on the first call only, and before the clock
    // starts.
    static const int ready = parser_init();
    (void)ready;
    const auto start = std::chrono::steady_clock::now();
    osip_message_t *raw = nullptr;
    if (osip_message_init(&raw) != 0) return -1;
    // Takes ownership, so the message is freed on return. The elapsed time is computed before
    // that, so freeing is not part of it. The parse result is ignored because only the duration is
    // of interest.
    osip_message_ptr m(raw);
    (void)osip_message_parse(raw, d.data(), d.size());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

std::string read_file(const std::string &path) {
    // Binary mode keeps the CRLF line ends as they are on disk. A file that cannot be opened gives
    // an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(prescan, datagrams_that_cost_the_parser_seconds_are_refused_in_microseconds) {
    for (const attack &a : attacks()) {
        SCOPED_TRACE(a.name);
        // Guards the rows themselves: one that shrank by mistake would make the timing
        // meaningless. The upper bound is the largest UDP payload over IPv4, 65535 less 20 bytes
        // of IP header and 8 of UDP header.
        ASSERT_GT(a.datagram.size(), 48000u);
        ASSERT_LT(a.datagram.size(), 65507u); // one UDP datagram
        // The best of a few runs: the machine is shared.
        double best_us = 1e9;
        prescan_result r;
        for (int run = 0; run < 5; ++run) {
            const auto start = std::chrono::steady_clock::now();
            r = sip_prescan(a.datagram.data(), a.datagram.size());
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count();
            best_us = us < best_us ? us : best_us;
        }
        EXPECT_EQ(r.verdict, a.want) << prescan_verdict_name(r.verdict);
        std::printf("%-40s scan %7.1f us (goal: well under 1000 us)\n", a.name, best_us);
        // A generous bound: the parser took from 100 ms to 5 s for these.
        EXPECT_LT(best_us, 50000.0);
    }
    // What the scan spares, once (the parse of the smallest of them).
    std::printf("for comparison, libosip2 parses the Accept list in %.1f ms\n",
                parse_ms(attacks()[4].datagram));
}

// Each pair of datagrams differs by one item, so a limit that is off by one in either direction
// fails. For the elements of all headers, ten Accept lines of 50 give 500 and the request's own
// headers give 6; Allow adds the maximum less 506 to land on the limit, and one more to pass it.
// The continuation row splits its parameters into 40 before the fold and the rest after, so the
// count must carry on across folded lines.
TEST(prescan, counts_up_to_each_limit_pass_and_one_more_is_refused) {
    struct row {
        const char *name;
        std::string at_limit, over;
        prescan_verdict want;
    };
    // Four body lines, which is why the rows below add the maximum less 4 to reach the limit and
    // less 3 to exceed it.
    const std::string sdp_head = "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\n";
    // The request itself has 6 header lines (Content-Length included), one
    // list element each.
    const row rows[] = {
        {"parameters in To", request(repeat(";a", PRESCAN_MAX_PARAMS)),
         request(repeat(";a", PRESCAN_MAX_PARAMS + 1)), PRESCAN_PARAMS},
        {"parameters in the Request-URI", request("", "", "", repeat(";a", PRESCAN_MAX_PARAMS)),
         request("", "", "", repeat(";a", PRESCAN_MAX_PARAMS + 1)), PRESCAN_PARAMS},
        {"parameters over a continuation line",
         request(repeat(";a", 40) + "\r\n " + repeat(";a", PRESCAN_MAX_PARAMS - 40)),
         request(repeat(";a", 40) + "\r\n " + repeat(";a", PRESCAN_MAX_PARAMS - 39)),
         PRESCAN_PARAMS},
        {"elements in one header",
         request("", "Allow: " + repeat("A", PRESCAN_MAX_HEADER_ELEMENTS, ",") + "\r\n"),
         request("", "Allow: " + repeat("A", PRESCAN_MAX_HEADER_ELEMENTS + 1, ",") + "\r\n"),
         PRESCAN_HEADER_ELEMENTS},
        {"elements in all headers",
         request("", repeat("Accept: " + repeat("a", 50, ",") + "\r\n", 10) +
                         "Allow: " + repeat("A", PRESCAN_MAX_ELEMENTS - 500 - 6, ",") + "\r\n"),
         request("", repeat("Accept: " + repeat("a", 50, ",") + "\r\n", 10) +
                         "Allow: " + repeat("A", PRESCAN_MAX_ELEMENTS - 500 - 5, ",") + "\r\n"),
         PRESCAN_ELEMENTS},
        {"header lines", request("", repeat("X-A: b\r\n", PRESCAN_MAX_HEADER_LINES - 6)),
         request("", repeat("X-A: b\r\n", PRESCAN_MAX_HEADER_LINES - 5)), PRESCAN_HEADER_LINES},
        {"body lines", request("", "", sdp_head + repeat("a=x\r\n", PRESCAN_MAX_BODY_LINES - 4)),
         request("", "", sdp_head + repeat("a=x\r\n", PRESCAN_MAX_BODY_LINES - 3)),
         PRESCAN_BODY_LINES},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(sip_prescan(r.at_limit.data(), r.at_limit.size()).verdict, PRESCAN_OK);
        const prescan_result over = sip_prescan(r.over.data(), r.over.size());
        EXPECT_EQ(over.verdict, r.want) << prescan_verdict_name(over.verdict);
        // A refusal must also say where it happened and which limit was hit.
        EXPECT_GT(over.line, 0);
        EXPECT_GT(over.limit, 0);
    }
}

TEST(prescan, separators_in_quoted_strings_count_only_when_the_quote_is_closed) {
    // 200 semicolons and 200 commas: enough to be refused when counted, so PRESCAN_OK below means
    // that they were skipped.
    const std::string many = repeat(";,", 200);
    const std::string closed = request("", "From: \"" + many + "\" <sip:1@h>;tag=1\r\n");
    EXPECT_EQ(sip_prescan(closed.data(), closed.size()).verdict, PRESCAN_OK);
    // The text is "a\" followed by the separators. The escaped quote must not close the string, or
    // the separators after it would be counted.
    const std::string escaped = request("", "From: \"a\\\"" + many + "\" <sip:1@h>;tag=1\r\n");
    EXPECT_EQ(sip_prescan(escaped.data(), escaped.size()).verdict, PRESCAN_OK);
    // An open quote hides nothing, neither on its line nor on the next.
    const std::string open = request("", "From: \"" + many + " <sip:1@h>;tag=1\r\n");
    // Only a refusal is required here, because the text holds too many separators of both kinds
    // and either limit may be met first.
    EXPECT_NE(sip_prescan(open.data(), open.size()).verdict, PRESCAN_OK);
    // The quote opened in Subject ends with its line. If it carried over, the 100 parameters of
    // the next header would be hidden.
    const std::string next = request("", "Subject: \"\r\nX-A: " + repeat(";a", 100) + "\r\n");
    EXPECT_EQ(sip_prescan(next.data(), next.size()).verdict, PRESCAN_PARAMS);
}

TEST(prescan, every_real_message_of_the_corpus_passes) {
    int seen = 0;
    size_t largest = 0;
    for (const char *folder : {"/sip", "/answers"}) {
        const std::string dir = std::string(FXSIPD_TEST_DATA) + folder;
        DIR *d = opendir(dir.c_str());
        ASSERT_NE(d, nullptr) << dir;
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name[0] == '.' || name == "README") continue;
            SCOPED_TRACE(name);
            const std::string text = read_file(dir + "/" + name);
            const prescan_result r = sip_prescan(text.data(), text.size());
            EXPECT_EQ(r.verdict, PRESCAN_OK)
                << prescan_verdict_name(r.verdict) << " at line " << r.line;
            largest = text.size() > largest ? text.size() : largest;
            ++seen;
        }
        closedir(d);
    }
    // Without these two checks the test would also pass on nearly empty folders, having scanned
    // next to nothing.
    EXPECT_GE(seen, 20);
    EXPECT_GT(largest, 4000u); // the proxied INVITE with its SDP
}

TEST(prescan, empty_and_headless_datagrams_pass_to_the_parser) {
    // None of these has a header line to count: nothing at all, a lone line end, one character, a
    // bare status line and a hundred blank lines. The scan judges amounts and not syntax, so it
    // leaves their rejection to the parser.
    for (const std::string &d : {std::string(), std::string("\r\n"), std::string("x"),
                                 std::string("SIP/2.0 200 OK\r\n"), std::string(100, '\n')}) {
        EXPECT_EQ(sip_prescan(d.data(), d.size()).verdict, PRESCAN_OK);
    }
    // A null pointer must pass even with a length of 10, so the pointer has to be tested before a
    // byte is read.
    EXPECT_EQ(sip_prescan(nullptr, 10).verdict, PRESCAN_OK);
}
