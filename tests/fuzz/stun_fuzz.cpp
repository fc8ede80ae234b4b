// Arbitrary datagrams as STUN answers: the parser, and for every message it
// accepts, encoding it again (which must fit and parse back the same way).
// Then a datagram that is a Binding Response takes the SIP receive path as
// the answer to the request just sent: in the world of fuzz_world.h with a
// STUN server at 127.0.0.1:3478, one request goes out, the datagram's
// transaction ID (bytes 4 to 19) becomes that request's, and it arrives
// from the server; what it starts (registrations, media connections) runs
// on the timers, and the world is torn down.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_world.h"
#include "net/stun.h"
#include "runtime/log.h"

namespace {

using namespace fuzz_world;

constexpr int STUN_SERVER_PORT = 3478;

void parse_and_encode(const uint8_t *data, size_t size) {
    stun_message msg;
    const int whole =
        stunParseMessage(reinterpret_cast<const char *>(data), static_cast<int>(size), &msg, true);
    if (!whole) return;
    char again[STUN_MAX_MESSAGE_SIZE * 2];
    const int n = stunEncodeMessage(msg, again, sizeof again, stun_string{}, false);
    if (n <= 0 || n > static_cast<int>(size) + 8 * 4) return; // only padding may grow it
    stun_message back;
    if (stunParseMessage(again, n, &back, false) != 1 || !(back.id == msg.id) ||
        back.has_mapped_address != msg.has_mapped_address ||
        back.mapped_address.addr != msg.mapped_address.addr ||
        back.mapped_address.port != msg.mapped_address.port)
        std::abort();
}

// The request phone_stun queued on the SIP socket.
const send_buf *queued_request() {
    ksock *s = ksock_find(&g_app.sockets, sip_fd());
    return s && s->send_queue.head ? static_cast<const send_buf *>(s->send_queue.head->item)
                                   : nullptr;
}

void answer_request(const uint8_t *data, size_t size) {
    world w;
    if (build_world(&w)) {
        phone *p = &g_app.ph;
        p->stun_server = strf("127.0.0.1:%d", STUN_SERVER_PORT);
        gi_is_stun = 1;
        stun_client_reset();
        (void)phone_stun(p);
        std::string answer(reinterpret_cast<const char *>(data), size);
        const send_buf *request = queued_request();
        if (request && request->length >= STUN_HEADER_SIZE && answer.size() >= STUN_HEADER_SIZE)
            answer.replace(4, 16, request->data + 4, 16);
        drop_queued();
        receive(answer.data(), answer.size(), STUN_SERVER_PORT);
        turn();
        turn(STUN_INTERVAL_MS);
        turn(1000);
    }
    tear_down(&w);
    stun_client_reset();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = set_up_process();
    if (!ready || size > 65535) return 0;
    parse_and_encode(data, size);
    // Anything else is no Binding Response and leaves the STUN filter at once.
    if (size >= 2 && data[0] == 0x01 && data[1] == 0x01) answer_request(data, size);
    return 0;
}
