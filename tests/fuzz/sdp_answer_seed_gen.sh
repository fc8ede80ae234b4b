#!/bin/sh
# Writes the seed corpus of sdp_answer_fuzz into a directory: the offers of
# tests/data/sdp behind the options byte that the target reads (see
# sdp_answer_fuzz.cpp), some with a re-offer after a NUL byte. Not part of
# the build; run it again when those offers or the options change:
#
#   sh tests/fuzz/sdp_answer_seed_gen.sh tests/data/sdp_answer
set -eu
dir=${1:?usage: sdp_answer_seed_gen.sh <directory>}
sdp="$(cd "$(dirname "$0")/../data/sdp" && pwd)"
mkdir -p "$dir"

seed() { # NAME OPTIONS OFFER [RE-OFFER]
  {
    printf "\\$(printf %03o "$2")"
    cat "$sdp/$3"
    if [ $# -ge 4 ]; then printf '\0'; cat "$sdp/$4"; fi
  } >"$dir/$1"
}

for offer in "$sdp"/*.sdp; do
  name=$(basename "$offer" .sdp)
  seed "$name" 0 "$name.sdp"
done
seed baresip_offer-ptime20 32 baresip_offer.sdp
seed baresip_offer-fast-crypt 1 baresip_offer.sdp
seed baresip_offer-no-rfc2833 8 baresip_offer.sdp
seed sipp_uac_offer-account-codecs 4 sipp_uac_offer.sdp
seed t38_reoffer-t38-line 2 t38_reoffer.sdp
seed t38_with_audio_reoffer-t38-fast-crypt 3 t38_with_audio_reoffer.sdp
seed video_audio_offer-no-channel 64 video_audio_offer.sdp
seed baresip-then-hold 0 baresip_offer.sdp hold_sendonly_offer.sdp
seed sipp-then-t38 2 sipp_uac_offer.sdp t38_reoffer.sdp
seed t38-then-audio 2 t38_reoffer.sdp sipp_uac_offer.sdp
seed hold-then-telephone-event-only 48 hold_sendonly_offer.sdp telephone_event_only_offer.sdp
# An offer with the fast-crypt key method on its audio line.
printf '\001v=0\r\no=- 7 7 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio 6000 RTP/AVP 18 0 101\r\nk=X-ACrypt\r\na=rtpmap:18 G729/8000\r\na=fmtp:18 annexb=no\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\na=ptime:30\r\n' >"$dir/acrypt_offer-fast-crypt"
