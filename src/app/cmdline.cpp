// The SIP timing keys and the command line.
#include "app/cmdline.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "model/config.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "runtime/syscfg.h"
#include "sipstack/timers.h"
#include "sipstack/uri_escape.h"

namespace {

// ---- SIP timing keys -------------------------------------------------------

// One timing key: read in ms or s, kept within [min, max], else fallback.
struct timing_key {
    const char *key;
    int scale;    // 1 for milliseconds, 1000 for seconds
    int32_t min;  // bounds in milliseconds (after scaling)
    int32_t max;  // INT32_MAX: no upper bound
    int fallback; // value when out of bounds
};

constexpr timing_key KEY_T1{"RETRANSMIT_T1", 1, 200, 2000, 500};
constexpr timing_key KEY_T2{"RETRANSMIT_T2", 1, 2000, 8000, 4000};
constexpr timing_key KEY_NICT{"NON_INVITE_TS_EXP", 1000, 2000, 180000, 32000};
constexpr timing_key KEY_ICT{"INVITE_TS_EXP", 1000, 5000, 360000, 180000};
constexpr timing_key KEY_UNANSWER{"UNANSWER_EXP", 1000, 32000, 600000, 32000};
constexpr timing_key KEY_UNANSWER_FW{"UNANSWER_FW_EXP", 1000, 5000, 600000, 30000};
constexpr timing_key KEY_CALLEE_UNANSWER{"CALLEE_UNANSWER_EXP", 1000, 16000, INT32_MAX, 0};
constexpr timing_key KEY_KEEPALIVE{"SIP_KEEPALIVE_INTERVAL", 1, 1, 600, 10};

// Reads one key into *value; an absent or empty key leaves it alone. The
// text is an unsigned number in any base (0x.., 0..); scaling wraps like
// 32-bit arithmetic and the result is compared as a signed 32-bit value.
void read_timing_key(const timing_key &k, int *value) {
    const char *text = getsyscfg(k.key);
    if (!text || !*text) return;
    const auto raw = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
    const auto v = static_cast<int32_t>(raw * static_cast<uint32_t>(k.scale));
    *value = v >= k.min && v <= k.max ? v : k.fallback;
}

// ---- Command line ----------------------------------------------------------

constexpr const char *SHORT_OPTIONS = "s:x:u:n:l:p:f:t:e:r:";

// The system's long options, told apart by their index; --help and
// --version follow at 80 and 81.
constexpr std::array<option, CMD_LONG_OPTION_COUNT + 3> LONG_OPTIONS{{
    {"ui", required_argument, nullptr, 0},               // 0
    {"mg", required_argument, nullptr, 0},               // 1
    {"oldui", no_argument, nullptr, 0},                  // 2
    {"lport", required_argument, nullptr, 0},            // 3
    {"envcfg", no_argument, nullptr, 0},                 // 4
    {"syscfg", no_argument, nullptr, 0},                 // 5
    {"proxy", required_argument, nullptr, 0},            // 6
    {"domain", required_argument, nullptr, 0},           // 7
    {"newui", no_argument, nullptr, 0},                  // 8
    {"dtmf", required_argument, nullptr, 0},             // 9
    {"nowait", no_argument, nullptr, 0},                 // 10
    {"obdproxy", required_argument, nullptr, 0},         // 11
    {"spam", no_argument, nullptr, 0},                   // 12
    {"mwi", required_argument, nullptr, 0},              // 13
    {"mode", required_argument, nullptr, 0},             // 14
    {"obddtmf", required_argument, nullptr, 0},          // 15
    {"portfwd", required_argument, nullptr, 0},          // 16
    {"pkey", no_argument, nullptr, 0},                   // 17
    {"noalive", no_argument, nullptr, 0},                // 18
    {"ptime", required_argument, nullptr, 0},            // 19
    {"pmode", required_argument, nullptr, 0},            // 20
    {"agent", required_argument, nullptr, 0},            // 21
    {"tos", required_argument, nullptr, 0},              // 22
    {"relay-server", required_argument, nullptr, 0},     // 23
    {"relay-port", required_argument, nullptr, 0},       // 24
    {"relay-user", required_argument, nullptr, 0},       // 25
    {"relay-passwd", required_argument, nullptr, 0},     // 26
    {"relay-encrypt", no_argument, nullptr, 0},          // 27
    {"retrieve-disable", no_argument, nullptr, 0},       // 28
    {"update-systime", no_argument, nullptr, 0},         // 29
    {"rereg-inval", required_argument, nullptr, 0},      // 30
    {"p2p", no_argument, nullptr, 0},                    // 31
    {"vrb", no_argument, nullptr, 0},                    // 32
    {"rc4-crypt", no_argument, nullptr, 0},              // 33
    {"rc4-key", required_argument, nullptr, 0},          // 34
    {"no-ui", no_argument, nullptr, 0},                  // 35
    {"backup_svr", no_argument, nullptr, 0},             // 36
    {"ignore_contact", no_argument, nullptr, 0},         // 37
    {"fast-crypt", no_argument, nullptr, 0},             // 38
    {"mul-svr", no_argument, nullptr, 0},                // 39
    {"t38", no_argument, nullptr, 0},                    // 40
    {"subscribe-expiry", required_argument, nullptr, 0}, // 41
    {"dnssrv-enable", no_argument, nullptr, 0},          // 42
    {"music-on-hold", required_argument, nullptr, 0},    // 43
    {"dispatch", no_argument, nullptr, 0},               // 44
    {"reg_409_ignore", no_argument, nullptr, 0},         // 45
    {"u1", required_argument, nullptr, 0},               // 46
    {"u2", required_argument, nullptr, 0},               // 47
    {"u3", required_argument, nullptr, 0},               // 48
    {"u4", required_argument, nullptr, 0},               // 49
    {"l1", required_argument, nullptr, 0},               // 50
    {"l2", required_argument, nullptr, 0},               // 51
    {"l3", required_argument, nullptr, 0},               // 52
    {"l4", required_argument, nullptr, 0},               // 53
    {"p1", required_argument, nullptr, 0},               // 54
    {"p2", required_argument, nullptr, 0},               // 55
    {"p3", required_argument, nullptr, 0},               // 56
    {"p4", required_argument, nullptr, 0},               // 57
    {"n1", required_argument, nullptr, 0},               // 58
    {"n2", required_argument, nullptr, 0},               // 59
    {"n3", required_argument, nullptr, 0},               // 60
    {"n4", required_argument, nullptr, 0},               // 61
    {"mul-num", no_argument, nullptr, 0},                // 62
    {"alias-codec", no_argument, nullptr, 0},            // 63
    {"pending-lbc", no_argument, nullptr, 0},            // 64
    {"df-line", required_argument, nullptr, 0},          // 65
    {"user-type", required_argument, nullptr, 0},        // 66
    {"login-logout", no_argument, nullptr, 0},           // 67
    {"reg-mode", required_argument, nullptr, 0},         // 68
    {"exp-mode", required_argument, nullptr, 0},         // 69
    {"link-test", no_argument, nullptr, 0},              // 70
    {"et263-crypt", no_argument, nullptr, 0},            // 71
    {"et263-crypt-type", required_argument, nullptr, 0}, // 72
    {"et263-crypt-dep", required_argument, nullptr, 0},  // 73
    {"vos-crypt", no_argument, nullptr, 0},              // 74
    {"avs-crypt", no_argument, nullptr, 0},              // 75
    {"dial-on-hold", required_argument, nullptr, 0},     // 76
    {"early-media", no_argument, nullptr, 0},            // 77
    {"n2c-crypt", no_argument, nullptr, 0},              // 78
    {"auto-idle", required_argument, nullptr, 0},        // 79
    {"help", no_argument, nullptr, 0},                   // 80
    {"version", no_argument, nullptr, 0},                // 81
    {nullptr, 0, nullptr, 0},
}};
constexpr int OPT_HELP = CMD_LONG_OPTION_COUNT;
constexpr int OPT_VERSION = CMD_LONG_OPTION_COUNT + 1;

static_assert(LONG_OPTIONS[46].name[0] == 'u' && LONG_OPTIONS[79].name[0] == 'a');

// The usage summary, grouped by purpose.
struct usage_line {
    const char *option; // as typed
    const char *text;
};
struct usage_group {
    const char *title;
    const usage_line *lines;
    int count;
};

constexpr usage_line USAGE_SERVER[] = {
    {"-s HOST[:PORT]", "SIP server (registrar)"},
    {"--proxy HOST[:PORT]", "SIP proxy"},
    {"--domain NAME", "home domain"},
    {"--obdproxy HOST[:PORT]", "outbound proxy"},
    {"--lport PORT", "local SIP port (default 5060)"},
    {"--portfwd HOST[:PORT]", "public address advertised in Contact (port forward)"},
    {"-x HOST[:PORT]", "STUN server"},
    {"--p2p", "peer-to-peer mode when no server is given"},
    {"--mul-svr", "each account is its own server profile"},
    {"--backup_svr", "switch to the backup server on failures"},
    {"--dnssrv-enable", "accepted; no effect"},
    {"--agent TEXT", "User-Agent text"},
};
constexpr usage_line USAGE_ACCOUNTS[] = {
    {"-u|--u1 --u2 --u3 --u4 NUMBER", "dial digits (user part) of identities 1-4"},
    {"-l|--l1 --l2 --l3 --l4 NAME", "login names of identities 1-4"},
    {"-p|--p1 --p2 --p3 --p4 PASSWORD", "passwords of identities 1-4"},
    {"-n|--n1 --n2 --n3 --n4 NAME", "display names of identities 1-4"},
    {"-e SECONDS", "registration expiry"},
    {"--subscribe-expiry SECONDS", "message-waiting subscription expiry"},
    {"--mwi N", "subscribe to message waiting"},
    {"--rereg-inval SECONDS", "registration retry interval (default 10)"},
    {"--reg-mode N", "registration mode"},
    {"--exp-mode N", "expiry mode"},
    {"--reg_409_ignore", "ignore 409 answers to REGISTER"},
    {"--login-logout", "login/logout handling of registration answers"},
    {"--update-systime", "set the clock from registration answers"},
    {"--mul-num", "several numbers on one account"},
    {"--pmode N", "provider mode (1 also registers with a star)"},
    {"--user-type N", "user type (2: a line in DIAL counts as idle)"},
};
constexpr usage_line USAGE_LINES[] = {
    {"--ui PATH", "UI socket of each line (pattern with one %d)"},
    {"--mg PATH", "media gateway socket of each line (pattern with one %d)"},
    {"--oldui", "old UI text protocol"},
    {"--newui", "CCP/1.0 UI protocol"},
    {"--no-ui", "one line driven from the console"},
    {"--mode N", "operation mode 1-5"},
    {"--dispatch", "enable the UI DISPATCH command"},
    {"--df-line N", "line preferred for incoming calls"},
};
constexpr usage_line USAGE_CALLS[] = {
    {"-f NUMBER", "call-forward number"},
    {"-t TYPE", "call-forward type"},
    {"--nowait", "no call waiting by default"},
    {"--pkey", "dial # as a digit"},
    {"--vrb", "local ring-back tone while dialling"},
    {"--dtmf PT", "RFC 2833 payload type (default 101)"},
    {"--obddtmf N", "out-of-band DTMF type (1 = RFC 2833)"},
    {"--ptime MS", "packet time offered in SDP"},
    {"--t38", "T.38 fax on lines 1 and 2"},
    {"--alias-codec", "codec negotiation per account"},
    {"--music-on-hold N", "local music on hold"},
    {"--pending-lbc", "pending-call handling"},
    {"--dial-on-hold N", "dialling while a call is held"},
    {"--retrieve-disable", "accepted; no effect"},
    {"--early-media", "answer INVITEs with 183 instead of 180"},
    {"--auto-idle MS", "return to idle after a call ends"},
    {"--link-test", "answer link tests"},
};
constexpr usage_line USAGE_TRANSPORT[] = {
    {"-r N", "Route header handling of outgoing messages"},
    {"--tos N", "IP type of service of the SIP socket"},
    {"--noalive", "no UDP keepalive"},
    {"--spam", "drop messages matching the spam pattern"},
    {"--ignore_contact", "ignore the Contact of answers"},
};
constexpr usage_line USAGE_RELAY[] = {
    {"--relay-server LIST", "relay servers"},
    {"--relay-port PORT", "relay port"},
    {"--relay-user NAME", "relay user"},
    {"--relay-passwd PASSWORD", "relay password"},
    {"--relay-encrypt", "encrypt the relay login"},
};
constexpr usage_line USAGE_CIPHERS[] = {
    {"--rc4-crypt", "RC4 signalling cipher"},
    {"--rc4-key KEY", "RC4 key"},
    {"--fast-crypt", "fast signalling cipher"},
    {"--et263-crypt", "ET263 signalling cipher"},
    {"--et263-crypt-type N", "ET263 cipher type (default 1)"},
    {"--et263-crypt-dep N", "ET263 cipher depth (default 40)"},
    {"--vos-crypt", "VOS signalling cipher"},
    {"--avs-crypt", "AVS signalling cipher"},
    {"--n2c-crypt", "N2C signalling cipher"},
};
constexpr usage_line USAGE_CONFIG[] = {
    {"--envcfg", "configuration keys from environment variables"},
    {"--syscfg", "configuration keys from the configuration store"},
    {"--help", "this summary"},
    {"--version", "the version"},
};

#define USAGE_GROUP(title, lines)                                                                  \
    { title, lines, static_cast<int>(std::size(lines)) }
constexpr usage_group USAGE[] = {
    USAGE_GROUP("Server and network", USAGE_SERVER),
    USAGE_GROUP("Accounts and registration", USAGE_ACCOUNTS),
    USAGE_GROUP("Lines and user interface", USAGE_LINES),
    USAGE_GROUP("Calls, dialling and media", USAGE_CALLS),
    USAGE_GROUP("SIP transport", USAGE_TRANSPORT),
    USAGE_GROUP("Relay", USAGE_RELAY),
    USAGE_GROUP("Signalling ciphers", USAGE_CIPHERS),
    USAGE_GROUP("Configuration source and information", USAGE_CONFIG),
};
#undef USAGE_GROUP

void print_usage(const char *program) {
    std::printf("Usage: %s [options]\n"
                "SIP signalling daemon for analog telephone (FXS) lines.\n"
                "SIP timing keys come from the configuration store named by FXSIPD_SYSCFG\n"
                "(default /etc/fxsipd/syscfg.conf).\n",
                program);
    for (const usage_group &g : USAGE) {
        std::printf("\n%s:\n", g.title);
        for (int i = 0; i < g.count; ++i)
            std::printf("  %-34s %s\n", g.lines[i].option, g.lines[i].text);
    }
}

// Decimal conversion without a check, as atoi, but without overflow.
int to_int(const char *text) {
    const long long v = std::strtoll(text, nullptr, 10);
    return static_cast<int>(v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : v));
}
// Unsigned conversion in any base, kept as its 32-bit pattern.
int to_uint_auto(const char *text) {
    return static_cast<int>(static_cast<uint32_t>(std::strtoul(text, nullptr, 0)));
}

void set_rc4_key(const char *key) {
    const size_t n = std::strlen(key);
    const size_t keep = n < gs_rc4_key.size() ? n : gs_rc4_key.size() - 1;
    if (keep < n) LOG("rc4 key longer than %zu bytes, cut", keep);
    std::memcpy(gs_rc4_key.data(), key, keep);
    gs_rc4_key[keep] = '\0';
}

// Applies long option `index` with its argument (NULL for flags).
void apply_long_option(int index, const char *arg, cmd_config *cfg) {
    switch (index) {
    case 0:
        cfg->ui_address = arg;
        break;
    case 1:
        cfg->mg_address = arg;
        break;
    case 2:
        gi_old_ui = 1;
        break;
    case 3:
        cfg->local_port = arg;
        break;
    case 4:
        gi_syscfg_type = 1;
        break;
    case 5:
        gi_syscfg_type = 2;
        break;
    case 6:
        cfg->proxy = arg;
        break;
    case 7:
        cfg->domain = arg;
        break;
    case 8:
        gi_old_ui = 2;
        LOG("New UI");
        break;
    case 9:
        gi_dtmf_pt = to_int(arg);
        if (gi_dtmf_pt <= 95) gi_dtmf_pt = 101;
        break;
    case 10:
        gi_is_waiting = 0;
        break;
    case 11:
        cfg->outbound_proxy = arg;
        break;
    case 12:
        gi_spam_filter = 1;
        break;
    case 13:
        cfg->mwi = arg;
        break;
    case 14:
        gi_omode = to_int(arg);
        break;
    case 15:
        gi_outband_dtmf_type = to_int(arg);
        break;
    case 16:
        cfg->portfwd = arg;
        break;
    case 17:
        gi_pound_key_as_digit = 1;
        break;
    case 18:
        gi_no_keepalive = 1;
        break;
    case 19:
        gi_ptime = to_int(arg);
        break;
    case 20:
        gi_pmode = to_int(arg);
        if (gi_pmode == 1) gi_reg_send_star = 1;
        break;
    case 21:
        cfg->agent = arg;
        if (*arg) gi_user_agent = 1;
        break;
    case 22:
        gi_tos = to_uint_auto(arg);
        break;
    case 23:
        cfg->relay_server = arg;
        break;
    case 24:
        cfg->relay_port = to_int(arg);
        break;
    case 25:
        cfg->relay_user = arg;
        break;
    case 26:
        cfg->relay_password = arg;
        break;
    case 27:
        cfg->relay_encrypt = 1;
        break;
    case 28:
        break; // retrieve-disable: accepted, no effect
    case 29:
        gi_update_system_time = 1;
        break;
    case 30:
        gi_register_retry_interval = to_int(arg);
        if (gi_register_retry_interval < 1) gi_register_retry_interval = 10;
        break;
    case 31:
        gi_p2p = 1;
        break;
    case 32:
        gi_virtual_rb_tone = 1;
        break;
    case 33:
        gi_rc4_crypt = 1;
        break;
    case 34:
        set_rc4_key(arg);
        break;
    case 35:
        gi_no_ui = 1;
        break;
    case 36:
        gi_backup_svr = 1;
        break;
    case 37:
        gi_ignore_contact = 1;
        break;
    case 38:
        gi_fast_crypt = 1;
        break;
    case 39:
        gi_mul_svr = 1;
        break;
    case 40:
        gi_t38 = 1;
        break;
    case 41:
        cfg->subscribe_expires = arg;
        break;
    case 42:
        gi_srv = 1;
        break;
    case 43:
        gi_lc_music_on_hold = to_int(arg);
        break;
    case 44:
        gi_dispatch = 1;
        break;
    case 45:
        gi_ignore_reg_409 = 1;
        break;
    case 46:
    case 47:
    case 48:
    case 49:
        cfg->dial_digits[index - 46] = arg;
        break;
    case 50:
    case 51:
    case 52:
    case 53:
        cfg->login_names[index - 50] = arg;
        break;
    case 54:
    case 55:
    case 56:
    case 57:
        cfg->passwords[index - 54] = arg;
        break;
    case 58:
    case 59:
    case 60:
    case 61:
        cfg->display_names[index - 58] = arg;
        break;
    case 62:
        gi_mul_num = 1;
        break;
    case 63:
        gi_alias_codec = 1;
        break;
    case 64:
        gi_pending_lbc = 1;
        break;
    case 65:
        gi_default_line = to_int(arg);
        break;
    case 66:
        gi_user_type = to_int(arg);
        break;
    case 67:
        gi_login_logout = 1;
        break;
    case 68:
        gi_reg_mode = to_int(arg);
        break;
    case 69:
        gi_exp_mode = to_int(arg);
        break;
    case 70:
        gi_link_test = 1;
        break;
    case 71:
        gi_et263_crypt = 1;
        break;
    case 72:
        gi_et263_crypt_t = to_int(arg);
        break;
    case 73:
        gi_et263_crypt_l = to_int(arg);
        break;
    case 74:
        gi_vos_crypt = 1;
        break;
    case 75:
        gi_avs_crypt = 1;
        break;
    case 76:
        gi_dial_on_hold = to_int(arg);
        break;
    case 77:
        gi_early_media = 1;
        break;
    case 78:
        gi_n2c_crypt = 1;
        break;
    case 79:
        gi_auto_idle = to_int(arg);
        break;
    default:
        break;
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
    for (;;) {
        int index = -1;
        const int c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS.data(), &index);
        if (c == -1) break;
        switch (c) {
        case 0:
            if (index == OPT_HELP) {
                print_usage(argc > 0 && argv[0] ? argv[0] : "fxsipd");
                std::fflush(stdout);
                return PARSE_CMD_EXIT;
            }
            if (index == OPT_VERSION) {
                std::printf("fxsipd %s\n", FXSIPD_VERSION);
                std::fflush(stdout);
                return PARSE_CMD_EXIT;
            }
            apply_long_option(index, optarg, cfg);
            break;
        case 's':
            cfg->server = optarg;
            break;
        case 'x':
            cfg->stun_server = optarg;
            break;
        case 'u':
            cfg->dial_digits[0] = optarg;
            break;
        case 'n':
            cfg->display_names[0] = optarg;
            break;
        case 'l':
            cfg->login_names[0] = optarg;
            break;
        case 'p':
            cfg->passwords[0] = optarg;
            break;
        case 'f':
            cfg->forward_number = optarg;
            break;
        case 't':
            cfg->forward_type = optarg;
            break;
        case 'e':
            cfg->register_expires = optarg;
            break;
        case 'r':
            gi_disable_route_field = to_uint_auto(optarg);
            break;
        default:
            break; // unknown option or missing argument: reported by getopt, skipped
        }
    }
    for (auto *texts : {&cfg->display_names, &cfg->login_names, &cfg->passwords})
        for (const char *&t : *texts)
            if (!t) t = "";
    return 0;
}

const option *cmd_long_options() {
    return LONG_OPTIONS.data();
}
