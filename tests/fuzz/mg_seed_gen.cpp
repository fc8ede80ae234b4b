// Writes the seed corpus of mgproto_fuzz into a directory: valid records and
// payloads made with the protocol's own encoders, each behind the selector
// byte that picks its decoder in the fuzz target. Not part of the build; run
// it again when the wire forms change:
//
//   clang++ -std=c++20 -I src tests/fuzz/mg_seed_gen.cpp src/media/mgproto.cpp \
//       -o /tmp/mg_seed_gen && /tmp/mg_seed_gen tests/data/mg
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "media/mgproto.h"

namespace {

// The selector bytes of mgproto_fuzz's decoder table.
enum selector : uint8_t {
    // Values count up from 0 in the order of the decoders array in mgproto_fuzz.cpp, so SEL_INFO
    // is 3 and reaches decode_info. Moving an entry in one list alone sends seeds to the wrong
    // decoder.
    SEL_FORMAT,
    SEL_CHANNEL,
    SEL_DEVICE,
    SEL_INFO,
    SEL_CHANNEL_ID,
    SEL_ID_AND_CHANNEL,
    SEL_SEND_EVENT,
    SEL_SESSION_ATTR,
    SEL_REFUSAL,
};

std::string dir;
int failures = 0;

// n is the encoder's return value. Callers encode into bytes within the argument list, which works
// because all arguments are evaluated before the body runs. A failure is only counted, so the
// remaining seeds are still written and main reports it through the exit status.
void seed(const char *name, selector sel, const uint8_t *bytes, int n) {
    if (n < 0) {
        std::fprintf(stderr, "%s: encoder refused\n", name);
        ++failures;
        return;
    }
    std::string path = dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    // The selector goes first, since the fuzz target strips one byte before decoding. A failed
    // fopen ends the condition before f is used.
    if (!f || std::fputc(sel, f) == EOF ||
        std::fwrite(bytes, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
        std::perror(path.c_str());
        ++failures;
    }
    if (f) std::fclose(f);
}

sockaddr_in endpoint(const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    dir = argv[1];
    std::vector<uint8_t> buf(MG_FRAME_MAX);
    uint8_t *b = buf.data();
    int cap = static_cast<int>(buf.size());

    mg_format pcmu{"ulaw", 0, 65536, 8000, {8, 8, 20, 1}};
    mg_format g729{"g729ab", 18, 8192, 8000, {10, 80, 2, 10}};
    mg_format dtmf{"telephone-event", 101, 0, 8000, {}};
    mg_format t38{"T38", 0, 14400, 0, {}};
    seed("format-ulaw", SEL_FORMAT, b, mg_encode_format(pcmu, b, cap));
    seed("format-telephone-event", SEL_FORMAT, b, mg_encode_format(dtmf, b, cap));

    // Endpoints 2 and 3 and the format stay unset here, so this seed covers the absent optional
    // fields; full below fills them in.
    mg_channel_info bare;
    bare.id = 7;
    bare.second_word = 1;
    bare.byte_value = 2;
    bare.endpoint[0] = endpoint("127.0.0.1", 10000);
    bare.endpoint[1] = endpoint("127.0.0.1", 10001);
    seed("channel-bare", SEL_CHANNEL, b, mg_encode_channel(bare, b, cap));

    mg_channel_info full = bare;
    full.endpoint[2] = endpoint("192.0.2.10", 20000);
    full.endpoint[3] = endpoint("192.0.2.10", 20001);
    full.format = pcmu;
    seed("channel-ulaw", SEL_CHANNEL, b, mg_encode_channel(full, b, cap));

    mg_device phone{"audio", "fxs0", {pcmu, g729, dtmf}};
    mg_device fax{"data", "fax0", {t38}};
    seed("device-audio", SEL_DEVICE, b, mg_encode_device(phone, b, cap));
    seed("device-empty", SEL_DEVICE, b, mg_encode_device(mg_device{"input", "keys", {}}, b, cap));

    // The fuzz target compares only the low byte of this value, 0x02, after a round trip.
    mg_info info{"mgsim", 0x0102, {phone, fax}};
    seed("info-two-devices", SEL_INFO, b, mg_encode_info(info, b, cap));

    seed("close-channel", SEL_CHANNEL_ID, b, mg_build_close_channel(7, b, cap));
    // Shares a selector with close-channel because parse_channel_id reads the id of both payloads.
    seed("set-channel-enable", SEL_CHANNEL_ID, b,
         mg_build_set_channel_enable(7, MG_ENABLE_CONF, b, cap));
    seed("set-channel-info", SEL_ID_AND_CHANNEL, b, mg_build_set_channel_info(7, full, b, cap));

    // Two raw bytes without a terminator, hence the explicit sizeof in the view; 101 is the number
    // dtmf carries above.
    const char digit[] = {101, '5'};
    seed("send-event-digit", SEL_SEND_EVENT, b,
         mg_build_send_event(MG_EVENT_TELEPHONE, 7, std::string_view(digit, sizeof digit), b, cap));
    seed("session-attr", SEL_SESSION_ATTR, b,
         mg_build_set_session_attr("jitter-buffer", "60", b, cap));
    seed("refusal", SEL_REFUSAL, b, mg_build_refusal(0xff, "no such channel", b, cap));
    return failures == 0 ? 0 : 1;
}
