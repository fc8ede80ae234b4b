#include "net/transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <vector>

#include "media/media.h"
#include "model/call.h"
#include "model/events.h"
#include "model/line.h"
#include "model/phone.h"
#include "model/settings.h"
#include "model/traffic.h"
#include "net/admit.h"
#include "net/crypt/crypt.h"
#include "net/phone_addr.h"
#include "net/relay.h"
#include "net/resolv.h"
#include "net/spam.h"
#include "net/stun.h"
#include "runtime/ksock.h"
#include "runtime/ktimer.h"
#include "runtime/log.h"
#include "sipstack/log_mask.h"
#include "sipstack/prescan.h"
#include "sipstack/serialize.h"
#include "sipstack/timers.h"

// Three alternatives separated by |, which is an alternation only in extended syntax, so the
// pattern has to be compiled with REG_EXTENDED. Each one uses .* to reach from the start of the
// message to a later header, so REG_NEWLINE would keep it from matching across lines.
const char *gs_spam_pattern =
    "486 *[Dd][Oo] *[Nn][Oo][Tt] "
    "*[Dd][Ii][Ss][Tt][Uu][Rr][Bb].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/"
    "1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/"
    "1.0|[Cc][Aa][Nn][Cc][Ee][Ll].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/"
    "1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/"
    "1.0|[Bb][Yy][Ee].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2";
// transport_spam_filter runs regexec on it whenever gi_spam_filter is set, so it must have been
// compiled by then.
regex_t gt_regex;

namespace {

constexpr int DEFAULT_SIP_PORT = 5060;
constexpr char TELEPHONE_EVENT[] = "audio/telephone-event";
// sizeof counts the terminating zero, hence the - 1. The comparison stops after these 21
// characters, so parameters after the type do not matter.
constexpr size_t TELEPHONE_EVENT_LEN = sizeof TELEPHONE_EVENT - 1; // 21
constexpr char BINARY_CONTENT_LENGTH[] = "Content-Length:     4";
// The header text is 21 characters and the blank line adds four, so the body begins 25 bytes after
// the start of the match.
constexpr size_t BINARY_BODY_OFFSET = sizeof BINARY_CONTENT_LENGTH - 1 + 4; // and CR LF CR LF

void now_tv(timeval *tv) {
    ktimer_now(tv);
}

// Strictly earlier: equal times give false, so an entry is still alive at the very moment of its
// expiry.
bool earlier(const timeval &a, const timeval &b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// Only the beginning is compared, and a null text gives false; prefix must not be null.
bool starts_with(const char *text, const char *prefix) {
    return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A port text of a URI: 1..65535, else 0.
int port_of(const char *text) {
    if (!text || !*text) return 0;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // "5060" gives 5060, while "0", "70000" and "50x" give 0. Callers take 0 for an error, which
    // works because 0 is no valid port.
    if (errno != 0 || *end != '\0' || v < 1 || v > 65535) return 0;
    return static_cast<int>(v);
}

// The value of a tag parameter, NULL when there is none or it is empty.
const char *tag_of(osip_from_t *header) {
    osip_generic_param_t *tag = nullptr;
    if (!header ||
        osip_generic_param_get_byname(&header->gen_params, const_cast<char *>("tag"), &tag) != 0 ||
        !tag || !tag->gvalue || !*tag->gvalue)
        return nullptr;
    return tag->gvalue;
}

// Two messages that both lack the tag do not match here, unlike same_text, which takes absent on
// both sides as equal.
bool same_tag(osip_from_t *a, osip_from_t *b) {
    const char *x = tag_of(a);
    const char *y = tag_of(b);
    return x && y && std::strcmp(x, y) == 0;
}

bool same_cseq_number(osip_message_t *a, osip_message_t *b) {
    return a->cseq && b->cseq && a->cseq->number && b->cseq->number &&
           std::strcmp(a->cseq->number, b->cseq->number) == 0;
}

// The message text for the log: credentials headers are not shown.
std::string_view shown_text(const char *text, size_t length, std::string *storage) {
    return sip_log_masked(std::string_view(text, length), storage);
}

// A Request-URI of another scheme than sip or sips (tel:, mailto:) has no
// host: the request is answered 416 before anything reads one.
bool foreign_scheme(const osip_uri_t *uri) {
    return uri->scheme && osip_strcasecmp(uri->scheme, "sip") != 0 &&
           osip_strcasecmp(uri->scheme, "sips") != 0;
}

// The basic headers every message needs before the stack may see it.
bool message_is_complete(osip_message_t *m) {
    if (!m || osip_list_size(&m->vias) <= 0 || !m->from || !m->to || !m->call_id ||
        !m->call_id->number || !m->cseq || !m->cseq->number || !m->cseq->method)
        return false;
    if (MSG_IS_REQUEST(m))
        return m->sip_method && m->req_uri && (m->req_uri->host || foreign_scheme(m->req_uri));
    return m->status_code >= 100 && m->status_code <= 699;
}

// A From or To tag, when there is one, has a value: the stack's dialog
// matching compares it as a text and cannot take a tag without one.
bool tags_have_values(osip_message_t *m) {
    osip_generic_param_t *tag = nullptr;
    if (osip_from_get_tag(m->from, &tag) == 0 && (!tag || !tag->gvalue)) return false;
    tag = nullptr;
    return !(osip_to_get_tag(m->to, &tag) == 0 && (!tag || !tag->gvalue));
}

// Datagrams refused before parsing come in bursts from one sender: the
// first refusal of a burst is logged with its reason, the others are only
// counted, and the count is logged when no refusal has come for
// PRESCAN_QUIET_MS.
constexpr int PRESCAN_QUIET_MS = 2000;
// note_refusal fills it by position, so the order of the members matters.
struct refusal_burst {
    bool active = false;
    timeval last{}; // the latest refusal
    long refused = 0;
    timeval first{};
};
// One record for the process: refusals from different senders count towards the same burst.
constinit refusal_burst g_refusals;

// Timer callback: 1 keeps the timer running, 0 ends it. note_refusal also calls it directly to
// close a burst.
int refusal_burst_timer(void *arg) {
    auto *b = static_cast<refusal_burst *>(arg);
    if (!b->active) return 0;
    timeval now{};
    now_tv(&now);
    const long quiet_ms =
        (now.tv_sec - b->last.tv_sec) * 1000L + (now.tv_usec - b->last.tv_usec) / 1000L;
    if (quiet_ms < PRESCAN_QUIET_MS) return 1; // still going: look again later
    b->active = false;
    // A single refusal was already logged in full by note_refusal, so the total is given only from
    // two on. The seconds are rounded up: a first refusal at second 10 and a last one at second 12
    // give 3 s.
    if (b->refused > 1)
        LOG("%ld datagrams refused unparsed in a burst of %ld s", b->refused,
            static_cast<long>(b->last.tv_sec - b->first.tv_sec + 1));
    return 0;
}

void note_refusal(phone *p, const prescan_result &r, const char *source, int port) {
    refusal_burst &b = g_refusals;
    timeval now{};
    now_tv(&now);
    if (b.active) {
        const long quiet_ms =
            (now.tv_sec - b.last.tv_sec) * 1000L + (now.tv_usec - b.last.tv_usec) / 1000L;
        // Each refusal moves the end of the burst forward, so a steady stream remains one burst
        // with one detailed line.
        if (quiet_ms < PRESCAN_QUIET_MS) {
            ++b.refused;
            b.last = now;
            return;
        }
        // The timer did not run (no timer list): the burst ends here.
        (void)refusal_burst_timer(&b);
    }
    // Starts a new burst that already counts this refusal, with first and last both set to now.
    b = refusal_burst{true, now, 1, now};
    LOG("datagram from %s:%d refused unparsed: more %s than %d (line %d); refusals are "
        "counted until %d ms pass without one",
        source, port, prescan_verdict_name(r.verdict), r.limit, r.line, PRESCAN_QUIET_MS);
    // Without a timer list the burst is closed by the next refusal that comes after the quiet
    // time.
    if (ktimer *t = loop_timers(p)) {
        ktimer_reset(t, refusal_burst_timer, &b);
        if (ktimer_set(t, PRESCAN_QUIET_MS, refusal_burst_timer, &b) < 0) LOG("set timer error!");
    }
}

int server_transaction_count(osip_t *o) {
    // INVITE and non-INVITE server transactions together; client transactions do not count towards
    // the limit in transport_recv_buffer.
    return osip_list_size(&o->osip_ist_transactions) + osip_list_size(&o->osip_nist_transactions);
}

// Makes room for a new server transaction: the oldest non-INVITE server
// transaction that has sent its final answer (Completed: it only waits out
// timer J to absorb retransmissions of its request) leaves the stack and is
// freed now (the receive path runs outside the stack's code, and the stack
// has not ended it, so the reaper does not hold it). A retransmission
// arriving later is answered again as a new request. False when every one
// is still open.
bool retire_completed_server_transaction(phone *p) {
    osip_list_iterator_t it;
    for (auto *tr = static_cast<osip_transaction_t *>(
             osip_list_get_first(&p->osip->osip_nist_transactions, &it));
         tr; tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it))) {
        if (tr->state != NIST_COMPLETED) continue;
        phone_trans_release_now(p, tr);
        return true;
    }
    return false;
}

// The same for an INVITE server transaction whose final answer was a
// refusal and that no call holds (Completed: it repeats its answer until
// the ACK comes, for timer H's 32 s; Confirmed: it absorbs retransmitted
// ACKs): a flood of INVITEs from nowhere cannot keep hundreds of them, some
// 18 KB each, for half a minute. An INVITE retransmitted later is refused
// again as a new one, and a late ACK matches nothing and is dropped.
bool retire_refused_invite_transaction(phone *p) {
    osip_list_iterator_t it;
    for (auto *tr = static_cast<osip_transaction_t *>(
             osip_list_get_first(&p->osip->osip_ist_transactions, &it));
         tr; tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it))) {
        if (tr->state != IST_COMPLETED && tr->state != IST_CONFIRMED) continue;
        if (phone_search_call_by_inv_trans(p, tr) || phone_search_call_by_reinv_trans(p, tr) ||
            phone_search_line_by_transaction(p, tr))
            continue;
        phone_trans_release_now(p, tr);
        return true;
    }
    return false;
}

void log_sending(const char *host, int port, const char *text, size_t length) {
    std::string storage;
    std::string_view shown = shown_text(text, length, &storage);
    // The view has no terminating zero, so its length goes along. storage must outlive this line
    // because shown may point into it.
    LOG("Sending Message to %s:%d:\n%.*s\n", host, port, static_cast<int>(shown.size()),
        shown.data());
}

// Serialises with Route headers (the re-send paths) and sends to host:port.
int send_stored(phone *p, osip_message_t *msg, const std::string &host, int port) {
    char *text = nullptr;
    size_t length = 0;
    // Passes 0 where cal_message_len passes gi_disable_route_field, so a repeated message keeps
    // its Route headers whatever that setting says.
    if (osip_message_to_str_route(msg, &text, 0, &length) != 0) {
        LOG("message to str error!");
        return -1;
    }
    osip_text_ptr owned(text);
    log_sending(host.c_str(), port, text, length);
    return msg_send(p, text, static_cast<int>(length), host.c_str(), port);
}

// ---------------------------------------------------------------- list matchers

int resend_msg_timeout_cmp(void *item, void *now, klist_node *) {
    // The list matchers return 0 for a match and 1 otherwise, as strcmp does for equal texts.
    auto *m = static_cast<resend_msg *>(item);
    if (!earlier(m->expires, *static_cast<timeval *>(now))) return 1;
    LOG("transport resend timeout!");
    return 0;
}

int rerecv_msg_timeout_cmp(void *item, void *now, klist_node *) {
    auto *m = static_cast<rerecv_msg *>(item);
    if (!earlier(m->expires, *static_cast<timeval *>(now))) return 1;
    LOG(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>");
    LOG("find rerecv timeout item!");
    return 0;
}

int resend_msg_ack_cmp(void *item, void *key, klist_node *) {
    auto *m = static_cast<resend_msg *>(item);
    auto *ack = static_cast<osip_message_t *>(key);
    // The CSeq method is left out of the comparison, because the kept answer says INVITE there and
    // the ACK says ACK; only the number is the same.
    if (!m->message || !same_tag(m->message->to, ack->to) ||
        !same_tag(m->message->from, ack->from) || !same_cseq_number(m->message, ack))
        return 1;
    LOG("tag & cseq matched!");
    return 0;
}

int resend_msg_cancel_cmp(void *item, void *key, klist_node *) {
    auto *m = static_cast<resend_msg *>(item);
    auto *cancel = static_cast<osip_message_t *>(key);
    // The To tag is not compared: the kept answer has one, while the CANCEL of a call not yet set
    // up has none.
    if (!m->message || !same_tag(m->message->from, cancel->from) ||
        !same_cseq_number(m->message, cancel))
        return 1;
    LOG("tag & cseq matched!");
    return 0;
}

// A kept ACK for this INVITE answer: the same To and From tags (both present)
// and CSeq number. Runs for every candidate of a search, so it logs nothing.
int rerecv_msg_inv_resp_cmp(void *item, void *key, klist_node *) {
    auto *m = static_cast<rerecv_msg *>(item);
    auto *resp = static_cast<osip_message_t *>(key);
    osip_message_t *kept = m->message;
    // The list holds INVITEs as well as ACKs, so the kind of the kept message is checked first.
    if (!kept || !MSG_IS_REQUEST(kept) || !starts_with(kept->sip_method, "ACK")) return 1;
    const char *kt = tag_of(kept->to), *rt = tag_of(resp->to);
    const char *kf = tag_of(kept->from), *rf = tag_of(resp->from);
    if (!kt || !rt || !kf || !rf || std::strcmp(kt, rt) != 0 || std::strcmp(kf, rf) != 0 ||
        !same_cseq_number(kept, resp))
        return 1;
    return 0;
}

// Texts of two messages that are equal, or absent in both.
bool same_text(const char *a, const char *b) {
    // With one text missing the pointers are compared, which gives true only when both are null.
    return a && b ? std::strcmp(a, b) == 0 : a == b;
}

bool same_uri(const osip_uri_t *a, const osip_uri_t *b) {
    // As in same_text, this is true only when both are missing.
    if (!a || !b) return a == b;
    return same_text(a->scheme, b->scheme) && same_text(a->username, b->username) &&
           same_text(a->host, b->host) && same_text(a->port, b->port);
}

// The branch of a Via, NULL when it has none.
const char *branch_of(osip_via_t *via) {
    osip_generic_param_t *branch = nullptr;
    if (!via || osip_via_param_get_byname(via, const_cast<char *>("branch"), &branch) != 0 ||
        !branch)
        return nullptr;
    return branch->gvalue;
}

// A retransmission of the same INVITE: the same Request-URI, Call-ID, CSeq,
// From and To tags, and the same topmost Via (sent-by and branch). The
// fields are compared where they are; serialising both messages for every
// kept entry would cost far more than the request's own handling.
bool same_invite(osip_message_t *kept, osip_message_t *received) {
    if (!same_uri(kept->req_uri, received->req_uri)) return false;
    if (!kept->call_id || !received->call_id ||
        !same_text(kept->call_id->number, received->call_id->number) ||
        !same_text(kept->call_id->host, received->call_id->host))
        return false;
    if (!kept->cseq || !received->cseq || !same_text(kept->cseq->number, received->cseq->number) ||
        !same_text(kept->cseq->method, received->cseq->method))
        return false;
    if (!same_text(tag_of(kept->from), tag_of(received->from)) ||
        !same_text(tag_of(kept->to), tag_of(received->to)))
        return false;
    auto *kv = static_cast<osip_via_t *>(osip_list_get(&kept->vias, 0));
    auto *rv = static_cast<osip_via_t *>(osip_list_get(&received->vias, 0));
    // Equal only when neither message has a Via; with one present and one missing they differ.
    if (!kv || !rv) return kv == rv;
    return same_text(kv->host, rv->host) && same_text(kv->port, rv->port) &&
           same_text(branch_of(kv), branch_of(rv));
}

int rerecv_msg_inv_cmp(void *item, void *key, klist_node *) {
    auto *m = static_cast<rerecv_msg *>(item);
    auto *received = static_cast<osip_message_t *>(key);
    // Passes over the kept ACKs, which share the list and, within one call, the index key.
    if (!m->message || !MSG_IS_REQUEST(m->message) ||
        !starts_with(m->message->sip_method, "INVITE"))
        return 1;
    return same_invite(m->message, received) ? 0 : 1;
}

// Removes expired entries of either list; deleted names the log line.
// Removes and destroys every expired entry; how many left.
int purge(klist *list, klist_match_fn expired, void (*destroy)(void *)) {
    // One point in time serves for the whole pass, so an entry cannot expire halfway through it.
    // resend_list mixes the lifetimes of 2xx and 180 answers and is not in order of expiry, so the
    // search covers the list instead of stopping at the first live entry, as rerecv_purge does.
    timeval now{};
    now_tv(&now);
    int removed = 0;
    // Each removal shortens the list, so this ends after count passes.
    for (int left = list->count; left > 0; --left) {
        void *e = klist_remove_get(list, &now, expired);
        if (!e) break;
        destroy(e);
        ++removed;
    }
    return removed;
}

void entry_drop(void *e) {
    // Fits the destroy parameter of purge. resend_msg_destroy also cancels the entry's timer, so
    // transport_resend does not run on a released entry.
    resend_msg_destroy(e);
}

// --- The re-receive list and its index
//
// Every entry lives RERECV_LIFETIME_S from its push at the front, so the list
// is in order of expiry: the oldest entry is at the back. The entries that
// hold a message are also in the phone's rerecv_index under the hash of their
// Call-ID, so that the search for each INVITE and INVITE answer looks only at
// the entries of its own Call-ID, however many calls were made in the last
// seconds.

size_t rerecv_key_of(const osip_message_t *msg) {
    const char *number = msg && msg->call_id ? msg->call_id->number : nullptr;
    // A message without a Call-ID gets the key of the empty text. Different Call-IDs may share a
    // hash, so the key only narrows the search and a matcher still decides.
    return std::hash<std::string_view>{}(number ? number : "");
}

void rerecv_unindex(phone *p, rerecv_msg *m) {
    // Several entries of one call share a key, so the right one is found by its pointer. An entry
    // without a message was not indexed, and the loop finds nothing for it.
    auto [first, last] = p->rerecv_index.equal_range(m->key);
    for (auto it = first; it != last; ++it)
        if (it->second == m) {
            p->rerecv_index.erase(it);
            return;
        }
}

// Takes the entry off the list's back (its oldest) and destroys it.
void rerecv_drop_oldest(phone *p) {
    auto *m = static_cast<rerecv_msg *>(klist_pop_back(&p->rerecv_list));
    if (!m) return;
    // The index holds plain pointers, so the entry leaves it before it is destroyed; otherwise the
    // next search would follow a released pointer.
    rerecv_unindex(p, m);
    resend_msg_destroy(m);
}

// Removes the expired entries, oldest first; how many went.
int rerecv_purge(phone *p) {
    timeval now{};
    now_tv(&now);
    int removed = 0;
    while (auto *m = static_cast<rerecv_msg *>(klist_last(&p->rerecv_list))) {
        // The list is in order of expiry, so behind the first live entry there is no expired one
        // and the loop can stop.
        if (rerecv_msg_timeout_cmp(m, &now, nullptr) != 0) break;
        rerecv_drop_oldest(p);
        ++removed;
    }
    return removed;
}

// The newest entry of msg's Call-ID that match accepts; NULL when none does.
rerecv_msg *rerecv_find(phone *p, osip_message_t *msg, klist_match_fn match) {
    rerecv_msg *found = nullptr;
    auto [first, last] = p->rerecv_index.equal_range(rerecv_key_of(msg));
    for (auto it = first; it != last; ++it) {
        rerecv_msg *m = it->second;
        if (match(m, msg, nullptr) != 0) continue;
        // The index does not promise that the newest entry comes first, so the latest expiry
        // decides.
        if (!found || earlier(found->expires, m->expires)) found = m;
    }
    return found;
}

// Creates the re-send entry for an INVITE answer just sent (2xx or 180).
void resend_add(phone *p, osip_message_t *msg, const std::string &host, int port) {
    ktimer *timers = loop_timers(p);
    if (!timers) {
        LOG("no timer list: answer not re-sent");
        return;
    }
    resend_msg *m = resend_msg_create(p);
    if (!m) {
        LOG("malloc error!");
        return;
    }
    // The entry keeps a copy of its own, because msg belongs to the caller and the entry may
    // outlive it by many seconds.
    m->message = osip_message_clone_ptr(msg).release(); // the entry owns the clone
    if (!m->message) {
        LOG("message clone error!");
        resend_msg_destroy(m);
        return;
    }
    m->host = host;
    m->port = port;
    now_tv(&m->expires);
    bool ok200 = MSG_IS_STATUS_2XX(msg);
    // unanswer_exp is in milliseconds: 60000 would keep a 180 for 60 seconds less the margin.
    m->expires.tv_sec += ok200 ? RESEND_2XX_LIFETIME_S : unanswer_exp / 1000 - RESEND_180_MARGIN_S;
    // Makes room before the push. New entries go in at the front, so the one at the back is the
    // oldest.
    while (p->resend_list.count >= RESEND_LIST_MAX) {
        LOG("resend list full: oldest entry dropped");
        entry_drop(klist_pop_back(&p->resend_list));
    }
    if (klist_push(&p->resend_list, m) < 0) {
        resend_msg_destroy(m);
        return;
    }
    // Set before the timer is started, so that destroying the entry can cancel it at any later
    // time.
    m->timer = transport_resend; // cancelled by resend_msg_destroy
    // When this fails the entry is not repeated; it stays in the list until an ACK or CANCEL
    // matches it or purge finds it expired.
    if (ktimer_set(timers, ok200 ? RESEND_2XX_INTERVAL_MS : RESEND_180_INTERVAL_MS,
                   transport_resend, m) < 0)
        LOG("set timer error!");
}

} // namespace

// ---------------------------------------------------------------- lists

int transport_rerecv_add(phone *p, rerecv_msg *m) {
    // Takes over m in every case: when the result is -1, a non-null m has been destroyed and the
    // caller must not use it again.
    if (!m) return -1;
    if (!p) {
        resend_msg_destroy(m);
        return -1;
    }
    // The expiry is set here and not by the caller. With one lifetime for all entries and each
    // pushed at the front, the list stays in the order rerecv_purge depends on.
    now_tv(&m->expires);
    m->expires.tv_sec += RERECV_LIFETIME_S;
    while (p->rerecv_list.count >= RERECV_LIST_MAX) {
        LOG("rerecv list full: oldest entry dropped");
        rerecv_drop_oldest(p);
    }
    if (klist_push(&p->rerecv_list, m) < 0) {
        resend_msg_destroy(m);
        return -1;
    }
    // The key comes from the message, so the message must be in place before this call. An entry
    // without one stays in the list until it expires, but rerecv_find does not see it.
    if (m->message) {
        m->key = rerecv_key_of(m->message);
        p->rerecv_index.emplace(m->key, m);
    }
    return 0;
}

// ---------------------------------------------------------------- sending

int is_ipaddr(const char *text) {
    if (!text) return 0;
    // Only the separators are counted: "1*2*3*4" and "a.b.c.d" both give 1.
    int n = 0;
    for (const char *c = text; *c; c++)
        if (*c == '.' || *c == '*') n++;
    return n == 3 ? 1 : 0;
}

int sipmsg_get_destination(osip_message_t *msg, std::string *host, int *port) {
    LOG("sipmsg get destination...");
    if (!msg || !host || !port) return -1;
    int fallback = DEFAULT_SIP_PORT;
    if (msg->req_uri && msg->req_uri->port) {
        // An unusable port in the Request-URI ends the search at once, even when a Route would
        // have named the destination.
        fallback = port_of(msg->req_uri->port);
        if (!fallback) return -1;
    }
    osip_route_t *route = nullptr;
    if (osip_message_get_route(msg, 0, &route) >= 0 && route) {
        osip_uri_t *url = route->url;
        if (!url || !url->host || !*url->host) return -1;
        osip_uri_param_t *lr = nullptr;
        // A first Route with lr means loose routing: the message goes to that proxy, and
        // Request-URI and Route headers remain unchanged.
        if (osip_uri_uparam_get_byname(url, const_cast<char *>("lr"), &lr) == 0 && lr) {
            int p = url->port ? port_of(url->port) : DEFAULT_SIP_PORT;
            if (!p) return -1;
            *host = url->host;
            *port = p;
            return 0;
        }
        // Strict routing rewrites a request; an answer has no Request-URI.
        if (MSG_IS_REQUEST(msg) && msg->req_uri) {
            // Strict routing: the old Request-URI is added behind the last Route, the first
            // Route's URI becomes the Request-URI, and that Route is removed. With Request-URI A
            // and Routes B, C the message leaves with Request-URI B and Routes C, A.
            char *old_uri = nullptr;
            if (osip_uri_to_str(msg->req_uri, &old_uri) != 0) {
                LOG("set route error!");
                return -1;
            }
            osip_text_ptr old_text(old_uri);
            if (osip_message_set_route(msg, old_text.get()) != 0) {
                LOG("set route error!");
                return -1;
            }
            osip_uri_t *copy = nullptr;
            // url belongs to the first Route, which is released below, so the message needs a copy
            // of its own.
            if (osip_uri_clone(url, &copy) != 0) {
                LOG("clone uri error!");
                return -1;
            }
            osip_uri_ptr old_request_uri(msg->req_uri); // the old Request-URI goes
            msg->req_uri = copy;                        // the message owns the copy
            if (osip_list_remove(&msg->routes, 0) >= 0) {
                osip_from_ptr first_route(route); // and so does the first Route
            }
            // Tells the stack that the message has changed; otherwise it could hand out text
            // serialised before the change.
            osip_message_force_update(msg);
        }
    }
    if (MSG_IS_RESPONSE(msg)) {
        // *host and *port are left as the caller set them, so for an answer without a Route the
        // address given to send_msg stays in force.
        LOG("message is response!");
        return 0;
    }
    if (!msg->req_uri || !msg->req_uri->host || !*msg->req_uri->host) return -1;
    // In peer-to-peer mode a user part shaped like an address names the destination instead of the
    // host.
    const char *user = msg->req_uri->username;
    *host = (gi_p2p && is_ipaddr(user)) ? user : msg->req_uri->host;
    if (msg->req_uri->port) {
        int p = port_of(msg->req_uri->port);
        if (!p) return -1;
        *port = p;
    } else {
        *port = fallback;
    }
    return 0;
}

int cal_message_len(osip_message_t *msg, osip_text_ptr *text) {
    if (!msg || !text) return -1;
    // On failure the caller finds text empty or set, but in either case owned, so nothing has to
    // be freed by hand.
    text->reset();
    char *ct = nullptr;
    if (msg->content_type) (void)osip_content_type_to_str(msg->content_type, &ct);
    osip_text_ptr content_type(ct);
    char *out = nullptr;
    size_t length = 0;
    // A telephone-event body is binary, so the end of the message is worked out from its fixed
    // Content-Length header. With that header at byte 400 the body begins at 425, and the result
    // is 425 + OSIP_BINARY_BODY_LENGTH.
    if (content_type &&
        strncasecmp(content_type.get(), TELEPHONE_EVENT, TELEPHONE_EVENT_LEN) == 0) {
        if (osip_message_to_str2_route(msg, &out, gi_disable_route_field, &length) != 0) return -1;
        text->reset(out);
        const void *hit =
            memmem(out, length, BINARY_CONTENT_LENGTH, sizeof BINARY_CONTENT_LENGTH - 1);
        if (!hit) return -1;
        size_t offset =
            static_cast<size_t>(static_cast<const char *>(hit) - out) + BINARY_BODY_OFFSET;
        // Makes sure that the whole body lies within the serialised text before its end is
        // returned as the length.
        if (offset + OSIP_BINARY_BODY_LENGTH > length) return -1;
        return static_cast<int>(offset + OSIP_BINARY_BODY_LENGTH);
    }
    if (osip_message_to_str_route(msg, &out, gi_disable_route_field, &length) != 0 || !out)
        return -1;
    text->reset(out);
    return static_cast<int>(length);
}

int msg_send(phone *p, const char *text, int length, const char *host, int port) {
    klist *sockets = loop_sockets(p);
    // Callers may pass a null phone or an empty host and get -1, so they need no checks of their
    // own.
    if (!p || !sockets || !text || length <= 0 || !host || !*host || port < 1 || port > 65535)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // inet_aton gives nonzero for a numeric address, which is queued directly. Everything else is
    // taken as a name and waits for the resolver if need be.
    if (inet_aton(host, &to.sin_addr))
        return ksock_sendto(sockets, p->sip_socket, text, length,
                            reinterpret_cast<const sockaddr *>(&to), sizeof to);
    return ksock_dns_sendto(sockets, p->sip_socket, text, length, host, port, loop_resolver(p));
}

int send_msg(osip_transaction_t *tr, osip_message_t *msg, char *host, int port, int) {
    // The stack passes only the transaction, so the phone has to be found through it.
    phone *p = phone_of_transaction(tr);
    if (!p || !msg) {
        LOG("transaction without application, not sent");
        return -1;
    }
    osip_timers_on_send(tr);
    std::string dest = host ? host : "";
    int dest_port = port;
    // A request sent before on this transaction reuses its stored destination. Without that, each
    // retransmission would run the strict-route rewrite of sipmsg_get_destination again and turn
    // the Routes once more.
    if (const sip_destination *d = MSG_IS_REQUEST(msg) ? phone_destination(p, tr) : nullptr) {
        dest = d->host;
        dest_port = d->port;
    } else {
        // dest and dest_port go in with the stack's values and come back unchanged for an answer
        // without a Route.
        if (sipmsg_get_destination(msg, &dest, &dest_port) != 0 || dest.empty()) {
            LOG("get destination error!");
            return -1;
        }
        // Kept until the reaper frees the transaction.
        if (MSG_IS_REQUEST(msg) && (tr->ctx_type == ICT || tr->ctx_type == NICT))
            phone_set_destination(p, tr, dest, dest_port);
    }
    osip_text_ptr text;
    int length = cal_message_len(msg, &text);
    if (length <= 0) return -1;
    log_sending(dest.c_str(), dest_port, text.get(), static_cast<size_t>(length));
    if (msg_send(p, text.get(), length, dest.c_str(), dest_port) < 0) return -1;
    text.reset();

    osip_message_t *request = tr->orig_request;
    // Only 180 and 2xx answers to an INVITE are kept for repeating, and only after this first copy
    // was accepted for sending.
    if (request && MSG_IS_REQUEST(request) && starts_with(request->sip_method, "INVITE") &&
        MSG_IS_RESPONSE(msg) && (msg->status_code == 180 || MSG_IS_STATUS_2XX(msg)))
        resend_add(p, msg, dest, dest_port);
    return 0;
}

// ---------------------------------------------------------------- socket callbacks

static int transport_send_one(ksock *s);
static int transport_recv_one(ksock *s, int flags);

// Sends what the queue holds, up to TRANSPORT_SENDS_PER_PASS datagrams
// (answers to a burst of requests go out in one pass of the loop).
int transport_send(ksock *s) {
    if (!s) return -1;
    for (int i = 0; i < TRANSPORT_SENDS_PER_PASS && s->send_queue.count > 0; ++i) {
        const int sent = transport_send_one(s);
        if (sent <= 0) return sent;
    }
    return 0;
}

// One datagram of the queue: 1 when sent, 0 when the socket is full (the
// datagram is dropped) or nothing was queued, -1 on an error.
static int transport_send_one(ksock *s) {
    auto *b = static_cast<send_buf *>(klist_pop(&s->send_queue));
    if (!b) return 0;
    auto *p = static_cast<phone *>(s->user);
    // Datagrams through the relay are never scrambled.
    const bool relayed = p && p->relay && s->fd == p->sip_socket;
    int length = b->length;
    const char *data = relayed ? b->data : scramble_outgoing(p, b->data, &length);
    if (!data) {
        send_buf_destroy(b);
        return 1; // dropped with a log line; the queue goes on
    }
    for (;;) {
        ssize_t n = relayed ? relay_sendto(p->relay, data, static_cast<size_t>(length), 0,
                                           b->address, static_cast<socklen_t>(b->address_length))
                            : sendto(s->fd, data, static_cast<size_t>(length), 0, b->address,
                                     static_cast<socklen_t>(b->address_length));
        if (n >= 0) break;
        if (relayed) errno = relay_get_last_error(p->relay);
        if (errno == EINTR) continue;
        int err = errno;
        send_buf_destroy(b);
        if (err == EAGAIN || err == EWOULDBLOCK) return 0;
        LOG("send error:%s", strerror(err));
        return -1;
    }
    if (!gi_is_stun && p) phone_keepalive(p);
    send_buf_destroy(b);
    return 1;
}

int transport_error(ksock *) {
    return 0;
}

// Takes the datagrams waiting at the socket, up to TRANSPORT_RECVS_PER_PASS
// (a burst is handled in one pass of the loop, whose stack walks cost the
// same for one datagram as for many); the socket's own receive path when it
// is the relay's.
int transport_recv(ksock *s) {
    if (!s) return -1;
    auto *p = static_cast<phone *>(s->user);
    const bool relayed = p && p->relay && s->fd == p->sip_socket;
    int rc = transport_recv_one(s, 0);
    for (int i = 1; !relayed && rc == 1 && i < TRANSPORT_RECVS_PER_PASS; ++i)
        rc = transport_recv_one(s, MSG_DONTWAIT);
    return rc < 0 ? -1 : 0;
}

// One datagram: 1 when one was read (whatever became of it), 0 when none
// was waiting, -1 on an error.
static int transport_recv_one(ksock *s, int flags) {
    log_received_scope received;
    auto *p = static_cast<phone *>(s->user);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n;
    const bool relayed = p && p->relay && s->fd == p->sip_socket;
    for (;;) {
        from_len = sizeof from;
        n = relayed ? relay_recvfrom(p->relay, gs_buffer.data(), GS_BUFFER_SIZE - 1, 0,
                                     reinterpret_cast<sockaddr *>(&from), &from_len)
                    : recvfrom(s->fd, gs_buffer.data(), GS_BUFFER_SIZE - 1, flags,
                               reinterpret_cast<sockaddr *>(&from), &from_len);
        if (n >= 0) break;
        if (relayed) errno = relay_get_last_error(p->relay);
        if (errno == EINTR) continue;
        if (relayed && errno == RELAY_EMALFORMED) {
            LOG("malformed relay datagram dropped");
            return 0;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        LOG("recv error:%s", strerror(errno));
        return -1;
    }
    (void)transport_recv_buffer(p, static_cast<int>(n), &from);
    return 1;
}

int transport_recv_buffer(phone *p, int length, const sockaddr_in *from) {
    if (length < 0 || length >= GS_BUFFER_SIZE) return -1;
    log_received_scope received;
    ++g_traffic.received;
    char source[INET_ADDRSTRLEN] = "";
    if (from) inet_ntop(AF_INET, &from->sin_addr, source, sizeof source);
    LOG("recv %d bytes from:%s:%d", length, source, from ? ntohs(from->sin_port) : 0);
    gs_buffer[static_cast<size_t>(length)] = '\0';

    length = unscramble_incoming(p, gs_buffer.data(), length);
    if (length < 0) return -1;
    gs_buffer[static_cast<size_t>(length)] = '\0';

    if (transport_spam_filter(gs_buffer.data())) {
        LOG("message filtered by spam filter!");
        ++g_traffic.spam_refused;
        return 0;
    }
    if (!p || !p->osip) {
        LOG("no phone for the SIP socket: datagram dropped");
        return 0;
    }
    phone_keepalive(p);
    if (transport_stun_filter(p, gs_buffer.data(), length, from) == 0) {
        LOG("recv stun msg filtered!");
        return 0;
    }

    // The parser's cost grows faster than the datagram: bound it first.
    if (const prescan_result r = sip_prescan(gs_buffer.data(), static_cast<size_t>(length));
        r.verdict != PRESCAN_OK) {
        note_refusal(p, r, source, from ? ntohs(from->sin_port) : 0);
        ++g_traffic.scan_refused;
        return 0;
    }
    osip_event_ptr evt(osip_parse(gs_buffer.data(), static_cast<size_t>(length)));
    if (!evt || !evt->sip) return 0;
    osip_message_t *msg = evt->sip;
    if (!message_is_complete(msg)) {
        LOG("SIP message without Via, From, To, Call-ID or CSeq dropped");
        return 0;
    }
    if (!tags_have_values(msg)) {
        LOG("SIP message with a From or To tag without a value dropped");
        return 0;
    }
    // Answers go back to where the request came from: the top Via learns
    // the source address (received) and, when it asks, the source port (rport).
    if (MSG_IS_REQUEST(msg) && from && *source)
        (void)osip_message_fix_last_via_header(msg, source, ntohs(from->sin_port));
    {
        // Shown as it arrived: the datagram is still in the buffer (the
        // parser works on its own copy), so it is not serialised again.
        std::string storage;
        std::string_view shown =
            shown_text(gs_buffer.data(), static_cast<size_t>(length), &storage);
        LOG("Receive a Message:\n%.*s", static_cast<int>(shown.size()), shown.data());
    }
    if (transport_resend_filter(p, msg)) {
        LOG("resend message filtered!");
        return 0;
    }
    if (transport_rerecv_filter(p, msg)) {
        LOG("rerecv message filtered!");
        return 0;
    }
    if (osip_find_transaction_and_add_event(p->osip, evt.get()) == 0) {
        (void)evt.release(); // the transaction that matched owns the event now
        return 0;
    }
    LOG("no transaction found! type = %d", evt->type);
    if (!EVT_IS_INCOMINGREQ(evt.get())) return 0; // an answer nobody waits for
    if (!admit_request(p, msg, from)) return 0;   // a stranger's, with --trusted-only
    LOG("new transaction!");
    // Every request is first matched against each server transaction the
    // stack holds, and the stack walks them all on each loop pass: answered
    // ones beyond a few dozen make way (under a load of more than two
    // requests a second for timer J's 32 s).
    if (!MSG_IS_ACK(msg) &&
        osip_list_size(&p->osip->osip_nist_transactions) >= TRANSPORT_KEPT_COMPLETED_REQUESTS)
        (void)retire_completed_server_transaction(p);
    if (MSG_IS_INVITE(msg) &&
        osip_list_size(&p->osip->osip_ist_transactions) >= TRANSPORT_KEPT_COMPLETED_REQUESTS)
        (void)retire_refused_invite_transaction(p);
    if (!MSG_IS_ACK(msg) &&
        server_transaction_count(p->osip) >= TRANSPORT_MAX_SERVER_TRANSACTIONS &&
        !retire_completed_server_transaction(p)) {
        LOG("%d server transactions alive: request dropped", server_transaction_count(p->osip));
        return 0;
    }
    osip_transaction_t *tr = osip_create_transaction(p->osip, evt.get());
    if (!tr) return 0; // an ACK, or a request the stack refuses
    osip_transaction_set_your_instance(tr, p);
    // Who may start a call or take one over depends on where the request came from.
    admit_set_source(tr, from);
    (void)osip_transaction_set_timers(tr);
    osip_transaction_add_event(tr, evt.release()); // the new transaction owns the event now
    return 0;
}

// ---------------------------------------------------------------- filters

int transport_spam_filter(const char *text) {
    if (!gi_spam_filter) {
        LOG("no need to check spam!");
        return 0;
    }
    // regexec over the whole datagram costs up to seconds (net/spam.h); it
    // is asked only about the stretch where a linear pass found the match.
    size_t begin = 0;
    size_t end = 0;
    if (!text || !spam_pattern_span(text, std::strlen(text), &begin, &end)) return 0;
    regmatch_t stretch{};
    stretch.rm_so = static_cast<regoff_t>(begin);
    stretch.rm_eo = static_cast<regoff_t>(end);
    if (regexec(&gt_regex, text, 1, &stretch, REG_STARTEND) != 0) return 0;
    LOG("msg match spam pattern!");
    return 1;
}

int transport_stun_filter(phone *p, const char *data, int length, const sockaddr_in *from) {
    return stun_filter_response(p, data, length, from);
}

int transport_resend(void *arg) {
    auto *m = static_cast<resend_msg *>(arg);
    if (!m) return 0;
    timeval now{};
    now_tv(&now);
    // The result 0 ends the timer only. The entry stays in the list until the next purge in
    // transport_resend_filter removes it.
    if (earlier(m->expires, now)) {
        LOG("timeout!");
        return 0;
    }
    (void)send_stored(phone_of(m), m->message, m->host, m->port);
    return 1;
}

int rerecv_send(rerecv_msg *m) {
    // The message goes to the host and port stored in the entry, not to the sender of the answer
    // that triggered it.
    if (!m || !m->message) return 0;
    (void)send_stored(phone_of(m), m->message, m->host, m->port);
    return 0;
}

int transport_resend_filter(phone *p, osip_message_t *msg) {
    if (!p || !msg) return 0;
    // Expired entries are cleared whenever a message arrives, so an ACK or CANCEL is compared only
    // with live ones.
    for (int n = purge(&p->resend_list, resend_msg_timeout_cmp, entry_drop); n > 0; --n)
        LOG("Delete 1 resend message!");
    if (!MSG_IS_REQUEST(msg)) return 0;
    if (starts_with(msg->sip_method, "ACK")) {
        LOG("is ack!");
        int result = 0;
        bool acked = false;
        // One ACK can match several entries, such as a 180 and a 200 of the same call with equal
        // tags and CSeq number. Both are removed, and the 200 alone leads to
        // transport_process_ack.
        for (int left = p->resend_list.count; left > 0; --left) {
            auto *m = static_cast<resend_msg *>(
                klist_remove_get(&p->resend_list, msg, resend_msg_ack_cmp));
            if (!m) break;
            // Read before the entry is dropped, as the message is released with it.
            int status = m->message ? m->message->status_code : 0;
            entry_drop(m);
            // One ACK answers one 200: the media starts once, however many
            // copies of the 200 were kept.
            if (status == 200 && !acked) {
                acked = true;
                result = transport_process_ack(p, msg);
            }
        }
        return result;
    }
    if (starts_with(msg->sip_method, "CANCEL")) {
        LOG("is Cancel!");
        // Stops the repetition of one matching answer. The result is 0, so the CANCEL still
        // reaches the stack, which has to answer it.
        void *m = klist_remove_get(&p->resend_list, msg, resend_msg_cancel_cmp);
        if (m) entry_drop(m);
        return 0;
    }
    return 0;
}

int transport_process_ack(phone *p, osip_message_t *ack) {
    LOG("transport process ack");
    if (!p || !ack) return 0;
    call *c = phone_search_call_by_dialog_uas(p, ack);
    line *l = c ? static_cast<line *>(c->hdr.parent) : nullptr;
    bool current = l && l->current_call == c;
    // The INVITE already carried the offer, so the ACK need not bring a description and media can
    // start without looking at its body.
    if (c && current && c->invite_had_sdp && p->stun_server && l->state != LS_HELD) {
        (void)phone_init_media(p, c, 1, 0);
        // 1 makes transport_resend_filter report the ACK as handled, so it does not go on to the
        // stack; 0 lets it pass.
        return 1;
    }
    osip_body_t *body = nullptr;
    if (osip_message_get_body(ack, 0, &body) < 0 || !body) return 0;
    osip_content_type_t *ct = ack->content_type;
    if (!ct || !ct->type || !ct->subtype || strcasecmp(ct->type, "application") != 0 ||
        strcasecmp(ct->subtype, "sdp") != 0) {
        LOG("no sdp in message for ack!");
        return 1;
    }
    sdp_message_ptr sdp = body->body ? sdp_message_parse_ptr(body->body) : nullptr;
    if (!sdp) {
        LOG("sdp errror!");
        return 0;
    }
    if (osip_text_ptr text = sdp_message_to_str_ptr(sdp.get())) LOG("%s", text.get());
    if (!c) {
        LOG("can't find call!");
        return 0;
    }
    if (!current) {
        LOG("call is not current call");
        return 0;
    }
    LOG("line addr:%p", static_cast<void *>(l));
    LOG("current call addr:%p", static_cast<void *>(l->current_call));
    LOG("line state is %d", l->state);
    // With the offer in the INVITE the answer went out in the 200, so a description in the ACK is
    // not used.
    if (c->invite_had_sdp) return 1;
    // old is released when the function returns, after phone_init_media, so the previous
    // description is still valid while media is being set up.
    sdp_message_ptr old(c->remote_sdp); // the previous description goes
    c->remote_sdp = sdp.release();      // the call owns the answer now
    (void)phone_init_media(p, c, 0, 0);
    return 0;
}

int transport_rerecv_filter(phone *p, osip_message_t *msg) {
    if (!p || !msg) return 0;
    LOG(LOG_YELLOW "CHECKPOINT" LOG_END);
    for (int n = rerecv_purge(p); n > 0; --n)
        LOG("Delete 1 message!");
    if (MSG_IS_RESPONSE(msg)) {
        // Only answers to an INVITE are acknowledged with an ACK, so other answers pass straight
        // through.
        if (!msg->cseq || !msg->cseq->method || std::strcmp(msg->cseq->method, "INVITE") != 0)
            return 0;
        LOG("is invite response");
        LOG("rerecv_list size = %d", p->rerecv_list.count);
        rerecv_msg *m = rerecv_find(p, msg, rerecv_msg_inv_resp_cmp);
        // One line per search, whether it found the kept ACK or not.
        const char *kt = m ? tag_of(m->message->to) : nullptr, *rt = tag_of(msg->to);
        const char *kf = m ? tag_of(m->message->from) : nullptr, *rf = tag_of(msg->from);
        LOG("to tags %s %s, from tags %s %s: %s", kt ? kt : "(none)", rt ? rt : "(none)",
            kf ? kf : "(none)", rf ? rf : "(none)", m ? "kept ACK sent again" : "no kept ACK");
        // The first copy of an answer finds no kept ACK and goes on to the stack.
        if (!m) return 0;
        rerecv_send(m);
        // The repeated answer ends here: its sender gets the ACK once more, and the stack does not
        // process the answer a second time.
        return 1;
    }
    if (starts_with(msg->sip_method, "INVITE")) {
        LOG("is invite msg!");
        // A match means that this INVITE is already in the list, so the copy is dropped. A
        // re-INVITE has a new CSeq number and passes.
        return rerecv_find(p, msg, rerecv_msg_inv_cmp) ? 1 : 0;
    }
    return 0;
}
