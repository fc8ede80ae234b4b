/*
 * Pins down the binary records and requests of the mg protocol by comparing encoder output with
 * hand-written bytes and by feeding decoders good and damaged input. Helpers such as ulaw_wire and
 * device_wire build the wire side without calling the encoders. Formats nest in devices and
 * devices in a description, and the tests climb that nesting before turning to requests, parsers
 * and refusal text. Encoders, decoders and builders return a byte count or -1, while the request
 * parsers return 0 or -1.
 */
#include "media/mgproto.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Pads with zeros to the fixed field width. The name may have at most 32 characters; at exactly 32
// the field has no terminator.
bytes name32(const char *name) {
    bytes b(32, 0);
    std::memcpy(b.data(), name, std::strlen(name));
    return b;
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

sockaddr_in endpoint(const char *ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Must stay in step with ulaw_wire(), since tests compare the two directly.
mg_format ulaw() {
    mg_format f;
    f.name = "ulaw";
    f.payload_type = 0;
    f.value1 = 65536;
    f.value2 = 8000;
    f.param = {8, 8, 20, 1};
    return f;
}

// ulaw as 51 wire bytes: name, pt, value 1, reserved, value 2, four params, reserved.
bytes ulaw_wire() {
    // After the name come 19 bytes: 1 + 4 + 1 + 4 + 4 * 2 + 1. Numbers are little-endian, so 8000,
    // which is 0x1f40, is written 40 1f 00 00.
    return cat({name32("ulaw"),
                {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x40, 0x1f, 0x00, 0x00, 0x08, 0x00, 0x08, 0x00,
                 0x14, 0x00, 0x01, 0x00, 0x00}});
}

// A refused record comes back as an empty vector, so a comparison with the expected bytes fails
// instead of seeing leftovers of the buffer.
bytes encode_channel(const mg_channel_info &c) {
    bytes b(128);
    int n = mg_encode_channel(c, b.data(), static_cast<int>(b.size()));
    b.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return b;
}

// A device record with count formats announced and present formats written.
bytes device_wire(uint8_t kind, const char *name, int count, int present) {
    // The head takes 34 bytes. A count above present gives a truncated record: count 3 with
    // present 2 announces 187 bytes and carries 136.
    bytes b = cat({{kind}, name32(name), {static_cast<uint8_t>(count)}});
    for (int i = 0; i < present; ++i) {
        bytes f = ulaw_wire();
        b.insert(b.end(), f.begin(), f.end());
    }
    return b;
}

bytes info_head(const char *type, uint8_t value, uint8_t count) {
    return cat({name32(type), {0x00, value, count}});
}

} // namespace

// Both directions are checked against literal bytes, because a mistake made alike in encoder and
// decoder would survive a plain round trip.
TEST(mgproto, format_record_is_byte_exact_both_ways) {
    uint8_t buf[64];
    ASSERT_EQ(mg_encode_format(ulaw(), buf, sizeof buf), MG_FORMAT_SIZE);
    EXPECT_EQ(bytes(buf, buf + MG_FORMAT_SIZE), ulaw_wire());
    mg_format back;
    bytes wire = ulaw_wire();
    ASSERT_EQ(mg_decode_format(wire.data(), static_cast<int>(wire.size()), &back), MG_FORMAT_SIZE);
    EXPECT_EQ(back, ulaw());
}

TEST(mgproto, format_names_fit_in_32_bytes_without_terminator) {
    struct {
        std::string name;
        int encoded; // result of the encoder
    } cases[] = {
        {"a", MG_FORMAT_SIZE},
        {std::string(31, 'x'), MG_FORMAT_SIZE},
        {std::string(32, 'y'), MG_FORMAT_SIZE},
        {std::string(33, 'z'), -1},
        {"", -1},                       // a format without a name cannot be sent
        {std::string("ul\0aw", 5), -1}, // an inner NUL would cut the name
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.size());
        mg_format f = ulaw();
        f.name = c.name;
        uint8_t buf[MG_FORMAT_SIZE + 8];
        // The fill value makes a stray write visible just behind the record, for refused names
        // too.
        std::memset(buf, 0xee, sizeof buf);
        ASSERT_EQ(mg_encode_format(f, buf, sizeof buf), c.encoded);
        EXPECT_EQ(buf[MG_FORMAT_SIZE], 0xee); // nothing written past the record
        if (c.encoded < 0) continue;
        mg_format back;
        ASSERT_EQ(mg_decode_format(buf, MG_FORMAT_SIZE, &back), MG_FORMAT_SIZE);
        EXPECT_EQ(back.name, c.name);
    }
}

TEST(mgproto, format_decoder_refuses_short_records_and_stops_names_at_32) {
    bytes wire = ulaw_wire();
    std::memset(wire.data(), 'n', 32); // no terminator at all
    mg_format f;
    EXPECT_EQ(mg_decode_format(wire.data(), MG_FORMAT_SIZE - 1, &f), -1);
    ASSERT_EQ(mg_decode_format(wire.data(), MG_FORMAT_SIZE, &f), MG_FORMAT_SIZE);
    EXPECT_EQ(f.name, std::string(32, 'n'));
    EXPECT_EQ(f.payload_type, 0);
    uint8_t small[MG_FORMAT_SIZE - 1];
    EXPECT_EQ(mg_encode_format(ulaw(), small, sizeof small), -1);
}

// The record is 33 bytes: two little-endian 4-byte words, one byte, then four endpoints of 4
// address and 2 port bytes in network order. Port 5061 is 0x13c5 and goes out as 13 c5, whereas
// the id 0x04030201 goes out lowest byte first.
TEST(mgproto, channel_record_carries_endpoints_in_network_order) {
    mg_channel_info c;
    c.id = 0x04030201;
    c.second_word = 1;
    c.byte_value = 3;
    // Only the last two slots are filled. An empty slot is sent as six zero bytes, so later slots
    // keep their position, and six zeros decode to an empty slot again.
    c.endpoint[2] = endpoint("10.1.2.3", 0x1234);
    c.endpoint[3] = endpoint("192.168.0.9", 5061);
    bytes expect = {0x01, 0x02, 0x03, 0x04, 0x01, 0x00, 0x00, 0x00, 0x03, 0, 0,    0,
                    0,    0,    0,    0,    0,    0,    0,    0,    0, // endpoints 1 and 2 absent
                    10,   1,    2,    3,    0x12, 0x34, 192,  168,  0,    9, 0x13, 0xc5};
    EXPECT_EQ(encode_channel(c), expect);

    mg_channel_info back;
    ASSERT_EQ(mg_decode_channel(expect.data(), static_cast<int>(expect.size()), &back),
              MG_CHANNEL_SIZE);
    EXPECT_EQ(back.id, c.id);
    EXPECT_EQ(back.second_word, 1u);
    EXPECT_EQ(back.byte_value, 3);
    EXPECT_FALSE(back.endpoint[0]);
    EXPECT_FALSE(back.endpoint[1]);
    ASSERT_TRUE(back.endpoint[2]);
    EXPECT_EQ(back.endpoint[2]->sin_family, AF_INET);
    EXPECT_EQ(ntohs(back.endpoint[2]->sin_port), 0x1234);
    EXPECT_EQ(back.endpoint[3]->sin_addr.s_addr, c.endpoint[3]->sin_addr.s_addr);
    EXPECT_FALSE(back.format);

    // A format is appended as the plain 51-byte record, which makes 84 bytes. The total length
    // tells the decoder whether it is there.
    c.format = ulaw();
    bytes with_format = encode_channel(c);
    ASSERT_EQ(with_format.size(), static_cast<size_t>(MG_CHANNEL_FORMAT_SIZE));
    EXPECT_EQ(bytes(with_format.begin() + MG_CHANNEL_SIZE, with_format.end()), ulaw_wire());
    ASSERT_EQ(mg_decode_channel(with_format.data(), MG_CHANNEL_FORMAT_SIZE, &back),
              MG_CHANNEL_FORMAT_SIZE);
    ASSERT_TRUE(back.format);
    EXPECT_EQ(*back.format, ulaw());
}

// One part that does not fit refuses the whole record; it is not sent with that part left out.
TEST(mgproto, channel_record_refuses_what_it_cannot_carry) {
    struct {
        const char *what;
        sa_family_t family;
        bool with_format;
        const char *format_name;
    } cases[] = {
        {"IPv6 endpoint", AF_INET6, false, ""},
        {"unspecified family", AF_UNSPEC, false, ""},
        {"format without a name (codec the gateway never reported)", AF_INET, true, ""},
        {"format name of 40 characters", AF_INET, true, "0123456789012345678901234567890123456789"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mg_channel_info ch;
        sockaddr_in a = endpoint("127.0.0.1", 4000);
        // Only the family changes between the endpoint rows, and it stays AF_INET in the format
        // rows, so each refusal has a single cause.
        a.sin_family = c.family;
        ch.endpoint[0] = a;
        if (c.with_format) {
            ch.format = ulaw();
            ch.format->name = c.format_name;
        }
        uint8_t buf[128];
        EXPECT_EQ(mg_encode_channel(ch, buf, sizeof buf), -1);
    }
    mg_channel_info ch;
    uint8_t small[MG_CHANNEL_SIZE - 1];
    EXPECT_EQ(mg_encode_channel(ch, small, sizeof small), -1);
}

TEST(mgproto, channel_decoder_takes_only_the_two_record_sizes) {
    bytes wire(100, 0);
    // Lengths around 33 and 84 are tried on the same 100 zero bytes, so only len varies.
    struct {
        int len;
        int result;
    } cases[] = {{0, -1},  {1, -1},  {32, -1}, {33, 33}, {34, -1},
                 {50, -1}, {83, -1}, {84, -1}, {85, -1}, {100, -1}};
    // 84 zero bytes carry a format without a name: still a well-formed record.
    cases[7].result = 84;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        mg_channel_info out;
        out.id = 99;
        EXPECT_EQ(mg_decode_channel(wire.data(), c.len, &out), c.result);
        if (c.result < 0) {
            EXPECT_EQ(out.id, 99u); // untouched on failure
        }
    }
}

// The result is the number of bytes consumed, which locates the next device in a description. So
// 17 formats give 34 + 17 * 51 = 901 although 16 are kept: the surplus is stepped over.
TEST(mgproto, device_records_check_kind_and_every_format_against_the_bytes) {
    // In the short-head row all 33 bytes are 1, so the kind is valid and only the length can cause
    // the refusal.
    struct {
        const char *what;
        bytes wire;
        int result;
        size_t kept;
    } cases[] = {
        {"audio, two formats", device_wire(1, "dsp0", 2, 2), 34 + 2 * 51, 2},
        {"data, none", device_wire(4, "fax", 0, 0), 34, 0},
        {"kind 0", device_wire(0, "dsp0", 0, 0), -1, 0},
        {"kind 5", device_wire(5, "dsp0", 0, 0), -1, 0},
        {"head cut short", bytes(33, 1), -1, 0},
        {"announces 3, carries 2", device_wire(1, "dsp0", 3, 2), -1, 0},
        {"last format one byte short",
         [] {
             bytes b = device_wire(1, "dsp0", 1, 1);
             b.pop_back();
             return b;
         }(),
         -1, 0},
        {"17 formats: 16 kept, all read", device_wire(1, "dsp0", 17, 17), 34 + 17 * 51, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mg_device d;
        int n = mg_decode_device(c.wire.data(), static_cast<int>(c.wire.size()), &d);
        EXPECT_EQ(n, c.result);
        if (n > 0) {
            EXPECT_EQ(d.formats.size(), c.kept);
        }
    }
    // Encoding the decoded device must give the same bytes back, so the mapping between code and
    // word has to hold in both directions.
    struct {
        uint8_t code;
        const char *kind;
    } kinds[] = {{1, "audio"}, {2, "video"}, {3, "input"}, {4, "data"}};
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.kind);
        bytes wire = device_wire(k.code, "dev", 0, 0);
        mg_device d;
        ASSERT_EQ(mg_decode_device(wire.data(), static_cast<int>(wire.size()), &d), 34);
        EXPECT_EQ(d.kind, k.kind);
        EXPECT_EQ(d.name, "dev");
        uint8_t buf[64];
        ASSERT_EQ(mg_encode_device(d, buf, sizeof buf), 34);
        EXPECT_EQ(bytes(buf, buf + 34), wire);
    }
}

TEST(mgproto, description_record_bounds_devices_and_bytes) {
    // The head and twenty devices of 85 bytes make 1735 bytes. Decoding stops after sixteen
    // devices and returns 1395; unlike surplus formats, surplus devices are not counted as read.
    bytes twenty = info_head("mgsim", 7, 20);
    for (int i = 0; i < 20; ++i) {
        bytes d = device_wire(1, ("dsp" + std::to_string(i)).c_str(), 1, 1);
        twenty.insert(twenty.end(), d.begin(), d.end());
    }
    // A count larger than what follows refuses the whole description, whether a device is missing
    // or ends early: four announced formats need 204 bytes, and the cut device has 51.
    struct {
        const char *what;
        bytes wire;
        int result;
        size_t devices;
    } cases[] = {
        {"34 bytes", bytes(34, 0), -1, 0},
        {"head only, no devices", info_head("mg", 0, 0), 35, 0},
        {"one device", cat({info_head("mg", 0, 1), device_wire(1, "dsp0", 2, 2)}), 35 + 34 + 102,
         1},
        {"announces two devices, carries one",
         cat({info_head("mg", 0, 2), device_wire(1, "dsp0", 0, 0)}), -1, 0},
        {"device cut inside its formats",
         cat({info_head("mg", 0, 1), device_wire(1, "dsp0", 4, 1)}), -1, 0},
        {"twenty devices keep sixteen", twenty, 35 + 16 * (34 + 51), 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mg_info info;
        int n = mg_decode_info(c.wire.data(), static_cast<int>(c.wire.size()), &info);
        EXPECT_EQ(n, c.result);
        if (n > 0) {
            EXPECT_EQ(info.devices.size(), c.devices);
        }
    }

    // Type name of 32 characters and the 16-bit value read from offsets 33 and 34.
    bytes wire = cat({bytes(32, 'T'), {0x00, 0x05, 0x01}, device_wire(1, "dsp0", 0, 0)});
    mg_info info;
    ASSERT_EQ(mg_decode_info(wire.data(), static_cast<int>(wire.size()), &info), 35 + 34);
    EXPECT_EQ(info.type, std::string(32, 'T'));
    EXPECT_EQ(info.value, 0x0105);
    ASSERT_EQ(info.devices.size(), 1u);
    EXPECT_EQ(info.devices[0].name, "dsp0");
}

TEST(mgproto, description_encodes_what_it_decodes) {
    mg_info info;
    info.type = "mgsim";
    info.value = 3;
    mg_device d;
    d.kind = "audio";
    d.name = "dsp0";
    d.formats = {ulaw(), ulaw()};
    d.formats[1].name = "alaw";
    info.devices.push_back(d);
    uint8_t buf[512];
    int n = mg_encode_info(info, buf, sizeof buf);
    ASSERT_EQ(n, 35 + 34 + 2 * 51);
    // The device count takes the place of the high byte of value, so 3 with one device reads back
    // as 0x0103.
    EXPECT_EQ(buf[33], 3);
    EXPECT_EQ(buf[34], 1);
    mg_info back;
    ASSERT_EQ(mg_decode_info(buf, n, &back), n);
    EXPECT_EQ(back.type, "mgsim");
    ASSERT_EQ(back.devices.size(), 1u);
    EXPECT_EQ(back.devices[0].formats, d.formats);
    EXPECT_EQ(mg_encode_info(info, buf, n - 1), -1);
}

TEST(mgproto, request_payloads_are_byte_exact) {
    mg_channel_info open;
    open.id = 1;
    open.second_word = 1;
    open.byte_value = 3;
    // Static because the table holds plain function pointers: a lambda converted to one cannot
    // capture, but it may name a static variable. The separate assignment refreshes it on each run
    // of the test.
    static mg_channel_info record;
    record = open;
    using build_fn = int (*)(uint8_t * buf, int cap);
    // A type byte comes first, and numbers are little-endian: id 0x0102 is 02 01 00 00. An event
    // has a 16-bit data length, while session attributes put one length byte before each string,
    // even an empty one.
    struct {
        const char *what;
        build_fn build;
        bytes expect;
    } cases[] = {
        {"get description", [](uint8_t *b, int n) { return mg_build_get_info(b, n); }, {0x01}},
        {"open channel", [](uint8_t *b, int n) { return mg_build_open_channel(record, b, n); },
         cat({{MG_OPEN_CHANNEL}, encode_channel(open)})},
        {"set channel info",
         [](uint8_t *b, int n) { return mg_build_set_channel_info(7, record, b, n); },
         cat({{MG_SET_CHANNEL_INFO, 0x07, 0, 0, 0}, encode_channel(open)})},
        {"enable conference",
         [](uint8_t *b, int n) { return mg_build_set_channel_enable(0x0102, 2, b, n); },
         {0x07, 0x02, 0x01, 0x00, 0x00, 0x02}},
        {"close channel",
         [](uint8_t *b, int n) { return mg_build_close_channel(5, b, n); },
         {0x09, 5, 0, 0, 0}},
        {"digit event",
         [](uint8_t *b, int n) { return mg_build_send_event(MG_EVENT_TELEPHONE, 1, "e5", b, n); },
         {0x0d, 0x06, 0x01, 0, 0, 0, 0x02, 0x00, 'e', '5'}},
        {"session attribute",
         [](uint8_t *b, int n) { return mg_build_set_session_attr("crypt", "N2C", b, n); },
         {0x0f, 5, 'c', 'r', 'y', 'p', 't', 3, 'N', '2', 'C'}},
        {"empty attribute value",
         [](uint8_t *b, int n) { return mg_build_set_session_attr("crypt", "", b, n); },
         {0x0f, 5, 'c', 'r', 'y', 'p', 't', 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t buf[300];
        int n = c.build(buf, sizeof buf);
        ASSERT_EQ(n, static_cast<int>(c.expect.size()));
        EXPECT_EQ(bytes(buf, buf + n), c.expect);
        // One byte less room is refused, never overrun.
        EXPECT_EQ(c.build(buf, n - 1), -1);
    }
}

TEST(mgproto, request_builders_refuse_what_does_not_fit) {
    uint8_t buf[600];
    // One more than a length byte can hold. The buffer has room for the 260 bytes needed, so the
    // refusal comes from the length limit.
    std::string long_text(256, 'a');
    EXPECT_EQ(mg_build_set_session_attr(long_text, "v", buf, sizeof buf), -1);
    EXPECT_EQ(mg_build_set_session_attr("n", long_text, buf, sizeof buf), -1);
    // This capacity is one byte short of the 11 needed, as are 9 for the event and 4 for the close
    // request. The enable value 256 fails because it does not fit its single byte.
    EXPECT_EQ(mg_build_set_session_attr("crypt", "N2C", buf, 10), -1);
    EXPECT_EQ(mg_build_send_event(MG_EVENT_TELEPHONE, 1, "e5", buf, 9), -1);
    EXPECT_EQ(mg_build_set_channel_enable(1, 256, buf, sizeof buf), -1);
    EXPECT_EQ(mg_build_close_channel(1, buf, 4), -1);
}

// Lengths inside a payload are claims to be checked against the bytes present. An event head takes
// 8 bytes, type byte included, before any data.
TEST(mgproto, request_parsers_never_read_past_the_payload) {
    struct {
        const char *what;
        bytes payload;
        int result;
    } events[] = {
        {"two data bytes", {0x0d, 6, 1, 0, 0, 0, 2, 0, 'e', '5'}, 0},
        {"length says three, two present", {0x0d, 6, 1, 0, 0, 0, 3, 0, 'e', '5'}, -1},
        {"length 0xffff", {0x0d, 6, 1, 0, 0, 0, 0xff, 0xff}, -1},
        {"head cut short", {0x0d, 6, 1, 0, 0, 0, 0}, -1},
    };
    for (const auto &c : events) {
        SCOPED_TRACE(c.what);
        int type = 0;
        uint32_t id = 0;
        std::string data;
        EXPECT_EQ(mg_parse_send_event(c.payload.data(), static_cast<int>(c.payload.size()), &type,
                                      &id, &data),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(type, 6);
            EXPECT_EQ(id, 1u);
            EXPECT_EQ(data, "e5");
        }
    }
    // Zero lengths are valid. The length byte itself can be what is missing: after the name 'n' in
    // the fourth row nothing is left to read.
    struct {
        const char *what;
        bytes payload;
        int result;
    } attrs[] = {
        {"name and value", {0x0f, 1, 'n', 1, 'v'}, 0},
        {"empty both", {0x0f, 0, 0}, 0},
        {"name runs past the end", {0x0f, 4, 'n', 'a'}, -1},
        {"value length byte missing", {0x0f, 1, 'n'}, -1},
        {"value runs past the end", {0x0f, 1, 'n', 2, 'v'}, -1},
    };
    for (const auto &c : attrs) {
        SCOPED_TRACE(c.what);
        std::string name, value;
        EXPECT_EQ(mg_parse_set_session_attr(c.payload.data(), static_cast<int>(c.payload.size()),
                                            &name, &value),
                  c.result);
    }
    uint32_t id = 0;
    bytes close = {0x09, 1, 2, 0, 0};
    EXPECT_EQ(mg_parse_channel_id(close.data(), 4, &id), -1);
    ASSERT_EQ(mg_parse_channel_id(close.data(), 5, &id), 0);
    EXPECT_EQ(id, 0x0201u);
    mg_channel_info ch;
    // Type, id and channel record make 1 + 4 + 33 = 38 bytes. With 37 the channel is left with 32,
    // which is neither of its two sizes.
    bytes info_set = cat({{MG_CHANNEL_INFO_SET, 1, 0, 0, 0}, bytes(33, 0)});
    EXPECT_EQ(mg_parse_id_and_channel(info_set.data(), static_cast<int>(info_set.size()), &id, &ch),
              0);
    EXPECT_EQ(mg_parse_id_and_channel(info_set.data(), 37, &id, &ch), -1);
}

// The text starts after the first byte and ends at a NUL or at the end of the payload, whichever
// comes first. Unprintable bytes turn into question marks one for one, so the length is kept.
TEST(mgproto, refusal_text_is_bounded_and_printable) {
    struct {
        const char *what;
        bytes payload;
        std::string text;
    } cases[] = {
        {"terminated", {0x00, 'n', 'o', 0, 'x'}, "no"},
        {"unterminated", {0x63, 'b', 'a', 'd'}, "bad"},
        {"type only", {0x63}, ""},
        {"control bytes", {0x00, 'a', 0x1b, '[', 0x0a, 0xff}, "a?[??"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mg_refusal_text(c.payload.data(), static_cast<int>(c.payload.size())), c.text);
    }
    uint8_t buf[16];
    // One type byte, four characters and a terminator. The terminator counts toward the room
    // needed, so 5 bytes are refused and no cut text is produced.
    ASSERT_EQ(mg_build_refusal(0, "busy", buf, sizeof buf), 6);
    EXPECT_EQ(mg_refusal_text(buf, 6), "busy");
    EXPECT_EQ(mg_build_refusal(0, "busy", buf, 5), -1);
}
