// A line with one call whose channel is open in a stand-in media client:
// the client operations record what they are asked and keep the channel's
// local RTP address as a media process would.
#pragma once

#include <arpa/inet.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../common/wiring.h"
#include "media/media.h"
#include "media/mgcli.h"
#include "media/sdp.h"
#include "model/alias.h"
#include "model/call.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "sipstack/rfc3264.h"

#include "../../common/log_capture.h"

namespace media_test {

// Binary mode keeps the CRLF line ends of a description as they are in the file. A name that
// cannot be opened gives an empty text and no error, so a wrong name only shows in the caller's
// own checks.
inline std::string read_sdp(const char *name) {
    std::ifstream in(std::string(FXSIPD_TEST_DATA) + "/sdp/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The result owns the parsed description. A test that stores it in the call's raw pointers hands
// it over with release(), and the fixture's TearDown frees it there.
inline sdp_message_ptr load_sdp(const char *name) {
    return sdp_message_parse_ptr(read_sdp(name).c_str());
}

// The port is given in host byte order and stored in network order, as the socket structures need
// it.
inline sockaddr_in endpoint(const char *addr, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_aton(addr, &sa.sin_addr);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    return sa;
}

inline std::string endpoint_text(const std::optional<sockaddr_in> &sa) {
    if (!sa) return "none";
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(sa->sin_port));
}

// What the stand-in media client was asked.
struct fake_mg {
    mgcli cli;
    mg_channel_info channel;             // the open channel's kept record
    int session = 0;                     // the number create_session gives
    int open_session = -1;               // -1 until created
    std::vector<mg_channel_info> opened; // open requests
    std::vector<mg_channel_info> infos;  // set_channel_info requests
    std::vector<int> enables;            // set_channel_enable values
    std::vector<int> closed_sessions;    // close_session arguments
    std::vector<int> closed_channels;    // close_channel arguments
    // This is checked before the record is kept, so a refused record does not appear in infos;
    // open_channel, in contrast, records a request that it then refuses.
    int fail_info = 0;                   // set_channel_info fails
    // The default -1 equals none of the values the tests send (0, 1 and 2), so nothing is refused
    // unless a test asks for it.
    int fail_enable_value = -1;          // this enable value fails
    int fail_open = 0;                   // open_channel fails
    int no_channel_info = 0;             // get_channel_info finds nothing
    std::vector<mg_event> events;        // send_event requests
    std::vector<std::string> attrs;      // set_session_attr: "session name=value"
};

// The operations are lambdas without captures, which turn into plain function pointers, so they
// find their state through this pointer. SetUp sets it and TearDown clears it; an operation called
// outside that span would dereference null.
inline fake_mg *g_fake = nullptr;

inline const mgcli_ops fake_ops = {
    .release = [](mgcli *) { return 0; },
    .getopt = [](mgcli *, int, void *) { return -1; },
    .setopt = [](mgcli *, int, const void *) { return -1; },
    .query = [](mgcli *) { return 0; },
    .getinfo = [](mgcli *) -> mg_info * { return nullptr; },
    .create_session =
        [](mgcli *, int) {
            g_fake->open_session = g_fake->session;
            return g_fake->session;
        },
    .close_session =
        [](mgcli *, int s) {
            // The number is recorded before the check, so refused ones show too. After a close
            // open_session is -1, so a further close of session -1 matches it and returns 0.
            g_fake->closed_sessions.push_back(s);
            if (s != g_fake->open_session) return -1;
            g_fake->open_session = -1;
            return 0;
        },
    .get_session_info = [](mgcli *, int) -> mg_session_info * { return nullptr; },
    .open_channel =
        [](mgcli *, int s, const mg_channel_info *rec, int) {
            g_fake->opened.push_back(*rec);
            if (g_fake->fail_open) return -1;
            // The number returned is the id of the kept channel, not the id in the request, so a
            // test that wants another channel number sets fake.channel.id.
            return s == g_fake->open_session ? static_cast<int>(g_fake->channel.id) : -1;
        },
    .close_channel =
        [](mgcli *, int, int ch) {
            g_fake->closed_channels.push_back(ch);
            return 0;
        },
    .get_channel_info = [](mgcli *, int s, int ch) -> mg_channel_info * {
        if (g_fake->no_channel_info || s != g_fake->open_session ||
            ch != static_cast<int>(g_fake->channel.id))
            return nullptr;
        // The caller gets a pointer into the fake itself: it must not free it, and sees later
        // changes of fake.channel through it.
        return &g_fake->channel;
    },
    .set_channel_info =
        [](mgcli *, int, int, const mg_channel_info *rec) {
            if (g_fake->fail_info) return -1;
            g_fake->infos.push_back(*rec);
            return 0;
        },
    .set_channel_enable =
        [](mgcli *, int, int, int value) {
            g_fake->enables.push_back(value);
            return value == g_fake->fail_enable_value ? -1 : 0;
        },
    .send_event =
        [](mgcli *, const mg_event *event) {
            g_fake->events.push_back(*event);
            return 0;
        },
    .set_session_attr =
        [](mgcli *, int s, std::string_view name, std::string_view value) {
            g_fake->attrs.push_back(std::to_string(s) + " " + std::string(name) + "=" +
                                    std::string(value));
            return 0;
        },
};

// The media process reports g729, ulaw and alaw (in that order); RFC 2833
// events are on with payload type 101; the call's channel is open with the
// local RTP address 127.0.0.1:40000.
struct media_fixture : ::testing::Test {
    phone ph;
    group grp;
    line ln;
    call cl;
    alias al;
    mg_info info;
    fake_mg fake;
    std::vector<std::string> &log = fxtest::log_lines(); // captured while the fixture runs

    void SetUp() override {
        settings_reset();
        gi_outband_dtmf_type = 1;
        // The codec map is global, so names and offers left by an earlier test would change the
        // codecs found here. It has to be emptied before line_media_init runs below.
        for (mg_item &item : mg_map) {
            item.reported_name.clear();
            item.offered = 0;
        }
        obj_header_set(ph.hdr, "phone", nullptr, OBJ_MAGIC_INIT, nullptr);
        obj_header_set(grp.hdr, "group", &ph, OBJ_MAGIC_INIT, nullptr);
        obj_header_set(ln.hdr, "line", &grp, OBJ_MAGIC_INIT, nullptr);
        obj_header_set(cl.hdr, "call", &ln, OBJ_MAGIC_INIT, nullptr);
        obj_header_set(al.hdr, "alias", &grp, OBJ_MAGIC_INIT, nullptr);
        ASSERT_EQ(osip_rfc3264_init(&ln.sdp_negotiation), 0);
        mg_device dev;
        dev.kind = "audio";
        dev.name = "dsp";
        for (const char *name : {"g729", "ulaw", "alaw"}) {
            mg_format f;
            f.name = name;
            dev.formats.push_back(f);
        }
        info.devices.push_back(dev);
        // line_media_init is given only the line, so the description of the media process must
        // hang on it before that call.
        ln.mg_info = &info;
        ASSERT_EQ(line_media_init(&ln), 0);

        g_fake = &fake;
        fake.cli.ops = &fake_ops;
        fake.channel.id = 1;
        fake.channel.endpoint[0] = endpoint("127.0.0.1", 40000);
        // This puts the fake in the state create_session would leave, so a test can configure the
        // call's channel at once without opening anything.
        fake.open_session = fake.session;
        ln.mgcli = &fake.cli;
        ln.current_call = &cl;
        cl.mg_session = fake.session;
        cl.mg_channel = 1;
        log.clear();
        log_set_sink(fxtest::record_log);
    }

    void TearDown() override {
        log_set_sink(nullptr);
        g_fake = nullptr;
        ln.current_call = nullptr;
        // The client is a member of the fixture and not one made by create_mgcli, so it is only
        // unhooked here, never released.
        ln.mgcli = nullptr;
        ln.mg_info = nullptr;
        osip_rfc3264_free(ln.sdp_negotiation);
        ln.sdp_negotiation = nullptr;
        osip_rfc3264_free(al.sdp_negotiation);
        al.sdp_negotiation = nullptr;
        // The temporary smart pointers take over the raw pointers and free the descriptions. A
        // pointer that is still null is fine, as a test may set only one of the two.
        sdp_message_ptr(cl.remote_sdp).reset();
        sdp_message_ptr(cl.local_sdp).reset();
        cl.remote_sdp = cl.local_sdp = nullptr;
        // A test's resolver is a local object that is already destroyed when TearDown runs, so the
        // pointer to it must not stay in the loop context.
        ph.loop = loop_context{};
        app_wire();
        settings_reset();
    }

    bool logged(std::string_view text) const { return fxtest::logged(text); }
};

// Payload numbers of a media line.
inline std::vector<std::string> payloads(sdp_message_t *sdp, int pos) {
    std::vector<std::string> out;
    // The library returns null past the last payload, which ends the loop; "RTP/AVP 96 0" gives
    // "96" and "0" in the order of the line.
    for (int i = 0; char *p = sdp_message_m_payload_get(sdp, pos, i); ++i)
        out.emplace_back(p);
    return out;
}

// "field:value" of every attribute of a media line.
inline std::vector<std::string> attributes(sdp_message_t *sdp, int pos) {
    std::vector<std::string> out;
    for (int i = 0; char *f = sdp_message_a_att_field_get(sdp, pos, i); ++i) {
        // An attribute without a value, such as a=sendrecv, has a null value and is listed by its
        // bare name.
        char *v = sdp_message_a_att_value_get(sdp, pos, i);
        out.push_back(v ? std::string(f) + ":" + v : std::string(f));
    }
    return out;
}

inline std::string to_text(sdp_message_t *sdp) {
    osip_text_ptr t = sdp_message_to_str_ptr(sdp);
    return t ? std::string(t.get()) : std::string();
}

} // namespace media_test
