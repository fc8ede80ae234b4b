// The daemon's own DNS resolver: A records in class IN, name servers and
// static hosts read once at start, a cache of answers, asynchronous lookups
// that park datagrams until their name resolves, and a bounded blocking
// lookup for the few places that need an address at once.
//
// A reply is believed only when its identifier is that of a query still
// waiting, it comes from a configured name server (address and port), and
// its question is the name that query asked; anything else is dropped with a
// log line.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <string>

#include "runtime/klist.h"
#include "runtime/obj.h"

struct ksock;

// Result of an asynchronous lookup: failed is 1 when the lookup gave up (the
// address is 0 then), 0 on success with the IPv4 address in network order.
using resolver_fn = int (*)(int failed, uint32_t address, void *user_data);

// Seconds since the epoch; replaceable so tests can age entries.
using resolver_clock_fn = time_t (*)();

inline constexpr int RESOLVER_MAX_SERVERS = 10;
inline constexpr int RESOLVER_DNS_PORT = 53;
inline constexpr int RESOLVER_CACHE_TTL = 3600; // seconds, whatever the record says
inline constexpr int RESOLVER_WAIT_TTL = 60;    // seconds a parked lookup waits

// One known name-to-address pair.
struct lookup_item {
    obj_header hdr;       // "lookup_item", parent = the resolver
    time_t expiry = 0;    // seconds since the epoch; 0 never expires (hosts file)
    std::string name;     //
    uint32_t address = 0; // IPv4, network order
};

// One pending asynchronous lookup.
struct wait_item {
    obj_header hdr;            // "wait_item", parent = the resolver
    time_t expiry = 0;         // seconds since the epoch; gives up after it
    std::string name;          //
    void *user_data = nullptr; // handed back to callback
    int sent = 0;              // 0 until the query has gone out
    resolver_fn callback = nullptr;
    uint16_t query_id = 0; // DNS identifier of the query, valid once sent
};

struct resolver {
    obj_header hdr;            // "resolver", parent = the application
    int socket = -1;           // UDP, unbound, for asynchronous queries (owned)
    int32_t query_counter = 0; // next query identifier (16 bits on the wire, wraps)
    klist cache;               // lookup_item, ascending by name
    klist waiting;             // wait_item, unordered
    std::array<sockaddr_in, RESOLVER_MAX_SERVERS> name_servers{}; // first zero entry ends
    klist *sockets = nullptr; // registry the socket is in (borrowed), set by resolver_register
    resolver_clock_fn clock = nullptr; // nullptr: time()
    int port = RESOLVER_DNS_PORT;      // port of every name server (resolver_set_port)
};

// Construction
int resolver_init(resolver *r, void *app);
resolver *resolver_create(void *app); // NULL when memory runs out
// Fails every pending lookup (callbacks run with failed = 1), releases both
// lists and closes the socket.
int resolver_destroy(void *r);
int lookup_item_destroy(void *item);
int wait_item_destroy(void *item);

// Reads the name servers ("nameserver a.b.c.d" lines, at most 10) and the
// static hosts, and opens the socket; 0 or -1.
int resolver_start(resolver *r, const char *resolv_conf, const char *hosts);
// Registers the resolver's socket in the registry with resolv_send,
// resolv_recv and resolv_error, and remembers the registry for queueing
// queries; 0 or -1. Called once at start after resolver_start.
int resolver_register(resolver *r, klist *sockets);

// The port every name server is asked on (default 53); for tests that run
// their own name server on a loopback port. Applies to the servers already
// read and to those read later.
void resolver_set_port(resolver *r, int port);
// Replaces the clock (nullptr restores time()).
void resolver_set_clock(resolver *r, resolver_clock_fn clock);

// The cached address for name (exact, case-sensitive match), 0 when not cached.
uint32_t resolver_lookup(resolver *r, const char *name);
// Parks an asynchronous lookup; callback runs from resolver_run (give-up)
// or resolv_recv (answer). -1 when memory runs out, else 0.
int resolver_go(resolver *r, const char *name, void *user_data, resolver_fn callback);
// Housekeeping once per turn of the main loop, before the poll: ages one
// cache entry, gives up expired lookups, sends the queries not yet sent.
int resolver_run(resolver *r);
// Blocking lookup of at most limit seconds: 0 with *address set (and
// cached), 1 on timeout, -1 on a socket error.
int resolver_instant_go(resolver *r, const char *name, uint32_t *address, int limit);

// Socket callbacks (user = the resolver)
int resolv_send(ksock *s);
int resolv_recv(ksock *s);
int resolv_error(ksock *s);
// Handles one datagram that arrived on the resolver socket from sender:
// answers the waiting lookups when it is believed, else drops it with a log
// line. Always 0.
int resolv_reply(resolver *r, const unsigned char *buf, int len, const sockaddr_in *sender);

// Queues a datagram for host:port on the registered socket fd: at once when
// the cache knows the host, else after the resolver has answered (a failed
// lookup drops it silently). 0, or -1 with "sock = %d not found!" when fd is
// not registered or memory runs out.
int ksock_dns_sendto(klist *registry, int fd, const void *data, int length, const char *host,
                     int port, resolver *r);
// Completion of the lookup behind ksock_dns_sendto (user_data = the parked
// datagram, which this releases or queues).
int send_buf_resolv(int failed, uint32_t address, void *user_data);
