/*
 * Checks what a call holds once created, what its destruction frees or resets, and when an SDP
 * counts as T.38 for a line. Tests build a group, a line and calls through the fixture, then
 * change fields by hand to reach the state they need. A call sits either in the line's
 * current_call or in its calls list, and the destruction tests cover both ways out.
 */
#include "model/call.h"

#include "model_fixture.h"

using namespace modeltest;

namespace {

class call_life : public model_fixture {};

constexpr const char *offer_sdp = "v=0\r\n"
                                  "o=- 1 1 IN IP4 127.0.0.2\r\n"
                                  "s=-\r\n"
                                  "c=IN IP4 127.0.0.2\r\n"
                                  "t=0 0\r\n"
                                  "m=audio 4000 RTP/AVP 0\r\n";

// The media type is in upper case, so the T.38 case passes only if the match ignores case.
constexpr const char *t38_sdp = "v=0\r\n"
                                "o=- 1 1 IN IP4 127.0.0.2\r\n"
                                "s=-\r\n"
                                "c=IN IP4 127.0.0.2\r\n"
                                "t=0 0\r\n"
                                "m=audio 4000 RTP/AVP 0\r\n"
                                "m=IMAGE 4002 udptl t38\r\n";

// Returns null if osip cannot set up the header. The setters keep the pointer they are given, so
// each string is a fresh osip_strdup copy that goes with the header.
osip_authorization_t *authorization() {
    osip_authorization_t *a = nullptr;
    if (osip_authorization_init(&a) != 0) return nullptr;
    osip_authorization_set_auth_type(a, osip_strdup("Digest"));
    osip_authorization_set_username(a, osip_strdup("\"1001\""));
    return a;
}

} // namespace

TEST_F(call_life, create_tells_the_ui_dtmf_goes_in_band) {
    // Set before add_call, because the call takes its payload type from this global when it is
    // created.
    gi_dtmf_pt = 98;
    group *g = add_group();
    line *l = add_line(g, 1);
    call *c = add_call(l, false);
    ASSERT_EQ(ui_texts().size(), 1u);
    EXPECT_EQ(ui_texts()[0].l, l);
    EXPECT_EQ(ui_texts()[0].text, "T_OB_DTMF 0");
    EXPECT_STREQ(c->hdr.name, "call");
    EXPECT_EQ(c->hdr.parent, l);
    EXPECT_EQ(c->hdr.magic, OBJ_MAGIC_CREATE);
    EXPECT_EQ(c->dtmf_payload_type, 98);
    EXPECT_EQ(c->mg_session, -1);
    EXPECT_EQ(c->mg_channel, 1);
    EXPECT_EQ(c->pending_state, 0);
}

TEST_F(call_life, destroy_releases_what_the_call_owns_and_leaves_the_transaction) {
    group *g = add_group();
    line *l = add_line(g, 1);
    alias *a = add_alias(g, 0, "1001");
    contact *who = a->primary_contact;
    call *c = add_call(l, true);
    c->contact = who;
    // The contact was linked by hand, so its count is set by hand too. Starting at 2 shows that
    // destruction takes off one call, leaving 1, and does not reset the count.
    who->active_calls = 2;
    c->dialog = uas_dialog("owned-1");
    // release() hands the parsed message to the call; a smart pointer that still held it would
    // free it a second time.
    c->remote_sdp = sdp_message_parse_ptr(offer_sdp).release();
    c->local_sdp = sdp_message_parse_ptr(offer_sdp).release();
    c->authorization = authorization();
    c->proxy_authorization = authorization();
    c->rpid_name = "Bob";
    ASSERT_TRUE(c->dialog && c->remote_sdp && c->local_sdp && c->authorization);

    osip_message_ptr inv = invite_request("owned-1", "ft");
    osip_transaction_t *tr = nullptr;
    ASSERT_EQ(osip_transaction_init(&tr, IST, p.osip, inv.get()), 0);
    c->invite_transaction = tr;
    l->rpid_text = "rpid";

    ASSERT_EQ(klist_delete_ex(&l->calls, c, call_simple_cmp), 0);
    EXPECT_EQ(who->active_calls, 1);
    EXPECT_FALSE(l->rpid_text.has_value());
    // The stack still owns the transaction; the reaper frees it.
    EXPECT_EQ(osip_list_size(&p.osip->osip_ist_transactions), 1);
    ASSERT_EQ(klist_push_back(&p.dead_transactions, tr), 0);
    EXPECT_EQ(phone_trans_remove(&p), 1);
}

TEST_F(call_life, destroying_any_call_of_the_line_clears_its_rpid_text) {
    struct row {
        const char *what;
        bool pending;
    };
    constexpr row rows[] = {{"current call", false}, {"pending call", true}};
    group *g = add_group();
    line *l = add_line(g, 1);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // With false add_call makes the call current, with true it puts it in the line's calls
        // list, so the two calls are in different places in both rows.
        call *other = add_call(l, !r.pending); // the call that stays
        call *c = add_call(l, r.pending);
        l->rpid_text = "from UI";
        if (r.pending) {
            ASSERT_EQ(klist_delete_ex(&l->calls, c, call_simple_cmp), 0);
        } else {
            call_destroy(c);
            // The line no longer points at the call that is gone.
            EXPECT_EQ(l->current_call, nullptr);
        }
        EXPECT_FALSE(l->rpid_text.has_value());
        if (r.pending)
            EXPECT_EQ(l->current_call, other);
        else
            EXPECT_EQ(klist_first(&l->calls), other);
        // Frees the remaining call from whichever place holds it, so the next row starts with no
        // current call and an empty list.
        if (l->current_call == other) call_destroy(other);
        klist_destroy(&l->calls);
    }
}

TEST_F(call_life, is_t38_needs_the_line_setting_and_an_image_stream) {
    struct row {
        const char *what;
        int t38_enabled;
        const char *sdp;
        int expected;
    };
    const row rows[] = {{"image stream, T.38 on", 1, t38_sdp, 1},
                        {"image stream, T.38 off", 0, t38_sdp, 0},
                        {"audio only", 1, offer_sdp, 0}};
    group *g = add_group();
    line *l = add_line(g, 1);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        l->t38_enabled = r.t38_enabled;
        sdp_message_ptr sdp = sdp_message_parse_ptr(r.sdp);
        ASSERT_NE(sdp, nullptr);
        EXPECT_EQ(is_t38(l, sdp.get()), r.expected);
    }
    // The last row left t38_enabled at 1, so this 0 comes from the missing SDP and not from the
    // setting.
    EXPECT_EQ(is_t38(l, nullptr), 0);
}

TEST_F(call_life, match_functions_compare_what_they_name) {
    group *g = add_group();
    line *l = add_line(g, 1);
    alias *a = add_alias(g, 0, "1001");
    call *c = add_call(l, true);
    c->contact = a->primary_contact;
    // Keeps the count in step with the link made by hand, since destroying the call takes one off
    // its contact.
    c->contact->active_calls = 1;
    EXPECT_EQ(call_contact_cmp(c, a->primary_contact, nullptr), 0);
    EXPECT_NE(call_contact_cmp(c, &a, nullptr), 0);
    EXPECT_EQ(call_simple_cmp(c, c, nullptr), 0);
    EXPECT_NE(call_simple_cmp(c, l, nullptr), 0);
    EXPECT_EQ(klist_search_ex(&l->calls, c, call_simple_cmp), c);
}
