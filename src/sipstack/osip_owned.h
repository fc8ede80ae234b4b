// Owners for the C objects of libosip2. Deleters are stateless so an owner
// stays one pointer wide. Outside this header, net/ares_owned.h (c-ares) and
// the transaction reaper nothing calls a library free function.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <ctime>
#include <sys/time.h>

#include <osip2/osip.h>
#include <osip2/osip_dialog.h>
#include <osipparser2/osip_message.h>
#include <osipparser2/sdp_message.h>

struct osip_message_deleter {
    void operator()(osip_message_t *m) const { osip_message_free(m); }
};
struct sdp_message_deleter {
    void operator()(sdp_message_t *m) const { sdp_message_free(m); }
};
struct sdp_media_deleter {
    void operator()(sdp_media_t *m) const { sdp_media_free(m); }
};
struct sdp_connection_deleter {
    void operator()(sdp_connection_t *c) const { sdp_connection_free(c); }
};
struct sdp_attribute_deleter {
    void operator()(sdp_attribute_t *a) const { sdp_attribute_free(a); }
};
struct osip_dialog_deleter {
    void operator()(osip_dialog_t *d) const { osip_dialog_free(d); }
};
struct osip_authorization_deleter {
    void operator()(osip_authorization_t *a) const { osip_authorization_free(a); }
};
struct osip_www_authenticate_deleter {
    void operator()(osip_www_authenticate_t *a) const { osip_www_authenticate_free(a); }
};
struct osip_uri_deleter {
    void operator()(osip_uri_t *u) const { osip_uri_free(u); }
};
struct osip_from_deleter { // also To and Route, which share its type
    void operator()(osip_from_t *f) const { osip_from_free(f); }
};
struct osip_call_id_deleter {
    void operator()(osip_call_id_t *c) const { osip_call_id_free(c); }
};
struct osip_text_deleter { // texts from osip_message_to_str, sdp_message_to_str, *_to_str
    void operator()(char *p) const { osip_free(p); }
};
struct osip_body_deleter {
    void operator()(osip_body_t *b) const { osip_body_free(b); }
};
struct osip_event_deleter { // events from osip_parse and osip_new_outgoing_sipmessage
    void operator()(osip_event_t *e) const { osip_event_free(e); }
};

using osip_message_ptr = std::unique_ptr<osip_message_t, osip_message_deleter>;
using sdp_message_ptr = std::unique_ptr<sdp_message_t, sdp_message_deleter>;
using sdp_media_ptr = std::unique_ptr<sdp_media_t, sdp_media_deleter>;
using sdp_connection_ptr = std::unique_ptr<sdp_connection_t, sdp_connection_deleter>;
using sdp_attribute_ptr = std::unique_ptr<sdp_attribute_t, sdp_attribute_deleter>;
using osip_dialog_ptr = std::unique_ptr<osip_dialog_t, osip_dialog_deleter>;
using osip_authorization_ptr = std::unique_ptr<osip_authorization_t, osip_authorization_deleter>;
using osip_www_authenticate_ptr =
    std::unique_ptr<osip_www_authenticate_t, osip_www_authenticate_deleter>;
using osip_uri_ptr = std::unique_ptr<osip_uri_t, osip_uri_deleter>;
using osip_from_ptr = std::unique_ptr<osip_from_t, osip_from_deleter>;
using osip_call_id_ptr = std::unique_ptr<osip_call_id_t, osip_call_id_deleter>;
using osip_text_ptr = std::unique_ptr<char, osip_text_deleter>;
using osip_body_ptr = std::unique_ptr<osip_body_t, osip_body_deleter>;
using osip_event_ptr = std::unique_ptr<osip_event_t, osip_event_deleter>;

// Frees a library object a struct field owns, through its owner type, and
// clears the field: release_owned<osip_dialog_ptr>(c->dialog).
template <typename Owner, typename T> void release_owned(T *&field) {
    Owner owner(std::exchange(field, nullptr));
}

// Replaces a text the stack owns (a dialog's tag, a parameter's value) with
// a copy of value (NULL clears it).
inline void osip_text_replace(char *&slot, const char *value) {
    osip_free(slot);
    slot = value ? osip_strdup(value) : nullptr;
}

// Factories: an owner, or null when the library failed.
inline osip_message_ptr osip_message_new() {
    osip_message_t *m = nullptr;
    if (osip_message_init(&m) != 0) return nullptr;
    return osip_message_ptr(m);
}
inline osip_message_ptr osip_message_parse_ptr(const char *buf, size_t len) {
    osip_message_ptr m = osip_message_new();
    if (!m || osip_message_parse(m.get(), buf, len) != 0) return nullptr;
    return m;
}
inline osip_message_ptr osip_message_clone_ptr(const osip_message_t *src) {
    osip_message_t *m = nullptr;
    if (!src || osip_message_clone(src, &m) != 0) return nullptr;
    return osip_message_ptr(m);
}
inline sdp_message_ptr sdp_message_new() {
    sdp_message_t *s = nullptr;
    if (sdp_message_init(&s) != 0) return nullptr;
    return sdp_message_ptr(s);
}
// The stack's SDP parser can read one byte past the end of a body whose
// last line is a media line without formats: it is given a copy that ends
// in two NULs.
inline sdp_message_ptr sdp_message_parse_ptr(const char *text) {
    if (!text) return nullptr;
    std::string padded(text);
    padded.push_back('\0'); // c_str() adds the second
    sdp_message_ptr s = sdp_message_new();
    if (!s || sdp_message_parse(s.get(), padded.c_str()) != 0) return nullptr;
    return s;
}
inline sdp_message_ptr sdp_message_clone_ptr(sdp_message_t *src) {
    sdp_message_t *s = nullptr;
    if (!src || sdp_message_clone(src, &s) != 0) return nullptr;
    return sdp_message_ptr(s);
}
inline sdp_media_ptr sdp_media_new() {
    sdp_media_t *m = nullptr;
    if (sdp_media_init(&m) != 0) return nullptr;
    return sdp_media_ptr(m);
}
// A copy of text in the library's allocator, for setters that take ownership.
inline osip_text_ptr osip_text_dup(const char *text) {
    return osip_text_ptr(text ? osip_strdup(text) : nullptr);
}
inline osip_text_ptr osip_message_to_str_ptr(osip_message_t *m, size_t *len) {
    char *text = nullptr;
    size_t n = 0;
    if (!m || osip_message_to_str(m, &text, &n) != 0) return nullptr;
    if (len) *len = n;
    return osip_text_ptr(text);
}
inline osip_text_ptr sdp_message_to_str_ptr(sdp_message_t *s) {
    char *text = nullptr;
    if (!s || sdp_message_to_str(s, &text) != 0) return nullptr;
    return osip_text_ptr(text);
}
