// Registration against real peers on the loopback: Debian's Kamailio as the
// registrar (digest users from a db_text table, contacts in memory), and
// SIPp scenarios for the answers a stock registrar does not give.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "../../kamailio/kamailio_registrar.h"
#include "register_fixture.h"
#include "runtime/unique_fd.h"

#include "../../common/udp_peers.h"

using namespace regtest;

namespace {

namespace fs = std::filesystem;

// Both peers are configured from the directory above the test data: the scenarios under sipp/ and
// the registrar's setup under kamailio/.
const std::string source_dir = std::string(FXSIPD_TEST_DATA) + "/..";

using fxtest::free_udp_port;

// A peer process in its own process group, its output in a log file.
struct peer_process {
    // -1 means there is no child; running() and stop() then return at once, without waiting for or
    // signalling anything.
    pid_t pid = -1;

    // True only says that the fork worked. A program that cannot be executed shows up later as
    // exit status 127 from wait_exit(). argv[0] must be a path, since execv does not search PATH.
    bool start(const std::vector<std::string> &argv, const std::string &log) {
        // The pointers borrow from argv's strings, so argv must stay unchanged until the exec. The
        // array is built before the fork, which leaves the child nothing to allocate.
        std::vector<char *> args;
        for (const std::string &s : argv)
            args.push_back(const_cast<char *>(s.c_str()));
        args.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            // The child leads its own group, numbered by its pid, which is what lets stop() signal
            // it and its descendants through -pid.
            setpgid(0, 0);
            FILE *out = std::fopen(log.c_str(), "w");
            // Without a log file the peer still runs and writes to the test's own output.
            if (out) {
                dup2(fileno(out), STDOUT_FILENO);
                dup2(fileno(out), STDERR_FILENO);
            }
            execv(args[0], args.data());
            // _exit skips the exit handlers and stdio flushing inherited from the test process,
            // which must not run a second time in the child.
            _exit(127);
        }
        return pid > 0;
    }
    // Looking also reaps: once the child has ended, its status is saved and pid goes back to -1,
    // so a number the system may hand out again is never signalled.
    bool running() {
        if (pid <= 0) return false;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            // Death by a signal is recorded as 128 whatever the signal, so it cannot be mistaken
            // for a scenario that passed with 0.
            exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
            return false;
        }
        return true;
    }
    // Waits up to timeout_ms for the process to end by itself.
    int wait_exit(int timeout_ms) {
        // Time is counted in pauses, not read from a clock: 5000 ms is at most 250 looks of 20 ms.
        for (int waited = 0; waited < timeout_ms && running(); waited += 20) {
            pollfd none{-1, 0, 0};
            (void)poll(&none, 1, 20); // bounded pause between looks
        }
        // One last look after the pauses. -1 means still running; it is also the result when no
        // process was ever started, because exit_status begins at -1.
        return running() ? -1 : exit_status;
    }
    // Asks the whole group to end, allows it about 5 s, then kills it and blocks until the child
    // is reaped. Calling it again, or without a start, does nothing.
    void stop() {
        if (pid <= 0) return;
        (void)kill(-pid, SIGTERM);
        // pid was positive on entry and recorded statuses are never negative, so a negative result
        // here can only mean that the child is still running.
        if (wait_exit(5000) < 0) {
            (void)kill(-pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    int exit_status = -1;
};

bool installed(const char *path) {
    return access(path, X_OK) == 0;
}

// True once some socket is bound to the loopback UDP port (a peer that
// only listens has nothing else to probe).
bool udp_port_bound(int port) {
    // The kernel lists each socket's address as hex IP:PORT, so the port is searched as four
    // upper-case digits between a colon and a space: 5060 becomes ":13C4 ". The padding and the
    // trailing space keep a shorter number from matching part of a longer one.
    std::ifstream in("/proc/net/udp");
    std::stringstream text;
    text << in.rdbuf();
    char needle[16];
    std::snprintf(needle, sizeof needle, ":%04X ", port);
    return text.str().find(needle) != std::string::npos;
}

// Starts a SIPp scenario of tests/sipp as a UAS on port; extra goes to its
// command line.
bool start_sipp(peer_process &sipp, const std::string &name, int port, const std::string &dir,
                const std::vector<std::string> &extra = {}) {
    // The directory has to exist before the child opens screen.log in it.
    fs::create_directories(dir);
    // One call (-m 1) ends SIPp, which turns its exit status into the scenario's verdict. The 30 s
    // limit with -timeout_error makes a scenario whose messages never come end as a failure
    // instead of hanging.
    std::vector<std::string> argv = {"/usr/bin/sipp",
                                     "-sf",
                                     source_dir + "/sipp/" + name + "/scenario.xml",
                                     "-i",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port),
                                     "-m",
                                     "1",
                                     "-timeout",
                                     "30",
                                     "-timeout_error",
                                     "-nostdin",
                                     "-trace_err",
                                     "-error_file",
                                     dir + "/errors.log"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!sipp.start(argv, dir + "/screen.log")) return false;
    // Up to 500 looks of 10 ms, about 5 s, cut short if SIPp exits, for example over a bad
    // scenario. Returning only once the port is bound keeps the first request from reaching a
    // closed port.
    for (int i = 0; i < 500 && sipp.running(); ++i) {
        if (udp_port_bound(port)) return true;
        pollfd none{-1, 0, 0};
        (void)poll(&none, 1, 10); // bounded pause between looks
    }
    return false;
}

// --- Kamailio -----------------------------------------------------------------

class kamailio : public registration {
  protected:
    // Stays null when the test is skipped in SetUp; TearDown still runs then and checks for it.
    std::unique_ptr<kamtest::registrar> kam;
    std::string kam_dir;

    // The base fixture goes first because dir, the parent of kam_dir, comes from it.
    void SetUp() override {
        registration::SetUp();
        if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
        kam = std::make_unique<kamtest::registrar>();
        kam_dir = dir + "/kamailio";
        ASSERT_TRUE(kam->start(source_dir + "/kamailio", kam_dir)) << kam->log();
        g_registrar = kam->address();
    }
    void TearDown() override {
        if (kam) {
            // The log is printed after the stop and before the reset, while the object that
            // provides it still exists.
            kam->stop();
            if (HasFailure()) std::fprintf(stderr, "kamailio:\n%s\n", kam->log().c_str());
            kam.reset(); // removes its directory
        }
        registration::TearDown();
    }

    std::string ul_dump() { return kam->ul_dump(); }

    // Adds an account the registrar can authenticate: each contact's password is "secret" followed
    // by its digits, such as "secret1001", and has to agree with the registrar's user table. A
    // test that needs a second account passes another id.
    alias *kam_alias(std::initializer_list<const char *> numbers, int expires = 300, int id = 2) {
        alias *a = add_alias(id, numbers, expires);
        a->domain = "fxsipd.test";
        for (klist_node *n = a->contacts.head; n; n = n->next) {
            auto *c = static_cast<contact *>(n->item);
            c->password = secret("secret" + c->dial_digits);
        }
        return a;
    }

    // The form in which a binding is looked up in the registrar's dump: sip:, the number, @ and
    // our contact host.
    std::string our_contact(const char *number) {
        return std::string("sip:") + number + "@" + *p.contact_host;
    }
};

TEST_F(kamailio, every_contact_registers_through_its_challenge_and_refreshes) {
    add_line();
    alias *a = kam_alias({"1001", "1002"}, 40);
    ASSERT_EQ(alias_register(a, &timers), 0);
    // One connect event per contact. The count is not reset between rounds, so the refresh below
    // waits for 4.
    ASSERT_TRUE(pump_until([&] { return events_of(LNE_CONNECT) == 2; }));
    EXPECT_EQ(a->reg_state, 1);
    EXPECT_EQ(a->expires, 40); // what Kamailio granted in our Contact
    const std::string table = ul_dump();
    EXPECT_NE(table.find(our_contact("1001")), std::string::npos) << table;
    EXPECT_NE(table.find(our_contact("1002")), std::string::npos) << table;

    // The refresh at half the expiry is challenged again and accepted.
    EXPECT_EQ(pending(alias_register_timer, a), 20000);
    advance(20000);
    ASSERT_TRUE(pump_until([&] { return events_of(LNE_CONNECT) == 4; }));
    EXPECT_EQ(a->reg_state, 1);
    // One text for each accepted REGISTER: two contacts times two rounds.
    EXPECT_EQ(ui_texts(0), (std::vector<std::string>{"SVRD2", "SVRD2", "SVRD2", "SVRD2"}));
}

TEST_F(kamailio, a_wrong_password_is_never_accepted) {
    gi_register_retry_interval = 1;
    add_line();
    alias *a = kam_alias({"1001"});
    contact *c = contact_at(a, 0);
    // Replaces the matching password that kam_alias() set, and must do so before the first
    // REGISTER is sent.
    c->password = secret("not-the-password");
    ASSERT_EQ(alias_register(a, &timers), 0);
    // Each challenge is answered, none succeeds; the pace slows down.
    ASSERT_TRUE(pump_until([&] { return c->auth_attempts == 2; }));
    // After the second attempt the next try is 4000 ms away, and the dump below shows that the
    // registrar stored nothing.
    EXPECT_EQ(pending(contact_register_timer, c), 4000);
    EXPECT_EQ(a->reg_state, 0);
    EXPECT_EQ(ul_dump().find(our_contact("1001")), std::string::npos);
}

TEST_F(kamailio, logout_removes_the_binding) {
    add_line();
    alias *a = kam_alias({"1001"});
    ASSERT_EQ(alias_register(a, &timers), 0);
    ASSERT_TRUE(pump_until([&] { return a->reg_state == 1; }));
    // Shows the binding was really there, so that its absence after the logout means it was
    // removed.
    ASSERT_NE(ul_dump().find(our_contact("1001")), std::string::npos);
    (void)ui_texts(0);
    ASSERT_EQ(alias_unregister(a, &timers), 0);
    ASSERT_TRUE(pump_until([&] { return a->reg_state == 0; }));
    EXPECT_EQ(ul_dump().find(our_contact("1001")), std::string::npos);
    // The texts from the login were taken before the logout, which leaves only the one the logout
    // produced.
    EXPECT_EQ(ui_texts(0), std::vector<std::string>{"logout"});
}

// Issues two opposite commands back to back and expects the second to win, both in our own state
// and in the registrar's table. All rows share one alias, and each has to begin registered.
TEST_F(kamailio, the_later_of_logout_and_login_decides_even_when_both_come_at_once) {
    add_line();
    alias *a = kam_alias({"1001"});
    contact *c = contact_at(a, 0);
    ASSERT_EQ(alias_register(a, &timers), 0);
    ASSERT_TRUE(pump_until([&] { return a->reg_state == 1; }));
    struct row {
        const char *name;
        bool logout_first;
        bool first_on_the_wire; // the first command's REGISTER left before the second came
    };
    // In the first row, logout then login with nothing sent between them must end registered; in
    // the third, login then logout must end unregistered.
    const row rows[] = {
        {"logout and login at once", true, false},
        {"login while the logout is challenged", true, true},
        {"login and logout at once", false, false},
        {"logout while the login is challenged", false, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.logout_first ? alias_unregister(a, &timers) : alias_register(a, &timers), 0);
        // Lets the first REGISTER leave, so the second command meets a transaction already under
        // way. Without it both commands come before any traffic is handled.
        if (r.first_on_the_wire) settle();
        ASSERT_EQ(r.logout_first ? alias_register(a, &timers) : alias_unregister(a, &timers), 0);
        const int want = r.logout_first ? 1 : 0;
        // The state alone proves nothing when it already has the wanted value: the first row
        // starts at 1 and wants 1. Requiring that no transaction is left makes the wait cover the
        // exchange itself.
        ASSERT_TRUE(pump_until([&] { return a->reg_state == want && !c->register_transaction; }));
        // Whatever else was still on its way changes nothing.
        (void)pump_until([] { return false; }, 500);
        EXPECT_EQ(a->reg_state, want);
        const bool bound = ul_dump().find(our_contact("1001")) != std::string::npos;
        EXPECT_EQ(bound, r.logout_first) << ul_dump();
        // A refresh may be waiting only if the login won; a timer left behind by a logout would
        // register the line again.
        EXPECT_EQ(pending(alias_register_timer, a) > 0, r.logout_first);
        if (!r.logout_first) { // back to registered for the next row
            ASSERT_EQ(alias_register(a, &timers), 0);
            ASSERT_TRUE(pump_until([&] { return a->reg_state == 1 && !c->register_transaction; }));
        }
    }
}

TEST_F(kamailio, registration_survives_a_registrar_restart) {
    set_osip_timer_value(50, 100, 600, 600); // a lost REGISTER ends quickly
    add_line();
    alias *a = kam_alias({"1001"}, 40);
    contact *c = contact_at(a, 0);
    ASSERT_EQ(alias_register(a, &timers), 0);
    ASSERT_TRUE(pump_until([&] { return a->reg_state == 1; }));

    kam->stop();
    // Half of the 40 s expiry, the moment at which the refresh is due.
    advance(20000); // the refresh finds nobody
    // The retry timer is read only after the failed transaction is gone, when the next attempt has
    // been scheduled.
    ASSERT_TRUE(pump_until([&] { return a->reg_state == 0 && !c->register_transaction; }));
    EXPECT_EQ(pending(alias_register_timer, a), 10000);

    ASSERT_TRUE(kam->restart());
    advance(10000);
    ASSERT_TRUE(pump_until([&] { return a->reg_state == 1; }));
    // Contacts are held in memory only, so finding ours after the restart shows that a new
    // REGISTER arrived.
    EXPECT_NE(ul_dump().find(our_contact("1001")), std::string::npos);
}

TEST_F(kamailio, a_silent_primary_hands_over_to_the_backup) {
    if (!installed("/usr/bin/sipp")) GTEST_SKIP() << "sipp is not installed";
    set_osip_timer_value(50, 100, 600, 600); // the silence is noticed quickly
    gi_backup_svr = 1;
    add_line();
    const int silent_port = free_udp_port();
    peer_process silent;
    // -d sets the length of the scenario's default pauses, here 2000 ms.
    ASSERT_TRUE(
        start_sipp(silent, "register_no_answer", silent_port, kam_dir + "/sipp", {"-d", "2000"}));
    alias *primary = add_alias(2, {"1001"});
    // Only the primary points at the silent peer; the backup, made by kam_alias(), has credentials
    // for the real registrar.
    primary->server = "127.0.0.1:" + std::to_string(silent_port);
    alias *backup = kam_alias({"2001"}, 300, 3);

    // Registers the group rather than one alias, since the handover takes place between the
    // accounts of a group.
    ASSERT_EQ(group_register(g, &timers), 0);
    ASSERT_TRUE(pump_until([&] { return backup->reg_state == 1; }));
    EXPECT_TRUE(logged("register failed.  login to backup server"));
    EXPECT_EQ(primary->reg_state, 0);
    // The primary is not given up: it is tried again in 10 s while the backup serves, and no
    // disconnect is reported.
    EXPECT_EQ(pending(alias_register_timer, primary), 10000);
    EXPECT_EQ(events_of(LNE_DISCONNECT), 0);
    EXPECT_NE(ul_dump().find(our_contact("2001")), std::string::npos);
    EXPECT_EQ(silent.wait_exit(20000), 0) // it saw the REGISTER and kept quiet
        << std::ifstream(kam_dir + "/sipp/errors.log").rdbuf()
        << std::ifstream(kam_dir + "/sipp/screen.log").rdbuf();
    silent.stop();
}

// --- SIPp scenarios -------------------------------------------------------------

// Runs tests/sipp/<name>/scenario.xml as the registrar on a free port.
class sipp_registrar : public registration {
  protected:
    peer_process sipp;
    // Empty until start() has run, which tells TearDown whether there are logs to print and a
    // directory to remove.
    std::string sipp_dir;

    void SetUp() override {
        registration::SetUp();
        if (!installed("/usr/bin/sipp")) GTEST_SKIP() << "sipp is not installed";
    }
    void TearDown() override {
        // Ends SIPp before its logs are read and its directory is deleted. It has no effect if the
        // test was skipped or never called start().
        sipp.stop();
        if (HasFailure() && !sipp_dir.empty()) {
            for (const char *name : {"/screen.log", "/errors.log"}) {
                std::ifstream in(sipp_dir + name);
                std::stringstream text;
                text << in.rdbuf();
                std::fprintf(stderr, "sipp %s:\n%s\n", name, text.str().c_str());
            }
        }
        if (!sipp_dir.empty()) fs::remove_all(sipp_dir);
        registration::TearDown();
    }
    // Call it after the accounts are added and before anything is registered: it points the
    // existing accounts at the new port, and one added later would keep its earlier server.
    void start(const std::string &name) {
        const int port = free_udp_port();
        ASSERT_GT(port, 0);
        sipp_dir = dir + "/sipp";
        // Only the port changes, in network byte order; the address stays as the base fixture left
        // it.
        g_registrar.sin_port = htons(static_cast<uint16_t>(port));
        // The accounts made so far register with this registrar.
        for (klist_node *n = g->aliases.head; n; n = n->next)
            static_cast<alias *>(n->item)->server = "127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(start_sipp(sipp, name, port, sipp_dir));
    }
    // The scenario's verdict: 0 when every step passed.
    int verdict(int timeout_ms = 30000) { return sipp.wait_exit(timeout_ms); }
    std::string errors() {
        std::ifstream in(sipp_dir + "/errors.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(sipp_registrar, interval_too_brief_is_answered_with_the_minimum) {
    add_line();
    alias *a = add_alias(2, {"1001"});
    start("register_423");
    ASSERT_EQ(alias_register(a, &timers), 0);
    ASSERT_TRUE(pump_until([&] { return a->reg_state == 1; }, 20000));
    // The account was made without this figure; the registrar's 423 supplies 1800 s, which is kept
    // as the minimum and is also the expiry finally granted.
    EXPECT_EQ(a->min_expires, 1800);
    EXPECT_EQ(a->expires, 1800);
    EXPECT_EQ(verdict(), 0) << errors();
}

// 200 answers that hold no binding of ours (ours at expiry 0, none at
// all, someone else's) register nothing: each is retried in 5 s; the
// answer that lists our contact, in its own case and with a parameter of
// the registrar's, registers the line.
TEST_F(sipp_registrar, a_200_that_binds_nothing_is_a_failure_retried_in_5_s) {
    add_line();
    alias *a = add_alias(2, {"1001"});
    contact *c = contact_at(a, 0);
    start("register_no_binding");
    ASSERT_EQ(alias_register(a, &timers), 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // A retry armed at exactly 5000 ms marks the end of one round: the 200 was handled and
        // judged a failure.
        ASSERT_TRUE(pump_until([&] { return pending(contact_register_timer, c) == 5000; }, 20000));
        EXPECT_EQ(a->reg_state, 0);
        EXPECT_EQ(c->register_transaction, nullptr);
        EXPECT_EQ(events_of(LNE_CONNECT), 0);
        EXPECT_TRUE(ui_texts(0).empty());
        // Fires the retry. The third pass sends the fourth REGISTER, the one whose answer
        // registers the line after the loop.
        advance(5000);
    }
    ASSERT_TRUE(pump_until([&] { return a->reg_state == 1; }, 20000));
    EXPECT_EQ(ui_texts(0), std::vector<std::string>{"SVRD2"});
    EXPECT_EQ(a->expires, 3600);
    EXPECT_EQ(verdict(), 0) << errors();
}

// A registrar that grants one second is asked again every 10 s, not every
// 500 ms.
TEST_F(sipp_registrar, a_one_second_grant_is_refreshed_every_10_s) {
    add_line();
    alias *a = add_alias(2, {"1001"});
    contact *c = contact_at(a, 0);
    start("register_one_second");
    ASSERT_EQ(alias_register(a, &timers), 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // reg_state stays 1 between rounds, so the freshly armed 10000 ms timer is what shows that
        // a new grant was handled.
        ASSERT_TRUE(pump_until(
            [&] { return a->reg_state == 1 && pending(alias_register_timer, a) == 10000; }, 20000));
        EXPECT_EQ(a->expires, 1);
        // Stops after the third grant, before a further refresh is sent.
        if (i == 2) break;
        // One millisecond short of the refresh nothing may be sent, even after 300 ms of pumping;
        // the last millisecond starts the transaction inside advance() itself.
        advance(9999);
        EXPECT_FALSE(pump_until([&] { return c->register_transaction != nullptr; }, 300));
        advance(1);
        EXPECT_NE(c->register_transaction, nullptr);
    }
    EXPECT_EQ(verdict(), 0) << errors();
}

TEST_F(sipp_registrar, a_redirect_is_followed_once_and_a_loop_is_not) {
    add_line();
    alias *a = add_alias(2, {"1001"});
    contact *c = contact_at(a, 0);
    start("register_302");
    // Has to follow start(), which fills in a->server. Going through the proxy keeps every request
    // at SIPp whatever target the redirect names.
    a->outbound_proxy = a->server; // the redirect target is reached through SIPp
    ASSERT_EQ(alias_register(a, &timers), 0);
    // 302 to a new target: followed; 302 back to the same: not followed,
    // the end of the transaction tries again later.
    ASSERT_TRUE(pump_until([&] { return logged("redirect loop"); }, 20000));
    // Only the redirect that was followed is remembered; the one leading back adds no entry.
    EXPECT_EQ(c->register_redirects.size(), 1u);
    osip_transaction_t *tr = c->register_transaction;
    // Ends the transaction by hand instead of waiting for it to run out; the retry is scheduled at
    // that point, 5000 ms ahead.
    end_transaction(tr);
    EXPECT_EQ(pending(contact_register_timer, c), 5000);
    advance(5000);
    ASSERT_TRUE(pump_until([&] { return a->reg_state == 1; }, 20000));
    EXPECT_EQ(verdict(), 0) << errors();
}

TEST_F(sipp_registrar, a_conflict_tells_the_lines) {
    add_line();
    alias *a = add_alias(2, {"1001"});
    contact *c = contact_at(a, 0);
    start("register_409");
    ASSERT_EQ(alias_register(a, &timers), 0);
    // The answer is examined while its transaction still exists, so both pointers are checked
    // before they are followed.
    ASSERT_TRUE(pump_until(
        [&] { return c->register_transaction && c->register_transaction->last_response; }, 20000));
    EXPECT_EQ(c->register_transaction->last_response->status_code, 409);
    // The line is told as soon as the conflict arrives, before the transaction ends and the retry
    // is armed.
    EXPECT_EQ(ui_texts(0), std::vector<std::string>{"LOGOUT"});
    end_transaction(c->register_transaction);
    EXPECT_EQ(pending(contact_register_timer, c), 5000);
    advance(5000);
    ASSERT_TRUE(pump_until([&] { return a->reg_state == 1; }, 20000));
    EXPECT_EQ(verdict(), 0) << errors();
}

TEST_F(sipp_registrar, repeated_refusals_reach_the_line_once) {
    gi_login_logout = 1;
    add_line();
    alias *a = add_alias(2, {"1001"});
    contact *c = contact_at(a, 0);
    start("register_403");
    ASSERT_EQ(alias_register(a, &timers), 0);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(pump_until(
            [&] { return c->register_transaction && c->register_transaction->last_response; },
            20000));
        end_transaction(c->register_transaction);
        // No advance after the third refusal, so no fourth REGISTER goes out.
        if (i < 2) advance(5000);
    }
    // Three refusals were handled, yet the line gets one error event.
    EXPECT_EQ(events_of(LNE_ERRID), 1);
    EXPECT_EQ(verdict(), 0) << errors();
}

TEST_F(sipp_registrar, a_subscription_refused_with_405_stops) {
    p.mwi = 1;
    add_line();
    alias *a = add_alias(2, {"1001"});
    // Marks the account registered by hand, so the scenario deals with the subscription alone.
    a->reg_state = 1;
    start("subscribe_405");
    ASSERT_EQ(alias_subscriber(a, &timers), 0);
    // The SUBSCRIBE is sent from a timer, so the clock has to move before there is a transaction
    // to wait for.
    advance(2000);
    ASSERT_TRUE(pump_until(
        [&] { return a->subscribe_transaction && a->subscribe_transaction->last_response; },
        20000));
    end_transaction(a->subscribe_transaction);
    EXPECT_EQ(a->subscribe_transaction, nullptr);
    // -1 means the timer is not armed: after the 405 no further SUBSCRIBE is planned.
    EXPECT_EQ(pending(alias_subscriber_timer, a), -1);
    EXPECT_EQ(verdict(), 0) << errors();
}

} // namespace
