// SDP offers through the offer/answer code, as an incoming INVITE's body
// takes it: the offer parsed, the call's media session and channel opened
// on the stand-in media client, the answer built for the 200 (a T.38
// answer when the line allows T.38 and the offer has an image line), the
// channel configured from the offer and started, the fast-crypt key put in,
// then the hold offer and the small queries. A second offer after a NUL
// byte comes as a re-INVITE's would: a new answer, the channel set again.
// Every answer this side builds must serialise and parse back.
//
// Byte 0, options:
//   bit 0  fast-crypt on           bit 3  RFC 2833 events off
//   bit 1  T.38 allowed on the line  bits 4-5 ptime setting 0, 10, 20, 30
//   bit 2  the account's own codec list (the built-in formats)
//   bit 6  the channel record is lost (the media process knows no channel)
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_world.h"
#include "media/media.h"
#include "sip/requests.h"

namespace {

using namespace fuzz_world;

// An answer built by this side must be a description it can read again.
void check_answer(sdp_message_t *answer) {
    if (!answer) return;
    osip_text_ptr text = sdp_message_to_str_ptr(answer);
    if (!text) __builtin_trap();
    sdp_message_ptr again = sdp_message_parse_ptr(text.get());
    if (!again) __builtin_trap();
}

// The answer to offer for the call, with the media steps of a call in.
void answer_offer(phone *p, call *c, std::string_view text) {
    const std::string body(text);
    sdp_message_ptr offer = sdp_message_parse_ptr(body.c_str());
    if (!offer) return;
    sdp_message_ptr old_remote(c->remote_sdp);
    c->remote_sdp = offer.release(); // the call owns the offer
    c->invite_had_sdp = 1;
    (void)sdp_connection_address(c->remote_sdp);
    (void)get_sdp_payload_type(c->remote_sdp, "audio");
    sdp_message_ptr local = call_create_local_sdp(c, c->remote_sdp);
    check_answer(local.get());
    if (!local) return;
    sdp_message_ptr old_local(c->local_sdp);
    c->local_sdp = local.release(); // the call owns its answer
    if (c->t38_active)
        (void)phone_init_t38_media(p, c, 1, 0);
    else
        (void)phone_init_media(p, c, 1, 0);
    (void)sdp_set_acrypt_key(&c->local_sdp, c->remote_sdp, 0);
    check_answer(c->local_sdp);
    (void)phone_enable_media(p, c);
    (void)sdp_is_held(c->remote_sdp);
    (void)sdp_get_ptime(c->remote_sdp);
    int port = 0;
    const char *addr = nullptr;
    (void)sdp_media_endpoint(c->remote_sdp, "audio", &port, &addr);
    mg_format t38{};
    (void)get_t38_fmt_from_sdp(c->remote_sdp, &t38);
    media_codec_choice choice;
    if (media_choose_codec(c->remote_sdp, &choice) == 0) {
        mg_format format;
        (void)media_audio_format(choice, &format);
    }
    sdp_message_ptr hold = line_create_hold_sdp(c->local_sdp);
    check_answer(hold.get());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool ready = set_up_process();
    if (!ready || size < 1) return 0;
    const uint8_t options = data[0];
    world w;
    if (!build_world(&w)) {
        tear_down(&w);
        return 0;
    }
    phone *p = &g_app.ph;
    gi_fast_crypt = options & 1;
    w.l->t38_enabled = (options & 2) ? 1 : 0;
    gi_t38 = w.l->t38_enabled;
    if (options & 4) {
        gi_alias_codec = 1;
        (void)alias_media_init(w.a);
    }
    gi_outband_dtmf_type = (options & 8) ? 0 : 1;
    gi_set_ptime = ((options >> 4) & 3) * 10;
    (void)line_media_init(w.l); // the codec list with or without telephone-event
    if (options & 0x40) g_media.channel.id = 0;

    call *c = call_create(w.l);
    if (c) {
        w.l->current_call = c; // the line owns the call
        c->alias = w.a;
        c->contact = w.a->primary_contact;
        c->contact->active_calls++;
        if (call_open_media(c) == 0) {
            std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
            const size_t end = rest.find('\0');
            answer_offer(p, c, rest.substr(0, end));
            if (end != std::string_view::npos) answer_offer(p, c, rest.substr(end + 1));
            (void)phone_disable_media(p, c);
            (void)phone_close_media(p, c);
        }
    }
    tear_down(&w);
    return 0;
}
