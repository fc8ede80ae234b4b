// The registry of every socket the main loop polls, with per-socket
// callbacks and a queue of outgoing datagrams.
#pragma once

#include <sys/socket.h>

#include "runtime/klist.h"
#include "runtime/obj.h"

struct ksock;
struct pollfd;

using ksock_fn = int (*)(ksock *s);

struct ksock {
    obj_header hdr;   // "ksock", no parent
    int fd = -1;      // a callback sets -1 to have the entry removed
    klist send_queue; // send_buf, unordered
    ksock_fn on_send = nullptr;
    ksock_fn on_recv = nullptr;
    ksock_fn on_error = nullptr;
    void *user = nullptr;            // the owner the callbacks work for
    struct pollfd *pollfd = nullptr; // this pass's poll entry, inside ksock_run only
};

// One queued datagram.
struct send_buf {
    obj_header hdr;       // "send_buf", parent = its ksock
    char *data = nullptr; // owned copy
    int length = 0;
    sockaddr *address = nullptr; // owned copy, NULL for a connected socket
    int address_length = 0;
};

int ksock_init_registry(klist *registry);               // ascending, ksock_destroy, ksock_cmp
int ksock_cmp(void *item, void *key, klist_node *node); // three-way on fd
int ksock_destroy(void *s);
int send_buf_destroy(void *b);

int ksock_register(klist *registry, int fd, ksock_fn on_send, ksock_fn on_recv, ksock_fn on_error,
                   void *user);
int ksock_unregister(klist *registry, int fd);
ksock *ksock_find(klist *registry, int fd);
// One poll pass and dispatch; -1 when poll failed with anything but EINTR.
int ksock_run(klist *registry, int timeout_ms);
int ksock_send(klist *registry, int fd, const void *data, int length);
int ksock_sendto(klist *registry, int fd, const void *data, int length, const sockaddr *addr,
                 int addr_len);
// ksock_dns_sendto (a datagram for a host given by name) lives with the
// resolver in net/resolv.h.
