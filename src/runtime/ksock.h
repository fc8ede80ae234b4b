// The registry of every socket the main loop polls, with per-socket
// callbacks and a queue of outgoing datagrams.
#pragma once

#include <string>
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
    int unregistered = 0;            // ksock_unregister ran during a pass: no more callbacks
};

// One queued datagram. data and address point into the buffer's own
// storage, so a send_buf is never copied; make one with send_buf_create.
struct send_buf {
    obj_header hdr;       // "send_buf", parent = its ksock
    char *data = nullptr; // the bytes, held in bytes below
    int length = 0;
    sockaddr *address = nullptr; // the destination, held in to; NULL for a connected socket
    int address_length = 0;
    std::string bytes;     // owned copy of the datagram
    sockaddr_storage to{}; // owned copy of the destination
    bool received = false; // queued while a received datagram was handled (runtime/log.h)
    send_buf() = default;
    send_buf(const send_buf &) = delete;
    send_buf &operator=(const send_buf &) = delete;
};

// Construction
int ksock_init_registry(klist *registry);               // ascending, ksock_destroy, ksock_cmp
int ksock_cmp(void *item, void *key, klist_node *node); // three-way on fd
// A new entry with an empty send queue; NULL (and "malloc error!") when
// memory runs out.
ksock *ksock_create(int fd, ksock_fn on_send, ksock_fn on_recv, ksock_fn on_error, void *user);
int ksock_destroy(void *s); // destroys the queued send buffers with the entry
// A copy of length bytes of data for parent, addressed to addr (NULL for a
// connected socket). NULL when length is negative, the address does not fit
// a sockaddr_storage, or memory runs out.
send_buf *send_buf_create(ksock *parent, const void *data, int length, const sockaddr *addr,
                          int addr_len);
int send_buf_destroy(void *b);

// Registry
// 0, or -1 when the entry cannot be made or inserted (nothing is registered then).
int ksock_register(klist *registry, int fd, ksock_fn on_send, ksock_fn on_recv, ksock_fn on_error,
                   void *user);
// Removes the entry with that descriptor; during a poll pass it is only
// marked (fd = -1) and leaves at the end of a pass. -1 when none has it.
int ksock_unregister(klist *registry, int fd);
ksock *ksock_find(klist *registry, int fd); // NULL for a negative fd or no entry
// One poll pass and dispatch; -1 when poll failed with anything but EINTR.
// With handled, *handled counts the receive and error callbacks the pass
// ran (send callbacks only send what was queued).
int ksock_run(klist *registry, int timeout_ms, int *handled = nullptr);

// Queueing: a copy of the datagram joins the socket's send queue; 0, or -1
// (with a not-found log line when fd is not registered) and nothing queued.
int ksock_send(klist *registry, int fd, const void *data, int length);
int ksock_sendto(klist *registry, int fd, const void *data, int length, const sockaddr *addr,
                 int addr_len);
// ksock_dns_sendto (a datagram for a host given by name) lives with the
// resolver in net/resolv.h.
