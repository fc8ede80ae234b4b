/*
 * Checks how the media functions of a call turn session descriptions into requests to the media
 * client. A test puts a remote and often a local description into the call, runs one phone-level
 * or call-level function and compares the records, enable values and session attributes that the
 * fixture's fake client kept. Host names go through a real resolver that asks a small name server
 * thread in this program, fed from g_cache and g_dns. g_cache has to be filled before the resolver
 * is built, while g_dns may change later under its lock. The last tests check RFC 2833 events byte
 * by byte without a channel.
 */
#include "media/media.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "../net/net_test_util.h"
#include "media_fixture.h"
#include "net/resolv.h"

using namespace media_test;

namespace {

using media = media_fixture;

// The test_resolver constructor writes this table to a file once, so an entry added later has no
// effect on that resolver.
std::map<std::string, std::string> g_cache; // the resolver's cache (its hosts file)
// The server thread reads this table for each query, so a change made while a test_resolver lives
// has to hold g_dns_lock.
std::map<std::string, std::string> g_dns;   // what a blocking lookup finds
std::mutex g_dns_lock;
// Atomic because the server thread counts while the test thread resets and reads.
std::atomic<int> g_instant_calls = 0;
// The counter outlives a test, so a test sets it to 0 before the calls it wants to count.
int g_attr_calls = 0;

// The name asked by a DNS query (one question, not an answer), or empty.
std::string question_of(const std::string &m) {
    // A DNS header is 12 bytes long. The top bit of byte 2 marks an answer, and bytes 4 and 5 hold
    // the number of questions, high byte first, so they must be 0 and 1.
    if (m.size() < 12 || (static_cast<unsigned char>(m[2]) & 0x80) != 0 || m[4] != 0 || m[5] != 1)
        return {};
    std::string name;
    // The name is a row of labels, each led by its length, up to a zero byte. For slow.example.net
    // the position moves from 12 to 17, 25 and 29, where the zero ends the name.
    for (size_t at = 12; at < m.size();) {
        const auto label = static_cast<unsigned char>(m[at]);
        if (label == 0) return name;
        // A plain label has at most 63 bytes, and larger length bytes have another meaning in DNS.
        // The second check keeps a label from reaching past the end of the datagram.
        if (label > 63 || at + 1 + label > m.size()) return {};
        if (!name.empty()) name += '.';
        name.append(m, at + 1, label);
        at += 1 + label;
    }
    // The datagram ended before the closing zero, so the name is incomplete and counts as none.
    return {};
}

// The phone's resolver: a real one whose cache starts with g_cache (its
// hosts file) and whose name server, on the loopback, answers the names of
// g_dns and stays silent for the others (a blocking lookup then waits out
// its limit). Every query for a name of these tests (below example.net)
// counts as one blocking lookup; anything else that reaches its port (a
// datagram some other test's program still sends to a port that was its
// own a moment ago) does not.
class test_resolver {
  public:
    // The order matters: the files are written before resolver_start reads them, the port is set
    // before the phone can use the resolver, and the server thread starts last, when what it uses
    // exists.
    explicit test_resolver(phone *p) {
        std::string hosts;
        for (const auto &[name, address] : g_cache)
            hosts += address + " " + name + "\n";
        const std::string hosts_path = dir_.write("hosts", hosts);
        const std::string conf = dir_.write("resolv.conf", "nameserver 127.0.0.1\n");
        EXPECT_EQ(resolver_init(&r_, nullptr), 0);
        EXPECT_EQ(resolver_start(&r_, conf.c_str(), hosts_path.c_str()), 0);
        // The configuration file names only an address, so the port of the test's own server is
        // set separately.
        resolver_set_port(&r_, server_.port);
        p->loop.resolv = &r_;
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined first because it uses server_ and stop_, which are destroyed after this
    // body. Destroying a thread that is still joinable would end the program.
    ~test_resolver() {
        stop_ = true;
        thread_.join();
        resolver_destroy(&r_);
    }

  private:
    void serve() {
        while (!stop_) {
            std::string query;
            sockaddr_in from{};
            // The short limit brings the loop back to look at stop_ even when no query arrives;
            // without it the destructor could wait without end in join.
            if (!server_.receive(&query, &from, 20)) continue;
            const std::string name = question_of(query);
            if (!name.ends_with(".example.net")) continue;
            ++g_instant_calls;
            const uint16_t id = net_test::dns_id(query);
            std::lock_guard<std::mutex> hold(g_dns_lock);
            // The name in this loop is the table's and hides the asked one. The whole query has to
            // equal the one built for the table's name and the same id, so a query for another
            // record type is counted but stays unanswered.
            for (const auto &[name, address] : g_dns)
                if (query == net_test::dns_query(name.c_str(), id))
                    server_.send_to(net_test::dns_reply(name.c_str(), id, address.c_str()), from);
        }
    }
    net_test::temp_dir dir_;
    net_test::udp_peer server_;
    resolver r_{};
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// Ignores the setter, so a test that only counts the upcall sends no session attributes.
void count_attr(line *, call *, session_attr_set_fn) {
    ++g_attr_calls;
}

// What the signalling ciphers do with the setter they are given.
void two_attrs(line *l, call *c, session_attr_set_fn set) {
    ++g_attr_calls;
    EXPECT_EQ(set(l, c, "crypt", "VOS2000"), 0);
    EXPECT_EQ(set(l, c, "callReferenceValue", "97"), 0);
}

// The value is in network byte order, as in sin_addr, so it can be compared with s_addr directly.
uint32_t addr(const char *dotted) {
    in_addr a{};
    inet_aton(dotted, &a);
    return a.s_addr;
}

// The tables are global and keep the entries of earlier tests. Call this before filling them and
// before building a test_resolver, which reads g_cache at once.
void clear_resolver_tables() {
    std::lock_guard<std::mutex> hold(g_dns_lock);
    g_cache.clear();
    g_dns.clear();
    g_instant_calls = 0;
}

// Only the one upcall is replaced. The change is global, and the fixture's TearDown wires the
// program again before the next test.
void count_attr_in_force() {
    wire_upcalls([](upcall_ops &ops) { ops.set_session_attr = count_attr; });
}

// A description whose audio connection address is a host name.
std::string offer_from(const char *host) {
    return std::string("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n"
                       "m=audio 5004 RTP/AVP 0\r\nc=IN IP4 ") +
           host + "\r\na=rtpmap:0 PCMU/8000\r\n";
}

} // namespace

// The quotient is rounded with halves going up: 25 / 10 is 2.5 and gives 3, while 24 / 10 gives 2.
// A positive time below half a frame still gives one frame, as 5 / 20 does. A zero or negative
// time, or a frame of 0 ms, gives 0.
TEST_F(media, frames_per_packet_is_the_nearest_whole_number_of_frames) {
    struct tc {
        int ptime, frame_ms, expect;
    } cases[] = {
        {20, 10, 2}, {25, 10, 3}, {30, 30, 1}, {5, 20, 1},  {0, 10, 0},
        {-1, 10, 0}, {20, 1, 20}, {24, 10, 2}, {60, 30, 2}, {20, 0, 0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(std::to_string(c.ptime) + " ms of " + std::to_string(c.frame_ms));
        EXPECT_EQ(media_frames_per_packet(c.ptime, c.frame_ms), c.expect);
    }
}

// Formats are tried in the order of the description and the first one in the codec map wins. What
// the media process reported does not matter here: the second audio line case gets G723, which the
// fixture's device does not list.
TEST_F(media, codec_choice_on_real_and_edge_descriptions) {
    struct tc {
        const char *what;
        std::string sdp;
        const char *codec; // NULL: no choice
        // The payload type is the description's own number, 97 for the dynamic G.729. The frames
        // follow from ptime and the codec's frame length: 90 ms of 30 ms frames gives 3, and no
        // ptime gives 0 for both.
        int sdp_pt, clock, ptime, frames;
    } cases[] = {
        {"unknown dynamic type before PCMU",
         "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 96 0\r\n"
         "a=rtpmap:96 speex/16000\r\n",
         "PCMU/8000", 0, 8000, 0, 0},
        {"G.729 under a dynamic number", read_sdp("g729_dynamic_answer.sdp"), "G729/8000", 97, 8000,
         20, 2},
        {"baresip", read_sdp("baresip_offer.sdp"), "PCMU/8000", 0, 8000, 20, 20},
        {"video line skipped", read_sdp("video_audio_offer.sdp"), "PCMA/8000", 8, 8000, 30, 30},
        {"second audio line",
         "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 96\r\n"
         "a=rtpmap:96 opus/48000/2\r\nm=audio 4002 RTP/AVP 4\r\na=ptime:90\r\n",
         "G723/8000", 4, 8000, 90, 3},
        {"no common codec", read_sdp("no_common_codec_offer.sdp"), nullptr, 0, 0, 0, 0},
        {"fax only", read_sdp("t38_reoffer.sdp"), nullptr, 0, 0, 0, 0},
        {"absurd ptime is none",
         "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 8\r\n"
         "a=ptime:99999999\r\n",
         "PCMA/8000", 8, 8000, 0, 0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.what);
        sdp_message_ptr d = sdp_message_parse_ptr(c.sdp.c_str());
        ASSERT_TRUE(d);
        // Without this, the message of an earlier failing case would satisfy the check of a later
        // one.
        log.clear();
        media_codec_choice choice;
        if (!c.codec) {
            EXPECT_EQ(media_choose_codec(d.get(), &choice), -1);
            EXPECT_TRUE(logged("No match codec with MG"));
            EXPECT_EQ(choice.item, nullptr);
            continue;
        }
        ASSERT_EQ(media_choose_codec(d.get(), &choice), 0);
        EXPECT_STREQ(choice.item->codec->sdp_name, c.codec);
        EXPECT_EQ(choice.sdp_payload_type, c.sdp_pt);
        EXPECT_EQ(choice.clock_rate, c.clock);
        EXPECT_EQ(choice.ptime, c.ptime);
        EXPECT_EQ(choice.frames_per_packet, c.frames);
    }
}

// Only the remote description is set, so the record carries the remote endpoints 2 and 3 and
// leaves the local ones, 0 and 1, absent. The codec record is sent first, then a second one for
// telephone events.
TEST_F(media, answered_offer_configures_codec_remote_rtp_and_rfc2833) {
    cl.remote_sdp = load_sdp("baresip_offer.sdp").release();
    ASSERT_TRUE(cl.remote_sdp);
    count_attr_in_force();
    g_attr_calls = 0;
    ASSERT_EQ(phone_init_media(&ph, &cl, 0, 0), 0);
    EXPECT_EQ(g_attr_calls, 1);
    ASSERT_EQ(fake.infos.size(), 2u);
    const mg_channel_info &audio = fake.infos[0];
    EXPECT_EQ(audio.id, 1u);
    EXPECT_EQ(audio.second_word, 1u);
    EXPECT_EQ(audio.byte_value, 3);
    EXPECT_EQ(endpoint_text(audio.endpoint[0]), "none");
    EXPECT_EQ(endpoint_text(audio.endpoint[1]), "none");
    EXPECT_EQ(endpoint_text(audio.endpoint[2]), "192.0.2.20:10766");
    // The description gives one port, 10766, and the second remote endpoint is the port after it.
    EXPECT_EQ(endpoint_text(audio.endpoint[3]), "192.0.2.20:10767");
    ASSERT_TRUE(audio.format);
    mg_format want;
    want.name = "ulaw";
    want.payload_type = 0;
    want.value2 = 8000;
    // The third and fourth values are the frames per packet and the frame length in ms: a ptime of
    // 20 with 1 ms frames gives 20 and 1.
    want.param = {8, 0, 20, 1};
    EXPECT_EQ(*audio.format, want);
    EXPECT_EQ(fake.enables, (std::vector<int>{1}));

    const mg_channel_info &dtmf = fake.infos[1];
    EXPECT_EQ(dtmf.byte_value, 0);
    for (const auto &e : dtmf.endpoint)
        EXPECT_FALSE(e);
    mg_format rfc2833;
    rfc2833.name = "rfc2833";
    rfc2833.payload_type = 101;
    EXPECT_EQ(dtmf.format, rfc2833);
}

// With 1 and 1 as the last arguments, where the test above passes 0 and 0, the channel is still
// configured but no enable request follows.
TEST_F(media, this_side_answered_without_enable) {
    cl.remote_sdp = load_sdp("video_audio_offer.sdp").release();
    // The answer is built from the remote description, so that one has to be in the call first.
    cl.local_sdp = call_create_local_sdp(&cl, cl.remote_sdp).release();
    ASSERT_TRUE(cl.remote_sdp && cl.local_sdp);
    ASSERT_EQ(phone_init_media(&ph, &cl, 1, 1), 0);
    EXPECT_TRUE(fake.enables.empty());
    ASSERT_FALSE(fake.infos.empty());
    EXPECT_EQ(fake.infos[0].format->name, "alaw");
    EXPECT_EQ(fake.infos[0].format->param[2], 30); // ptime 30 of 1 ms frames
    EXPECT_EQ(endpoint_text(fake.infos[0].endpoint[2]), "192.0.2.30:7078");
}

// phone_set_channel_info sends all four endpoints, the local pair from this side's description and
// the remote pair from the other's, and leaves the enable state alone.
TEST_F(media, full_reconfiguration_uses_both_descriptions) {
    cl.local_sdp = line_create_sdp(&ln).release();
    cl.remote_sdp = load_sdp("g729_dynamic_answer.sdp").release();
    ASSERT_TRUE(cl.remote_sdp && cl.local_sdp);
    ASSERT_EQ(phone_set_channel_info(&ph, &cl), 0);
    ASSERT_EQ(fake.infos.size(), 1u); // no telephone-event in the answer
    const mg_channel_info &rec = fake.infos[0];
    EXPECT_EQ(endpoint_text(rec.endpoint[0]), "127.0.0.1:40000");
    EXPECT_EQ(endpoint_text(rec.endpoint[1]), "127.0.0.1:40001");
    EXPECT_EQ(endpoint_text(rec.endpoint[2]), "192.0.2.60:30000");
    EXPECT_EQ(endpoint_text(rec.endpoint[3]), "192.0.2.60:30001");
    EXPECT_EQ(rec.format->name, "g729");
    EXPECT_EQ(rec.format->payload_type, 18); // the map's number, not 97
    // A ptime of 20 with 10 ms frames gives 2 frames per packet, hence the 2 and 10 at the end.
    EXPECT_EQ(rec.format->param, (std::array<uint16_t, 4>{10, 0, 2, 10}));
    EXPECT_TRUE(fake.enables.empty());
}

// Payload type 3 is in the codec map but not among the names the fixture's device reports. The
// function fails on this first match and does not go on to type 0 behind it, so no half-filled
// record is sent.
TEST_F(media, codec_the_media_process_never_reported_configures_nothing) {
    cl.local_sdp = line_create_sdp(&ln).release();
    cl.remote_sdp = sdp_message_parse_ptr(
                        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
                        "m=audio 4000 RTP/AVP 3 0\r\n")
                        .release();
    ASSERT_TRUE(cl.remote_sdp);
    EXPECT_EQ(phone_set_channel_info(&ph, &cl), -1); // GSM comes first, unknown to the DSP
    EXPECT_TRUE(fake.infos.empty());
    // Choosing on this side's answer instead finds PCMU.
    EXPECT_EQ(phone_init_media(&ph, &cl, 0, 0), 0);
    EXPECT_EQ(fake.infos.at(0).format->name, "ulaw");
}

// The sources are tried in turn: a dotted address, the cache, one blocking lookup, and last the
// alias's proxy without its port. A proxy name is only sought in the cache, as the count stays 1
// for unknown.example.net. An empty name fails at once, even with a proxy.
TEST_F(media, connection_address_through_cache_lookup_and_proxy) {
    clear_resolver_tables();
    g_cache["media.example.net"] = "192.0.2.10";
    g_dns["slow.example.net"] = "192.0.2.11";
    g_cache["proxy.example.net"] = "192.0.2.12";
    test_resolver resolver(&ph);
    struct tc {
        const char *name;
        const char *proxy;
        int result;
        const char *expect;
        int lookups; // blocking lookups made
    } cases[] = {
        {"192.0.2.9", "", 0, "192.0.2.9", 0},
        {"media.example.net", "", 0, "192.0.2.10", 0},
        {"slow.example.net", "", 0, "192.0.2.11", 1},
        {"gone.example.net", "192.0.2.77:5060", 0, "192.0.2.77", 1},
        {"gone.example.net", "proxy.example.net", 0, "192.0.2.12", 1},
        {"gone.example.net", "", -1, nullptr, 1},
        {"gone.example.net", "unknown.example.net", -1, nullptr, 1},
        {"", "192.0.2.77", -1, nullptr, 0},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.proxy);
        g_instant_calls = 0;
        al.proxy = c.proxy;
        in_addr a{};
        EXPECT_EQ(sdp_c_addr_resolver(&ph, c.name, &a, &al), c.result);
        if (c.expect) {
            EXPECT_EQ(a.s_addr, addr(c.expect));
        }
        EXPECT_EQ(g_instant_calls, c.lookups);
    }
}

// A remote address that cannot be resolved stops both functions before any request, so the channel
// is neither configured nor enabled. The alias has an empty proxy and so offers no way out.
TEST_F(media, unresolved_remote_address_configures_no_rtp) {
    clear_resolver_tables();
    test_resolver resolver(&ph);
    cl.alias = &al;
    cl.local_sdp = line_create_sdp(&ln).release();
    cl.remote_sdp = sdp_message_parse_ptr(offer_from("gone.example.net").c_str()).release();
    ASSERT_TRUE(cl.remote_sdp && cl.local_sdp);
    EXPECT_EQ(phone_set_channel_info(&ph, &cl), -1);
    EXPECT_EQ(phone_init_media(&ph, &cl, 1, 0), -1);
    EXPECT_TRUE(fake.infos.empty());
    EXPECT_TRUE(fake.enables.empty());
    EXPECT_TRUE(logged("get server domain gone.example.net error!"));

    {
        std::lock_guard<std::mutex> hold(g_dns_lock);
        g_dns["gone.example.net"] = "192.0.2.13"; // it answers now
    }
    // The earlier failure is not remembered: the same call asks again and now gets the address.
    ASSERT_EQ(phone_set_channel_info(&ph, &cl), 0);
    EXPECT_EQ(endpoint_text(fake.infos.at(0).endpoint[2]), "192.0.2.13:5004");
}

// The four texts have, in turn, port 0, no connection address, a port above 65535 and no audio
// line. None of them has an image line either, so the T.38 function has nothing to configure.
TEST_F(media, descriptions_without_the_needed_line_or_port_fail) {
    cl.local_sdp = line_create_sdp(&ln).release();
    const char *remotes[] = {
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
        "m=audio 0 RTP/AVP 0\r\n",
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n",
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
        "m=audio 70000 RTP/AVP 0\r\n",
        "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
        "m=video 4000 RTP/AVP 31\r\n",
    };
    for (const char *text : remotes) {
        SCOPED_TRACE(text);
        // The previous description is freed before the pointer is overwritten; otherwise each
        // round would leak one.
        sdp_message_ptr(cl.remote_sdp).reset();
        cl.remote_sdp = sdp_message_parse_ptr(text).release();
        ASSERT_TRUE(cl.remote_sdp);
        EXPECT_EQ(phone_set_channel_info(&ph, &cl), -1);
        EXPECT_EQ(phone_set_t38_channel_info(&ph, &cl, 0), -1);
    }
    EXPECT_TRUE(fake.infos.empty());
}

TEST_F(media, t38_configuration_from_the_fax_offer) {
    ln.t38_enabled = 1;
    cl.t38_active = 1;
    cl.remote_sdp = load_sdp("t38_reoffer.sdp").release();
    cl.local_sdp = call_create_t38_sdp(&cl).release();
    ASSERT_TRUE(cl.remote_sdp && cl.local_sdp);
    ASSERT_EQ(phone_set_t38_channel_info(&ph, &cl, 1), 0);
    EXPECT_EQ(cl.t38_active, 0);
    ASSERT_EQ(fake.infos.size(), 1u);
    const mg_channel_info &rec = fake.infos[0];
    EXPECT_EQ(rec.byte_value, 3);
    EXPECT_EQ(endpoint_text(rec.endpoint[0]), "127.0.0.1:40000");
    EXPECT_EQ(endpoint_text(rec.endpoint[1]), "127.0.0.1:40001");
    EXPECT_EQ(endpoint_text(rec.endpoint[2]), "192.0.2.40:40000");
    EXPECT_EQ(endpoint_text(rec.endpoint[3]), "192.0.2.40:40001");
    mg_format want;
    want.name = "t38fax";
    want.payload_type = 0;
    want.value1 = 1;
    want.value2 = 1;
    // The first two values are the fax offer's buffer and datagram limits, as get_t38_fmt_from_sdp
    // reads them.
    want.param = {262, 176, 0, 0};
    EXPECT_EQ(rec.format, want);
    EXPECT_TRUE(fake.enables.empty());

    // Unlike the full configuration above, this call sends only the remote endpoints, and it
    // enables the channel afterwards.
    ASSERT_EQ(phone_init_t38_media(&ph, &cl, 0, 0), 0);
    ASSERT_EQ(fake.infos.size(), 2u);
    EXPECT_EQ(endpoint_text(fake.infos[1].endpoint[0]), "none");
    EXPECT_EQ(endpoint_text(fake.infos[1].endpoint[2]), "192.0.2.40:40000");
    EXPECT_EQ(fake.infos[1].format->value1, 0u);
    EXPECT_EQ(fake.enables, (std::vector<int>{1}));
}

// Values that do not fit stop at the top of their field: version 999 becomes 255 and buffer
// 4294967296 becomes 65535. Hexadecimal is read too, so 0x200 gives 512, and an attribute without
// a value gives 0. Version 7 belongs to the audio line and must not be picked up.
TEST_F(media, t38_attributes_are_read_without_case_and_bounded) {
    struct tc {
        const char *attrs;
        uint8_t version;
        std::array<uint16_t, 4> param;
    } cases[] = {
        {"a=T38FaxVersion:3\r\na=T38FaxMaxBuffer:0x200\r\na=T38FaxMaxDatagram:72\r\n"
         "a=T38FaxUdpEC:T38UDPFEC\r\n",
         3,
         {512, 72, 1, 0}},
        {"a=t38faxversion:0\r\na=t38faxudpec:t38UDPRedundancy\r\na=T38FaxFillBitRemoval\r\n",
         0,
         {0, 0, 0, 0}},
        {"a=T38FaxVersion:999\r\na=T38FaxMaxBuffer:4294967296\r\na=T38FaxMaxDatagram\r\n",
         255,
         {65535, 0, 0, 0}},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.attrs);
        std::string text = std::string("v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nt=0 0\r\n"
                                       "m=audio 4000 RTP/AVP 0\r\na=T38FaxVersion:7\r\n"
                                       "m=image 4002 udptl t38\r\n") +
                           c.attrs;
        sdp_message_ptr sdp = sdp_message_parse_ptr(text.c_str());
        ASSERT_TRUE(sdp);
        mg_format f;
        // The name is filled beforehand to show that the function resets the whole format and not
        // just the fields it finds.
        f.name = "left over";
        ASSERT_EQ(get_t38_fmt_from_sdp(sdp.get(), &f), 0);
        EXPECT_EQ(f.name, "");
        EXPECT_EQ(f.payload_type, c.version);
        EXPECT_EQ(f.param, c.param);
    }
}

// The call starts without a session, so the number 4 in the recorded attributes shows that the
// upcall runs after the new session is stored in the call.
TEST_F(media, cipher_attributes_reach_the_calls_session) {
    wire_upcalls([](upcall_ops &ops) { ops.set_session_attr = two_attrs; });
    fake.session = 4;
    cl.mg_session = -1;
    ASSERT_EQ(phone_open_media(&ph, &cl), 0);
    EXPECT_EQ(fake.attrs, (std::vector<std::string>{"4 crypt=VOS2000", "4 callReferenceValue=97"}));
}

TEST_F(media, open_records_the_server_address_and_sets_cipher_attributes) {
    ph.server_addr = endpoint("127.0.0.1", 5060);
    count_attr_in_force();
    g_attr_calls = 0;
    fake.session = 4;
    fake.channel.id = 1;
    cl.mg_session = -1;
    ASSERT_EQ(phone_open_media(&ph, &cl), 0);
    EXPECT_EQ(cl.mg_session, 4);
    EXPECT_EQ(cl.mg_channel, 1);
    EXPECT_EQ(g_attr_calls, 1);

    ASSERT_EQ(fake.opened.size(), 1u);
    const mg_channel_info &rec = fake.opened[0];
    EXPECT_EQ(rec.id, 1u);
    EXPECT_EQ(rec.second_word, 1u);
    EXPECT_EQ(rec.byte_value, 3);
    EXPECT_EQ(endpoint_text(rec.endpoint[3]), "127.0.0.1:5060");
    // No codec is given at opening; it follows later through set_channel_info.
    EXPECT_FALSE(rec.format);

    // Without the SIP server's address the endpoint stays absent.
    ph.server_addr = sockaddr_in{};
    ASSERT_EQ(call_open_media(&cl), 0);
    EXPECT_FALSE(fake.opened.at(1).endpoint[3]);
    EXPECT_EQ(g_attr_calls, 1); // call_open_media sets no cipher attributes

    ln.mgcli = nullptr;
    EXPECT_EQ(phone_open_media(&ph, &cl), -1);
    EXPECT_EQ(call_open_media(&cl), -1);
    EXPECT_EQ(fake.opened.size(), 2u);
}

// A conference is two requests, disable (0) and then the conference value 2. If the disable is
// refused the second is not sent, which leaves {0}; if the second is refused both are on record.
TEST_F(media, enable_disable_and_conference_values) {
    struct tc {
        const char *what;
        int (*op)(phone *, call *);
        int fail_value;
        int result;
        std::vector<int> values;
        const char *log_text;
    } cases[] = {
        {"enable", phone_enable_media, -1, 0, {1}, nullptr},
        {"disable", phone_disable_media, -1, 0, {0}, nullptr},
        {"conference", phone_enable_media_conf, -1, 0, {0, 2}, nullptr},
        {"conference, disable refused",
         phone_enable_media_conf,
         0,
         -1,
         {0},
         "disable media error!"},
        {"conference refused", phone_enable_media_conf, 2, -1, {0, 2}, "enable conference error!"},
        {"enable refused", phone_enable_media, 1, -1, {1}, nullptr},
    };
    for (const tc &c : cases) {
        SCOPED_TRACE(c.what);
        // The fake keeps adding to its list, so it is emptied for each case.
        fake.enables.clear();
        fake.fail_enable_value = c.fail_value;
        log.clear();
        EXPECT_EQ(c.op(&ph, &cl), c.result);
        EXPECT_EQ(fake.enables, c.values);
        if (c.log_text) {
            EXPECT_TRUE(logged(c.log_text));
        }
    }
    ln.mgcli = nullptr;
    fake.enables.clear();
    EXPECT_EQ(phone_enable_media(&ph, &cl), -1);
    EXPECT_EQ(phone_disable_media(&ph, &cl), -1);
    EXPECT_EQ(phone_enable_media_conf(&ph, &cl), -1);
    EXPECT_TRUE(fake.enables.empty());
}

// The first close passes session 0 and sets the call's number to -1. Later closes still reach the
// client, now with -1, and the fake accepts that because its open session is -1 as well.
TEST_F(media, closing_twice_asks_for_session_minus_one) {
    EXPECT_EQ(phone_close_channel(&ph, &cl), 0);
    EXPECT_EQ(fake.closed_channels, (std::vector<int>{1}));
    EXPECT_EQ(phone_close_media(&ph, &cl), 0);
    EXPECT_EQ(cl.mg_session, -1);
    EXPECT_EQ(phone_close_media(&ph, &cl), 0);
    EXPECT_EQ(call_close_media(&cl), 0);
    EXPECT_EQ(cl.mg_session, -1);
    EXPECT_EQ(fake.closed_sessions, (std::vector<int>{0, -1, -1}));
    EXPECT_TRUE(logged("phone close media"));

    // The functions find the client through the line above the call, so a call without a parent
    // fails, as does a null call.
    call orphan; // a call outside any line
    EXPECT_EQ(phone_close_media(&ph, &orphan), -1);
    EXPECT_EQ(call_close_media(&orphan), -1);
    EXPECT_EQ(phone_init_media(&ph, &orphan, 0, 0), -1);
    EXPECT_EQ(phone_close_media(&ph, nullptr), -1);
}

TEST_F(media, rfc2833_events_of_digits) {
    struct tc {
        char digit;
        int event; // -1: none
    } cases[] = {{'0', 0},  {'5', 5},  {'9', 9},  {'*', 10}, {'#', 11},
                 {'A', -1}, {'a', -1}, {' ', -1}, {'\0', -1}};
    for (const tc &c : cases) {
        SCOPED_TRACE(c.digit);
        rfc2833_event *e = rfc2833_create_event(c.digit);
        if (c.event < 0) {
            // A null result is the answer for a character without an event, and there is then
            // nothing to destroy.
            EXPECT_EQ(e, nullptr);
            continue;
        }
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->event, c.event);
        EXPECT_EQ(e->packet, 0);
        EXPECT_EQ(e->volume, 7);
        rfc2833_destroy(e);
    }
}

// The first byte is the event, the second the volume 7 with the top bit 0x80 set once the digit
// ends, and the last two the duration with the high byte first: 320 is 0x0140. The duration grows
// by 160, which is 20 ms at 8000 Hz, and the end packet comes three times unchanged.
TEST_F(media, rfc2833_payload_bytes_of_digit_five) {
    rfc2833_event *e = rfc2833_create_event('5');
    ASSERT_NE(e, nullptr);
    struct tc {
        int duration;
        std::array<uint8_t, 4> bytes;
    } packets[] = {
        {160, {0x05, 0x07, 0x00, 0xA0}}, {320, {0x05, 0x07, 0x01, 0x40}},
        {480, {0x05, 0x87, 0x01, 0xE0}}, {480, {0x05, 0x87, 0x01, 0xE0}},
        {480, {0x05, 0x87, 0x01, 0xE0}},
    };
    // The event itself counts its packets, so the calls must run in this order on the same object.
    for (size_t i = 0; i < std::size(packets); ++i) {
        SCOPED_TRACE(i);
        std::array<uint8_t, 4> buf{};
        int len = 0;
        EXPECT_EQ(rfc2833_fill_buffer(e, buf.data(), &len), packets[i].duration);
        EXPECT_EQ(len, 4);
        EXPECT_EQ(buf, packets[i].bytes);
    }
    // The pattern shows that the call after the last packet writes neither the buffer nor the
    // length.
    std::array<uint8_t, 4> buf{0xAA, 0xAA, 0xAA, 0xAA};
    int len = 0;
    EXPECT_EQ(rfc2833_fill_buffer(e, buf.data(), &len), -1);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(buf, (std::array<uint8_t, 4>{0xAA, 0xAA, 0xAA, 0xAA}));
    rfc2833_destroy(e);
}
