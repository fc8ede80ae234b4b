// Incoming requests through the request handlers with the line in a chosen
// state. Each input builds the world of fuzz_world.h, brings the line into
// the state its first byte names by the real way there (UI commands, the
// peer's requests and answers through the receive path), then feeds the
// rest of the input, cut at each NUL byte into at most 8 datagrams, through
// the real receive path, with the main loop's steps after each. The program
// clock then moves on (a second, a minute, a day) so that every timer the
// requests armed runs while the world still stands, and the world is torn
// down.
//
// Byte 0, the state (modulo the table below):
//   0 IDLE                 6 DIALING (the line called 2002)
//   1 RINGING (call in)    7 REMOTE_RINGING (the 180 came)
//   2 CONNECTED (call in)  8 CONNECTED (call out, answered with 200)
//   3 HOLDING (hold sent)  9 a second call waiting during a call in
//   4 HELD (peer held us)  10 HOLDING, the hold answered with 200
//   5 DIAL (handset up)    11 CT_DIAL (a transfer's target being dialled)
//   12 REMOTE_IN_PROG (a 183 with SDP came)   13 REMOTE_BUSY (a 486 came)
//   14 CALL_END (the call in ended by the peer's BYE)
//   15 CONNECTED with a second call placed (to 3003, answered with 200)
//      while the call in waits on hold
//   16 LOCAL_CONF (15, then the two calls joined)
// Byte 1, options: bits 0-2 the operation mode (modulo 6), bits 3-4 the UI
// dialect (modulo 3), bit 5 early media, bit 6 no call waiting, bit 7 the
// handset goes down after the datagrams.
//
// In the datagrams "$CID" stands for the Call-ID of the line's current call
// (the first pending one when the line has none), "$LTAG" for this side's
// tag in its dialog and "$BRANCH" for the branch of its INVITE (drawn at
// random for a call this side places; the tag also for a call it answers),
// so that a seed's in-dialog requests, and answers to the INVITE of a call
// placed, match the call set up. The calls set up: in
// from 2002 with Call-ID fz-in-1, From tag ft-1 (the waiting one fz-in-2,
// ft-2); out to 2002, the far end's tag rt-out.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_world.h"
#include "model/events.h"
#include "ui/uitrans.h"

namespace {

using namespace fuzz_world;

constexpr int STATE_COUNT = 17;
int g_branch = 0;

std::string peer() {
    return strf("127.0.0.1:%d", PEER_PORT);
}

const char kOffer[] = "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                      "t=0 0\r\nm=audio 5000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
                      "a=rtpmap:101 telephone-event/8000\r\n";
const char kHoldOffer[] = "v=0\r\no=- 2 3 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 0.0.0.0\r\n"
                          "t=0 0\r\nm=audio 5000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
                          "a=sendonly\r\n";

// A request of the peer's 2002 to this side's 1001.
std::string request(const char *method, const std::string &call_id, const std::string &from_tag,
                    const std::string &to_tag, int cseq, const std::string &body = "") {
    std::string t = strf("%s sip:1001@127.0.0.1:%d SIP/2.0\r\n", method, g_local_port);
    t += strf("Via: SIP/2.0/UDP %s;branch=z9hG4bK-set-%d\r\n", peer().c_str(), ++g_branch);
    t += "From: <sip:2002@" + peer() + ">;tag=" + from_tag + "\r\n";
    t += "To: <sip:1001@127.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
    t += "Call-ID: " + call_id + "\r\n" + strf("CSeq: %d %s\r\n", cseq, method);
    t += "Contact: <sip:2002@" + peer() + ">\r\nMax-Forwards: 70\r\n";
    if (!body.empty()) t += "Content-Type: application/sdp\r\n";
    return t + strf("Content-Length: %zu\r\n\r\n", body.size()) + body;
}

// The peer's answer to a request of this side: its Via, From, To (with
// to_tag), Call-ID and CSeq.
std::string answer_to(osip_message_t *req, int status, const std::string &to_tag,
                      const std::string &body = "") {
    if (!req || !req->from || !req->to || !req->call_id || !req->cseq) return {};
    std::string text = strf("SIP/2.0 %d Answer\r\n", status);
    osip_via_t *via = nullptr;
    for (int pos = 0; osip_message_get_via(req, pos, &via) >= 0 && via; ++pos) {
        char *s = nullptr;
        if (osip_via_to_str(via, &s) != 0) continue;
        osip_text_ptr owned(s);
        text += std::string("Via: ") + s + "\r\n";
    }
    char *from = nullptr, *to = nullptr;
    if (osip_from_to_str(req->from, &from) == 0) {
        osip_text_ptr owned(from);
        text += std::string("From: ") + from + "\r\n";
    }
    if (osip_to_to_str(req->to, &to) == 0) {
        osip_text_ptr owned(to);
        text += std::string("To: ") + to + (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
    }
    text += std::string("Call-ID: ") + req->call_id->number +
            (req->call_id->host ? std::string("@") + req->call_id->host : "") + "\r\n";
    text += strf("CSeq: %s %s\r\n", req->cseq->number, req->cseq->method);
    text += "Contact: <sip:2002@" + peer() + ">\r\n";
    if (!body.empty()) text += "Content-Type: application/sdp\r\n";
    return text + strf("Content-Length: %zu\r\n\r\n", body.size()) + body;
}

void ui(line *l, const char *command) {
    std::string text = command;
    (void)ui_process_command(l, text.data(), static_cast<int>(text.size()));
    turn();
}

void peer_sends(const std::string &text) {
    if (text.empty()) return;
    receive(text);
    for (int pass = 0; pass < 3; ++pass)
        turn();
}

// The call the datagrams are about: the line's current call, else the
// first of its pending calls (a call put on hold waits there).
const call *call_of(const line *l) {
    if (l->current_call) return l->current_call;
    return l->calls.head ? static_cast<const call *>(l->calls.head->item) : nullptr;
}

// A call's Call-ID, this side's tag and the branch of its INVITE.
std::string call_id_of(const call *c) {
    const osip_message_t *m = c ? c->invite_request : nullptr;
    if (c && c->dialog && c->dialog->call_id) return std::string(c->dialog->call_id);
    if (!m || !m->call_id || !m->call_id->number) return {};
    std::string id = m->call_id->number;
    if (m->call_id->host) id += std::string("@") + m->call_id->host;
    return id;
}
std::string local_tag_of(const call *c) {
    if (c && c->dialog && c->dialog->local_tag) return std::string(c->dialog->local_tag);
    osip_generic_param_t *tag = nullptr;
    if (c && c->invite_request && c->invite_request->from &&
        osip_generic_param_get_byname(&c->invite_request->from->gen_params,
                                      const_cast<char *>("tag"), &tag) == 0 &&
        tag && tag->gvalue)
        return tag->gvalue;
    return {};
}
std::string branch_of(const call *c) {
    osip_via_t *via = nullptr;
    osip_generic_param_t *branch = nullptr;
    if (!c || !c->invite_request || osip_message_get_via(c->invite_request, 0, &via) < 0 || !via ||
        osip_via_param_get_byname(via, const_cast<char *>("branch"), &branch) != 0 || !branch ||
        !branch->gvalue)
        return {};
    return branch->gvalue;
}

// The last request of this side's that the transaction of the call holds.
osip_message_t *sent_invite(const call *c) {
    return c && c->invite_transaction ? c->invite_transaction->orig_request : nullptr;
}
osip_message_t *sent_reinvite(const call *c) {
    return c && c->reinvite_transaction ? c->reinvite_transaction->orig_request : nullptr;
}

void call_in(line *l, const char *call_id, const char *from_tag) {
    (void)l;
    peer_sends(request("INVITE", call_id, from_tag, "", 1, kOffer));
}

void connected_in(line *l) {
    call_in(l, "fz-in-1", "ft-1");
    ui(l, "hd");
    peer_sends(request("ACK", "fz-in-1", "ft-1", local_tag_of(l->current_call), 1));
}

void dialing(line *l) {
    ui(l, "hd");
    ui(l, "2002");
}

void bring_into_state(line *l, int state) {
    switch (state) {
    case 0:
        break;
    case 1:
        call_in(l, "fz-in-1", "ft-1");
        break;
    case 2:
        connected_in(l);
        break;
    case 3:
        connected_in(l);
        ui(l, ":hold");
        break;
    case 4:
        connected_in(l);
        peer_sends(
            request("INVITE", "fz-in-1", "ft-1", local_tag_of(l->current_call), 2, kHoldOffer));
        peer_sends(request("ACK", "fz-in-1", "ft-1", local_tag_of(l->current_call), 2));
        break;
    case 5:
        ui(l, "hd");
        break;
    case 6:
        dialing(l);
        break;
    case 7:
        dialing(l);
        peer_sends(answer_to(sent_invite(l->current_call), 180, "rt-out"));
        break;
    case 8:
        dialing(l);
        peer_sends(answer_to(sent_invite(l->current_call), 200, "rt-out", kOffer));
        break;
    case 9:
        connected_in(l);
        call_in(l, "fz-in-2", "ft-2");
        break;
    case 10:
        connected_in(l);
        ui(l, ":hold");
        peer_sends(answer_to(sent_reinvite(l->current_call), 200, "ft-1", kOffer));
        break;
    case 11:
        connected_in(l);
        ui(l, ":transfer");
        break;
    case 12:
        dialing(l);
        peer_sends(answer_to(sent_invite(l->current_call), 183, "rt-out", kOffer));
        break;
    case 13:
        dialing(l);
        peer_sends(answer_to(sent_invite(l->current_call), 486, "rt-out"));
        break;
    case 14:
        connected_in(l);
        peer_sends(request("BYE", "fz-in-1", "ft-1", local_tag_of(l->current_call), 2));
        break;
    case 15:
    case 16:
        connected_in(l);
        ui(l, "hf");
        ui(l, "3003");
        peer_sends(answer_to(sent_invite(l->current_call), 200, "rt-out", kOffer));
        if (state == 16) ui(l, ":conf");
        break;
    }
}

void replace_all(std::string &text, std::string_view token, const std::string &value) {
    for (size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + value.size()))
        text.replace(at, token.size(), value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = set_up_process();
    if (!ready || size < 2) return 0;
    const int state = data[0] % STATE_COUNT;
    const uint8_t options = data[1];
    world w;
    if (!build_world(&w)) {
        tear_down(&w);
        return 0;
    }
    gi_omode = (options & 7) % 6;
    line_state_select(gi_omode);
    gi_old_ui = ((options >> 3) & 3) % 3;
    gi_early_media = (options & 0x20) ? 1 : 0;
    if (options & 0x40) w.a->call_waiting = 0;
    g_branch = 0;
    bring_into_state(w.l, state);
    if (std::getenv("FUZZ_LOG"))
        std::fprintf(stderr, "set-up %d: line %s, %d pending\n", state, line_state_name(w.l->state),
                     w.l->calls.count);

    // The datagrams, with the current call's Call-ID and tag put in.
    const call *c = call_of(w.l);
    const std::string cid = call_id_of(c), ltag = local_tag_of(c), branch = branch_of(c);
    std::string_view rest(reinterpret_cast<const char *>(data + 2), size - 2);
    for (int count = 0; count < 8 && !rest.empty(); ++count) {
        const size_t end = rest.find('\0');
        std::string datagram(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (datagram.empty()) continue;
        replace_all(datagram, "$CID", cid);
        replace_all(datagram, "$LTAG", ltag);
        replace_all(datagram, "$BRANCH", branch);
        receive(datagram);
        for (int pass = 0; pass < 3; ++pass)
            turn();
    }
    if (options & 0x80) ui(w.l, "hu");
    // Every timer the requests armed runs once while the world stands.
    turn(1000);
    turn(60 * 1000);
    turn(24 * 3600 * 1000);
    turn();
    tear_down(&w);
    return 0;
}
