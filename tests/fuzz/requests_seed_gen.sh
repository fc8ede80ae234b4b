#!/bin/sh
# Writes the seed corpus of requests_fuzz into a directory: for each line
# state the target sets up, the requests a far end sends in it (in-dialog
# ones with the set-up call's Call-ID and tags, "$CID", "$LTAG" and
# "$BRANCH" where this side drew them). Each seed is the state byte, the
# options byte, then the datagrams, each ended by a NUL byte. Not part of
# the build; run it again when the target's states change:
#
#   sh tests/fuzz/requests_seed_gen.sh tests/data/requests
set -eu
dir=${1:?usage: requests_seed_gen.sh <directory>}
mkdir -p "$dir"

us='sip:1001@127.0.0.1:5060'
peer='127.0.0.1:5062'
n=0

crlf() { sed 's/$/\r/'; }
# A body keeps its last CR LF: the command substitutions end in an x that goes.

# The lines of a description, CR LF ended.
offer='v=0
o=- 2 4 IN IP4 127.0.0.1
s=-
c=IN IP4 127.0.0.1
t=0 0
m=audio 5002 RTP/AVP 8 0 101
a=rtpmap:8 PCMA/8000
a=rtpmap:0 PCMU/8000
a=rtpmap:101 telephone-event/8000
a=fmtp:101 0-15
a=ptime:20
a=sendrecv'
hold='v=0
o=- 2 5 IN IP4 127.0.0.1
s=-
c=IN IP4 0.0.0.0
t=0 0
m=audio 5002 RTP/AVP 0
a=rtpmap:0 PCMU/8000
a=sendonly'
t38='v=0
o=- 2 6 IN IP4 127.0.0.1
s=-
c=IN IP4 127.0.0.1
t=0 0
m=image 5004 udptl t38
a=T38FaxVersion:0
a=T38MaxBitRate:14400
a=T38FaxRateManagement:transferredTCF
a=T38FaxMaxBuffer:200
a=T38FaxMaxDatagram:72
a=T38FaxUdpEC:t38UDPRedundancy'
sipfrag='SIP/2.0 200 OK'
dtmf='Signal=5
Duration=160'
mwi='Messages-Waiting: yes
Message-Account: sip:1001@127.0.0.1
Voice-Message: 2/8 (0/2)'
text='Hello from 2002'

# req METHOD CALL-ID FROM-TAG TO-TAG CSEQ [EXTRA-HEADERS [CONTENT-TYPE BODY]]
req() {
  n=$((n + 1))
  body=''
  [ $# -ge 8 ] && body=$(printf '%s\n' "$8" | crlf; echo x) && body=${body%x}
  length=0
  [ -n "$body" ] && length=$(printf '%s' "$body" | wc -c)
  {
    echo "$1 $us SIP/2.0"
    echo "Via: SIP/2.0/UDP $peer;branch=z9hG4bK-seed-$n;rport"
    echo "From: \"Desk\" <sip:2002@$peer>;tag=$3"
    if [ -n "$4" ]; then echo "To: <sip:1001@127.0.0.1>;tag=$4"; else echo "To: <sip:1001@127.0.0.1>"; fi
    echo "Call-ID: $2"
    echo "CSeq: $5 $1"
    echo "Contact: <sip:2002@$peer>"
    echo "Max-Forwards: 70"
    echo "User-Agent: seed-peer/1.0"
    [ $# -ge 6 ] && [ -n "$6" ] && printf '%s\n' "$6"
    [ -n "$body" ] && echo "Content-Type: $7"
    echo "Content-Length: $length"
    echo
  } | crlf
  [ -n "$body" ] && printf '%s' "$body"
  printf '\0'
}
# An answer of the far end to this side's INVITE of the call placed.
ans() { # STATUS REASON [CONTENT-TYPE BODY]
  body=''
  [ $# -ge 4 ] && body=$(printf '%s\n' "$4" | crlf; echo x) && body=${body%x}
  length=0
  [ -n "$body" ] && length=$(printf '%s' "$body" | wc -c)
  {
    echo "SIP/2.0 $1 $2"
    echo "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=\$BRANCH"
    echo "From: <sip:1001@127.0.0.1>;tag=\$LTAG"
    echo "To: <sip:2002@$peer>;tag=rt-out"
    echo "Call-ID: \$CID"
    echo "CSeq: 20 INVITE"
    echo "Contact: <sip:2002@$peer>"
    [ -n "$body" ] && echo "Content-Type: $3"
    echo "Content-Length: $length"
    echo
  } | crlf
  [ -n "$body" ] && printf '%s' "$body"
  printf '\0'
}
# A request of the far end of the call placed (it is the callee there).
out() { # METHOD CSEQ [EXTRA [CONTENT-TYPE BODY]]
  n=$((n + 1))
  body=''
  [ $# -ge 5 ] && body=$(printf '%s\n' "$5" | crlf; echo x) && body=${body%x}
  length=0
  [ -n "$body" ] && length=$(printf '%s' "$body" | wc -c)
  {
    echo "$1 $us SIP/2.0"
    echo "Via: SIP/2.0/UDP $peer;branch=z9hG4bK-seed-$n"
    echo "From: <sip:2002@$peer>;tag=rt-out"
    echo "To: <sip:1001@127.0.0.1>;tag=\$LTAG"
    echo "Call-ID: \$CID"
    echo "CSeq: $2 $1"
    echo "Contact: <sip:2002@$peer>"
    [ $# -ge 3 ] && [ -n "$3" ] && printf '%s\n' "$3"
    [ -n "$body" ] && echo "Content-Type: $4"
    echo "Content-Length: $length"
    echo
  } | crlf
  [ -n "$body" ] && printf '%s' "$body"
  printf '\0'
}
seed() { # NAME STATE OPTIONS (the datagrams on standard input)
  { printf "\\$(printf %03o "$2")\\$(printf %03o "$3")"; cat; } >"$dir/$1"
}

# 0 IDLE
req INVITE idle-1 f1 '' 1 '' application/sdp "$offer" | seed idle-invite 0 0
req INVITE idle-2 f2 '' 1 '' | seed idle-invite-no-sdp 0 0
req INVITE idle-3 f3 '' 1 '' application/sdp "$offer" | seed idle-invite-early-ccp 0 48
{ req INVITE idle-4 f4 '' 1 '' application/sdp "$offer"; req CANCEL idle-4 f4 '' 1; } |
  sed 's/branch=z9hG4bK-seed-[0-9]*/branch=z9hG4bK-seed-idle4/' | seed idle-invite-cancel 0 0
req INVITE idle-5 f5 '' 1 '' application/sdp "$t38" | seed idle-invite-t38 0 0
req INVITE idle-6 f6 '' 1 "Replaces: fz-none;to-tag=a;from-tag=b" application/sdp "$offer" |
  seed idle-invite-replaces 0 0
req OPTIONS idle-7 f7 '' 1 'Accept: application/sdp' | seed idle-options 0 0
req MESSAGE idle-8 f8 '' 1 '' text/plain "$text" | seed idle-message 0 0
req NOTIFY idle-9 f9 '' 1 'Event: message-summary
Subscription-State: active;expires=3600' application/simple-message-summary "$mwi" |
  seed idle-notify-mwi 0 0
req INFO idle-10 f10 '' 1 '' application/dtmf-relay "$dtmf" | seed idle-info 0 0
req REFER idle-11 f11 '' 1 "Refer-To: <sip:3003@$peer>" | seed idle-refer 0 0
req BYE idle-12 f12 x 2 | seed idle-bye-unknown 0 0
req SUBSCRIBE idle-13 f13 '' 1 'Event: presence
Expires: 60' | seed idle-subscribe 0 0

# 1 RINGING: the call fz-in-1 from 2002, tag ft-1, its INVITE's branch z9hG4bK-set-1
req CANCEL fz-in-1 ft-1 '' 1 | sed 's/branch=z9hG4bK-seed-[0-9]*/branch=z9hG4bK-set-1/' |
  seed ringing-cancel 1 0
req INVITE fz-in-1 ft-1 '' 1 '' application/sdp "$offer" |
  sed 's/branch=z9hG4bK-seed-[0-9]*/branch=z9hG4bK-set-1/' | seed ringing-invite-again 1 0
req INVITE fz-in-9 ft-9 '' 1 '' application/sdp "$offer" | seed ringing-second-invite 1 0
req BYE fz-in-1 ft-1 '$LTAG' 2 | seed ringing-bye 1 0
req INFO fz-in-1 ft-1 '$LTAG' 2 '' application/dtmf-relay "$dtmf" | seed ringing-info 1 0
req CANCEL fz-in-1 ft-1 '' 1 | sed 's/branch=z9hG4bK-seed-[0-9]*/branch=z9hG4bK-set-1/' |
  seed ringing-cancel-mode2-ccp 1 18

# 2 CONNECTED, the call fz-in-1 answered
req BYE fz-in-1 ft-1 '$LTAG' 2 | seed connected-bye 2 0
req BYE fz-in-1 ft-1 '$LTAG' 2 | seed connected-bye-hangup 2 128
{ req INVITE fz-in-1 ft-1 '$LTAG' 2 '' application/sdp "$offer"; req ACK fz-in-1 ft-1 '$LTAG' 2; } |
  seed connected-reinvite 2 0
{ req INVITE fz-in-1 ft-1 '$LTAG' 2 '' application/sdp "$hold"; req ACK fz-in-1 ft-1 '$LTAG' 2; } |
  seed connected-reinvite-hold 2 0
{ req INVITE fz-in-1 ft-1 '$LTAG' 2 ''; req ACK fz-in-1 ft-1 '$LTAG' 2 '' application/sdp "$offer"; } |
  seed connected-reinvite-no-sdp 2 0
{ req INVITE fz-in-1 ft-1 '$LTAG' 2 '' application/sdp "$t38"; req ACK fz-in-1 ft-1 '$LTAG' 2; } |
  seed connected-reinvite-t38 2 0
req INFO fz-in-1 ft-1 '$LTAG' 2 '' application/dtmf-relay "$dtmf" | seed connected-info 2 0
req INFO fz-in-1 ft-1 '$LTAG' 2 '' application/dtmf 5 | seed connected-info-dtmf 2 0
req REFER fz-in-1 ft-1 '$LTAG' 2 "Refer-To: <sip:3003@$peer>
Referred-By: <sip:2002@$peer>" | seed connected-refer 2 0
req REFER fz-in-1 ft-1 '$LTAG' 2 "Refer-To: <sip:3003@$peer?Replaces=other-call%3Bto-tag%3Dt1%3Bfrom-tag%3Df1>" |
  seed connected-refer-replaces 2 0
req NOTIFY fz-in-1 ft-1 '$LTAG' 2 'Event: refer
Subscription-State: terminated;reason=noresource' message/sipfrag "$sipfrag" |
  seed connected-notify-refer 2 0
req MESSAGE fz-in-1 ft-1 '$LTAG' 2 '' text/plain "$text" | seed connected-message 2 0
req OPTIONS fz-in-1 ft-1 '$LTAG' 2 | seed connected-options 2 0
req INVITE fz-in-3 ft-3 '' 1 '' application/sdp "$offer" | seed connected-call-waiting 2 0
req INVITE fz-in-3 ft-3 '' 1 '' application/sdp "$offer" | seed connected-busy 2 64
{ req INVITE fz-in-1 ft-1 '$LTAG' 2 '' application/sdp "$offer"; req BYE fz-in-1 ft-1 '$LTAG' 3; } |
  seed connected-reinvite-then-bye 2 0

# 3 HOLDING (the hold re-INVITE unanswered) and 10 (answered)
req BYE fz-in-1 ft-1 '$LTAG' 2 | seed holding-bye 3 0
{ req INVITE fz-in-1 ft-1 '$LTAG' 2 '' application/sdp "$offer"; req ACK fz-in-1 ft-1 '$LTAG' 2; } |
  seed holding-reinvite 3 0
req BYE fz-in-1 ft-1 '$LTAG' 2 | seed held-by-us-bye 10 0
{ req INVITE fz-in-1 ft-1 '$LTAG' 2 '' application/sdp "$hold"; req ACK fz-in-1 ft-1 '$LTAG' 2; } |
  seed held-by-us-reinvite-hold 10 0
req INVITE fz-in-3 ft-3 '' 1 '' application/sdp "$offer" | seed held-by-us-call-in 10 0

# 4 HELD by the far end
{ req INVITE fz-in-1 ft-1 '$LTAG' 3 '' application/sdp "$offer"; req ACK fz-in-1 ft-1 '$LTAG' 3; } |
  seed held-resume 4 0
req BYE fz-in-1 ft-1 '$LTAG' 3 | seed held-bye 4 0
req INFO fz-in-1 ft-1 '$LTAG' 3 '' application/dtmf-relay "$dtmf" | seed held-info 4 0

# 5 DIAL
req INVITE dial-1 d1 '' 1 '' application/sdp "$offer" | seed dial-invite 5 0
req MESSAGE dial-2 d2 '' 1 '' text/plain "$text" | seed dial-message 5 0

# 6 DIALING, 7 REMOTE_RINGING, 8 CONNECTED (the call placed to 2002)
ans 100 Trying | seed dialing-100 6 0
ans 180 Ringing | seed dialing-180 6 0
ans 183 'Session Progress' application/sdp "$offer" | seed dialing-183-sdp 6 0
ans 200 OK application/sdp "$offer" | seed dialing-200 6 0
ans 486 'Busy Here' | seed dialing-486 6 0
{ ans 180 Ringing; ans 200 OK application/sdp "$offer"; out BYE 1; } | seed dialing-answered-then-bye 6 0
req INVITE dialing-2 g2 '' 1 '' application/sdp "$offer" | seed dialing-call-in 6 0
ans 200 OK application/sdp "$offer" | seed remote-ringing-200 7 0
ans 603 Decline | seed remote-ringing-603 7 0
out UPDATE 1 '' application/sdp "$offer" | seed remote-ringing-update 7 0
out BYE 1 | seed remote-ringing-bye 7 0
out BYE 1 | seed connected-out-bye 8 0
{ out INVITE 1 '' application/sdp "$hold"; out ACK 1; } | seed connected-out-reinvite-hold 8 0
{ out INVITE 1 '' application/sdp "$t38"; out ACK 1; } | seed connected-out-reinvite-t38 8 0
out INFO 1 '' application/dtmf-relay "$dtmf" | seed connected-out-info 8 0
out REFER 1 "Refer-To: <sip:3003@$peer>" | seed connected-out-refer 8 0
ans 200 OK application/sdp "$offer" | seed connected-out-200-again 8 0

# 9 a second call (fz-in-2, tag ft-2, branch z9hG4bK-set-3) waits during fz-in-1
req CANCEL fz-in-2 ft-2 '' 1 | sed 's/branch=z9hG4bK-seed-[0-9]*/branch=z9hG4bK-set-3/' |
  seed waiting-cancel 9 0
req BYE fz-in-1 ft-1 '$LTAG' 2 | seed waiting-bye-current 9 0
req BYE fz-in-1 ft-1 '$LTAG' 2 | seed waiting-bye-current-hangup 9 128
{ req INVITE fz-in-1 ft-1 '$LTAG' 2 '' application/sdp "$hold"; req ACK fz-in-1 ft-1 '$LTAG' 2; } |
  seed waiting-reinvite-hold 9 0

# 11 CT_DIAL (fz-in-1 held for a transfer)
req BYE fz-in-1 ft-1 '$LTAG' 2 | seed ct-dial-bye-held 11 0
req NOTIFY fz-in-1 ft-1 '$LTAG' 2 'Event: refer
Subscription-State: active' message/sipfrag 'SIP/2.0 180 Ringing' | seed ct-dial-notify 11 0

# 12 REMOTE_IN_PROG (a 183 with SDP came), 13 REMOTE_BUSY (a 486 came)
ans 200 OK application/sdp "$offer" | seed in-progress-200 12 0
ans 180 Ringing | seed in-progress-180 12 0
out BYE 1 | seed in-progress-bye 12 0
ans 486 'Busy Here' | seed busy-486-again 13 0
req INVITE busy-1 b1 '' 1 '' application/sdp "$offer" | seed busy-call-in 13 0

# 14 CALL_END (fz-in-1 ended by the far end's BYE)
req INVITE ended-1 e1 '' 1 '' application/sdp "$offer" | seed call-end-call-in 14 0
req BYE fz-in-1 ft-1 '$LTAG' 3 | seed call-end-bye-again 14 0
{ req INVITE fz-in-1 ft-1 '$LTAG' 3 '' application/sdp "$offer"; req ACK fz-in-1 ft-1 '$LTAG' 3; } |
  seed call-end-reinvite 14 0

# 15 a second call placed (to 3003, answered) while fz-in-1 waits on hold; 16 both joined
req BYE fz-in-1 ft-1 '$LTAG' 2 | seed two-calls-bye-held 15 0
out BYE 1 | seed two-calls-bye-current 15 0
{ req INVITE fz-in-1 ft-1 '$LTAG' 2 '' application/sdp "$offer"; req ACK fz-in-1 ft-1 '$LTAG' 2; } |
  seed two-calls-reinvite-held 15 0
req REFER fz-in-1 ft-1 '$LTAG' 2 "Refer-To: <sip:4004@$peer>" | seed two-calls-refer-held 15 0
req BYE fz-in-1 ft-1 '$LTAG' 2 | seed conference-bye-held 16 0
out BYE 1 | seed conference-bye-current 16 0
{ out INVITE 1 '' application/sdp "$hold"; out ACK 1; } | seed conference-reinvite-hold 16 0
req BYE fz-in-1 ft-1 '$LTAG' 2 | seed conference-bye-held-hangup 16 128
