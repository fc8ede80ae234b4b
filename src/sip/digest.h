// Digest access authentication (RFC 2617 over MD5, RFC 1321): the response
// to a 401 or 407 challenge, and the four operations that put the finished
// Authorization or Proxy-Authorization header into a request.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <string>

#include "sipstack/osip_owned.h"

struct alias;
struct call;
struct contact;

inline constexpr size_t HASHLEN = 16;
inline constexpr size_t HASHHEXLEN = 32;
using HASH = unsigned char[HASHLEN];
using HASHHEX = char[HASHHEXLEN + 1]; // lower-case hexadecimal and a NUL

inline constexpr char DIGEST_SCHEME[] = "Digest";
inline constexpr char DIGEST_NONCE_COUNT[] = "00000001";

// The text between the first double quote and the next one; everything
// after an opening quote that never closes; the whole text when it has no
// quote; "" for NULL.
std::string unq(const char *text);

void CvtHex(const HASH digest, HASHHEX hex);
// One-shot MD5 of a byte range.
void MD5(const void *data, size_t length, HASH digest);
// H(A1) as hexadecimal; MD5-sess (any letter case) hashes the raw digest
// with the nonce and client nonce. NULL arguments count as "".
void DigestCalcHA1(const char *algorithm, const char *user, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, HASHHEX ha1);
// The request digest as hexadecimal. The nonce count, client nonce and
// qop take part only when qop is non-empty; the entity digest only for
// "auth-int".
void DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nonce_count,
                        const char *cnonce, const char *qop, const char *method,
                        const char *digest_uri, const HASHHEX entity, HASHHEX response);

// Builds the authorization for request from challenge (a WWW- or
// Proxy-Authenticate header) with the contact's login and password. The
// digest URI is the request's Request-URI whatever its method
// ("sip:<alias server>" for a request without one); call is not read. 0
// with *out set (the caller owns it), -1 without a challenge.
int create_auth(osip_www_authenticate_t *challenge, osip_message_t *request, alias *a, call *c,
                contact *ct, osip_authorization_ptr *out);

// Insert the new header at the head of the request's Authorization
// (www) or Proxy-Authorization (proxy) list. add_www_auth and
// add_proxy_auth also keep a copy in the call when one is given (it
// replaces the call's authorization or proxy_authorization). 0, or -1 when
// create_auth failed ("create auth error!").
int add_www_auth(osip_message_t *request, alias *a, call *c, contact *ct,
                 osip_www_authenticate_t *challenge);
int add_proxy_auth(osip_message_t *request, alias *a, call *c, contact *ct,
                   osip_www_authenticate_t *challenge);
int add_www_auth2(osip_message_t *request, alias *a, call *c, contact *ct,
                  osip_www_authenticate_t *challenge);
int add_proxy_auth2(osip_message_t *request, alias *a, call *c, contact *ct,
                    osip_www_authenticate_t *challenge);

// The clock of the client nonce (seconds since 1970); nullptr restores time().
using digest_clock_fn = time_t (*)();
void digest_set_clock(digest_clock_fn clock);
