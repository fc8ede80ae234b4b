/*
 * Drives the registration code against a registrar played by the test itself. A test gives a
 * command such as alias_register(), takes the message that went out with next_request(), sends
 * back a crafted reply with answer(), and then reads the result from the alias state, pending
 * timers, line events and UI texts. Time is moved by hand with advance(), while settle() runs work
 * that is already due. Table tests call TearDown() and SetUp() for a clean fixture per row, so
 * configuration globals and lines must be set after that pair. Where no reply is wanted,
 * end_transaction() or short stack timers stand in for the stack giving up.
 */
#include "sip/register.h"

#include <algorithm>

#include "register_fixture.h"

#include "model/call.h"

using namespace regtest;

namespace {

// A complete header line, CRLF included, because answer() puts it into the reply as it is. It has
// a realm and a nonce, so the REGISTER that follows it is expected to carry credentials.
const char *const challenge =
    "WWW-Authenticate: Digest realm=\"test\", nonce=\"abc123\", algorithm=MD5\r\n";

// --- Registration and refresh ---------------------------------------------

TEST_F(registration, every_contact_registers_and_refreshes_at_the_granted_expiry) {
    // want_expires is in seconds and want_refresh_ms in milliseconds, the unit of the timers.
    struct row {
        int exp_mode;
        int want_expires;
        int want_refresh_ms;
    };
    // Mode 0 adopts the granted 3600 s and refreshes at half of it, 1800 s. Mode 1 leaves the
    // alias at its own 300 s despite the grant and refreshes after 90 s, which is less than half.
    const row rows[] = {{0, 3600, 1800000}, {1, 300, 90000}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.exp_mode);
        // The framework has already run SetUp() once before the body and runs TearDown() once
        // after it, so tearing down first keeps the two calls paired over the whole loop.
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
        // One contact's 200 is enough to make the alias registered. The second contact is still
        // waiting for its answer here.
        EXPECT_EQ(a->reg_state, 1);
        EXPECT_EQ(a->expires, r.want_expires);
        EXPECT_EQ(pending(alias_register_timer, a), r.want_refresh_ms);
        EXPECT_EQ(events_of(LNE_CONNECT), 2); // both lines
        // The answered contact must drop its transaction while the other keeps its own, since an
        // answer is matched to a contact through this pointer.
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

// However short the grant, a contact is refreshed at most every 10 s.
TEST_F(registration, a_one_second_grant_is_refreshed_every_10_s_with_one_timer) {
    add_line();
    alias *a = add_alias(2, {"1001"});
    ASSERT_EQ(alias_register(a, &timers), 0);
    answer(next_request(), 200,
           "Contact: <sip:1001@" + *p.contact_host + ">;expires=1\r\nExpires: 1\r\n", "OK");
    ASSERT_EQ(a->expires, 1);
    // Taken after the first grant, when the refresh timer is already pending. If a refresh added a
    // timer instead of replacing the old one, the count would be steady + 6 after the loop.
    const size_t steady = timers.items.count;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // Half of a 1 s grant would be 500 ms, so the 10 s floor decides. The checks at 9999 ms
        // and one millisecond later pin the floor exactly.
        EXPECT_EQ(pending(alias_register_timer, a), 10000);
        advance(9999);
        EXPECT_TRUE(no_request(50));
        advance(1);
        request r = next_request();
        ASSERT_EQ(r.method(), "REGISTER");
        answer(r, 200, "Expires: 1\r\n", "OK");
        EXPECT_EQ(timers.items.count, steady);
    }
    EXPECT_EQ(a->reg_state, ALIAS_REGISTERED);
}

// The first Contact belongs to another device and offers 50 s. Taking whichever comes first would
// give a refresh at 25000 ms; our own 120 s gives 60000 ms.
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
    // Zero, negative and non-numeric grants leave the alias at the 300 s it asked for, while
    // numbers that are too large are cut to REGISTER_MAX_EXPIRES. The twenty-digit value does not
    // fit 64 bits, so it also covers an overflowing conversion.
    const row rows[] = {
        {"Expires: 0\r\n", 300},
        {"Expires: -20\r\n", 300},
        {"Expires: soon\r\n", 300},
        {"Expires: 99999999999999999999\r\n", REGISTER_MAX_EXPIRES},
        {"Expires: 4000000\r\n", REGISTER_MAX_EXPIRES},
        {"Contact: <sip:1001@OURS>;expires=-1\r\n", 300},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.header);
        TearDown();
        SetUp();
        add_line();
        alias *a = add_alias(2, {"1001"});
        ASSERT_EQ(alias_register(a, &timers), 0);
        std::string extra = r.header;
        // OURS stands for the contact address, which is looked up after SetUp() and so cannot be
        // written in the table. One replacement is enough, as no row holds the mark twice.
        if (size_t at = extra.find("OURS"); at != std::string::npos)
            extra.replace(at, 4, *p.contact_host);
        answer(next_request(), 200, extra, "OK");
        EXPECT_EQ(a->reg_state, 1);
        EXPECT_EQ(a->expires, r.want_expires);
        // Seconds times 500 is half the expiry in milliseconds: 300 gives 150000. A grant of
        // 4000000 must come back capped, so the product stays within 2000000000 and fits an int.
        EXPECT_EQ(pending(alias_register_timer, a), r.want_expires * 500);
        // A refresh delay that fell to zero would show up here as another REGISTER at once.
        EXPECT_TRUE(no_request());
    }
}

// A 200 that holds no binding of ours registers nothing: the contact is
// tried again in 5 s, as after any final answer that registered nothing.
// Our binding is found by URI comparison.
TEST_F(registration, a_200_without_our_binding_is_a_failure_retried_in_5_s) {
    struct row {
        const char *contacts;
        bool bound;
    };
    // The scheme's case and extra URI parameters do not hide our binding, but another scheme, user
    // or host does. A Contact's own expires parameter beats the Expires header: expires=00 with
    // Expires: 60 is no binding. Without the parameter the header decides, so Expires: 60 binds
    // and Expires: 0 does not.
    const row rows[] = {
        {"Contact: <sip:1001@OURS>;expires=60\r\n", true},
        {"Contact: <SIP:1001@OURS;transport=UDP;rinstance=7f>;expires=60\r\n", true},
        {"Contact: <sip:1001@127.0.0.9:1>;expires=0\r\nContact: <sip:1001@OURS>;expires=60\r\n",
         true},
        {"Contact: <sip:1001@OURS>\r\nExpires: 60\r\n", true},
        {"Contact: <sip:1001@OURS>;expires=0\r\n", false},
        {"Contact: <sip:1001@OURS>;expires=00\r\nExpires: 60\r\n", false},
        {"Contact: <sip:1001@OURS>\r\nExpires: 0\r\n", false},
        {"Contact: <sips:1001@OURS>;expires=60\r\n", false},
        {"Contact: <sip:1002@OURS>;expires=60\r\n", false},
        {"Contact: <sip:1001@127.0.0.9:1>;expires=60\r\n", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.contacts);
        TearDown();
        SetUp();
        add_line();
        alias *a = add_alias(2, {"1001"});
        contact *c = contact_at(a, 0);
        ASSERT_EQ(alias_register(a, &timers), 0);
        std::string extra = r.contacts;
        if (size_t at = extra.find("OURS"); at != std::string::npos)
            extra.replace(at, 4, *p.contact_host);
        answer(next_request(), 200, extra, "OK");
        EXPECT_EQ(a->reg_state, r.bound ? 1 : 0);
        EXPECT_EQ(events_of(LNE_CONNECT), r.bound ? 1 : 0);
        EXPECT_EQ(ui_texts(0),
                  r.bound ? std::vector<std::string>{"SVRD2"} : std::vector<std::string>{});
        EXPECT_EQ(c->register_transaction, nullptr);
        // The retry sits on the contact's timer, the refresh on the alias's timer. Exactly one of
        // the two is pending after the answer, depending on whether the contact was bound.
        EXPECT_EQ(pending(contact_register_timer, c), r.bound ? -1 : 5000);
        EXPECT_EQ(pending(alias_register_timer, a) > 0, r.bound);
        if (r.bound) continue;
        advance(5000);
        request again = next_request();
        EXPECT_EQ(again.method(), "REGISTER");
        // No extra headers are passed, and that still registers. What the rows above refuse is a
        // 200 that lists contacts without a live one of ours, not one that lists none.
        answer(again, 200, "", "OK");
        EXPECT_EQ(a->reg_state, 1);
    }
}

// A logout's REGISTER asks for no binding: a 200 without one ends it.
TEST_F(registration, a_logout_answered_without_a_binding_is_a_logout) {
    add_line();
    alias *a = add_alias(2, {"1001"});
    // The state is set by hand to skip a real registration. The texts are drained after the
    // command, so the later check sees what the answer itself caused.
    a->reg_state = 1;
    ASSERT_EQ(alias_unregister(a, &timers), 0);
    (void)ui_texts(0);
    answer(next_request(), 200, "Contact: <sip:other@127.0.0.9>;expires=60\r\n", "OK");
    EXPECT_EQ(a->reg_state, 0);
    EXPECT_EQ(ui_texts(0), std::vector<std::string>{"logout"});
    EXPECT_EQ(pending(contact_register_timer, contact_at(a, 0)), -1);
}

// The grant of 60 s lies under the alias's minimum of 120 s, so the alias stays at the 300 s it
// asked for instead of refreshing every 30 s.
TEST_F(registration, a_grant_below_min_expires_is_not_adopted) {
    add_line();
    alias *a = add_alias(2, {"1001"});
    a->min_expires = 120;
    ASSERT_EQ(alias_register(a, &timers), 0);
    answer(next_request(), 200, "Expires: 60\r\n", "OK");
    EXPECT_EQ(a->expires, 300);
}

// The third argument gives the alias an expiry of 0. It counts as registered as soon as
// alias_register() returns, and every line gets one text per number, SVRD2 for the first and SVRD3
// for the second, though nothing is sent.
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
    // The contact now points to the second transaction, so this late answer finds no alias. Its
    // 3600 s must not be adopted and the state must not change, or a superseded request could
    // decide the registration.
    answer(old, 200, "Expires: 3600\r\n", "OK");
    EXPECT_TRUE(logged("crtical error: alias not found!"));
    EXPECT_EQ(a->reg_state, 0);
    EXPECT_EQ(a->expires, 300);
    answer(current, 200, "", "OK");
    EXPECT_EQ(a->reg_state, 1);
}

TEST_F(registration, answers_whose_from_names_no_contact_do_no_harm) {
    struct row {
        int status;
        const char *extra;
        int want_state;
    };
    const row rows[] = {
        {200, "Expires: 600\r\n", 1},
        {401, challenge, 0},
        {302, "Contact: <sip:1001@127.0.0.7>\r\n", 0},
        {423, "Min-Expires: 900\r\n", 0},
    };
    // The first From has no user at all and the second a user that no contact has, so looking the
    // contact up by the From user fails in both cases.
    for (const char *from : {"<sip:127.0.0.1>;tag=x", "<sip:9999@127.0.0.1>;tag=x"}) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(from) + " " + std::to_string(r.status));
            TearDown();
            SetUp();
            add_line();
            alias *a = add_alias(2, {"1001"});
            contact *c = contact_at(a, 0);
            ASSERT_EQ(alias_register(a, &timers), 0);
            request req = next_request();
            // Kept from before the answer, because handling it may clear the contact's pointer or
            // put a new transaction there. The checks below tell these cases apart by comparing
            // with it.
            osip_transaction_t *tr = c->register_transaction;
            answer(req, r.status, r.extra, "Answer", from);
            settle(); // what the answer armed at 0 ms runs
            EXPECT_EQ(a->reg_state, r.want_state);
            if (r.status == 200) {
                // Registered all the same; nothing refers to the released transaction.
                EXPECT_EQ(c->register_transaction, nullptr);
                EXPECT_EQ(a->expires, 600);
            } else {
                // Left to the end of the transaction, which retries (a 423
                // needs no contact: it registers again at once).
                if (c->register_transaction == tr) end_transaction(tr);
                EXPECT_NE(c->register_transaction, tr);
                // After a 423 a new REGISTER is already in flight. After a 401 or 302 the ended
                // transaction leaves the contact without one until its retry.
                EXPECT_EQ(c->register_transaction != nullptr, r.status == 423);
            }
        }
    }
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
    // Challenge 1 is answered at once, challenges 2 to 5 after 4 s, and from challenge 6 on after
    // gi_register_retry_interval, 30 s here. A registrar that rejects the credentials again and
    // again is thus asked at a slower pace.
    for (int delay : delays) {
        SCOPED_TRACE(delay);
        answer(r, 401, challenge, "Unauthorized");
        if (delay > 0) {
            EXPECT_EQ(pending(contact_register_timer, c), delay);
            // Nothing may leave before the clock is moved; otherwise the pending timer would be
            // checked while the request had already gone.
            EXPECT_TRUE(no_request(50));
            advance(delay);
        }
        r = next_request();
        ASSERT_EQ(r.method(), "REGISTER");
        EXPECT_TRUE(r.has_authorization());
        EXPECT_EQ(r.text.find("pw"), std::string::npos); // never the password itself
    }
    answer(r, 200, "", "OK");
    // Success resets the count, so the next challenge is again treated as the first and answered
    // without delay.
    EXPECT_EQ(c->auth_attempts, 0);
    EXPECT_EQ(a->reg_state, 1);
}

// With mode 0 the refresh goes out bare and waits to be challenged again; with mode 1 it carries
// credentials straight away.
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
        // Half of the granted 300 s, the moment the refresh is due.
        advance(150000);
        request refresh = next_request();
        ASSERT_EQ(refresh.method(), "REGISTER");
        EXPECT_EQ(refresh.has_authorization(), mode == 1);
    }
}

// The first REGISTER asks the registrar to drop all bindings, and SIP allows the Contact "*" only
// together with Expires 0. The challenge is answered with the device's own contact and normal
// expiry rather than with the star again. The flag is 0 after the 200, so later registrations are
// ordinary ones.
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

// An empty login leaves nothing to compute credentials from. In login/logout mode the user is
// asked through one event, sent to the first line although two exist.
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
    // The alias tries again by itself after 120 s, which leaves time to enter a login. Until then
    // no REGISTER goes out.
    EXPECT_EQ(pending(alias_register_timer, a), 120000);
    EXPECT_TRUE(no_request());
}

// The attempt count decides which event the refusals lead to: a 403 before any credentials were
// tried ends in LNE_ERRID, one after an attempt in LNE_REAUTH.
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
            // Set again for each round, so that all three refusals are judged from the same
            // starting point.
            c->auth_attempts = r.auth_attempts;
            ASSERT_EQ(alias_register_send(a, nullptr, c), 0);
            request req = next_request();
            osip_transaction_t *tr = c->register_transaction;
            answer(req, 403, "", "Forbidden");
            // The first two refusals are silent and the third reports. The shared counter is back
            // at 0 after the loop, so reporting again would take a new run of refusals.
            EXPECT_EQ(events_of(r.event), i == 2 ? 1 : 0);
            end_transaction(tr);
            EXPECT_EQ(pending(contact_register_timer, c), 5000);
        }
        EXPECT_EQ(p.forbidden_count, 0);
    }
}

TEST_F(registration, odd_challenges_are_answered_without_harm) {
    struct row {
        int status;
        const char *header;
        bool credentials; // the next REGISTER carries some
    };
    // A Digest without parameters and a 401 without a challenge give nothing to answer, so the
    // next REGISTER goes out bare. A nonce without a realm is enough for credentials. The 407 row
    // must come back as Proxy-Authorization, which is checked on its own.
    const row rows[] = {
        {401, "WWW-Authenticate: Digest\r\n", false}, // nothing the parser can read
        {401, "WWW-Authenticate: Digest nonce=\"n1\"\r\n", true},
        {407, "Proxy-Authenticate: Digest realm=\"p\", nonce=\"n2\"\r\n", true},
        {401, "", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.header);
        TearDown();
        SetUp();
        add_line();
        alias *a = add_alias(2, {"1001"});
        ASSERT_EQ(alias_register(a, &timers), 0);
        answer(next_request(), r.status, r.header, "Challenge");
        // This arrives without moving the clock, so an unusable challenge is followed by a new try
        // at once, just like a first good one.
        request again = next_request();
        ASSERT_EQ(again.method(), "REGISTER");
        // Both pointers start as null because the results of the two lookups are ignored. A
        // pointer that is still null means that the header is absent.
        osip_authorization_t *auth = nullptr;
        osip_proxy_authorization_t *proxy = nullptr;
        (void)osip_message_get_authorization(again.msg.get(), 0, &auth);
        (void)osip_message_get_proxy_authorization(again.msg.get(), 0, &proxy);
        EXPECT_EQ(auth != nullptr || proxy != nullptr, r.credentials);
        if (r.status == 407) {
            EXPECT_NE(proxy, nullptr);
        }
        answer(again, 200, "", "OK");
        EXPECT_EQ(a->reg_state, 1);
    }
}

TEST_F(registration, an_invite_never_answered_registers_the_account_again) {
    line *l = add_line();
    alias *a = add_alias(2, {"1001"});
    // A second account shows that the timeout makes the other alias register again too, not just
    // the one that placed the call.
    alias *next = add_alias(3, {"2001"});
    a->reg_state = 1;
    call *c = call_create(l);
    ASSERT_NE(c, nullptr);
    l->current_call = c;
    // The transaction is built from a parsed message and is not sent, so the test can end it
    // without waiting for the stack's INVITE timeout.
    const std::string wire = "INVITE sip:2002@127.0.0.1 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKinv1\r\n"
                             "From: <sip:1001@127.0.0.1>;tag=f\r\n"
                             "To: <sip:2002@127.0.0.1>\r\n"
                             "Call-ID: inv1\r\n"
                             "CSeq: 1 INVITE\r\n"
                             "Content-Length: 0\r\n\r\n";
    osip_message_ptr invite = osip_message_parse_ptr(wire.data(), wire.size());
    ASSERT_NE(invite, nullptr);
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(osip_transaction_init(&tr, ICT, p.osip, invite.get()), 0);
    // The kill callback is handed little more than the transaction, and this instance pointer is
    // its way back to the program's state.
    osip_transaction_set_your_instance(tr, &app);
    // Both the call and the alias refer to the transaction. Ending it must clear both pointers, or
    // one of them would be left on a transaction that is over.
    c->invite_transaction = tr;
    a->invite_transaction = tr;

    // The stack's INVITE timeout ends the transaction: no dialog exists.
    p.osip->kill_callbacks[OSIP_ICT_KILL_TRANSACTION](OSIP_ICT_KILL_TRANSACTION, tr);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, LNE_TIMEOUT);
    EXPECT_EQ(a->reg_state, 0);
    EXPECT_EQ(a->invite_transaction, nullptr);
    EXPECT_EQ(c->invite_transaction, nullptr);
    EXPECT_TRUE(logged("remove call's inv trans!"));
    // Both registrations are due at 0 ms but not sent yet; settle() below lets them run, the
    // failed account first.
    EXPECT_EQ(pending(alias_register_timer, a), 0);
    EXPECT_EQ(pending(alias_register_timer, next), 0);
    settle();
    EXPECT_EQ(next_request().user(), "1001");
    EXPECT_EQ(next_request().user(), "2001");
}

// --- Other non-INVITE answers -----------------------------------------------

TEST_F(registration, refer_answers_reach_the_line_of_the_current_call) {
    struct row {
        int status;
        bool current; // the call is the line's current call
        int event;    // posted to the line, -1 none
    };
    // A 2xx becomes LNE_SUCCESS, and both a 4xx and a 5xx become LNE_FAIL. In the last row the
    // call is in the line's list without being current, so even a success is not posted.
    const row rows[] = {
        {202, true, LNE_SUCCESS}, {403, true, LNE_FAIL}, {503, true, LNE_FAIL}, {202, false, -1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.status);
        TearDown();
        SetUp();
        line *l = add_line();
        call *c = call_create(l);
        ASSERT_NE(c, nullptr);
        if (r.current)
            l->current_call = c;
        else
            ASSERT_EQ(klist_push_back(&l->calls, c), 0);
        // All messages share one Call-ID and the tags ours and theirs, so the REFER answer matches
        // the dialog created from the INVITE's 200. The method goes into CSeq and into the branch,
        // which keeps the two transactions apart.
        auto wire = [](const std::string &first, const std::string &method,
                       const std::string &to_tag) {
            return first + "\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bKref" + method +
                   "\r\nFrom: <sip:1001@127.0.0.1>;tag=ours\r\nTo: <sip:2002@127.0.0.1>" + to_tag +
                   "\r\nCall-ID: ref-call\r\nCSeq: 2 " + method +
                   "\r\nContact: <sip:2002@127.0.0.1>\r\nContent-Length: 0\r\n\r\n";
        };
        const std::string ok = wire("SIP/2.0 200 OK", "INVITE", ";tag=theirs");
        osip_message_ptr answered = osip_message_parse_ptr(ok.data(), ok.size());
        ASSERT_NE(answered, nullptr);
        osip_dialog_t *d = nullptr;
        // Created from the caller's side: the From tag becomes the local tag and the To tag the
        // remote one, as in the REFER that follows.
        ASSERT_EQ(osip_dialog_init_as_uac(&d, answered.get()), 0);
        c->dialog = d; // the call owns it

        const std::string refer = wire("REFER sip:2002@127.0.0.1 SIP/2.0", "REFER", ";tag=theirs");
        osip_message_ptr request = osip_message_parse_ptr(refer.data(), refer.size());
        ASSERT_NE(request, nullptr);
        osip_transaction_t *tr = nullptr;
        ASSERT_EQ(osip_transaction_init(&tr, NICT, p.osip, request.get()), 0);
        osip_transaction_set_your_instance(tr, &app);
        const std::string answer_text =
            wire("SIP/2.0 " + std::to_string(r.status) + " Answer", "REFER", ";tag=theirs");
        osip_message_ptr answer = osip_message_parse_ptr(answer_text.data(), answer_text.size());
        ASSERT_NE(answer, nullptr);
        // The callbacks are called directly in place of the stack, which has one per class of
        // status: 202 takes the first, 403 the second and 503 the last.
        if (r.status < 300)
            nict_status_2xx_received(OSIP_NICT_STATUS_2XX_RECEIVED, tr, answer.get());
        else if (r.status < 500)
            nict_status_4xx_received(OSIP_NICT_STATUS_4XX_RECEIVED, tr, answer.get());
        else
            nict_status_err_received(OSIP_NICT_STATUS_5XX_RECEIVED, tr, answer.get());
        EXPECT_EQ(static_cast<int>(g_events.size()), r.event < 0 ? 0 : 1);
        if (!g_events.empty()) {
            EXPECT_EQ(g_events[0].event, r.event);
            EXPECT_EQ(g_events[0].l, l);
        }
        // No transfer session exists in this test. The log shows that the current call's line gets
        // its event even so, while a call that is not current stops earlier.
        EXPECT_TRUE(logged(r.current ? "no transfer session found for refer response!"
                                     : "not current call!"));
        end_transaction(tr);
    }
}

// --- 423, 409, redirects ---------------------------------------------------

TEST_F(registration, interval_too_brief_adopts_only_a_longer_usable_interval) {
    struct row {
        const char *header;
        int want_expires; // 0: not adopted, retried by the end of the transaction
    };
    // Min-Expires is used when it is longer than the 300 s asked for, and a plain Expires serves
    // when it is missing. The huge value is cut to REGISTER_MAX_EXPIRES. Zero, negative, equal or
    // unreadable intervals would only repeat the refused request, so the usual 5 s retry takes
    // over.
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
        // Saved first, since an adopted interval replaces the contact's transaction while the
        // answer is handled.
        osip_transaction_t *tr = c->register_transaction;
        answer(first, 423, r.header, "Interval Too Brief");
        if (r.want_expires) {
            EXPECT_EQ(a->expires, r.want_expires);
            // The interval becomes the alias's minimum as well, so a later grant below it is not
            // taken.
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

// By default a 409 is shown to the user as LOGOUT and no alias retry is armed. With
// gi_ignore_reg_409 set, the lines hear nothing and the alias tries again after 150 s, half of its
// 300 s.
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
    a->outbound_proxy = a->server; // every target is reached through the registrar
    ASSERT_EQ(alias_register(a, &timers), 0);
    struct row {
        const char *contact;
        const char *want_ruri; // the target's port is kept
    };
    // Each pass begins with a REGISTER already waiting: the first comes from the alias_register()
    // above, the next from the one at the end of the pass before. The second target has no port
    // and its Contact carries expires=60, neither of which may show up in the Request-URI.
    for (const row &t : {row{"<sip:1001@127.0.0.5:5088>", "sip:127.0.0.5:5088"},
                         row{"<sip:1001@127.0.0.6>;expires=60", "sip:127.0.0.6"}}) {
        SCOPED_TRACE(t.contact);
        answer(next_request(), 302, std::string("Contact: ") + t.contact + "\r\n", "Moved");
        request r = next_request();
        ASSERT_EQ(r.method(), "REGISTER");
        EXPECT_EQ(r.ruri(), t.want_ruri);
        // The identity stays the account's at the new host.
        EXPECT_EQ(r.user(), "1001");
        EXPECT_STREQ(r.msg->to->url->host, r.msg->req_uri->host);
        // The port is part of where the request goes, not of who registers, so the To header has
        // the new host without it.
        EXPECT_EQ(r.msg->to->url->port, nullptr);
        answer(r, 200, "", "OK");
        EXPECT_EQ(a->reg_state, 1);
        ASSERT_EQ(alias_register(a, &timers), 0); // a new registration may be redirected again
    }
}

TEST_F(registration, a_redirect_to_a_port_registers_there) {
    // The target is reached by its Request-URI: no outbound proxy.
    add_line();
    alias *a = add_alias(2, {"1001"});
    sockaddr_in moved{};
    // A second socket on a port of its own. A REGISTER that still went to the old registrar would
    // not arrive here, so this checks the real destination and not just the text of the request.
    unique_fd target = udp_socket(&moved);
    ASSERT_TRUE(target);
    ASSERT_EQ(alias_register(a, &timers), 0);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(moved.sin_port));
    answer(next_request(), 302, "Contact: <sip:1001@" + where + ">\r\n", "Moved");
    std::string text;
    ASSERT_TRUE(recv_text(target.get(), text, 3000)) << "nothing reached " << where;
    // Searching backwards from position 0 can match at the very start only, so this is a prefix
    // test on the request line.
    EXPECT_EQ(text.rfind("REGISTER sip:" + where + " SIP/2.0", 0), 0u) << text;
}

TEST_F(registration, redirects_stop_at_a_loop_or_after_five) {
    struct row {
        bool loop; // always the same target, else a new one each time
        // With the same target each time, the first redirect is followed and the second is
        // recognised as a loop. With fresh targets the limit REGISTER_MAX_REDIRECTS ends the
        // chain.
        int want_followed;
    };
    for (const row r : {row{true, 1}, row{false, REGISTER_MAX_REDIRECTS}}) {
        SCOPED_TRACE(r.loop);
        TearDown();
        SetUp();
        add_line();
        alias *a = add_alias(2, {"1001"});
        a->outbound_proxy = a->server; // every target is reached through the registrar
        contact *c = contact_at(a, 0);
        ASSERT_EQ(alias_register(a, &timers), 0);
        request req = next_request();
        int followed = 0;
        // The ten passes are a safety bound above the redirect limit; the loop normally leaves
        // through the break below, when nothing more is sent.
        for (int i = 0; i < 10 && req.msg; ++i) {
            osip_transaction_t *tr = c->register_transaction;
            const std::string target = r.loop ? "127.0.0.5" : "127.0.0." + std::to_string(10 + i);
            answer(req, 302, "Contact: <sip:1001@" + target + ">\r\n", "Moved");
            // An empty msg means that no request came, which is the expected end here.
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
        // At most 500 passes with a pause of 10 ms each, about 5 s in all. The loop also ends at
        // once for a contact without a transaction, so callers must have let the request go out
        // first.
        for (int i = 0; i < 500 && c->register_transaction; ++i) {
            settle();
            pollfd none{daemon_fd.get(), POLLIN, 0};
            (void)poll(&none, 1, 10); // nothing comes: a bounded pause
        }
        // A failed ASSERT in a helper returns from the helper only, and the calling test goes on
        // with its next line.
        ASSERT_EQ(c->register_transaction, nullptr);
    }
};

TEST_F(unanswered, a_lost_registration_is_reported_and_retried) {
    // Seconds: an unanswered REGISTER is tried again after 7000 ms, on the alias's timer and not
    // on the contact's 5 s one.
    gi_register_retry_interval = 7;
    add_line();
    alias *a = add_alias(2, {"1001"});
    ASSERT_EQ(alias_register(a, &timers), 0);
    // Runs what is due now so that the REGISTER is in flight. Without a transaction on the
    // contact, wait_end() would return before anything had timed out.
    settle();
    wait_end(contact_at(a, 0));
    EXPECT_EQ(a->reg_state, 0);
    EXPECT_EQ(pending(alias_register_timer, a), 7000);
    EXPECT_EQ(events_of(LNE_DISCONNECT), 1);
    EXPECT_TRUE(logged("register timedout"));
}

// In backup mode group_register() starts with the first alias, and the second is used when the
// first gets no answer. The lines are not told of a disconnect, since the backup steps in.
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
    // State 3 is seen while the backup's logout is still unanswered: its REGISTER with Expires 0
    // is taken from the wire just below.
    EXPECT_EQ(backup->reg_state, 3);
    request unreg = next_request();
    ASSERT_EQ(unreg.user(), "2001");
    EXPECT_EQ(header_value(unreg.msg.get(), "expires"), "0");
}

// An unanswered logout still ends with the alias unregistered. The lines get LOGOUT in capitals,
// where an answered logout gives them "logout".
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

TEST_F(registration, an_unanswered_register_tells_the_lines_by_configuration) {
    // The four configuration values are listed in the order mul_svr, mul_num, old_ui, omode; the
    // rest of a row is the state before the loss and what each line should get.
    struct row {
        const char *name;
        int mul_svr, mul_num, old_ui, omode;
        int was_registered; // state before the lost REGISTER
        const char *notice; // to every line, or nullptr
        int event;          // to every line, or -1
    };
    // A plain first registration that is lost reports a disconnect, while a lost plain refresh
    // stays silent. With several servers or numbers the lines also get an RSIP text. The last row
    // replaces the disconnect by LNE_REGISTRY_FAIL.
    const row rows[] = {
        {"plain", 0, 0, 0, 0, 0, nullptr, LNE_DISCONNECT},
        {"plain, lost refresh", 0, 0, 0, 0, 1, nullptr, -1},
        {"servers", 1, 0, 0, 0, 1, "RSIP4", LNE_DISCONNECT},
        {"numbers", 0, 1, 0, 0, 1, "RSIP3", LNE_DISCONNECT},
        {"ccp mode 2", 0, 0, 2, 2, 0, nullptr, LNE_REGISTRY_FAIL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        gi_mul_svr = r.mul_svr;
        gi_mul_num = r.mul_num;
        gi_old_ui = r.old_ui;
        gi_omode = r.omode;
        add_line();
        add_line();
        // The alias is added as 4 and the second contact is the one that fails, so the two
        // numberings cannot be confused: RSIP4 names the server, and RSIP3 the second number,
        // counted from 2 as in SVRD3.
        alias *a = add_alias(4, {"1001", "1002"});
        contact *c = contact_at(a, 1);
        a->reg_state = r.was_registered;
        c->register_started = 1;
        // Sends for this one contact directly, so exactly one REGISTER is lost. The texts of both
        // lines are drained before the loss, and what is read later comes from it.
        ASSERT_EQ(alias_register_send(a, nullptr, c), 0);
        (void)next_request();
        (void)ui_texts(0);
        (void)ui_texts(1);
        end_transaction(c->register_transaction); // the stack gave up: no answer
        EXPECT_EQ(a->reg_state, 0);
        EXPECT_EQ(pending(alias_register_timer, a), 10000);
        for (size_t i = 0; i < 2; ++i) {
            std::vector<std::string> texts = ui_texts(i);
            const std::vector<std::string> want =
                r.notice ? std::vector<std::string>{r.notice} : std::vector<std::string>{};
            EXPECT_EQ(texts, want);
        }
        // Two events for two lines: each line is told once. The total is checked as well as the
        // count by kind, so an extra event of another kind would fail too.
        EXPECT_EQ(static_cast<int>(g_events.size()), r.event < 0 ? 0 : 2);
        EXPECT_EQ(events_of(r.event), r.event < 0 ? 0 : 2);
    }
}

TEST_F(registration, a_logout_answered_reports_the_logout_in_the_line_dialect) {
    struct row {
        int old_ui;
        const char *want;
    };
    // With gi_old_ui at 2 the same logout is written as a CCP message with its own header lines,
    // ended by an empty line.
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
        // Must be an ASSERT, since back() on an empty vector is undefined. Only the last text is
        // compared, so other texts may come before the logout.
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts.back(), r.want);
    }
}

TEST_F(registration, a_logout_of_two_contacts_stays_a_logout) {
    add_line();
    alias *a = add_alias(2, {"1001", "1002"});
    a->reg_state = 1;
    ASSERT_EQ(alias_unregister(a, &timers), 0);
    request first = next_request();
    request second = next_request();
    EXPECT_EQ(header_value(first.msg.get(), "expires"), "0");
    EXPECT_EQ(header_value(second.msg.get(), "expires"), "0");
    (void)ui_texts(0);
    answer(first, 200, "", "OK");
    answer(second, 200, "", "OK"); // answered after the first ended the logout
    EXPECT_EQ(a->reg_state, 0);
    EXPECT_EQ(pending(alias_register_timer, a), -1);
    // One text, although two answers came: the second finds the alias already at state 0 and must
    // be taken neither for another logout nor for a login, which would raise LNE_CONNECT.
    EXPECT_EQ(ui_texts(0), (std::vector<std::string>{"logout"}));
    EXPECT_EQ(events_of(LNE_CONNECT), 0);
}

TEST_F(registration, a_login_ends_registered_and_a_logout_unregistered_whatever_answers_are_late) {
    // The user's two commands, the first one's REGISTER (r1) and the
    // second's (r2), in every order the answers can take. "race": the first
    // answer arrives after the second command but before its REGISTER left.
    enum step { SECOND_COMMAND, TAKE_R2, ANSWER_R1, ANSWER_R2 };
    struct row {
        const char *name;
        bool logout_first; // :logout then :login, else :login then :logout
        std::vector<step> steps;
    };
    const row rows[] = {
        {"logout answered, then login", true, {ANSWER_R1, SECOND_COMMAND, TAKE_R2, ANSWER_R2}},
        {"login, race with the logout's answer",
         true,
         {SECOND_COMMAND, ANSWER_R1, TAKE_R2, ANSWER_R2}},
        {"login, logout answered first", true, {SECOND_COMMAND, TAKE_R2, ANSWER_R1, ANSWER_R2}},
        {"login, logout answered last", true, {SECOND_COMMAND, TAKE_R2, ANSWER_R2, ANSWER_R1}},
        {"login answered, then logout", false, {ANSWER_R1, SECOND_COMMAND, TAKE_R2, ANSWER_R2}},
        {"logout, race with the login's answer",
         false,
         {SECOND_COMMAND, ANSWER_R1, TAKE_R2, ANSWER_R2}},
        {"logout, login answered first", false, {SECOND_COMMAND, TAKE_R2, ANSWER_R1, ANSWER_R2}},
        {"logout, login answered last", false, {SECOND_COMMAND, TAKE_R2, ANSWER_R2, ANSWER_R1}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        add_line();
        alias *a = add_alias(2, {"1001"});
        contact *c = contact_at(a, 0);
        if (r.logout_first) {
            // A logout needs something to log out from, so this branch registers in full first.
            // That also leaves a refresh timer pending when the logout comes.
            ASSERT_EQ(alias_register(a, &timers), 0);
            answer(next_request(), 200, "", "OK");
            ASSERT_EQ(a->reg_state, 1);
            ASSERT_EQ(alias_unregister(a, &timers), 0);
        } else {
            ASSERT_EQ(alias_register(a, &timers), 0);
        }
        request r1 = next_request();
        ASSERT_EQ(r1.method(), "REGISTER");
        request r2;
        for (step s : r.steps) {
            switch (s) {
            case SECOND_COMMAND:
                // The command only has to be accepted here. Its REGISTER is taken from the wire in
                // a step of its own, which is what lets the race rows put the first answer in
                // between.
                ASSERT_EQ(
                    r.logout_first ? alias_register(a, &timers) : alias_unregister(a, &timers), 0);
                break;
            case TAKE_R2:
                r2 = next_request();
                ASSERT_EQ(r2.method(), "REGISTER");
                break;
            case ANSWER_R1:
                answer(r1, 200, "", "OK");
                break;
            case ANSWER_R2:
                answer(r2, 200, "", "OK");
                break;
            }
        }
        // The second command's REGISTER asked for what that command wants.
        const std::string want_expires = r.logout_first ? "300" : "0";
        EXPECT_EQ(header_value(r2.msg.get(), "expires"), want_expires);
        EXPECT_NE(contact_text(r2.msg.get()).find("expires=" + want_expires), std::string::npos)
            << contact_text(r2.msg.get());
        if (r.logout_first) {
            // Registered, and kept so: the refresh is due at half the expiry.
            EXPECT_EQ(a->reg_state, 1);
            EXPECT_EQ(pending(alias_register_timer, a), 150000);
            advance(150000);
            request refresh = next_request();
            ASSERT_EQ(refresh.method(), "REGISTER");
            EXPECT_EQ(header_value(refresh.msg.get(), "expires"), "300");
        } else {
            // Unregistered, and nothing registers the contact again.
            EXPECT_EQ(a->reg_state, 0);
            EXPECT_EQ(pending(alias_register_timer, a), -1);
            EXPECT_EQ(pending(contact_register_timer, c), -1);
            // Ten minutes cover four refresh periods of 150 s, so a late login answer that had
            // armed a refresh would be caught here.
            advance(600000);
            EXPECT_TRUE(no_request());
        }
        // Another round of commands is obeyed as usual.
        ASSERT_EQ(r.logout_first ? alias_unregister(a, &timers) : alias_register(a, &timers), 0);
        request again = next_request();
        ASSERT_EQ(again.method(), "REGISTER");
        answer(again, 200, "", "OK");
        EXPECT_EQ(a->reg_state, r.logout_first ? 0 : 1);
    }
}

TEST_F(registration, a_retry_pending_at_logout_does_not_register_the_contact_again) {
    add_line();
    alias *a = add_alias(2, {"1001"});
    contact *c = contact_at(a, 0);
    ASSERT_EQ(alias_register(a, &timers), 0);
    request first = next_request();
    // Saved before the answer so that the very transaction that got the 503 can be ended; its end,
    // not the 503 itself, arms the retry.
    osip_transaction_t *tr = c->register_transaction;
    answer(first, 503, "", "Unavailable");
    end_transaction(tr); // a final failure: the contact is tried again in 5 s
    ASSERT_EQ(pending(contact_register_timer, c), 5000);
    ASSERT_EQ(alias_unregister(a, &timers), 0);
    // The logout has to cancel the contact's own retry. If it were left pending, it would register
    // the contact again 5 s later, which the advance by 10 s below would show.
    EXPECT_EQ(pending(contact_register_timer, c), -1);
    request logout = next_request();
    EXPECT_EQ(header_value(logout.msg.get(), "expires"), "0");
    answer(logout, 200, "", "OK");
    EXPECT_EQ(a->reg_state, 0);
    advance(10000);
    EXPECT_TRUE(no_request());
}

// --- System time ---------------------------------------------------------------

TEST_F(registration, the_clock_is_set_only_from_a_complete_date) {
    struct row {
        const char *date;
        bool set;
        time_t when;
    };
    // The time is read as UTC whether or not GMT is written: 22 Dec 2026 begins at 1797897600, and
    // ten hours add 36000, giving 1797933600. A time without seconds, a date without a time and
    // free text are refused whole instead of being filled up with zeros.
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
        // The Date header is a side matter: a 200 registers the alias even when the date is
        // useless.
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
    // The first SUBSCRIBE is not sent at once but 2 s later, on a timer, and it needs a registered
    // alias at that moment.
    ASSERT_EQ(alias_subscriber(a, &timers), 0);
    EXPECT_EQ(pending(alias_subscriber_timer, a), 2000);
    advance(2000);
    request r = next_request();
    ASSERT_EQ(r.method(), "SUBSCRIBE");
    osip_transaction_t *tr = a->subscribe_transaction;
    answer(r, 405, "", "Method Not Allowed");
    // The tag of the answer is kept even though the subscription was refused.
    EXPECT_EQ(a->subscribe_tag.value_or(""), "reg77");
    end_transaction(tr);
    EXPECT_EQ(a->subscribe_transaction, nullptr);
    // No timer after the end of the transaction means no further try, unlike the failures that
    // back off below.
    EXPECT_EQ(pending(alias_subscriber_timer, a), -1);
}

// The granted 1200 s give a refresh after 600 s. The contrast to the refused case is that the 200
// clears the transaction by itself, without end_transaction().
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
    // The delay is 10 s for each failure in a row, the new one included: 4 before gives 5 times 10
    // s, 28 before gives 290 s. From the thirtieth failure on it jumps to one hour, so 29 before
    // gives 3600 s and not 300 s.
    const row rows[] = {{0, 10000}, {4, 50000}, {28, 290000}, {29, 3600000}, {30, 3600000}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.failures_before);
        a->subscribe_failures = r.failures_before;
        subscribe_on_end(a, 0);
        EXPECT_EQ(pending(alias_subscriber_timer, a), r.want_delay);
        // The rows share one alias without a reset, so each call finds the timer of the row before
        // and must replace it.
        EXPECT_EQ(pending_count(alias_subscriber_timer, a), 1);
    }
}

// The alias is left unregistered, so the timer fires after 2 s, sends nothing and looks again
// after 5 s, until the alias is registered.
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
    // The timer is armed by hand, so the test does not depend on what starts the keepalive in
    // normal use.
    ASSERT_EQ(ktimer_set(&timers, 1000, alias_options_timer, a), 0);
    advance(1000);
    EXPECT_EQ(next_request().method(), "OPTIONS");
    EXPECT_EQ(next_request().method(), "OPTIONS");
    // One timer serves the whole alias and is armed again once, even though it sent one OPTIONS
    // for each of the two contacts.
    EXPECT_EQ(pending(alias_options_timer, a), 90000);
    EXPECT_EQ(pending_count(alias_options_timer, a), 1);
    a->reg_state = 0;
    advance(90000);
    EXPECT_TRUE(no_request());
    // Without a registration the timer stays alive at a shorter interval but sends nothing, so the
    // keepalive picks up again after a new registration.
    EXPECT_EQ(pending(alias_options_timer, a), 5000);
}

// --- MESSAGE and message-read NOTIFY ------------------------------------------------

TEST_F(registration, ui_message_goes_from_the_chosen_number) {
    gi_mul_num = 1;
    line *l = add_line();
    add_alias(2, {"1001", "1002"});
    // The prefix #2 picks the second number, so the From user is 1002. It is cut off before the
    // target, which is bob, and the newline divides target from text.
    ASSERT_EQ(alias_message(l, "#2bob\nhello there"), 0);
    request r = next_request();
    ASSERT_EQ(r.method(), "MESSAGE");
    EXPECT_EQ(r.user(), "1002");
    EXPECT_NE(r.text.find("sip:bob@"), std::string::npos);
    EXPECT_NE(r.text.find("hello there"), std::string::npos);
}

TEST_F(registration, ui_message_to_a_target_with_a_host_goes_to_that_target_as_it_is) {
    line *l = add_line();
    alias *a = add_alias(2, {"1001"});
    a->reg_state = 1;
    a->outbound_proxy = a->server; // every target is reached through the registrar
    const std::string registrar = "127.0.0.1:" + std::to_string(ntohs(g_registrar.sin_port));
    struct row {
        std::string target, want_uri;
    };
    // A target with a host keeps its own host and port, and one without gets the registrar's.
    // Outside angle brackets, ;user=phone belongs to the To header and is left out of the
    // Request-URI; inside them it is part of the URI and stays.
    const row rows[] = {
        {"alice@192.0.2.7", "sip:alice@192.0.2.7"},
        {"sip:bob@192.0.2.8:5070", "sip:bob@192.0.2.8:5070"},
        {"carol@gw.example.net;user=phone", "sip:carol@gw.example.net"}, // a To parameter
        {"<sip:erin@gw.example.net;user=phone>", "sip:erin@gw.example.net;user=phone"},
        {"dave", "sip:dave@" + registrar}, // a bare user goes to the account's registrar
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.target);
        l->pace_due_ms = 0; // each row is a person's message of its own, not one burst
        ASSERT_EQ(alias_message(l, (r.target + "\nhello").c_str()), 0);
        request m = next_request();
        ASSERT_EQ(m.method(), "MESSAGE");
        EXPECT_EQ(m.ruri(), r.want_uri);
        EXPECT_EQ(m.text.find("@192.0.2.7@"), std::string::npos) << m.text;
        EXPECT_EQ(m.user(), "1001");
        // Every request is answered before the next. The five rows send ten in all, more than a
        // line may have waiting, so unanswered ones would soon be refused.
        answer(m, 200, "", "OK");
        // A NOTIFY takes its target and the message identifier divided by a space, where a MESSAGE
        // uses a newline.
        ASSERT_EQ(alias_notify(l, (r.target + " 17").c_str()), 0);
        request n = next_request();
        ASSERT_EQ(n.method(), "NOTIFY");
        EXPECT_EQ(n.ruri(), r.want_uri);
        answer(n, 200, "", "OK");
    }
    char *to = nullptr;
    ASSERT_EQ(alias_message(l, "alice@192.0.2.7\nhi"), 0);
    request m = next_request();
    ASSERT_EQ(osip_to_to_str(m.msg->to, &to), 0);
    // Takes over the string that osip allocated, so it is freed even if the check fails; to stays
    // valid for as long as owned lives.
    osip_text_ptr owned(to);
    EXPECT_EQ(std::string(to), "<sip:alice@192.0.2.7>");
}

TEST_F(registration, a_line_keeps_a_few_ui_messages_in_flight_and_refuses_more) {
    line *l = add_line();
    line *other = add_line();
    alias *a = add_alias(2, {"1001"});
    a->reg_state = 1;
    std::vector<request> sent;
    for (int i = 0; i < LINE_MAX_UI_REQUESTS; ++i) {
        ASSERT_EQ(alias_message(l, ("bob\ntext " + std::to_string(i)).c_str()), 0);
        sent.push_back(next_request());
        ASSERT_EQ(sent.back().method(), "MESSAGE");
    }
    // The registrar holds its answers: one more is refused, with a line.
    EXPECT_EQ(alias_message(l, "bob\none too many"), -1);
    // MESSAGE and NOTIFY share one limit per line, so the full line refuses this as well. The log
    // text below has the number 4 written out and must change together with LINE_MAX_UI_REQUESTS.
    EXPECT_EQ(alias_notify(l, "bob 12"), -1);
    EXPECT_TRUE(logged("line 1: 4 messages wait for an answer, MESSAGE to bob refused"));
    EXPECT_TRUE(no_request());
    // Another line has its own.
    ASSERT_EQ(alias_message(other, "carol\nhello"), 0);
    EXPECT_EQ(next_request().method(), "MESSAGE");

    // An answer frees a place at once; so does the end of a transaction.
    answer(sent[0], 200, "", "OK");
    ASSERT_EQ(alias_message(l, "bob\nagain"), 0);
    EXPECT_EQ(next_request().method(), "MESSAGE");
    EXPECT_EQ(alias_message(l, "bob\nstill too many"), -1);
    // One of the requests still waiting. It is ended without an answer, to show that its place is
    // freed on that path too.
    osip_transaction_t *waiting = l->ui_requests[1];
    ASSERT_NE(waiting, nullptr);
    end_transaction(waiting); // as when the stack gives up waiting
    // The ended transaction is only compared as an address here and must not be followed. If it
    // stayed in the list, the line would lose one place for good.
    EXPECT_EQ(std::count(l->ui_requests.begin(), l->ui_requests.end(), waiting), 0);
    ASSERT_EQ(alias_notify(l, "bob 12"), 0);
    EXPECT_EQ(next_request().method(), "NOTIFY");
}

// A message without a newline and a notify without a space cannot be split, and the last one is
// well formed but no alias exists to send it. All three return -1 and nothing goes out.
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
    // 300 characters are long enough to overrun or be cut by a small fixed buffer. The exact
    // comparison of the body at the end would show a single lost character.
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
