#include "runtime/log.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../../common/log_capture.h"
#include "runtime/ktimer.h"

namespace {

// Runs body in a child whose standard error is a pipe; what the child
// wrote and how it ended. Buffering, once started, stays on for the
// process, so each case has a process of its own.
struct child_result {
    std::string err;
    int status = -1;
};

// With terminal, standard error is a pseudo-terminal instead of a pipe.
template <typename Body> child_result in_child(Body body, bool terminal = false) {
    child_result r;
    int fds[2];
    if (terminal) {
        if (openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) return r;
        termios raw{};
        if (tcgetattr(fds[1], &raw) == 0) {
            cfmakeraw(&raw);
            (void)tcsetattr(fds[1], TCSANOW, &raw);
        }
    } else if (pipe(fds) != 0) {
        return r;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDERR_FILENO);
        close(fds[1]);
        body();
        _exit(0);
    }
    close(fds[1]);
    char buf[4096];
    // A pseudo-terminal's master reads EIO once the child has gone.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        r.err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(pid, &r.status, 0);
    return r;
}

// Written straight to standard error, past the log's buffer.
void mark(const char *text) {
    (void)!write(STDERR_FILENO, text, std::strlen(text));
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        const size_t eol = text.find('\n', at);
        out.push_back(text.substr(at, eol - at));
        if (eol == std::string::npos) break;
        at = eol + 1;
    }
    return out;
}

void three_lines() {
    LOG("first %d", 1);
    LOG("second\n\n"); // trailing newlines are not part of a line
    LOG("%s", "third");
}

} // namespace

void coloured_value() {
    LOG("port " LOG_RED "%d" LOG_END " taken", 5060);
}

// Unbuffered (tools and tests) and buffered (the daemon) write the same
// bytes: every line with its prefix, in plain text to a pipe (or a file),
// coloured only on a terminal (the prefix bold green, values as logged).
TEST(log, lines_are_coloured_only_on_a_terminal) {
    const auto buffered = [] {
        log_start_buffering();
        three_lines();
        coloured_value();
        log_flush();
    };
    const auto unbuffered = [] {
        three_lines();
        coloured_value();
    };
    const child_result plain = in_child(unbuffered);
    ASSERT_EQ(lines_of(plain.err).size(), 4u);
    EXPECT_EQ(plain.err.back(), '\n');
    EXPECT_EQ(plain.err.find('\033'), std::string::npos) << plain.err;
    EXPECT_EQ(lines_of(plain.err)[0].rfind("tests/unit/runtime/log_test.cpp:", 0), 0u) << plain.err;
    EXPECT_NE(plain.err.find("three_lines():\t\tfirst 1\n"), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("\t\tsecond\ntests/"), std::string::npos) << plain.err;
    EXPECT_NE(plain.err.find("coloured_value():\t\tport 5060 taken\n"), std::string::npos);
    EXPECT_EQ(in_child(buffered).err, plain.err);

    const child_result tty = in_child(unbuffered, true);
    if (tty.err.empty()) GTEST_SKIP() << "no pseudo-terminal here";
    EXPECT_EQ(lines_of(tty.err)[0].rfind("\033[1;32mtests/unit/runtime/log_test.cpp:", 0), 0u)
        << tty.err;
    EXPECT_NE(tty.err.find("three_lines():\033[m\t\tfirst 1\n"), std::string::npos) << tty.err;
    EXPECT_NE(tty.err.find("port \033[1;31m5060\033[m taken\n"), std::string::npos) << tty.err;
    EXPECT_EQ(in_child(buffered, true).err, tty.err);
}

// Lines wait in the buffer for the flush of the main loop's turn (a mark
// written past the buffer arrives first); a full buffer is written without
// waiting, nothing lost and in order.
TEST(log, buffered_lines_wait_for_the_flush) {
    const child_result r = in_child([] {
        log_start_buffering();
        three_lines();
        mark("MARK\n");
        log_flush();
        const std::string long_text(1000, 'x');
        for (int i = 0; i < 100; ++i)
            LOG("%d %s", i, long_text.c_str());
        mark("FULL\n");
        log_flush();
    });
    const size_t marked = r.err.find("MARK\n");
    ASSERT_NE(marked, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("tests/unit/runtime/"), marked + 5); // no line before the mark
    EXPECT_GT(r.err.find("first 1"), marked);
    const std::vector<std::string> lines = lines_of(r.err);
    int next = 0;
    bool full_seen = false;
    for (const std::string &l : lines) {
        if (l == "FULL") {
            full_seen = true;
            EXPECT_GT(next, 25); // more than a buffer's worth went out before
            continue;
        }
        const size_t tabs = l.find("\t\t");
        if (tabs == std::string::npos || l.find(" xxx") == std::string::npos) continue;
        EXPECT_EQ(std::atoi(l.c_str() + tabs + 2), next);
        EXPECT_EQ(l.size(), tabs + 2 + std::to_string(next).size() + 1 + 1000);
        ++next;
    }
    EXPECT_TRUE(full_seen);
    EXPECT_EQ(next, 100);
}

// However the process ends, by exit, by a signal that ends it or by
// abort, the collected lines are written first, and the process ends the
// same way as without the buffer.
TEST(log, buffered_lines_are_written_when_the_process_ends) {
    struct row {
        const char *what;
        void (*end)();
        bool signalled;
        int code; // exit status or signal
    };
    const row rows[] = {
        {"exit", [] { std::exit(3); }, false, 3},
        {"SIGTERM", [] { (void)raise(SIGTERM); }, true, SIGTERM},
        {"abort", [] { std::abort(); }, true, SIGABRT},
        {"SIGHUP", [] { (void)raise(SIGHUP); }, true, SIGHUP},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        static void (*end)();
        end = r.end;
        const child_result c = in_child([] {
            log_start_buffering();
            three_lines();
            end();
        });
        EXPECT_NE(c.err.find("third\n"), std::string::npos) << c.err;
        EXPECT_EQ(lines_of(c.err).size(), 3u) << c.err;
        if (r.signalled) {
            ASSERT_TRUE(WIFSIGNALED(c.status));
            EXPECT_EQ(WTERMSIG(c.status), r.code);
        } else {
            ASSERT_TRUE(WIFEXITED(c.status));
            EXPECT_EQ(WEXITSTATUS(c.status), r.code);
        }
    }
}

// A sink still gets each line at once while the daemon buffers; what was
// collected before goes out first.
TEST(log, sink_gets_lines_at_once_while_buffering) {
    const child_result r = in_child([] {
        log_start_buffering();
        LOG("before the sink");
        static std::vector<std::string> seen;
        log_set_sink([](std::string_view line) { seen.emplace_back(line); });
        mark("SINK\n");
        LOG("to the sink");
        const bool caught =
            seen.size() == 1 && seen[0].find("\t\tto the sink") != std::string::npos;
        log_set_sink(nullptr);
        LOG("after the sink");
        log_flush();
        _exit(caught ? 0 : 10);
    });
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    const size_t sink = r.err.find("SINK\n");
    EXPECT_LT(r.err.find("before the sink"), sink);
    EXPECT_GT(r.err.find("after the sink"), sink);
    EXPECT_EQ(r.err.find("to the sink"), std::string::npos);
}

// The prefix names the file below the source tree, wherever the checkout
// lies (also below a folder that is itself named src or tests). A sink gets
// the line in plain text, whatever standard error is.
TEST(log, prefix_names_the_file_relative_to_the_source_tree) {
    const fxtest::log_capture logs;
    LOG("value " LOG_RED "%d" LOG_END, 7);
    const std::string want = std::string("tests/unit/runtime/log_test.cpp:") +
                             std::to_string(__LINE__ - 2) + ":TestBody():\t\tvalue 7";
    ASSERT_EQ(fxtest::log_lines().size(), 1u);
    EXPECT_EQ(fxtest::log_lines()[0], want);
}

// Every captured line is checked: one that shows a secret made in this
// process, the rc4 key in force or an Authorization value fails the test
// (the check itself is shown here; it runs under every capture).
TEST(log_capture, a_line_with_a_secret_or_credentials_fails_the_test) {
    const fxtest::log_capture logs;
    const secret password("pw-Kx81-never-logged");
    EXPECT_NONFATAL_FAILURE(LOG("login %s", password.c_str()), "a secret given to the daemon");
    EXPECT_NONFATAL_FAILURE(LOG("Sending Message to r:5060:\nREGISTER sip:r SIP/2.0\r\n"
                                "Proxy-Authorization: Digest username=\"a\",\r\n "
                                "response=\"0123\"\r\n"),
                            "Authorization or Proxy-Authorization value");
    gs_rc4_key = {'r', 'c', '4', '-', 'k', 'e', 'y'};
    EXPECT_NONFATAL_FAILURE(LOG("key rc4-key"), "a secret given to the daemon");
    gs_rc4_key.fill(0);
    LOG("Authorization: (credentials not shown)");            // the masked form passes
    LOG("WWW-Authenticate: Digest realm=\"r\", nonce=\"n\""); // a challenge is no secret
}

// The daemon fixture's check of a whole log file.
TEST(log_capture, a_daemon_log_is_checked_line_by_line) {
    const std::vector<std::string> given = {"secret1001", "p"};
    const std::string clean = "a.cpp:1:f():\t\tReceive a Message:\nREGISTER sip:r SIP/2.0\r\n"
                              "Authorization: (credentials not shown)\r\n\r\n"
                              "a.cpp:2:f():\t\tpassword missing\n"; // "p" is too short to look for
    EXPECT_EQ(fxtest::leaking_lines(clean, given), "");
    const std::string leaky = clean + "a.cpp:3:f():\t\tuser 1001 secret1001\n" +
                              "Authorization: Digest username=\"a\",\n\tresponse = \"ab\"\n";
    const std::string report = fxtest::leaking_lines(leaky, given);
    EXPECT_NE(
        report.find("line 6: a secret given to the daemon is in the log: a.cpp:3:f():\t\tuser "
                    "1001 <secret>"),
        std::string::npos)
        << report;
    EXPECT_NE(report.find("line 7: an Authorization"), std::string::npos) << report;
    EXPECT_EQ(report.find("secret1001"), std::string::npos) << report;
}

// The message of one line as LOG writes it, beside the C library's.
template <typename... Args> void expect_as_printf(const char *fmt, Args... args) {
    SCOPED_TRACE(fmt);
    char want[4096];
    std::snprintf(want, sizeof want, fmt, args...);
    const fxtest::log_capture logs;
    log_printf("f.cpp", 1, "f", fmt, args...);
    ASSERT_EQ(fxtest::log_lines().size(), 1u);
    const std::string &line = fxtest::log_lines()[0];
    EXPECT_EQ(line.substr(line.find("\t\t") + 2), want);
}

TEST(log, messages_read_as_printf_writes_them) {
    int x = 0;
    const char *none = nullptr;
    expect_as_printf("plain %%d text");
    expect_as_printf("%s|%s|%d|%i|%u|%x|%c", "a", "", -42, 0, 4000000000U, 0xbeefU, 'z');
    expect_as_printf("%ld %lu %lld %llu %zu %zd", -1L, 2UL, -9223372036854775807LL - 1,
                     18446744073709551615ULL, static_cast<size_t>(77), static_cast<ssize_t>(-5));
    expect_as_printf("%p %p", static_cast<void *>(&x), static_cast<void *>(nullptr));
    expect_as_printf("[%.*s] [%.*s] [%.*s]", 3, "abcdef", 0, "abc", 10, "ab");
    expect_as_printf("[%s] [%.*s] [%.*s]", none, 3, none, 8, none);
    // Forms the quick path leaves to the C library: flags, widths, %m.
    expect_as_printf("%02x:%5d|%-4s|%.2f", 10U, 42, "ab", 1.5);
    errno = ENOENT;
    expect_as_printf("%s %m", "open");
}

TEST(log, long_messages_are_cut_in_both_paths) {
    const std::string big(5000, 'x');
    for (const char *fmt : {"%s", "%s%02d"}) {
        SCOPED_TRACE(fmt);
        const fxtest::log_capture logs;
        log_printf("f.cpp", 1, "f", fmt, big.c_str(), 1);
        ASSERT_EQ(fxtest::log_lines().size(), 1u);
        EXPECT_LT(fxtest::log_lines()[0].size(), 2048u);
        EXPECT_GT(fxtest::log_lines()[0].size(), 2000u);
    }
}

namespace {
timeval g_clock{500, 0};
void test_clock(timeval *now) {
    *now = g_clock;
}
void advance(long ms) {
    const long us = g_clock.tv_usec + ms % 1000 * 1000;
    g_clock.tv_sec += ms / 1000 + us / 1000000;
    g_clock.tv_usec = us % 1000000;
}

// The test clock in force and a budget of budget bytes a second for the
// lines of received datagrams, both restored at the end.
struct budget_rig {
    const fxtest::log_capture logs;
    explicit budget_rig(size_t budget) {
        g_clock = {500, 0};
        ktimer_set_clock(test_clock);
        log_set_received_budget(budget);
    }
    ~budget_rig() {
        log_set_received_budget(LOG_RECEIVED_BYTES_PER_SECOND);
        ktimer_set_clock(nullptr);
    }
    budget_rig(const budget_rig &) = delete;
    budget_rig &operator=(const budget_rig &) = delete;
};
} // namespace

// Lines written while a received datagram is handled (scopes nest) share
// the budget of a second; once it is spent they are left out, and the
// count of those is written once, with the first line after that second.
// Lines outside such a scope (a timer's, the UI's), or in an inactive one,
// are always written.
TEST(log, received_lines_beyond_the_budget_of_a_second_are_counted_once) {
    const budget_rig rig(1000);
    const std::string text(90, 'r'); // about 130 bytes with the prefix
    for (int i = 0; i < 20; ++i) {
        const log_received_scope outer;
        const log_received_scope inner;
        EXPECT_TRUE(log_in_received_scope());
        LOG("received %02d %s", i, text.c_str());
    }
    const int kept = fxtest::count_logged("received ");
    EXPECT_GE(kept, 6);
    EXPECT_LE(kept, 7);
    size_t bytes = 0;
    for (const std::string &line : fxtest::log_lines())
        bytes += line.size() + 1;
    EXPECT_LE(bytes, 1000u);
    EXPECT_TRUE(fxtest::logged("received 00 "));
    EXPECT_FALSE(fxtest::logged("received 19 "));
    {
        const log_received_scope received;
        LOG("tiny");
    }
    EXPECT_FALSE(fxtest::logged("tiny")); // nothing more in this second
    EXPECT_FALSE(log_in_received_scope());
    for (int i = 0; i < 3; ++i) {
        const log_received_scope inactive(false);
        LOG("timer line %d %s", i, text.c_str());
    }
    EXPECT_EQ(fxtest::count_logged("timer line"), 3);
    EXPECT_FALSE(fxtest::logged("left out"));

    advance(999);
    LOG("still the same second");
    EXPECT_FALSE(fxtest::logged("left out"));
    advance(1);
    LOG("the next second");
    const std::string count = std::to_string(21 - kept) +
                              " log lines of received datagrams left out (more than 1000 "
                              "bytes in a second)";
    EXPECT_EQ(fxtest::count_logged(count), 1);
    EXPECT_EQ(fxtest::count_logged("left out"), 1);
    {
        const log_received_scope received;
        LOG("received again");
    }
    EXPECT_TRUE(fxtest::logged("received again"));
    advance(5000);
    LOG("later");
    EXPECT_EQ(fxtest::count_logged("left out"), 1); // nothing was left out since
}

// A registration or a call is a few dozen lines a second, some of them
// whole messages: over a minute at that pace every line is written.
TEST(log, received_lines_at_a_normal_pace_are_all_written) {
    const budget_rig rig(LOG_RECEIVED_BYTES_PER_SECOND);
    const std::string message(1400, 'm');
    int written = 0;
    for (int tick = 0; tick < 600; ++tick, advance(100)) {
        const log_received_scope received;
        LOG("message %d:\n%s", tick, message.c_str());
        for (int i = 0; i < 4; ++i)
            LOG("handling %d.%d", tick, i);
        written += 5;
    }
    EXPECT_EQ(fxtest::log_lines().size(), static_cast<size_t>(written));
    EXPECT_FALSE(fxtest::logged("left out"));
}
