// The SIP timing keys and the command line.
#include "app/cmdline.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <string_view>

#include "model/config.h"
#include "model/config_keys.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "runtime/syscfg.h"
#include "sipstack/timers.h"
#include "sipstack/uri_escape.h"

namespace {

// ---- SIP timing keys -------------------------------------------------------

// The SIP timing keys of the key table (model/config_keys.h).
constexpr const config_key &timing_key(std::string_view name) {
    return *config_key_named(name);
}
constexpr const config_key &KEY_T1 = timing_key("RETRANSMIT_T1");
constexpr const config_key &KEY_T2 = timing_key("RETRANSMIT_T2");
constexpr const config_key &KEY_NICT = timing_key("NON_INVITE_TS_EXP");
constexpr const config_key &KEY_ICT = timing_key("INVITE_TS_EXP");
constexpr const config_key &KEY_UNANSWER = timing_key("UNANSWER_EXP");
constexpr const config_key &KEY_UNANSWER_FW = timing_key("UNANSWER_FW_EXP");
constexpr const config_key &KEY_CALLEE_UNANSWER = timing_key("CALLEE_UNANSWER_EXP");
constexpr const config_key &KEY_KEEPALIVE = timing_key("SIP_KEEPALIVE_INTERVAL");
static_assert(KEY_T1.source == key_source::store && KEY_KEEPALIVE.source == key_source::store);

// Reads one key into *value; an absent or empty key leaves it alone. The
// text is a number in any base (0x.., 0..), scaled to milliseconds where
// the key is in seconds; out of bounds or not a number gives the key's
// fallback, with a log line.
void read_timing_key(const config_key &k, int *value) {
    const char *text = getsyscfg(k.name);
    if (!text || !*text) return;
    (void)config_number(k, k.name, text, k.fallback, value);
}

// ---- Command line ----------------------------------------------------------

// Decimal conversion without a check, as atoi, but without overflow.
int to_int(const char *text) {
    const long long v = std::strtoll(text, nullptr, 10);
    return static_cast<int>(v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : v));
}
// Unsigned conversion in any base, kept as its 32-bit pattern.
int to_uint_auto(const char *text) {
    return static_cast<int>(static_cast<uint32_t>(std::strtoul(text, nullptr, 0)));
}

// The options whose effect is more than setting one value.
void set_new_ui(const char *, cmd_config *) {
    gi_old_ui = UI_CCP;
    LOG("New UI");
}
void set_check_config(const char *, cmd_config *cfg) {
    cfg->check_config = true;
}
void set_status_file(const char *arg, cmd_config *) {
    gs_status_file = arg ? arg : "";
}
void set_dtmf_pt(const char *arg, cmd_config *) {
    gi_dtmf_pt = to_int(arg);
    if (gi_dtmf_pt <= 95) gi_dtmf_pt = 101;
}
void set_pmode(const char *arg, cmd_config *) {
    gi_pmode = to_int(arg);
    if (gi_pmode == 1) gi_reg_send_star = 1;
}
void set_agent(const char *arg, cmd_config *cfg) {
    cfg->agent = arg;
    if (*arg) gi_user_agent = 1;
}
void set_relay_port(const char *arg, cmd_config *cfg) {
    cfg->relay_port = to_int(arg);
}
void set_relay_encrypt(const char *, cmd_config *cfg) {
    cfg->relay_encrypt = 1;
}
void set_retry_interval(const char *arg, cmd_config *) {
    gi_register_retry_interval = to_int(arg);
    if (gi_register_retry_interval < 1) gi_register_retry_interval = 10;
}
void set_rc4_key(const char *key, cmd_config *) {
    const size_t n = std::strlen(key);
    const size_t keep = n < gs_rc4_key.size() ? n : gs_rc4_key.size() - 1;
    if (keep < n) LOG("rc4 key longer than %zu bytes, cut", keep);
    std::memcpy(gs_rc4_key.data(), key, keep);
    gs_rc4_key[keep] = '\0';
}

// What an option does with its argument.
struct option_effect {
    enum kind_t { NOTHING, SET, DECIMAL, ANY_BASE, TEXT, ENTRY, CALL, HELP, VERSION } kind;
    int *setting = nullptr;                                     // SET, DECIMAL, ANY_BASE
    int value = 0;                                              // SET: the value; ENTRY: index
    const char *cmd_config::*text = nullptr;                    // TEXT
    std::array<const char *, 4> cmd_config::*entries = nullptr; // ENTRY
    void (*call)(const char *arg, cmd_config *cfg) = nullptr;   // CALL
};

constexpr option_effect NOTHING{option_effect::NOTHING};
constexpr option_effect PRINT_HELP{option_effect::HELP};
constexpr option_effect PRINT_VERSION{option_effect::VERSION};
// setting = value
constexpr option_effect set(int *setting, int value = 1) {
    return {option_effect::SET, setting, value};
}
// setting = the argument in decimal (atoi, saturated)
constexpr option_effect decimal(int *setting) {
    return {option_effect::DECIMAL, setting};
}
// setting = the argument as unsigned in any base (0x.., 0..)
constexpr option_effect any_base(int *setting) {
    return {option_effect::ANY_BASE, setting};
}
// the cmd_config field points at the argument
constexpr option_effect text(const char *cmd_config::*field) {
    return {option_effect::TEXT, nullptr, 0, field};
}
// entry index of a cmd_config list points at the argument
constexpr option_effect entry(std::array<const char *, 4> cmd_config::*list, int index) {
    return {option_effect::ENTRY, nullptr, index, nullptr, list};
}
// fn(argument, cfg)
constexpr option_effect run(void (*fn)(const char *, cmd_config *)) {
    return {option_effect::CALL, nullptr, 0, nullptr, nullptr, fn};
}

// The groups of the --help summary, in the order it shows them.
enum help_group {
    HELP_SERVER,
    HELP_ACCOUNTS,
    HELP_LINES,
    HELP_CALLS,
    HELP_TRANSPORT,
    HELP_RELAY,
    HELP_CIPHERS,
    HELP_CONFIG,
    HELP_GROUPS
};
constexpr const char *HELP_GROUP_TITLES[HELP_GROUPS] = {
    "Server and network",
    "Accounts and registration",
    "Lines and user interface",
    "Calls, dialling and media",
    "SIP transport",
    "Relay",
    "Signalling ciphers",
    "Configuration source and information",
};

// One command-line option. Parsing and --help are both made from these rows.
struct cmd_option {
    const char *name;     // long option; nullptr for a letter only
    char letter;          // short option; 0 for none
    option_effect effect; // what it sets
    help_group group;
    const char *arg;  // its argument as --help names it; nullptr: the option takes none
    const char *help; // nullptr: shown on the --help line of the option before
};

// The letters first, then the long options in the order of their indexes
// (getopt_long tells them apart by index): --help and --version last.
// -u, -n, -l and -p are the letters of --u1, --n1, --l1 and --p1.
// clang-format off
constexpr cmd_option OPTIONS[] = {
    {nullptr, 's', text(&cmd_config::server), HELP_SERVER, "HOST[:PORT]", "SIP server (registrar)"},
    {nullptr, 'x', text(&cmd_config::stun_server), HELP_SERVER, "HOST[:PORT]", "STUN server"},
    {nullptr, 'f', text(&cmd_config::forward_number), HELP_CALLS, "NUMBER", "call-forward number"},
    {nullptr, 't', text(&cmd_config::forward_type), HELP_CALLS, "TYPE", "call-forward type"},
    {nullptr, 'e', text(&cmd_config::register_expires), HELP_ACCOUNTS, "SECONDS", "registration expiry"},
    {nullptr, 'r', any_base(&gi_disable_route_field), HELP_TRANSPORT, "N", "Route header handling of outgoing messages"},
    {"ui", 0, text(&cmd_config::ui_address), HELP_LINES, "PATH", "UI socket of each line (pattern with one %d)"},
    {"mg", 0, text(&cmd_config::mg_address), HELP_LINES, "PATH", "media gateway socket of each line (pattern with one %d)"},
    {"oldui", 0, set(&gi_old_ui, UI_OLD_WORDS), HELP_LINES, nullptr, "old UI text protocol"},
    {"lport", 0, text(&cmd_config::local_port), HELP_SERVER, "PORT", "local SIP port (default 5060)"},
    {"envcfg", 0, set(&gi_syscfg_type, 1), HELP_CONFIG, nullptr, "configuration keys from environment variables"},
    {"syscfg", 0, set(&gi_syscfg_type, 2), HELP_CONFIG, nullptr, "configuration keys from the configuration store"},
    {"proxy", 0, text(&cmd_config::proxy), HELP_SERVER, "HOST[:PORT]", "SIP proxy"},
    {"domain", 0, text(&cmd_config::domain), HELP_SERVER, "NAME", "home domain"},
    {"newui", 0, run(set_new_ui), HELP_LINES, nullptr, "CCP/1.0 UI protocol"},
    {"dtmf", 0, run(set_dtmf_pt), HELP_CALLS, "PT", "RFC 2833 payload type (default 101)"},
    {"nowait", 0, set(&gi_is_waiting, 0), HELP_CALLS, nullptr, "no call waiting by default"},
    {"obdproxy", 0, text(&cmd_config::outbound_proxy), HELP_SERVER, "HOST[:PORT]", "outbound proxy"},
    {"spam", 0, set(&gi_spam_filter), HELP_TRANSPORT, nullptr, "drop messages matching the spam pattern"},
    {"mwi", 0, text(&cmd_config::mwi), HELP_ACCOUNTS, "N", "subscribe to message waiting"},
    {"mode", 0, decimal(&gi_omode), HELP_LINES, "N", "operation mode 1-5"},
    {"obddtmf", 0, decimal(&gi_outband_dtmf_type), HELP_CALLS, "N", "out-of-band DTMF type (1 = RFC 2833)"},
    {"portfwd", 0, text(&cmd_config::portfwd), HELP_SERVER, "HOST[:PORT]", "public address advertised in Contact (port forward)"},
    {"pkey", 0, set(&gi_pound_key_as_digit), HELP_CALLS, nullptr, "dial # as a digit"},
    {"noalive", 0, set(&gi_no_keepalive), HELP_TRANSPORT, nullptr, "no UDP keepalive"},
    {"ptime", 0, decimal(&gi_ptime), HELP_CALLS, "MS", "packet time offered in SDP"},
    {"pmode", 0, run(set_pmode), HELP_ACCOUNTS, "N", "provider mode (1 also registers with a star)"},
    {"agent", 0, run(set_agent), HELP_SERVER, "TEXT", "User-Agent text"},
    {"tos", 0, any_base(&gi_tos), HELP_TRANSPORT, "N", "IP type of service of the SIP socket"},
    {"relay-server", 0, text(&cmd_config::relay_server), HELP_RELAY, "LIST", "relay servers"},
    {"relay-port", 0, run(set_relay_port), HELP_RELAY, "PORT", "relay port"},
    {"relay-user", 0, text(&cmd_config::relay_user), HELP_RELAY, "NAME", "relay user"},
    {"relay-passwd", 0, text(&cmd_config::relay_password), HELP_RELAY, "PASSWORD", "relay password"},
    {"relay-encrypt", 0, run(set_relay_encrypt), HELP_RELAY, nullptr, "encrypt the relay login"},
    {"retrieve-disable", 0, NOTHING, HELP_CALLS, nullptr, "accepted; no effect"},
    {"update-systime", 0, set(&gi_update_system_time), HELP_ACCOUNTS, nullptr, "set the clock from registration answers"},
    {"rereg-inval", 0, run(set_retry_interval), HELP_ACCOUNTS, "SECONDS", "registration retry interval (default 10)"},
    {"p2p", 0, set(&gi_p2p), HELP_SERVER, nullptr, "peer-to-peer mode when no server is given"},
    {"vrb", 0, set(&gi_virtual_rb_tone), HELP_CALLS, nullptr, "local ring-back tone while dialling"},
    {"rc4-crypt", 0, set(&gi_rc4_crypt), HELP_CIPHERS, nullptr, "RC4 signalling cipher"},
    {"rc4-key", 0, run(set_rc4_key), HELP_CIPHERS, "KEY", "RC4 key"},
    {"no-ui", 0, set(&gi_no_ui), HELP_LINES, nullptr, "one line driven from the console"},
    {"backup_svr", 0, set(&gi_backup_svr), HELP_SERVER, nullptr, "switch to the backup server on failures"},
    {"ignore_contact", 0, set(&gi_ignore_contact), HELP_TRANSPORT, nullptr, "ignore the Contact of answers"},
    {"fast-crypt", 0, set(&gi_fast_crypt), HELP_CIPHERS, nullptr, "fast signalling cipher"},
    {"mul-svr", 0, set(&gi_mul_svr), HELP_SERVER, nullptr, "each account is its own server profile"},
    {"t38", 0, set(&gi_t38), HELP_CALLS, nullptr, "T.38 fax on lines 1 and 2"},
    {"subscribe-expiry", 0, text(&cmd_config::subscribe_expires), HELP_ACCOUNTS, "SECONDS", "message-waiting subscription expiry"},
    {"dnssrv-enable", 0, set(&gi_srv), HELP_SERVER, nullptr, "accepted; no effect"},
    {"music-on-hold", 0, decimal(&gi_lc_music_on_hold), HELP_CALLS, "N", "local music on hold"},
    {"dispatch", 0, set(&gi_dispatch), HELP_LINES, nullptr, "enable the UI DISPATCH command"},
    {"reg_409_ignore", 0, set(&gi_ignore_reg_409), HELP_ACCOUNTS, nullptr, "ignore 409 answers to REGISTER"},
    {"u1", 'u', entry(&cmd_config::dial_digits, 0), HELP_ACCOUNTS, "NUMBER", "dial digits (user part) of identities 1-4"},
    {"u2", 0, entry(&cmd_config::dial_digits, 1), HELP_ACCOUNTS, "NUMBER", nullptr},
    {"u3", 0, entry(&cmd_config::dial_digits, 2), HELP_ACCOUNTS, "NUMBER", nullptr},
    {"u4", 0, entry(&cmd_config::dial_digits, 3), HELP_ACCOUNTS, "NUMBER", nullptr},
    {"l1", 'l', entry(&cmd_config::login_names, 0), HELP_ACCOUNTS, "NAME", "login names of identities 1-4"},
    {"l2", 0, entry(&cmd_config::login_names, 1), HELP_ACCOUNTS, "NAME", nullptr},
    {"l3", 0, entry(&cmd_config::login_names, 2), HELP_ACCOUNTS, "NAME", nullptr},
    {"l4", 0, entry(&cmd_config::login_names, 3), HELP_ACCOUNTS, "NAME", nullptr},
    {"p1", 'p', entry(&cmd_config::passwords, 0), HELP_ACCOUNTS, "PASSWORD", "passwords of identities 1-4"},
    {"p2", 0, entry(&cmd_config::passwords, 1), HELP_ACCOUNTS, "PASSWORD", nullptr},
    {"p3", 0, entry(&cmd_config::passwords, 2), HELP_ACCOUNTS, "PASSWORD", nullptr},
    {"p4", 0, entry(&cmd_config::passwords, 3), HELP_ACCOUNTS, "PASSWORD", nullptr},
    {"n1", 'n', entry(&cmd_config::display_names, 0), HELP_ACCOUNTS, "NAME", "display names of identities 1-4"},
    {"n2", 0, entry(&cmd_config::display_names, 1), HELP_ACCOUNTS, "NAME", nullptr},
    {"n3", 0, entry(&cmd_config::display_names, 2), HELP_ACCOUNTS, "NAME", nullptr},
    {"n4", 0, entry(&cmd_config::display_names, 3), HELP_ACCOUNTS, "NAME", nullptr},
    {"mul-num", 0, set(&gi_mul_num), HELP_ACCOUNTS, nullptr, "several numbers on one account"},
    {"alias-codec", 0, set(&gi_alias_codec), HELP_CALLS, nullptr, "codec negotiation per account"},
    {"pending-lbc", 0, set(&gi_pending_lbc), HELP_CALLS, nullptr, "pending-call handling"},
    {"df-line", 0, decimal(&gi_default_line), HELP_LINES, "N", "line preferred for incoming calls"},
    {"user-type", 0, decimal(&gi_user_type), HELP_ACCOUNTS, "N", "user type (2: a line in DIAL counts as idle)"},
    {"login-logout", 0, set(&gi_login_logout), HELP_ACCOUNTS, nullptr, "login/logout handling of registration answers"},
    {"reg-mode", 0, decimal(&gi_reg_mode), HELP_ACCOUNTS, "N", "registration mode"},
    {"exp-mode", 0, decimal(&gi_exp_mode), HELP_ACCOUNTS, "N", "expiry mode"},
    {"link-test", 0, set(&gi_link_test), HELP_CALLS, nullptr, "answer link tests"},
    {"et263-crypt", 0, set(&gi_et263_crypt), HELP_CIPHERS, nullptr, "ET263 signalling cipher"},
    {"et263-crypt-type", 0, decimal(&gi_et263_crypt_t), HELP_CIPHERS, "N", "ET263 cipher type (default 1)"},
    {"et263-crypt-dep", 0, decimal(&gi_et263_crypt_l), HELP_CIPHERS, "N", "ET263 cipher depth (default 40)"},
    {"vos-crypt", 0, set(&gi_vos_crypt), HELP_CIPHERS, nullptr, "VOS signalling cipher"},
    {"avs-crypt", 0, set(&gi_avs_crypt), HELP_CIPHERS, nullptr, "AVS signalling cipher"},
    {"dial-on-hold", 0, decimal(&gi_dial_on_hold), HELP_CALLS, "N", "dialling while a call is held"},
    {"early-media", 0, set(&gi_early_media), HELP_CALLS, nullptr, "answer INVITEs with 183 instead of 180"},
    {"n2c-crypt", 0, set(&gi_n2c_crypt), HELP_CIPHERS, nullptr, "N2C signalling cipher"},
    {"auto-idle", 0, decimal(&gi_auto_idle), HELP_CALLS, "MS", "return to idle after a call ends"},
    {"trusted-only", 0, set(&gi_trusted_only), HELP_TRANSPORT, nullptr, "new calls and requests only from the configured servers"},
    {"check-config", 0, run(set_check_config), HELP_CONFIG, nullptr, "report on the configuration and exit (0: it would start, 1: it would halt)"},
    {"status-file", 0, run(set_status_file), HELP_CONFIG, "PATH", "status file, rewritten as registrations and lines change"},
    {"help", 'h', PRINT_HELP, HELP_CONFIG, nullptr, "this summary"},
    {"version", 0, PRINT_VERSION, HELP_CONFIG, nullptr, "the version"},
};
// clang-format on

constexpr int count_options(bool named) {
    int n = 0;
    for (const cmd_option &o : OPTIONS)
        n += (o.name != nullptr) == named;
    return n;
}
constexpr int LONG_COUNT = count_options(true);
constexpr int LETTER_ONLY_COUNT = count_options(false);
static_assert(LONG_COUNT == CMD_LONG_OPTION_COUNT + 2, "the setting options, --help, --version");
constexpr bool letters_only_first() {
    for (int i = 0; i < LETTER_ONLY_COUNT; ++i)
        if (OPTIONS[i].name) return false;
    return true;
}
static_assert(letters_only_first(), "long option index = row - LETTER_ONLY_COUNT");

// The short options for getopt_long ("s:" for -s with its argument); the
// leading ':' has a missing argument returned as ':', apart from an unknown
// option ('?'), both reported here rather than by getopt.
constexpr auto SHORT_OPTIONS = [] {
    std::array<char, 2 * std::size(OPTIONS) + 2> t{};
    size_t n = 0;
    t[n++] = ':';
    for (const cmd_option &o : OPTIONS) {
        if (!o.letter) continue;
        t[n++] = o.letter;
        if (o.arg) t[n++] = ':';
    }
    return t;
}();

// The long options for getopt_long, ended by an all-zero entry.
constexpr auto LONG_OPTIONS = [] {
    std::array<option, LONG_COUNT + 1> t{};
    size_t n = 0;
    for (const cmd_option &o : OPTIONS)
        if (o.name) t[n++] = {o.name, o.arg ? required_argument : no_argument, nullptr, 0};
    return t;
}();

constexpr bool same_text(const char *a, const char *b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}
// A few indexes that outside callers rely on.
static_assert(same_text(LONG_OPTIONS[0].name, "ui") && same_text(LONG_OPTIONS[8].name, "newui"));
static_assert(same_text(LONG_OPTIONS[46].name, "u1") && same_text(LONG_OPTIONS[61].name, "n4"));
static_assert(same_text(LONG_OPTIONS[79].name, "auto-idle"));
static_assert(same_text(LONG_OPTIONS[CMD_LONG_OPTION_COUNT].name, "help"));
static_assert(same_text(LONG_OPTIONS[CMD_LONG_OPTION_COUNT + 1].name, "version"));
static_assert(same_text(SHORT_OPTIONS.data() + 1, "s:x:f:t:e:r:u:l:p:n:h"));

// The row of the option that getopt_long returned (c, and index when c is
// 0); nullptr for an unknown option or a missing argument.
const cmd_option *find_option(int c, int index) {
    if (c == 0)
        return index >= 0 && index < LONG_COUNT ? &OPTIONS[LETTER_ONLY_COUNT + index] : nullptr;
    for (const cmd_option &o : OPTIONS)
        if (o.letter && o.letter == c) return &o;
    return nullptr;
}

// The options whose argument is a password or key: parse_cmd keeps a copy
// and blanks the argument, so that ps and /proc show no secret.
bool is_secret(const cmd_option &o) {
    return o.arg && (same_text(o.arg, "PASSWORD") || same_text(o.arg, "KEY"));
}

// Overwrites a secret argument in the argument vector with zero bytes.
void blank(char *arg) {
    if (arg) std::memset(arg, 0, std::strlen(arg));
}

// How an unknown option or one without its argument is named: -x for a
// letter, else the argument as written up to a '='.
std::string named(int letter, const char *written) {
    if (letter > 0 && letter != '?' && letter != ':')
        return std::string("-") + static_cast<char>(letter);
    std::string name = written ? written : "?";
    return name.substr(0, name.find('='));
}

void apply(const option_effect &e, const char *arg, cmd_config *cfg) {
    switch (e.kind) {
    case option_effect::SET:
        *e.setting = e.value;
        break;
    case option_effect::DECIMAL:
        *e.setting = to_int(arg);
        break;
    case option_effect::ANY_BASE:
        *e.setting = to_uint_auto(arg);
        break;
    case option_effect::TEXT:
        cfg->*e.text = arg;
        break;
    case option_effect::ENTRY:
        (cfg->*e.entries)[static_cast<size_t>(e.value)] = arg;
        break;
    case option_effect::CALL:
        e.call(arg, cfg);
        break;
    case option_effect::NOTHING:
    case option_effect::HELP:
    case option_effect::VERSION:
        break;
    }
}

// How --help shows the option of row i: its letter and name, the names of
// the rows that share its line, then its argument.
std::string shown_option(size_t i) {
    const cmd_option &o = OPTIONS[i];
    std::string s;
    if (o.letter) s = std::string("-") + o.letter;
    if (o.letter && o.name) s += '|';
    if (o.name) s = s + "--" + o.name;
    for (size_t j = i + 1; j < std::size(OPTIONS) && !OPTIONS[j].help; ++j)
        s = s + " --" + OPTIONS[j].name;
    if (o.arg) s = s + ' ' + o.arg;
    return s;
}

void print_usage(const char *program) {
    std::printf("Usage: %s [options]\n"
                "SIP signalling daemon for analog telephone (FXS) lines.\n"
                "SIP timing keys come from the configuration store named by FXSIPD_SYSCFG\n"
                "(default /etc/fxsipd/syscfg.conf).\n",
                program);
    for (int g = 0; g < HELP_GROUPS; ++g) {
        std::printf("\n%s:\n", HELP_GROUP_TITLES[g]);
        for (size_t i = 0; i < std::size(OPTIONS); ++i)
            if (OPTIONS[i].group == g && OPTIONS[i].help)
                std::printf("  %-34s %s\n", shown_option(i).c_str(), OPTIONS[i].help);
    }
}

} // namespace

void set_osip_default_value() {
    int t1 = -1, t2 = -1, nict = -1, ict = -1;
    read_timing_key(KEY_T1, &t1);
    read_timing_key(KEY_T2, &t2);
    read_timing_key(KEY_NICT, &nict);
    read_timing_key(KEY_ICT, &ict);
    read_timing_key(KEY_UNANSWER, &unanswer_exp);
    read_timing_key(KEY_UNANSWER_FW, &unanswer_fw_exp);
    read_timing_key(KEY_CALLEE_UNANSWER, &gi_caller_drop_call_exp);
    LOG("t1=%d t2=%d iv_ts=%d non_iv_ts=%d unanswer_exp=%d", t1, t2, ict, nict, unanswer_exp);
    set_osip_timer_value(t1, t2, nict, ict);

    const char *pound = getsyscfg("SIP_MSG_POUND_AS_POUND");
    if (pound && std::strcmp(pound, "1") == 0) set_osip_pound_as_alphanum(1);
    read_timing_key(KEY_KEEPALIVE, &keepalive_exp);
}

int parse_cmd(int argc, char **argv, cmd_config *cfg) {
    *cfg = cmd_config{};
    optind = 0; // start the parser afresh, also on a second call
    opterr = 0; // unknown options and missing arguments are reported below
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, argv, SHORT_OPTIONS.data(), LONG_OPTIONS.data(), &index);
        if (c == -1) break;
        const char *written = optind > 0 && optind <= argc ? argv[optind - 1] : nullptr;
        if (c == '?') {
            LOG("unknown option %s, skipped", named(optopt, written).c_str());
            continue;
        }
        if (c == ':') {
            LOG("option %s needs a value, skipped", named(optopt, written).c_str());
            continue;
        }
        const cmd_option *o = find_option(c, index);
        if (!o) continue;
        if (o->effect.kind == option_effect::HELP) {
            print_usage(argc > 0 && argv[0] ? argv[0] : "fxsipd");
            std::fflush(stdout);
            return PARSE_CMD_EXIT;
        }
        if (o->effect.kind == option_effect::VERSION) {
            std::printf("fxsipd %s\n", FXSIPD_VERSION);
            std::fflush(stdout);
            return PARSE_CMD_EXIT;
        }
        if (is_secret(*o) && optarg) {
            // The copy lives in cfg (or gs_rc4_key); the argument goes.
            const std::string value = optarg;
            if (o->effect.kind == option_effect::ENTRY) {
                std::string &copy = cfg->password_copies[static_cast<size_t>(o->effect.value)];
                copy = value;
                apply(o->effect, copy.c_str(), cfg);
            } else if (o->effect.kind == option_effect::TEXT) {
                cfg->relay_password_copy = value;
                apply(o->effect, cfg->relay_password_copy.c_str(), cfg);
            } else {
                apply(o->effect, value.c_str(), cfg);
            }
            blank(optarg);
            continue;
        }
        apply(o->effect, optarg, cfg);
    }
    for (auto *texts : {&cfg->display_names, &cfg->login_names, &cfg->passwords})
        for (const char *&t : *texts)
            if (!t) t = "";
    return 0;
}

const option *cmd_long_options() {
    return LONG_OPTIONS.data();
}
