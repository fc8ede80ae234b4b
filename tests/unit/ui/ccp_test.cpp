#include <cstring>
#include <string>

#include <osip2/osip_dialog.h>
#include <osipparser2/osip_parser.h>

#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "sipstack/osip_owned.h"
#include "ui/ccp.h"
#include "ui_fixture.h"

using namespace uitest;

namespace {

// A dialog as an incoming INVITE from the given From header value makes it.
osip_dialog_ptr make_dialog(const std::string &from) {
    // The comma expression runs parser_init() once, on the first call, because osip must be
    // initialised before it can parse a message. Later calls find the static already set.
    static const bool parser_ready = (parser_init(), true);
    (void)parser_ready;
    const std::string invite = "INVITE sip:100@127.0.0.1 SIP/2.0\r\n"
                               "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK1\r\n"
                               "From: " +
                               from +
                               ";tag=a1\r\n"
                               "To: <sip:100@127.0.0.1>\r\n"
                               "Call-ID: c1@127.0.0.1\r\n"
                               "CSeq: 1 INVITE\r\n"
                               "Contact: <sip:peer@127.0.0.1:5062>\r\n"
                               "Content-Length: 0\r\n\r\n";
    // The response supplies the half of the dialog the INVITE lacks: its To tag b2 becomes the
    // local tag, while the INVITE's From header becomes the remote URI that the identity getters
    // read. Via, Call-ID and CSeq match the request.
    const std::string ringing = "SIP/2.0 180 Ringing\r\n"
                                "Via: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK1\r\n"
                                "From: " +
                                from +
                                ";tag=a1\r\n"
                                "To: <sip:100@127.0.0.1>;tag=b2\r\n"
                                "Call-ID: c1@127.0.0.1\r\n"
                                "CSeq: 1 INVITE\r\n"
                                "Contact: <sip:100@127.0.0.1:5060>\r\n"
                                "Content-Length: 0\r\n\r\n";
    osip_message_ptr req = osip_message_parse_ptr(invite.data(), invite.size());
    osip_message_ptr resp = osip_message_parse_ptr(ringing.data(), ringing.size());
    // A From value that osip cannot parse ends as a null dialog, not a crash; callers that need a
    // dialog assert on it.
    if (!req || !resp) return nullptr;
    osip_dialog_t *d = nullptr;
    if (osip_dialog_init_as_uas(&d, req.get(), resp.get()) != 0) return nullptr;
    return osip_dialog_ptr(d);
}

// A call of the test: its dialog is owned here, not by the call.
struct test_call {
    call c;
    osip_dialog_ptr dialog;
    explicit test_call(const std::string &from = "") {
        if (!from.empty()) {
            dialog = make_dialog(from);
            // The call borrows the pointer, so the test_call must outlive any use of c. With an
            // empty from, c.dialog keeps its default and the call counts as having no dialog.
            c.dialog = dialog.get();
        }
    }
};

// The greeting is taken off the peer socket in SetUp because ui_texts reads one datagram per loop
// pass: a greeting left there would be returned in place of the test's first message, and it has
// no terminating NUL, which ui_texts expects.
class ccp_link : public ui_link {
  protected:
    void SetUp() override {
        ui_link::SetUp();
        connect();
        std::string greeting;
        ASSERT_TRUE(recv_datagram(peer.get(), greeting)); // "RSIP" of the default dialect
    }
    void TearDown() override {
        // A test may leave a call in the list that was a local of its body, so the list is emptied
        // before the base teardown.
        while (klist_pop(&l.calls)) {
        }
        ui_link::TearDown();
    }
};

} // namespace

TEST(ccp, builders_frame_bodies_as_ccp_messages) {
    char buf[CCP_MESSAGE_SIZE];
    // The frame adds the "CCP/1.0" first line before the body and one newline after it.
    build_ccp_message(buf, sizeof buf, "INFO", "x: y\n");
    EXPECT_STREQ(buf, "INFO CCP/1.0\nx: y\n\n");
    build_state_message(buf, sizeof buf, "IDLE", "");
    // Three newlines end the text: one closes the phone-state line, one follows the (here empty)
    // state text, and one comes from the frame. With "number: 1001\n" below, the state text's own
    // newline comes on top of the last two.
    EXPECT_STREQ(buf, "STATE CCP/1.0\nphone-state: IDLE\n\n\n");
    build_state_message(buf, sizeof buf, "DIALING", "number: 1001\n");
    EXPECT_STREQ(buf, "STATE CCP/1.0\nphone-state: DIALING\nnumber: 1001\n\n\n");
    build_register_state(buf, sizeof buf, "LOGIN");
    EXPECT_STREQ(buf, "INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n\n");
    int n = build_cdr(buf, sizeof buf, "OUT", "1001", "Bob", 1700000000, 42);
    EXPECT_STREQ(buf, "INFO CCP/1.0\ninfo-type: CDR\ndirection: OUT\nnumber: 1001\nname: Bob\n"
                      "start: 1700000000\nduration: 42\n\n");
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    // A null buffer and a zero size are both refused with -1, since not even a terminator could be
    // stored.
    EXPECT_EQ(build_ccp_message(nullptr, 10, "INFO", ""), -1);
    EXPECT_EQ(build_ccp_message(buf, 0, "INFO", ""), -1);
}

TEST(ccp, builders_cut_huge_texts_at_their_bounds) {
    const std::string huge(100000, 'n');
    char big[4096];
    struct bound_case {
        const char *what;
        int length;
        int max_length;
    };
    // The buffer is 4096 bytes, so the limits seen here are the builders' own: 511 characters for
    // a message, and for a call record a 255-character body, giving 13 + 255 + 1 = 269. The calls
    // share one buffer, which is fine because just their returned lengths are compared.
    const bound_case cases[] = {
        {"ccp message", build_ccp_message(big, sizeof big, "INFO", huge.c_str()), 511},
        {"state message", build_state_message(big, sizeof big, huge.c_str(), huge.c_str()), 511},
        {"register state", build_register_state(big, sizeof big, huge.c_str()), 511},
        {"cdr", build_cdr(big, sizeof big, "IN", huge.c_str(), huge.c_str(), 1, 2),
         // the 255-character body in its frame
         static_cast<int>(std::strlen("INFO CCP/1.0\n")) + 255 + 1},
    };
    for (const bound_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_LE(c.length, c.max_length);
        EXPECT_GT(c.length, 0);
    }
    // A small buffer bounds the text too.
    char small[8];
    // Unlike snprintf, the result is the length stored, not the length wanted: 8 bytes hold 7
    // characters and the terminator.
    EXPECT_EQ(build_state_message(small, sizeof small, "IDLE", ""), 7);
    EXPECT_STREQ(small, "STATE C");
}

TEST(ccp, state_names_follow_the_state_numbers) {
    struct name_case {
        int state;
        const char *name;
    };
    // The numbers are written out instead of the enum names, so renumbering a state shows up here.
    // Numbers without a name of their own, such as 20, 24 and the out-of-range -1 and 99, give
    // "UNKNOWN" and not a null pointer.
    static const name_case cases[] = {
        {0, "IDLE"},           {1, "UNKNOWN"},     {2, "IDLE-ERROR"},         {3, "DIAL"},
        {4, "DIAL-ERROR"},     {5, "DIALING"},     {6, "REMOTE-BUSY"},        {7, "REMOTE-RINGING"},
        {8, "REMOTE-IN-PROG"}, {9, "CONNECTED"},   {10, "CALL-END"},          {11, "RINGING"},
        {12, "HOLDING"},       {13, "HELD"},       {14, "CT-DIAL"},           {15, "CT-WAITING"},
        {16, "CONF-WAITING"},  {17, "CT-FAILED"},  {18, "LOCAL-CONF"},        {19, "LOGOUT"},
        {20, "UNKNOWN"},       {21, "RETRIEVING"}, {22, "START-IN-PROGRESS"}, {23, "REGISTRY-FAIL"},
        {24, "UNKNOWN"},       {25, "UNKNOWN"},    {26, "UNKNOWN"},           {-1, "UNKNOWN"},
        {99, "UNKNOWN"},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_STREQ(line_state_cmd_name(c.state), c.name);
    }
}

TEST(ccp, state_text_writes_stay_inside_the_512_characters) {
    line l;
    const std::string huge(100000, 'u');
    EXPECT_EQ(state_text_printf(&l, "number: %s\n", "1001"), 13);
    EXPECT_STREQ(l.state_text.data(), "number: 1001\n");
    // Append returns the length of the whole text, not of the added part: 13 for the number line
    // plus 10 for "name: Bob\n" is 23.
    EXPECT_EQ(state_text_append(&l, "name: %s\n", "Bob"), 23);
    EXPECT_STREQ(l.state_text.data(), "number: 1001\nname: Bob\n");
    // The first pass fills the text to its limit; the other four append to a full text and must
    // leave both length and terminator as they are.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(state_text_append(&l, "name: %s\n", huge.c_str()), LINE_STATE_TEXT_SIZE - 1);
    EXPECT_EQ(l.state_text[LINE_STATE_TEXT_SIZE - 1], '\0');
    // The start survives the overflow: 23 characters from before plus the 6 of "name: " are 29.
    EXPECT_EQ(std::string(l.state_text.data()).substr(0, 29), "number: 1001\nname: Bob\nname: ");
    // Printf starts the text afresh, so the earlier number and name are replaced, and the new text
    // is cut at the same limit.
    EXPECT_EQ(state_text_printf(&l, "nunmber: %s\nname: %s\n", huge.c_str(), huge.c_str()),
              LINE_STATE_TEXT_SIZE - 1);
    // A text that lost its terminator is ended at the last byte, not read past.
    l.state_text.fill('z');
    EXPECT_EQ(state_text_append(&l, "pending: \n"), LINE_STATE_TEXT_SIZE - 1);
    EXPECT_EQ(l.state_text[LINE_STATE_TEXT_SIZE - 1], '\0');
}

TEST(ccp, caller_identity_comes_from_the_dialog_remote_uri) {
    struct identity_case {
        std::string from;
        const char *user;
        std::string display;
    };
    const std::string long_name(1000, 'N');
    // The user is the user part of the SIP URI and the display name loses its quotes. A part that
    // is absent gives an empty string, never null, and a display name of 1000 characters is cut to
    // 255.
    const identity_case cases[] = {
        {"\"Alice Smith\" <sip:1001@127.0.0.1>", "1001", "Alice Smith"},
        {"Bob <sip:1002@127.0.0.1>", "1002", "Bob"},
        {"<sip:1003@127.0.0.1>", "1003", ""},
        {"<sip:127.0.0.1>", "", ""},
        {"\"" + long_name + "\" <sip:1004@127.0.0.1>", "1004", long_name.substr(0, 255)},
    };
    for (const identity_case &c : cases) {
        SCOPED_TRACE(c.from);
        test_call tc(c.from);
        ASSERT_NE(tc.c.dialog, nullptr);
        EXPECT_STREQ(call_get_user_name(&tc.c), c.user);
        EXPECT_EQ(call_get_display_name(&tc.c), c.display);
        line l;
        // With a current call that has a dialog, the line getters must agree with the call
        // getters.
        l.current_call = &tc.c;
        EXPECT_STREQ(line_get_user_name(&l), c.user);
        EXPECT_EQ(line_get_display_name(&l), c.display);
    }
}

TEST(ccp, line_user_name_prefers_rpid_and_falls_back_to_the_dialled_number) {
    test_call with_dialog("\"Alice\" <sip:1001@127.0.0.1>");
    test_call without_dialog;
    line l;
    // The sources are added from weakest to strongest: nothing gives "", then dialed_number, then
    // the dialog's user, then rpid_name. dialed_number stays set throughout, so the later results
    // show precedence and not absence.
    EXPECT_STREQ(line_get_user_name(&l), "");
    EXPECT_STREQ(line_get_display_name(&l), "");
    l.dialed_number = "5550000";
    EXPECT_STREQ(line_get_user_name(&l), "5550000");
    l.current_call = &without_dialog.c;
    EXPECT_STREQ(line_get_user_name(&l), "5550000");
    EXPECT_STREQ(call_get_user_name(&without_dialog.c), "");
    EXPECT_STREQ(call_get_display_name(&without_dialog.c), "");
    l.current_call = &with_dialog.c;
    EXPECT_STREQ(line_get_user_name(&l), "1001");
    with_dialog.c.rpid_name = "Front Desk";
    EXPECT_STREQ(line_get_user_name(&l), "Front Desk");
    // rpid_name changes the line's answer alone; the call getter still reads the dialog.
    EXPECT_STREQ(call_get_user_name(&with_dialog.c), "1001");
    EXPECT_STREQ(call_get_user_name(nullptr), "");
    EXPECT_STREQ(line_get_user_name(nullptr), "");
}

TEST(ccp, call_record_of_the_default_dialect_carries_the_line_id) {
    settings_reset();
    alias a;
    a.id = 3;
    contact ct;
    ct.index = 1;
    call c;
    c.contact = &ct;
    struct cdr_case {
        int mul_svr;
        int mul_num;
        bool with_alias;
        bool with_call;
        const char *expected;
    };
    // The account prefix is "#" and a line number put directly before the number. With gi_mul_svr
    // it is the line's call_alias id minus one (3 gives 2), with gi_mul_num the index of the
    // current call's contact plus one (1 gives 2), so "#2" and "1001" make "#21001". Without the
    // alias or the call it is left out.
    static const cdr_case cases[] = {
        {0, 0, true, true, "CDR O 1001 \"Bob\" 100 20"},
        {1, 0, true, true, "CDR O #21001 \"Bob\" 100 20"},
        {1, 0, false, true, "CDR O 1001 \"Bob\" 100 20"},
        {0, 1, true, true, "CDR O #21001 \"Bob\" 100 20"},
        {0, 1, true, false, "CDR O 1001 \"Bob\" 100 20"},
    };
    for (const cdr_case &k : cases) {
        SCOPED_TRACE(k.expected);
        gi_mul_svr = k.mul_svr;
        gi_mul_num = k.mul_num;
        line l;
        l.call_alias = k.with_alias ? &a : nullptr;
        l.current_call = k.with_call ? &c : nullptr;
        EXPECT_STREQ(build_cdr_1(&l, "O", "1001", "Bob", 100, 20), k.expected);
    }
    // A number of any length is cut at the size of the shared buffer.
    gi_mul_svr = 1;
    line l;
    l.call_alias = &a;
    const std::string huge(200000, '9');
    const char *text = build_cdr_1(&l, "I", huge.c_str(), huge.c_str(), 0, 0);
    EXPECT_EQ(std::strlen(text), static_cast<size_t>(GS_BUFFER_SIZE - 1));
    // The prefix is still in place after the cut: "#2" followed by the first nines.
    EXPECT_EQ(std::string(text).substr(0, 10), "CDR I #299");
    // This test has no fixture to restore the globals it changed.
    settings_reset();
}

TEST_F(ccp_link, state_report_only_in_the_ccp_dialect_and_clears_the_body) {
    l.state = LS_DIALING;
    state_text_printf(&l, "number: %s\n", "1001");
    // The call succeeds but leaves the state text alone, which is why the number still appears in
    // the first CCP report below. A report that is queued clears the text, so the second one has
    // no number line.
    EXPECT_EQ(line_send_state(&l), 0); // default dialect: nothing
    EXPECT_TRUE(ui_texts().empty());

    gi_old_ui = 2;
    ASSERT_EQ(line_send_state(&l), 0);
    l.state = LS_REMOTE_RINGING;
    ASSERT_EQ(line_send_state(&l), 0);
    // A state without a name of its own is still reported, as UNKNOWN.
    l.state = LS_HELD_ON_DIALING;
    ASSERT_EQ(line_send_state(&l), 0);
    std::vector<std::string> got = ui_texts();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "STATE CCP/1.0\nphone-state: DIALING\nnumber: 1001\n\n\n");
    EXPECT_EQ(got[1], "STATE CCP/1.0\nphone-state: REMOTE-RINGING\n\n\n");
    EXPECT_EQ(got[2], "STATE CCP/1.0\nphone-state: UNKNOWN\n\n\n");
    EXPECT_TRUE(logged("send msg to ui socket="));
}

TEST_F(ccp_link, incoming_call_state_body_starts_with_nunmber) {
    gi_old_ui = 2;
    l.state = LS_RINGING;
    const std::string huge(5000, '8');
    // The 5000 digits fill the state text, so the name is lost here already; the message builder
    // then cuts again to make room for its header. The key must be spelled "nunmber" for the
    // comparison below.
    state_text_printf(&l, "nunmber: %s\nname: %s\n", huge.c_str(), "Alice");
    ASSERT_EQ(line_send_state(&l), 0);
    std::vector<std::string> got = ui_texts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind("STATE CCP/1.0\nphone-state: RINGING\nnunmber: 888", 0), 0u);
    EXPECT_LE(got[0].size(), 511u);
}

TEST_F(ccp_link, pending_display_by_dialect_and_option) {
    test_call waiting("\"Carol\" <sip:2002@127.0.0.1>");
    waiting.c.pending_state = 1;
    alias a;
    a.id = 4;
    contact ct;
    ct.index = 2;
    struct pending_case {
        int dialect;
        int mul_svr;
        int mul_num;
        int pending_lbc;
        int p2p;
        bool with_call;
        std::vector<std::string> messages;
        const char *state_text;
    };
    // Without a call, the default dialect clears the display, CCP writes an empty pending line
    // into the state text, and dialect 1 does nothing. A numbering option adds "LINEX NOPEND" in
    // either of the first two. With gi_pending_lbc set, "LINEX NOPEND" comes first and the call's
    // own line follows: alias id 4 - 1 and contact index 2 + 1 both give LINE3, and peer-to-peer
    // gives LINE1. If none of those three applies, no line follows.
    const pending_case cases[] = {
        {0, 0, 0, 0, 0, false, {"SCRI", "LED:OFF"}, ""},
        {0, 0, 1, 0, 0, false, {"SCRI", "LED:OFF", "LINEX NOPEND"}, ""},
        {2, 0, 0, 0, 0, false, {}, "pending: \n"},
        {2, 1, 0, 0, 0, false, {"LINEX NOPEND"}, "pending: \n"},
        {1, 0, 0, 0, 0, false, {}, ""},
        {0, 0, 0, 0, 0, true, {"SCRI 2002 pending", "LED:ON"}, ""},
        {2, 0, 0, 0, 0, true, {}, "pending: 2002\n"},
        {1, 0, 0, 0, 0, true, {}, ""},
        {0, 1, 0, 1, 0, true, {"LINEX NOPEND", "LINE3 INCOMING 2002"}, ""},
        {0, 0, 1, 1, 0, true, {"LINEX NOPEND", "LINE3 INCOMING 2002"}, ""},
        {0, 0, 0, 1, 1, true, {"LINEX NOPEND", "LINE1 INCOMING P2P"}, ""},
        {0, 0, 0, 1, 0, true, {"LINEX NOPEND"}, ""},
    };
    for (const pending_case &c : cases) {
        SCOPED_TRACE("dialect " + std::to_string(c.dialect) + " svr " + std::to_string(c.mul_svr) +
                     " num " + std::to_string(c.mul_num) + " lbc " + std::to_string(c.pending_lbc) +
                     " p2p " + std::to_string(c.p2p) + (c.with_call ? " with a call" : " no call"));
        gi_old_ui = c.dialect;
        gi_mul_svr = c.mul_svr;
        gi_mul_num = c.mul_num;
        gi_pending_lbc = c.pending_lbc;
        gi_p2p = c.p2p;
        // Alias or contact is attached just when its option is on, so the line number can come
        // from one source.
        waiting.c.alias = c.mul_svr ? &a : nullptr;
        waiting.c.contact = c.mul_num ? &ct : nullptr;
        while (klist_pop(&l.calls)) {
        }
        if (c.with_call) {
            ASSERT_EQ(klist_push_back(&l.calls, &waiting.c), 0);
        }
        l.state_text.fill('\0');
        ASSERT_EQ(line_show_pending_call(&l), 0);
        EXPECT_EQ(ui_texts(), c.messages);
        EXPECT_STREQ(l.state_text.data(), c.state_text);
        // Showing a pending call must not take it off the list.
        EXPECT_EQ(klist_first(&l.calls), c.with_call ? &waiting.c : nullptr);
    }
}

TEST_F(ccp_link, pending_call_word_follows_the_pending_state) {
    gi_mul_svr = 1;
    alias a;
    a.id = 2;
    test_call held("<sip:3003@127.0.0.1>");
    held.c.alias = &a;
    struct word_case {
        int pending_state;
        const char *expected;
    };
    // Only state 1 reads INCOMING; the other values tried, 2 and 0, read PENDING. The line number
    // is alias id 2 - 1 = 1.
    static const word_case cases[] = {
        {1, "LINE1 INCOMING 3003"},
        {2, "LINE1 PENDING 3003"},
        {0, "LINE1 PENDING 3003"},
    };
    for (const word_case &c : cases) {
        SCOPED_TRACE(c.expected);
        held.c.pending_state = c.pending_state;
        ASSERT_EQ(show_pending_call(&held.c, &l), 0);
        EXPECT_EQ(ui_texts(), std::vector<std::string>{c.expected});
    }
    gi_mul_svr = 0; // neither option nor peer-to-peer: nothing
    ASSERT_EQ(show_pending_call(&held.c, &l), 0);
    EXPECT_TRUE(ui_texts().empty());
}

TEST_F(ccp_link, used_report_names_the_account_of_the_current_call) {
    alias a;
    a.id = 3;
    contact ct;
    ct.index = 0;
    call c;
    struct used_case {
        int mul_svr;
        int mul_num;
        bool alias_set;
        bool contact_set;
        std::vector<std::string> messages;
    };
    // Here the alias comes from the call, not from the line's call_alias: id 3 - 1 gives LINE2,
    // and contact index 0 + 1 gives LINE1. In the last case both options are on but the alias is
    // unset, so the contact is used. An option whose account is unset sends nothing.
    const used_case cases[] = {
        {0, 0, true, true, {}},   {1, 0, true, true, {"LINE2 USED 1001"}},
        {1, 0, false, false, {}}, {0, 1, true, true, {"LINE1 USED 1001"}},
        {0, 1, true, false, {}},  {1, 1, false, true, {"LINE1 USED 1001"}},
    };
    l.current_call = &c;
    for (const used_case &k : cases) {
        SCOPED_TRACE(std::to_string(k.mul_svr) + std::to_string(k.mul_num) +
                     std::to_string(k.alias_set) + std::to_string(k.contact_set));
        gi_mul_svr = k.mul_svr;
        gi_mul_num = k.mul_num;
        c.alias = k.alias_set ? &a : nullptr;
        c.contact = k.contact_set ? &ct : nullptr;
        (void)report_used_alias_state(&l, "USED", "1001");
        EXPECT_EQ(ui_texts(), k.messages);
    }
    l.current_call = nullptr;
    EXPECT_EQ(report_used_alias_state(&l, "USED", "1001"), 0);
    EXPECT_TRUE(ui_texts().empty());
}

TEST_F(ccp_link, call_record_goes_out_in_the_line_dialect) {
    struct record_case {
        int dialect;
        bool incoming;
        std::vector<std::string> messages;
    };
    const record_case cases[] = {
        {0, false, {"CDR O 1001 \"Bob\" 5 6"}},
        {0, true, {"CDR I 1001 \"Bob\" 5 6"}},
        {1, true, {}},
        {2,
         true,
         {"INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: 1001\nname: Bob\nstart: 5\n"
          "duration: 6\n\n"}},
    };
    for (const record_case &c : cases) {
        SCOPED_TRACE(c.dialect);
        gi_old_ui = c.dialect;
        (void)line_send_cdr(&l, c.incoming, "1001", "Bob", 5, 6);
        EXPECT_EQ(ui_texts(), c.messages);
    }
}
