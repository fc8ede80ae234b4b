// Calls from a simulated line across the network traversals. Through a
// relay: the daemon's SIP goes through Debian's SOCKS 5 server (danted,
// UDP ASSOCIATE with user name and password) to Kamailio, which challenges
// the INVITE and relays it to baresip; baresip answers, the line hangs up,
// and danted's log shows that every datagram of the daemon's went through
// it, both ways. Behind a NAT (network namespaces, nftables masquerade,
// stund): a call to a SIPp callee placed after the STUN answer carries the
// mapped address and port in its INVITE's Via and Contact.

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "../baresip/baresip_ua.h"
#include "../kamailio/kamailio_registrar.h"
#include "../relay/dante.h"
#include "line_rig.h"
#include "nat_network.h"

namespace {

using itest::count_matches;
using itest::line_rig;
using itest::process;
using itest::received;
using itest::sent;

std::string expect(const std::string &pattern, int timeout_ms = 5000) {
    return "expect " + pattern + " " + std::to_string(timeout_ms);
}

// danted writes an address as "a.b.c.d.port", the daemon as "a.b.c.d:port".
std::string colon_port(std::string address) {
    const size_t dot = address.rfind('.');
    if (dot != std::string::npos) address[dot] = ':';
    return address;
}

// For each match of pattern in text: its groups joined by spaces, those
// named in addresses turned to the daemon's form; sorted, so that two logs
// can be compared whatever order they wrote in.
std::vector<std::string> matches(const std::string &text, const std::string &pattern,
                                 const std::vector<int> &groups,
                                 const std::vector<int> &addresses = {}) {
    const std::regex re(pattern);
    std::vector<std::string> all;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
        std::string joined;
        for (int g : groups) {
            const bool address =
                std::find(addresses.begin(), addresses.end(), g) != addresses.end();
            joined +=
                (joined.empty() ? "" : " ") + (address ? colon_port((*it)[g]) : (*it)[g].str());
        }
        all.push_back(joined);
    }
    std::sort(all.begin(), all.end());
    return all;
}

std::string joined(const std::vector<std::string> &items) {
    std::string out;
    for (const std::string &i : items)
        out += i + "\n";
    return out;
}

class relay_call : public ::testing::Test {
  protected:
    line_rig rig;
    kamtest::registrar kam;
    baresiptest::softphone phone;
    relaytest::dante socks;

    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        if (!kamtest::kamailio_installed()) GTEST_SKIP() << "kamailio is not installed";
        if (!baresiptest::baresip_installed()) GTEST_SKIP() << "baresip is not installed";
        if (access(relaytest::DANTED, X_OK) != 0) GTEST_SKIP() << "danted is not installed";
        if (geteuid() != 0) GTEST_SKIP() << "danted's user table needs a private mount namespace";
        // Answers go back to where the requests came from, danted's
        // outside port: the Via names the relay's UDP side, which takes
        // datagrams from the associated client only.
        kam.force_rport = true;
        ASSERT_TRUE(
            kam.start(std::string(FXSIPD_SOURCE_DIR) + "/tests/kamailio", rig.dir / "kamailio"))
            << kam.log();
        ASSERT_TRUE(socks.start(rig.dir.path))
            << kamtest::read_text(rig.dir / "out") << socks.log();
        ASSERT_TRUE(rig.start_standins()) << rig.story();
    }

    std::string story() const { return rig.story() + "\n--- danted\n" + socks.log(); }
};

class nat_call : public ::testing::Test {
  protected:
    line_rig rig;
    process stund;
    process sipp;

    static constexpr const char *STUND = "/usr/sbin/stund";

    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_TMP();
        if (access(STUND, X_OK) != 0) GTEST_SKIP() << "stund is not installed";
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    }
};

} // namespace

TEST_F(relay_call, the_line_calls_through_dante_and_hangs_up) {
    ASSERT_TRUE(
        phone.start(rig.dir / "baresip", kam.host_port(), "fxsipd.test", "2001", "secret2001"))
        << phone.log();
    ASSERT_TRUE(phone.wait_registered(10000)) << phone.log();
    ASSERT_TRUE(rig.start_daemon(
        {"-s", kam.host_port(), "-u", "1001", "-l", "1001", "-p", "secret1001", "-e", "300",
         "--relay-server", "127.0.0.1", "--relay-port", std::to_string(socks.port), "--relay-user",
         relaytest::RELAY_USER, "--relay-passwd", relaytest::RELAY_PASSWORD},
        kamtest::free_udp_port()))
        << story();
    ASSERT_TRUE(rig.registered_and_media_up("^SVRD", 30000)) << story();
    ASSERT_TRUE(
        rig.ui.say({"key lift", expect("^dl$"), "key d 2001", expect("^display CONNECTING 2001$"),
                    expect("^wt$", 15000), expect("^CONNECTED$", 15000)}));
    ASSERT_TRUE(phone.wait_for("Call established", 20000)) << phone.log() << story();
    // The media goes directly between mgsim and baresip (the SDP names
    // the media process's own address), not through the relay.
    ASSERT_TRUE(rig.mg.wait_flowing(25, 15000)) << story();
    ASSERT_TRUE(rig.ui.say(
        {"key hang", expect("^idle$"), expect("^CDR O 2001 \"[^\"]*\" [1-9][0-9]* [0-9]+$")}));
    ASSERT_EQ(rig.ui.finish(), 0) << story();
    ASSERT_TRUE(phone.wait_call_ended(10000)) << phone.log();

    const std::string log = rig.daemon.output();
    EXPECT_EQ(count_matches(log, received("SIP/2.0 407", "INVITE")), 1) << story();
    EXPECT_EQ(count_matches(log, received("SIP/2.0 200", "INVITE")), 1) << story();
    EXPECT_GE(count_matches(log, sent("ACK sip:", "ACK")), 1) << story();
    EXPECT_EQ(count_matches(log, sent("BYE sip:", "BYE")), 1) << story();
    EXPECT_EQ(count_matches(log, received("SIP/2.0 200", "BYE")), 1) << story();

    // Every datagram the daemon sent is one danted carried from the
    // daemon's association to the same destination, and every one it
    // received is one danted carried back, from the same source with the
    // same length. danted writes its log as it goes: wait until they agree.
    const std::string user = relaytest::RELAY_USER;
    const std::vector<std::string> sent_to =
        matches(log, "Sending Message to ([0-9.]+:[0-9]+):\n", {1});
    const std::vector<std::string> received_from =
        matches(log, "recv ([0-9]+) bytes from:([0-9.]+:[0-9]+)", {1, 2});
    ASSERT_FALSE(sent_to.empty());
    std::vector<std::string> carried_out, carried_back, outside;
    for (int waited = 0; waited < 10000; waited += 100) {
        const std::string relay_log = socks.log();
        const std::string out_line = "udp/udpassociate -: username%" + user +
                                     "@[0-9.]+ [0-9.]+ -> ([0-9.]+) ([0-9.]+) \\(([0-9]+)\\)";
        carried_out = matches(relay_log, out_line, {2}, {2});
        outside = matches(relay_log, out_line, {1}, {1});
        carried_back = matches(relay_log,
                               "udp/udpreply -: ([0-9.]+) [0-9.]+ -> [0-9.]+ username%" + user +
                                   "@[0-9.]+ \\(([0-9]+)\\)",
                               {2, 1}, {1});
        if (carried_out == sent_to && carried_back == received_from) break;
        kamtest::short_wait(100);
    }
    EXPECT_EQ(joined(carried_out), joined(sent_to)) << story();
    EXPECT_EQ(joined(carried_back), joined(received_from)) << story();
    // One association, one outside address: the only source Kamailio saw.
    ASSERT_FALSE(outside.empty());
    EXPECT_EQ(outside.front(), outside.back()) << story();
    EXPECT_EQ(outside.front().rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(outside.front(), "127.0.0.1:" + std::to_string(rig.sip_port));

    EXPECT_EQ(log.find(relaytest::RELAY_PASSWORD), std::string::npos)
        << "the relay password is never logged";
    EXPECT_EQ(log.find("secret1001"), std::string::npos) << "the account password is never logged";
    EXPECT_TRUE(rig.daemon.running()) << story();
}

TEST_F(nat_call, behind_a_nat_the_invite_carries_the_mapped_address) {
    using itest::nat_network;
    nat_network net;
    ASSERT_TRUE(net.ok) << "could not build the NAT namespaces";
    const std::string messages = rig.dir / "sipp_messages.log";
    {
        itest::in_netns there(net.outside);
        ASSERT_TRUE(there.ok);
        ASSERT_TRUE(stund.start({STUND, "-v", "-h", nat_network::SERVER_ADDR, "-a",
                                 nat_network::SERVER_ADDR2, "-p", "3478", "-o", "3479"},
                                rig.dir / "stund.log") &&
                    stund.wait_for("Opened port 3479", 5000))
            << stund.output();
        // The registrar and the callee: the REGISTER, then the call.
        ASSERT_TRUE(
            sipp.start({"sipp", "-sf",
                        std::string(FXSIPD_SOURCE_DIR) + "/tests/sipp/callee_answer/scenario.xml",
                        "-i", nat_network::SERVER_ADDR, "-p", "5060", "-m", "2", "-timeout", "90",
                        "-timeout_error", "-nostdin", "-trace_msg", "-message_file", messages},
                       rig.dir / "sipp.log"));
    }
    ASSERT_TRUE(rig.start_standins()) << rig.story();
    rig.wrapper = {"nsenter", "--net=/run/netns/" + net.inside};
    ASSERT_TRUE(rig.start_daemon({"-s", std::string(nat_network::SERVER_ADDR) + ":5060", "-x",
                                  nat_network::SERVER_ADDR, "-u", "1001", "-l", "1001", "-p",
                                  "secret1001", "-e", "3600"},
                                 5062))
        << rig.story();
    ASSERT_TRUE(rig.registered_and_media_up("^SVRD", 30000)) << rig.story() << sipp.output();
    ASSERT_TRUE(rig.ui.say({"key lift", expect("^dl$"), "key d 2001", expect("^wt$", 15000),
                            expect("^CONNECTED$", 15000), "wait 500", "key hang", expect("^idle$"),
                            expect("^CDR O 2001 \"[^\"]*\" [1-9][0-9]* [0-9]+$")}));
    ASSERT_EQ(rig.ui.finish(), 0) << rig.story() << sipp.output();
    ASSERT_EQ(sipp.wait_exit(60000), 0) << sipp.output() << rig.story();

    // The call left after the STUN answer, and the INVITE as SIPp got it
    // names the mapped address and port wherever it names the daemon.
    const std::string log = rig.daemon.output();
    const std::string mapped =
        std::string(nat_network::PUBLIC_ADDR) + ":" + std::to_string(nat_network::MAPPED_PORT);
    const size_t answered = log.find("NAT IP:" + mapped);
    ASSERT_NE(answered, std::string::npos) << rig.story();
    EXPECT_LT(answered, log.find("\nINVITE sip:2001@")) << rig.story();
    // Its headers only: the SDP's c= and o= lines name the media process's
    // own address from its channel information, as the media process owns
    // RTP and its own NAT mapping; the STUN answer is for the signalling.
    const std::string wire = itest::read_file(messages);
    const size_t at = wire.find("\nINVITE sip:2001@");
    ASSERT_NE(at, std::string::npos) << wire;
    const size_t end = wire.find("\r\n\r\n", at);
    ASSERT_NE(end, std::string::npos) << wire;
    const std::string invite = wire.substr(at + 1, end - at);
    EXPECT_TRUE(std::regex_search(
        invite, std::regex("\r\nVia: SIP/2\\.0/UDP 198\\.51\\.100\\.1:40000[;\r]")))
        << invite;
    EXPECT_TRUE(std::regex_search(
        invite, std::regex("\r\nContact: <sip:1001@198\\.51\\.100\\.1:40000[;>]")))
        << invite;
    EXPECT_EQ(invite.find(nat_network::INSIDE_ADDR), std::string::npos)
        << "the inside address stays inside" << invite;
    EXPECT_TRUE(rig.daemon.running()) << rig.story();
}
