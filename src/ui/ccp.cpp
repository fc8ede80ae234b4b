/*
 * Turns the state of lines and calls into texts for a line's UI, in the dialect gi_old_ui selects,
 * and hands them to line_ui_cmd or line_ui_cmdf. CCP messages are built in two steps: a body in a
 * local array, then build_ccp_message puts the header around it. The CCP state report is collected
 * instead of sent at once: state_text_printf starts l->state_text, state_text_append extends it,
 * and line_send_state sends and clears it, so additions have to come before that call. Names taken
 * from a dialog are cleaned into static buffers, which the next call of the same function
 * overwrites.
 */
#include "ui/ccp.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <osip2/osip_dialog.h>

#include "model/alias.h"
#include "model/call.h"
#include "model/contact.h"
#include "model/line.h"
#include "model/settings.h"
#include "runtime/log.h"
#include "ui/ui_text.h"
#include "ui/uitrans.h"

namespace {

// Formats into buffer without ever writing past size bytes; the text is
// cut when it does not fit. Returns the length actually written.
__attribute__((format(printf, 3, 0))) int bounded_vformat(char *buffer, size_t size,
                                                          const char *fmt, va_list ap) {
    // -1 is kept for a missing buffer; a formatting error yields an empty text and 0, so the
    // buffer is terminated in either outcome that has one.
    if (!buffer || size == 0) return -1;
    int n = std::vsnprintf(buffer, size, fmt, ap);
    if (n < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // vsnprintf reports the length it wanted, not what it wrote: 12 characters into size 8 give n
    // = 12, and 7 is returned.
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size - 1);
}

__attribute__((format(printf, 3, 4))) int bounded_format(char *buffer, size_t size, const char *fmt,
                                                         ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = bounded_vformat(buffer, size, fmt, ap);
    va_end(ap);
    return n;
}

// Passing NULL for %s is undefined, so optional strings go through here before they are formatted.
const char *or_empty(const char *s) {
    return s ? s : "";
}

// (state number, reported name) rows in the order a CCP UI has always been
// given them, ended by the -1 row.
struct state_cmd {
    int state;
    const char *name;
};
// Numbers without a row, such as 1 and 20, are reported as UNKNOWN. The array size is written out,
// so a new row needs the count raised as well.
constexpr std::array<state_cmd, 23> line_state_cmd_array{{
    {22, "START-IN-PROGRESS"},
    {23, "REGISTRY-FAIL"},
    {0, "IDLE"},
    {2, "IDLE-ERROR"},
    {3, "DIAL"},
    {4, "DIAL-ERROR"},
    {5, "DIALING"},
    {6, "REMOTE-BUSY"},
    {7, "REMOTE-RINGING"},
    {8, "REMOTE-IN-PROG"},
    {9, "CONNECTED"},
    {10, "CALL-END"},
    {11, "RINGING"},
    {21, "RETRIEVING"},
    {12, "HOLDING"},
    {13, "HELD"},
    {14, "CT-DIAL"},
    {15, "CT-WAITING"},
    {16, "CONF-WAITING"},
    {17, "CT-FAILED"},
    {18, "LOCAL-CONF"},
    {19, "LOGOUT"},
    {-1, nullptr},
}};
// Catches a count larger than the rows given: the spare elements would be zero-filled, putting a
// second row for state 0 with a null name at the end.
static_assert(line_state_cmd_array.back().state == -1);

// text cleaned for the UI into out, cut at max bytes.
template <size_t N>
const char *copy_clean(std::string_view text, std::array<char, N> &out, size_t max) {
    // N - 1 leaves room for the terminator even if max is larger than the array; the memcpy below
    // relies on the cleaned text keeping to this limit.
    const std::string clean = ui_text_clean(text, std::min(max, N - 1));
    std::memcpy(out.data(), clean.data(), clean.size());
    out[clean.size()] = '\0';
    return out.data();
}

// The display name of a dialog's remote party: the text between the first
// double quote and the next one (or the end), else the whole name; cleaned
// for the UI.
const char *dialog_display_name(call *c, std::array<char, UI_NAME_SIZE> &out) {
    // Emptied first because the callers pass static buffers: an early return must give "" and not
    // the name of an earlier call.
    out[0] = '\0';
    if (!c || !c->dialog || !c->dialog->remote_uri) return out.data();
    const char *name = osip_from_get_displayname(c->dialog->remote_uri);
    if (!name) return out.data();
    std::string_view text(name);
    if (const size_t quote = text.find('"'); quote != std::string_view::npos) {
        text.remove_prefix(quote + 1);
        // With no closing quote find gives npos and substr keeps the rest, so both "Bob Lee" and
        // "Bob Lee without its last quote yield Bob Lee.
        text = text.substr(0, text.find('"'));
    }
    return copy_clean(text, out, UI_TEXT_NAME_MAX);
}

// The user part of a dialog's remote URI, cleaned for the UI.
const char *dialog_user_name(call *c, std::array<char, UI_NUMBER_SIZE> &out) {
    out[0] = '\0';
    if (!c || !c->dialog || !c->dialog->remote_uri) return out.data();
    osip_uri_t *uri = osip_from_get_url(c->dialog->remote_uri);
    const char *user = uri ? osip_uri_get_username(uri) : nullptr;
    return user ? copy_clean(user, out, UI_TEXT_NUMBER_MAX) : out.data();
}

const char *pending_word(const call *c) {
    return c->pending_state == 1 ? "INCOMING" : "PENDING";
}

// Adapts show_pending_call to the callback form of klist_do. Its result is dropped, so a failed
// send for one call is not passed on to the list walk.
int show_pending_call_item(void *item, void *arg) {
    (void)show_pending_call(static_cast<call *>(item), static_cast<line *>(arg));
    return 0;
}

} // namespace

// CCP/1.0 builders

int build_ccp_message(char *buffer, size_t size, const char *kind, const char *body) {
    // The bound is the smaller of size and 512, even for a larger buffer. A body that ends in a
    // newline gets a second one here, so the message closes with an empty line.
    return bounded_format(buffer, std::min<size_t>(size, CCP_MESSAGE_SIZE), "%s CCP/1.0\n%s\n",
                          or_empty(kind), or_empty(body));
}

// extra may hold several lines. The header takes 14 of the 511 characters, which leaves 497 for
// the body and its closing newline.
int build_state_message(char *buffer, size_t size, const char *state_name, const char *extra) {
    std::array<char, CCP_MESSAGE_SIZE> body;
    bounded_format(body.data(), body.size(), "phone-state: %s\n%s\n", or_empty(state_name),
                   or_empty(extra));
    return build_ccp_message(buffer, size, "STATE", body.data());
}

int build_cdr(char *buffer, size_t size, const char *direction, const char *number,
              const char *name, long start, long duration) {
    std::array<char, CDR_BODY_SIZE> body;
    bounded_format(body.data(), body.size(),
                   "info-type: CDR\ndirection: %s\nnumber: %s\nname: %s\nstart: %ld\nduration: "
                   "%ld\n",
                   or_empty(direction), or_empty(number), or_empty(name), start, duration);
    // The body has at most 255 characters, so with the 13 of the header and the last newline it
    // fits a CCP_MESSAGE_SIZE buffer uncut.
    return build_ccp_message(buffer, size, "INFO", body.data());
}

int build_register_state(char *buffer, size_t size, const char *state) {
    std::array<char, CCP_MESSAGE_SIZE> body;
    bounded_format(body.data(), body.size(), "info-type: REGISTER\nstate: %s\n", or_empty(state));
    return build_ccp_message(buffer, size, "INFO", body.data());
}

const char *build_cdr_1(line *l, const char *direction, const char *number, const char *name,
                        long start, long duration) {
    // Under gi_mul_num the id comes from the current call, so the record has to be built while
    // l->current_call is still the call it describes. The id and the number are written without a
    // separator: id 2 and number 100 give #2100.
    int id = get_line_id(l);
    if (id == -1 || (!gi_mul_svr && !gi_mul_num))
        bounded_format(gs_buffer.data(), gs_buffer.size(), "CDR %s %s \"%s\" %ld %ld",
                       or_empty(direction), or_empty(number), or_empty(name), start, duration);
    else
        bounded_format(gs_buffer.data(), gs_buffer.size(), "CDR %s #%d%s \"%s\" %ld %ld",
                       or_empty(direction), id, or_empty(number), or_empty(name), start, duration);
    return gs_buffer.data();
}

int line_send_cdr(line *l, bool incoming, const char *number, const char *name, long start,
                  long duration) {
    if (gi_old_ui == UI_CCP) {
        std::array<char, CCP_MESSAGE_SIZE> msg;
        build_cdr(msg.data(), msg.size(), incoming ? "IN" : "OUT", number, name, start, duration);
        return line_ui_cmd(l, msg.data());
    }
    if (gi_old_ui == UI_DEFAULT)
        return line_ui_cmd(l, build_cdr_1(l, incoming ? "I" : "O", number, name, start, duration));
    // Any other dialect gets no record, and 0 is returned as for a report that was not needed.
    return 0;
}

// Caller identity

const char *call_get_user_name(call *c) {
    static constinit std::array<char, UI_NUMBER_SIZE> user{};
    return dialog_user_name(c, user);
}

// Has a buffer of its own, so its result and that of call_get_user_name can be used together; two
// calls of this function for different calls cannot.
const char *call_get_display_name(call *c) {
    static constinit std::array<char, UI_NAME_SIZE> name{};
    return dialog_display_name(c, name);
}

const char *line_get_user_name(line *l) {
    if (!l) return "";
    call *c = l->current_call;
    // Without a dialog there is no remote URI yet, so the dialled number stands in. Once there is
    // one, rpid_name goes before the URI's user part. Both strings are returned by pointer,
    // without a copy, and must not change while the result is in use.
    if (!c || !c->dialog) return l->dialed_number ? l->dialed_number->c_str() : "";
    if (c->rpid_name) return c->rpid_name->c_str();
    static constinit std::array<char, UI_NUMBER_SIZE> user{};
    return dialog_user_name(c, user);
}

const char *line_get_display_name(line *l) {
    static constinit std::array<char, UI_NAME_SIZE> name{};
    return dialog_display_name(l ? l->current_call : nullptr, name);
}

// The two modes count differently: alias id 3 becomes 2, while contact index 0 becomes 1.
// gi_mul_svr is tested first and does not fall back: without a call_alias the result is -1 even if
// the call has a contact.
int get_line_id(line *l) {
    if (!l) return -1;
    if (gi_mul_svr) return l->call_alias ? l->call_alias->id - 1 : -1;
    if (gi_mul_num)
        return l->current_call && l->current_call->contact ? l->current_call->contact->index + 1
                                                           : -1;
    return -1;
}

// State report

int state_text_printf(line *l, const char *fmt, ...) {
    // Writes from the start of state_text, so whatever was collected before is lost; use
    // state_text_append to keep it.
    va_list ap;
    va_start(ap, fmt);
    int n = bounded_vformat(l->state_text.data(), l->state_text.size(), fmt, ap);
    va_end(ap);
    return n;
}

int state_text_append(line *l, const char *fmt, ...) {
    size_t used = strnlen(l->state_text.data(), l->state_text.size());
    if (used >= l->state_text.size()) { // never terminated: treat the last byte as the end
        used = l->state_text.size() - 1;
        l->state_text[used] = '\0';
    }
    va_list ap;
    va_start(ap, fmt);
    // used is at most size - 1 here, so there is room for at least the terminator. With 511 of 512
    // bytes used nothing is added and the result stays 511.
    int n = bounded_vformat(l->state_text.data() + used, l->state_text.size() - used, fmt, ap);
    va_end(ap);
    return static_cast<int>(used) + (n < 0 ? 0 : n);
}

const char *line_state_cmd_name(int state) {
    for (const state_cmd &row : line_state_cmd_array) {
        if (row.state == -1) break;
        if (row.state == state) return row.name;
    }
    return "UNKNOWN";
}

int line_send_state(line *l) {
    if (gi_old_ui != UI_CCP || !l) return 0;
    // Guarantees an end for the %s that reads state_text in build_state_message.
    l->state_text.back() = '\0';
    std::array<char, CCP_MESSAGE_SIZE> msg;
    build_state_message(msg.data(), msg.size(), line_state_cmd_name(l->state),
                        l->state_text.data());
    // Cleared once msg holds its copy and before the send, so the next report starts empty
    // whatever line_ui_cmd returns.
    l->state_text.fill('\0');
    return line_ui_cmd(l, msg.data());
}

// Pending calls and accounts

int show_pending_call(call *c, line *l) {
    // Unlike get_line_id, a call without an alias under gi_mul_svr can still match by its contact
    // below. With alias id 3 and pending_state 1 the UI gets LINE2 INCOMING and the user name.
    if (!c || !l) return -1;
    if (gi_mul_svr && c->alias)
        return line_ui_cmdf(l, "LINE%d %s %s", c->alias->id - 1, pending_word(c),
                            call_get_user_name(c));
    if (gi_mul_num && c->contact)
        return line_ui_cmdf(l, "LINE%d %s %s", c->contact->index + 1, pending_word(c),
                            call_get_user_name(c));
    // Peer-to-peer calls have no account number, so they are shown under the fixed LINE1, with P2P
    // in place of the user name. A call that matches none of the three cases sends nothing and
    // gives 0.
    if (gi_p2p && !c->alias) return line_ui_cmdf(l, "LINE1 %s P2P", pending_word(c));
    return 0;
}

int line_show_pending_call(line *l) {
    if (!l) return -1;
    if (l->calls.count > 0) {
        if (gi_pending_lbc) {
            // The reset goes out ahead of the per-call lines; sent after them it would follow the
            // very calls being reported. This mode returns before the dialect-specific texts
            // below.
            line_ui_cmd(l, "LINEX NOPEND");
            klist_do(&l->calls, l, show_pending_call_item);
            return 0;
        }
        // Only the first call of the list is named, however many are waiting.
        call *first = static_cast<call *>(klist_first(&l->calls));
        if (gi_old_ui == UI_DEFAULT) {
            line_ui_cmdf(l, "SCRI %s pending", call_get_user_name(first));
            line_ui_cmd(l, "LED:ON");
        } else if (gi_old_ui == UI_CCP) {
            // Nothing is sent at this point: the line travels with the next line_send_state.
            state_text_append(l, "pending: %s\n", call_get_user_name(first));
        }
        return 0;
    }
    if (gi_old_ui == UI_DEFAULT) {
        line_ui_cmd(l, "SCRI");
        line_ui_cmd(l, "LED:OFF");
    } else if (gi_old_ui == UI_CCP) {
        // An empty value is written, rather than no line, so that the report states that no call
        // is pending.
        state_text_append(l, "pending: \n");
    }
    if (gi_mul_svr || gi_mul_num) line_ui_cmd(l, "LINEX NOPEND");
    return 0;
}

int report_used_alias_state(line *l, const char *word, const char *number) {
    // Having no current call is an ordinary case here and gives 0, where show_pending_call returns
    // -1 for a missing argument.
    if (!l || !l->current_call) return 0;
    call *c = l->current_call;
    if (gi_mul_svr && c->alias)
        return line_ui_cmdf(l, "LINE%d %s %s", c->alias->id - 1, or_empty(word), or_empty(number));
    if (gi_mul_num && c->contact)
        return line_ui_cmdf(l, "LINE%d %s %s", c->contact->index + 1, or_empty(word),
                            or_empty(number));
    return 0;
}
