/*
 * Resolves host names to IPv4 addresses by DNS, mostly without blocking. resolver_start loads the
 * name servers and the hosts entries and opens the socket, and resolver_register then hands that
 * socket to the registry. After that resolver_go parks a lookup, resolver_run sends its query or
 * fails it when its time is up, and resolv_recv passes datagrams to resolv_reply, which checks
 * them, fills the cache and runs the callbacks. resolver_instant_go does the same exchange in one
 * blocking call on a socket of its own. ksock_dns_sendto builds on this to send a datagram to a
 * host known by name.
 */
#include "net/resolv.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "model/settings.h"
#include "net/ares_owned.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "runtime/unique_fd.h"

namespace {

constexpr int DNS_HEADER_SIZE = 12;
// The sscanf widths of %99s and the arrays of CONFIG_LINE_MAX + 1 bytes depend on this value, so
// the three change together.
constexpr size_t CONFIG_LINE_MAX = 99;  // longer lines are skipped
constexpr size_t READ_LINE_MAX = 65535; // bytes kept of one line of either file
constexpr int DNS_CLASS_IN = 1;
constexpr int DNS_TYPE_A = 1;

// Expiry times are both set and compared through this function. Mixing in another clock would make
// entries age at once or not at all.
time_t resolver_now(const resolver *r) {
    return r->clock ? r->clock() : ktimer_seconds();
}

// Reads one line without its newline. Bytes past READ_LINE_MAX are read and
// discarded, *overlong tells whether that happened. false at end of file.
bool read_line(FILE *f, std::string *line, bool *overlong) {
    line->clear();
    *overlong = false;
    int c = 0;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        // Reading goes on to the newline even when the line is full, so the tail of a long line is
        // not taken for the next line.
        if (line->size() < READ_LINE_MAX)
            line->push_back(static_cast<char>(c));
        else
            *overlong = true;
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    // An empty line gives true with an empty string, and so does a last line that has no newline.
    // False means that not even one byte was left.
    return any;
}

// Accepts dotted decimal text, with no host names and no IPv6. The address is stored in network
// byte order, as s_addr holds it, and stays untouched on failure.
bool parse_ipv4(const char *text, uint32_t *address) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *address = a.s_addr;
    return true;
}

// Orders the cache by name. Both arguments are whole items here, unlike the match functions below,
// whose key is a bare string or a small struct.
int lookup_item_cmp(void *item, void *key, klist_node *) {
    int c = strcmp(static_cast<lookup_item *>(item)->name.c_str(),
                   static_cast<lookup_item *>(key)->name.c_str());
    return (c > 0) - (c < 0);
}

// Zero means a match, as with strcmp. The comparison is case sensitive, so "PBX" and "pbx" are
// separate cache entries.
int lookup_item_name_match(void *item, void *name, klist_node *) {
    return strcmp(static_cast<lookup_item *>(item)->name.c_str(), static_cast<const char *>(name));
}

struct expiry_key {
    time_t now;
};

// Returns 0, a match, for an aged entry. The test is strict: an entry with expiry 100 stays at
// time 100 and matches at 101. Expiry 0 marks a hosts entry, which does not age.
int lookup_item_expired_match(void *item, void *key, klist_node *) {
    auto *l = static_cast<lookup_item *>(item);
    return (l->expiry != 0 && l->expiry < static_cast<expiry_key *>(key)->now) ? 0 : 1;
}

int wait_item_expired_match(void *item, void *key, klist_node *) {
    return static_cast<wait_item *>(item)->expiry < static_cast<expiry_key *>(key)->now ? 0 : 1;
}

// Every lookup for one name is answered by the one reply.
int wait_item_search_cmp(void *item, void *name, klist_node *) {
    return strcmp(static_cast<wait_item *>(item)->name.c_str(), static_cast<const char *>(name));
}

struct id_key {
    uint16_t id;
};

// The sent flag is tested first because query_id means nothing until resolver_run has given the
// item its identifier.
int wait_item_id_match(void *item, void *key, klist_node *) {
    auto *w = static_cast<wait_item *>(item);
    return (w->sent && w->query_id == static_cast<id_key *>(key)->id) ? 0 : 1;
}

// Adds or refreshes the cache entry for name. A hosts entry (expiry 0)
// stays as the hosts file gave it; an answer refreshes its own entry rather
// than adding a second one.
int cache_add(resolver *r, const char *name, uint32_t address, time_t expiry) {
    auto *known = static_cast<lookup_item *>(
        klist_search_ex(&r->cache, const_cast<char *>(name), lookup_item_name_match));
    if (known) {
        // Reports success although the new address is not stored. For the same reason the first
        // line wins when the hosts file names a host twice.
        if (known->expiry == 0) return 0;
        known->address = address;
        known->expiry = expiry;
        return 0;
    }
    auto *item = obj_new<lookup_item>();
    if (!item) {
        LOG("malloc error!");
        return -1;
    }
    // OBJ_MAGIC_CREATE marks the item as heap memory. lookup_item_destroy frees nothing that lacks
    // this mark.
    obj_header_set(item->hdr, "lookup_item", r, OBJ_MAGIC_CREATE, lookup_item_destroy);
    item->name = name;
    item->address = address;
    item->expiry = expiry;
    if (klist_insert(&r->cache, item) < 0) {
        // The list did not take the item, so it is still owned here and has to be freed.
        obj_delete(item);
        LOG("insert error!");
        return -1;
    }
    return 0;
}

// A query for the A record of name, class IN, recursion desired.
ares_buffer_ptr make_query(const char *name, uint16_t id, int *length) {
    // c-ares allocates the packet, and the returned pointer takes over its release. *length is
    // meaningful only when the result is not null.
    unsigned char *buf = nullptr;
    if (ares_mkquery(name, DNS_CLASS_IN, DNS_TYPE_A, id, 1, &buf, length) != ARES_SUCCESS) {
        LOG("cannot build DNS query for %s", name);
        return nullptr;
    }
    return ares_buffer_ptr(buf);
}

uint16_t next_query_id(resolver *r) {
    // The step is done in unsigned arithmetic because overflow of a signed counter would be
    // undefined. The identifier is the low 16 bits, so counter 65535 gives 65535 and 65536 gives 0
    // again.
    uint32_t counter = static_cast<uint32_t>(r->query_counter);
    r->query_counter = static_cast<int32_t>(counter + 1);
    return static_cast<uint16_t>(counter);
}

// Folds A to Z by hand, so the locale has no influence. It can run over a whole encoded question:
// label lengths are at most 63, below 'A' (65), and are therefore left as they are.
bool ascii_equal_nocase(const unsigned char *a, const unsigned char *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool from_name_server(const resolver *r, const sockaddr_in &from) {
    for (const sockaddr_in &ns : r->name_servers) {
        // The table is filled from the front without gaps, so the first unused slot ends the
        // search.
        if (ns.sin_family != AF_INET) break;
        if (ns.sin_addr.s_addr == from.sin_addr.s_addr && ns.sin_port == from.sin_port) return true;
    }
    return false;
}

// The reply's question section must be the one of our query (one question,
// same name, type and class; names compare without regard to ASCII case).
bool same_question(const unsigned char *reply, int reply_len, const char *name) {
    // Builds the query again with identifier 0 and compares only what follows the header, since
    // identifier and flags differ in a reply. For "a.bc" the query is 22 bytes: 12 of header, 6 of
    // name and 4 of type and class, so 10 bytes are compared.
    int qlen = 0;
    ares_buffer_ptr query = make_query(name, 0, &qlen);
    // A reply shorter than the query cannot hold the whole question. This test also keeps the
    // comparison below within the received bytes.
    if (!query || qlen < DNS_HEADER_SIZE || reply_len < qlen) return false;
    if (reply[4] != 0 || reply[5] != 1) return false; // QDCOUNT 1
    return ascii_equal_nocase(reply + DNS_HEADER_SIZE, query.get() + DNS_HEADER_SIZE,
                              static_cast<size_t>(qlen - DNS_HEADER_SIZE));
}

// The first IPv4 address of an A reply, or false when it has none.
bool reply_address(const unsigned char *reply, int reply_len, uint32_t *address) {
    hostent *h = nullptr;
    if (ares_parse_a_reply(reply, reply_len, &h, nullptr, nullptr) != ARES_SUCCESS) return false;
    // Takes ownership before the checks, so the hostent is released on each way out.
    hostent_ptr owner(h);
    if (!h || h->h_addrtype != AF_INET || h->h_length != 4 || !h->h_addr_list || !h->h_addr_list[0])
        return false;
    // The four bytes are copied as they come, which leaves the address in network byte order.
    memcpy(address, h->h_addr_list[0], 4);
    return true;
}

// What a reply says before it is believed: the sender, then the identifier.
// Anything shorter than a DNS header is dropped here.
bool reply_header_ok(const resolver *r, const unsigned char *reply, int len,
                     const sockaddr_in &from, uint16_t *id) {
    char from_text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
    // The length is tested before any byte of the message is read. *id is written only when all
    // the tests have passed.
    if (len < DNS_HEADER_SIZE) {
        LOG("drop DNS reply from %s:%d: %d bytes", from_text, ntohs(from.sin_port), len);
        return false;
    }
    if (!from_name_server(r, from)) {
        LOG("drop DNS reply from %s:%d: not a name server", from_text, ntohs(from.sin_port));
        return false;
    }
    // The top bit of the third byte tells a reply from a query.
    if ((reply[2] & 0x80) == 0) {
        LOG("drop DNS message from %s:%d: not a reply", from_text, ntohs(from.sin_port));
        return false;
    }
    *id = static_cast<uint16_t>((reply[0] << 8) | reply[1]);
    return true;
}

// The monotonic clock does not jump when the system time is set, so a deadline built on it keeps
// its length.
int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A datagram for a host by name, parked until the name resolves. It keeps
// the registry and descriptor rather than its ksock so that a socket
// unregistered meanwhile is found missing instead of used after its end.
struct parked_send {
    obj_header hdr; // "send_buf", parent = the resolver
    klist *registry = nullptr;
    int fd = -1;
    // An owned copy, so the caller may reuse its buffer as soon as ksock_dns_sendto returns.
    std::string data;
    sockaddr_in address{}; // family and port filled, the address on completion
};

} // namespace

// ---------------------------------------------------------------- objects

int lookup_item_destroy(void *item) {
    auto *l = static_cast<lookup_item *>(item);
    if (l && l->hdr.magic == OBJ_MAGIC_CREATE) obj_delete(l);
    return 0;
}

int wait_item_destroy(void *item) {
    auto *w = static_cast<wait_item *>(item);
    if (w && w->hdr.magic == OBJ_MAGIC_CREATE) obj_delete(w);
    return 0;
}

int resolver_init(resolver *r, void *app) {
    if (!r) return -1;
    // OBJ_MAGIC_INIT says that the caller provides the memory: resolver_destroy then empties the
    // object but does not free it.
    obj_header_set(r->hdr, "resolver", app, OBJ_MAGIC_INIT, resolver_destroy);
    r->socket = -1;
    r->query_counter = 0;
    r->name_servers = {};
    r->sockets = nullptr;
    r->clock = nullptr;
    r->port = RESOLVER_DNS_PORT;
    if (klist_init(&r->cache, KLIST_ASCENDING, lookup_item_destroy, lookup_item_cmp) < 0) return -1;
    // New lookups are appended to this list, so resolver_run sends queries in the order in which
    // they were asked.
    if (klist_init(&r->waiting, KLIST_UNORDERED, wait_item_destroy, wait_item_search_cmp) < 0)
        return -1;
    return 0;
}

resolver *resolver_create(void *app) {
    auto *r = obj_new<resolver>();
    if (!r) return nullptr;
    if (resolver_init(r, app) < 0) {
        obj_delete(r);
        return nullptr;
    }
    // Set after resolver_init, which writes OBJ_MAGIC_INIT. Without this line resolver_destroy
    // would not free the object.
    r->hdr.magic = OBJ_MAGIC_CREATE;
    return r;
}

int resolver_destroy(void *obj) {
    auto *r = static_cast<resolver *>(obj);
    if (!r) return 0;
    // The parked user data belongs to the callers: they release it on failure.
    while (auto *w = static_cast<wait_item *>(klist_pop(&r->waiting))) {
        // The callback gets failed = 1 and address 0. The item has already left the list and is
        // freed after the call.
        if (w->callback) (void)w->callback(1, 0, w->user_data);
        wait_item_destroy(w);
    }
    klist_destroy(&r->waiting);
    klist_destroy(&r->cache);
    // The registry has to drop the descriptor before it is closed, because the system may give the
    // same number to the next socket opened.
    if (r->sockets && r->socket >= 0) (void)ksock_unregister(r->sockets, r->socket);
    if (r->socket >= 0) close(r->socket);
    r->socket = -1;
    if (r->hdr.magic == OBJ_MAGIC_CREATE) obj_delete(r);
    return 0;
}

// ---------------------------------------------------------------- start-up

namespace {

// Fills the table in file order until it is full. A file without a usable nameserver line still
// gives 0, and queries then go nowhere.
int read_name_servers(resolver *r, const char *path) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "r"), fclose);
    if (!f) {
        LOG("open config file error:%m");
        return -1;
    }
    int count = 0;
    std::string line;
    bool overlong = false;
    while (count < RESOLVER_MAX_SERVERS && read_line(f.get(), &line, &overlong)) {
        LOG("line = %s", line.c_str());
        if (overlong || line.size() > CONFIG_LINE_MAX) {
            LOG("the config line is too long!");
            continue;
        }
        char keyword[CONFIG_LINE_MAX + 1] = "";
        char value[CONFIG_LINE_MAX + 1] = "";
        if (sscanf(line.c_str(), "%99s %99s", keyword, value) < 1) continue;
        LOG("%s:%s", keyword, value);
        uint32_t address = 0;
        // An IPv6 name server does not parse here and is passed over like an unknown keyword.
        if (strcasecmp(keyword, "nameserver") != 0 || !parse_ipv4(value, &address)) continue;
        // count grows only for an accepted line. This keeps the used slots together at the front,
        // as the loops that stop at the first unused slot require.
        sockaddr_in &ns = r->name_servers[static_cast<size_t>(count++)];
        ns.sin_family = AF_INET;
        ns.sin_port = htons(static_cast<uint16_t>(r->port));
        ns.sin_addr.s_addr = address;
    }
    return 0;
}

int read_hosts(resolver *r, const char *path) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(path, "r"), fclose);
    if (!f) {
        LOG("open hosts file error:%m");
        return -1;
    }
    std::string line;
    bool overlong = false;
    while (read_line(f.get(), &line, &overlong)) {
        // Comment lines are passed over before the length test, so a long one is not logged as an
        // error.
        if (!line.empty() && line[0] == '#') continue;
        if (overlong || line.size() > CONFIG_LINE_MAX) {
            LOG("hosts file line too long!");
            continue;
        }
        char address_text[CONFIG_LINE_MAX + 1] = "";
        char name[CONFIG_LINE_MAX + 1] = "";
        if (sscanf(line.c_str(), "%99s %99s", address_text, name) < 2) continue;
        uint32_t address = 0;
        if (!parse_ipv4(address_text, &address) || name[0] == '\0') continue;
        (void)cache_add(r, name, address, 0);
    }
    return 0;
}

} // namespace

// Both files must open, or the start fails before a socket is made. The entries read up to then
// are kept.
int resolver_start(resolver *r, const char *resolv_conf, const char *hosts) {
    if (!r || !resolv_conf || !hosts) return -1;
    if (read_name_servers(r, resolv_conf) < 0) return -1;
    if (read_hosts(r, hosts) < 0) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG("create resolver socket error!");
        return -1;
    }
    // The earlier socket is closed only once the new one exists, so a failed start leaves it in
    // place.
    if (r->socket >= 0) close(r->socket);
    r->socket = fd;
    return 0;
}

int resolver_register(resolver *r, klist *sockets) {
    if (!r || !sockets || r->socket < 0) return -1;
    // From here on queue_query goes through the registry instead of calling sendto itself.
    r->sockets = sockets;
    (void)ksock_register(sockets, r->socket, resolv_send, resolv_recv, resolv_error, r);
    // Success is judged by whether the registry holds the descriptor afterwards, not by the result
    // of ksock_register.
    return ksock_find(sockets, r->socket) ? 0 : -1;
}

void resolver_set_port(resolver *r, int port) {
    if (!r || port <= 0 || port > 65535) return;
    // Kept for servers read later, while the loop below changes those already read. Replies are
    // checked against the same port, so they must come from the new one too.
    r->port = port;
    for (sockaddr_in &ns : r->name_servers)
        if (ns.sin_family == AF_INET) ns.sin_port = htons(static_cast<uint16_t>(port));
}

void resolver_set_clock(resolver *r, resolver_clock_fn clock) {
    // NULL brings back ktimer_seconds.
    if (r) r->clock = clock;
}

// ---------------------------------------------------------------- asynchronous

uint32_t resolver_lookup(resolver *r, const char *name) {
    if (!r || !name) return 0;
    auto *item = static_cast<lookup_item *>(
        klist_search_ex(&r->cache, const_cast<char *>(name), lookup_item_name_match));
    // 0 means that the name is not cached. Expiry is not looked at here: an aged entry is still
    // given out until resolver_run removes it.
    return item ? item->address : 0;
}

// Only parks the lookup: the cache is not asked and nothing is sent before the next resolver_run.
// When the result is -1 the callback will not run and user_data stays with the caller.
int resolver_go(resolver *r, const char *name, void *user_data, resolver_fn callback) {
    if (!r || !name || !callback) return -1;
    auto *w = obj_new<wait_item>();
    if (!w) {
        LOG("malloc error!");
        return -1;
    }
    obj_header_set(w->hdr, "wait_item", r, OBJ_MAGIC_CREATE, wait_item_destroy);
    w->expiry = resolver_now(r) + RESOLVER_WAIT_TTL;
    w->name = name;
    w->user_data = user_data;
    w->callback = callback;
    if (klist_push_back(&r->waiting, w) < 0) {
        obj_delete(w);
        return -1;
    }
    return 0;
}

namespace {

// Each server gets the same query under the same identifier. The first usable reply takes the
// lookup off the list, so later ones normally find no match and are dropped.
void queue_query(resolver *r, const unsigned char *query, int length) {
    for (const sockaddr_in &ns : r->name_servers) {
        if (ns.sin_family != AF_INET) break;
        if (r->sockets) {
            (void)ksock_sendto(r->sockets, r->socket, query, length,
                               reinterpret_cast<const sockaddr *>(&ns), sizeof ns);
        } else if (sendto(r->socket, query, static_cast<size_t>(length), 0,
                          reinterpret_cast<const sockaddr *>(&ns), sizeof ns) < 0) {
            // Not registered yet (start-up): sent straight away.
            LOG("sendto error:%m");
        }
    }
}

} // namespace

int resolver_run(resolver *r) {
    if (!r) return -1;
    // The time is taken once, so the cache and the waiting lookups are judged against the same
    // moment.
    expiry_key key{resolver_now(r)};

    // At most one aged cache entry leaves per turn.
    (void)klist_delete_ex(&r->cache, &key, lookup_item_expired_match);

    // Each item leaves the list before its callback runs, so the callback may itself park a
    // lookup.
    while (auto *w = static_cast<wait_item *>(
               klist_remove_get(&r->waiting, &key, wait_item_expired_match))) {
        (void)w->callback(1, 0, w->user_data);
        wait_item_destroy(w);
    }

    // Without a socket the lookups stay unsent, yet they still run out of time above.
    if (r->socket < 0) return 0;
    for (klist_node *n = r->waiting.head; n; n = n->next) {
        auto *w = static_cast<wait_item *>(n->item);
        // A lookup is sent once and not repeated. If the query or its reply is lost, it ends by
        // expiry.
        if (w->sent) continue;
        int length = 0;
        uint16_t id = next_query_id(r);
        ares_buffer_ptr query = make_query(w->name.c_str(), id, &length);
        // A name that cannot be put in a query waits out its time like an unanswered one.
        w->sent = 1;
        w->query_id = id;
        if (query) queue_query(r, query.get(), length);
    }
    return 0;
}

// Gives 0 for a dropped datagram too, so a stray packet does not look like a socket error to the
// caller.
int resolv_reply(resolver *r, const unsigned char *buf, int len, const sockaddr_in *sender) {
    if (!r || !buf || !sender) return 0;
    const sockaddr_in &from = *sender;

    uint16_t id = 0;
    if (from.sin_family != AF_INET || !reply_header_ok(r, buf, len, from, &id)) return 0;
    id_key key{id};
    auto *asked = static_cast<wait_item *>(klist_search_ex(&r->waiting, &key, wait_item_id_match));
    if (!asked) {
        LOG("drop DNS reply: id %u was not asked", id);
        return 0;
    }
    if (!same_question(buf, len, asked->name.c_str())) {
        LOG("drop DNS reply id %u: not the question for %s", id, asked->name.c_str());
        return 0;
    }
    uint32_t address = 0;
    // The lookup stays in the waiting list, so another server can still answer it before it
    // expires.
    if (!reply_address(buf, len, &address)) {
        LOG("DNS reply for %s has no address", asked->name.c_str());
        return 0;
    }

    std::string name = asked->name; // the items go away below
    (void)cache_add(r, name.c_str(), address, resolver_now(r) + RESOLVER_CACHE_TTL);
    // Every lookup for the name is taken out before any callback runs, so a
    // callback that parks a new lookup cannot keep this loop going.
    std::vector<wait_item *> answered;
    while (auto *w = static_cast<wait_item *>(klist_remove_get(
               &r->waiting, const_cast<char *>(name.c_str()), wait_item_search_cmp)))
        answered.push_back(w);
    for (wait_item *w : answered) {
        (void)w->callback(0, address, w->user_data);
        // Only the item is freed here. What user_data points to is for the callback to release, as
        // send_buf_resolv does.
        wait_item_destroy(w);
    }
    return 0;
}

// Sends one queued datagram per call. It is taken off the queue first and freed on both paths, so
// a datagram that fails to go out is not tried again.
int resolv_send(ksock *s) {
    auto *b = static_cast<send_buf *>(klist_pop(&s->send_queue));
    if (!b) return 0;
    ssize_t n = 0;
    do {
        n = sendto(s->fd, b->data, static_cast<size_t>(b->length), 0, b->address,
                   static_cast<socklen_t>(b->address_length));
    } while (n < 0 && errno == EINTR);
    int result = 0;
    if (n < 0) {
        LOG("send error:%m");
        result = -1;
    }
    send_buf_destroy(b);
    return result;
}

int resolv_recv(ksock *s) {
    auto *r = static_cast<resolver *>(s->user);
    // gs_buffer is shared with resolver_instant_go, so the reply must be used up before the next
    // receive. resolv_reply keeps only the name and the address.
    auto *buf = reinterpret_cast<unsigned char *>(gs_buffer.data());
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = 0;
    do {
        // recvfrom overwrites the length, so it is set again before each try.
        from_len = sizeof from;
        n = recvfrom(s->fd, buf, gs_buffer.size(), 0, reinterpret_cast<sockaddr *>(&from),
                     &from_len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        LOG("recv error:%m");
        return -1;
    }
    if (n == 0) {
        LOG("recv 0 byte!");
        return -1;
    }
    // With no resolver attached the datagram has still been read, which takes it off the socket.
    if (!r) return 0;
    return resolv_reply(r, buf, static_cast<int>(n), &from);
}

int resolv_error(ksock *s) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading the pending error clears it, so poll does not report it again.
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) {
        LOG("getsockopt error:%m");
        return -1;
    }
    LOG("resolver socket error:%s", strerror(err));
    return 0;
}

// ---------------------------------------------------------------- blocking

int resolver_instant_go(resolver *r, const char *name, uint32_t *address, int limit) {
    // Gives 0 with the address, 1 when the limit is reached, and -1 for bad arguments or a failed
    // poll or receive. The cache is not consulted first, though the answer is added to it.
    if (!r || !name || !address) return -1;
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        LOG("socket create error:%m");
        // Failure to get a socket ends the whole process, unlike the other errors here.
        exit(-1);
    }
    int length = 0;
    uint16_t id = next_query_id(r);
    ares_buffer_ptr query = make_query(name, id, &length);
    // If no query can be built, nothing is sent and the call waits out its limit before giving 1.
    if (query) {
        for (const sockaddr_in &ns : r->name_servers) {
            if (ns.sin_family != AF_INET) break;
            if (sendto(fd.get(), query.get(), static_cast<size_t>(length), 0,
                       reinterpret_cast<const sockaddr *>(&ns), sizeof ns) < 0)
                LOG("sendto error:%m");
        }
    }
    query.reset();

    // The limit runs from the start of the lookup, whatever arrives meanwhile.
    const int64_t deadline = monotonic_ms() + static_cast<int64_t>(limit > 0 ? limit : 0) * 1000;
    auto *buf = reinterpret_cast<unsigned char *>(gs_buffer.data());
    for (;;) {
        // Worked out afresh each round, so dropped packets do not extend the wait: with a limit of
        // 5, a stray reply after 2 seconds leaves about 3000 ms for the next poll. A limit of 0 or
        // less gives 1 here without reading anything.
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            LOG(" resolve timeout");
            return 1;
        }
        pollfd p{fd.get(), POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0) {
            if (errno == EINTR) continue;
            LOG("poll error:%m");
            return -1;
        }
        if (ready == 0) {
            LOG(" resolve timeout");
            return 1;
        }
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(fd.get(), buf, gs_buffer.size(), 0,
                             reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR) continue;
            LOG("recv error:%m");
            return -1;
        }
        int len = static_cast<int>(n);
        uint16_t reply_id = 0;
        // A packet that fails a check is skipped and the wait goes on, since the real answer may
        // still follow.
        if (from.sin_family != AF_INET || !reply_header_ok(r, buf, len, from, &reply_id)) continue;
        if (reply_id != id) {
            LOG("drop DNS reply: id %u was not asked", reply_id);
            continue;
        }
        if (!same_question(buf, len, name)) {
            LOG("drop DNS reply id %u: not the question for %s", reply_id, name);
            continue;
        }
        uint32_t found = 0;
        if (!reply_address(buf, len, &found)) {
            LOG("DNS reply for %s has no address", name);
            continue;
        }
        *address = found;
        (void)cache_add(r, name, found, resolver_now(r) + RESOLVER_CACHE_TTL);
        return 0;
    }
}

// ---------------------------------------------------------------- sending by name

namespace {

int parked_send_destroy(void *obj) {
    obj_delete(static_cast<parked_send *>(obj));
    return 0;
}

} // namespace

int ksock_dns_sendto(klist *registry, int fd, const void *data, int length, const char *host,
                     int port, resolver *r) {
    // Checked before anything is parked, so an unknown descriptor fails at once and not when the
    // name resolves.
    if (!registry || !ksock_find(registry, fd)) {
        LOG("sock = %d not found!", fd);
        return -1;
    }
    if (!data || length < 0 || !host || !r) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // A cached name is sent without parking. Address 0 counts as not cached.
    if (uint32_t cached = resolver_lookup(r, host)) {
        to.sin_addr.s_addr = cached;
        return ksock_sendto(registry, fd, data, length, reinterpret_cast<const sockaddr *>(&to),
                            sizeof to);
    }
    auto *parked = obj_new<parked_send>();
    if (!parked) {
        LOG("malloc error!");
        return -1;
    }
    obj_header_set(parked->hdr, "send_buf", r, OBJ_MAGIC_CREATE, parked_send_destroy);
    parked->registry = registry;
    parked->fd = fd;
    parked->data.assign(static_cast<const char *>(data), static_cast<size_t>(length));
    parked->address = to;
    // Once this succeeds the parked datagram belongs to the lookup, and send_buf_resolv frees it.
    // On failure the callback will not run, so it is freed here.
    if (resolver_go(r, host, parked, send_buf_resolv) < 0) {
        parked_send_destroy(parked);
        return -1;
    }
    // 0 means only that the datagram is parked. A later failure to resolve is not reported to the
    // caller.
    return 0;
}

int send_buf_resolv(int failed, uint32_t address, void *user_data) {
    auto *parked = static_cast<parked_send *>(user_data);
    if (!parked) return 0;
    // When the lookup failed the datagram is dropped without being sent. It is freed below in
    // either case.
    if (!failed) {
        parked->address.sin_addr.s_addr = address;
        (void)ksock_sendto(parked->registry, parked->fd, parked->data.data(),
                           static_cast<int>(parked->data.size()),
                           reinterpret_cast<const sockaddr *>(&parked->address),
                           sizeof parked->address);
    }
    parked_send_destroy(parked);
    return 0;
}
