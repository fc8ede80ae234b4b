// The registration tests' world: a phone with a real SIP stack whose
// requests leave over loopback UDP to a registrar (a stand-in socket the
// test answers, or a real one), a group whose lines have real UI links, the
// program timers on a clock the test moves, and the line events and log
// lines recorded.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "../../common/wiring.h"
#include "app/startup.h"
#include "model/alias.h"
#include "model/contact.h"
#include "model/events.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "net/transport.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "runtime/unique_fd.h"
#include "sip/callback.h"
#include "sip/register.h"
#include "sip/responses.h"
#include "sipstack/timers.h"
#include "ui/uitrans.h"

#include "../../common/log_capture.h"

namespace regtest {

// --- Recorders shared with the hooks ---------------------------------------

struct posted {
    line *l;
    int event;
};
inline std::vector<posted> g_events;
inline std::vector<std::string> &g_log = fxtest::log_lines();
inline ktimer *g_timers = nullptr;
inline timeval g_now{1000, 0};
inline int g_daemon_fd = -1;
inline sockaddr_in g_registrar{};
inline std::vector<timeval> g_clock_set;

inline int record_event(line *l, int event) {
    g_events.push_back({l, event});
    return 0;
}
using fxtest::record_log;
inline void fake_clock(timeval *now) {
    *now = g_now;
}
inline int record_clock(const timeval *tv) {
    g_clock_set.push_back(*tv);
    return 0;
}

inline unique_fd udp_socket(sockaddr_in *bound) {
    unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return unique_fd();
    *bound = a;
    return fd;
}

inline bool recv_text(int fd, std::string &out, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    static char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

inline std::string header_value(osip_message_t *m, const char *name) {
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(m, name, 0, &h) < 0 || !h || !h->hvalue) return {};
    return h->hvalue;
}

inline std::string contact_text(osip_message_t *m) {
    osip_contact_t *ct = nullptr;
    if (osip_message_get_contact(m, 0, &ct) < 0 || !ct) return {};
    char *s = nullptr;
    if (osip_contact_to_str(ct, &s) != 0) return {};
    osip_text_ptr owned(s);
    return s;
}

// One request as the stand-in registrar received it.
struct request {
    osip_message_ptr msg;
    std::string text;
    std::string method() const { return msg && msg->sip_method ? msg->sip_method : ""; }
    std::string user() const {
        return msg && msg->from && msg->from->url && msg->from->url->username
                   ? msg->from->url->username
                   : "";
    }
    std::string ruri() const {
        char *s = nullptr;
        if (!msg || osip_uri_to_str(msg->req_uri, &s) != 0) return {};
        osip_text_ptr owned(s);
        return s;
    }
    bool has_authorization() const {
        osip_authorization_t *a = nullptr;
        return msg && osip_message_get_authorization(msg.get(), 0, &a) >= 0 && a;
    }
};

// --- The fixture -----------------------------------------------------------

struct fake_app {
    obj_header hdr;
};

class registration : public ::testing::Test {
  protected:
    fake_app app{};
    phone p{};
    ktimer timers{};
    group *g = nullptr;
    std::vector<line *> lines;
    std::vector<unique_fd> ui_peers;
    std::string dir;
    unique_fd daemon_fd, registrar_fd;
    sockaddr_in daemon_addr{};

    void SetUp() override {
        settings_reset();
        app_wire();
        osip_timers_reset();
        g_events.clear();
        g_log.clear();
        g_clock_set.clear();
        g_now = {1000, 0};
        log_set_sink(record_log);
        ktimer_set_clock(fake_clock);
        ASSERT_EQ(ktimer_init(&timers), 0);
        g_timers = &timers;
        wire_upcalls([](upcall_ops &ops) {
            ops.set_clock = record_clock;
            ops.line_change_state = record_event;
        });
        ASSERT_EQ(ksock_init_registry(&sip_sockets), 0);

        daemon_fd = udp_socket(&daemon_addr);
        registrar_fd = udp_socket(&g_registrar);
        ASSERT_TRUE(daemon_fd && registrar_fd);
        g_daemon_fd = daemon_fd.get();

        char tmpl[] = "/tmp/reg-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;

        obj_header_set(app.hdr, "app", nullptr, OBJ_MAGIC_INIT, nullptr);
        ASSERT_EQ(phone_init(&p, &app), 0);
        // The transport sends on the daemon's socket; what arrives there the
        // test hands to the stack itself (deliver, pump_until).
        p.sip_socket = daemon_fd.get();
        ASSERT_EQ(ksock_register(&sip_sockets, p.sip_socket, transport_send, nullptr, nullptr, &p),
                  0);
        p.loop = loop_context{&sip_sockets, &timers, nullptr};
        p.contact_host = "127.0.0.1:" + std::to_string(ntohs(daemon_addr.sin_port));
        g = group_create(&p);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(klist_push_back(&p.groups, g), 0);
    }

    void TearDown() override {
        if (HasFailure()) {
            // The daemon's side of a failed exchange, for the reader.
            const size_t from = g_log.size() > 40 ? g_log.size() - 40 : 0;
            for (size_t i = from; i < g_log.size(); ++i)
                std::fprintf(stderr, "%s\n", g_log[i].c_str());
        }
        phone_destroy(&p);
        klist_destroy(&sip_sockets);
        for (size_t i = 0; i < ui_peers.size(); ++i) {
            (void)unlink((dir + "/ui" + std::to_string(i)).c_str());
            (void)unlink((dir + "/cli" + std::to_string(i)).c_str());
        }
        for (int fd : ui_fds)
            close(fd);
        ui_fds.clear();
        ui_peers.clear();
        lines.clear();
        (void)rmdir(dir.c_str());
        ktimer_destroy(&timers);
        g_timers = nullptr;
        ktimer_set_clock(nullptr);
        log_set_sink(nullptr);
        app_wire();
        osip_timers_reset();
        settings_reset();
    }

    std::vector<int> ui_fds;
    klist sip_sockets{}; // the loop registry: the daemon's SIP socket (for sending), the UI links

    // A line of the group with a real UI link to a stand-in UI socket.
    line *add_line() {
        line *l = line_create(g);
        EXPECT_NE(l, nullptr);
        const size_t i = lines.size();
        l->id = static_cast<int>(i) + 1;
        l->ui_address = dir + "/ui" + std::to_string(i);
        l->ui_bind_path = dir + "/cli" + std::to_string(i);
        unique_fd peer(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", l->ui_address.c_str());
        EXPECT_EQ(bind(peer.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(klist_push_back(&g->lines, l), 0);
        EXPECT_EQ(line_connect_ui(l), 0); // in the loop registry, sip_sockets
        ui_fds.push_back(l->ui_socket);
        std::string greeting;
        if (gi_old_ui != 1) {
            EXPECT_TRUE(recv_text(peer.get(), greeting, 5000));
        }
        ui_peers.push_back(std::move(peer));
        lines.push_back(l);
        return l;
    }

    alias *add_alias(int id, std::initializer_list<const char *> numbers, int expires = 300) {
        alias *a = alias_create(g);
        a->id = id;
        a->server = "127.0.0.1:" + std::to_string(ntohs(g_registrar.sin_port));
        a->domain = "127.0.0.1";
        a->expires = expires;
        a->current_expires = expires;
        for (const char *n : numbers) {
            contact *c = contact_create(a);
            c->dial_digits = n;
            c->login = n;
            c->password = secret("pw");
            c->index = a->contacts.count;
            EXPECT_EQ(klist_push_back(&a->contacts, c), 0);
            if (!a->primary_contact) a->primary_contact = c;
        }
        EXPECT_EQ(klist_push_back(&g->aliases, a), 0);
        return a;
    }

    contact *contact_at(alias *a, int index) { return alias_get_contact_by_id(a, &index); }

    // One turn of the daemon's loop: stack machines, one finished
    // transaction, stack timers, program timers.
    void turn() {
        osip_ict_execute(p.osip);
        osip_ist_execute(p.osip);
        osip_nict_execute(p.osip);
        osip_nist_execute(p.osip);
        (void)phone_trans_remove(&p);
        osip_timers_nict_execute(p.osip);
        (void)ktimer_run(&timers);
        osip_nict_execute(p.osip);
        flush();
    }
    // Sends what the transport queued on the daemon's socket.
    void flush() {
        for (int pass = 0; pass < 100; ++pass) {
            ksock *s = ksock_find(&sip_sockets, p.sip_socket);
            if (!s || s->send_queue.count == 0) break;
            (void)ksock_run(&sip_sockets, 0);
        }
    }
    // A few turns; the program clock moves on by a microsecond so that
    // timers armed at 0 ms become due.
    void settle() {
        g_now.tv_usec += 1;
        correct_timeval(&g_now);
        for (int i = 0; i < 20; ++i)
            turn();
    }

    // Moves the program clock on and runs what became due.
    void advance(int ms) {
        g_now.tv_sec += ms / 1000;
        g_now.tv_usec += (ms % 1000) * 1000;
        correct_timeval(&g_now);
        g_now.tv_usec += 1; // strictly later than the expiry
        correct_timeval(&g_now);
        settle();
    }

    // The next request at the registrar, or an empty one after a timeout.
    request next_request(int timeout_ms = 3000) {
        request r;
        settle();
        if (!recv_text(registrar_fd.get(), r.text, timeout_ms)) return r;
        r.msg = osip_message_parse_ptr(r.text.data(), r.text.size());
        return r;
    }
    bool no_request(int timeout_ms = 200) {
        settle();
        std::string text;
        return !recv_text(registrar_fd.get(), text, timeout_ms);
    }

    // The registrar answers a request; extra header lines end in CRLF.
    // from replaces the request's From when given.
    void answer(const request &r, int status, const std::string &extra = "",
                const std::string &reason = "Answer", const std::string &from_override = "") {
        ASSERT_TRUE(r.msg);
        std::string text = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
        osip_via_t *via = nullptr;
        for (int pos = 0; osip_message_get_via(r.msg.get(), pos, &via) >= 0 && via; ++pos) {
            char *s = nullptr;
            ASSERT_EQ(osip_via_to_str(via, &s), 0);
            osip_text_ptr owned(s);
            text += std::string("Via: ") + s + "\r\n";
        }
        char *from = nullptr, *to = nullptr, *cid = nullptr;
        ASSERT_EQ(osip_from_to_str(r.msg->from, &from), 0);
        osip_text_ptr f(from);
        ASSERT_EQ(osip_to_to_str(r.msg->to, &to), 0);
        osip_text_ptr t(to);
        ASSERT_EQ(osip_call_id_to_str(r.msg->call_id, &cid), 0);
        osip_text_ptr c(cid);
        text += "From: " + (from_override.empty() ? std::string(from) : from_override) + "\r\n";
        text += std::string("To: ") + to + ";tag=reg77\r\n";
        text += std::string("Call-ID: ") + cid + "\r\n";
        text += "CSeq: " + std::string(r.msg->cseq->number) + " " + r.msg->cseq->method + "\r\n";
        text += extra;
        // A registrar's 200 lists the bindings the REGISTER made; a test
        // that gives Contacts of its own lists what it wants.
        if (status == 200 && std::string(r.msg->cseq->method) == "REGISTER" &&
            extra.find("Contact:") == std::string::npos) {
            osip_contact_t *ct = nullptr;
            for (int pos = 0; osip_message_get_contact(r.msg.get(), pos, &ct) >= 0 && ct; ++pos) {
                char *s = nullptr;
                if (!ct->url || osip_contact_to_str(ct, &s) != 0 || !s) continue;
                osip_text_ptr owned(s);
                text += std::string("Contact: ") + s + "\r\n";
            }
        }
        text += "Content-Length: 0\r\n\r\n";
        deliver(text);
    }

    // A datagram from the registrar reaches the daemon's stack as the
    // transport hands it over.
    void deliver(const std::string &wire) {
        ASSERT_EQ(sendto(registrar_fd.get(), wire.data(), wire.size(), 0,
                         reinterpret_cast<const sockaddr *>(&daemon_addr), sizeof daemon_addr),
                  static_cast<ssize_t>(wire.size()));
        std::string got;
        ASSERT_TRUE(recv_text(daemon_fd.get(), got, 5000));
        feed(got);
        settle();
    }
    void feed(const std::string &got) {
        osip_event_t *ev = osip_parse(got.data(), got.size());
        ASSERT_NE(ev, nullptr);
        if (osip_find_transaction_and_add_event(p.osip, ev) != 0) {
            osip_event_ptr dropped(ev); // no transaction for it any more
        }
    }

    // With a real registrar: hands every datagram that reaches the daemon's
    // socket to the stack until done() holds; false after about timeout_ms.
    template <typename F> bool pump_until(F done, int timeout_ms = 10000) {
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            settle();
            if (done()) return true;
            std::string got;
            if (recv_text(daemon_fd.get(), got, 10)) feed(got);
        }
        return done();
    }

    // The end of a transaction that got a final answer, as the stack
    // reports it when its wait timer has run out.
    void end_transaction(osip_transaction_t *tr) {
        p.osip->kill_callbacks[OSIP_NICT_KILL_TRANSACTION](OSIP_NICT_KILL_TRANSACTION, tr);
        settle();
    }

    // Delay (ms from now) of the pending timer (fn, arg); -1 when none.
    int pending(ktimer_fn fn, void *arg) {
        for (klist_node *n = timers.items.head; n; n = n->next) {
            auto *i = static_cast<ktimer_item *>(n->item);
            if (i->callback != fn || i->argument != arg) continue;
            long long ms = (static_cast<long long>(i->expiry.tv_sec) - g_now.tv_sec) * 1000 +
                           (static_cast<long long>(i->expiry.tv_usec) - g_now.tv_usec) / 1000;
            return static_cast<int>(ms < 0 ? 0 : (ms > INT_MAX ? INT_MAX : ms));
        }
        return -1;
    }
    int pending_count(ktimer_fn fn, void *arg) {
        int n = 0;
        for (klist_node *k = timers.items.head; k; k = k->next) {
            auto *i = static_cast<ktimer_item *>(k->item);
            if (i->callback == fn && i->argument == arg) ++n;
        }
        return n;
    }

    // Texts the line's UI received since the last look.
    std::vector<std::string> ui_texts(size_t line_index) {
        std::vector<std::string> out;
        for (int pass = 0; pass < 100; ++pass) {
            ksock *s = ksock_find(&sip_sockets, lines[line_index]->ui_socket);
            if (!s || s->send_queue.count == 0) break;
            if (ksock_run(&sip_sockets, 1000) != 0) break;
        }
        std::string d;
        while (recv_text(ui_peers[line_index].get(), d, 50)) {
            if (!d.empty() && d.back() == '\0') d.pop_back();
            out.push_back(d);
        }
        return out;
    }

    int events_of(int event) {
        int n = 0;
        for (const posted &e : g_events)
            if (e.event == event) ++n;
        return n;
    }
    bool logged(const std::string &part) { return fxtest::logged(part); }
};

} // namespace regtest
