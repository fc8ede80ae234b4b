#include "sipstack/serialize.h"

#include <cstring>
#include <utility>

#include "sipstack/osip_owned.h"
#include "sipstack/uri_escape.h"

namespace {

// Takes a list out of the message for the time of one serialisation and
// puts it back, whatever happens in between.
class list_aside {
  public:
    list_aside(osip_list_t *list, bool active) : list_(active ? list : nullptr) {
        if (list_) {
            saved_ = *list_;
            osip_list_init(list_);
        }
    }
    ~list_aside() {
        if (list_) *list_ = saved_;
    }
    list_aside(const list_aside &) = delete;
    list_aside &operator=(const list_aside &) = delete;

  private:
    osip_list_t *list_;
    osip_list_t saved_{};
};

// Every body empty: the stack cannot write a zero-length body, so such
// bodies are left out and the message goes with Content-Length 0.
bool bodies_all_empty(osip_message_t *msg) {
    int n = osip_list_size(&msg->bodies);
    if (n <= 0) return false;
    for (int i = 0; i < n; i++) {
        auto *b = static_cast<osip_body_t *>(osip_list_get(&msg->bodies, i));
        if (b && b->length > 0) return false;
    }
    return true;
}

int serialise(osip_message_t *msg, char **dest, int omit, size_t *length) {
    if (!dest) return -1;
    *dest = nullptr;
    if (!msg) return -1;
    bool without_routes = omit != 0 && osip_list_size(&msg->routes) > 0;
    bool without_bodies = bodies_all_empty(msg);
    char *text = nullptr;
    size_t n = 0;
    int r;
    {
        list_aside routes(&msg->routes, without_routes);
        list_aside bodies(&msg->bodies, without_bodies);
        // The stack keeps the last text it wrote and hands it out again while
        // the message is unchanged; a text written without some parts must
        // neither be reused here nor be handed out later.
        if (without_routes || without_bodies) osip_message_force_update(msg);
        r = osip_message_to_str(msg, &text, &n);
        if (without_routes || without_bodies) osip_message_force_update(msg);
    }
    osip_text_ptr owned(text);
    if (r != 0 || !owned) return -1;
    n = uri_keep_pound(owned.get(), n);
    if (length) *length = n;
    *dest = owned.release(); // the caller frees it with osip_free
    return 0;
}

} // namespace

int osip_message_to_str_route(osip_message_t *msg, char **dest, int omit, size_t *length) {
    return serialise(msg, dest, omit, length);
}

int osip_message_to_str2_route(osip_message_t *msg, char **dest, int omit, size_t *length) {
    if (!dest) return -1;
    *dest = nullptr;
    if (!msg || osip_list_size(&msg->bodies) != 1) return -1;
    auto *body = static_cast<osip_body_t *>(osip_list_get(&msg->bodies, 0));
    if (!body || !body->body || body->length != OSIP_BINARY_BODY_LENGTH) return -1;
    char *text = nullptr;
    size_t n = 0;
    if (serialise(msg, &text, omit, &n) != 0) return -1;
    osip_text_ptr owned(text);
    // The stack copies the body with its length; check that the text is the
    // header block, the empty line and those 4 bytes, nothing else.
    const char *end = nullptr;
    for (size_t i = 0; i + 3 < n; i++) {
        if (std::memcmp(text + i, "\r\n\r\n", 4) == 0) {
            end = text + i + 4;
            break;
        }
    }
    if (!end || static_cast<size_t>(text + n - end) != OSIP_BINARY_BODY_LENGTH ||
        std::memcmp(end, body->body, OSIP_BINARY_BODY_LENGTH) != 0)
        return -1;
    if (length) *length = n;
    *dest = owned.release(); // the caller frees it with osip_free
    return 0;
}

int osip_message_to_str2(osip_message_t *msg, char **dest, size_t *length) {
    return osip_message_to_str2_route(msg, dest, 0, length);
}

int osip_body_parse2(osip_body_t *body, const char *data, size_t length) {
    if (!body || (!data && length > 0)) return -1;
    // The stack's parser copies length bytes with memcpy into length + 1.
    return osip_body_parse(body, data ? data : "", length) == 0 ? 0 : -1;
}

int osip_message_set_body2(osip_message_t *msg, const char *data, size_t length) {
    if (!msg || (!data && length > 0)) return -1;
    osip_body_t *raw = nullptr;
    if (osip_body_init(&raw) != 0) return -1;
    osip_body_ptr body(raw);
    if (osip_body_parse2(body.get(), data, length) != 0) return -1;
    if (osip_list_add(&msg->bodies, body.get(), -1) < 0) return -1;
    (void)body.release(); // the message's body list owns it now
    osip_message_force_update(msg);
    return 0;
}
