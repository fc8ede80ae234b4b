#include "sipstack/timers.h"

#include <string>

#include <gtest/gtest.h>

#include "runtime/log.h"
#include "stack_fixture.h"

#include "../../common/log_capture.h"

namespace {

// The latest log line, "" when none.
std::string last_log() {
    // Checks for an empty log first, because back() on an empty list is undefined.
    return fxtest::log_lines().empty() ? "" : fxtest::log_lines().back();
}

// Milliseconds from a to b on the stack's clock.
long ms_between(const timeval &a, const timeval &b) {
    // The microsecond part may be negative and still adds up: from 1.9 s to 2.1 s it is 1000 - 800
    // = 200. The result is negative when b is before a.
    return (b.tv_sec - a.tv_sec) * 1000L + (b.tv_usec - a.tv_usec) / 1000L;
}

// Moves a timer into the past so that the next timer pass fires it.
void make_due(timeval *start) {
    // The field holds the moment the timer is due, not when it was started, so an hour earlier
    // makes it overdue.
    start->tv_sec -= 3600;
}

// Pretends the transaction began ms ago.
void age(osip_transaction_t *tr, int ms) {
    // Shifts add up over several calls on the same transaction.
    add_gettimeofday(&tr->created_time, -ms);
}

using timers_stack = stack_fixture;

} // namespace

TEST(timers, set_value_replaces_only_positive_arguments) {
    struct row {
        int t1, t2, nict, ict;
        int want_t1, want_t2, want_nict, want_ict;
    };
    constexpr row rows[] = {
        {0, 0, 0, 0, 500, 4000, 32000, 32000},
        {-1, -5, 0, -32000, 500, 4000, 32000, 32000},
        {200, 0, 0, 0, 200, 4000, 32000, 32000},
        {100, 8000, 5000, 9000, 100, 8000, 5000, 9000},
    };
    // Must be in place before the values are set, since the log line is checked too. It is removed
    // at the end so later tests do not log into the capture.
    log_set_sink(fxtest::record_log);
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.t1 << "," << r.t2 << "," << r.nict << "," << r.ict);
        // Zero and negative arguments keep the current value, so each row has to start from the
        // defaults again.
        osip_timers_reset();
        set_osip_timer_value(r.t1, r.t2, r.nict, r.ict);
        EXPECT_EQ(retransmit_t1, r.want_t1);
        EXPECT_EQ(retransmit_t2, r.want_t2);
        EXPECT_EQ(non_invite_ts_exp, r.want_nict);
        EXPECT_EQ(invite_ts_exp, r.want_ict);
        // The log names the INVITE timeout before the non-INVITE one, the reverse of the argument
        // order.
        std::string want = "t1=" + std::to_string(r.want_t1) + " t2=" + std::to_string(r.want_t2) +
                           " iv_ts=" + std::to_string(r.want_ict) +
                           " non_iv_ts=" + std::to_string(r.want_nict);
        EXPECT_NE(last_log().find(want), std::string::npos) << last_log();
    }
    log_set_sink(nullptr);
    osip_timers_reset();
}

TEST(timers, nict_interval_doubles_from_t1_and_caps_at_t2) {
    struct row {
        int64_t elapsed;
        int t1, t2, want;
    };
    constexpr row rows[] = {
        {500, 500, 4000, 1000},
        {1500, 500, 4000, 2000},
        {3500, 500, 4000, 4000},
        {7500, 500, 4000, 4000},
        {100, 100, 8000, 200},
        {300, 100, 8000, 400},
        {700, 100, 8000, 800},
        {1500, 100, 8000, 1600},
        {3100, 100, 8000, 3200},
        {6300, 100, 8000, 6400},
        {12700, 100, 8000, 8000},
        {500, 500, 700, 700},
        {540, 500, 4000, 1000},
        {1650, 500, 4000, 2000},
        {1000000, 1, 2147483647, 1048576},
        {int64_t{1} << 40, 1, 2147483647, 2147483647},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.elapsed << " t1=" << r.t1 << " t2=" << r.t2);
        EXPECT_EQ(osip_nict_retransmit_interval(r.elapsed, r.t1, r.t2), r.want);
    }
}

TEST_F(timers_stack, nict_uses_t1_and_lifetime_and_caps_at_t2_above_4000) {
    set_osip_timer_value(100, 8000, 5000, 0);
    osip_transaction_t *tr = start_client(NICT, sip_request("REGISTER", "sip:example.com"));
    ASSERT_NE(tr, nullptr);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(tr->nict_context->timer_e_length, 100);
    EXPECT_EQ(tr->nict_context->timer_f_length, 5000);
    // timer_f_start is the absolute end of the transaction, 5000 ms after its creation.
    EXPECT_NEAR(ms_between(tr->created_time, tr->nict_context->timer_f_start), 5000, 200);

    // Each firing at t1 * (2^n - 1) sets t1 * 2^n, past the library's 4000.
    constexpr struct {
        int aged;
        int want;
    } firings[] = {{100, 200},   {300, 400},   {700, 800},   {1500, 1600},
                   {3100, 3200}, {6300, 6400}, {12700, 8000}};
    // The ages in the table are totals, while age() shifts by a difference: for 300 after 100 it
    // moves the creation time by another 200. The end time of timer F is not moved, so the
    // transaction outlives its 5000 ms although it looks 12700 ms old.
    int last_aged = 0;
    for (const auto &f : firings) {
        SCOPED_TRACE(f.aged);
        age(tr, f.aged - last_aged);
        last_aged = f.aged;
        make_due(&tr->nict_context->timer_e_start);
        size_t before = sent.size();
        // Two steps are needed: this pass queues the timeout event, and execute_all() handles it
        // and retransmits.
        osip_timers_nict_execute(osip);
        execute_all();
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(tr->nict_context->timer_e_length, f.want);
        timeval now{};
        osip_gettimeofday(&now, nullptr);
        // The new due time is counted from now and not from the old due time, which lies an hour
        // back. The 200 ms allow for a slow machine.
        EXPECT_NEAR(ms_between(now, tr->nict_context->timer_e_start), f.want, 200);
    }
}

TEST_F(timers_stack, nict_after_provisional_answer_retransmits_every_4000) {
    // T2 is set to 300 so that the fixed interval expected below cannot be mistaken for the cap.
    set_osip_timer_value(100, 300, 0, 0);
    osip_transaction_t *tr = start_client(NICT, sip_request("OPTIONS", "sip:example.com"));
    ASSERT_NE(tr, nullptr);
    std::string trying = "SIP/2.0 100 Trying\r\n"
                         "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-fx-1\r\n"
                         "From: <sip:100@example.com>;tag=f1\r\n"
                         "To: <sip:200@example.com>\r\n"
                         "Call-ID: c1@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    // The reply finds its transaction by the Via branch and the CSeq method, so both repeat those
    // of the request.
    osip_event_t *ev = osip_parse(trying.data(), trying.size());
    ASSERT_NE(ev, nullptr);
    ASSERT_EQ(osip_find_transaction_and_add_event(osip, ev), 0); // the transaction owns it now
    execute_all();
    ASSERT_EQ(tr->state, NICT_PROCEEDING);
    make_due(&tr->nict_context->timer_e_start);
    osip_timers_nict_execute(osip);
    execute_all();
    EXPECT_EQ(tr->nict_context->timer_e_length, OSIP_PROCEEDING_E);
}

TEST_F(timers_stack, ict_timer_a_starts_at_t1_and_doubles_without_cap) {
    set_osip_timer_value(150, 1000, 0, 7000);
    osip_transaction_t *tr = start_client(ICT, sip_request("INVITE", "sip:200@example.com"));
    ASSERT_NE(tr, nullptr);
    EXPECT_EQ(tr->ict_context->timer_a_length, 150);
    EXPECT_EQ(tr->ict_context->timer_b_length, 7000);
    // Both due times are counted from the same start, one 150 ms and the other 7000 ms later, so
    // they lie 6850 ms apart.
    EXPECT_NEAR(ms_between(tr->ict_context->timer_a_start, tr->ict_context->timer_b_start),
                7000 - 150, 200);
    // Six doublings take 150 to 9600, past both the T2 of 1000 and the 4000 checked below. The
    // first send and six retransmissions make seven.
    int want = 150;
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        make_due(&tr->ict_context->timer_a_start);
        osip_timers_ict_execute(osip);
        execute_all();
        want *= 2;
        EXPECT_EQ(tr->ict_context->timer_a_length, want);
    }
    EXPECT_GT(want, 4000);
    EXPECT_EQ(sent.size(), 7u);
}

TEST_F(timers_stack, reliable_transport_keeps_retransmission_off) {
    set_osip_timer_value(100, 0, 0, 0);
    osip_transaction_t *tr =
        start_client(ICT, sip_request("INVITE", "sip:200@example.com", "", "TCP"));
    ASSERT_NE(tr, nullptr);
    // A length of -1 means that the timer is off. The configured T1 of 100 must not switch it on
    // for TCP.
    EXPECT_EQ(tr->ict_context->timer_a_length, -1);
}

TEST_F(timers_stack, ist_timer_g_starts_at_t1_and_caps_at_4000) {
    set_osip_timer_value(300, 0, 0, 0);
    std::string invite = sip_request("INVITE", "sip:200@example.com");
    osip_event_t *ev = osip_parse(invite.data(), invite.size());
    ASSERT_NE(ev, nullptr);
    osip_transaction_t *tr = osip_create_transaction(osip, ev);
    ASSERT_NE(tr, nullptr);
    osip_transaction_add_event(tr, ev); // the transaction owns the event now
    execute_all();
    // The final answer is put together by hand from copies of the request's headers, as the
    // message must own everything it holds. owner frees it if an assertion fails before it is
    // handed over.
    osip_message_t *busy = nullptr;
    ASSERT_EQ(osip_message_init(&busy), 0);
    osip_message_ptr owner(busy);
    osip_message_set_version(busy, osip_strdup("SIP/2.0"));
    osip_message_set_status_code(busy, 486);
    osip_message_set_reason_phrase(busy, osip_strdup("Busy Here"));
    osip_to_clone(tr->orig_request->to, &busy->to);
    osip_from_clone(tr->orig_request->from, &busy->from);
    osip_call_id_clone(tr->orig_request->call_id, &busy->call_id);
    osip_cseq_clone(tr->orig_request->cseq, &busy->cseq);
    osip_via_t *via = nullptr;
    ASSERT_EQ(osip_message_get_via(tr->orig_request, 0, &via), 0);
    osip_via_t *via_copy = nullptr;
    ASSERT_EQ(osip_via_clone(via, &via_copy), 0);
    osip_list_add(&busy->vias, via_copy, -1);
    osip_transaction_add_event(tr, osip_new_outgoing_sipmessage(owner.release())); // tr owns it
    execute_all();
    // Timer G repeats the final answer only in this state, so the checks below depend on it.
    ASSERT_EQ(tr->state, IST_COMPLETED);
    EXPECT_EQ(tr->ist_context->timer_g_length, 300);
    // From 300 the interval doubles to 2400; the next step would be 4800 and is cut to 4000, where
    // it stays.
    constexpr int want[] = {600, 1200, 2400, 4000, 4000};
    for (int w : want) {
        SCOPED_TRACE(w);
        make_due(&tr->ist_context->timer_g_start);
        osip_timers_ist_execute(osip);
        execute_all();
        EXPECT_EQ(tr->ist_context->timer_g_length, w);
    }
}

TEST_F(timers_stack, timer_f_ends_the_transaction_through_the_kill_callback) {
    set_osip_timer_value(20, 40, 60, 0);
    osip_transaction_t *tr = start_client(NICT, sip_request("OPTIONS", "sip:example.com"));
    ASSERT_NE(tr, nullptr);
    // This test runs in real time, with timer F due after 60 ms. The loop ends at the first kill
    // and gives up after 5000 pauses of about 1 ms, so a missing kill fails the test and does not
    // hang it.
    for (int i = 0; i < 5000 && killed.empty(); i++) {
        osip_timers_nict_execute(osip);
        execute_all();
        // Built anew in each round, because select may change the timeout it is given. Without
        // descriptors it is only a short sleep.
        timeval pause{0, 1000};
        select(0, nullptr, nullptr, nullptr, &pause);
    }
    ASSERT_EQ(killed.size(), 1u);
    EXPECT_EQ(killed[0], tr);
    // T1 is 20 ms, so timer E comes due before the 60 ms are over.
    EXPECT_GE(sent.size(), 2u); // retransmitted at least once before the end
}
