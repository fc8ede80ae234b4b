// mgsim: a stand-in for the media gateway process. It serves the media
// gateway protocol on each address given, describes a configurable set of
// codecs, opens channels on real local UDP ports and, for an enabled G.711
// channel, sends a sine tone (1 kHz unless --tone says otherwise) as RTP
// (20 ms packets of 160 bytes) to the channel's remote RTP endpoint,
// counting what it receives. It tells what each channel hears: the
// dominant frequency of the G.711 audio received over the last 200 ms,
// printed when it changes. A digit the daemon asks it to send leaves as
// telephone events (RFC 2833) of the payload type the request names, and
// received telephone events are printed with theirs.
//
// One line on standard output per request; the RTP counts on SIGUSR1 and
// on exit (SIGTERM, SIGINT).

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <list>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "media/mgcli.h"
#include "media/mgproto.h"
#include "media/mgtrans.h"
#include "runtime/unique_fd.h"

namespace {

// The handlers do nothing but set these flags; printing is left to the main loop, because printf
// may not be called from a signal handler. The loop sleeps no longer than the next 20 ms tick, so
// a flag set just before poll is still seen soon.
volatile sig_atomic_t g_status_wanted = 0;
volatile sig_atomic_t g_stop = 0;

void on_usr1(int) {
    g_status_wanted = 1;
}
void on_stop(int) {
    g_stop = 1;
}

// Milliseconds on the monotonic clock, so a change of the wall clock neither bunches the RTP ticks
// nor upsets the silence timeout. Only differences between two values mean anything.
long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string addr_text(const sockaddr_in &a) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// --- G.711 ----------------------------------------------------------------------------

uint8_t linear_to_ulaw(int sample) {
    // The bias makes every segment start at a power of two, so the exponent is the place of the
    // highest set bit. The clip keeps sample + bias within 15 bits (32635 + 132 = 32767), where
    // the mask starts. Example: 1000 + 132 = 1132 has its top bit at 0x400, which gives exponent
    // 3; 1132 >> 6 is 17, mantissa 1; the byte is ~0x31 = 0xCE.
    constexpr int bias = 0x84, clip = 32635;
    int sign = (sample >> 8) & 0x80;
    if (sign) sample = -sample;
    if (sample > clip) sample = clip;
    sample += bias;
    int exponent = 7;
    for (int mask = 0x4000; (sample & mask) == 0 && exponent > 0; mask >>= 1)
        --exponent;
    int mantissa = (sample >> (exponent + 3)) & 0x0f;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

// The inverse of linear_to_ulaw up to rounding: the bias is added before the shift and taken off
// after it. 0xCE inverts to 0x31, exponent 3 and mantissa 1, so ((8 + 132) << 3) - 132 = 988 for
// the 1000 that went in.
int ulaw_to_linear(uint8_t code) {
    code = static_cast<uint8_t>(~code);
    const int exponent = (code >> 4) & 0x07, mantissa = code & 0x0f;
    const int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
    return code & 0x80 ? -magnitude : magnitude;
}

// In A-law a set top bit means a positive sample, the reverse of the test in ulaw_to_linear.
// Exponent 0 is a linear segment without the implied leading bit; the others add it with 0x108.
// The added half step puts the result in the middle of its interval: 0xFA becomes 0xAF, exponent 2
// and mantissa 15, so (240 + 264) << 1 = 1008.
int alaw_to_linear(uint8_t code) {
    code ^= 0x55;
    const int exponent = (code >> 4) & 0x07, mantissa = code & 0x0f;
    int magnitude =
        exponent == 0 ? (mantissa << 4) + 8 : ((mantissa << 4) + 0x108) << (exponent - 1);
    return code & 0x80 ? magnitude : -magnitude;
}

// Negative samples are mapped by -sample - 1, so -1 becomes 0 and -32768 becomes 32767, which
// still fits the 15 bits searched. Exponents 0 and 1 both shift by 4, as the two lowest segments
// have the same step. Example: 1000 has its top bit at 0x200, exponent 2; 1000 >> 5 is 31,
// mantissa 15; 0xAF ^ 0x55 gives 0xFA.
uint8_t linear_to_alaw(int sample) {
    int sign = sample >= 0 ? 0x80 : 0;
    if (!sign) sample = -sample - 1;
    if (sample > 32767) sample = 32767;
    int exponent = 7;
    for (int mask = 0x4000; (sample & mask) == 0 && exponent > 0; mask >>= 1)
        --exponent;
    int mantissa = exponent == 0 ? (sample >> 4) & 0x0f : (sample >> (exponent + 3)) & 0x0f;
    return static_cast<uint8_t>((sign | (exponent << 4) | mantissa) ^ 0x55);
}

constexpr int RTP_PAYLOAD = 160; // 20 ms at 8000 Hz
constexpr int RTP_INTERVAL_MS = 20;

constexpr int SAMPLE_RATE = 8000;
// The upper bound stays below 4000 Hz, half the sample rate, above which a tone could not be told
// from a lower one. The --tone option and the search in dominant_frequency share these bounds, so
// any tone that can be sent can also be found.
constexpr int TONE_MIN_HZ = 50, TONE_MAX_HZ = 3950;

// What a channel hears is judged over the last 200 ms, on a 10 Hz grid.
constexpr int HEARD_SAMPLES = SAMPLE_RATE / 5;
constexpr int HEARD_STEP_HZ = 10;
// Below this mean amplitude (of 32767) the channel hears silence.
constexpr double SILENCE_LEVEL = 100.0;
// After this long without audio the channel hears nothing.
constexpr long long NOTHING_AFTER_MS = 300;

// Power of frequency f (Hz) in x, by a Goertzel filter over its last n
// samples.
template <size_t N> double power_at(const std::array<double, N> &x, size_t n, int f) {
    // One pass with two state variables yields the squared magnitude at f without a full
    // transform. The value grows with n, so results compare only between calls with the same n and
    // window. For 1000 Hz the coefficient is 2 cos(pi / 4), about 1.414.
    const double coeff = 2.0 * std::cos(2.0 * M_PI * f / SAMPLE_RATE);
    double s1 = 0, s2 = 0;
    for (size_t i = N - n; i < N; ++i) {
        const double s0 = x[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

template <size_t N>
void hann(const std::array<int16_t, N> &in, size_t n, std::array<double, N> &out) {
    // The window falls to zero at both ends, which keeps a strong tone from leaking into distant
    // frequencies when the span holds no whole number of its cycles. Only the last n places of out
    // are written, the same ones power_at reads. n must be above 1 because of the divisor n - 1.
    for (size_t i = 0; i < n; ++i) {
        const double w =
            0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / static_cast<double>(n - 1));
        out[N - n + i] = w * in[N - n + i];
    }
}

// The strongest frequency in samples, to HEARD_STEP_HZ, or 0 for silence:
// a coarse search every 50 Hz over the last 50 ms (its window passes a
// tone up to 40 Hz off), then the 10 Hz grid around the coarse peak over
// all 200 ms.
int dominant_frequency(const std::array<int16_t, HEARD_SAMPLES> &samples) {
    // The mean absolute value decides on silence before any search, since the search itself would
    // name some frequency even for faint noise.
    double level = 0;
    for (int16_t v : samples)
        level += std::abs(v);
    if (level / HEARD_SAMPLES < SILENCE_LEVEL) return 0;
    // 400 samples, the newest 50 ms. The short span has a wide response, which is why steps of 50
    // Hz cannot miss a tone between them. A 1030 Hz tone peaks at the coarse step 1050, and the
    // fine search from 1000 to 1100 then finds 1030.
    constexpr size_t coarse_n = HEARD_SAMPLES / 4;
    constexpr int coarse_step = 50;
    std::array<double, HEARD_SAMPLES> x{};
    hann(samples, coarse_n, x);
    int coarse = TONE_MIN_HZ;
    double best_power = -1;
    for (int f = TONE_MIN_HZ; f <= TONE_MAX_HZ; f += coarse_step)
        if (const double p = power_at(x, coarse_n, f); p > best_power) {
            best_power = p;
            coarse = f;
        }
    hann(samples, HEARD_SAMPLES, x);
    int best = coarse;
    // The best power starts afresh, because powers over 1600 samples cannot be compared with those
    // the coarse pass got from 400. The bounds of the loop are clamped, so a coarse peak at 50 Hz
    // is searched from 50 to 100 only.
    best_power = -1;
    for (int f = std::max(TONE_MIN_HZ, coarse - coarse_step);
         f <= std::min(TONE_MAX_HZ, coarse + coarse_step); f += HEARD_STEP_HZ)
        if (const double p = power_at(x, HEARD_SAMPLES, f); p > best_power) {
            best_power = p;
            best = f;
        }
    return best;
}

// --- State ------------------------------------------------------------------------------

struct channel {
    // Unique within its connection only; two connections may each have a channel 1, so log lines
    // always give both numbers.
    uint32_t id = 0;
    unique_fd rtp;
    sockaddr_in local{};
    std::optional<sockaddr_in> remote;
    std::string codec;     // format name as configured
    int payload_type = -1; // 0 or 8 when a tone can be sent
    // -1 until a record with the rfc2833 format sets it. A received payload type is 0 to 127, so
    // until then no packet is taken for a telephone event.
    int dtmf_payload_type = -1;
    bool t38 = false;
    int enabled = 0; // 0 off, 1 on, 2 conference
    // Counts every packet built, tone or event, and wraps after 65535 as RTP expects. The
    // timestamp moves separately, by 160 for each tick sent, because the repeated end packets of a
    // digit share one.
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    long sent = 0;
    long received = 0;
    long received_bytes = 0;
    long events = 0;                  // telephone events (RFC 2833) received
    std::optional<uint32_t> event_ts; // RTP timestamp of the last one
    double phase = 0;                 // of the tone sent, in cycles
    // What is heard: the last HEARD_SAMPLES decoded samples (a ring), how
    // many arrived since the last judgement, and the frequency last printed
    // (-1 nothing, 0 silence).
    std::array<int16_t, HEARD_SAMPLES> heard_samples{};
    // The next place to write. Once the ring is full this is also its oldest sample, which
    // note_audio uses to put the samples in time order.
    size_t heard_at = 0;
    // Says whether a full 200 ms has been collected since the last pause, while heard_new spaces
    // the judgements. Both go back to 0 when the audio stops.
    size_t heard_filled = 0;
    size_t heard_new = 0;
    int heard = -1;
    long long last_audio_ms = 0;
    std::array<bool, 128> odd_types_noted{}; // payload types neither audio nor events
    // A digit being sent as telephone events: its code, payload type, the
    // RTP timestamp of its start and the packets sent so far.
    struct outgoing_event {
        int code = 0;
        int payload_type = 0;
        uint32_t timestamp = 0;
        int packets = 0;
    };
    std::optional<outgoing_event> sending_event;
    std::list<outgoing_event> queued_events;
};

// Owns one accepted socket and the channels opened over it, so erasing the list element in main
// drops them together. Channels are in a list because pointers from find_channel must survive the
// opening or closing of others.
struct connection {
    int number = 0;
    unique_fd fd;
    std::string listener;
    std::vector<uint8_t> input; // bytes of an incomplete frame
    std::list<channel> channels;
};

struct listener {
    unique_fd fd;
    std::string text; // the address as served
};

struct options {
    std::vector<std::string> codecs = {"ulaw", "alaw", "g729"};
    std::string type = "mgsim";
    std::string device = "dsp0";
    std::string rtp_ip = "127.0.0.1";
    int tone_hz = 1000;
};

options g_opt;
std::list<listener> g_listeners;
// A list, because main appends new connections and erases closed ones in the same round, and
// iterators to the remaining elements must stay valid.
std::list<connection> g_connections;
int g_next_connection = 1;
// Increases with each channel opened on any connection, so streams from one run carry different
// SSRCs even when they go to the same receiver.
uint32_t g_next_ssrc = 0x4d470001;

void print_counts(const char *why) {
    int n = 0;
    for (const connection &c : g_connections)
        for (const channel &ch : c.channels) {
            ++n;
            printf("%s: connection %d channel %u codec %s: rtp sent %ld received %ld (%ld bytes)\n",
                   why, c.number, ch.id, ch.codec.empty() ? "-" : ch.codec.c_str(), ch.sent,
                   ch.received, ch.received_bytes);
        }
    printf("%s: %d channels open\n", why, n);
}

// --- Replies ------------------------------------------------------------------------------

void send_frame(connection &c, const uint8_t *payload, int len) {
    // A failed reply is only logged. The connection is dropped later, when on_readable meets the
    // end or an error on its socket.
    if (mg_trans_send_frame(c.fd.get(), payload, len) < 0)
        printf("connection %d: reply not sent\n", c.number);
}

void reply(connection &c, int type) {
    uint8_t b = static_cast<uint8_t>(type);
    send_frame(c, &b, 1);
}

// Answers a request that cannot be served and leaves the connection open. The text is cut to 250
// bytes to leave room in the 300 byte buffer, while the log line has it in full.
void refuse(connection &c, const std::string &text) {
    printf("connection %d: refused: %s\n", c.number, text.c_str());
    uint8_t buf[300];
    int n = mg_build_refusal(0, text.substr(0, 250), buf, sizeof buf);
    send_frame(c, buf, n);
}

// The pointer holds until that channel is closed or its connection erased, since list nodes do not
// move. Null means that the id is not open on this connection, even if another connection has it.
channel *find_channel(connection &c, uint32_t id) {
    for (channel &ch : c.channels)
        if (ch.id == id) return &ch;
    return nullptr;
}

std::string format_text(const mg_format &f) {
    return f.name + " pt " + std::to_string(f.payload_type) + " rate " + std::to_string(f.value2) +
           " frames/packet " + std::to_string(f.param[2]);
}

// --- Requests -------------------------------------------------------------------------------

void on_get_info(connection &c) {
    printf("connection %d: get description\n", c.number);
    mg_info info;
    info.type = g_opt.type;
    mg_device d;
    d.kind = "audio";
    d.name = g_opt.device;
    // The configured order decides the order in the description. A name that matches no built-in
    // format adds nothing, so an empty or unknown list gives a device without formats.
    for (const std::string &name : g_opt.codecs)
        for (const mg_format &f : mg_builtin_formats())
            if (f.name == name) d.formats.push_back(f);
    info.devices.push_back(d);
    std::vector<uint8_t> buf(MG_FRAME_MAX);
    // The message type takes the first byte and the encoder gets the rest of the buffer, hence the
    // limit of MG_FRAME_MAX - 1 and the n + 1 bytes sent.
    buf[0] = MG_INFO;
    int n = mg_encode_info(info, buf.data() + 1, MG_FRAME_MAX - 1);
    if (n < 0) return refuse(c, "description does not fit");
    send_frame(c, buf.data(), n + 1);
}

int open_rtp(channel &ch) {
    ch.rtp.reset(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!ch.rtp) return -1;
    // The zeroed address has port 0, so the kernel picks a free port at bind. getsockname then
    // reads it back, as the peer must be told the real port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, g_opt.rtp_ip.c_str(), &a.sin_addr) != 1) return -1;
    socklen_t len = sizeof a;
    if (bind(ch.rtp.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 ||
        getsockname(ch.rtp.get(), reinterpret_cast<sockaddr *>(&a), &len) < 0)
        return -1;
    ch.local = a;
    return 0;
}

// The record as it stands now: the local endpoints are always the gateway's.
mg_channel_info current_record(const channel &ch, mg_channel_info rec) {
    // rec is a copy, so fields this function does not set go back to the peer as they came. The
    // RTCP port is the RTP port plus one, the usual RTP pairing: 20000 gives 20001. The sum is
    // made in host byte order, since adding to the network form would change the wrong byte on
    // little-endian machines.
    rec.id = ch.id;
    rec.endpoint[0] = ch.local;
    sockaddr_in rtcp = ch.local;
    rtcp.sin_port = htons(static_cast<uint16_t>(ntohs(ch.local.sin_port) + 1));
    rec.endpoint[1] = rtcp;
    return rec;
}

void on_open_channel(connection &c, const uint8_t *p, int len) {
    mg_channel_info rec;
    if (mg_decode_channel(p + 1, len - 1, &rec) < 0)
        return refuse(c, "channel record of " + std::to_string(len - 1) + " bytes");
    // The requested id is kept if it is nonzero and free, otherwise the lowest free one from 1 is
    // taken. With channels 1 and 2 open, a request for 0 or for 2 gets 3. The peer learns the id
    // from the record in the reply.
    uint32_t id = rec.id;
    if (id == 0 || find_channel(c, id))
        for (id = 1; find_channel(c, id); ++id) {
        }
    channel ch;
    ch.id = id;
    ch.ssrc = g_next_ssrc++;
    if (open_rtp(ch) < 0) return refuse(c, std::string("no RTP port: ") + strerror(errno));
    // The reply record is built before ch is moved into the list, because the moved-from channel
    // must not be read afterwards.
    mg_channel_info out = current_record(ch, rec);
    printf("connection %d: open channel %u -> channel %u, rtp %s\n", c.number, rec.id, id,
           addr_text(ch.local).c_str());
    c.channels.push_back(std::move(ch));
    uint8_t buf[128];
    buf[0] = MG_CHANNEL_OPENED;
    int n = mg_encode_channel(out, buf + 1, sizeof buf - 1);
    if (n < 0) return refuse(c, "channel record cannot be encoded");
    send_frame(c, buf, n + 1);
}

void on_set_channel_info(connection &c, const uint8_t *p, int len) {
    uint32_t id = 0;
    mg_channel_info rec;
    if (mg_parse_id_and_channel(p, len, &id, &rec) < 0)
        return refuse(c, "channel record of " + std::to_string(len - 5) + " bytes");
    channel *ch = find_channel(c, id);
    if (!ch) return refuse(c, "no channel " + std::to_string(id));
    std::string what;
    // Format and remote endpoint are both optional in a record, and one that is absent leaves the
    // channel's value as it was. The peer may therefore set the codec, the telephone events and
    // the remote address in separate requests.
    if (rec.format) {
        const mg_format &f = *rec.format;
        // This format sets only the payload type for telephone events; the audio codec stays, so
        // both can be in use on one channel.
        if (f.name == "rfc2833") {
            ch->dtmf_payload_type = f.payload_type;
            what = "telephone events pt " + std::to_string(f.payload_type);
        } else if (f.name == "t38fax") {
            ch->t38 = true;
            // -1 stops the sending from the next tick, because main sends only for a payload type
            // of 0 or above.
            ch->payload_type = -1;
            ch->codec = f.name;
            what = "t38 version " + std::to_string(f.payload_type) + " word " +
                   std::to_string(f.value1) + " rate management " + std::to_string(f.value2) +
                   " max buffer " + std::to_string(f.param[0]) + " max datagram " +
                   std::to_string(f.param[1]) + " error correction " +
                   (f.param[2] == 1 ? "fec" : "redundancy");
        } else {
            ch->t38 = false;
            ch->codec = f.name;
            // Compares by prefix, so any format name that starts with ulaw or alaw counts as
            // G.711. The numbers are the static RTP payload types 0 for mu-law and 8 for A-law,
            // and send_tone picks the encoder by them.
            ch->payload_type = f.name.starts_with("ulaw") ? 0 : f.name.starts_with("alaw") ? 8 : -1;
            what = "codec " + format_text(f);
            if (ch->payload_type < 0) what += " (no tone for this codec)";
        }
    }
    if (rec.endpoint[2]) {
        ch->remote = rec.endpoint[2];
        what += ", remote rtp " + addr_text(*rec.endpoint[2]);
    }
    printf("connection %d: set channel %u: %s\n", c.number, id, what.empty() ? "-" : what.c_str());
    uint8_t buf[128];
    buf[0] = MG_CHANNEL_INFO_SET;
    // The four id bytes are echoed as they came, which avoids encoding them again. The record
    // follows at offset 5, after the type byte and the id.
    std::memcpy(buf + 1, p + 1, 4);
    int n = mg_encode_channel(current_record(*ch, rec), buf + 5, sizeof buf - 5);
    if (n < 0) return refuse(c, "channel record cannot be encoded");
    send_frame(c, buf, n + 5);
}

void on_set_enable(connection &c, const uint8_t *p, int len) {
    uint32_t id = 0;
    // The request is a type byte, four bytes of id and the value at offset 5, so at least 6 bytes
    // must be there before p[5] is read.
    if (len < 6 || mg_parse_channel_id(p, len, &id) < 0) return refuse(c, "short enable request");
    channel *ch = find_channel(c, id);
    if (!ch) return refuse(c, "no channel " + std::to_string(id));
    int value = p[5];
    // This check also guards the index into names below, which has three entries.
    if (value > 2) return refuse(c, "enable value " + std::to_string(value));
    static constexpr const char *names[] = {"off", "on", "conference"};
    printf("connection %d: channel %u %s\n", c.number, id, names[value]);
    // Any value but 0 lets the tick in main send. Receiving does not depend on it: a channel that
    // is off still counts packets and prints what it hears.
    ch->enabled = value;
    reply(c, MG_ENABLE_DONE);
}

void on_close_channel(connection &c, const uint8_t *p, int len) {
    uint32_t id = 0;
    if (mg_parse_channel_id(p, len, &id) < 0) return refuse(c, "short close request");
    // Walks with an iterator because erase needs one. The counts are printed before the erase, and
    // the function returns right after it, as the iterator is no longer valid then.
    for (auto it = c.channels.begin(); it != c.channels.end(); ++it)
        if (it->id == id) {
            printf("connection %d: close channel %u: rtp sent %ld received %ld (%ld bytes)\n",
                   c.number, id, it->sent, it->received, it->received_bytes);
            c.channels.erase(it);
            return reply(c, MG_CHANNEL_CLOSED);
        }
    refuse(c, "no channel " + std::to_string(id));
}

// The place in the string is the event code: '*' is 10, '#' is 11 and 'A' to 'D' are 12 to 15.
// event_code searches it and note_event indexes it, so the order must not change.
constexpr char EVENT_NAMES[] = "0123456789*#ABCD";
constexpr size_t MAX_QUEUED_EVENTS = 32;

// The telephone event code of a digit, or -1.
int event_code(char digit) {
    if (digit >= 'a' && digit <= 'd') digit = static_cast<char>(digit - 'a' + 'A');
    for (int i = 0; i < 16; ++i)
        if (EVENT_NAMES[i] == digit) return i;
    return -1;
}

void on_send_event(connection &c, const uint8_t *p, int len) {
    int type = 0;
    uint32_t id = 0;
    std::string data;
    if (mg_parse_send_event(p, len, &type, &id, &data) < 0) return refuse(c, "bad event request");
    // The two bytes are the payload type and the digit as a character. The digit is masked as '?'
    // in the log when it is not printable.
    if (type == MG_EVENT_TELEPHONE && data.size() == 2) {
        printf("connection %d: channel %u: digit '%c' as telephone event pt %d\n", c.number, id,
               data[1] >= 0x20 && data[1] < 0x7f ? data[1] : '?', static_cast<uint8_t>(data[0]));
        channel *ch = find_channel(c, id);
        const int code = event_code(data[1]);
        const int pt = static_cast<uint8_t>(data[0]);
        // A payload type must be below 128, since the top bit of that RTP byte is the marker. The
        // queue limit bounds a backlog to 32 digits, about 3.2 seconds of sending. Queued digits
        // wait until the channel is enabled with a remote endpoint and a G.711 codec, because only
        // send_rtp takes them out.
        if (ch && code >= 0 && pt < 128 && ch->queued_events.size() < MAX_QUEUED_EVENTS)
            ch->queued_events.push_back({code, pt, 0, 0});
    } else
        printf("connection %d: channel %u: event %d with %zu bytes\n", c.number, id, type,
               data.size());
    // Acknowledges the request, not the digit: the reply leaves at once, before any event packet,
    // and also when nothing was queued.
    reply(c, MG_EVENT_ACCEPTED);
}

void on_set_attr(connection &c, const uint8_t *p, int len) {
    std::string name, value;
    if (mg_parse_set_session_attr(p, len, &name, &value) < 0)
        return refuse(c, "bad attribute request");
    // The attribute is shown and acknowledged but not stored, so it changes nothing in how
    // channels behave.
    printf("connection %d: session attribute %s = \"%s\"\n", c.number, name.c_str(), value.c_str());
    reply(c, MG_SESSION_ATTR_SET);
}

void on_request(connection &c, const uint8_t *p, int len) {
    // Reading p[0] relies on on_readable, which never passes an empty frame. Each handler checks
    // the rest of the length itself and makes one reply, either its answer or a refusal.
    switch (p[0]) {
    case MG_GET_INFO:
        return on_get_info(c);
    case MG_OPEN_CHANNEL:
        return on_open_channel(c, p, len);
    case MG_SET_CHANNEL_INFO:
        return on_set_channel_info(c, p, len);
    case MG_SET_CHANNEL_ENABLE:
        return on_set_enable(c, p, len);
    case MG_CLOSE_CHANNEL:
        return on_close_channel(c, p, len);
    case MG_SEND_EVENT:
        return on_send_event(c, p, len);
    case MG_SET_SESSION_ATTR:
        return on_set_attr(c, p, len);
    default:
        return refuse(c, "unknown request " + std::to_string(p[0]));
    }
}

// Reads what is there and serves every whole frame; false when the
// connection is to be closed.
bool on_readable(connection &c) {
    uint8_t buf[4096];
    ssize_t n = recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    // No data or an interrupted call is no reason to close. A result of 0, the peer's end of
    // stream, or any other error is.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    c.input.insert(c.input.end(), buf, buf + n);
    size_t at = 0;
    // The stream has no message bounds, so one read may hold several frames or part of one. The
    // length is little-endian: bytes 2C 01 mean 300. If a frame and a half have arrived, the first
    // is served, the loop breaks at the second, and its bytes wait in c.input for the next read.
    while (c.input.size() - at >= MG_FRAME_HEADER_SIZE) {
        size_t len = c.input[at] | (c.input[at + 1] << 8);
        if (c.input.size() - at - MG_FRAME_HEADER_SIZE < len) break;
        const uint8_t *payload = c.input.data() + at + MG_FRAME_HEADER_SIZE;
        at += MG_FRAME_HEADER_SIZE + len;
        if (len == 0) {
            printf("connection %d: empty frame\n", c.number);
            return false;
        }
        on_request(c, payload, static_cast<int>(len));
    }
    // Erased once after the loop, because payload points into this buffer while a request is
    // served. It also saves moving the remaining bytes for every frame.
    c.input.erase(c.input.begin(), c.input.begin() + static_cast<long>(at));
    return true;
}

void send_packet(channel &ch, uint8_t second_byte, uint32_t timestamp, const uint8_t *payload,
                 size_t len) {
    uint8_t pkt[12 + RTP_PAYLOAD];
    // Keeps the payload within the packet buffer. The caller must also have made sure that
    // ch.remote is set, as it is dereferenced below.
    if (len > RTP_PAYLOAD) return;
    // RTP version 2 with no padding, extension or CSRC entries, so the header is exactly 12 bytes.
    // The numbers in it go out most significant byte first.
    pkt[0] = 0x80;
    pkt[1] = second_byte;
    pkt[2] = static_cast<uint8_t>(ch.seq >> 8);
    pkt[3] = static_cast<uint8_t>(ch.seq);
    for (int i = 0; i < 4; ++i) {
        pkt[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
        pkt[8 + i] = static_cast<uint8_t>(ch.ssrc >> (24 - 8 * i));
    }
    std::memcpy(pkt + 12, payload, len);
    // Moves on even if the send fails, so the receiver sees a lost packet as a gap. ch.sent counts
    // only packets that were taken whole.
    ++ch.seq;
    if (sendto(ch.rtp.get(), pkt, 12 + len, 0, reinterpret_cast<const sockaddr *>(&*ch.remote),
               sizeof *ch.remote) == static_cast<ssize_t>(12 + len))
        ++ch.sent;
}

// 20 ms of the tone in the channel's law, its phase carried on.
void send_tone(channel &ch) {
    std::array<uint8_t, RTP_PAYLOAD> payload{};
    // Cycles per sample: 1000 Hz gives 0.125, or 20 whole cycles in a packet. At 1010 Hz a packet
    // holds 20.2 cycles, so without the phase kept in the channel the tone would jump at each
    // packet border. The step is below 0.5, so one subtraction is enough to bring the phase back
    // under 1.
    const double step = static_cast<double>(g_opt.tone_hz) / SAMPLE_RATE;
    for (uint8_t &b : payload) {
        const int s = static_cast<int>(std::lround(8000.0 * std::sin(2.0 * M_PI * ch.phase)));
        b = ch.payload_type == 8 ? linear_to_alaw(s) : linear_to_ulaw(s);
        ch.phase += step;
        if (ch.phase >= 1.0) ch.phase -= 1.0;
    }
    send_packet(ch, static_cast<uint8_t>(ch.payload_type), ch.timestamp, payload.data(),
                payload.size());
}

// A digit lasts five packets (100 ms); its end is sent three times.
constexpr int EVENT_PACKETS = 5, EVENT_END_REPEATS = 3;

// One packet of the digit being sent (RFC 2833: one timestamp for all its
// packets, the marker on the first, the duration growing, the end bit on
// the last three); false once it is done.
bool send_event_packet(channel &ch) {
    channel::outgoing_event &e = *ch.sending_event;
    // Taken from the channel's clock at the first packet and then held, since the receiver tells
    // one digit from the next by this timestamp.
    if (e.packets == 0) e.timestamp = ch.timestamp;
    const bool end = e.packets >= EVENT_PACKETS - 1;
    // Counts timestamp units from the start of the digit: the five ticks give 160, 320, 480, 640
    // and 800, which is 100 ms. The end bit goes with the fifth.
    const int duration = RTP_PAYLOAD * std::min(e.packets + 1, EVENT_PACKETS);
    const uint8_t payload[4] = {static_cast<uint8_t>(e.code),
                                static_cast<uint8_t>((end ? 0x80 : 0) | 10), // volume -10 dBm0
                                static_cast<uint8_t>(duration >> 8),
                                static_cast<uint8_t>(duration)};
    const uint8_t second = static_cast<uint8_t>((e.packets == 0 ? 0x80 : 0) | e.payload_type);
    // The last tick sends its packet three times with the same payload and timestamp but new
    // sequence numbers, so losing one does not lose the end. A digit thus makes seven packets in
    // five ticks.
    const int repeats = e.packets == EVENT_PACKETS - 1 ? EVENT_END_REPEATS : 1;
    for (int i = 0; i < repeats; ++i)
        send_packet(ch, second, e.timestamp, payload, sizeof payload);
    return ++e.packets < EVENT_PACKETS;
}

// Each 20 ms of an enabled channel: a digit's event packet while one is
// being sent, else the tone.
void send_rtp(channel &ch) {
    // The next digit is taken only when none is in progress, so digits go out one after another in
    // the order asked for.
    if (!ch.sending_event && !ch.queued_events.empty()) {
        ch.sending_event = ch.queued_events.front();
        ch.queued_events.pop_front();
    }
    if (ch.sending_event) {
        if (!send_event_packet(ch)) ch.sending_event.reset();
    } else {
        send_tone(ch);
    }
    // Advances for events as well as for the tone, and only after the packet is built. When the
    // tone resumes after a digit, its timestamp therefore accounts for the 100 ms it was away,
    // while its phase goes on from where it stopped.
    ch.timestamp += RTP_PAYLOAD;
}

void print_heard(int connection_number, channel &ch, int heard) {
    // Both the audio judgement and the silence check come through here, so a steady state prints
    // one line however often it is judged.
    if (heard == ch.heard) return;
    ch.heard = heard;
    if (heard > 0)
        printf("connection %d: channel %u: hears %d Hz\n", connection_number, ch.id, heard);
    else
        printf("connection %d: channel %u: hears %s\n", connection_number, ch.id,
               heard == 0 ? "silence" : "nothing");
}

// G.711 audio received: its samples join what the channel hears, judged
// once for every 200 ms of them.
void note_audio(int connection_number, channel &ch, const uint8_t *pkt, ssize_t n) {
    const int pt = pkt[1] & 0x7f;
    // The low four bits of the first byte count the CSRC entries of 4 bytes that follow the fixed
    // header: 0x82 means two, so the audio starts at 20. A packet with nothing after that is left
    // out and does not count as audio.
    const size_t header = 12 + 4 * static_cast<size_t>(pkt[0] & 0x0f);
    if (static_cast<size_t>(n) <= header) return;
    for (size_t i = header; i < static_cast<size_t>(n); ++i) {
        const int s = pt == 8 ? alaw_to_linear(pkt[i]) : ulaw_to_linear(pkt[i]);
        ch.heard_samples[ch.heard_at] = static_cast<int16_t>(s);
        ch.heard_at = (ch.heard_at + 1) % HEARD_SAMPLES;
        if (ch.heard_filled < HEARD_SAMPLES) ++ch.heard_filled;
        ++ch.heard_new;
    }
    ch.last_audio_ms = now_ms();
    // Two conditions: the ring must hold a full 200 ms since the last pause, and 200 ms must have
    // come since the last judgement. With packets of 160 bytes that is every tenth packet.
    if (ch.heard_filled < HEARD_SAMPLES || ch.heard_new < HEARD_SAMPLES) return;
    ch.heard_new = 0;
    std::array<int16_t, HEARD_SAMPLES> ordered{};
    // Unrolls the ring from its oldest sample, as the coarse search takes the end of the array for
    // the newest 50 ms and a seam in the middle would look like a jump in the tone.
    for (size_t i = 0; i < HEARD_SAMPLES; ++i)
        ordered[i] = ch.heard_samples[(ch.heard_at + i) % HEARD_SAMPLES];
    print_heard(connection_number, ch, dominant_frequency(ordered));
}

// Audio that stopped: the channel hears nothing, and what it hears next
// is judged on new samples alone.
void check_silence(int connection_number, channel &ch, long long now) {
    // A negative value means that the channel already hears nothing. Otherwise 300 ms without
    // audio, 15 packets of 20 ms, makes it so; shorter gaps are passed over.
    if (ch.heard < 0 || now - ch.last_audio_ms < NOTHING_AFTER_MS) return;
    ch.heard_filled = 0;
    ch.heard_new = 0;
    print_heard(connection_number, ch, -1);
}

// A telephone event (RFC 2833) in the channel's events payload type is
// printed once, at its first packet: its packets share one RTP timestamp.
void note_event(int connection_number, channel &ch, const uint8_t *pkt) {
    const uint32_t ts = static_cast<uint32_t>(pkt[4]) << 24 | static_cast<uint32_t>(pkt[5]) << 16 |
                        static_cast<uint32_t>(pkt[6]) << 8 | pkt[7];
    // The growing updates and the repeated ends of a digit all stop here. An empty optional equals
    // no number, so a first event is noted even if its timestamp is 0.
    if (ch.event_ts == ts) return;
    ch.event_ts = ts;
    ++ch.events;
    // The event code is the first payload byte after the 12 byte header. The caller has checked
    // for 16 bytes, the header and the four of the event.
    const int event = pkt[12];
    printf("connection %d: channel %u: telephone event %d (%c) pt %d\n", connection_number, ch.id,
           event, event < 16 ? EVENT_NAMES[event] : '?', ch.dtmf_payload_type);
}

// Sorts a received RTP packet: G.711 audio (payload type 0 or 8), the
// channel's telephone events, or another type, noted once per type.
void note_packet(int connection_number, channel &ch, const uint8_t *pkt, ssize_t n) {
    // Drops what is too short for an RTP header or is not version 2. receive_rtp has counted it by
    // then, so the received figures cover every datagram.
    if (n < 12 || (pkt[0] & 0xc0) != 0x80) return;
    // Masks off the marker bit, which is set on the first packet of a digit and is no part of the
    // type. The result is at most 127 and fits the index of odd_types_noted.
    const int pt = pkt[1] & 0x7f;
    if (pt == ch.dtmf_payload_type) {
        if (n >= 16) note_event(connection_number, ch, pkt);
    } else if (pt == 0 || pt == 8) {
        note_audio(connection_number, ch, pkt, n);
    } else if (!ch.odd_types_noted[static_cast<size_t>(pt)]) {
        ch.odd_types_noted[static_cast<size_t>(pt)] = true;
        printf("connection %d: channel %u: rtp of payload type %d, not this channel's\n",
               connection_number, ch.id, pt);
    }
}

void receive_rtp(int connection_number, channel &ch) {
    uint8_t buf[2048];
    // At most 64 datagrams per round, so one busy channel cannot hold up the others or the tick.
    // What remains stays in the socket, and the next poll reports it again.
    for (int i = 0; i < 64; ++i) {
        ssize_t n = recv(ch.rtp.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) return;
        ++ch.received;
        ch.received_bytes += n;
        note_packet(connection_number, ch, buf, n);
    }
}

int open_listener(const std::string &text) {
    mg_addr a;
    if (mg_parse_address(text, MG_DEFAULT_PORT, &a) < 0) {
        fprintf(stderr, "mgsim: %s is no address\n", text.c_str());
        return -1;
    }
    listener l;
    l.fd.reset(socket(a.is_unix ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!l.fd) return -1;
    if (a.is_unix) {
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::memcpy(un.sun_path, a.path.data(), a.path.size());
        (void)unlink(a.path.c_str());
        // The unlink above removes a socket file left by an earlier run, which would otherwise
        // make bind fail with the address in use.
        if (bind(l.fd.get(), reinterpret_cast<sockaddr *>(&un), sizeof un) < 0) {
            fprintf(stderr, "mgsim: bind %s: %s\n", a.path.c_str(), strerror(errno));
            return -1;
        }
        l.text = "unix:" + a.path;
    } else {
        int on = 1;
        // Lets a restarted process bind the port again while old connections to it are still in
        // TIME_WAIT.
        setsockopt(l.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        socklen_t len = sizeof a.inet;
        if (bind(l.fd.get(), reinterpret_cast<sockaddr *>(&a.inet), sizeof a.inet) < 0 ||
            getsockname(l.fd.get(), reinterpret_cast<sockaddr *>(&a.inet), &len) < 0) {
            fprintf(stderr, "mgsim: bind %s: %s\n", text.c_str(), strerror(errno));
            return -1;
        }
        // getsockname has put the bound address into a.inet, so for port 0 this shows the port the
        // kernel chose.
        l.text = "tcp:" + addr_text(a.inet);
    }
    if (listen(l.fd.get(), 16) < 0) {
        fprintf(stderr, "mgsim: listen %s: %s\n", text.c_str(), strerror(errno));
        return -1;
    }
    // Printed only after listen has succeeded, so whoever waits for this line can connect at once.
    printf("listening %s\n", l.text.c_str());
    g_listeners.push_back(std::move(l));
    return 0;
}

void usage(FILE *to) {
    fprintf(to, "usage: mgsim [options] ADDRESS...\n"
                "A stand-in media gateway: serves the media gateway protocol on every ADDRESS\n"
                "(unix:PATH, tcp:IP[:PORT], a PATH containing '/', or IP[:PORT]; port 0 lets\n"
                "the kernel choose, the chosen address is printed as \"listening ...\").\n"
                "  --codecs LIST   codecs to describe, from ulaw alaw g7231 g729 g729a g729ab\n"
                "                  gsm, separated by ',' (default ulaw,alaw,g729; may be empty)\n"
                "  --type NAME     gateway type name in the description (default mgsim)\n"
                "  --device NAME   audio device name (default dsp0)\n"
                "  --rtp-ip IP     address RTP ports are bound to (default 127.0.0.1)\n"
                "  --tone HZ       frequency of the tone sent, 50 to 3950 (default 1000)\n"
                "  --help          this text\n"
                "An enabled ulaw or alaw channel sends the tone as RTP (20 ms, 160 bytes) to\n"
                "its remote endpoint, and a digit the daemon sends as telephone events of the\n"
                "payload type it names. Each channel prints what it hears when that changes:\n"
                "\"hears N Hz\" (the strongest frequency of the last 200 ms of G.711 received,\n"
                "to 10 Hz), \"hears silence\" or \"hears nothing\" (no audio for 300 ms), and\n"
                "each telephone event received with its payload type. SIGUSR1 prints the RTP\n"
                "counts; SIGTERM and SIGINT print them and exit.\n");
}

std::vector<std::string> split_codecs(const char *text) {
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = text;; ++p) {
        // The final NUL ends a piece just as a comma does, so the last name is not lost. Empty
        // pieces are dropped: "ulaw,,alaw" gives two names and "" gives none.
        if (*p == ',' || *p == '\0') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (*p == '\0') break;
        } else {
            cur.push_back(*p);
        }
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    // Line buffering also when the output is a pipe or a file, so a reader sees each line as it
    // happens and not when a buffer fills.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    static const option longopts[] = {
        {"codecs", required_argument, nullptr, 'c'},
        {"type", required_argument, nullptr, 't'},
        {"device", required_argument, nullptr, 'd'},
        {"rtp-ip", required_argument, nullptr, 'r'},
        {"tone", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    for (int ch; (ch = getopt_long(argc, argv, "", longopts, nullptr)) != -1;) {
        switch (ch) {
        case 'c':
            g_opt.codecs = split_codecs(optarg);
            break;
        case 't':
            g_opt.type = optarg;
            break;
        case 'd':
            g_opt.device = optarg;
            break;
        case 'r':
            g_opt.rtp_ip = optarg;
            break;
        case 'f': {
            char *end = nullptr;
            const long hz = strtol(optarg, &end, 10);
            // The whole argument must be a number: an empty one stops at its start and "1000x"
            // leaves a rest, and both are turned down. Values too large for long are caught by the
            // range, as strtol returns the largest long for them.
            if (end == optarg || *end != '\0' || hz < TONE_MIN_HZ || hz > TONE_MAX_HZ) {
                fprintf(stderr, "mgsim: --tone %s: a frequency from %d to %d Hz\n", optarg,
                        TONE_MIN_HZ, TONE_MAX_HZ);
                return 2;
            }
            g_opt.tone_hz = static_cast<int>(hz);
            break;
        }
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    if (optind >= argc) {
        usage(stderr);
        return 2;
    }
    // Without this, writing to a connection the peer has closed could end the process by signal;
    // now the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    for (int i = optind; i < argc; ++i)
        if (open_listener(argv[i]) < 0) return 1;

    long long next_tick = now_ms() + RTP_INTERVAL_MS;
    while (!g_stop) {
        if (g_status_wanted) {
            g_status_wanted = 0;
            print_counts("status");
        }
        // Rebuilt every round, as connections and channels come and go. The order is all
        // listeners, then each connection followed directly by its channels; k below walks the
        // same order, so both must change together.
        std::vector<pollfd> fds;
        for (const listener &l : g_listeners)
            fds.push_back({l.fd.get(), POLLIN, 0});
        for (const connection &c : g_connections) {
            fds.push_back({c.fd.get(), POLLIN, 0});
            for (const channel &ch : c.channels)
                fds.push_back({ch.rtp.get(), POLLIN, 0});
        }
        long long wait = next_tick - now_ms();
        int n = poll(fds.data(), fds.size(), wait < 0 ? 0 : static_cast<int>(wait));
        // An interrupted poll goes on with n below 0: the n > 0 tests skip every socket, the tick
        // is still served, and the flags are looked at on the next round.
        if (n < 0 && errno != EINTR) {
            perror("mgsim: poll");
            return 1;
        }
        size_t k = 0;
        for (listener &l : g_listeners) {
            if (n > 0 && (fds[k].revents & POLLIN)) {
                int fd = accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    connection c;
                    c.number = g_next_connection++;
                    c.fd.reset(fd);
                    c.listener = l.text;
                    printf("connection %d: accepted on %s\n", c.number, l.text.c_str());
                    g_connections.push_back(std::move(c));
                }
            }
            ++k;
        }
        // New connections were appended after the poll set was built.
        for (auto it = g_connections.begin(); it != g_connections.end() && k < fds.size();) {
            // Channels first: serving a request may open or close some.
            const pollfd &conn_fd = fds[k++];
            // k moves on for every channel, ready or not, to stay in step with the poll set.
            // conn_fd remains a valid reference because fds is not resized after the poll.
            for (channel &ch : it->channels) {
                if (k >= fds.size()) break;
                if (n > 0 && (fds[k].revents & POLLIN)) receive_rtp(it->number, ch);
                ++k;
            }
            bool keep = true;
            // A hangup or error is also handed to on_readable, whose recv reports it and so leads
            // to the close. A channel opened here was not polled yet and joins the set in the next
            // round.
            if (n > 0 && (conn_fd.revents & (POLLIN | POLLHUP | POLLERR))) keep = on_readable(*it);
            if (!keep) {
                printf("connection %d: closed\n", it->number);
                for (const channel &ch : it->channels)
                    printf("connection %d: channel %u released: rtp sent %ld received %ld (%ld "
                           "bytes)\n",
                           it->number, ch.id, ch.sent, ch.received, ch.received_bytes);
                it = g_connections.erase(it);
            } else {
                ++it;
            }
        }
        long long now = now_ms();
        if (now >= next_tick) {
            for (connection &c : g_connections)
                for (channel &ch : c.channels) {
                    // Sending needs all three: enabled, a remote endpoint and a G.711 codec. They
                    // may be set in any order, and the channel starts at the first tick that finds
                    // them all. The silence check runs for every channel.
                    if (ch.enabled && ch.remote && ch.payload_type >= 0) send_rtp(ch);
                    check_silence(c.number, ch, now);
                }
            // Counted from the planned time, not from now, so small delays do not add up: a tick
            // due at 1000 and served at 1003 is followed by one at 1020. If that is already past,
            // at 1100 say, the missed ticks are dropped and the next is at 1120, so no burst of
            // packets follows.
            next_tick += RTP_INTERVAL_MS;
            if (next_tick < now) next_tick = now + RTP_INTERVAL_MS; // after a stall
        }
    }
    print_counts("exit");
    return 0;
}
