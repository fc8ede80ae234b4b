// The STUN client: the Binding Request on the wire, the parser's limits, and
// the filter of the SIP receive path with a UDP peer standing in for the
// STUN server (the real server is tests/integration/stun_test.cpp).

#include "net/stun.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport_fixture.h"

namespace {

using transport_test::transport_fixture;

// Gives two bytes, high byte first as on the wire: 5060 is 0x13C4 and becomes 13 C4. The braces
// build the string from exactly two characters, so a zero byte stays in it.
std::string be16(uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// The length field counts the value alone, not the four bytes of type and length. No padding is
// added, so an attribute whose value is not a multiple of 4 leaves what follows it unaligned.
std::string attribute(uint16_t type, const std::string &value) {
    return be16(type) + be16(static_cast<uint16_t>(value.size())) + value;
}

// Eight bytes: a zero, the family, the port and the four address bytes, which inet_pton already
// leaves in network order. A dotted text that does not parse gives 0.0.0.0.
std::string address_value(uint8_t family, uint16_t port, const char *dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return std::string{0, static_cast<char>(family)} + be16(port) +
           std::string(reinterpret_cast<const char *>(&a), 4);
}

// A STUN message of type with id and attributes; length_delta spoils the
// length field.
std::string message(uint16_t type, const stun_id &id, const std::string &attributes,
                    int length_delta = 0) {
    // The length leaves out the 20-byte header. One mapped address is 12 bytes of attributes, so a
    // length_delta of 4 writes 16 and one of -4 writes 8 while 12 bytes follow.
    return be16(type) + be16(static_cast<uint16_t>(attributes.size() + length_delta)) +
           std::string(reinterpret_cast<const char *>(id.data()), id.size()) + attributes;
}

// The ID is the 16 bytes after type and length. A text shorter than a header gives an all-zero ID
// instead of a read past its end.
stun_id id_of(const std::string &wire) {
    stun_id id{};
    if (wire.size() >= 20) std::memcpy(id.data(), wire.data() + 4, id.size());
    return id;
}

TEST(stun, binding_request_is_28_bytes_with_a_fresh_random_id) {
    // The C library's generator is left alone: its sequence after building
    // requests is the one a seed gives.
    std::srand(4242);
    // The first number after this seed. Seeding again rewinds the sequence, so the check after the
    // loop sees the same number only if nothing in between drew from rand().
    const int expected = std::rand();
    std::srand(4242);

    std::vector<stun_id> ids;
    for (int i = 0; i < 4; ++i) {
        stun_message req;
        stunBuildReqSimple(&req, stun_string{}, false, false, 0);
        char wire[STUN_MAX_MESSAGE_SIZE];
        // 28 is the 20-byte header plus one CHANGE-REQUEST attribute of 4 + 4 bytes. The length
        // field checked below therefore says 8.
        const int n = stunEncodeMessage(req, wire, sizeof wire, stun_string{}, false);
        ASSERT_EQ(n, 28);
        const std::string head(wire, 4);
        EXPECT_EQ(head, be16(STUN_BINDING_REQUEST) + be16(8));
        EXPECT_EQ(std::string(wire + 20, 8), attribute(STUN_CHANGE_REQUEST, std::string(4, '\0')));
        ids.push_back(req.id);
    }
    EXPECT_EQ(std::rand(), expected);
    for (size_t i = 1; i < ids.size(); ++i)
        EXPECT_NE(ids[i], ids[0]);

    // An encoding that does not fit is refused, not cut.
    stun_message req;
    stunBuildReqSimple(&req, stun_string{}, false, false, 0);
    // One byte less than the request needs, the tightest buffer that must be refused; 0 is the
    // refusal.
    char small[27];
    EXPECT_EQ(stunEncodeMessage(req, small, sizeof small, stun_string{}, false), 0);
}

TEST(stun, parser_limits_match_their_storage) {
    const stun_id id{1, 2, 3};
    const std::string mapped =
        attribute(STUN_MAPPED_ADDRESS, address_value(1, 5060, "203.0.113.7"));
    // The value is two zero bytes, class 4, number 0 and then the reason, so the attribute's
    // length is the reason's size plus 4.
    auto error_code = [](size_t reason) {
        return attribute(STUN_ERROR_CODE, std::string{0, 0, 4, 0} + std::string(reason, 'r'));
    };
    // Two bytes for each type, counting up from 0x0020; with four of them the last is 0x0023,
    // which the end of the test looks for.
    auto unknown = [](int types) {
        std::string v;
        for (int i = 0; i < types; ++i)
            v += be16(static_cast<uint16_t>(0x0020 + i));
        return attribute(STUN_UNKNOWN_ATTRIBUTES, v);
    };
    // whole is the result expected of stunParseMessage: 1 for an accepted message, 0 for a refused
    // one.
    struct row {
        const char *name;
        std::string wire;
        int whole;
    };
    // The rows that try a second attribute put it behind a good mapped address, so a refusal can
    // only come from that attribute. The size rows stand on both sides of a limit. In the row that
    // runs past the end the message length is right, but the attribute claims 12 bytes where 8 are
    // left.
    const row rows[] = {
        {"a mapped address", message(STUN_BINDING_RESPONSE, id, mapped), 1},
        {"shorter than a header", message(STUN_BINDING_RESPONSE, id, "").substr(0, 19), 0},
        {"length field too long", message(STUN_BINDING_RESPONSE, id, mapped, 4), 0},
        {"length field too short", message(STUN_BINDING_RESPONSE, id, mapped, -4), 0},
        {"attribute past the end",
         message(STUN_BINDING_RESPONSE, id,
                 be16(STUN_MAPPED_ADDRESS) + be16(12) + std::string(8, 0)),
         0},
        {"address of 7 bytes",
         message(STUN_BINDING_RESPONSE, id,
                 attribute(STUN_MAPPED_ADDRESS, std::string(7, 0)) + "\0"),
         0},
        {"IPv6 family",
         message(STUN_BINDING_RESPONSE, id,
                 attribute(STUN_MAPPED_ADDRESS, address_value(2, 1, "1.2.3.4"))),
         0},
        {"reason of 255 bytes", message(STUN_BINDING_RESPONSE, id, mapped + error_code(255)), 1},
        {"reason of 256 bytes", message(STUN_BINDING_RESPONSE, id, mapped + error_code(256)), 0},
        {"4 unknown attribute types", message(STUN_BINDING_RESPONSE, id, mapped + unknown(4)), 1},
        {"6 unknown attribute types", message(STUN_BINDING_RESPONSE, id, mapped + unknown(6)), 0},
        {"USERNAME of 252 bytes",
         message(STUN_BINDING_RESPONSE, id,
                 mapped + attribute(STUN_USERNAME, std::string(252, 'u'))),
         1},
        {"USERNAME of 256 bytes",
         message(STUN_BINDING_RESPONSE, id,
                 mapped + attribute(STUN_USERNAME, std::string(256, 'u'))),
         0},
        {"comprehension-required unknown",
         message(STUN_BINDING_RESPONSE, id, mapped + attribute(0x0030, "abcd")), 0},
        {"XOR-MAPPED-ADDRESS beside it",
         message(STUN_BINDING_RESPONSE, id,
                 mapped + attribute(STUN_XOR_MAPPED_ADDRESS, address_value(1, 1, "1.2.3.4"))),
         1},
        {"comprehension-optional unknown",
         message(STUN_BINDING_RESPONSE, id, mapped + attribute(0x8022, "abcd")), 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        stun_message msg;
        EXPECT_EQ(stunParseMessage(r.wire.data(), static_cast<int>(r.wire.size()), &msg, true),
                  r.whole);
    }

    stun_message msg;
    const std::string full =
        message(STUN_BINDING_RESPONSE, id, mapped + error_code(252) + unknown(4));
    // A long reason and the full four types in one message show that the fields do not overwrite
    // each other. The checks below read msg only after a successful parse.
    ASSERT_EQ(stunParseMessage(full.data(), static_cast<int>(full.size()), &msg, false), 1);
    EXPECT_EQ(msg.mapped_address.port, 5060);
    // The parsed address is a number in host order: 203, 0, 113, 7 are CB, 00, 71, 07.
    EXPECT_EQ(msg.mapped_address.addr, 0xCB007107u);
    EXPECT_EQ(msg.error_code.error_class, 4);
    EXPECT_EQ(msg.error_code.size_reason, 252);
    EXPECT_EQ(msg.unknown_attributes.count, 4);
    EXPECT_EQ(msg.unknown_attributes.types[3], 0x0023);
}

// The phone's SIP socket and a UDP peer as its STUN server.
class stun_client_test : public transport_fixture {
  protected:
    sockaddr_in phone_addr{};
    void SetUp() override {
        transport_fixture::SetUp();
        // The client's state, g_stun_ok among it, is global, so it is reset before and after each
        // test. The base SetUp has to run first because it binds the SIP socket, whose port
        // phone_addr needs.
        stun_client_reset();
        app.ph.loop = loop_context{&app.sockets, &app.timers, &app.res};
        app.ph.stun_server = "127.0.0.1:" + std::to_string(peer.port);
        phone_addr = net_test::loopback("127.0.0.1", sip_port);
    }
    void TearDown() override {
        stun_client_reset();
        transport_fixture::TearDown();
    }
    // A request sent by phone_stun, as the peer got it.
    std::string request() {
        // The EXPECTs do not stop the helper: when no request arrives it returns an empty text,
        // and a test that needs one fails on its own checks.
        EXPECT_EQ(phone_stun(&app.ph), 1);
        flush();
        std::string wire;
        EXPECT_TRUE(peer.receive(&wire, nullptr, 2000));
        return wire;
    }
    std::string response(const stun_id &id, uint16_t port, const char *dotted = "203.0.113.7") {
        return message(STUN_BINDING_RESPONSE, id,
                       attribute(STUN_MAPPED_ADDRESS, address_value(1, port, dotted)));
    }
    // Waits for the log line and not for a change in the phone, since an ignored answer changes
    // nothing. The capture is cleared first, or the line of an earlier message would end the wait
    // at once.
    void deliver(const net_test::udp_peer &from, const std::string &wire) {
        net_test::log_capture::clear();
        from.send_to(wire, phone_addr);
        ASSERT_TRUE(run_until(
            [] { return net_test::log_capture::contains("recv stun msg filtered!"); }, 2000));
    }
};

TEST_F(stun_client_test, answers_set_the_advertised_address_and_the_first_one_starts_the_rest) {
    const std::string wire = request();
    ASSERT_EQ(wire.size(), 28u);
    EXPECT_TRUE(ktimer_get_timeout(&app.timers) < 0) << "no timer armed by the request itself";

    deliver(peer, response(id_of(wire), 40000));
    EXPECT_EQ(app.ph.contact_host.value_or(""), "203.0.113.7:40000");
    EXPECT_EQ(app.ph.local_port, 40000);
    EXPECT_EQ(g_stun_ok, 1);
    // The request timer now runs every 30 s.
    EXPECT_GT(ktimer_get_timeout(&app.timers), 3000);
    EXPECT_TRUE(net_test::log_capture::contains("NAT IP:203.0.113.7:40000"));

    // A later answer refreshes the address and starts nothing again.
    const std::string again = request();
    deliver(peer, response(id_of(again), 5060, "198.51.100.9"));
    // The contact carries a port only when it is not SIP's default: 40000 was appended above, 5060
    // is left out here.
    EXPECT_EQ(app.ph.contact_host.value_or(""), "198.51.100.9");
    EXPECT_EQ(app.ph.local_port, 5060);
    // Still the one timer that the first answer armed.
    EXPECT_EQ(app.timers.items.count, 1);
}

TEST_F(stun_client_test, answers_that_do_not_fit_the_last_request_are_consumed_and_ignored) {
    const std::string wire = request();
    stun_id other = id_of(wire);
    // One flipped bit in the last byte: a comparison that stopped short of the full 16 bytes would
    // take this answer.
    other[15] ^= 1;
    // A second socket on the loopback address, so that only the source port tells it from the
    // server.
    net_test::udp_peer stranger;
    const struct {
        const char *name;
        const net_test::udp_peer *from;
        std::string wire;
    } rows[] = {
        {"another transaction ID", &peer, response(other, 40000)},
        {"from another port", &stranger, response(id_of(wire), 40000)},
        {"a wrong length field", &peer,
         message(STUN_BINDING_RESPONSE, id_of(wire),
                 attribute(STUN_MAPPED_ADDRESS, address_value(1, 40000, "203.0.113.7")), 8)},
        {"no mapped address", &peer, message(STUN_BINDING_RESPONSE, id_of(wire), "")},
    };
    const std::string before = app.ph.contact_host.value_or("");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        deliver(*r.from, r.wire);
        EXPECT_EQ(app.ph.contact_host.value_or(""), before);
        EXPECT_EQ(g_stun_ok, 0);
    }
    // The right one still counts.
    deliver(peer, response(id_of(wire), 5060));
    EXPECT_EQ(app.ph.contact_host.value_or(""), "203.0.113.7");
    EXPECT_EQ(g_stun_ok, 1);
}

TEST_F(stun_client_test, sip_is_never_taken_for_stun) {
    const std::string sip = "OPTIONS sip:x@127.0.0.1 SIP/2.0\r\n\r\n";
    EXPECT_NE(stun_filter_response(&app.ph, sip.data(), static_cast<int>(sip.size()), &phone_addr),
              0);
    // A complete 20-byte STUN header, yet of the request type: it is not consumed either, as the
    // non-zero result tells.
    const std::string request_type = message(STUN_BINDING_REQUEST, stun_id{}, "");
    EXPECT_NE(stun_filter_response(&app.ph, request_type.data(), 20, &phone_addr), 0);
}

} // namespace
