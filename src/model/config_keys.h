// Every key the daemon reads from the configuration store (or, with
// --envcfg, from the environment): its kind, the numbers it accepts, what is
// used otherwise and what it means. The README's table of keys is made from
// this one (tests/unit/model/config_keys_test.cpp fails when they differ),
// and the numeric keys are read through it.
#pragma once

#include <cstdint>
#include <string_view>

enum class key_kind {
    text,   // taken as written
    number, // a number within [min, max]
    flag,   // on when it is "1"
    secret, // a password: taken as written, never logged
};

// Where a key is read.
enum class key_source {
    store,  // the store, always (before the command line, whatever it says)
    config, // the store with --syscfg, the environment with --envcfg
};

struct config_key {
    const char *name; // "%d": a line (SIP_LINE) or profile (SIP_CONTACT) number
    key_kind kind;
    key_source source;
    int scale;             // numbers: 1, or 1000 for seconds kept in milliseconds
    int base;              // numbers: 10, or 0 for any base (0x1f, 017, 31)
    int64_t min;           // numbers: lowest accepted, after scaling
    int64_t max;           // numbers: highest accepted, after scaling
    int fallback;          // numbers: the value used for a bad one, where it is fixed
    const char *otherwise; // what is used when the key is absent (or bad)
    const char *meaning;
};

inline constexpr int64_t KEY_NO_LIMIT = INT32_MAX;

namespace config_key_rows {
constexpr config_key text(const char *name, const char *otherwise, const char *meaning) {
    return {name, key_kind::text, key_source::config, 1, 10, 0, 0, 0, otherwise, meaning};
}
constexpr config_key secret(const char *name, const char *otherwise, const char *meaning) {
    return {name, key_kind::secret, key_source::config, 1, 10, 0, 0, 0, otherwise, meaning};
}
constexpr config_key flag(const char *name, const char *meaning) {
    return {name, key_kind::flag, key_source::config, 1, 10, 0, 0, 0, "off", meaning};
}
constexpr config_key number(const char *name, int64_t min, int64_t max, int fallback,
                            const char *otherwise, const char *meaning) {
    return {name, key_kind::number, key_source::config, 1,      10, min,
            max,  fallback,         otherwise,          meaning};
}
// A SIP timing key of the store: any base, bounds after scaling to ms.
constexpr config_key timing(const char *name, int scale, int64_t min, int64_t max, int fallback,
                            const char *otherwise, const char *meaning) {
    return {name, key_kind::number, key_source::store, scale,  0, min,
            max,  fallback,         otherwise,         meaning};
}
constexpr config_key store_text(const char *name, const char *otherwise, const char *meaning) {
    return {name, key_kind::text, key_source::store, 1, 10, 0, 0, 0, otherwise, meaning};
}
} // namespace config_key_rows

// clang-format off
inline constexpr config_key CONFIG_KEYS[] = {
    // SIP timing, read from the store before the command line.
    config_key_rows::timing("RETRANSMIT_T1", 1, 200, 2000, 500, "500 ms", "SIP timer T1, ms"),
    config_key_rows::timing("RETRANSMIT_T2", 1, 2000, 8000, 4000, "4000 ms", "SIP timer T2, ms"),
    config_key_rows::timing("NON_INVITE_TS_EXP", 1000, 2000, 180000, 32000, "32 s", "lifetime of non-INVITE client transactions, s"),
    config_key_rows::timing("INVITE_TS_EXP", 1000, 5000, 360000, 180000, "32 s (180 s for a bad value)", "lifetime of INVITE client transactions, s"),
    config_key_rows::timing("UNANSWER_EXP", 1000, 32000, 600000, 32000, "180 s (32 s for a bad value)", "how long an incoming call rings before it is given up, s"),
    config_key_rows::timing("UNANSWER_FW_EXP", 1000, 5000, 600000, 30000, "30 s", "ring time before forward on no answer, s"),
    config_key_rows::timing("CALLEE_UNANSWER_EXP", 1000, 16000, KEY_NO_LIMIT, 0, "off", "how long an outgoing call may ring unanswered, s"),
    {"SIP_MSG_POUND_AS_POUND", key_kind::flag, key_source::store, 1, 10, 0, 0, 0, "off", "\"#\" is an ordinary character in SIP user parts"},
    config_key_rows::timing("SIP_KEEPALIVE_INTERVAL", 1, 1, 600, 10, "10 s", "period of the keepalive check, s"),
    config_key_rows::store_text("TZ", "GMT", "time-zone offset sent in SUBSCRIBE (\"GMT+8\")"),
    config_key_rows::store_text("MAC0%-", "no header", "text of the MAC header with --fast-crypt"),
    // The phone (with --syscfg or --envcfg).
    config_key_rows::text("SIP_REGISTRAR", "SIP_PROXY", "SIP server (registrar), host[:port]"),
    config_key_rows::text("SIP_PROXY", "SIP_REGISTRAR", "SIP proxy, host[:port]"),
    config_key_rows::text("SIP_HOME_DOMAIN", "the registrar's host", "home domain"),
    config_key_rows::text("SIP_LOCAL_IP", "none", "shown at start only"),
    config_key_rows::number("SIP_LOCAL_PORT", 1, 65535, 5060, "5060 (a bad one stops start-up)", "local SIP port"),
    config_key_rows::text("SIP_STUN_SERVER", "no STUN", "STUN server, host[:port]"),
    config_key_rows::text("SIP_NAT_TRAVERSAL", "STUN", "anything but STUN turns STUN off"),
    config_key_rows::text("SIP_PORTFWD_GW", "none", "public address for Contact (port forward), host[:port]"),
    config_key_rows::flag("SIP_P2P_ENABLE", "peer-to-peer mode when no profile has a server"),
    config_key_rows::flag("SIP_TRUSTED_ONLY", "new calls and requests only from the configured servers (--trusted-only)"),
    config_key_rows::text("SIP_STATUS_FILE", "none", "status file, KEY=VALUE lines rewritten as registrations and lines change (--status-file)"),
    config_key_rows::number("SIP_MWI", 0, KEY_NO_LIMIT, 0, "0", "message-waiting subscription (0 off)"),
    config_key_rows::flag("SIP_VIRTUAL_RB_TONE", "local ring-back tone while dialling"),
    config_key_rows::text("VENID", "none", "User-Agent text, with --agent only"),
    config_key_rows::flag("INBAND_DTMF", "DTMF in band (SIP_OUTBAND_DTMF_TYPE is not read)"),
    config_key_rows::number("SIP_OUTBAND_DTMF_TYPE", 0, KEY_NO_LIMIT, 0, "0", "out-of-band DTMF type (1 RFC 2833)"),
    config_key_rows::number("DTMF_PAYLOAD_TYPE", 96, 127, 96, "101", "RFC 2833 payload type"),
    config_key_rows::number("POUND_KEY_AS_DIGIT", 0, 1, 0, "0", "1: \"#\" is dialled as a digit"),
    config_key_rows::number("SIP_GROUP_NUM", 1, 64, 0, "none: start-up fails", "number of line groups"),
    // Line k (0, 1, ...); the list ends at the first line whose group is not one of them.
    config_key_rows::number("SIP_LINE%d_GROUP", -KEY_NO_LIMIT, KEY_NO_LIMIT, 0, "k", "group of line k"),
    config_key_rows::text("SIP_LINE%d_MG", "/tmp/mg<k>", "media process socket of line k"),
    config_key_rows::text("SIP_LINE%d_UI", "/tmp/.ippui<k>", "UI process socket of line k"),
    config_key_rows::text("SIP_LINE%d_UI_CLI", "/tmp/.ippui_cli<k>", "the daemon's own UI socket of line k"),
    // Profile j (0 to 17).
    config_key_rows::number("SIP_CONTACT%d_GROUP", -KEY_NO_LIMIT, KEY_NO_LIMIT, -1, "profile unused", "group of profile j"),
    config_key_rows::flag("SIP_CONTACT%d_DISABLE", "profile j is not used"),
    config_key_rows::text("SIP_CONTACT%d_DIAL_DIGITS", "identity unused", "number (user part) of an identity; also _2, _3, _4"),
    config_key_rows::text("SIP_CONTACT%d_DISPLAY_NAME", "empty", "display name of an identity; also _2, _3, _4"),
    config_key_rows::text("SIP_CONTACT%d_LOGIN", "empty", "digest login of an identity; also _2, _3, _4"),
    config_key_rows::secret("SIP_CONTACT%d_PASSWD", "empty", "digest password of an identity; also _2, _3, _4"),
    config_key_rows::text("SIP_CONTACT%d_SERVER", "SIP_CONTACT<j>_PROXY, else SIP_REGISTRAR", "registrar of profile j, host[:port]"),
    config_key_rows::text("SIP_CONTACT%d_PROXY", "SIP_CONTACT<j>_SERVER, else SIP_PROXY", "proxy of profile j, host[:port]"),
    config_key_rows::text("SIP_CONTACT%d_OUTBOUND_PROXY", "none", "outbound proxy of profile j"),
    config_key_rows::text("SIP_CONTACT%d_HOME_DOMAIN", "the server's host", "home domain of profile j"),
    config_key_rows::number("SIP_CONTACT%d_EXPIRED", 0, KEY_NO_LIMIT, 300, "300", "registration expiry, s (0: no REGISTER)"),
    config_key_rows::number("SIP_CONTACT%d_SUBSCRIBE_EXPIRED", 0, KEY_NO_LIMIT, 3600, "3600", "message-waiting subscription expiry, s (0: 3600)"),
    config_key_rows::number("SIP_CONTACT%d_CALL_WAIT", 0, 1, 1, "1 (0 with --nowait)", "call waiting"),
    config_key_rows::number("SIP_CONTACT%d_FORWARD_TYPE", 0, KEY_NO_LIMIT, 0, "0", "call-forward type (3 and 4 on no answer)"),
    config_key_rows::text("SIP_CONTACT%d_FORWARD_NUMBER", "empty", "call-forward number"),
    // Media process.
    config_key_rows::text("P%d_AUDIO_CODEC_PREFERENCE", "every built-in codec", "codec names in order for media device n"),
};
// clang-format on

// The row of a key name (with "%d" where the key has a number), nullptr for
// a key the daemon does not read.
constexpr const config_key *config_key_named(std::string_view name) {
    for (const config_key &k : CONFIG_KEYS)
        if (name == k.name) return &k;
    return nullptr;
}

// The number in text for key k (name: the key as read, with its number):
// true with *value set when it is a number within the key's range (scaled
// to the key's unit). Otherwise one log line names the key and the
// fallback, *value = fallback, and false. Values are never shown: a
// mistyped key may hold a password.
bool config_number(const config_key &k, const char *name, const char *text, int fallback,
                   int *value);
