/*
 * Wraps a SIP message in a header that names the account and encrypts the message with that
 * account's password. The sender finds the identifier by parsing the message, the receiver reads
 * it from the header, and both obtain the password through the callback. For media, get_vos_key
 * has to store a value on the call before vos_crypt_set_session_attr publishes it.
 */
#include "net/crypt/voscrypt.h"

#include <cstring>
#include <string>

#include <osipparser2/osip_parser.h>

#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/group.h"
#include "model/phone.h"
#include "model/settings.h"
#include "net/crypt/rc4_crypt.h"
#include "runtime/log.h"
#include "sipstack/osip_owned.h"

namespace {

// One datagram's context: the identifier, a copy of the password and the
// output. Lives for one datagram.
struct vos_crypt_ctx {
    std::string identifier;
    secret password;
};

// The casts keep bytes of 0x80 and above from turning negative before they are combined.
int be16(const char *p) {
    return static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1]);
}

void put_be16(char *p, int v) {
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}

// The identifier of an outgoing message: the From user of a request, the To
// user of a response.
bool identifier_of(const char *data, int len, std::string *out) {
    // A SIP message starts with a method or "SIP/"; anything else (the
    // keepalive) is not given to the parser.
    if (len < 1 || data[0] < 'A' || data[0] > 'Z') return false;
    osip_message_t *raw = nullptr;
    if (osip_message_init(&raw) != 0) return false;
    osip_message_ptr msg(raw);
    if (osip_message_parse(raw, data, static_cast<size_t>(len)) != 0) return false;
    // On outgoing messages this is the local side: a response repeats the From and To of the
    // request it answers, so there the local user stands in To.
    osip_from_t *party = MSG_IS_REQUEST(raw) ? raw->from : raw->to;
    if (!party || !party->url || !party->url->username || !*party->url->username) return false;
    *out = party->url->username;
    return true;
}

// An empty password counts as none, because RC4 cannot be keyed with zero bytes.
bool find_password(vos_crypt_ctx *ctx, vos_password_fn password, void *user) {
    const secret *found = password ? password(user, ctx->identifier) : nullptr;
    if (!found || found->empty()) return false;
    ctx->password = *found;
    return true;
}

} // namespace

// Takes a void pointer to fit vos_password_fn. The result points into the contact itself, so it is
// valid only as long as that contact.
const secret *vos_phone_password(void *phone_obj, std::string_view identifier) {
    auto *p = static_cast<phone *>(phone_obj);
    if (!p) return nullptr;
    // The view need not end in a zero byte and is read-only; the string gives the search callbacks
    // a terminated, writable copy.
    std::string digits(identifier);
    // The same digits narrow the search from group to alias to contact, and a miss at either of
    // the first two levels ends it.
    auto *g =
        static_cast<group *>(klist_search_ex(&p->groups, digits.data(), group_search_by_alias));
    if (!g) {
        LOG("no group matched!");
        return nullptr;
    }
    auto *a = static_cast<alias *>(
        klist_search_ex(&g->aliases, digits.data(), alias_search_by_dial_digits));
    if (!a) {
        LOG("no alias matched!");
        return nullptr;
    }
    auto *c = static_cast<contact *>(klist_search_ex(&a->contacts, digits.data(), contact_cmp));
    return c ? &c->password : nullptr;
}

int vos_encrypt(const char *data, int len, char *out, int cap, vos_password_fn password,
                void *user) {
    if (!data || len <= 0 || !out) return -1;
    vos_crypt_ctx ctx;
    if (!identifier_of(data, len, &ctx.identifier)) {
        LOG("no identifier in the message");
        return -1;
    }
    const int id_len = static_cast<int>(ctx.identifier.size());
    if (id_len > VOS_IDENTIFIER_MAX) {
        LOG("identifier longer than %d characters", VOS_IDENTIFIER_MAX);
        return -1;
    }
    if (!find_password(&ctx, password, user)) {
        LOG("no password for the identifier");
        return -1;
    }
    const long total = static_cast<long>(VOS_HEADER_LEN) + id_len + len;
    // An identifier of 4 characters and a message of 500 bytes make 10 + 4 + 500 = 514, stored as
    // 506. The second test keeps that figure within its 16-bit field.
    if (total > cap || total - 8 > 0xFFFF) return -2;
    put_be16(out, VOS_PROTOCOL_ID);
    put_be16(out + 2, 0);
    put_be16(out + 4, 1);
    put_be16(out + 6, static_cast<int>(total - 8));
    out[8] = 0;
    out[9] = static_cast<char>(id_len);
    std::memcpy(out + VOS_HEADER_LEN, ctx.identifier.data(), static_cast<size_t>(id_len));
    char *payload = out + VOS_HEADER_LEN + id_len;
    std::memmove(payload, data, static_cast<size_t>(len));
    // Only the message is encrypted; the identifier stays readable because the receiver needs it
    // to find the key.
    if (rc4_crypt_datagram(ctx.password.value, payload, len) < 0) return -1;
    return static_cast<int>(total);
}

int vos_decrypt(char *buf, int len, vos_password_fn password, void *user) {
    // The length test comes first so that the two field reads stay inside the datagram.
    if (!buf || len < VOS_HEADER_LEN || be16(buf) != VOS_PROTOCOL_ID || be16(buf + 6) != len - 8) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    // Read as unsigned, since a negative length would slip past both upper limits below.
    const int id_len = static_cast<unsigned char>(buf[9]);
    if (id_len > VOS_IDENTIFIER_MAX || id_len > len - VOS_HEADER_LEN) {
        LOG("FUNCTION FAILED");
        return -1;
    }
    vos_crypt_ctx ctx;
    ctx.identifier.assign(buf + VOS_HEADER_LEN, static_cast<size_t>(id_len));
    if (id_len == 0 || !find_password(&ctx, password, user)) {
        LOG("can not get password!");
        LOG("FUNCTION FAILED");
        return -1;
    }
    const int plain = len - VOS_HEADER_LEN - id_len;
    char *payload = buf + VOS_HEADER_LEN + id_len;
    (void)rc4_crypt_datagram(ctx.password.value, payload, plain);
    // Source and target can overlap, hence memmove. For the 514-byte example, 500 bytes move to
    // the front and the last 14 are cleared.
    std::memmove(buf, payload, static_cast<size_t>(plain));
    std::memset(buf + plain, 0, static_cast<size_t>(len - plain));
    return plain;
}

int get_vos_key(osip_message *request, call *c) {
    if (!gi_vos_crypt) return 0;
    if (!request || !c || !request->call_id || !request->call_id->number) return -1;
    // A Call-ID number starting with '7' gives 55, the character's code and not the digit's value.
    c->vos_key = static_cast<unsigned char>(request->call_id->number[0]);
    LOG("vos_key=%d", c->vos_key);
    return 0;
}

// The number is passed as a temporary string that ends with the statement, so set must not keep
// the pointer.
void vos_crypt_set_session_attr(line *l, call *c, crypt_attr_fn set) {
    if (!gi_vos_crypt || !c || !set) return;
    (void)set(l, c, "callReferenceValue", std::to_string(c->vos_key).c_str());
    (void)set(l, c, "crypt", "VOS2000");
}
