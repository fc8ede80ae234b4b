/*
 * Feeds getsyscfg with files written on the spot and checks what it returns and what it logs:
 * parsing, malformed lines, a missing file, reloading and the interface address key. The store's
 * path comes from the environment variable FXSIPD_SYSCFG and its content is kept after the first
 * read, so a test calls syscfg_reload after changing either before it expects new values. The
 * store_file guard sets up path, file and log sink, and its destructor removes them again so that
 * one test's keys do not reach the next.
 */
#include "runtime/syscfg.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "runtime/log.h"

#include "../../common/log_capture.h"

namespace {
using fxtest::log_lines;
using fxtest::record_log;

// A store file in a fresh directory, named by FXSIPD_SYSCFG for the test.
struct store_file {
    std::string dir;
    std::string path;
    explicit store_file(const std::string &content) {
        char tmpl[] = "/tmp/fxsipd-syscfg.XXXXXX";
        const char *d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        dir = d ? d : "";
        path = dir + "/syscfg.conf";
        std::ofstream(path, std::ios::binary) << content;
        setenv("FXSIPD_SYSCFG", path.c_str(), 1);
        // The variable has to be set before the reload. Parsing happens at the first lookup and
        // not here, so a report about a bad line still reaches the sink installed two lines below.
        syscfg_reload();
        log_lines().clear();
        log_set_sink(record_log);
    }
    ~store_file() {
        log_set_sink(nullptr);
        unlink(path.c_str());
        rmdir(dir.c_str());
        unsetenv("FXSIPD_SYSCFG");
        // Drops the values kept from the deleted file; without it a later test could still read
        // them.
        syscfg_reload();
    }
};

// Turns NULL into nullopt, so that a key with an empty value ("EMPTY=" gives "") stays distinct
// from an absent one, and copies the text out of the store.
std::optional<std::string> value(const char *key) {
    const char *v = getsyscfg(key);
    return v ? std::optional<std::string>(v) : std::nullopt;
}
} // namespace

TEST(syscfg, reads_key_value_lines_as_written) {
    store_file f("# comment line\n"
                 "RETRANSMIT_T1=0x7d0\n"
                 "\n"
                 "   \t\n"
                 "EMPTY=\n"
                 "SIP_CONTACT0_PASSWD=a=b=c\n"
                 "SPACED= two words \n"
                 "CRLF=yes\r\n"
                 "TWICE=1\n"
                 "TWICE=2\n"
                 "#HIDDEN=1\n"
                 "LAST=no newline at end");
    struct row {
        const char *key;
        std::optional<std::string> want;
    };
    const row rows[] = {
        {"RETRANSMIT_T1", "0x7d0"},
        {"EMPTY", ""},
        {"SIP_CONTACT0_PASSWD", "a=b=c"}, // everything after the first '='
        {"SPACED", " two words "},
        {"CRLF", "yes"},
        {"TWICE", "2"}, // a later line replaces an earlier one
        {"HIDDEN", std::nullopt},
        {"#HIDDEN", std::nullopt},
        {"LAST", "no newline at end"},
        {"ABSENT", std::nullopt},
        {"retransmit_t1", std::nullopt}, // keys are case-sensitive
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(value(r.key), r.want);
    }
    EXPECT_TRUE(log_lines().empty());
}

TEST(syscfg, malformed_line_is_reported_once_with_its_number_and_skipped) {
    store_file f("GOOD=1\n"
                 "this line has no equals sign\n"
                 "=secretvalue\n"
                 "KEY WITH SPACE=x\n"
                 "ALSO_GOOD=2\n");
    EXPECT_EQ(value("GOOD"), "1");
    EXPECT_EQ(value("ALSO_GOOD"), "2");
    EXPECT_EQ(value("KEY WITH SPACE"), std::nullopt);
    EXPECT_EQ(value("GOOD"), "1"); // later lookups do not read or report again
    ASSERT_EQ(log_lines().size(), 3u);
    for (int line : {2, 3, 4}) {
        SCOPED_TRACE(line);
        const std::string where = f.path + ":" + std::to_string(line) + ":";
        int seen = 0;
        for (const auto &l : log_lines())
            if (l.find(where) != std::string::npos) ++seen;
        EXPECT_EQ(seen, 1);
    }
    for (const auto &l : log_lines())
        EXPECT_EQ(l.find("secretvalue"), std::string::npos) << "values never reach the log";
}

TEST(syscfg, missing_file_is_an_empty_store) {
    setenv("FXSIPD_SYSCFG", "/nonexistent/fxsipd/syscfg.conf", 1);
    syscfg_reload();
    log_lines().clear();
    log_set_sink(record_log);
    EXPECT_EQ(getsyscfg("RETRANSMIT_T1"), nullptr);
    EXPECT_EQ(getsyscfg(nullptr), nullptr);
    EXPECT_TRUE(log_lines().empty());
    log_set_sink(nullptr);
    unsetenv("FXSIPD_SYSCFG");
    syscfg_reload();
}

TEST(syscfg, reload_reads_the_file_again) {
    store_file f("A=1\n");
    EXPECT_EQ(value("A"), "1");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the next lookup.
    std::ofstream(f.path, std::ios::trunc) << "A=2\n";
    EXPECT_EQ(value("A"), "1") << "read once";
    syscfg_reload();
    EXPECT_EQ(value("A"), "2");
}

TEST(syscfg, interface_address_comes_from_the_named_interface) {
    setenv("FXSIPD_IFACE", "lo", 1);
    EXPECT_EQ(value("@eth0_ip"), "127.0.0.1");

    // An interface that does not exist falls back to the first non-loopback
    // IPv4 interface, or gives NULL when the machine has none.
    setenv("FXSIPD_IFACE", "fxsipd-none0", 1);
    const char *fallback = getsyscfg("@eth0_ip");
    if (fallback) {
        in_addr a{};
        EXPECT_EQ(inet_pton(AF_INET, fallback, &a), 1) << fallback;
        EXPECT_NE(ntohl(a.s_addr) >> 24, 127u) << fallback;
    }
    unsetenv("FXSIPD_IFACE");
}
