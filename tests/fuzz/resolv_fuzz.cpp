// Arbitrary datagrams into the resolver's reply handling, as if they came
// from the configured name server while a lookup waits. The first two bytes
// of each input become the waiting query's identifier, so most inputs get
// past the identifier check into the question and answer decoding.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/resolv.h"
#include "runtime/log.h"

namespace {

void quiet(std::string_view) {}

int answered(int, uint32_t, void *) {
    return 0;
}

resolver *fuzz_resolver() {
    static resolver r{};
    static bool ready = false;
    if (!ready) {
        resolver_init(&r, nullptr);
        r.name_servers[0].sin_family = AF_INET;
        r.name_servers[0].sin_port = htons(RESOLVER_DNS_PORT);
        r.name_servers[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        log_set_sink(quiet);
        ready = true;
    }
    return &r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    resolver *r = fuzz_resolver();
    if (resolver_go(r, "sip.example.test", nullptr, answered) < 0) return 0;
    auto *w = static_cast<wait_item *>(klist_last(&r->waiting));
    w->sent = 1;
    w->query_id = size >= 2 ? static_cast<uint16_t>((data[0] << 8) | data[1]) : 0;
    sockaddr_in from = r->name_servers[0];
    (void)resolv_reply(r, data, static_cast<int>(size), &from);
    klist_destroy(&r->waiting);
    klist_destroy(&r->cache);
    return 0;
}
