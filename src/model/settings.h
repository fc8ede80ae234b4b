// Process-wide settings: set once at start by the command line or the
// configuration keys, read everywhere. Defaults live in settings.cpp.
#pragma once

#include <array>
#include <optional>
#include <string>

// The dialects of the UI link, the values of gi_old_ui.
enum ui_dialect : int {
    UI_DEFAULT = 0,   // short text commands
    UI_OLD_WORDS = 1, // the old words (--oldui)
    UI_CCP = 2,       // CCP/1.0 messages (--newui)
};

// UI and operation mode
extern int gi_old_ui;      // UI dialect (ui_dialect)
extern int gi_omode;       // operation mode; 1..5 select that mode's line tables
extern int gi_syscfg_type; // 0 command line, 1 environment, 2 configuration store
extern int gi_no_ui;       // one line driven from the console
extern int gi_dispatch;    // the UI "DISPATCH" command is enabled
extern int gi_mdebug_p;    // set by the UI "mdebug" command
extern std::optional<std::string> gs_dial_digits; // number of the UI "PNUM" command
extern std::string gs_status_file;                // the status file (app/status.h); empty: none
extern int gi_user_type;                          // 2 lets a line in DIAL count as idle

// Dialling and calls
extern int gi_dtmf_pt;            // RFC 2833 payload type
extern int gi_is_waiting;         // accounts default to call waiting
extern int gi_outband_dtmf_type;  // 1 = RFC 2833 events
extern int gi_pound_key_as_digit; // "#" is dialled as a digit
extern int gi_ptime;              // packet time offered in SDP, -1 default
extern int gi_set_ptime;
extern int gi_virtual_rb_tone; // local ring-back tone while dialling
extern int gi_t38;             // T.38 fax on lines 1 and 2
extern int gi_lc_music_on_hold;
extern int gi_pending_lbc;
extern int gi_default_line; // line preferred for incoming calls
extern int gi_dial_on_hold;
extern int gi_early_media; // answer INVITEs with 183 instead of 180
extern int gi_auto_idle;   // ms
extern int gi_max_pending_call;
extern int gi_invite_non_sdp;
extern int gi_alias_codec; // codec negotiation per account

// Accounts and registration
extern int gi_pmode;
extern int gi_reg_send_star;
extern int gi_register_retry_interval; // seconds
extern int gi_update_system_time;
extern int gi_backup_svr;
extern int gi_ignore_contact;
extern int gi_mul_svr; // each account is its own server profile
extern int gi_mul_num; // several numbers on one account
extern int gi_ignore_reg_409;
extern int gi_login_logout;
extern int gi_reg_mode;
extern int gi_exp_mode;
extern int gi_link_test;
extern int gi_user_agent;
extern int gi_p2p; // 1 requested, 2 active peer-to-peer mode
extern int gi_srv;

// Transport
extern int gi_spam_filter;
extern int gi_trusted_only; // new requests only from the configured servers (net/admit.h)
extern int gi_no_keepalive;
extern int gi_tos;
extern int gi_disable_route_field;
extern int gi_is_stun;

// Signalling ciphers
extern int gi_rc4_crypt;
extern int gi_fast_crypt;
extern int gi_et263_crypt;
extern int gi_et263_crypt_t;
extern int gi_et263_crypt_l;
extern int gi_vos_crypt;
extern int gi_avs_crypt;
extern int gi_n2c_crypt;
extern std::array<char, 256> gs_rc4_key; // secret: never logged

// SIP timing (milliseconds unless noted)
extern int unanswer_exp;
extern int unanswer_fw_exp;
extern int gi_caller_drop_call_exp; // 0 = off
extern int keepalive_exp;           // seconds

// Scratch buffer for formatting texts and receiving UI commands; valid only
// until its next user.
inline constexpr int GS_BUFFER_SIZE = 65535;
extern std::array<char, GS_BUFFER_SIZE> gs_buffer;

// Puts every setting back to its default (start-up and test fixtures).
void settings_reset();
