// A libosip2 context whose send callback records what the transactions
// send, for the sipstack tests.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/phone.h"
#include "sipstack/osip_owned.h"
#include "sipstack/timers.h"
#include "sipstack/uri_escape.h"

// The result is null when the text does not parse, so callers check it before use.
inline osip_message_ptr parse_message(const std::string &text) {
    return osip_message_parse_ptr(text.data(), text.size());
}

// The pointer only identifies the transaction and does not own it.
struct sent_record {
    osip_transaction_t *tr;
    std::string first_line;
};

class stack_fixture : public ::testing::Test {
  protected:
    // The callbacks are plain functions without access to the fixture object, so the records are
    // static. They outlive a test and are cleared in SetUp.
    static inline std::vector<sent_record> sent;
    static inline std::vector<osip_transaction_t *> killed;
    phone ph;
    osip_t *osip = nullptr;

    static int record_send(osip_transaction_t *tr, osip_message_t *msg, char *, int, int) {
        // Tells the timer code about the send; the timer tests read the timer lengths right after
        // the first one.
        osip_timers_on_send(tr);
        std::string line;
        char *text = nullptr;
        size_t n = 0;
        if (osip_message_to_str(msg, &text, &n) == 0) {
            osip_text_ptr owned(text);
            line.assign(text, n);
            line = line.substr(0, line.find("\r\n"));
        }
        // A message that cannot be written is still recorded, with an empty line, so the number of
        // sends stays right. Returning 0 reports success; another value would count as a transport
        // error.
        sent.push_back({tr, line});
        return 0;
    }
    // Notes the pointer only and frees nothing.
    static void record_kill(int, osip_transaction_t *tr) { killed.push_back(tr); }

    void SetUp() override {
        sent.clear();
        killed.clear();
        osip_timers_reset();
        osip_pound_reset();
        // The phone owns the stack context; its destroy reaps every
        // transaction a test leaves behind.
        ASSERT_EQ(phone_init(&ph, nullptr), 0);
        // Borrowed from the phone and not valid after phone_destroy().
        osip = ph.osip;
        osip_set_cb_send_message(osip, record_send);
        for (auto kind : {OSIP_ICT_KILL_TRANSACTION, OSIP_NICT_KILL_TRANSACTION,
                          OSIP_IST_KILL_TRANSACTION, OSIP_NIST_KILL_TRANSACTION})
            osip_set_kill_transaction_callback(osip, kind, record_kill);
    }
    void TearDown() override {
        phone_destroy(&ph);
        osip_timers_reset();
        osip_pound_reset();
    }

    // A client transaction for the request text, its first send done.
    osip_transaction_t *start_client(osip_fsm_type_t type, const std::string &text) {
        osip_message_ptr msg = parse_message(text);
        if (!msg) return nullptr;
        osip_transaction_t *tr = nullptr;
        // If this fails, msg still owns the request and frees it.
        if (osip_transaction_init(&tr, type, osip, msg.get()) != 0) return nullptr;
        // The transaction keeps the request as its original from here on.
        osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(msg.release()));
        // Adding an event only queues it; the request goes out when the state machines run.
        execute_all();
        return tr;
    }

    void execute_all() {
        osip_ict_execute(osip);
        osip_ist_execute(osip);
        osip_nict_execute(osip);
        osip_nist_execute(osip);
    }
};

// The default branch is also the one a test's reply must carry to find the transaction. Text in
// extra must be whole header lines, each ending in CRLF.
inline std::string sip_request(const std::string &method, const std::string &ruri,
                               const std::string &extra = "", const std::string &via_proto = "UDP",
                               const std::string &branch = "z9hG4bK-fx-1") {
    return method + " " + ruri + " SIP/2.0\r\n" + "Via: SIP/2.0/" + via_proto +
           " 127.0.0.1:5060;branch=" + branch + "\r\n" + "From: <sip:100@example.com>;tag=f1\r\n" +
           "To: <sip:200@example.com>\r\n" + "Call-ID: c1@127.0.0.1\r\n" + "CSeq: 1 " + method +
           "\r\n" + extra + "Content-Length: 0\r\n\r\n";
}
