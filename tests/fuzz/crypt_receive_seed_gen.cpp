// Writes the seed corpus of crypt_receive_fuzz into a directory: real SIP
// messages (the files named on the command line, and a few requests to the
// target's account 1001 built in below) enciphered with each scheme as a
// server speaking it sends them, each behind the byte that picks the scheme
// in the fuzz target. The schemes' own encoders do the work, with the
// target's key material: rc4 with "fuzz key", vos framed for the account
// 1001 with its password "secret1001", et263 of depth 40 in each of its
// five types, fast, avs and n2c with their built-in keys and tables. Not
// part of the build; run it again when a scheme's framing changes:
//
//   clang++ -std=c++20 -I src tests/fuzz/crypt_receive_seed_gen.cpp \
//       build/libfxsipd_core.a -losip2 -losipparser2 -lcares -o /tmp/crypt_seed_gen &&
//   /tmp/crypt_seed_gen tests/data/crypt_receive tests/data/sip/*.sip
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <osipparser2/osip_parser.h>

#include "model/contact.h"
#include "model/settings.h"
#include "net/crypt/crypt.h"
#include "net/crypt/et263_encrypt.h"
#include "net/crypt/voscrypt.h"
#include "runtime/log.h"

namespace {

// The scheme bytes of crypt_receive_fuzz's table.
enum scheme : unsigned char {
    RC4,
    FAST,
    ET263_T0,
    ET263_T1,
    ET263_T2,
    ET263_T3,
    ET263_T4,
    VOS,
    AVS,
    N2C,
};
constexpr const char *scheme_names[] = {"rc4",      "fast",     "et263-t0", "et263-t1", "et263-t2",
                                        "et263-t3", "et263-t4", "vos",      "avs",      "n2c"};

const secret g_password("secret1001");
const secret *account_password(void *, std::string_view) {
    return &g_password;
}

void quiet(std::string_view) {}

void switch_on(scheme s) {
    settings_reset();
    crypt_reset();
    switch (s) {
    case RC4:
        gi_rc4_crypt = 1;
        std::memcpy(gs_rc4_key.data(), "fuzz key", 9);
        break;
    case FAST:
        gi_fast_crypt = 1;
        break;
    case VOS:
        gi_vos_crypt = 1;
        break;
    case AVS:
        gi_avs_crypt = 1;
        break;
    case N2C:
        gi_n2c_crypt = 1;
        break;
    default:
        gi_et263_crypt = 1;
        gi_et263_crypt_t = s - ET263_T0;
        gi_et263_crypt_l = 40;
        et263_crypt_reset();
        break;
    }
}

// The datagram as the scheme sends it; empty when the encoder refuses.
std::string encipher(scheme s, const std::string &plain) {
    switch_on(s);
    std::string copy = plain;
    int length = static_cast<int>(copy.size());
    if (s == VOS) {
        // The server frames it for the account it is meant for: the
        // identifier 1001 whatever the From of the message says.
        std::string framed(VOS_HEADER_LEN + VOS_IDENTIFIER_MAX + copy.size(), '\0');
        const int n = vos_encrypt(copy.data(), length, framed.data(),
                                  static_cast<int>(framed.size()), account_password, nullptr);
        if (n < 0) return {};
        // Put 1001 in place of the message's identifier, keeping the frame.
        const int id_len = static_cast<unsigned char>(framed[9]);
        std::string out = framed.substr(0, VOS_HEADER_LEN) + "1001" +
                          framed.substr(static_cast<size_t>(VOS_HEADER_LEN + id_len),
                                        static_cast<size_t>(n - VOS_HEADER_LEN - id_len));
        out[9] = 4;
        const int rest = static_cast<int>(out.size()) - 8;
        out[6] = static_cast<char>(rest >> 8);
        out[7] = static_cast<char>(rest & 0xff);
        return out;
    }
    const char *sent = scramble_outgoing(nullptr, copy.data(), &length);
    if (!sent) return {};
    return std::string(sent, static_cast<size_t>(length));
}

std::string crlf(std::string_view lines) {
    std::string out;
    for (char ch : lines) {
        if (ch == '\n') out += '\r';
        out += ch;
    }
    return out;
}

std::string with_length(std::string head, const std::string &body) {
    return crlf(head) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Requests to the account 1001 of the target's world.
std::vector<std::pair<std::string, std::string>> built_in() {
    const std::string offer = crlf("v=0\no=- 2 2 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\n"
                                   "t=0 0\nm=audio 5000 RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\n"
                                   "a=rtpmap:101 telephone-event/8000\n");
    const std::string head = "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK-c%\n"
                             "From: <sip:2002@127.0.0.1:5062>;tag=cf\n"
                             "To: <sip:1001@127.0.0.1>\nCall-ID: crypt-%\n";
    auto fill = [&](const char *id) {
        std::string h = head;
        for (size_t at; (at = h.find('%')) != std::string::npos;)
            h.replace(at, 1, id);
        return h;
    };
    return {
        {"invite-1001", with_length("INVITE sip:1001@127.0.0.1:5060 SIP/2.0\n" + fill("1") +
                                        "CSeq: 1 INVITE\nContact: <sip:2002@127.0.0.1:5062>\n"
                                        "Max-Forwards: 70\nContent-Type: application/sdp\n",
                                    offer)},
        {"message-1001", with_length("MESSAGE sip:1001@127.0.0.1:5060 SIP/2.0\n" + fill("2") +
                                         "CSeq: 1 MESSAGE\nMax-Forwards: 70\n"
                                         "Content-Type: text/plain\n",
                                     "Hello\r\n")},
        {"options-1001", with_length("OPTIONS sip:1001@127.0.0.1:5060 SIP/2.0\n" + fill("3") +
                                         "CSeq: 1 OPTIONS\nMax-Forwards: 70\n",
                                     "")},
        {"keepalive", "\r\n\r\n"},
    };
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <directory> [message.sip...]\n", argv[0]);
        return 2;
    }
    log_set_sink(quiet);
    parser_init(); // the parser finds the identifier of a message
    const std::string dir = argv[1];
    std::vector<std::pair<std::string, std::string>> messages = built_in();
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string name = argv[i];
        name = name.substr(name.find_last_of('/') + 1);
        name = name.substr(0, name.find('.'));
        messages.emplace_back(name, text);
    }
    int failures = 0;
    for (int s = RC4; s <= N2C; ++s) {
        for (const auto &[name, text] : messages) {
            const std::string datagram = encipher(static_cast<scheme>(s), text);
            if (datagram.empty()) continue; // the scheme sends nothing for it
            const std::string path = dir + "/" + scheme_names[s] + "-" + name;
            std::FILE *f = std::fopen(path.c_str(), "wb");
            if (!f || std::fputc(s, f) == EOF ||
                std::fwrite(datagram.data(), 1, datagram.size(), f) != datagram.size()) {
                std::perror(path.c_str());
                ++failures;
            }
            if (f) std::fclose(f);
        }
    }
    return failures == 0 ? 0 : 1;
}
