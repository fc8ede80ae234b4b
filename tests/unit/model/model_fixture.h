// A small object tree for the model tests: an "app" header above a phone
// with a real SIP stack context, groups, lines, aliases and contacts built
// on demand, the log lines captured and the hooks recorded.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "../../common/wiring.h"
#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/group.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "runtime/obj.h"
#include "sipstack/osip_owned.h"

#include "../../common/log_capture.h"

namespace modeltest {

using fxtest::count_logged;
using fxtest::log_lines;
using fxtest::logged;
using fxtest::record_log;

// Texts the model sent to a line's UI.
struct ui_text {
    line *l;
    std::string text;
};
inline std::vector<ui_text> &ui_texts() {
    static std::vector<ui_text> v;
    return v;
}
inline int record_ui(line *l, const char *text) {
    ui_texts().push_back({l, text});
    return 0;
}

// The application object as far as the model sees it: a header named "app".
struct fake_app {
    obj_header hdr;
};

class model_fixture : public ::testing::Test {
  protected:
    fake_app app{};
    phone p{};

    void SetUp() override {
        settings_reset();
        app_wire();
        log_lines().clear();
        ui_texts().clear();
        log_set_sink(record_log);
        wire_upcalls([](upcall_ops &ops) { ops.line_ui_send = record_ui; });
        obj_header_set(app.hdr, "app", nullptr, OBJ_MAGIC_INIT, nullptr);
        ASSERT_EQ(phone_init(&p, &app), 0);
    }
    void TearDown() override {
        phone_destroy(&p);
        log_set_sink(nullptr);
        app_wire();
        settings_reset();
    }

    // A group pushed at the tail of the phone's groups.
    group *add_group() {
        group *g = group_create(&p);
        EXPECT_NE(g, nullptr);
        EXPECT_EQ(klist_push_back(&p.groups, g), 0);
        return g;
    }
    line *add_line(group *g, int id, int state = 0) {
        line *l = line_create(g);
        EXPECT_NE(l, nullptr);
        l->id = id;
        l->state = state;
        EXPECT_EQ(klist_push_back(&g->lines, l), 0);
        return l;
    }
    alias *add_alias(group *g, int id, const char *number = nullptr) {
        alias *a = alias_create(g);
        a->id = id;
        if (number) add_contact(a, number);
        EXPECT_EQ(klist_push_back(&g->aliases, a), 0);
        return a;
    }
    contact *add_contact(alias *a, const char *number) {
        contact *c = contact_create(a);
        EXPECT_NE(c, nullptr);
        c->dial_digits = number;
        c->index = a->contacts.count;
        EXPECT_EQ(klist_push_back(&a->contacts, c), 0);
        if (!a->primary_contact) a->primary_contact = c;
        return c;
    }
    // A call as the line's current call (pending = false) or at the tail of
    // its pending calls.
    call *add_call(line *l, bool pending) {
        call *c = call_create(l);
        EXPECT_NE(c, nullptr);
        if (pending)
            EXPECT_EQ(klist_push_back(&l->calls, c), 0);
        else
            l->current_call = c;
        return c;
    }
};

// Parsed SIP text (lines joined with CRLF); null on a parse failure.
inline osip_message_ptr sip(const std::vector<std::string> &lines) {
    std::string text;
    for (const auto &l : lines)
        text += l + "\r\n";
    text += "\r\n";
    return osip_message_parse_ptr(text.data(), text.size());
}

inline osip_message_ptr invite_request(const std::string &call_id, const std::string &from_tag) {
    return sip({"INVITE sip:1001@127.0.0.1 SIP/2.0",
                "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK" + call_id,
                "From: <sip:2002@127.0.0.2>;tag=" + from_tag, "To: <sip:1001@127.0.0.1>",
                "Call-ID: " + call_id, "CSeq: 1 INVITE", "Contact: <sip:2002@127.0.0.2>",
                "Content-Length: 0"});
}

inline osip_message_ptr ok_response(const std::string &call_id, const std::string &from_tag,
                                    const std::string &to_tag) {
    return sip({"SIP/2.0 200 OK", "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK" + call_id,
                "From: <sip:2002@127.0.0.2>;tag=" + from_tag,
                "To: <sip:1001@127.0.0.1>;tag=" + to_tag, "Call-ID: " + call_id, "CSeq: 1 INVITE",
                "Contact: <sip:1001@127.0.0.1>", "Content-Length: 0"});
}

// A dialog as callee of an INVITE with the given Call-ID and tags; owned by
// the caller (give it to a call).
inline osip_dialog_t *uas_dialog(const std::string &call_id, const std::string &from_tag = "ft",
                                 const std::string &to_tag = "tt") {
    osip_message_ptr inv = invite_request(call_id, from_tag);
    osip_message_ptr ok = ok_response(call_id, from_tag, to_tag);
    if (!inv || !ok) return nullptr;
    osip_dialog_t *d = nullptr;
    if (osip_dialog_init_as_uas(&d, inv.get(), ok.get()) != 0) return nullptr;
    return d;
}

} // namespace modeltest
