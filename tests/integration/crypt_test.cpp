// The real daemon with each signalling cipher on registers through a peer
// that speaks the same scheme (no public server speaks these, so the peer
// uses the daemon's own encoder and decoder functions): the REGISTER
// arrives scrambled, the peer's scrambled 200 registers the line, and the
// keepalive datagram goes through the scheme too. Key material comes from
// the configuration store where the scheme has any.

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <osipparser2/osip_parser.h>

#include "../kamailio/kamailio_registrar.h"
#include "daemon.h"
#include "model/settings.h"
#include "net/crypt/avscrypt.h"
#include "net/crypt/crypt.h"
#include "net/crypt/et263_encrypt.h"
#include "net/crypt/fast_crypt.h"
#include "net/crypt/n2c_crypt.h"
#include "net/crypt/rc4_crypt.h"
#include "net/crypt/voscrypt.h"
#include "runtime/log.h"

namespace {

using itest::process;
using itest::temp_dir;
using itest::ui_peer;

// A UDP socket on 127.0.0.1 standing in for the SIP server.
struct sip_peer {
    int fd = -1;
    // Stays 0 when the bind in the constructor fails, and SetUp turns that into a test failure.
    int port = 0;
    // The sender of the datagram that receive() took last. reply() sends there, so a receive has
    // to come first.
    sockaddr_in last_from{};
    sip_peer() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is zero, so the kernel picks a free one and getsockname reads it
        // back below. Peers of tests running side by side therefore don't collide.
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~sip_peer() {
        if (fd >= 0) close(fd);
    }
    // False on timeout or error, with *out left as it was. An empty datagram still counts as
    // received and gives an empty string.
    bool receive(std::string *out, int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[65536];
        socklen_t len = sizeof last_from;
        ssize_t n =
            recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&last_from), &len);
        if (n < 0) return false;
        // Assigned by length, because scrambled data may contain zero bytes.
        out->assign(buf, static_cast<size_t>(n));
        return true;
    }
    void reply(const std::string &data) const {
        (void)sendto(fd, data.data(), data.size(), 0,
                     reinterpret_cast<const sockaddr *>(&last_from), sizeof last_from);
    }
};

const secret *account_password(void *, std::string_view identifier) {
    // Static, so the pointer handed out stays valid after the return. An unknown identifier gets
    // null.
    static const secret known("secret1001");
    return identifier == "1001" ? &known : nullptr;
}

// The 200 for a REGISTER: its Via, From, To (with a tag), Call-ID, CSeq and
// Contact.
std::string ok_for(const std::string &request) {
    std::istringstream in(request);
    std::string line, out = "SIP/2.0 200 OK\r\n";
    // getline cuts at "\n" and leaves the "\r", so the blank line that ends the headers reads as
    // "\r" here.
    while (std::getline(in, line) && line != "\r") {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Compares only the start of the line and ignores case, as SIP header names are
        // case-insensitive. It sees the line through a reference, after the "\r" has been taken
        // off.
        auto is = [&](const char *name) {
            return strncasecmp(line.c_str(), name, strlen(name)) == 0;
        };
        if (is("Via:") || is("From:") || is("Call-ID:") || is("CSeq:")) out += line + "\r\n";
        // SIP wants the answering side to add its own tag to To, so this header can't be copied
        // back unchanged like the others.
        if (is("To:")) out += line + ";tag=srv1\r\n";
        if (is("Contact:")) out += line + ";expires=300\r\n";
    }
    return out + "Content-Length: 0\r\n\r\n";
}

// Runs an encoder that writes to a separate buffer. extra is the room for growth beyond the input:
// the 3-byte keepalive with extra 5 gets an 8-byte buffer, cut afterwards to the length f returns.
// A result of 0 or below becomes an empty string.
std::string buffer_call(const std::string &in, int extra,
                        const std::function<int(const char *, int, char *, int)> &f) {
    std::string out(in.size() + static_cast<size_t>(extra), '\0');
    int n = f(in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size()));
    return n > 0 ? out.substr(0, static_cast<size_t>(n)) : std::string();
}

// One scheme: the daemon's options and store lines, the peer's setup, its
// encoder and decoder (an empty result: the datagram is not of the scheme).
struct scheme {
    const char *name;
    std::vector<std::string> options;
    std::string store; // lines of syscfg.conf; "@dir" is the daemon's /tmp
    // Runs in the test process, whose cipher state is separate from the daemon's, so both sides
    // must be given the same key material. Files it writes to the directory appear to the daemon
    // under /tmp.
    std::function<void(const temp_dir &)> peer_setup;
    std::function<std::string(const std::string &)> encode;
    std::function<std::string(const std::string &)> decode;
    bool keepalive_in_clear = false;
    // The decoder takes only frames of more than 8 bytes: the 7-byte frame
    // of the keepalive is compared with the encoder's.
    bool keepalive_by_encoding = false;
};

// For functions that overwrite their input and keep its length. d is a copy, so the caller's
// string stays intact; a negative result becomes an empty string.
std::string in_place(std::string d, const std::function<int(char *, int)> &f) {
    return f(d.data(), static_cast<int>(d.size())) < 0 ? std::string() : d;
}

std::vector<scheme> schemes() {
    return {
        {"fast_crypt",
         {"--fast-crypt"},
         "FAST_CRYPT_KEY=00112233445566778899aabbccddeeff\n",
         [](const temp_dir &) {
             // The same key as the hexadecimal text in the store line above: k = 1 gives 0x11 and
             // k = 15 gives 0xff.
             std::array<uint8_t, 16> key{};
             for (size_t k = 0; k < 16; k++)
                 key[k] = static_cast<uint8_t>(0x11 * k);
             set_crypto_key(key.data(), 4);
         },
         [](const std::string &in) { return buffer_call(in, 16, fast_crypt_encode); },
         [](const std::string &in) {
             std::string d = in;
             int n = fast_crypt_decode(d.data(), static_cast<int>(d.size()));
             return n < 0 ? std::string() : d.substr(0, static_cast<size_t>(n));
         }},
        {"rc4_crypt",
         {"--rc4-crypt", "--rc4-key", "wire key"},
         "",
         [](const temp_dir &) {},
         [](const std::string &in) {
             // Encoder and decoder are the same call, since RC4 XORs the data with a key stream
             // and a second pass restores it. The key must equal the --rc4-key option.
             return in_place(in,
                             [](char *d, int n) { return rc4_crypt_datagram("wire key", d, n); });
         },
         [](const std::string &in) {
             return in_place(in,
                             [](char *d, int n) { return rc4_crypt_datagram("wire key", d, n); });
         }},
        {"et263_crypt",
         {"--et263-crypt", "--et263-crypt-type", "2", "--et263-crypt-dep", "64"},
         "",
         [](const temp_dir &) {
             // These globals repeat the type and length given to the daemon as options; change
             // both together.
             gi_et263_crypt = 1;
             gi_et263_crypt_t = 2;
             gi_et263_crypt_l = 64;
         },
         [](const std::string &in) { return in_place(in, et263_crypt); },
         [](const std::string &in) { return in_place(in, et263_crypt); }},
        {"vos_crypt",
         {"--vos-crypt"},
         "",
         [](const temp_dir &) {},
         [](const std::string &in) {
             return buffer_call(in, 200, [](const char *d, int n, char *o, int cap) {
                 return vos_encrypt(d, n, o, cap, account_password, nullptr);
             });
         },
         [](const std::string &in) {
             std::string d = in;
             int n = vos_decrypt(d.data(), static_cast<int>(d.size()), account_password, nullptr);
             return n < 0 ? std::string() : d.substr(0, static_cast<size_t>(n));
         },
         true}, // the keepalive is no SIP message: no identifier, sent as it is
        {"avs_crypt",
         {"--avs-crypt"},
         "AVS_CRYPT_TABLE=@dir/avs.bin\n",
         [](const temp_dir &dir) {
             std::string table(4096, '\0');
             // Any reproducible content does, as long as both sides hold the same. The cast keeps
             // the low 8 bits: k = 2 gives 269, stored as 13.
             for (size_t k = 0; k < table.size(); k++)
                 table[k] = static_cast<char>(k * 131 + 7);
             // The temporary stream closes at the end of the statement, so the file is complete
             // before the daemon starts.
             std::ofstream(dir / "avs.bin", std::ios::binary) << table;
             std::memcpy(Secret_Data.data(), table.data(), table.size());
         },
         [](const std::string &in) { return buffer_call(in, 4, avs_encrypt); },
         [](const std::string &in) {
             std::string d = in;
             // The decoder reports only success, so the 4 bytes for which the encoder was given
             // extra room are cut off here.
             return avs_decrypt(d.data(), static_cast<int>(d.size())) ? d.substr(0, d.size() - 4)
                                                                      : std::string();
         }},
        {"n2c_crypt",
         {"--n2c-crypt"},
         "N2C_CRYPT_MAP=@dir/n2c.bin\n",
         [](const temp_dir &dir) {
             std::array<uint8_t, 256> map{};
             // For example, k = 0 maps to 13, k = 1 to 180 and k = 2 to 347 & 255 = 91.
             for (size_t k = 0; k < 256; k++)
                 map[k] = static_cast<uint8_t>((k * 167 + 13) & 255); // odd factor: a permutation
             std::ofstream(dir / "n2c.bin", std::ios::binary)
                 << std::string(reinterpret_cast<const char *>(map.data()), map.size());
             // A fatal assertion needs a function returning void, and it leaves only this lambda:
             // the test body goes on after a failure.
             ASSERT_EQ(n2c_crypt_set_map(map), 0);
         },
         [](const std::string &in) { return buffer_call(in, 5, n2c_encrypt); },
         [](const std::string &in) {
             std::string d = in;
             int n = n2c_decrypt(d.data(), static_cast<int>(d.size()));
             return n < 0 ? std::string() : d.substr(0, static_cast<size_t>(n));
         },
         false,
         true},
    };
}

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const scheme &s, std::ostream *os) {
    *os << s.name;
}

// The order of the members matters. They are destroyed in reverse, so the daemon and then the
// media process are stopped before dir removes the directory they work in.
class crypt_wire_base : public ::testing::Test {
  protected:
    temp_dir dir;
    sip_peer server;
    process mg; // the line's media process
    process daemon;

    void SetUp() override {
        // A static initialiser, so the parser is set up once per test process however many tests
        // run.
        static const bool parser_ready = (parser_init(), true);
        (void)parser_ready;
        // Settings and cipher state are global to the test process. They are reset before and
        // after each test so that one scheme's key can't reach the next.
        settings_reset();
        crypt_reset();
        log_set_sink([](std::string_view) {}); // the peer's own lines are not the daemon's
        ASSERT_FALSE(dir.path.empty());
        ASSERT_GT(server.port, 0);
    }
    void TearDown() override {
        log_set_sink(nullptr);
        settings_reset();
        crypt_reset();
    }

    void start(const std::vector<std::string> &options, std::string store) {
        ASSERT_TRUE(mg.start({FXSIPD_MGSIM, dir / "mg0"}, dir / "mgsim.log"));
        // The media process must be listening before the daemon is started with its path.
        ASSERT_TRUE(mg.wait_for("listening .*mg0")) << mg.output();
        // The daemon sees the test directory as /tmp, so "@dir/avs.bin" becomes "/tmp/avs.bin" for
        // the file the peer wrote as avs.bin in dir. The loop ends because the replacement
        // contains no "@dir".
        for (size_t at = store.find("@dir"); at != std::string::npos; at = store.find("@dir"))
            store.replace(at, 4, "/tmp");
        std::ofstream(dir / "syscfg.conf") << "SIP_KEEPALIVE_INTERVAL=1\n" << store;
        std::vector<std::string> argv = {
            FXSIPD_BIN,  "--lport",   std::to_string(kamtest::free_udp_port()),
            "--ui",      "/tmp/ui%d", "--mg",
            "/tmp/mg%d", "-s",        "127.0.0.1:" + std::to_string(server.port),
            "-u",        "1001",      "-l",
            "1001",      "-p",        "secret1001",
            "-e",        "300"};
        argv.insert(argv.end(), options.begin(), options.end());
        // Only the mounts are private to the daemon. The network is shared, so it still reaches
        // the peer on 127.0.0.1.
        ASSERT_TRUE(
            daemon.start(argv, dir / "fxsipd.log", dir.path, {"FXSIPD_SYSCFG=/tmp/syscfg.conf"}));
    }
};

// Adds the scheme parameter to the fixture; tests that need no parameter use the base directly.
class crypt_wire : public crypt_wire_base, public ::testing::WithParamInterface<scheme> {};

} // namespace

TEST_P(crypt_wire, registration_and_keepalive_go_through_the_scheme) {
    const scheme &s = GetParam();
    // Has to come before start(), because the daemon's store may name files that this writes.
    s.peer_setup(dir);
    // Bound before the daemon starts, which knows this socket as /tmp/ui0.
    ui_peer ui(dir / "ui0");
    ASSERT_GE(ui.fd, 0);
    start(s.options, s.store);

    // The REGISTER comes scrambled; the scrambled 200 registers the line.
    std::string wire, plain;
    const long end = itest::now_ms() + 15000;
    while (itest::now_ms() < end && server.receive(&wire, 500)) {
        plain = s.decode(wire);
        if (plain.rfind("REGISTER sip:", 0) == 0) break;
    }
    // rfind with position 0 tests for a prefix. A datagram that failed to decode left plain empty
    // and fails here.
    ASSERT_EQ(plain.rfind("REGISTER sip:", 0), 0u) << daemon.output();
    EXPECT_NE(wire.rfind("REGISTER", 0), 0u) << "not sent in clear";
    // Goes to the sender of the REGISTER, the last datagram received.
    server.reply(s.encode(ok_for(plain)));
    EXPECT_TRUE(ui.expect("^SVRD[0-9]+", nullptr, 10000)) << daemon.output();

    // With a 1 s keepalive interval and no traffic, "\r\n" and its zero come.
    const std::string keepalive("\r\n\0", 3);
    bool seen = false;
    // Other datagrams, such as a repeated REGISTER, are passed over until the keepalive turns up
    // or 10 s are over.
    for (long until = itest::now_ms() + 10000; !seen && itest::now_ms() < until;) {
        if (!server.receive(&wire, 500)) continue;
        // This comparison relies on the encoder giving the same bytes for the same input.
        if (s.keepalive_by_encoding)
            seen = wire == s.encode(keepalive);
        else
            seen = (s.keepalive_in_clear ? wire : s.decode(wire)) == keepalive;
        // Decoding to the right text isn't enough: a decoder that lets clear text through would
        // hide a keepalive sent unscrambled.
        if (seen && !s.keepalive_in_clear) {
            EXPECT_NE(wire, keepalive);
        }
    }
    EXPECT_TRUE(seen) << daemon.output();
    EXPECT_TRUE(daemon.running());
    // The account's password must not show up in the log.
    EXPECT_EQ(daemon.output().find("secret1001"), std::string::npos);
}

// The scheme's name becomes the last part of the test name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(scheme, crypt_wire, ::testing::ValuesIn(schemes()),
                         [](const auto &info) { return std::string(info.param.name); });

using crypt_wire_start = crypt_wire_base;

TEST_F(crypt_wire_start, rc4_without_key_warns_once_and_sends_nothing) {
    ui_peer ui(dir / "ui0");
    start({"--rc4-crypt"}, "");
    // Waiting for the drop message first shows that the daemon did try to send, so the silence
    // checked next isn't just a slow start.
    EXPECT_TRUE(daemon.wait_for("datagram dropped", 10000)) << daemon.output();
    std::string wire;
    EXPECT_FALSE(server.receive(&wire, 1000));
    const std::string out = daemon.output();
    size_t first = out.find("rc4-crypt is on without rc4-key");
    // Fatal, because the search below starts at first + 1, and npos + 1 would wrap round to 0.
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("rc4-crypt is on without rc4-key", first + 1), std::string::npos);
    EXPECT_TRUE(daemon.running());
}

TEST_F(crypt_wire_start, an_unusable_key_in_the_store_stops_start_up_with_a_clear_error) {
    ui_peer ui(dir / "ui0");
    start({"--fast-crypt"}, "FAST_CRYPT_KEY=not a key\n");
    EXPECT_TRUE(daemon.wait_for("FAST_CRYPT_KEY must be 32 hexadecimal digits", 10000))
        << daemon.output();
    std::string wire;
    EXPECT_FALSE(server.receive(&wire, 1500)) << "nothing goes out with a wrong key";
    EXPECT_TRUE(daemon.running()) << "start-up failures leave the daemon idle";
    // The error may name the setting but must not repeat its value, which could be a mistyped real
    // key.
    EXPECT_EQ(daemon.output().find("not a key"), std::string::npos);
}
