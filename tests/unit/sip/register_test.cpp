#include "sip/register.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <climits>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "model/alias.h"
#include "model/contact.h"
#include "model/events.h"
#include "model/group.h"
#include "model/hooks.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "sip/callback.h"
#include "sip/responses.h"
#include "sipstack/timers.h"
#include "ui/uitrans.h"

namespace {

// --- Recorders shared with the hooks ---------------------------------------

struct posted {
    line *l;
    int event;
};
std::vector<posted> g_events;
std::vector<std::string> g_log;
ktimer *g_timers = nullptr;
timeval g_now{1000, 0};
int g_daemon_fd = -1;
sockaddr_in g_registrar{};
std::vector<timeval> g_clock_set;

int record_event(line *l, int event) {
    g_events.push_back({l, event});
    return 0;
}
void record_log(std::string_view text) {
    g_log.emplace_back(text);
}
ktimer *test_timers(void *) {
    return g_timers;
}
void fake_clock(timeval *now) {
    *now = g_now;
}
int record_clock(const timeval *tv) {
    g_clock_set.push_back(*tv);
    return 0;
}

// The transport as far as these tests need it: every request goes to the
// stand-in registrar over real UDP on the loopback.
int udp_send(osip_transaction_t *tr, osip_message_t *msg, char *, int, int) {
    osip_timers_on_send(tr);
    size_t len = 0;
    osip_text_ptr text = osip_message_to_str_ptr(msg, &len);
    if (!text) return -1;
    ssize_t n = sendto(g_daemon_fd, text.get(), len, 0,
                       reinterpret_cast<const sockaddr *>(&g_registrar), sizeof g_registrar);
    return n == static_cast<ssize_t>(len) ? 0 : -1;
}

unique_fd udp_socket(sockaddr_in *bound) {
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

bool recv_text(int fd, std::string &out, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    static char buf[65536];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) return false;
    out.assign(buf, static_cast<size_t>(n));
    return true;
}

std::string header_value(osip_message_t *m, const char *name) {
    osip_header_t *h = nullptr;
    if (osip_message_header_get_byname(m, name, 0, &h) < 0 || !h || !h->hvalue) return {};
    return h->hvalue;
}

std::string contact_text(osip_message_t *m) {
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
    klist sockets{};
    group *g = nullptr;
    std::vector<line *> lines;
    std::vector<unique_fd> ui_peers;
    std::string dir;
    unique_fd daemon_fd, registrar_fd;
    sockaddr_in daemon_addr{};

    void SetUp() override {
        settings_reset();
        model_hooks_reset();
        osip_timers_reset();
        forbidden_count = 0;
        g_events.clear();
        g_log.clear();
        g_clock_set.clear();
        g_now = {1000, 0};
        log_set_sink(record_log);
        ktimer_set_clock(fake_clock);
        ASSERT_EQ(ktimer_init(&timers), 0);
        g_timers = &timers;
        reg_hook_timers = test_timers;
        reg_set_clock_hook = record_clock;
        line_change_state_hook = record_event;
        phone_bind_stack_hook = phone_set_callback;
        alias_register_timer_hook = alias_register_timer;
        alias_options_timer_hook = alias_options_timer;
        unwired_send = send_msg_hook;
        send_msg_hook = udp_send;
        ASSERT_EQ(ksock_init_registry(&sockets), 0);

        daemon_fd = udp_socket(&daemon_addr);
        registrar_fd = udp_socket(&g_registrar);
        ASSERT_TRUE(daemon_fd && registrar_fd);
        g_daemon_fd = daemon_fd.get();

        char tmpl[] = "/tmp/reg-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;

        obj_header_set(app.hdr, "app", nullptr, OBJ_MAGIC_INIT, nullptr);
        ASSERT_EQ(phone_init(&p, &app), 0);
        p.contact_host = "127.0.0.1:" + std::to_string(ntohs(daemon_addr.sin_port));
        g = group_create(&p);
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(klist_push_back(&p.groups, g), 0);
    }

    void TearDown() override {
        phone_destroy(&p);
        klist_destroy(&sockets);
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
        reg_hook_timers = nullptr;
        ktimer_set_clock(nullptr);
        log_set_sink(nullptr);
        send_msg_hook = unwired_send;
        model_hooks_reset();
        osip_timers_reset();
        settings_reset();
        forbidden_count = 0;
    }

    std::vector<int> ui_fds;
    send_msg_fn unwired_send = nullptr;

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
        EXPECT_EQ(line_connect_ui(l, &sockets), 0);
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
    void answer(const request &r, int status, const std::string &extra = "",
                const std::string &reason = "Answer") {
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
        text += std::string("From: ") + from + "\r\n";
        text += std::string("To: ") + to + ";tag=reg77\r\n";
        text += std::string("Call-ID: ") + cid + "\r\n";
        text += "CSeq: " + std::string(r.msg->cseq->number) + " " + r.msg->cseq->method + "\r\n";
        text += extra;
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
        osip_event_t *ev = osip_parse(got.data(), got.size());
        ASSERT_NE(ev, nullptr);
        if (osip_find_transaction_and_add_event(p.osip, ev) != 0) {
            osip_event_ptr dropped(ev); // no transaction for it any more
        }
        settle();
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
            ksock *s = ksock_find(&sockets, lines[line_index]->ui_socket);
            if (!s || s->send_queue.count == 0) break;
            if (ksock_run(&sockets, 1000) != 0) break;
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
    bool logged(const std::string &part) {
        for (const auto &s : g_log)
            if (s.find(part) != std::string::npos) return true;
        return false;
    }
};

const char *const challenge =
    "WWW-Authenticate: Digest realm=\"test\", nonce=\"abc123\", algorithm=MD5\r\n";

// --- Registration and refresh ---------------------------------------------

TEST_F(registration, every_contact_registers_and_refreshes_at_the_granted_expiry) {
    struct row {
        int exp_mode;
        int want_expires;
        int want_refresh_ms;
    };
    const row rows[] = {{0, 3600, 1800000}, {1, 300, 90000}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.exp_mode);
        TearDown();
        SetUp();
        gi_exp_mode = r.exp_mode;
        add_line();
        add_line();
        alias *a = add_alias(2, {"1001", "1002"});
        ASSERT_EQ(alias_register(a, &timers), 0);
        request first = next_request();
        request second = next_request();
        ASSERT_EQ(first.method(), "REGISTER");
        ASSERT_EQ(second.method(), "REGISTER");
        EXPECT_EQ(first.user(), "1001");
        EXPECT_EQ(second.user(), "1002");

        answer(first, 200, "Expires: 3600\r\n", "OK");
        EXPECT_EQ(a->reg_state, 1);
        EXPECT_EQ(a->expires, r.want_expires);
        EXPECT_EQ(pending(alias_register_timer, a), r.want_refresh_ms);
        EXPECT_EQ(events_of(LNE_CONNECT), 2); // both lines
        EXPECT_EQ(contact_at(a, 0)->register_transaction, nullptr);
        EXPECT_NE(contact_at(a, 1)->register_transaction, nullptr);
        for (size_t i = 0; i < 2; ++i) {
            auto texts = ui_texts(i);
            ASSERT_EQ(texts.size(), 1u);
            EXPECT_EQ(texts[0], "SVRD2");
        }
        // The refresh registers both contacts again.
        answer(second, 200, "Expires: 3600\r\n", "OK");
        advance(r.want_refresh_ms);
        EXPECT_EQ(next_request().user(), "1001");
        EXPECT_EQ(next_request().user(), "1002");
    }
}

TEST_F(registration, a_grant_is_taken_from_our_contact_when_no_expires_header) {
    add_line();
    alias *a = add_alias(2, {"1001"});
    ASSERT_EQ(alias_register(a, &timers), 0);
    request r = next_request();
    const std::string ours = *p.contact_host;
    answer(r, 200,
           "Contact: <sip:1001@127.0.0.9:5999>;expires=50\r\n"
           "Contact: <sip:1001@" +
               ours + ">;expires=120\r\n",
           "OK");
    EXPECT_EQ(a->expires, 120);
    EXPECT_EQ(pending(alias_register_timer, a), 60000);
}

TEST_F(registration, absurd_grants_never_cause_a_storm) {
    struct row {
        const char *header;
        int want_expires;
    };
    const row rows[] = {
        {"Expires: 0\r\n", 300},
        {"Expires: -20\r\n", 300},
        {"Expires: soon\r\n", 300},
        {"Expires: 99999999999999999999\r\n", REGISTER_MAX_EXPIRES},
        {"Expires: 4000000\r\n", REGISTER_MAX_EXPIRES},
        {"Contact: <sip:1001@OURS>;expires=0\r\n", 300},
        {"Contact: <sip:1001@OURS>;expires=-1\r\n", 300},
        {"Contact: <sip:1001@127.0.0.9:1>;expires=60\r\n", 300},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.header);
        TearDown();
        SetUp();
        add_line();
        alias *a = add_alias(2, {"1001"});
        ASSERT_EQ(alias_register(a, &timers), 0);
        std::string extra = r.header;
        if (size_t at = extra.find("OURS"); at != std::string::npos)
            extra.replace(at, 4, *p.contact_host);
        answer(next_request(), 200, extra, "OK");
        EXPECT_EQ(a->reg_state, 1);
        EXPECT_EQ(a->expires, r.want_expires);
        EXPECT_EQ(pending(alias_register_timer, a), r.want_expires * 500);
        EXPECT_TRUE(no_request());
    }
}

TEST_F(registration, a_grant_below_min_expires_is_not_adopted) {
    add_line();
    alias *a = add_alias(2, {"1001"});
    a->min_expires = 120;
    ASSERT_EQ(alias_register(a, &timers), 0);
    answer(next_request(), 200, "Expires: 60\r\n", "OK");
    EXPECT_EQ(a->expires, 300);
}

TEST_F(registration, an_alias_without_expiry_is_registered_without_request) {
    gi_mul_num = 1;
    add_line();
    add_line();
    alias *a = add_alias(2, {"1001", "1002"}, 0);
    ASSERT_EQ(alias_register(a, &timers), 0);
    EXPECT_EQ(a->reg_state, 1);
    EXPECT_TRUE(no_request());
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ(ui_texts(i), (std::vector<std::string>{"SVRD2", "SVRD3"}));
    EXPECT_EQ(events_of(LNE_CONNECT), 2);
}

TEST_F(registration, an_answer_for_a_register_no_longer_in_flight_only_ends_it) {
    add_line();
    alias *a = add_alias(2, {"1001"});
    ASSERT_EQ(alias_register(a, &timers), 0);
    request old = next_request();
    // A second REGISTER replaces the first before its answer comes.
    ASSERT_EQ(alias_register_send(a, nullptr, contact_at(a, 0)), 0);
    request current = next_request();
    answer(old, 200, "Expires: 3600\r\n", "OK");
    EXPECT_TRUE(logged("crtical error: alias not found!"));
    EXPECT_EQ(a->reg_state, 0);
    EXPECT_EQ(a->expires, 300);
    answer(current, 200, "", "OK");
    EXPECT_EQ(a->reg_state, 1);
}

// --- Challenges -----------------------------------------------------------

TEST_F(registration, challenges_are_answered_with_credentials_at_a_growing_pace) {
    gi_register_retry_interval = 30;
    add_line();
    alias *a = add_alias(2, {"1001"});
    contact *c = contact_at(a, 0);
    ASSERT_EQ(alias_register(a, &timers), 0);
    request r = next_request();
    EXPECT_FALSE(r.has_authorization());
    // Delay before the answer to the n-th consecutive challenge.
    const int delays[] = {0, 4000, 4000, 4000, 4000, 30000, 30000};
    for (int delay : delays) {
        SCOPED_TRACE(delay);
        answer(r, 401, challenge, "Unauthorized");
        if (delay > 0) {
            EXPECT_EQ(pending(contact_register_timer, c), delay);
            EXPECT_TRUE(no_request(50));
            advance(delay);
        }
        r = next_request();
        ASSERT_EQ(r.method(), "REGISTER");
        EXPECT_TRUE(r.has_authorization());
        EXPECT_EQ(r.text.find("pw"), std::string::npos); // never the password itself
    }
    answer(r, 200, "", "OK");
    EXPECT_EQ(c->auth_attempts, 0);
    EXPECT_EQ(a->reg_state, 1);
}

TEST_F(registration, register_mode_decides_whether_a_refresh_carries_credentials) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        TearDown();
        SetUp();
        gi_reg_mode = mode;
        add_line();
        alias *a = add_alias(2, {"1001"});
        ASSERT_EQ(alias_register(a, &timers), 0);
        answer(next_request(), 401, challenge, "Unauthorized");
        request authed = next_request();
        ASSERT_TRUE(authed.has_authorization());
        answer(authed, 200, "Expires: 300\r\n", "OK");
        advance(150000);
        request refresh = next_request();
        ASSERT_EQ(refresh.method(), "REGISTER");
        EXPECT_EQ(refresh.has_authorization(), mode == 1);
    }
}

TEST_F(registration, star_mode_clears_bindings_then_registers_the_device) {
    gi_reg_send_star = 1;
    add_line();
    alias *a = add_alias(2, {"1001"});
    ASSERT_EQ(alias_register(a, &timers), 0);
    request r = next_request();
    EXPECT_EQ(contact_text(r.msg.get()), "*");
    EXPECT_EQ(header_value(r.msg.get(), "expires"), "0");
    answer(r, 401, challenge, "Unauthorized");
    request authed = next_request();
    EXPECT_EQ(contact_text(authed.msg.get()), "<sip:1001@" + *p.contact_host + ">");
    EXPECT_EQ(header_value(authed.msg.get(), "expires"), "300");
    answer(authed, 200, "", "OK");
    EXPECT_EQ(gi_reg_send_star, 0);
}

TEST_F(registration, a_challenge_to_a_contact_without_login_asks_the_user) {
    gi_login_logout = 1;
    add_line();
    add_line();
    alias *a = add_alias(2, {"1001"});
    contact_at(a, 0)->login.clear();
    ASSERT_EQ(alias_register(a, &timers), 0);
    answer(next_request(), 401, challenge, "Unauthorized");
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, LNE_AUTH);
    EXPECT_EQ(g_events[0].l, lines[0]);
    EXPECT_EQ(pending(alias_register_timer, a), 120000);
    EXPECT_TRUE(no_request());
}

TEST_F(registration, three_refusals_are_reported_once_in_login_logout_mode) {
    struct row {
        int auth_attempts;
        int event;
    };
    for (const row r : {row{0, LNE_ERRID}, row{1, LNE_REAUTH}}) {
        SCOPED_TRACE(r.event);
        TearDown();
        SetUp();
        gi_login_logout = 1;
        add_line();
        alias *a = add_alias(2, {"1001"});
        contact *c = contact_at(a, 0);
        for (int i = 0; i < 3; ++i) {
            c->auth_attempts = r.auth_attempts;
            ASSERT_EQ(alias_register_send(a, nullptr, c), 0);
            request req = next_request();
            osip_transaction_t *tr = c->register_transaction;
            answer(req, 403, "", "Forbidden");
            EXPECT_EQ(events_of(r.event), i == 2 ? 1 : 0);
            end_transaction(tr);
            EXPECT_EQ(pending(contact_register_timer, c), 5000);
        }
        EXPECT_EQ(forbidden_count, 0);
    }
}

// --- 423, 409, redirects ---------------------------------------------------

TEST_F(registration, interval_too_brief_adopts_only_a_longer_usable_interval) {
    struct row {
        const char *header;
        int want_expires; // 0: not adopted, retried by the end of the transaction
    };
    const row rows[] = {
        {"Min-Expires: 600\r\n", 600},
        {"Expires: 900\r\n", 900},
        {"Min-Expires: 99999999\r\n", REGISTER_MAX_EXPIRES},
        {"Min-Expires: 0\r\n", 0},
        {"Min-Expires: -600\r\n", 0},
        {"Min-Expires: 300\r\n", 0}, // what was asked: no use asking again
        {"Min-Expires: ten\r\n", 0},
        {"", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.header);
        TearDown();
        SetUp();
        add_line();
        alias *a = add_alias(2, {"1001"});
        contact *c = contact_at(a, 0);
        ASSERT_EQ(alias_register(a, &timers), 0);
        request first = next_request();
        osip_transaction_t *tr = c->register_transaction;
        answer(first, 423, r.header, "Interval Too Brief");
        if (r.want_expires) {
            EXPECT_EQ(a->expires, r.want_expires);
            EXPECT_EQ(a->min_expires, r.want_expires);
            request again = next_request();
            ASSERT_EQ(again.method(), "REGISTER");
            EXPECT_EQ(header_value(again.msg.get(), "expires"), std::to_string(r.want_expires));
        } else {
            EXPECT_EQ(a->expires, 300);
            EXPECT_TRUE(no_request());
            end_transaction(tr);
            EXPECT_EQ(pending(contact_register_timer, c), 5000);
        }
    }
}

TEST_F(registration, a_conflict_is_reported_or_retried_at_half_the_expiry) {
    for (int ignore : {0, 1}) {
        SCOPED_TRACE(ignore);
        TearDown();
        SetUp();
        gi_ignore_reg_409 = ignore;
        add_line();
        alias *a = add_alias(2, {"1001"});
        ASSERT_EQ(alias_register_send(a, nullptr, contact_at(a, 0)), 0);
        request r = next_request();
        (void)ui_texts(0);
        answer(r, 409, "", "Conflict");
        if (ignore) {
            EXPECT_TRUE(ui_texts(0).empty());
            EXPECT_EQ(pending(alias_register_timer, a), 150000);
        } else {
            EXPECT_EQ(ui_texts(0), std::vector<std::string>{"LOGOUT"});
            EXPECT_EQ(pending(alias_register_timer, a), -1);
        }
    }
}

TEST_F(registration, a_redirect_is_followed_to_its_contact) {
    add_line();
    alias *a = add_alias(2, {"1001"});
    ASSERT_EQ(alias_register(a, &timers), 0);
    answer(next_request(), 302, "Contact: <sip:1001@127.0.0.5:5088>\r\n", "Moved");
    request r = next_request();
    ASSERT_EQ(r.method(), "REGISTER");
    EXPECT_EQ(r.ruri(), "sip:127.0.0.5");
    answer(r, 200, "", "OK");
    EXPECT_EQ(a->reg_state, 1);
}

TEST_F(registration, redirects_stop_at_a_loop_or_after_five) {
    struct row {
        bool loop; // always the same target, else a new one each time
        int want_followed;
    };
    for (const row r : {row{true, 1}, row{false, REGISTER_MAX_REDIRECTS}}) {
        SCOPED_TRACE(r.loop);
        TearDown();
        SetUp();
        add_line();
        alias *a = add_alias(2, {"1001"});
        contact *c = contact_at(a, 0);
        ASSERT_EQ(alias_register(a, &timers), 0);
        request req = next_request();
        int followed = 0;
        for (int i = 0; i < 10 && req.msg; ++i) {
            osip_transaction_t *tr = c->register_transaction;
            const std::string target = r.loop ? "127.0.0.5" : "127.0.0." + std::to_string(10 + i);
            answer(req, 302, "Contact: <sip:1001@" + target + ">\r\n", "Moved");
            req = next_request(300);
            if (!req.msg) {
                // Not followed: the end of the transaction retries later.
                end_transaction(tr);
                EXPECT_EQ(pending(contact_register_timer, c), 5000);
                break;
            }
            ++followed;
        }
        EXPECT_EQ(followed, r.want_followed);
        EXPECT_TRUE(logged(r.loop ? "redirect loop" : "redirects already"));
    }
}

// --- No answer, backup, logout -----------------------------------------------

class unanswered : public registration {
  protected:
    void SetUp() override {
        registration::SetUp();
        set_osip_timer_value(20, 40, 150, 150); // the transaction gives up quickly
    }
    // Waits (real time, bounded) until the stack ends the transaction.
    void wait_end(contact *c) {
        for (int i = 0; i < 500 && c->register_transaction; ++i) {
            settle();
            pollfd none{daemon_fd.get(), POLLIN, 0};
            (void)poll(&none, 1, 10); // nothing comes: a bounded pause
        }
        ASSERT_EQ(c->register_transaction, nullptr);
    }
};

TEST_F(unanswered, a_lost_registration_is_reported_and_retried) {
    gi_register_retry_interval = 7;
    add_line();
    alias *a = add_alias(2, {"1001"});
    ASSERT_EQ(alias_register(a, &timers), 0);
    settle();
    wait_end(contact_at(a, 0));
    EXPECT_EQ(a->reg_state, 0);
    EXPECT_EQ(pending(alias_register_timer, a), 7000);
    EXPECT_EQ(events_of(LNE_DISCONNECT), 1);
    EXPECT_TRUE(logged("register timedout"));
}

TEST_F(registration, the_backup_alias_takes_over_and_gives_way_again) {
    gi_backup_svr = 1;
    add_line();
    alias *primary = add_alias(2, {"1001"});
    alias *backup = add_alias(3, {"2001"});
    ASSERT_EQ(group_register(g, &timers), 0);
    request first = next_request();
    ASSERT_EQ(first.user(), "1001");
    // The stack gives up on the primary's REGISTER without any answer.
    end_transaction(contact_at(primary, 0)->register_transaction);
    EXPECT_TRUE(logged("register failed.  login to backup server"));
    EXPECT_EQ(events_of(LNE_DISCONNECT), 0); // a successor exists
    request r = next_request();
    ASSERT_EQ(r.user(), "2001");
    answer(r, 200, "", "OK");
    EXPECT_EQ(backup->reg_state, 1);
    // The primary is tried again and comes back: the backup is unregistered.
    advance(10000);
    request again = next_request();
    ASSERT_EQ(again.user(), "1001");
    answer(again, 200, "", "OK");
    EXPECT_EQ(primary->reg_state, 1);
    EXPECT_EQ(backup->reg_state, 3);
    request unreg = next_request();
    ASSERT_EQ(unreg.user(), "2001");
    EXPECT_EQ(header_value(unreg.msg.get(), "expires"), "0");
}

TEST_F(unanswered, an_unanswered_logout_tells_the_lines) {
    add_line();
    alias *a = add_alias(2, {"1001"});
    a->reg_state = 1;
    (void)ui_texts(0);
    ASSERT_EQ(alias_unregister(a, &timers), 0);
    settle();
    wait_end(contact_at(a, 0));
    EXPECT_EQ(a->reg_state, 0);
    EXPECT_TRUE(logged("unregister timedout"));
    EXPECT_EQ(ui_texts(0), std::vector<std::string>{"LOGOUT"});
}

TEST_F(registration, a_logout_answered_reports_the_logout_in_the_line_dialect) {
    struct row {
        int old_ui;
        const char *want;
    };
    const row rows[] = {{0, "logout"}, {2, "INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGOUT\n\n"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.old_ui);
        TearDown();
        SetUp();
        gi_old_ui = r.old_ui;
        add_line();
        alias *a = add_alias(2, {"1001"});
        a->reg_state = 1;
        ASSERT_EQ(alias_unregister(a, &timers), 0);
        request req = next_request();
        EXPECT_EQ(header_value(req.msg.get(), "expires"), "0");
        (void)ui_texts(0);
        answer(req, 200, "", "OK");
        EXPECT_EQ(a->reg_state, 0);
        EXPECT_EQ(pending(alias_register_timer, a), -1);
        std::vector<std::string> texts = ui_texts(0);
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), r.want);
    }
}

// --- System time ---------------------------------------------------------------

TEST_F(registration, the_clock_is_set_only_from_a_complete_date) {
    struct row {
        const char *date;
        bool set;
        time_t when;
    };
    const row rows[] = {
        {"Mon, 02 Jan 2006 15:04:05 GMT", true, 1136214245},
        {"Tue, 22 Dec 2026 10:00:00", true, 1797933600},
        {"Mon, 02 Jan 2006 15:04", false, 0},
        {"Mon, 02 Jan 2006", false, 0},
        {"yesterday", false, 0},
        {"", false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.date);
        TearDown();
        SetUp();
        gi_update_system_time = 1;
        add_line();
        alias *a = add_alias(2, {"1001"});
        ASSERT_EQ(alias_register(a, &timers), 0);
        answer(next_request(), 200, std::string("Date: ") + r.date + "\r\n", "OK");
        EXPECT_EQ(a->reg_state, 1);
        ASSERT_EQ(g_clock_set.size(), r.set ? 1u : 0u);
        if (r.set) {
            EXPECT_EQ(g_clock_set[0].tv_sec, r.when);
            EXPECT_EQ(g_clock_set[0].tv_usec, 0);
        }
    }
}

// --- Subscription ----------------------------------------------------------------

TEST_F(registration, a_subscription_refused_with_405_is_never_sent_again) {
    p.mwi = 1;
    add_line();
    alias *a = add_alias(2, {"1001"});
    a->reg_state = 1;
    ASSERT_EQ(alias_subscriber(a, &timers), 0);
    EXPECT_EQ(pending(alias_subscriber_timer, a), 2000);
    advance(2000);
    request r = next_request();
    ASSERT_EQ(r.method(), "SUBSCRIBE");
    osip_transaction_t *tr = a->subscribe_transaction;
    answer(r, 405, "", "Method Not Allowed");
    EXPECT_EQ(a->subscribe_tag.value_or(""), "reg77");
    end_transaction(tr);
    EXPECT_EQ(a->subscribe_transaction, nullptr);
    EXPECT_EQ(pending(alias_subscriber_timer, a), -1);
}

TEST_F(registration, a_subscription_granted_is_refreshed_at_half_its_expiry) {
    p.mwi = 1;
    add_line();
    alias *a = add_alias(2, {"1001"});
    a->reg_state = 1;
    ASSERT_EQ(alias_subscriber(a, &timers), 0);
    advance(2000);
    answer(next_request(), 200, "Expires: 1200\r\n", "OK");
    EXPECT_EQ(a->subscribe_expires, 1200);
    EXPECT_EQ(a->subscribe_tag.value_or(""), "reg77");
    EXPECT_EQ(a->subscribe_transaction, nullptr);
    EXPECT_EQ(pending(alias_subscriber_timer, a), 600000);
}

TEST_F(registration, failed_subscriptions_back_off_up_to_an_hour) {
    p.mwi = 1;
    alias *a = add_alias(2, {"1001"});
    struct row {
        int failures_before;
        int want_delay;
    };
    const row rows[] = {{0, 10000}, {4, 50000}, {28, 290000}, {29, 3600000}, {30, 3600000}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.failures_before);
        a->subscribe_failures = r.failures_before;
        subscribe_on_end(a, 0);
        EXPECT_EQ(pending(alias_subscriber_timer, a), r.want_delay);
        EXPECT_EQ(pending_count(alias_subscriber_timer, a), 1);
    }
}

TEST_F(registration, a_subscription_waits_for_its_alias_to_register) {
    p.mwi = 1;
    alias *a = add_alias(2, {"1001"});
    ASSERT_EQ(alias_subscriber(a, &timers), 0);
    advance(2000);
    EXPECT_TRUE(logged("Alias not registered! state=0"));
    EXPECT_EQ(pending(alias_subscriber_timer, a), 5000);
    EXPECT_TRUE(no_request());
}

// --- OPTIONS keepalive -------------------------------------------------------------

TEST_F(registration, options_keepalive_runs_per_contact_while_registered) {
    alias *a = add_alias(2, {"1001", "1002"});
    a->reg_state = 1;
    ASSERT_EQ(ktimer_set(&timers, 1000, alias_options_timer, a), 0);
    advance(1000);
    EXPECT_EQ(next_request().method(), "OPTIONS");
    EXPECT_EQ(next_request().method(), "OPTIONS");
    EXPECT_EQ(pending(alias_options_timer, a), 90000);
    EXPECT_EQ(pending_count(alias_options_timer, a), 1);
    a->reg_state = 0;
    advance(90000);
    EXPECT_TRUE(no_request());
    EXPECT_EQ(pending(alias_options_timer, a), 5000);
}

// --- MESSAGE and message-read NOTIFY ------------------------------------------------

TEST_F(registration, ui_message_goes_from_the_chosen_number) {
    gi_mul_num = 1;
    line *l = add_line();
    add_alias(2, {"1001", "1002"});
    ASSERT_EQ(alias_message(l, "#2bob\nhello there"), 0);
    request r = next_request();
    ASSERT_EQ(r.method(), "MESSAGE");
    EXPECT_EQ(r.user(), "1002");
    EXPECT_NE(r.text.find("sip:bob@"), std::string::npos);
    EXPECT_NE(r.text.find("hello there"), std::string::npos);
}

TEST_F(registration, ui_requests_without_separator_or_account_are_dropped) {
    line *l = add_line();
    EXPECT_EQ(alias_message(l, "bob hello"), -1);
    EXPECT_EQ(alias_notify(l, "bob"), -1);
    EXPECT_EQ(alias_message(l, "bob\nhello"), -1); // nothing registered
    EXPECT_TRUE(no_request());
}

TEST_F(registration, a_message_read_notify_carries_an_identifier_of_any_length) {
    line *l = add_line();
    alias *a = add_alias(2, {"1001"});
    a->reg_state = 1;
    const std::string id(300, 'x');
    ASSERT_EQ(alias_notify(l, ("bob " + id).c_str()), 0);
    request r = next_request();
    ASSERT_EQ(r.method(), "NOTIFY");
    EXPECT_EQ(header_value(r.msg.get(), "event"), "message-status");
    osip_body_t *body = nullptr;
    ASSERT_GE(osip_message_get_body(r.msg.get(), 0, &body), 0);
    EXPECT_EQ(std::string(body->body), "Messages-Read: yes\r\nMessage-ID: " + id);
}

} // namespace
