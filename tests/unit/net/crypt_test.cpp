// The signalling ciphers one by one: each scheme against bytes computed by
// an independent implementation (XTEA and RC4 against their published
// vectors), round trips, the framing checks of every decoder, the key
// material from the configuration store and the media session attributes.

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <osipparser2/osip_parser.h>
#include <osipparser2/sdp_message.h>

#include "crypt_fixture.h"
#include "model/call.h"
#include "net/crypt/avscrypt.h"
#include "net/crypt/crypt_defaults.h"
#include "net/crypt/et263_encrypt.h"
#include "net/crypt/fast_crypt.h"
#include "net/crypt/n2c_crypt.h"
#include "net/crypt/rc4_crypt.h"
#include "net/crypt/voscrypt.h"
#include "runtime/syscfg.h"
#include "runtime/unique_fd.h"
#include "sipstack/osip_owned.h"

using namespace crypt_test;

namespace {

using ciphers = crypt_fixture;

// Turns 32 hex digits into four words, the first byte of each word as its highest: "00010203"
// becomes 0x00010203. The bytes are indexed unchecked, so a shorter text would read past the end
// of b.
std::array<uint32_t, 4> be_key_words(std::string_view hex) {
    std::string b = from_hex(hex);
    std::array<uint32_t, 4> k{};
    // The words start at zero, so four shifts fill each one exactly. The cast to unsigned char
    // matters for bytes from 0x80 up: a signed 0xe7 would be extended to 0xffffffe7 and overwrite
    // the bytes already shifted in.
    for (size_t i = 0; i < 4; i++)
        for (size_t j = 0; j < 4; j++)
            k[i] = k[i] << 8 | static_cast<unsigned char>(b[4 * i + j]);
    return k;
}

// A block is only half of what be_key_words reads, so 16 zero digits are appended and the two
// words made from them dropped: "4142434445464748" gives {0x41424344, 0x45464748}.
std::array<uint32_t, 2> be_block(std::string_view hex) {
    std::array<uint32_t, 4> w = be_key_words(std::string(hex) + std::string(16, '0'));
    return {w[0], w[1]};
}

const std::array<uint8_t, 16> KEY_00_0F = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

} // namespace

// ---------------------------------------------------------------- fast-crypt

TEST_F(ciphers, xtea_with_32_cycles_gives_the_published_vectors) {
    // The published XTEA vectors (key and blocks as big-endian words).
    struct {
        const char *key, *plain, *cipher;
    } const cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "4142434445464748", "497df3d072612cb5"},
        {"000102030405060708090a0b0c0d0e0f", "4141414141414141", "e78f2d13744341d8"},
        {"000102030405060708090a0b0c0d0e0f", "5a5b6e278948d77f", "4141414141414141"},
        {"00000000000000000000000000000000", "4142434445464748", "a0390589f8b8efa5"},
        {"00000000000000000000000000000000", "4141414141414141", "ed23375a821a8c2d"},
        {"00000000000000000000000000000000", "70e1225d6e4e7655", "4141414141414141"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plain);
        // Both calls work in place on v. The decipher step therefore starts from the ciphertext
        // just compared, and the plain block has to be parsed again for the last check.
        std::array<uint32_t, 4> key = be_key_words(c.key);
        std::array<uint32_t, 2> v = be_block(c.plain);
        xtea_encipher(32, v.data(), key.data());
        EXPECT_EQ(v, be_block(c.cipher));
        xtea_decipher(32, v.data(), key.data());
        EXPECT_EQ(v, be_block(c.plain));
    }
}

TEST_F(ciphers, fast_crypt_runs_eight_cycles_on_big_endian_blocks_with_a_little_endian_key) {
    // The 4 is the kind of key, not a length. The end of this test shows that another kind leaves
    // the key alone.
    set_crypto_key(KEY_00_0F.data(), 4);
    struct {
        const char *plain, *cipher;
    } const cases[] = {
        {"0000000000000000", "690fbcab49c954a8"},
        {"4142434445464748", "1b9ad7139fda0a14"},
        {"0123456789abcdeffedcba9876543210", "95e37dfc58e9502baa0049bbb2cdfc64"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plain);
        std::string data = from_hex(c.plain);
        std::string out(data.size(), '\0');
        ASSERT_EQ(fast_encrypt(data.data(), static_cast<int>(data.size()), out.data()), 0);
        EXPECT_EQ(to_hex(out), c.cipher);
        // fast_encrypt and fast_decrypt return a status, 0 for success, and not a byte count. Here
        // source and destination are the same buffer, while the encryption above used two.
        ASSERT_EQ(fast_decrypt(out.data(), static_cast<int>(out.size()), out.data()),
                  0); // in place
        EXPECT_EQ(out, data);
    }
    // Only whole blocks of 8 bytes are taken. 12 is more than one block and 7 less than one, and
    // both are refused, so a length is neither padded nor cut at this level; the padding belongs
    // to fast_crypt_encode.
    char block[12] = {};
    EXPECT_EQ(fast_encrypt(block, 12, block), -1);
    EXPECT_EQ(fast_decrypt(block, 7, block), -1);

    set_crypto_key(FAST_CRYPT_DEFAULT_KEY.data(), 3); // only kind 4 replaces the key
    // The zero block of the first case again: the same ciphertext shows that KEY_00_0F is still
    // the key in force.
    std::string data = from_hex("0000000000000000");
    ASSERT_EQ(fast_encrypt(data.data(), 8, data.data()), 0);
    EXPECT_EQ(to_hex(data), "690fbcab49c954a8");
}

// The encoder appends at least one space and then one zero byte, with as many spaces as bring the
// sum to a multiple of 8. "OPTIONS" has 7 bytes, so the zero alone would fill the block, but the
// required space pushes it to 7 + 8 + 1 = 16. The REGISTER line has 32 bytes and becomes 32 + 7 +
// 1 = 40.
TEST_F(ciphers, fast_crypt_frames_with_spaces_and_a_zero_byte) {
    // With the built-in key; the expected bytes come from an independent
    // implementation of the framing.
    struct {
        std::string message;
        const char *wire;
    } const cases[] = {
        {"OPTION", "9868788886832b1c"},                  // 1 space, 6 bytes, 1 zero: one block
        {"OPTIONS", "f1b7b3eb91ae650a30de7d74fff9376d"}, // 8 spaces: two blocks
        {std::string("\r\n\0", 3), "a19e60d9f1fcf3be"},  // the keepalive
        {"REGISTER sip:127.0.0.1 SIP/2.0\r\n",
         "7d60fbac961f9d472329b70089557fe7822dcb3878ded9c79e5417884d3083dee6c929c1342937ef"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        char out[256];
        int n = fast_crypt_encode(c.message.data(), static_cast<int>(c.message.size()), out,
                                  sizeof out);
        ASSERT_GT(n, 0);
        EXPECT_EQ(to_hex(std::string_view(out, static_cast<size_t>(n))), c.wire);
        // Decoding happens in the receive buffer, and the result is the length of the message
        // without its padding. The keepalive comes back with 3 bytes, its own zero byte included,
        // so the length must be used and not a search for the first zero.
        n = fast_crypt_decode(out, n);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.message);
    }
    // Lack of room is reported as -2, apart from the -1 below for a datagram that cannot be
    // decoded.
    char small[8];
    EXPECT_EQ(fast_crypt_encode("OPTIONS", 7, small, sizeof small), -2); // needs 16
    // The valid block of "OPTION" with one byte added. The length of 9 has to be refused before
    // the first block is decrypted, or the datagram would no longer be as received.
    std::string odd = from_hex("9868788886832b1c00");
    EXPECT_EQ(fast_crypt_decode(odd.data(), 9), -1);
    EXPECT_EQ(to_hex(odd), "9868788886832b1c00") << "left as received";
}

// ---------------------------------------------------------------- rc4

TEST_F(ciphers, rc4_gives_the_keystreams_of_rfc_6229) {
    // The offset is the position in the keystream at which the 16 bytes of the stream column
    // begin.
    struct {
        const char *key;
        size_t offset;
        const char *stream;
    } const cases[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
        {"0102030405", 4080, "068326a2118416d21f9d04b2cd1ca050"},
        {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"0102030405060708", 0, "97ab8a1bf0afb96132f2f67258da15a8"},
        {"0102030405060708", 16, "8263efdb45c4a18684ef87e6b19e5b09"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
        {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " at " + std::to_string(c.offset));
        std::string key = from_hex(c.key);
        // RC4 XORs the data with its keystream, so encrypting zeros lays the keystream bare. Each
        // call starts at position 0, which is why the buffer has to cover everything before the
        // offset as well: 4096 + 16 = 4112 bytes for the furthest cases.
        std::string zeros(c.offset + 16, '\0');
        ASSERT_EQ(rc4_crypt_datagram(key, zeros.data(), static_cast<int>(zeros.size())), 0);
        EXPECT_EQ(to_hex(zeros.substr(c.offset)), c.stream);
    }
}

TEST_F(ciphers, rc4_transforms_text_in_place_and_refuses_an_empty_key) {
    struct {
        const char *key, *plain, *cipher;
    } const cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        std::string data = c.plain;
        ASSERT_EQ(rc4_crypt_datagram(c.key, data.data(), static_cast<int>(data.size())), 0);
        EXPECT_EQ(to_hex(data), c.cipher);
        // The same call decrypts, since XOR with the same keystream undoes itself. This holds only
        // because the state is set up anew from the key for each datagram; a state carried over
        // would continue the keystream and give other bytes.
        ASSERT_EQ(rc4_crypt_datagram(c.key, data.data(), static_cast<int>(data.size())), 0);
        EXPECT_EQ(data, c.plain);
    }
    std::string data = "OPTIONS";
    EXPECT_EQ(rc4_crypt_datagram("", data.data(), 7), -1);
    EXPECT_EQ(data, "OPTIONS");
    // The key pointer is valid here and only the length is 0. The RC4 key schedule takes its key
    // index modulo the key length, so a zero length has to be refused before it starts.
    rc4_state state;
    EXPECT_EQ(rc4_setup(&state, reinterpret_cast<const uint8_t *>("k"), 0), -1);
}

// ---------------------------------------------------------------- et263-crypt

TEST_F(ciphers, et263_permutes_the_first_bytes_and_undoes_itself) {
    // 45 bytes "A".."Z" "a".."s"; expected bytes from an independent script.
    std::string source;
    // 26 capitals and 19 small letters make 45 distinct bytes, so the place each byte moved to can
    // be read from the result. With depth 40 the last five, "o" to "s", must stay where they are.
    for (char ch = 'A'; ch <= 'Z'; ch++)
        source += ch;
    for (char ch = 'a'; ch <= 's'; ch++)
        source += ch;
    ASSERT_EQ(source.size(), 45u);
    // Type 1 keeps pairs of bytes together and reverses the order of the pairs; type 2 reverses
    // the single bytes. Type 3 swaps the two pairs in each group of four, and type 4 the two bytes
    // in each pair. A depth that is no multiple of the group is rounded down: depth 5 moves only
    // the first 4 bytes, "ABCDE" becoming "CDABE" with type 1.
    struct {
        int type, depth;
        const char *result;
    } const cases[] = {
        {1, 40,
         "6d6e6b6c696a6768656663646162595a57585556535451524f504d4e4b4c494a47484546434441426f"
         "70717273"},
        {1, 5,
         "4344414245464748494a4b4c4d4e4f505152535455565758595a6162636465666768696a6b6c6d6e6f"
         "70717273"},
        {2, 40,
         "6e6d6c6b6a6968676665646362615a595857565554535251504f4e4d4c4b4a4948474645444342416f"
         "70717273"},
        {2, 5,
         "4443424145464748494a4b4c4d4e4f505152535455565758595a6162636465666768696a6b6c6d6e6f"
         "70717273"},
        {3, 40,
         "43444142474845464b4c494a4f504d4e53545152575855566162595a65666364696a67686d6e6b6c6f"
         "70717273"},
        {4, 40,
         "42414443464548474a494c4b4e4d504f52515453565558575a5962616463666568676a696c6b6e6d6f"
         "70717273"},
        {4, 5,
         "4241444345464748494a4b4c4d4e4f505152535455565758595a6162636465666768696a6b6c6d6e6f"
         "70717273"},
        {7, 40,
         "6d6e6b6c696a6768656663646162595a57585556535451524f504d4e4b4c494a47484546434441426f"
         "70717273"}, // any other type is type 1
    };
    gi_et263_crypt = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.depth));
        // The type in use is remembered from the first call, so without this reset the later cases
        // would still run with the type of the first one.
        et263_crypt_reset();
        gi_et263_crypt_t = c.type;
        gi_et263_crypt_l = c.depth;
        std::string data = source;
        ASSERT_EQ(et263_crypt(data.data(), 45), 0);
        EXPECT_EQ(to_hex(data), c.result);
        // Each permutation is its own inverse, so there is no separate decoder: the second call
        // restores the text.
        ASSERT_EQ(et263_crypt(data.data(), 45), 0);
        EXPECT_EQ(data, source);
    }

    // Type 1 on 6 bytes: only the first 4 are reordered.
    et263_crypt_reset();
    // The depth of 40 is more than the data has, so the data length limits it: 6 bytes hold one
    // whole group of 4, and "EF" stays in place.
    gi_et263_crypt_t = 1;
    gi_et263_crypt_l = 40;
    std::string six = "ABCDEF";
    ASSERT_EQ(et263_crypt(six.data(), 6), 0);
    EXPECT_EQ(six, "CDABEF");
    // Data shorter than one group counts as success and is left as it is. Only a configured depth
    // below the group is an error, as the next test shows.
    std::string three = "ABC";
    ASSERT_EQ(et263_crypt(three.data(), 3), 0);
    EXPECT_EQ(three, "ABC");

    // The variant is kept from the first use.
    gi_et263_crypt_t = 4;
    six = "ABCDEF";
    ASSERT_EQ(et263_crypt(six.data(), 6), 0);
    EXPECT_EQ(six, "CDABEF");
}

TEST_F(ciphers, et263_refuses_a_depth_below_its_group_and_does_nothing_when_off) {
    gi_et263_crypt = 1;
    // Types 1 and 3 need a depth of at least 4, types 2 and 4 work on pairs and refuse a depth of
    // 1. A negative depth is refused like one that is too small.
    struct {
        int type, depth, result;
    } const cases[] = {{1, 3, -1}, {1, 4, 0}, {2, 1, -1}, {2, 2, 0},
                       {3, 3, -1}, {3, 4, 0}, {4, 1, -1}, {4, -5, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.depth));
        et263_crypt_reset();
        gi_et263_crypt_t = c.type;
        gi_et263_crypt_l = c.depth;
        std::string data = "ABCDEFGH";
        EXPECT_EQ(et263_crypt(data.data(), 8), c.result);
        // Only a refusal has to leave the text alone; a depth that is accepted reorders it.
        if (c.result < 0) {
            EXPECT_EQ(data, "ABCDEFGH");
        }
    }
    // The globals still hold the depth of -5 from the last case, which was refused with -1. The 0
    // here shows that the switch is looked at before the depth.
    gi_et263_crypt = 0;
    std::string data = "ABCDEFGH";
    EXPECT_EQ(et263_crypt(data.data(), 8), 0);
    EXPECT_EQ(data, "ABCDEFGH");
}

// ---------------------------------------------------------------- vos-crypt

namespace {
const std::string VOS_REGISTER = "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                                 "From: <sip:1001@127.0.0.1>;tag=1\r\n"
                                 "To: <sip:1001@127.0.0.1>\r\n"
                                 "Call-ID: 1\r\n"
                                 "CSeq: 1 REGISTER\r\n"
                                 "Content-Length: 0\r\n\r\n";
const char *const VOS_REGISTER_WIRE =
    "4b530000000100950004313030317d2b82646a1628638fd00f4b8359ba800a6634429c1aeac05b0253f34d0ba3"
    "f72db6c2f41de960f2c54b276e3228225346289b71c0f35713f111b0769c60620a0c2c37e756ae82dd152fe25d"
    "c1db03ddc3ae39bd31c967e32a6584556c9db6f072d09fe2ee71acb6f4322bd0acb4070dfb3f9eb5d71ed53c4c"
    "24f39097b82ac18a2d329b565f1ab955f60a527ec6be";

// Gives the wire bytes, or an empty string for any failure. Tests that need to tell -1 from -2
// call vos_encrypt themselves. The 200 bytes of extra room cover the 10 framing bytes and an
// identifier of up to 127.
std::string vos_encode(const std::string &sip) {
    std::string out(sip.size() + 200, '\0');
    int n = vos_encrypt(sip.data(), static_cast<int>(sip.size()), out.data(),
                        static_cast<int>(out.size()), test_password, nullptr);
    return n > 0 ? out.substr(0, static_cast<size_t>(n)) : std::string();
}

// The From user is 9999, for which test_password has nothing, so encoding can succeed only if the
// identifier is taken from the To.
std::string sip_response_to(const std::string &user) {
    return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
           "From: <sip:9999@127.0.0.1>;tag=1\r\nTo: <sip:" +
           user +
           "@127.0.0.1>;tag=2\r\nCall-ID: 1\r\nCSeq: 1 REGISTER\r\nContent-Length: 0\r\n\r\n";
}
} // namespace

TEST_F(ciphers, vos_frames_the_identifier_and_the_message_under_rc4_of_the_password) {
    std::string wire = vos_encode(VOS_REGISTER);
    EXPECT_EQ(to_hex(wire), VOS_REGISTER_WIRE);

    // The decoder works in place and moves the message to the front of the buffer. The datagram
    // has 157 bytes: 10 of framing, 4 of identifier and 143 of message. After decoding, the last
    // 14 are stale and have to be zero.
    std::string buf = wire;
    int n = vos_decrypt(buf.data(), static_cast<int>(buf.size()), test_password, nullptr);
    ASSERT_EQ(n, static_cast<int>(VOS_REGISTER.size()));
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), VOS_REGISTER);
    EXPECT_EQ(buf.substr(static_cast<size_t>(n)),
              std::string(wire.size() - VOS_REGISTER.size(), '\0'))
        << "the rest of the old datagram is cleared";

    // A response goes by the user of its To.
    std::string response = vos_encode(sip_response_to("1001"));
    ASSERT_FALSE(response.empty());
    // Offset 9 holds the length of the identifier, and the identifier follows it in the clear,
    // because the receiver needs it to look up the password before it can decrypt.
    EXPECT_EQ(response.substr(9, 5), std::string("\x04") + "1001");
    EXPECT_EQ(vos_encode(sip_response_to("2002")), "") << "no password for 2002";
}

TEST_F(ciphers, vos_encoder_fails_without_identifier_password_or_room) {
    // Only the From loses its user while the To still names 1001. The failure shows that a request
    // goes by its From and does not fall back on the To.
    std::string no_user = VOS_REGISTER;
    no_user.replace(no_user.find("From: <sip:1001@"), 16, "From: <sip:");
    EXPECT_EQ(vos_encode(no_user), "");
    EXPECT_EQ(vos_encode("\r\n"), "") << "not SIP: the keepalive goes out as it is";

    std::string long_user(128, '1');
    std::string long_id = VOS_REGISTER;
    long_id.replace(long_id.find("1001@"), 4, long_user);
    // Has a password for any identifier, so the 128 characters can fail only by their length. The
    // secret is static because the caller gets a pointer to it that must outlive the call.
    auto any_password = [](void *, std::string_view) -> const secret * {
        static const secret s("pw");
        return &s;
    };
    std::string out(1024, '\0');
    EXPECT_EQ(vos_encrypt(long_id.data(), static_cast<int>(long_id.size()), out.data(), 1024,
                          any_password, nullptr),
              -1);
    // 127 characters is the longest identifier accepted. The search for "1001@" finds the From
    // first, which is the header that counts for a request.
    long_id = VOS_REGISTER;
    long_id.replace(long_id.find("1001@"), 4, std::string(127, '1'));
    EXPECT_GT(vos_encrypt(long_id.data(), static_cast<int>(long_id.size()), out.data(), 1024,
                          any_password, nullptr),
              0);

    auto empty_password = [](void *, std::string_view) -> const secret * {
        static const secret s("");
        return &s;
    };
    EXPECT_EQ(vos_encrypt(VOS_REGISTER.data(), static_cast<int>(VOS_REGISTER.size()), out.data(),
                          1024, empty_password, nullptr),
              -1)
        << "an account without password cannot key RC4";
    // The message has 143 bytes and needs 14 more for framing and identifier, 157 in all. 143 + 13
    // = 156 is one byte short, and this gives -2 instead of -1.
    EXPECT_EQ(vos_encrypt(VOS_REGISTER.data(), static_cast<int>(VOS_REGISTER.size()), out.data(),
                          static_cast<int>(VOS_REGISTER.size()) + 13, test_password, nullptr),
              -2);
}

TEST_F(ciphers, vos_decoder_checks_every_field_and_leaves_a_bad_datagram_as_received) {
    const std::string good = from_hex(VOS_REGISTER_WIRE);
    // Overwrites bytes of the good datagram without changing its size, so each case made with it
    // differs in one field alone.
    auto with = [&](size_t at, const std::string &bytes) {
        std::string d = good;
        d.replace(at, bytes.size(), bytes);
        return d;
    };
    // The length field at offset 6 counts everything behind offset 8: 157 - 8 = 149 = 0x95, so
    // 0x96 is one too many. The byte at offset 9 is the identifier's length, and 0x80 is 128, one
    // above the limit. Texts with zero bytes carry an explicit size, as the literal would
    // otherwise end at the first zero.
    struct {
        const char *what;
        std::string datagram;
    } const cases[] = {
        {"protocol identifier", with(0, "\x4b\x54")},
        {"length field", with(6, std::string("\x00\x96", 2))},
        {"identifier longer than 127", with(9, "\x80")},
        {"identifier beyond the datagram", std::string("\x4b\x53\0\0\0\1\0\x03\0\x05"
                                                       "10",
                                                       12)},
        {"empty identifier", std::string("\x4b\x53\0\0\0\1\0\x04\0\0ab", 12)},
        {"unknown identifier", with(10, "2002")},
        {"too short", std::string("\x4b\x53\0\0\0\1\0\1\0", 9)},
        {"plain SIP", VOS_REGISTER},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string buf = c.datagram;
        EXPECT_EQ(vos_decrypt(buf.data(), static_cast<int>(buf.size()), test_password, nullptr),
                  -1);
        // Decoding overwrites the buffer, so every check, the password lookup included, has to
        // come before the first byte is changed.
        EXPECT_EQ(buf, c.datagram);
    }
    EXPECT_TRUE(logged("can not get password!"));
    EXPECT_TRUE(logged("FUNCTION FAILED"));
}

TEST_F(ciphers, vos_key_is_the_first_character_of_the_call_id) {
    osip_message_t *raw = nullptr;
    ASSERT_EQ(osip_message_init(&raw), 0);
    // The owner frees the message at the end of the test; raw stays usable as a plain pointer
    // until then.
    osip_message_ptr invite(raw);
    ASSERT_EQ(osip_message_set_call_id(raw, "a84b4c76e66710@127.0.0.1"), 0);
    call c;
    // With the scheme off, the call succeeds and leaves the key at 0, so the return value alone
    // does not tell whether a key was set.
    EXPECT_EQ(get_vos_key(raw, &c), 0);
    EXPECT_EQ(c.vos_key, 0) << "only with vos-crypt";
    gi_vos_crypt = 1;
    EXPECT_EQ(get_vos_key(raw, &c), 0);
    EXPECT_EQ(c.vos_key, 'a');
    EXPECT_TRUE(logged("vos_key=97"));
}

// ---------------------------------------------------------------- avs-crypt

TEST_F(ciphers, avs_xors_the_table_row_and_factor_from_offset_two) {
    const std::string options = "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n";
    // The first two wire bytes are the row number and the factor in the clear, 12 34 and ff 00
    // here, since the receiver needs both to undo the XOR. Fixing them makes the output
    // repeatable; avs_encrypt draws them itself.
    struct {
        std::string message;
        uint8_t scno, factor;
        const char *wire;
    } const cases[] = {
        {options, 0x12, 0x34,
         "1234c1d221f1f1f160fc9b68404d34ee8141f1cb2e90978f0182e6781d156487f921eec84091a8b2"},
        {std::string("\r\n\0", 3), 0xff, 0x00, "ff007f0f6a9651"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wire);
        char out[128];
        int n = avs_encrypt_with(c.message.data(), static_cast<int>(c.message.size()), out,
                                 sizeof out, c.scno, c.factor);
        ASSERT_EQ(n, static_cast<int>(c.message.size()) + 4);
        EXPECT_EQ(to_hex(std::string_view(out, static_cast<size_t>(n))), c.wire);
        // The result 1 means that the framing was recognised; it is not a length. The message
        // moves to the front over the 4 header bytes, and the 4 bytes left over at the end are
        // zeroed.
        ASSERT_EQ(avs_decrypt(out, n), 1);
        EXPECT_EQ(std::string(out, c.message.size()), c.message);
        EXPECT_EQ(std::string(out + c.message.size(), 4), std::string(4, '\0'));
    }
    char small[8];
    EXPECT_EQ(avs_encrypt_with("OPTIONS", 7, small, sizeof small, 0, 0), -2);
}

TEST_F(ciphers, avs_draws_from_the_system_and_leaves_the_c_generator_alone) {
    const std::string options = "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n";
    // Seeding twice with the same number makes rand() repeat its first value. If avs_encrypt drew
    // from that generator or reseeded it, the next rand() would be expected to differ, so no other
    // call may come between.
    srand(1234);
    const int expected = rand();
    srand(1234);
    char out[128];
    int n = avs_encrypt(options.data(), static_cast<int>(options.size()), out, sizeof out);
    EXPECT_EQ(rand(), expected) << "the process's generator was not reseeded";
    ASSERT_EQ(n, static_cast<int>(options.size()) + 4);
    EXPECT_TRUE(logged("SCNo="));
    // The row and factor are drawn afresh, so the wire bytes cannot be compared with fixed ones;
    // the round trip stands in for that.
    ASSERT_EQ(avs_decrypt(out, n), 1);
    EXPECT_EQ(std::string(out, options.size()), options);
}

TEST_F(ciphers, avs_passes_on_what_is_not_its_framing) {
    char out[64];
    int n = avs_encrypt_with("OPTIONS x", 9, out, sizeof out, 7, 9);
    ASSERT_EQ(n, 13);
    // The result 0 means "not ours" and leaves the bytes untouched, so the caller can go on with
    // them as plain text. The n2c and vos decoders answer such data with -1 instead.
    struct {
        const char *what;
        std::string datagram;
    } const cases[] = {
        {"one byte more than its length", std::string(out, 13) + "x"},
        {"one byte less", std::string(out, 12)},
        {"only a header", std::string(out, 4)},
        {"plain SIP", "OPTIONS sip:a SIP/2.0\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string buf = c.datagram;
        EXPECT_EQ(avs_decrypt(buf.data(), static_cast<int>(buf.size())), 0);
        EXPECT_EQ(buf, c.datagram);
    }
}

// ---------------------------------------------------------------- n2c-crypt

TEST_F(ciphers, n2c_substitutes_every_payload_byte_behind_its_header) {
    const std::string options = "OPTIONS sip:1001@127.0.0.1 SIP/2.0\r\n";
    char out[128];
    // The header ends in the length of the message without the header: 0x0024 is 36, and 36 + 4
    // gives the 40 bytes returned.
    int n = n2c_encrypt(options.data(), static_cast<int>(options.size()), out, sizeof out);
    ASSERT_EQ(n, static_cast<int>(options.size()) + 4);
    EXPECT_EQ(to_hex(std::string_view(out, static_cast<size_t>(n))),
              "00010024f9bcb9e9f9897cfe768b46291c11111c9c1cbe7122112211221cfe7ce9bcecbe2211627e");
    // The encoder writes a zero behind the datagram that the returned length does not count, so
    // the buffer needs 5 bytes more than the message.
    EXPECT_EQ(out[n], '\0');
    EXPECT_EQ(MapSize, 256);
    // If decoding undoes encoding for all 256 values, no two bytes share a substitute, and so none
    // is lost on the way.
    for (int b = 0; b < 256; b++)
        ASSERT_EQ(DecodeMapTable[EncodeMapTable[static_cast<size_t>(b)]], b);

    EXPECT_EQ(n2c_decrypt(out, n), static_cast<int>(options.size()));
    // The string is built without a length, so this also checks that the decoder ends the text
    // with a zero where the longer datagram had been.
    EXPECT_EQ(std::string(out), options);

    n = n2c_encrypt("\r\n\0", 3, out, sizeof out);
    EXPECT_EQ(to_hex(std::string_view(out, static_cast<size_t>(n))), "00010003627e1b");
    char small[12];
    EXPECT_EQ(n2c_encrypt("OPTIONS", 7, small, 11), -2); // 11 bytes and the zero after them
    EXPECT_EQ(n2c_encrypt("OPTIONS", 7, small, 12), 11);
}

TEST_F(ciphers, n2c_decoder_refuses_short_foreign_and_misframed_datagrams) {
    char out[64];
    int n = n2c_encrypt("OPTIONS x", 9, out, sizeof out);
    ASSERT_EQ(n, 13);
    const std::string good(out, 13);
    // The message has 9 bytes, so a length of 0x0a is one too many. The case of eight bytes has a
    // matching length field, 4 bytes behind a header of 4, and is refused for being too short.
    struct {
        const char *what;
        std::string datagram;
    } const cases[] = {
        {"scheme 2", std::string("\0\2", 2) + good.substr(2)},
        {"length field too large", good.substr(0, 3) + "\x0a" + good.substr(4)},
        {"eight bytes", std::string("\0\1\0\4abcd", 8)},
        {"plain SIP", "OPTIONS sip:a SIP/2.0\r\n\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string buf = c.datagram;
        EXPECT_EQ(n2c_decrypt(buf.data(), static_cast<int>(buf.size())), -1);
        EXPECT_EQ(buf, c.datagram);
    }
    EXPECT_TRUE(logged("FUNCTION FAILED"));
    // All 256 entries are zero, so every byte would get the same substitute and nothing could be
    // decoded again.
    std::array<uint8_t, 256> not_a_permutation{};
    EXPECT_EQ(n2c_crypt_set_map(not_a_permutation), -1);
}

// ---------------------------------------------------------------- settings

class crypt_settings : public crypt_fixture {
  public:
    net_test::temp_dir dir;
    // The environment belongs to the whole process and outlives the test, so the former value is
    // copied here. Empty stands for "was not set".
    std::string old_syscfg;
    void SetUp() override {
        crypt_fixture::SetUp();
        const char *old = getenv("FXSIPD_SYSCFG");
        old_syscfg = old ? old : "";
    }
    // The variable is put back before the reload, so that the store is read again from its former
    // place and later tests do not see the temporary file.
    void TearDown() override {
        if (old_syscfg.empty())
            unsetenv("FXSIPD_SYSCFG");
        else
            setenv("FXSIPD_SYSCFG", old_syscfg.c_str(), 1);
        syscfg_reload();
        crypt_fixture::TearDown();
    }
    // Replaces the whole store, so settings from an earlier call are gone. The file and the
    // variable must be in place before syscfg_reload reads them.
    void store(const std::string &content) {
        setenv("FXSIPD_SYSCFG", dir.write("syscfg.conf", content).c_str(), 1);
        syscfg_reload();
    }
};

TEST_F(crypt_settings, the_block_key_comes_from_the_store) {
    gi_fast_crypt = 1;
    // The same 16 bytes as KEY_00_0F, here with capital hex digits, so the block must give the
    // same ciphertext as in the test of the eight cycles.
    store("FAST_CRYPT_KEY=000102030405060708090A0B0C0D0E0F\n");
    ASSERT_EQ(crypt_init(), 0);
    std::string data = from_hex("4142434445464748");
    ASSERT_EQ(fast_encrypt(data.data(), 8, data.data()), 0);
    EXPECT_EQ(to_hex(data), "1b9ad7139fda0a14");

    // One key is too short, one has the right length but ends in "g", and one has two digits too
    // many: a long key is refused, not cut.
    for (const char *bad :
         {"0001", "000102030405060708090a0b0c0d0e0g", "000102030405060708090a0b0c0d0e0f00"}) {
        SCOPED_TRACE(bad);
        store(std::string("FAST_CRYPT_KEY=") + bad + "\n");
        // Cleared for every case, or the message logged for the previous key would satisfy the
        // check for this one.
        net_test::log_capture::clear();
        EXPECT_EQ(crypt_init(), -1);
        EXPECT_TRUE(logged("FAST_CRYPT_KEY must be 32 hexadecimal digits"));
        EXPECT_FALSE(logged(bad)) << "a key is never logged";
    }
    // The store still holds the last bad key, so success shows that it was not looked at.
    gi_fast_crypt = 0;
    EXPECT_EQ(crypt_init(), 0) << "the key of a scheme that is off is not read";
}

TEST_F(crypt_settings, the_tables_come_from_files_named_in_the_store) {
    std::string table(4096, '\0');
    for (size_t k = 0; k < table.size(); k++)
        table[k] = static_cast<char>(k * 7);
    // The reversed map is a permutation and shows at once in the output: "A" is 0x41, and 255 - 65
    // = 190 = 0xbe; "B" gives 0xbd.
    std::string map(256, '\0');
    for (size_t k = 0; k < 256; k++)
        map[k] = static_cast<char>(255 - k);
    const std::string table_path = dir.write("avs.bin", table);
    const std::string map_path = dir.write("n2c.bin", map);
    gi_avs_crypt = 1;
    gi_n2c_crypt = 1;
    store("AVS_CRYPT_TABLE=" + table_path + "\nN2C_CRYPT_MAP=" + map_path + "\n");
    ASSERT_EQ(crypt_init(), 0);
    EXPECT_EQ(std::memcmp(Secret_Data.data(), table.data(), 4096), 0);
    char out[16];
    ASSERT_EQ(n2c_encrypt("AB", 2, out, sizeof out), 6);
    EXPECT_EQ(to_hex(std::string_view(out + 4, 2)), "bebd");

    // The paths are known only at run time, so the contents carry marks that the loop replaces.
    // The two good files serve as bad ones for each other: the map has 256 bytes where a table
    // needs 4096, and the reverse.
    struct {
        const char *what, *content, *message;
    } const cases[] = {
        {"missing file", "AVS_CRYPT_TABLE=/nonexistent/avs.bin\n", "cannot read"},
        {"short table", "AVS_CRYPT_TABLE=@map\n", "exactly 4096 bytes"},
        {"map not a permutation", "N2C_CRYPT_MAP=@dup\n", "not a permutation"},
        {"map of the wrong size", "N2C_CRYPT_MAP=@table\n", "exactly 256 bytes"},
    };
    // The size is right at 256 bytes, so this file passes the size check and fails only because
    // its entries are all the same.
    const std::string dup_path = dir.write("dup.bin", std::string(256, 'x'));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string content = c.content;
        if (size_t at = content.find("@map"); at != std::string::npos)
            content.replace(at, 4, map_path);
        if (size_t at = content.find("@dup"); at != std::string::npos)
            content.replace(at, 4, dup_path);
        if (size_t at = content.find("@table"); at != std::string::npos)
            content.replace(at, 6, table_path);
        store(content);
        net_test::log_capture::clear();
        EXPECT_EQ(crypt_init(), -1);
        EXPECT_TRUE(logged(c.message));
    }
}

TEST_F(crypt_settings, rc4_without_key_warns_once_at_start) {
    store("");
    gi_rc4_crypt = 1;
    // A missing key is a warning and not an error: crypt_init still returns 0, unlike for a bad
    // block key or table.
    ASSERT_EQ(crypt_init(), 0);
    EXPECT_EQ(net_test::log_capture::count("rc4-crypt is on without rc4-key"), 1);
    net_test::log_capture::clear();
    // Two bytes, so that the zero ending the key is copied with it.
    std::memcpy(gs_rc4_key.data(), "k", 2);
    ASSERT_EQ(crypt_init(), 0);
    EXPECT_EQ(net_test::log_capture::count("rc4-crypt is on without rc4-key"), 0);
}

// ---------------------------------------------------------------- media session attributes

namespace {
struct attr {
    std::string name, value;
    // Lets the recorded list be compared with the expected one as a whole, order included.
    bool operator==(const attr &) const = default;
};
// The callback gets no pointer for data of its own, so the record is kept outside it and has to be
// cleared before each use.
std::vector<attr> g_attrs;
// Stores copies, so the record does not depend on how long the caller keeps the texts. The value
// must not be null, as a std::string is made from it; an empty one is fine.
int record_attr(line *, call *, const char *name, const char *value) {
    g_attrs.push_back({name, value});
    return 0;
}
// The key line goes behind the m= line and so belongs to the audio media, not to the session. An
// empty text leaves the description without a key.
sdp_message_ptr remote_sdp_with(const char *key_line) {
    std::string text = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       "m=audio 4000 RTP/AVP 0\r\n";
    text += key_line;
    return sdp_message_parse_ptr(text.c_str());
}
} // namespace

TEST_F(ciphers, media_session_attributes_follow_the_schemes_that_are_on) {
    call c;
    c.vos_key = 97;
    // A key line other than X-ACrypt still yields a "crypt" attribute with an empty value, while
    // no key line at all yields none. The key 97 is passed on as decimal text, and with all
    // schemes on the order is fast, vos, n2c.
    struct {
        const char *what;
        int fast, vos, n2c;
        const char *key_line;
        std::vector<attr> expected;
    } const cases[] = {
        {"all off", 0, 0, 0, "k=X-ACrypt\r\n", {}},
        {"fast, X-ACrypt key", 1, 0, 0, "k=X-ACrypt\r\n", {{"crypt", "X-ACrypt"}}},
        {"fast, other key", 1, 0, 0, "k=clear:abc\r\n", {{"crypt", ""}}},
        {"fast, no key line", 1, 0, 0, "", {}},
        {"vos", 0, 1, 0, "", {{"callReferenceValue", "97"}, {"crypt", "VOS2000"}}},
        {"n2c", 0, 0, 1, "", {{"crypt", "N2C"}}},
        {"in order",
         1,
         1,
         1,
         "k=X-ACrypt\r\n",
         {{"crypt", "X-ACrypt"},
          {"callReferenceValue", "97"},
          {"crypt", "VOS2000"},
          {"crypt", "N2C"}}},
    };
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.what);
        gi_fast_crypt = cs.fast;
        gi_vos_crypt = cs.vos;
        gi_n2c_crypt = cs.n2c;
        sdp_message_ptr sdp = remote_sdp_with(cs.key_line);
        ASSERT_TRUE(sdp);
        // The call only borrows the description, which is freed at the end of each round. The
        // pointer is set anew every time and cleared after the loop, so that it is not used once
        // stale.
        c.remote_sdp = sdp.get();
        g_attrs.clear();
        crypt_set_session_attr(nullptr, &c, record_attr);
        EXPECT_EQ(g_attrs, cs.expected);
    }
    c.remote_sdp = nullptr;
    gi_fast_crypt = 1;
    // The vos and n2c schemes add their attributes without any key line, as the cases above show,
    // so they are off here to leave the fast scheme alone under test.
    gi_vos_crypt = gi_n2c_crypt = 0;
    g_attrs.clear();
    crypt_set_session_attr(nullptr, &c, record_attr);
    EXPECT_TRUE(g_attrs.empty()) << "no remote description, no key line";
}
