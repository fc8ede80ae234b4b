// The signalling ciphers on the SIP socket: the one scheme that is switched
// on scrambles each datagram just before it is sent and unscrambles each one
// just after it is received; its key material comes from the configuration
// store; and it names the media session attributes of a call.
#pragma once

#include "net/crypt/fast_crypt.h" // crypt_attr_fn

struct phone;
struct line;
struct call;

// Configuration store keys of the key material; each names the built-in
// value when absent or empty (see the README). Read by crypt_init.
inline constexpr const char *CRYPT_FAST_KEY = "FAST_CRYPT_KEY";   // 32 hex digits
inline constexpr const char *CRYPT_AVS_TABLE = "AVS_CRYPT_TABLE"; // a file of 4096 bytes
inline constexpr const char *CRYPT_N2C_MAP = "N2C_CRYPT_MAP";     // a file of 256 bytes

// At start, after the command line: loads the key material of the schemes
// that are on and warns once when rc4-crypt has no key. -1 after logging a
// setting that cannot be used.
int crypt_init();
// Back to the built-in key material and no cached state (tests).
void crypt_reset();

// The datagram of *length bytes at data (the queue's own copy), scrambled
// with the scheme that is on, in the sending order: fast-crypt (datagrams
// longer than 2 bytes), rc4-crypt, et263-crypt, vos-crypt, avs-crypt,
// n2c-crypt. Returns what to send, with *length set: data itself (changed in
// place, or unchanged when no scheme applies or an encoder fails), or
// gs_buffer. NULL (logged) when the datagram must be dropped: its scrambled
// form would not fit the buffer, or rc4-crypt has no key.
const char *scramble_outgoing(phone *p, char *data, int *length);

// The datagram of length bytes at buf (gs_buffer), unscrambled in place with
// the scheme that is on, in the receiving order: et263-crypt, vos-crypt,
// avs-crypt, n2c-crypt, rc4-crypt, fast-crypt (datagrams of 8 bytes or
// more). Returns the new length; a decoder that fails leaves the bytes as
// received. -1 (logged) when the datagram must be dropped: a fast-crypt
// datagram whose length is not a multiple of 8, or rc4-crypt without a key.
int unscramble_incoming(phone *p, char *buf, int length);

// The media session attributes of the schemes that are on, in the order
// fast-crypt, vos-crypt, n2c-crypt, each set through set.
void crypt_set_session_attr(line *l, call *c, crypt_attr_fn set);
