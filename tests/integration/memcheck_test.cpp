// The daemon under valgrind's memcheck through calls in both directions:
// SIPp calls the line (answered; the line or the caller hangs up), a few
// calls to the line never connect (the caller cancels, the line refuses),
// then the line calls SIPp (it hangs up, SIPp hangs up, SIPp is busy);
// SIGTERM stops the daemon during one last call, and it releases
// everything it owns. memcheck must find no invalid read or write, no use
// of an uninitialised value and no definite or indirect leak (memory still
// reachable at the end is what the C and SIP libraries keep for the
// process). Its summary is printed; its whole report is in the story on
// failure. FXSIPD_MEMCHECK_CALLS: calls each way (default 50).

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "soak.h"

namespace {

constexpr int MEMCHECK_ERROR_STATUS = 99;
constexpr long UNANSWERED_CALLS = 10;

bool valgrind_installed() {
    return std::system("valgrind --version >/dev/null 2>&1") == 0;
}

// Debian's valgrind is a shell script that sets the environment below and
// runs valgrind.bin; the private /tmp wrapper runs its program by
// descriptor, where the script would no longer find valgrind.bin beside
// itself, so the program itself is run.
std::string valgrind_program() {
    return access("/usr/bin/valgrind.bin", X_OK) == 0 ? "valgrind.bin" : "valgrind";
}

// memcheck's summary lines from its report.
std::string summary(const std::string &report) {
    static const std::regex line("==[0-9]+== +(?:in use at exit|total heap usage|definitely "
                                 "lost|indirectly lost|possibly lost|still reachable|suppressed|"
                                 "ERROR SUMMARY)[^\n]*\n");
    std::string s;
    for (auto it = std::sregex_iterator(report.begin(), report.end(), line);
         it != std::sregex_iterator(); ++it)
        s += it->str();
    return s;
}

} // namespace

TEST(memcheck, calls_both_ways_leave_no_error_and_no_leak) {
    SKIP_WITHOUT_PRIVATE_TMP();
    if (!valgrind_installed()) GTEST_SKIP() << "valgrind is not installed";
    const long calls = soak::env_number("FXSIPD_MEMCHECK_CALLS", 50);
    soak::rig r;
    const std::string report = r.line.dir / "memcheck.log";
    r.line.show_in_story("memcheck", report);
    // The daemon's /tmp is the test's directory, which hides a source tree
    // under /tmp: the suppressions go along as a copy.
    std::filesystem::copy_file(std::string(FXSIPD_SOURCE_DIR) + "/tests/valgrind/fxsipd.supp",
                               r.line.dir / "fxsipd.supp");
    ASSERT_TRUE(r.start(
        {valgrind_program(), "--tool=memcheck", "--leak-check=full",
         "--show-leak-kinds=definite,indirect", "--errors-for-leak-kinds=definite,indirect",
         "--error-exitcode=" + std::to_string(MEMCHECK_ERROR_STATUS), "--track-origins=yes",
         "--num-callers=30", "--suppressions=/tmp/fxsipd.supp", "--log-file=/tmp/memcheck.log"},
        60000, {"GLIBCXX_FORCE_NEW=1"}))
        << r.story();

    itest::process caller;
    ASSERT_TRUE(r.start_caller(caller, calls, 1000)) << r.story();
    long answered = 0;
    const int rc = r.answer_calls(caller, static_cast<int>(120000 + calls * 3000),
                                  [&](long n) { answered = n; });
    ASSERT_EQ(rc, 0) << caller.output() << r.story();
    EXPECT_EQ(answered, calls) << r.story();
    // Calls that never connect: cancelled by the caller, refused by the line.
    itest::process unanswered;
    ASSERT_TRUE(r.start_caller(unanswered, UNANSWERED_CALLS, 1000, "unanswered.xml")) << r.story();
    long missed = 0;
    ASSERT_EQ(r.answer_calls(unanswered, 120000, [&](long n) { missed = n; }), 0)
        << unanswered.output() << r.story();
    EXPECT_EQ(missed, UNANSWERED_CALLS) << r.story();
    // The line's calls: it hangs up, the callee does, the callee is busy.
    constexpr soak::rig::ending endings[] = {
        soak::rig::ending::line_hangs_up, soak::rig::ending::far_hangs_up, soak::rig::ending::busy};
    for (long n = 1; n <= calls; ++n)
        ASSERT_TRUE(r.place_call(endings[n % 3], 30000)) << "call " << n << r.story();

    // Stopped in the middle of a call: its dialog, media session and
    // timers go with the phone.
    ASSERT_TRUE(r.say("hd") && r.until("dl", 30000) && r.say("2001") && r.until("CONNECTED", 30000))
        << r.story();

    const int status = r.stop_daemon(180000);
    const std::string text = itest::read_file(report);
    std::printf("memcheck after %ld calls each way (and %ld unanswered), daemon exit status "
                "%d:\n%s",
                calls, UNANSWERED_CALLS, status, summary(text).c_str());
    EXPECT_EQ(status, 0) << text << r.story();
    EXPECT_NE(text.find("ERROR SUMMARY: 0 errors"), std::string::npos) << text;
}
