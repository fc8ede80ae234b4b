#include "sip/digest.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include <osipparser2/osip_md5.h>

#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "runtime/log.h"

namespace {

// Plain pointer without a lock: change it only while no other thread is building an authorization.
digest_clock_fn g_clock = nullptr;

constexpr char QOP_AUTH_INT[] = "auth-int";
constexpr char QOP_AUTH[] = "auth";
constexpr char ALGORITHM_MD5_SESS[] = "md5-sess";

const char *or_empty(const char *s) {
    return s ? s : "";
}

// Incremental MD5 over several parts.
class md5_sum {
  public:
    md5_sum() { osip_MD5Init(&ctx_); }
    // Returns the object so that parts can be chained. The length is narrowed to unsigned int, so
    // one part must fit that type.
    md5_sum &add(const void *data, size_t length) {
        // The library's update takes a non-const pointer but only reads it.
        osip_MD5Update(&ctx_, static_cast<unsigned char *>(const_cast<void *>(data)),
                       static_cast<unsigned int>(length));
        return *this;
    }
    md5_sum &add(const char *text) { return add(text, std::strlen(text)); }
    // Closes the running hash: call it once, after the last add, and use a new object for the next
    // digest.
    void final(HASH digest) { osip_MD5Final(digest, &ctx_); }

  private:
    osip_MD5_CTX ctx_{};
};

// A new stack string, owned by whoever the setter hands it to.
char *stack_copy(const std::string &s) {
    return osip_strdup(s.c_str());
}

std::string quoted(const std::string &s) {
    return "\"" + s + "\"";
}

// The token chosen from the challenge's qop options, or "" for none.
const char *choose_qop(const std::string &options) {
    if (options.empty()) return "";
    // The longer name is tested first because "auth" is a prefix of "auth-int". Only the start of
    // the list is compared, so "auth,auth-int" gives "auth" and "auth-int,auth" gives "auth-int".
    if (strncasecmp(options.c_str(), QOP_AUTH_INT, std::strlen(QOP_AUTH_INT)) == 0)
        return QOP_AUTH_INT;
    if (strncasecmp(options.c_str(), QOP_AUTH, std::strlen(QOP_AUTH)) == 0) return QOP_AUTH;
    return "";
}

// The Request-URI of the request being authenticated, for every method.
std::string digest_uri(osip_message_t *request, alias *a) {
    char *text = nullptr;
    if (request && request->req_uri && osip_uri_to_str(request->req_uri, &text) == 0 && text) {
        osip_text_ptr owner(text);
        return owner.get();
    }
    return "sip:" + (a ? a->server : std::string());
}

// Puts a new authorization at the head of list, keeping a copy in *keep
// when keep is given.
int add_auth(osip_list_t *list, osip_message_t *request, alias *a, call *c, contact *ct,
             osip_www_authenticate_t *challenge, osip_authorization **keep) {
    osip_authorization_ptr auth;
    if (create_auth(challenge, request, a, c, ct, &auth) != 0) {
        LOG("create auth error!");
        return -1;
    }
    if (keep) {
        osip_authorization_t *copy = nullptr;
        // A failed clone is not an error: the call keeps its earlier copy and the request still
        // gets the header.
        if (osip_authorization_clone(auth.get(), &copy) == 0) {
            osip_authorization_ptr old(*keep); // the call's previous copy goes
            *keep = copy;                      // the call owns the copy now
        }
    }
    // Ownership is released only after the list has accepted the pointer; on failure auth still
    // frees it.
    if (osip_list_add(list, auth.get(), 0) < 0) return -1;
    (void)auth.release(); // the request's header list owns it now
    // The stack caches a message's text, so without this the request could be sent as it was
    // before the header was added.
    osip_message_force_update(request);
    return 0;
}

} // namespace

void digest_set_clock(digest_clock_fn clock) {
    g_clock = clock;
}

std::string unq(const char *text) {
    if (!text) return {};
    const char *open = std::strchr(text, '"');
    if (!open) return text;
    const char *close = std::strchr(open + 1, '"');
    if (!close) return open + 1;
    // For "abc" in quotes, open is at 0 and close at 4, so the length is 4 - 0 - 1 = 3.
    return std::string(open + 1, static_cast<size_t>(close - open - 1));
}

void CvtHex(const HASH digest, HASHHEX hex) {
    constexpr char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < HASHLEN; i++) {
        // High half first: byte 0x3f becomes '3' then 'f'. With the final NUL, hex needs 33
        // characters.
        hex[i * 2] = digits[(digest[i] >> 4) & 0xf];
        hex[i * 2 + 1] = digits[digest[i] & 0xf];
    }
    hex[HASHHEXLEN] = '\0';
}

void MD5(const void *data, size_t length, HASH digest) {
    md5_sum().add(data ? data : "", data ? length : 0).final(digest);
}

void DigestCalcHA1(const char *algorithm, const char *user, const char *realm, const char *password,
                   const char *nonce, const char *cnonce, HASHHEX ha1) {
    HASH h;
    md5_sum()
        .add(or_empty(user))
        .add(":")
        .add(or_empty(realm))
        .add(":")
        .add(or_empty(password))
        .final(h);
    if (strcasecmp(or_empty(algorithm), ALGORITHM_MD5_SESS) == 0) {
        HASH raw;
        // The second hash takes the 16 raw bytes, not their hexadecimal form, and its result then
        // replaces h.
        std::memcpy(raw, h, HASHLEN);
        md5_sum()
            .add(raw, HASHLEN)
            .add(":")
            .add(or_empty(nonce))
            .add(":")
            .add(or_empty(cnonce))
            .final(h);
    }
    CvtHex(h, ha1);
}

void DigestCalcResponse(const HASHHEX ha1, const char *nonce, const char *nonce_count,
                        const char *cnonce, const char *qop, const char *method,
                        const char *digest_uri, const HASHHEX entity, HASHHEX response) {
    HASH h;
    md5_sum a2;
    a2.add(or_empty(method)).add(":").add(or_empty(digest_uri));
    // Plain "auth" or no qop hashes method:uri; "auth-int" hashes method:uri:entity, where a null
    // entity adds nothing after the colon.
    if (strcasecmp(or_empty(qop), QOP_AUTH_INT) == 0)
        a2.add(":").add(entity ? entity : "", entity ? HASHHEXLEN : 0);
    a2.final(h);
    HASHHEX ha2;
    CvtHex(h, ha2);

    md5_sum r;
    r.add(ha1, HASHHEXLEN).add(":").add(or_empty(nonce)).add(":");
    // Without qop the input is ha1:nonce:ha2; with it, ha1:nonce:count:cnonce:qop:ha2. The server
    // repeats this from the header, so the values hashed here must equal those sent.
    if (qop && *qop)
        r.add(or_empty(nonce_count)).add(":").add(or_empty(cnonce)).add(":").add(qop).add(":");
    r.add(ha2, HASHHEXLEN).final(h);
    CvtHex(h, response);
}

int create_auth(osip_www_authenticate_t *challenge, osip_message_t *request, alias *a, call *,
                contact *ct, osip_authorization_ptr *out) {
    if (!challenge || !request || !out) return -1;
    std::string algorithm = unq(osip_www_authenticate_get_algorithm(challenge));
    const char *qop = choose_qop(unq(osip_www_authenticate_get_qop_options(challenge)));
    std::string nonce = unq(osip_www_authenticate_get_nonce(challenge));
    std::string opaque = unq(osip_www_authenticate_get_opaque(challenge));
    std::string realm = unq(osip_www_authenticate_get_realm(challenge));
    std::string user = ct ? ct->login : std::string();
    const char *password = ct ? ct->password.c_str() : "";
    const char *method = or_empty(osip_message_get_method(request));
    std::string uri = digest_uri(request, a);

    char cnonce[16] = "";
    HASHHEX entity_hex = "";
    if (*qop) {
        time_t now = g_clock ? g_clock() : time(nullptr);
        std::snprintf(cnonce, sizeof cnonce, "%08x", static_cast<unsigned>(now));
        osip_body_t *body = nullptr;
        HASH entity;
        if (osip_message_get_body(request, 0, &body) >= 0 && body && body->body)
            MD5(body->body, std::strlen(body->body), entity);
        else
            MD5("", 0, entity);
        CvtHex(entity, entity_hex);
    }
    HASHHEX ha1;
    DigestCalcHA1(algorithm.c_str(), user.c_str(), realm.c_str(), password, nonce.c_str(), cnonce,
                  ha1);
    HASHHEX response;
    DigestCalcResponse(ha1, nonce.c_str(), DIGEST_NONCE_COUNT, cnonce, qop, method, uri.c_str(),
                       entity_hex, response);

    osip_authorization_t *raw = nullptr;
    if (osip_authorization_init(&raw) != 0) return -1;
    osip_authorization_ptr auth(raw);
    // Each setter takes over the string it is given.
    osip_authorization_set_auth_type(auth.get(), stack_copy(DIGEST_SCHEME));
    osip_authorization_set_username(auth.get(), stack_copy(quoted(user)));
    osip_authorization_set_realm(auth.get(), stack_copy(quoted(realm)));
    osip_authorization_set_nonce(auth.get(), stack_copy(quoted(nonce)));
    osip_authorization_set_uri(auth.get(), stack_copy(quoted(uri)));
    osip_authorization_set_response(auth.get(), stack_copy(quoted(response)));
    if (!algorithm.empty()) osip_authorization_set_algorithm(auth.get(), stack_copy(algorithm));
    if (*qop) {
        osip_authorization_set_message_qop(auth.get(), stack_copy(qop));
        osip_authorization_set_cnonce(auth.get(), stack_copy(quoted(cnonce)));
        osip_authorization_set_nonce_count(auth.get(), stack_copy(DIGEST_NONCE_COUNT));
    }
    if (!opaque.empty()) osip_authorization_set_opaque(auth.get(), stack_copy(quoted(opaque)));
    *out = std::move(auth);
    return 0;
}

int add_www_auth(osip_message_t *request, alias *a, call *c, contact *ct,
                 osip_www_authenticate_t *challenge) {
    // Checked here because the address of a list inside request is taken before create_auth makes
    // its own null check.
    if (!request) return -1;
    return add_auth(&request->authorizations, request, a, c, ct, challenge,
                    c ? &c->authorization : nullptr);
}

int add_proxy_auth(osip_message_t *request, alias *a, call *c, contact *ct,
                   osip_www_authenticate_t *challenge) {
    if (!request) return -1;
    return add_auth(&request->proxy_authorizations, request, a, c, ct, challenge,
                    c ? &c->proxy_authorization : nullptr);
}

int add_www_auth2(osip_message_t *request, alias *a, call *c, contact *ct,
                  osip_www_authenticate_t *challenge) {
    if (!request) return -1;
    // The call still decides the digest URI, but its stored authorization is left untouched.
    return add_auth(&request->authorizations, request, a, c, ct, challenge, nullptr);
}

int add_proxy_auth2(osip_message_t *request, alias *a, call *c, contact *ct,
                    osip_www_authenticate_t *challenge) {
    if (!request) return -1;
    // As in add_www_auth2, no copy is kept, so the call's proxy_authorization stays what
    // add_proxy_auth last stored.
    return add_auth(&request->proxy_authorizations, request, a, c, ct, challenge, nullptr);
}
