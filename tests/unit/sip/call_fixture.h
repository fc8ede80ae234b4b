// The calls tests' world: a phone with a real SIP stack and the real
// transport on a loopback UDP socket, a peer socket that receives what the
// daemon sends and whose answers the test writes, one group with a
// registered account (number 1001, its proxy the peer) and one line, the
// line events recorded (and optionally acted on, as the line handlers
// would), and the log captured.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../media/media_fixture.h"
#include "../model/model_fixture.h"
#include "model/events.h"
#include "net/phone_addr.h"
#include "net/transport.h"
#include "runtime/ksock.h"
#include "runtime/strf.h"
#include "sip/actions.h"
#include "sip/callback.h"
#include "sip/invite_answers.h"

namespace calltest {

using namespace modeltest;

inline phone *g_phone = nullptr;
inline klist g_sockets;

struct posted {
    line *l;
    int event;
};
inline std::vector<posted> g_events;
// What the line's handler does with an event (the real handlers live above).
inline void (*g_reaction)(line *l, int event) = nullptr;

inline int record_event(line *l, int event) {
    g_events.push_back({l, event});
    if (g_reaction) g_reaction(l, event);
    return 0;
}

// The answer handlers of an outgoing call acknowledge the answer.
inline void ack_answers(line *l, int event) {
    if ((event == LNE_REMOTE_ANSWER || event == LNE_HELD) && l->current_call)
        (void)phone_ack(g_phone, l->current_call);
}

inline int udp_loopback(int *port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// A peer's description with the connection address at session and/or
// media level.
inline std::string sdp_with(const std::string &session_c, const std::string &media_c) {
    std::string s = "v=0\r\no=- 2 2 IN IP4 127.0.0.2\r\ns=-\r\n";
    if (!session_c.empty()) s += "c=IN IP4 " + session_c + "\r\n";
    s += "t=0 0\r\nm=audio 5000 RTP/AVP 0\r\n";
    if (!media_c.empty()) s += "c=IN IP4 " + media_c + "\r\n";
    return s + "a=rtpmap:0 PCMU/8000\r\n";
}

inline const char *to_tag_of(osip_message_t *m) {
    osip_generic_param_t *tag = nullptr;
    if (!m->to || osip_to_get_tag(m->to, &tag) != 0 || !tag) return "";
    return tag->gvalue;
}
inline const char *from_tag_of(osip_message_t *m) {
    osip_generic_param_t *tag = nullptr;
    if (!m->from || osip_from_get_tag(m->from, &tag) != 0 || !tag) return "";
    return tag->gvalue;
}
inline std::string uri_text(const osip_uri_t *u) {
    char *s = nullptr;
    if (!u || osip_uri_to_str(u, &s) != 0) return {};
    osip_text_ptr owned(s);
    return s;
}
inline std::string body_of(osip_message_t *m) {
    osip_body_t *b = nullptr;
    if (osip_message_get_body(m, 0, &b) < 0 || !b || !b->body) return {};
    return std::string(b->body, b->length);
}
inline std::string content_type_of(osip_message_t *m) {
    char *s = nullptr;
    if (!m->content_type || osip_content_type_to_str(m->content_type, &s) != 0) return {};
    osip_text_ptr owned(s);
    return s;
}

class call_wire : public model_fixture {
  protected:
    // The texts to the UI and the line events are recorded.
    static void recorders(upcall_ops &ops) {
        ops.line_ui_send = record_ui;
        ops.line_change_state = record_event;
    }
    int sip_fd = -1, peer_fd = -1;
    int sip_port = 0, peer_port = 0;
    group *g = nullptr;
    alias *a = nullptr;
    contact *ct = nullptr;
    line *l = nullptr;
    media_test::fake_mg fake; // the line's media client once attach_media() ran
    mg_info info;
    std::vector<std::string> raw; // the datagrams of the last wire(), as sent

    void SetUp() override {
        model_fixture::SetUp();
        g_phone = &p;
        g_events.clear();
        g_reaction = nullptr;
        wire_upcalls(recorders);
        ASSERT_EQ(ksock_init_registry(&g_sockets), 0);
        p.loop.sockets = &g_sockets;
        sip_fd = udp_loopback(&sip_port);
        peer_fd = udp_loopback(&peer_port);
        ASSERT_GE(sip_fd, 0);
        ASSERT_GE(peer_fd, 0);
        p.sip_socket = sip_fd;
        p.contact_host = strf("127.0.0.1:%d", sip_port);
        ASSERT_EQ(
            ksock_register(&g_sockets, sip_fd, transport_send, transport_recv, transport_error, &p),
            0);
        ASSERT_EQ(phone_set_callback(&p), 0);

        g = add_group();
        a = add_alias(g, 2, "1001");
        a->reg_state = 1;
        a->proxy = strf("127.0.0.1:%d", peer_port);
        a->domain = "127.0.0.1";
        ct = a->primary_contact;
        ct->login = "1001";
        ct->password = secret("pw");
        l = add_line(g, 1, LS_DIALING);
        l->call_alias = a;
    }
    void TearDown() override {
        if (HasFailure()) {
            // The daemon's side of a failed exchange, for the reader.
            const auto &lines = log_lines();
            for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
                std::fprintf(stderr, "%s\n", lines[i].c_str());
        }
        if (l) {
            l->mgcli = nullptr;
            l->mg_info = nullptr;
            osip_rfc3264_free(l->sdp_negotiation);
            l->sdp_negotiation = nullptr;
        }
        media_test::g_fake = nullptr;
        model_fixture::TearDown(); // the phone and what its stack still holds
        klist_destroy(&g_sockets);
        close(sip_fd);
        close(peer_fd);
        g_reaction = nullptr;
        g_phone = nullptr;
    }

    // Connects the line to a stand-in media client: the media process
    // reports g729, ulaw and alaw, and opens channels on 127.0.0.1:40000.
    void attach_media() {
        for (mg_item &item : mg_map) {
            item.reported_name.clear();
            item.offered = 0;
        }
        if (!l->sdp_negotiation) {
            ASSERT_EQ(osip_rfc3264_init(&l->sdp_negotiation), 0);
        }
        mg_device dev;
        dev.kind = "audio";
        dev.name = "dsp";
        for (const char *name : {"g729", "ulaw", "alaw"}) {
            mg_format f;
            f.name = name;
            dev.formats.push_back(f);
        }
        info.devices = {dev};
        l->mg_info = &info;
        ASSERT_EQ(line_media_init(l), 0);
        media_test::g_fake = &fake;
        fake.cli.ops = &media_test::fake_ops;
        fake.channel.id = 1;
        fake.channel.endpoint[0] = media_test::endpoint("127.0.0.1", 40000);
        l->mgcli = &fake.cli;
    }

    std::string peer_uri(const std::string &user = "2002") const {
        return strf("sip:%s@127.0.0.1:%d", user.c_str(), peer_port);
    }
    std::string headers(const std::string &call_id, const std::string &to_tag, int cseq,
                        const std::string &method = "INVITE") const {
        std::string h = strf("Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bK%s-%d\r\n", sip_port,
                             call_id.c_str(), cseq);
        h += "From: <sip:1001@127.0.0.1>;tag=ft-" + call_id + "\r\n";
        h += "To: <" + peer_uri() + ">" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
        h += "Call-ID: " + call_id + "\r\n" + strf("CSeq: %d %s\r\n", cseq, method.c_str());
        return h;
    }
    std::string response(int status, const std::string &call_id, const std::string &to_tag,
                         const std::string &extra = "", const std::string &content_type = "",
                         const std::string &body = "", int cseq = 20) const {
        std::string text = strf("SIP/2.0 %d Answer\r\n", status) + headers(call_id, to_tag, cseq);
        if (extra.find("Contact:") == std::string::npos)
            text += "Contact: <" + peer_uri() + ">\r\n";
        text += extra;
        if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
        text += strf("Content-Length: %zu\r\n\r\n", body.size()) + body;
        return text;
    }
    // The peer's answer to a request it received: the request's Via, From,
    // To (with to_tag), Call-ID and CSeq.
    std::string answer_to(osip_message_t *request, int status, const std::string &to_tag,
                          const std::string &extra = "", const std::string &content_type = "",
                          const std::string &body = "") const {
        std::string text = strf("SIP/2.0 %d Answer\r\n", status);
        osip_via_t *via = nullptr;
        for (int pos = 0; osip_message_get_via(request, pos, &via) >= 0 && via; ++pos) {
            char *s = nullptr;
            if (osip_via_to_str(via, &s) != 0) continue;
            osip_text_ptr owned(s);
            text += std::string("Via: ") + s + "\r\n";
        }
        char *from = nullptr, *to = nullptr;
        if (osip_from_to_str(request->from, &from) == 0) {
            osip_text_ptr owned(from);
            text += std::string("From: ") + from + "\r\n";
        }
        if (osip_to_to_str(request->to, &to) == 0) {
            osip_text_ptr owned(to);
            text += std::string("To: ") + to + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
        }
        text += std::string("Call-ID: ") + request->call_id->number +
                (request->call_id->host ? std::string("@") + request->call_id->host : "") + "\r\n";
        text += strf("CSeq: %s %s\r\n", request->cseq->number, request->cseq->method);
        if (extra.find("Contact:") == std::string::npos)
            text += "Contact: <" + peer_uri() + ">\r\n";
        text += extra;
        if (!content_type.empty()) text += "Content-Type: " + content_type + "\r\n";
        text += strf("Content-Length: %zu\r\n\r\n", body.size()) + body;
        return text;
    }
    // The answer arrives on the transaction, as the receive path hands it over.
    void answer(osip_transaction_t *tr, const std::string &text) {
        osip_event_t *evt = osip_parse(text.data(), static_cast<int>(text.size()));
        ASSERT_NE(evt, nullptr);
        osip_transaction_add_event(tr, evt);
        run_stack();
    }
    // The answer arrives at the stack, which finds its transaction.
    void deliver(const std::string &text) {
        osip_event_t *evt = osip_parse(text.data(), static_cast<int>(text.size()));
        ASSERT_NE(evt, nullptr);
        if (osip_find_transaction_and_add_event(p.osip, evt) != 0) {
            osip_event_ptr dropped(evt); // no transaction for it
        }
        run_stack();
    }
    // The transaction machines, so that what was started goes out.
    void run_stack() {
        osip_ict_execute(p.osip);
        osip_nict_execute(p.osip); // requests started by the handlers go out too
        osip_ict_execute(p.osip);
    }
    // Every datagram the daemon sent to the peer so far, in order.
    std::vector<osip_message_ptr> wire() {
        run_stack();
        std::vector<osip_message_ptr> got;
        raw.clear();
        for (int pass = 0; pass < 100; ++pass) {
            ksock *s = ksock_find(&g_sockets, sip_fd);
            if (!s || s->send_queue.count == 0) break;
            ksock_run(&g_sockets, 1000);
        }
        char buf[65536];
        for (int n = 0; n < 100; ++n) {
            pollfd pfd{peer_fd, POLLIN, 0};
            if (poll(&pfd, 1, 0) <= 0) break;
            ssize_t len = recv(peer_fd, buf, sizeof buf, 0);
            if (len <= 0) break;
            raw.emplace_back(buf, static_cast<size_t>(len));
            got.push_back(osip_message_parse_ptr(buf, static_cast<size_t>(len)));
        }
        return got;
    }
    static std::string methods(const std::vector<osip_message_ptr> &msgs) {
        std::string s;
        for (const auto &m : msgs) {
            if (!s.empty()) s += ",";
            if (!m)
                s += "?";
            else if (MSG_IS_REQUEST(m.get()))
                s += m->sip_method;
            else
                s += std::to_string(m->status_code);
        }
        return s;
    }
    static std::vector<int> events() {
        std::vector<int> v;
        for (const posted &e : g_events)
            v.push_back(e.event);
        return v;
    }
};

} // namespace calltest
