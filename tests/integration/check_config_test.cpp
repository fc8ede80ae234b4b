// fxsipd --check-config: the report on a command line and a store, and the
// exit status that says whether the daemon would start; nothing is bound.

#include <fstream>
#include <string>
#include <vector>

#include "../common/udp_peers.h"
#include "daemon.h"

namespace {

using itest::process;
using itest::stream_listener;
using itest::temp_dir;
using itest::ui_peer;

} // namespace

// Runs the real binary once per table row, each time with a freshly written store, and compares
// its exit status and its printed report. The UI and media sockets are bound once up front and
// outlive every run.
TEST(check_config, reports_problems_masks_secrets_and_says_whether_it_would_start) {
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    ui_peer ui(dir / "ui0");
    stream_listener mg(dir / "mg0");
    // A failed bind leaves fd at -1, so the test ends here instead of blaming the daemon for a
    // missing peer.
    ASSERT_GE(ui.fd, 0);
    ASSERT_GE(mg.fd, 0);
    // The SIP port is held by the test: a check that bound it would fail.
    fxtest::silent_udp_peer held;
    ASSERT_GT(held.port, 0);
    const int port = held.port;
    // Shared by rows that need a complete one-line setup; a row appends its own faulty keys after
    // it.
    const std::string lines_store = "SIP_GROUP_NUM=1\n"
                                    "SIP_REGISTRAR=127.0.0.1:5999\n"
                                    "SIP_LINE0_UI=" +
                                    (dir / "ui0") + "\nSIP_LINE0_MG=" + (dir / "mg0") +
                                    "\n"
                                    "SIP_CONTACT0_GROUP=0\n"
                                    "SIP_CONTACT0_DIAL_DIGITS=2002\n"
                                    "SIP_CONTACT0_PASSWD=store-secret\n";
    // status is the expected exit code; each string in shown must occur somewhere in the output,
    // in no checked order.
    struct row {
        const char *what;
        std::vector<std::string> options;
        std::string store;
        int status;
        std::vector<std::string> shown;
    };
    // Exit status follows whether the daemon would start, not the problem count: the store with an
    // unknown key and a bad number reports two problems, falls back to 300 and still expects 0.
    const row rows[] = {
        {"a working command line",
         {"-s", "127.0.0.1:5999", "-u", "1001", "-p", "option-secret", "--ui", dir / "ui%d", "--mg",
          dir / "mg%d"},
         "",
         0,
         {"  server=127.0.0.1:5999\n", "    number=1001 login= password=********\n",
          "the daemon would start\n", "0 problem(s)\n"}},
        {"no server",
         {"-u", "1001", "--ui", dir / "ui%d", "--mg", dir / "mg%d"},
         "",
         1,
         {"problem: server not set!\n", "the daemon would halt\n"}},
        {"a store with an unknown key and a bad number",
         {"--syscfg"},
         lines_store + "SIP_BOGUS=1\nSIP_CONTACT0_EXPIRED=soon\n",
         0,
         {"  SIP_CONTACT0_PASSWD=********\n", "problem: unknown key SIP_BOGUS: not read\n",
          "problem: configuration key SIP_CONTACT0_EXPIRED is not a number: 300 used\n",
          "    number=2002 login= password=********\n", "the daemon would start\n",
          "2 problem(s)\n"}},
        {"a store without groups",
         {"--syscfg"},
         "SIP_REGISTRAR=127.0.0.1:5999\n",
         1,
         {"problem: group num not set!\n", "the daemon would halt\n"}},
        {"an unreadable store",
         {"--syscfg"},
         "",
         1,
         {"problem: cannot read configuration store", "the daemon would halt\n"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string store = dir / "syscfg.conf";
        (void)unlink(store.c_str());
        if (std::string(r.what) == "an unreadable store")
            ASSERT_EQ(mkdir(store.c_str(), 0755), 0); // a folder cannot be read as a file
        else
            std::ofstream(store) << r.store;
        // The port of a command-line configuration (a store gives its own).
        std::vector<std::string> argv = {FXSIPD_BIN, "--check-config"};
        // Reads the first option unconditionally, so every row needs at least one, and a store row
        // must put --syscfg first.
        if (r.options[0] != "--syscfg") argv.insert(argv.end(), {"--lport", std::to_string(port)});
        argv.insert(argv.end(), r.options.begin(), r.options.end());
        process p;
        // No private /tmp is requested, so the socket and store paths under dir mean the same to
        // the child as to the test.
        ASSERT_TRUE(p.start(argv, dir / "check.log", "", {"FXSIPD_SYSCFG=" + store}));
        // A timeout gives -1 and a failed exec 127, so neither can pass for an expected 0 or 1.
        EXPECT_EQ(p.wait_exit(10000), r.status) << p.output();
        const std::string out = p.output();
        for (const std::string &s : r.shown)
            EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
        // Both passwords, option-secret and store-secret, contain this word, so one search covers
        // either source.
        EXPECT_EQ(out.find("secret"), std::string::npos) << out;
        (void)rmdir(store.c_str());
    }
}
