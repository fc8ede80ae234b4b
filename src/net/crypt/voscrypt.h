// The account-keyed scheme (vos-crypt): each datagram carries the account's
// identifier in clear and the SIP message encrypted with RC4 keyed by that
// account's password.
//
//   offset 0  2  protocol identifier 0x4B53 (big-endian, as every field)
//          2  2  reserve, 0
//          4  2  algorithm, 1
//          6  2  total length minus 8
//          8  1  identifier type, 0
//          9  1  identifier length L (at most 127)
//         10  L  identifier
//     10 + L     the SIP message, RC4
#pragma once

#include <string_view>

#include "net/crypt/fast_crypt.h" // crypt_attr_fn

struct phone;
struct call;
struct line;
struct osip_message;
struct secret;

inline constexpr int VOS_PROTOCOL_ID = 0x4B53;
inline constexpr int VOS_HEADER_LEN = 10;
inline constexpr int VOS_IDENTIFIER_MAX = 127;

// The password of the account with this identifier, or NULL (logged).
using vos_password_fn = const secret *(*)(void *ctx, std::string_view identifier);

// The password of the contact whose dial digits are identifier, through the
// phone's groups and aliases ("no group matched!", "no alias matched!").
const secret *vos_phone_password(void *phone, std::string_view identifier);

// The datagram framed and encrypted into out of cap bytes: the new length;
// -1 when the message has no identifier (the user of From for a request, of
// To for a response, at most 127 characters) or no password is found for
// it; -2 when it would not fit.
int vos_encrypt(const char *data, int len, char *out, int cap, vos_password_fn password, void *ctx);
// A received datagram in buf: on success the plain message at the start of
// buf, the rest of the old datagram cleared, and its length; -1 and buf as
// received otherwise ("FUNCTION FAILED").
int vos_decrypt(char *buf, int len, vos_password_fn password, void *ctx);

// Records the call's key from the Call-ID of its INVITE (the code of the
// first character of the number part); only with gi_vos_crypt. 0, or -1
// without a Call-ID.
int get_vos_key(osip_message *request, call *c);

// Sets "callReferenceValue" (the call's key) and "crypt" = "VOS2000"; only
// with gi_vos_crypt.
void vos_crypt_set_session_attr(line *l, call *c, crypt_attr_fn set);
