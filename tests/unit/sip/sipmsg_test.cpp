/*
 * Builds SIP requests and responses with the message builders on a small phone model made in
 * memory, renders them to text and compares the start line and single headers with expected
 * strings. No message is sent. The builders read the alias, line, contact and global settings, and
 * they leave the Call-ID and sequence number behind for the next request, so the order of builds
 * within a test decides the numbers it expects. The fixture makes the model afresh for each test
 * and resets the settings on both sides of it.
 */
#include "sip/sipmsg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <unistd.h>

#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/syscfg.h"

namespace {

// A null rendering becomes an empty string, so a failed serialisation shows up as a failed
// comparison and not as a crash.
std::string text_of(osip_message_t *m) {
    size_t len = 0;
    osip_text_ptr t = osip_message_to_str_ptr(m, &len);
    return t ? std::string(t.get(), len) : std::string();
}

// The value of the first header line starting with name (case kept).
std::string header(const std::string &msg, const std::string &name) {
    std::smatch mm;
    // The name must stand at the start of the text or right after a line break, so asking for
    // Route does not match inside Record-Route. The match ignores case, and the name is pasted in
    // as a pattern, so regex characters in it would count as such.
    std::regex re("(^|\r\n)" + name + ": ([^\r\n]*)", std::regex::icase);
    // An absent header gives the same empty string as an empty one; tests that expect "" rely on
    // this.
    if (!std::regex_search(msg, mm, re)) return {};
    std::string v = mm[2].str();
    // For a value of nothing but spaces the search returns npos, and the erase then clears the
    // whole string.
    v.erase(0, v.find_first_not_of(' '));
    return v;
}

std::string first_line(const std::string &msg) {
    return msg.substr(0, msg.find("\r\n"));
}

// A phone with one group, one line, one alias and one contact.
class sipmsg_fixture : public ::testing::Test {
  protected:
    phone p{};
    // Plain pointers into the model hung on p. The tests do not free them one by one;
    // phone_destroy is the only clean-up of the model.
    group *g = nullptr;
    line *l = nullptr;
    alias *a = nullptr;
    contact *c = nullptr;

    void SetUp() override {
        settings_reset();
        // A fatal failure here makes gtest skip the test body, yet TearDown still runs.
        ASSERT_EQ(phone_init(&p, nullptr), 0);
        p.contact_host = "192.0.2.10";
        p.server = "sip.example.net";
        g = group_create(&p);
        ASSERT_NE(g, nullptr);
        klist_push(&p.groups, g);
        l = line_create(g);
        klist_push_back(&g->lines, l);
        a = alias_create(g);
        // Proxy and domain differ from the server so that an expected string shows which field was
        // used: REGISTER goes to the server, an ordinary From carries the domain, and a number
        // without a host goes to the proxy.
        a->server = "sip.example.net";
        a->proxy = "proxy.example.net";
        a->domain = "example.net";
        klist_push_back(&g->aliases, a);
        c = contact_create(a);
        c->dial_digits = "1001";
        c->display_name = "Alice";
        klist_push_back(&a->contacts, c);
        a->primary_contact = c;
        a->reg_state = 1; // registered: new INVITEs go by it
    }
    // Settings are globals, so a value such as gi_pmode or gi_exp_mode set by one test would
    // otherwise reach the next.
    void TearDown() override {
        phone_destroy(&p);
        settings_reset();
    }

    // Runs a builder on the fixture's alias. The checks are EXPECT because ASSERT needs a function
    // returning void; a failed build therefore carries on and yields an empty string.
    std::string build(int (*fn)(osip_message_t **, alias *, const char *, const char *),
                      const char *reg = nullptr) {
        osip_message_t *m = nullptr;
        EXPECT_EQ(fn(&m, a, reg, nullptr), 0);
        osip_message_ptr owner(m);
        return m ? text_of(m) : std::string();
    }

    // Parses target as a To header, builds an INVITE to it on the fixture's line and returns the
    // text. Both the To and the message are released on return, so callers keep nothing but the
    // string.
    std::string invite_to(const char *target, int anonymous = 0) {
        osip_to_t *to = nullptr;
        osip_to_init(&to);
        // In oSIP a To has the same type as a From, so the From deleter fits.
        osip_from_ptr owner(to);
        EXPECT_EQ(osip_to_parse(to, target), 0);
        osip_message_t *m = nullptr;
        EXPECT_EQ(build_invite_msg(&m, &p, l, to, nullptr, nullptr, anonymous), 0);
        osip_message_ptr mo(m);
        return m ? text_of(m) : std::string();
    }
};

TEST_F(sipmsg_fixture, register_and_subscribe_share_call_id_and_sequence) {
    const std::string reg = build(build_register_msg);
    EXPECT_EQ(first_line(reg), "REGISTER sip:sip.example.net SIP/2.0");
    ASSERT_TRUE(c->register_call_id);
    EXPECT_EQ(header(reg, "Call-ID"), *c->register_call_id + "@192.0.2.10");
    // The first request on a fresh contact carries 2, and the SUBSCRIBE built next takes 3 from
    // the same counter. Swapping the two builds would swap the numbers.
    EXPECT_EQ(header(reg, "CSeq"), "2 REGISTER");
    EXPECT_EQ(header(reg, "User-Agent"), "KPX SIP");
    EXPECT_EQ(header(reg, "Max-Forwards"), "30");
    EXPECT_EQ(header(reg, "Contact"), "<sip:1001@192.0.2.10>;expires=300");
    EXPECT_EQ(header(reg, "Expires"), "300");
    // The tag is random, so its presence is all that can be checked here.
    EXPECT_NE(header(reg, "From").find("tag="), std::string::npos);
    EXPECT_NE(header(reg, "Via").find("SIP/2.0/UDP 192.0.2.10;branch=z9hG4bK"), std::string::npos);

    osip_message_t *m = nullptr;
    ASSERT_EQ(build_subscribe_msg(&m, a, "message-summary"), 0);
    osip_message_ptr owner(m);
    const std::string sub = text_of(m);
    EXPECT_EQ(header(sub, "Call-ID"), header(reg, "Call-ID"));
    EXPECT_EQ(header(sub, "CSeq"), "3 SUBSCRIBE");
    EXPECT_EQ(header(sub, "Event"), "message-summary");
    EXPECT_EQ(header(sub, "Accept"), "application/simple-message-summary");
    EXPECT_EQ(header(sub, "Expires"), "3600");
    ASSERT_TRUE(a->subscribe_from_tag);
    EXPECT_NE(header(sub, "From").find("tag=" + *a->subscribe_from_tag), std::string::npos);
}

TEST_F(sipmsg_fixture, unregistering_asks_for_expiry_zero) {
    // State 3 turns the expiry in the Contact to 0 while the Expires header stays at 300. In SIP
    // the Contact parameter takes precedence for its binding, so the registrar drops it.
    a->reg_state = 3;
    const std::string reg = build(build_register_msg);
    EXPECT_EQ(header(reg, "Contact"), "<sip:1001@192.0.2.10>;expires=0");
    EXPECT_EQ(header(reg, "Expires"), "300");
    // With this mode the Expires header is left out altogether, which the helper reports as an
    // empty string.
    gi_exp_mode = 1;
    EXPECT_EQ(header(build(build_register_msg), "Expires"), "");
}

TEST_F(sipmsg_fixture, register_without_any_registrar_fails) {
    // Both the alias's and the phone's server are emptied, so a null argument leaves no registrar
    // to name. The second call passes one that does not parse, and must fail likewise.
    a->server.clear();
    p.server.reset();
    osip_message_t *m = nullptr;
    EXPECT_EQ(build_register_msg(&m, a, nullptr, nullptr), -1);
    EXPECT_EQ(build_register_msg(&m, a, "not a <valid", nullptr), -1);
    // A failed build leaves the output pointer null, so the caller has nothing to free.
    EXPECT_EQ(m, nullptr);
}

TEST_F(sipmsg_fixture, invite_request_uri_and_from_follow_the_target) {
    const std::string with_host = invite_to("<sip:200@10.0.0.5>");
    // The target names no port, so 5060 is filled in. The hostless case below goes to the proxy
    // with no port added.
    EXPECT_EQ(first_line(with_host), "INVITE sip:200@10.0.0.5:5060;transport=udp SIP/2.0");
    EXPECT_NE(header(with_host, "From").find("<sip:1001@example.net:5060;user=phone>"),
              std::string::npos);
    EXPECT_NE(header(with_host, "Via").find(";rport;branch=z9hG4bK"), std::string::npos);
    EXPECT_EQ(header(with_host, "Contact"), "<sip:1001@192.0.2.10>");
    EXPECT_EQ(header(with_host, "CSeq"), "2 INVITE");

    // A number dialled without a host goes to the alias's proxy.
    osip_to_t *to = nullptr;
    osip_uri_t *u = nullptr;
    osip_to_init(&to);
    osip_from_ptr owner(to);
    // The URI is put together by hand because parsing "sip:200" would take 200 as the host, not
    // the user. Its strings come from osip_strdup since oSIP frees them, and once assigned to the
    // To, the URI is released with it.
    osip_uri_init(&u);
    u->scheme = osip_strdup("sip");
    u->username = osip_strdup("200");
    to->url = u;
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_invite_msg(&m, &p, l, to, nullptr, nullptr, 0), 0);
    osip_message_ptr mo(m);
    EXPECT_EQ(first_line(text_of(m)), "INVITE sip:200@proxy.example.net;transport=udp SIP/2.0");
}

TEST_F(sipmsg_fixture, anonymous_invites_hide_or_keep_the_number) {
    const struct {
        int pmode;
        const char *from_uri;
    } cases[] = {{0, "<sip:anonymous@example.net>"}, {1, "<sip:1001@example.net>"}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.pmode);
        gi_pmode = k.pmode;
        const std::string inv = invite_to("<sip:200@10.0.0.5>", 1);
        const std::string from = header(inv, "From");
        EXPECT_NE(from.find(k.from_uri), std::string::npos) << from;
        EXPECT_NE(from.find("tag="), std::string::npos);
    }
}

TEST_F(sipmsg_fixture, remote_party_id_is_cut_at_127_characters) {
    // 300 characters go in and 127 must come out, counted on the header value without its name.
    l->rpid_text = std::string(300, 'x');
    const std::string rpid = header(invite_to("<sip:200@10.0.0.5>"), "Remote-Party-ID");
    EXPECT_EQ(rpid.size(), 127u);
}

TEST_F(sipmsg_fixture, outbound_proxy_route_comes_first) {
    a->outbound_proxy = "obp.example.net";
    // The helper returns the first Route, so this checks what leads the list and would not notice
    // further entries.
    EXPECT_EQ(header(build(build_register_msg), "Route"), "<sip:obp.example.net;lr>");
    EXPECT_EQ(header(invite_to("<sip:200@10.0.0.5>"), "Route"), "<sip:obp.example.net;lr>");
}

TEST_F(sipmsg_fixture, message_body_is_cut_to_1023_characters) {
    osip_message_t *m = nullptr;
    const std::string long_text(1500, 'm');
    ASSERT_EQ(build_message_msg(&m, a, nullptr, "2002", long_text.c_str()), 0);
    osip_message_ptr owner(m);
    const std::string msg = text_of(m);
    // The length must be that of the cut body: 1500 characters go in, 1023 are announced and 1023
    // follow the blank line. Announcing 1500 would leave the receiver waiting for the rest.
    EXPECT_EQ(header(msg, "Content-Length"), "1023");
    EXPECT_EQ(header(msg, "Content-Type"), "text/plain");
    EXPECT_EQ(msg.substr(msg.find("\r\n\r\n") + 4), std::string(1023, 'm'));
}

TEST_F(sipmsg_fixture, subscribe_date_follows_the_time_zone_key) {
    char path[] = "/tmp/sipmsg-syscfg-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // mkstemp is used for a unique name; the stream below reopens the file by path.
    close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the reload reads it.
    std::ofstream(path) << "TZ=GMT+8\n";
    setenv("FXSIPD_SYSCFG", path, 1);
    syscfg_reload();
    EXPECT_EQ(get_timezone(), 8);
    // Adding 8 * 3600 = 28800 seconds lets gmtime_r give the hour in the configured zone: 20:30
    // UTC comes out as 04:30.
    const time_t before = time(nullptr) + 8 * 3600;
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_subscribe_msg(&m, a, "message-summary"), 0);
    osip_message_ptr owner(m);
    const std::string date = header(text_of(m), "Date");
    tm t{};
    gmtime_r(&before, &t);
    char hour[8];
    strftime(hour, sizeof hour, " %H:", &t);
    EXPECT_NE(date.find(hour), std::string::npos) << date;
    EXPECT_EQ(date.substr(date.size() - 4), " GMT");
    EXPECT_EQ(date.find(",  "), 3u) << date;
    // The variable goes first and the reload second, so that later tests do not inherit this zone.
    unsetenv("FXSIPD_SYSCFG");
    syscfg_reload();
    unlink(path);
}

TEST_F(sipmsg_fixture, identifiers_do_not_follow_the_c_library_generator) {
    // Whoever sees a few identifiers must not foresee the next ones: they
    // come from the system's random source, so the C library generators'
    // state (seeded alike here) gives them away no more.
    std::string call_id[2], tag[2], branch[2], fresh[2];
    for (int i = 0; i < 2; ++i) {
        srand(7);
        srand48(7);
        const std::string invite = invite_to("sip:2000@192.0.2.30");
        call_id[i] = header(invite, "Call-ID");
        const std::string from = header(invite, "From");
        tag[i] = from.substr(from.find("tag="));
        const std::string via = header(invite, "Via");
        branch[i] = via.substr(via.find("branch="));
        // The INVITE may have drawn from the generators, so they are seeded again; a Call-ID taken
        // from them would then be equal in both rounds.
        srand(7);
        srand48(7);
        fresh[i] = osip_call_id_new_random().get();
    }
    EXPECT_NE(call_id[0], call_id[1]);
    EXPECT_NE(tag[0], tag[1]);
    EXPECT_NE(branch[0], branch[1]);
    EXPECT_NE(fresh[0], fresh[1]);
}

TEST(sipmsg, reason_phrases) {
    // 183 shares the phrase usual for 180, and a code without an entry, such as 599, falls back to
    // "Unknown".
    EXPECT_STREQ(get_reason(183), "Ringing");
    EXPECT_STREQ(get_reason(481), "Call/Transaction Does Not Exist");
    EXPECT_STREQ(get_reason(405), "Method Not Allowed");
    EXPECT_STREQ(get_reason(489), "Bad Event");
    EXPECT_STREQ(get_reason(501), "Not Implemented");
    EXPECT_STREQ(get_reason(599), "Unknown");
}

TEST_F(sipmsg_fixture, responses_copy_the_request_and_route_to_the_outbound_proxy) {
    // Two Via lines, because a response travels back through them and must keep their order. The
    // Record-Route must be copied under its own name and not turn into a Route.
    const char *req_text = "INVITE sip:1001@192.0.2.10 SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 198.51.100.7:5062;branch=z9hG4bK1\r\n"
                           "Via: SIP/2.0/UDP 198.51.100.8;branch=z9hG4bK2\r\n"
                           "Record-Route: <sip:rr.example.net;lr>\r\n"
                           "From: <sip:2002@example.net>;tag=abc\r\n"
                           "To: <sip:1001@example.net>\r\n"
                           "Call-ID: xyz@198.51.100.7\r\n"
                           "CSeq: 7 INVITE\r\n"
                           "Content-Length: 0\r\n\r\n";
    osip_message_ptr req = osip_message_parse_ptr(req_text, strlen(req_text));
    ASSERT_TRUE(req);
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_response_msg(&m, req.get(), &p, 183), 0);
    osip_message_ptr owner(m);
    std::string resp = text_of(m);
    EXPECT_EQ(first_line(resp), "SIP/2.0 183 Ringing");
    EXPECT_EQ(header(resp, "CSeq"), "7 INVITE");
    EXPECT_EQ(header(resp, "Route"), "");
    EXPECT_NE(resp.find("z9hG4bK1"), std::string::npos);
    EXPECT_LT(resp.find("z9hG4bK1"), resp.find("z9hG4bK2"));
    EXPECT_EQ(header(resp, "Record-Route"), "<sip:rr.example.net;lr>");

    // Set between two responses to the same request, so the Route that appears in the second can
    // come from the alias alone.
    a->outbound_proxy = "obp.example.net";
    osip_message_t *m2 = nullptr;
    ASSERT_EQ(build_response_msg(&m2, req.get(), &p, 200), 0);
    osip_message_ptr owner2(m2);
    EXPECT_EQ(header(text_of(m2), "Route"), "<sip:obp.example.net;lr>");
}

TEST_F(sipmsg_fixture, cancel_reuses_the_invites_top_via_sequence_and_routes) {
    osip_to_t *to = nullptr;
    osip_to_init(&to);
    osip_from_ptr to_owner(to);
    ASSERT_EQ(osip_to_parse(to, "<sip:200@10.0.0.5>"), 0);
    a->outbound_proxy = "obp.example.net";
    osip_message_t *inv = nullptr;
    ASSERT_EQ(build_invite_msg(&inv, &p, l, to, nullptr, nullptr, 0), 0);
    osip_message_ptr inv_owner(inv);
    // The transaction holds the INVITE only once it has sent it; until then
    // the call's own reference is what the CANCEL is built from.
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(osip_transaction_init(&tr, ICT, p.osip, inv), 0);
    // Filled in by hand with the fields set below; the parent link ties the call to its line.
    call cl{};
    cl.hdr.name = "call";
    cl.hdr.parent = l;
    cl.invite_transaction = tr;
    cl.invite_request = inv;
    osip_message_t *m = nullptr;
    ASSERT_EQ(build_cancel_msg(&m, &p, &cl), 0);
    osip_message_ptr owner(m);
    const std::string cancel = text_of(m);
    const std::string invite = text_of(inv);
    // The whole top Via, branch included, has to match, since that is how a server finds the
    // INVITE to cancel. The sequence number stays at 2 and just the method changes.
    EXPECT_EQ(header(cancel, "Via"), header(invite, "Via"));
    EXPECT_EQ(header(cancel, "CSeq"), "2 CANCEL");
    EXPECT_EQ(header(cancel, "Route"), "<sip:obp.example.net;lr>");
    EXPECT_EQ(header(cancel, "Call-ID"), header(invite, "Call-ID"));
    // oSIP keeps the transaction in its own list, so it is taken out before being freed; otherwise
    // the list would hold a dangling pointer when the phone is destroyed.
    osip_remove_transaction(p.osip, tr);
    osip_transaction_free(tr);
}

} // namespace

// A peer whose Contact names its transport gets re-INVITEs whose
// Request-URI names it once.
TEST_F(sipmsg_fixture, reinvite_request_uri_names_the_transport_once) {
    // The two contacts differ in the transport parameter alone and must give the same request
    // line: one is not doubled, the other gets it added.
    for (const char *contact :
         {"<sip:2001@10.0.0.7:5062;transport=udp>", "<sip:2001@10.0.0.7:5062>"}) {
        SCOPED_TRACE(contact);
        const std::string ok_text =
            std::string("SIP/2.0 200 OK\r\n"
                        "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK-re\r\n"
                        "From: <sip:1001@example.net>;tag=ours\r\n"
                        "To: <sip:2001@10.0.0.7>;tag=theirs\r\n"
                        "Call-ID: re-1@192.0.2.10\r\n"
                        "CSeq: 2 INVITE\r\n"
                        "Contact: ") +
            contact + "\r\nContent-Length: 0\r\n\r\n";
        osip_message_ptr ok = osip_message_parse_ptr(ok_text.data(), ok_text.size());
        ASSERT_TRUE(ok);
        call *cl = call_create(l);
        ASSERT_NE(cl, nullptr);
        // The phone is the caller here, so From is its own side, To is the peer's, and the Contact
        // of this 200 becomes the target of later requests.
        ASSERT_EQ(osip_dialog_init_as_uac(&cl->dialog, ok.get()), 0);
        cl->contact = c;
        l->current_call = cl;
        osip_message_t *m = nullptr;
        EXPECT_EQ(build_reinvite_msg(&m, &p, l, a), 0);
        osip_message_ptr owner(m);
        // The call is detached and destroyed before the assertion on m, so a failed build does not
        // leave it behind on the line.
        l->current_call = nullptr;
        call_destroy(cl);
        ASSERT_TRUE(m);
        EXPECT_EQ(first_line(text_of(m)), "INVITE sip:2001@10.0.0.7:5062;transport=udp SIP/2.0");
    }
}
