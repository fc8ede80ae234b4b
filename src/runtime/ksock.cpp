// The socket registry and its poll pass.
//
// Entries never leave the registry while a pass walks it: a callback may
// close its own socket (or, through ksock_unregister, another one) while
// the walk still holds that entry and the ones after it. Instead the entry
// is marked with fd = -1, its remaining checks of the pass see the events
// already returned, and at the end of the pass the first marked entry is
// destroyed. One closed socket leaves per pass; a second one waits for the
// next pass. Entries registered by a callback join the registry at once but
// are first polled in the next pass.
#include "runtime/ksock.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <vector>

#include "runtime/log.h"

namespace {
// Nonzero while ksock_run walks a registry; ksock_unregister then defers.
int g_pass_depth = 0;

// Removes the first entry marked with fd = -1.
void delete_first_marked(klist *registry) {
    ksock key;
    key.fd = -1;
    (void)klist_delete(registry, &key);
}
} // namespace

int ksock_init_registry(klist *registry) {
    return klist_init(registry, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
}

int ksock_cmp(void *item, void *key, klist_node *) {
    const int a = static_cast<ksock *>(item)->fd;
    const int b = static_cast<ksock *>(key)->fd;
    return a > b ? 1 : (a < b ? -1 : 0);
}

ksock *ksock_create(int fd, ksock_fn on_send, ksock_fn on_recv, ksock_fn on_error, void *user) {
    auto *s = obj_new<ksock>();
    if (!s) {
        LOG("malloc error!");
        return nullptr;
    }
    obj_header_set(s->hdr, "ksock", nullptr, OBJ_MAGIC_CREATE, ksock_destroy);
    (void)klist_init(&s->send_queue, KLIST_UNORDERED, send_buf_destroy, nullptr);
    s->fd = fd;
    s->on_send = on_send;
    s->on_recv = on_recv;
    s->on_error = on_error;
    s->user = user;
    return s;
}

int ksock_destroy(void *p) {
    auto *s = static_cast<ksock *>(p);
    if (!s) return -1;
    (void)klist_destroy(&s->send_queue);
    if (s->hdr.magic == OBJ_MAGIC_CREATE) obj_delete(s);
    return 0;
}

send_buf *send_buf_create(ksock *parent, const void *data, int length, const sockaddr *addr,
                          int addr_len) {
    if (length < 0 || (length > 0 && !data)) return nullptr;
    if (addr && (addr_len <= 0 || static_cast<size_t>(addr_len) > sizeof(sockaddr_storage)))
        return nullptr;
    auto *b = obj_new<send_buf>();
    if (!b) return nullptr;
    obj_header_set(b->hdr, "send_buf", parent, OBJ_MAGIC_CREATE, send_buf_destroy);
    b->received = log_in_received_scope();
    try {
        b->bytes.assign(static_cast<const char *>(data), static_cast<size_t>(length));
    } catch (const std::bad_alloc &) {
        obj_delete(b);
        return nullptr;
    }
    b->data = b->bytes.data();
    b->length = length;
    if (addr) {
        std::memcpy(&b->to, addr, static_cast<size_t>(addr_len));
        b->address = reinterpret_cast<sockaddr *>(&b->to);
        b->address_length = addr_len;
    }
    return b;
}

int send_buf_destroy(void *p) {
    auto *b = static_cast<send_buf *>(p);
    if (b && b->hdr.magic == OBJ_MAGIC_CREATE) obj_delete(b);
    return 0;
}

int ksock_register(klist *registry, int fd, ksock_fn on_send, ksock_fn on_recv, ksock_fn on_error,
                   void *user) {
    if (!registry) return -1;
    ksock *s = ksock_create(fd, on_send, on_recv, on_error, user);
    if (!s) return -1;
    if (klist_insert(registry, s) < 0) {
        LOG("insert error!");
        ksock_destroy(s);
        return -1;
    }
    return 0;
}

int ksock_unregister(klist *registry, int fd) {
    if (!registry || fd < 0) return -1;
    if (g_pass_depth > 0) {
        ksock *s = ksock_find(registry, fd);
        if (!s) return -1;
        s->fd = -1;
        s->unregistered = 1;
        return 0;
    }
    ksock key;
    key.fd = fd;
    return klist_delete(registry, &key);
}

ksock *ksock_find(klist *registry, int fd) {
    if (!registry || fd < 0) return nullptr;
    ksock key;
    key.fd = fd;
    return static_cast<ksock *>(klist_search(registry, &key));
}

int ksock_run(klist *registry, int timeout_ms, int *handled) {
    if (!registry) return -1;
    std::vector<pollfd> fds;
    try {
        fds.resize(static_cast<size_t>(registry->count));
    } catch (const std::bad_alloc &) {
        LOG("malloc error!");
        return -1;
    }
    size_t n = 0;
    for (klist_node *node = registry->head; node && n < fds.size(); node = node->next) {
        auto *s = static_cast<ksock *>(node->item);
        pollfd &p = fds[n++];
        p.fd = s->fd;
        p.events = POLLIN;
        if (s->send_queue.count > 0) p.events |= POLLOUT;
        s->pollfd = &p;
    }

    int r = 0;
    do {
        r = poll(fds.data(), n, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) LOG("poll error:%m");

    int ran = 0;
    ++g_pass_depth;
    for (klist_node *node = registry->head; node; node = node->next) {
        auto *s = static_cast<ksock *>(node->item);
        if (!s->pollfd) continue; // registered during this pass
        const short ev = r < 0 ? 0 : s->pollfd->revents;
        s->pollfd = nullptr;
        // An entry its owner unregistered gets no further callbacks: the
        // owner may be gone. One only marked with fd = -1 still gets them.
        if ((ev & POLLIN) && s->on_recv && !s->unregistered) {
            (void)s->on_recv(s);
            ++ran;
        }
        if ((ev & POLLOUT) && s->on_send && !s->unregistered) (void)s->on_send(s);
        // A descriptor closed behind the registry's back (POLLNVAL) would
        // return at once on every pass; its owner hears of it as an error.
        const bool error = (ev & (POLLERR | POLLNVAL)) || (ev & POLLHUP);
        if (error && s->on_error && !s->unregistered) {
            (void)s->on_error(s);
            ++ran;
        }
    }
    --g_pass_depth;
    if (handled) *handled = ran;

    delete_first_marked(registry);
    return r < 0 ? -1 : 0;
}

int ksock_send(klist *registry, int fd, const void *data, int length) {
    ksock *s = ksock_find(registry, fd);
    if (!s) {
        LOG("sock %d not found!", fd);
        return -1;
    }
    send_buf *b = send_buf_create(s, data, length, nullptr, 0);
    if (!b) {
        LOG("cannot queue %d bytes on sock %d", length, fd);
        return -1;
    }
    if (klist_push_back(&s->send_queue, b) < 0) {
        send_buf_destroy(b);
        LOG("cannot queue %d bytes on sock %d", length, fd);
        return -1;
    }
    return 0;
}

int ksock_sendto(klist *registry, int fd, const void *data, int length, const sockaddr *addr,
                 int addr_len) {
    ksock *s = ksock_find(registry, fd);
    if (!s) {
        LOG("not found!");
        return -1;
    }
    send_buf *b = send_buf_create(s, data, length, addr, addr_len);
    if (!b) {
        LOG("cannot queue %d bytes on sock %d", length, fd);
        return -1;
    }
    if (klist_push_back(&s->send_queue, b) < 0) {
        send_buf_destroy(b);
        LOG("cannot queue %d bytes on sock %d", length, fd);
        return -1;
    }
    return 0;
}
