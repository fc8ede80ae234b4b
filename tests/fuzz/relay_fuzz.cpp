// Arbitrary bytes as what a SOCKS 5 server answers on the control connection
// (method choice, login status, association reply, keep-alives) and as the
// datagrams it relays. The first byte picks the login offered and which
// part is fuzzed; the rest is the server's side.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/relay.h"
#include "runtime/log.h"

namespace {
void quiet(std::string_view) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = (log_set_sink(quiet), true);
    (void)ready;
    if (size < 1 || size > 60000) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    relay *r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!r) return 0;
    const int limit = 1;
    const int encrypt = mode & 1;
    (void)relay_setopt(r, RELAY_OPT_TIME_LIMIT, &limit, sizeof limit);
    (void)relay_setopt(r, RELAY_OPT_USER, "user", 4);
    (void)relay_setopt(r, RELAY_OPT_PASSWORD, "password", 8);
    (void)relay_setopt(r, RELAY_OPT_SCRAMBLE, &encrypt, sizeof encrypt);
    if (mode & 2) {
        // The server's side of the control connection, all at once, then
        // its end of the stream.
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            r->control_socket.reset(pair[0]);
            (void)!write(pair[1], data, size);
            shutdown(pair[1], SHUT_WR);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            (void)relay_associate(r, &any);
            if (r->state == RELAY_STATE_ASSOCIATED) (void)relay_keepalive(r);
            close(pair[1]);
        }
    } else {
        // One relayed datagram into an associated relay.
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) == 0) {
            r->data_socket.reset(pair[0]);
            r->state = RELAY_STATE_ASSOCIATED;
            r->session_key = mode >> 2;
            (void)!write(pair[1], data, size);
            char buffer[65536];
            sockaddr_in from{};
            socklen_t from_length = sizeof from;
            (void)relay_recvfrom(r, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&from), &from_length);
            close(pair[1]);
        }
    }
    relay_close(r);
    return 0;
}
