/*
 * Checks how the daemon turns its configuration store and its command line into settings. The
 * results land in two places: process-wide globals, and a cmd_config filled by parse_cmd. The
 * fixture puts the globals back to defaults around each test and points the store at a temporary
 * file, so tests can run in any order. Most tests walk a table of rows, and those whose rows write
 * globals reset them again before the next row. The args helper owns the argument strings, and it
 * has to outlive the reading of the cmd_config, whose text fields point into them.
 */
#include "app/cmdline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "model/config.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "runtime/syscfg.h"
#include "sipstack/timers.h"
#include "sipstack/uri_escape.h"

#include "../../common/log_capture.h"

namespace {
using fxtest::log_lines;
using fxtest::logged;
using fxtest::record_log;

// Settings and stack timers at their defaults, log lines captured, and a
// configuration store file of our own (empty unless a test writes it).
class cmdline_env : public ::testing::Test {
  protected:
    // path_ is the store file inside dir_. SetUp fills both, and TearDown deletes them by these
    // names.
    std::string dir_, path_;
    // path_ must be set before store(""), which writes to it. The log is cleared and the sink
    // installed last, so lines logged while the fixture itself loads the store are not captured
    // and a test can count its own lines.
    void SetUp() override {
        settings_reset();
        osip_timers_reset();
        osip_pound_reset();
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal. The pointer it returns refers to this local array, which is why
        // the path is copied into dir_.
        char tmpl[] = "/tmp/fxsipd-cmdline.XXXXXX";
        const char *d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir_ = d;
        path_ = dir_ + "/syscfg.conf";
        store("");
        log_lines().clear();
        log_set_sink(record_log);
    }
    // The file goes before the directory because rmdir removes only an empty one; a test that
    // leaves another file in dir_ would leave the directory behind. FXSIPD_SYSCFG is unset before
    // syscfg_reload, so the reload no longer looks for the deleted file.
    void TearDown() override {
        log_set_sink(nullptr);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        unsetenv("FXSIPD_SYSCFG");
        syscfg_reload();
        settings_reset();
        osip_timers_reset();
        osip_pound_reset();
    }
    // Replaces the whole store, so keys from an earlier call are gone. The stream is a temporary
    // that is destroyed at the end of its statement, which flushes and closes the file before
    // syscfg_reload reads it.
    void store(const std::string &content) {
        std::ofstream(path_, std::ios::trunc) << content;
        setenv("FXSIPD_SYSCFG", path_.c_str(), 1);
        syscfg_reload();
    }
};

// An argument vector that outlives parsing (cmd_config points into it).
struct args {
    // Owns the characters that argv points to. Changing this vector after construction, or copying
    // the struct and dropping the source, would leave argv dangling.
    std::vector<std::string> texts;
    std::vector<char *> argv;
    // The program name is inserted before any pointer is taken, since an insertion moves the
    // strings and short ones hold their characters inside the object. It becomes argv[0], so the
    // first text passed in is argv[1] and a value after it is argv[2].
    explicit args(std::vector<std::string> a) : texts(std::move(a)) {
        texts.insert(texts.begin(), "fxsipd");
        for (auto &t : texts)
            argv.push_back(t.data());
        // The C convention wants argv[argc] to be null. argc() leaves this entry out: {"-s", "v"}
        // gives four entries and an argc of 3.
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(argv.size()) - 1; }
    int parse(cmd_config *cfg) { return parse_cmd(argc(), argv.data(), cfg); }
};

// Makes a field that was not set comparable and printable, as building a std::string from a null
// pointer is undefined. Rows expect "(null)" where an option must have had no effect.
std::string str(const char *p) {
    return p ? p : "(null)";
}
} // namespace

using set_osip_default_value_test = cmdline_env;
using parse_cmd_test = cmdline_env;

// Each row puts a single key in the store and reads one global back. Values at both edges of a
// range are paired with their neighbours outside it: 200 is taken for RETRANSMIT_T1 and 199 gives
// 500.
TEST_F(set_osip_default_value_test, keys_are_bounded_scaled_and_fall_back) {
    struct row {
        const char *key;
        const char *value;
        int *setting;
        int expected;
    };
    // The RETRANSMIT keys are taken as they are, while the _EXP keys are multiplied by 1000, so
    // NON_INVITE_TS_EXP=2 gives 2000. With 4294967 the product 4294967000 becomes -296 in 32 bits,
    // yet the fallback is still expected. A rejected value need not give the same result as an
    // absent one: INVITE_TS_EXP=4 gives 180000 where an empty store leaves 32000, and
    // UNANSWER_EXP=10 gives 32000 where an empty value leaves 180000.
    const row rows[] = {
        {"RETRANSMIT_T1", "199", &retransmit_t1, 500},
        {"RETRANSMIT_T1", "200", &retransmit_t1, 200},
        {"RETRANSMIT_T1", "0x7d0", &retransmit_t1, 2000},
        {"RETRANSMIT_T1", "2001", &retransmit_t1, 500},
        {"RETRANSMIT_T1", "", &retransmit_t1, 500}, // empty: the stack keeps its own
        {"RETRANSMIT_T2", "8000", &retransmit_t2, 8000},
        {"RETRANSMIT_T2", "01750", &retransmit_t2, 4000}, // octal 1000 is below 2000
        {"RETRANSMIT_T2", "8001", &retransmit_t2, 4000},
        {"NON_INVITE_TS_EXP", "2", &non_invite_ts_exp, 2000},
        {"NON_INVITE_TS_EXP", "1", &non_invite_ts_exp, 32000},
        {"NON_INVITE_TS_EXP", "180", &non_invite_ts_exp, 180000},
        {"NON_INVITE_TS_EXP", "181", &non_invite_ts_exp, 32000},
        {"NON_INVITE_TS_EXP", "4294967", &non_invite_ts_exp, 32000}, // x1000 wraps below 0
        {"INVITE_TS_EXP", "4", &invite_ts_exp, 180000},
        {"INVITE_TS_EXP", "5", &invite_ts_exp, 5000},
        {"INVITE_TS_EXP", "360", &invite_ts_exp, 360000},
        {"UNANSWER_EXP", "10", &unanswer_exp, 32000},
        {"UNANSWER_EXP", "600", &unanswer_exp, 600000},
        {"UNANSWER_EXP", "", &unanswer_exp, 180000},
        {"UNANSWER_FW_EXP", "4", &unanswer_fw_exp, 30000},
        {"UNANSWER_FW_EXP", "5", &unanswer_fw_exp, 5000},
        {"CALLEE_UNANSWER_EXP", "15", &gi_caller_drop_call_exp, 0},
        {"CALLEE_UNANSWER_EXP", "16", &gi_caller_drop_call_exp, 16000},
        {"SIP_KEEPALIVE_INTERVAL", "0", &keepalive_exp, 10},
        {"SIP_KEEPALIVE_INTERVAL", "601", &keepalive_exp, 10},
        {"SIP_KEEPALIVE_INTERVAL", "1", &keepalive_exp, 1},
        {"SIP_KEEPALIVE_INTERVAL", "600", &keepalive_exp, 600},
    };
    // The targets are globals shared by several rows, so both resets run before the store is
    // loaded. Otherwise a key that is ignored could show the value of the row before it.
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.key) + "=" + r.value);
        settings_reset();
        osip_timers_reset();
        store(std::string(r.key) + "=" + r.value + "\n");
        set_osip_default_value();
        EXPECT_EQ(*r.setting, r.expected);
    }
}

// With no keys the log shows -1 for the four stack timers, meaning not configured, although the
// globals hold 500, 4000 and 32000. The unanswer_exp field shows the value in effect.
TEST_F(set_osip_default_value_test, empty_store_keeps_every_default_and_logs_the_values) {
    set_osip_default_value();
    EXPECT_EQ(retransmit_t1, 500);
    EXPECT_EQ(retransmit_t2, 4000);
    EXPECT_EQ(non_invite_ts_exp, 32000);
    EXPECT_EQ(invite_ts_exp, 32000);
    EXPECT_EQ(unanswer_exp, 180000);
    EXPECT_EQ(unanswer_fw_exp, 30000);
    EXPECT_EQ(gi_caller_drop_call_exp, 0);
    EXPECT_EQ(keepalive_exp, 10);
    EXPECT_EQ(osip_pound_as_alphanum, 0);
    EXPECT_TRUE(logged("t1=-1 t2=-1 iv_ts=-1 non_iv_ts=-1 unanswer_exp=180000"));
}

// The two lifetimes differ (60 and 20) so that swapping them, in the log or in the globals, makes
// the test fail. The log carries the scaled values, 60000 and 20000, and 180000 for the key that
// is not in the store.
TEST_F(set_osip_default_value_test, logs_invite_before_non_invite_lifetime) {
    store("RETRANSMIT_T1=300\nRETRANSMIT_T2=5000\nINVITE_TS_EXP=60\nNON_INVITE_TS_EXP=20\n");
    set_osip_default_value();
    EXPECT_TRUE(logged("t1=300 t2=5000 iv_ts=60000 non_iv_ts=20000 unanswer_exp=180000"));
    EXPECT_EQ(invite_ts_exp, 60000);
    EXPECT_EQ(non_invite_ts_exp, 20000);
}

TEST_F(set_osip_default_value_test, pound_as_pound_only_for_exactly_one) {
    struct row {
        const char *value;
        int expected;
    };
    // "11" rules out a match on the first character alone, and "yes" rules out taking any
    // non-empty text as true. The accepted value comes first, so without the reset in the loop its
    // 1 could carry over into the rows that expect 0.
    constexpr row rows[] = {{"1", 1}, {"0", 0}, {"11", 0}, {"yes", 0}, {"", 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        osip_pound_reset();
        store(std::string("SIP_MSG_POUND_AS_POUND=") + r.value + "\n");
        set_osip_default_value();
        EXPECT_EQ(osip_pound_as_alphanum, r.expected);
    }
}

TEST_F(parse_cmd_test, text_options_point_into_the_arguments) {
    struct row {
        std::vector<std::string> argv;
        // Picks the cmd_config member that the option should fill, so one loop can check them all.
        std::function<const char *(const cmd_config &)> field;
    };
    // The short options -u, -n and -l fill slot 0, the same slot as --u1, --n1 and --l1; the
    // numbered forms map 1 to 4 onto indexes 0 to 3.
    const row rows[] = {
        {{"-s", "v"}, [](const cmd_config &c) { return c.server; }},
        {{"-x", "v"}, [](const cmd_config &c) { return c.stun_server; }},
        {{"-u", "v"}, [](const cmd_config &c) { return c.dial_digits[0]; }},
        {{"-n", "v"}, [](const cmd_config &c) { return c.display_names[0]; }},
        {{"-l", "v"}, [](const cmd_config &c) { return c.login_names[0]; }},
        {{"-f", "v"}, [](const cmd_config &c) { return c.forward_number; }},
        {{"-t", "v"}, [](const cmd_config &c) { return c.forward_type; }},
        {{"-e", "v"}, [](const cmd_config &c) { return c.register_expires; }},
        {{"--ui", "v"}, [](const cmd_config &c) { return c.ui_address; }},
        {{"--mg", "v"}, [](const cmd_config &c) { return c.mg_address; }},
        {{"--lport", "v"}, [](const cmd_config &c) { return c.local_port; }},
        {{"--proxy", "v"}, [](const cmd_config &c) { return c.proxy; }},
        {{"--domain", "v"}, [](const cmd_config &c) { return c.domain; }},
        {{"--obdproxy", "v"}, [](const cmd_config &c) { return c.outbound_proxy; }},
        {{"--mwi", "v"}, [](const cmd_config &c) { return c.mwi; }},
        {{"--portfwd", "v"}, [](const cmd_config &c) { return c.portfwd; }},
        {{"--agent", "v"}, [](const cmd_config &c) { return c.agent; }},
        {{"--relay-server", "v"}, [](const cmd_config &c) { return c.relay_server; }},
        {{"--relay-user", "v"}, [](const cmd_config &c) { return c.relay_user; }},
        {{"--subscribe-expiry", "v"}, [](const cmd_config &c) { return c.subscribe_expires; }},
        {{"--u1", "v"}, [](const cmd_config &c) { return c.dial_digits[0]; }},
        {{"--u2", "v"}, [](const cmd_config &c) { return c.dial_digits[1]; }},
        {{"--u3", "v"}, [](const cmd_config &c) { return c.dial_digits[2]; }},
        {{"--u4", "v"}, [](const cmd_config &c) { return c.dial_digits[3]; }},
        {{"--l1", "v"}, [](const cmd_config &c) { return c.login_names[0]; }},
        {{"--l2", "v"}, [](const cmd_config &c) { return c.login_names[1]; }},
        {{"--l3", "v"}, [](const cmd_config &c) { return c.login_names[2]; }},
        {{"--l4", "v"}, [](const cmd_config &c) { return c.login_names[3]; }},
        {{"--n1", "v"}, [](const cmd_config &c) { return c.display_names[0]; }},
        {{"--n2", "v"}, [](const cmd_config &c) { return c.display_names[1]; }},
        {{"--n3", "v"}, [](const cmd_config &c) { return c.display_names[2]; }},
        {{"--n4", "v"}, [](const cmd_config &c) { return c.display_names[3]; }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.argv[0]);
        args a(r.argv);
        cmd_config cfg;
        ASSERT_EQ(a.parse(&cfg), 0);
        // Both sides are char pointers, so this compares addresses and not text: an equal copy of
        // "v" would fail. argv[2] is the value, after the program name and the option.
        EXPECT_EQ(r.field(cfg), a.argv[2]) << "points at the argument itself";
    }
}

// Passwords and keys are kept in copies and blanked in the argument
// vector, so that ps and /proc/<pid>/cmdline show no secret; the other
// arguments stay as they are.
TEST_F(parse_cmd_test, secrets_are_kept_and_blanked_in_the_arguments) {
    struct row {
        std::vector<std::string> argv;
        std::function<std::string(const cmd_config &)> kept;
    };
    // Covers the ways getopt_long accepts a value: as the next argument, attached to a short
    // option (-ppw-1) and after an equals sign (--p2=pw-1). The last row ignores the cmd_config
    // because the RC4 key is kept in a global buffer.
    const row rows[] = {
        {{"-p", "pw-1"}, [](const cmd_config &c) { return str(c.passwords[0]); }},
        {{"-ppw-1"}, [](const cmd_config &c) { return str(c.passwords[0]); }},
        {{"--p1", "pw-1"}, [](const cmd_config &c) { return str(c.passwords[0]); }},
        {{"--p2=pw-1"}, [](const cmd_config &c) { return str(c.passwords[1]); }},
        {{"--p3", "pw-1"}, [](const cmd_config &c) { return str(c.passwords[2]); }},
        {{"--p4", "pw-1"}, [](const cmd_config &c) { return str(c.passwords[3]); }},
        {{"--relay-passwd", "pw-1"}, [](const cmd_config &c) { return str(c.relay_password); }},
        {{"--rc4-key", "pw-1"}, [](const cmd_config &) { return std::string(gs_rc4_key.data()); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.argv[0]);
        std::vector<std::string> argv = r.argv;
        // An ordinary option follows the secret, to show that the blanking stops at the secret's
        // own argument and that parsing carries on after it.
        argv.insert(argv.end(), {"-s", "host"});
        args a(argv);
        cmd_config cfg;
        ASSERT_EQ(a.parse(&cfg), 0);
        EXPECT_EQ(r.kept(cfg), "pw-1");
        // argv points into a.texts, so whatever parse_cmd overwrites in its arguments shows up
        // here. The kept value was compared just before, which proves that it is a copy and not a
        // pointer into the blanked text.
        std::string all;
        for (const std::string &t : a.texts)
            all += t.c_str() + std::string(" ");
        EXPECT_EQ(all.find("pw-1"), std::string::npos) << all;
        EXPECT_STREQ(cfg.server, "host");
    }
}

// An unknown option and an option without its value are each reported
// once, by name, and parsing goes on with the next argument.
TEST_F(parse_cmd_test, unknown_options_and_missing_values_are_named_once) {
    const fxtest::log_capture logs;
    // --ui has to come last: an option with a required value takes the next argument whatever it
    // looks like, so anything after it would become its value. --unknown=3 checks that the message
    // names the option without the attached value.
    args a({"--no-such", "-z", "--unknown=3", "-s", "host", "--ui"});
    cmd_config cfg;
    ASSERT_EQ(a.parse(&cfg), 0);
    EXPECT_STREQ(cfg.server, "host");
    EXPECT_EQ(logs.count("unknown option --no-such, skipped"), 1);
    EXPECT_EQ(logs.count("unknown option -z, skipped"), 1);
    EXPECT_EQ(logs.count("unknown option --unknown, skipped"), 1);
    EXPECT_EQ(logs.count("option --ui needs a value, skipped"), 1);
    // Four bad options, four lines: parsing the valid -s adds nothing to the log, and no option is
    // reported a second time in other words.
    EXPECT_EQ(static_cast<int>(fxtest::log_lines().size()), 4);
}

TEST_F(parse_cmd_test, integer_options_and_their_corrections) {
    struct row {
        const char *option;
        const char *value;
        int *setting;
        int expected;
    };
    // --tos and -r honour the C prefixes, so "010" is 8, "012" is 10 and "0x10" is 16. A --dtmf
    // below 96 becomes 101, and a --rereg-inval of zero or less becomes 10. The "-3" also shows
    // that a value may begin with a dash. The oversized --auto-idle stops at 2147483647, the
    // largest 32-bit int.
    const row rows[] = {
        {"--dtmf", "50", &gi_dtmf_pt, 101},
        {"--dtmf", "95", &gi_dtmf_pt, 101},
        {"--dtmf", "96", &gi_dtmf_pt, 96},
        {"--mode", "7", &gi_omode, 7},
        {"--mode", "3", &gi_omode, 3},
        {"--obddtmf", "1", &gi_outband_dtmf_type, 1},
        {"--ptime", "30", &gi_ptime, 30},
        {"--pmode", "2", &gi_pmode, 2},
        {"--tos", "0x10", &gi_tos, 16},
        {"--tos", "010", &gi_tos, 8},
        {"-r", "0x1", &gi_disable_route_field, 1},
        {"-r", "012", &gi_disable_route_field, 10},
        {"--rereg-inval", "0", &gi_register_retry_interval, 10},
        {"--rereg-inval", "-3", &gi_register_retry_interval, 10},
        {"--rereg-inval", "30", &gi_register_retry_interval, 30},
        {"--music-on-hold", "0", &gi_lc_music_on_hold, 0},
        {"--df-line", "2", &gi_default_line, 2},
        {"--user-type", "2", &gi_user_type, 2},
        {"--reg-mode", "1", &gi_reg_mode, 1},
        {"--exp-mode", "1", &gi_exp_mode, 1},
        {"--et263-crypt-type", "3", &gi_et263_crypt_t, 3},
        {"--et263-crypt-dep", "16", &gi_et263_crypt_l, 16},
        {"--dial-on-hold", "0", &gi_dial_on_hold, 0},
        {"--auto-idle", "1500", &gi_auto_idle, 1500},
        {"--ptime", "abc", &gi_ptime, 0},                          // no check: what atoi gives
        {"--auto-idle", "99999999999", &gi_auto_idle, 2147483647}, // saturates, no overflow
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.option) + " " + r.value);
        // Settings are globals that outlive the cmd_config, and several rows share one, such as
        // gi_tos. The reset makes every row start from the defaults.
        settings_reset();
        args a({r.option, r.value});
        cmd_config cfg;
        ASSERT_EQ(a.parse(&cfg), 0);
        EXPECT_EQ(*r.setting, r.expected);
    }
}

TEST_F(parse_cmd_test, flag_options_set_their_setting) {
    struct row {
        const char *option;
        int *setting;
        int expected;
    };
    // Two pairs of options write one setting with different values: --oldui and --newui give
    // gi_old_ui 1 and 2, --envcfg and --syscfg give gi_syscfg_type 1 and 2. --nowait is the only
    // row that clears its setting to 0.
    const row rows[] = {
        {"--oldui", &gi_old_ui, 1},
        {"--newui", &gi_old_ui, 2},
        {"--envcfg", &gi_syscfg_type, 1},
        {"--syscfg", &gi_syscfg_type, 2},
        {"--nowait", &gi_is_waiting, 0},
        {"--spam", &gi_spam_filter, 1},
        {"--trusted-only", &gi_trusted_only, 1},
        {"--pkey", &gi_pound_key_as_digit, 1},
        {"--noalive", &gi_no_keepalive, 1},
        {"--update-systime", &gi_update_system_time, 1},
        {"--p2p", &gi_p2p, 1},
        {"--vrb", &gi_virtual_rb_tone, 1},
        {"--rc4-crypt", &gi_rc4_crypt, 1},
        {"--no-ui", &gi_no_ui, 1},
        {"--backup_svr", &gi_backup_svr, 1},
        {"--ignore_contact", &gi_ignore_contact, 1},
        {"--fast-crypt", &gi_fast_crypt, 1},
        {"--mul-svr", &gi_mul_svr, 1},
        {"--t38", &gi_t38, 1},
        {"--dnssrv-enable", &gi_srv, 1},
        {"--dispatch", &gi_dispatch, 1},
        {"--reg_409_ignore", &gi_ignore_reg_409, 1},
        {"--mul-num", &gi_mul_num, 1},
        {"--alias-codec", &gi_alias_codec, 1},
        {"--pending-lbc", &gi_pending_lbc, 1},
        {"--login-logout", &gi_login_logout, 1},
        {"--link-test", &gi_link_test, 1},
        {"--et263-crypt", &gi_et263_crypt, 1},
        {"--vos-crypt", &gi_vos_crypt, 1},
        {"--avs-crypt", &gi_avs_crypt, 1},
        {"--early-media", &gi_early_media, 1},
        {"--n2c-crypt", &gi_n2c_crypt, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.option);
        // Keeps a value set by one flag from passing as the work of the next, which matters most
        // for the pairs that share a setting.
        settings_reset();
        args a({r.option});
        cmd_config cfg;
        ASSERT_EQ(a.parse(&cfg), 0);
        EXPECT_EQ(*r.setting, r.expected);
    }
}

// Covers options whose effect goes beyond one stored value: a log line, a second setting that
// follows from the first, or a field of cmd_config that is a number and not text.
TEST_F(parse_cmd_test, options_with_side_effects) {
    {
        args a({"--newui"});
        cmd_config cfg;
        ASSERT_EQ(a.parse(&cfg), 0);
        EXPECT_TRUE(logged("New UI"));
    }
    struct row {
        std::vector<std::string> argv;
        int pmode, send_star, user_agent;
    };
    // --pmode 1 also turns on gi_reg_send_star, while --pmode 2 leaves it at 0. --agent raises
    // gi_user_agent only when its text is not empty.
    const row rows[] = {
        {{"--pmode", "1"}, 1, 1, 0},
        {{"--pmode", "2"}, 2, 0, 0},
        {{"--agent", ""}, 0, 0, 0},
        {{"--agent", "box"}, 0, 0, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.argv[0] + " '" + r.argv[1] + "'");
        settings_reset();
        args a(r.argv);
        cmd_config cfg;
        ASSERT_EQ(a.parse(&cfg), 0);
        EXPECT_EQ(gi_pmode, r.pmode);
        EXPECT_EQ(gi_reg_send_star, r.send_star);
        EXPECT_EQ(gi_user_agent, r.user_agent);
    }
    settings_reset();
    // These go into the cmd_config and not into globals. The relay port is converted to an int
    // here, unlike --lport, which stays text.
    args relay({"--relay-port", "7000", "--relay-encrypt", "--retrieve-disable"});
    cmd_config cfg;
    ASSERT_EQ(relay.parse(&cfg), 0);
    EXPECT_EQ(cfg.relay_port, 7000);
    EXPECT_EQ(cfg.relay_encrypt, 1);
}

TEST_F(parse_cmd_test, rc4_key_is_copied_and_cut_to_its_buffer) {
    args a({"--rc4-key", "k3y"});
    cmd_config cfg;
    ASSERT_EQ(a.parse(&cfg), 0);
    EXPECT_STREQ(gs_rc4_key.data(), "k3y");

    // The length must be at least the size of gs_rc4_key less one, or the cut is not reached and
    // the length check below fails. If the buffer grows past 401 bytes, this has to grow with it.
    const std::string long_key(400, 'k');
    args b({"--rc4-key", long_key});
    ASSERT_EQ(b.parse(&cfg), 0);
    // A cut key fills all but the last byte, which holds the terminating NUL that strlen and other
    // readers of the buffer rely on.
    EXPECT_EQ(std::strlen(gs_rc4_key.data()), gs_rc4_key.size() - 1);
    // Four characters are enough to find the key even where a log line holds only a shortened
    // piece of it.
    for (const auto &l : log_lines())
        EXPECT_EQ(l.find("kkkk"), std::string::npos) << "the key never reaches the log";
}

// Names, logins and passwords start as empty strings, so code may use them without a null check.
// dial_digits and server start as null, which tells an option that was not given from one given as
// empty text, so their users have to test for null.
TEST_F(parse_cmd_test, account_texts_are_empty_never_null) {
    args a({});
    cmd_config cfg;
    ASSERT_EQ(a.parse(&cfg), 0);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(cfg.display_names[i], nullptr);
        ASSERT_NE(cfg.login_names[i], nullptr);
        ASSERT_NE(cfg.passwords[i], nullptr);
        EXPECT_STREQ(cfg.display_names[i], "");
        EXPECT_STREQ(cfg.login_names[i], "");
        EXPECT_STREQ(cfg.passwords[i], "");
        EXPECT_EQ(cfg.dial_digits[i], nullptr);
    }
    EXPECT_EQ(cfg.server, nullptr);
    EXPECT_EQ(cfg.relay_port, 0);
    EXPECT_EQ(gi_dtmf_pt, 101) << "settings keep their defaults";
}

TEST_F(parse_cmd_test, unknown_or_incomplete_options_are_skipped) {
    struct row {
        std::vector<std::string> argv;
        std::string server, ui;
    };
    // An unknown option takes no value with it, so the -s after --bogus still counts. --u could
    // stand for --ui, --u1 and others and is dropped; the "1" left behind is a plain argument and
    // does not end the scan. The "%d" in the --ui text is stored as it is, not expanded.
    const row rows[] = {
        {{"--bogus", "-s", "srv", "--ui", "/u%d"}, "srv", "/u%d"},
        {{"-q", "-s", "srv"}, "srv", "(null)"},
        {{"-s", "srv", "--ui"}, "srv", "(null)"},     // missing argument at the end
        {{"--u", "1", "-s", "srv"}, "srv", "(null)"}, // ambiguous abbreviation
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.argv[0]);
        args a(r.argv);
        cmd_config cfg;
        ASSERT_EQ(a.parse(&cfg), 0);
        EXPECT_EQ(str(cfg.server), r.server);
        EXPECT_EQ(str(cfg.ui_address), r.ui);
    }
}

// The same cmd_config is passed twice on purpose: server and dial_digits[0] from the first call
// must be null after the second. getopt also keeps its scan position between calls, so finding
// --proxy in the second vector shows that the scan began again at its start.
TEST_F(parse_cmd_test, a_second_call_starts_from_scratch) {
    args first({"-s", "one", "-u", "100"});
    cmd_config cfg;
    ASSERT_EQ(first.parse(&cfg), 0);
    args second({"--proxy", "two"});
    ASSERT_EQ(second.parse(&cfg), 0);
    EXPECT_EQ(cfg.server, nullptr);
    EXPECT_EQ(cfg.dial_digits[0], nullptr);
    EXPECT_EQ(str(cfg.proxy), "two");
}

TEST_F(parse_cmd_test, long_option_table_keeps_its_indexes) {
    const option *t = cmd_long_options();
    struct row {
        int index;
        const char *name;
        int has_arg;
    };
    // Sample positions spread over the table, so an entry inserted or removed before one of them
    // shifts it and fails here. The account options stand in blocks of four: u at 46, l at 50, p
    // at 54 and n at 58 to 61.
    constexpr row rows[] = {
        {0, "ui", required_argument},
        {2, "oldui", no_argument},
        {8, "newui", no_argument},
        {23, "relay-server", required_argument},
        {27, "relay-encrypt", no_argument},
        {45, "reg_409_ignore", no_argument},
        {46, "u1", required_argument},
        {50, "l1", required_argument},
        {54, "p1", required_argument},
        {58, "n1", required_argument},
        {61, "n4", required_argument},
        {62, "mul-num", no_argument},
        {79, "auto-idle", required_argument},
        {80, "trusted-only", no_argument},
        {81, "check-config", no_argument},
        {82, "status-file", required_argument},
        {83, "help", no_argument},
        {84, "version", no_argument},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(t[r.index].name, r.name);
        EXPECT_EQ(t[r.index].has_arg, r.has_arg);
    }
    // With val 0 and a null flag, getopt_long returns 0 for every long option, so only the index
    // it reports tells them apart. That makes the order of the table part of its contract. The
    // count stops at the entry with a null name, which ends the table.
    int n = 0;
    while (t[n].name) {
        EXPECT_EQ(t[n].val, 0) << t[n].name;
        EXPECT_EQ(t[n].flag, nullptr) << t[n].name;
        ++n;
    }
    EXPECT_EQ(n, CMD_LONG_OPTION_COUNT + 2);
}

// The option names come from the table itself, so an option added there without a line in the help
// text fails this test. --mode 3 stands after --help to show that nothing behind it is applied.
TEST_F(parse_cmd_test, help_lists_every_option_and_ends_the_run) {
    testing::internal::CaptureStdout();
    args a({"-s", "srv", "--help", "--mode", "3"});
    cmd_config cfg;
    EXPECT_EQ(a.parse(&cfg), PARSE_CMD_EXIT);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Usage:"), std::string::npos);
    const option *t = cmd_long_options();
    for (int i = 0; t[i].name; ++i) {
        SCOPED_TRACE(t[i].name);
        const std::string name = std::string("--") + t[i].name;
        // Each option appears as a whole word.
        size_t at = 0;
        // A plain search would accept a longer name: "--et263-crypt" also occurs inside
        // "--et263-crypt-type". There the next character is a dash, so the search goes on until a
        // match is followed by a space, a comma or a line end.
        bool found = false;
        while (!found && (at = out.find(name, at)) != std::string::npos) {
            // A name at the very end of the text has no next character and counts as followed by a
            // space.
            const char next = at + name.size() < out.size() ? out[at + name.size()] : ' ';
            found = next == ' ' || next == ',' || next == '\n';
            // Steps past the rejected match; without it find would return the same position again
            // and the loop would not end.
            at += name.size();
        }
        EXPECT_TRUE(found);
    }
    // The short options are looked for at the start of an indented entry. Those that take a bar
    // belong to the per-account options, which also have numbered long forms.
    for (const char *s : {"-s ", "-x ", "-u|", "-n|", "-l|", "-p|", "-f ", "-t ", "-e ", "-r "})
        EXPECT_NE(out.find(std::string("  ") + s), std::string::npos) << s;
    EXPECT_EQ(gi_omode, 0) << "parsing stops at --help";

    // -h is --help.
    testing::internal::CaptureStdout();
    // The first capture was collected above, as gtest allows one stdout capture at a time.
    // Comparing with the earlier output proves that both spellings print the same text.
    args h({"-h", "--mode", "3"});
    EXPECT_EQ(h.parse(&cfg), PARSE_CMD_EXIT);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), out);
    EXPECT_EQ(gi_omode, 0);
}

TEST_F(parse_cmd_test, version_prints_the_version_and_ends_the_run) {
    testing::internal::CaptureStdout();
    args a({"--version"});
    cmd_config cfg;
    EXPECT_EQ(a.parse(&cfg), PARSE_CMD_EXIT);
    const std::string out = testing::internal::GetCapturedStdout();
    // The comparison is exact, so any other text on stdout, such as a banner, would fail it.
    // Scripts can rely on one line made of the name, a space and the version.
    EXPECT_EQ(out, std::string("fxsipd ") + FXSIPD_VERSION + "\n");
}
