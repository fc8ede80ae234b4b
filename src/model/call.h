// One SIP dialog of a line.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "runtime/klist.h"
#include "runtime/obj.h"

struct line;
struct alias;
struct contact;
struct osip_dialog;
struct osip_transaction;
struct osip_message;
struct sdp_message;
struct osip_authorization;

struct call {
    obj_header hdr;                                    // "call", parent = the line
    osip_dialog *dialog = nullptr;                     // owned; its Call-ID identifies the call
    osip_transaction *invite_transaction = nullptr;    // borrowed
    osip_transaction *reinvite_transaction = nullptr;  // borrowed
    osip_message *invite_request = nullptr;            // borrowed: the INVITE transaction owns it
    sdp_message *remote_sdp = nullptr;                 // owned
    sdp_message *local_sdp = nullptr;                  // owned
    sdp_message *audio_sdp = nullptr;                  // owned; local_sdp set aside for T.38 offer
    osip_authorization *authorization = nullptr;       // owned
    osip_authorization *proxy_authorization = nullptr; // owned
    struct alias *alias = nullptr;                     // borrowed
    struct contact *contact = nullptr; // borrowed; its active_calls counts this call
    int mg_session = -1;               // media session, -1 after close
    int mg_channel = 1;                // channel inside the session
    int dtmf_payload_type = 101;       // from gi_dtmf_pt at creation
    int pending_state = 0;             // 0 active, 1 waiting, 2 held, 4 conference
    time_t start_time = 0;
    time_t end_time = 0;
    int invite_auth_attempts = 0; // at most 5
    int invite_had_sdp = 0;
    int early_media = 0;
    int t38_active = 0;
    int outband_dtmf = 0; // 2 when the peer accepts application/dtmf-relay
    int vos_key = 0;
    int ack_cseq = 0;
    int answer_acked = 0; // phone_ack sent an ACK since the last 2xx to its INVITE arrived
    // o= of this side's descriptions: one session id for the call, and the
    // version raised with each new description.
    long long sdp_session_id = 0;
    long long sdp_version = 0;
    std::vector<std::string> redirect_targets; // 3xx Contacts followed to reach this call
    std::optional<std::string> rpid_name;
};

int call_init(call *c, line *l);
call *call_create(line *l); // NULL when memory runs out; sends "T_OB_DTMF 0" to the UI
// Clears the line's rpid_text, takes the call off everything of its line
// that refers to it (current_call, released_call, the pending calls, and
// the first or second call of each transfer session), gives back the
// contact's count and frees what the call owns; the transactions stay with
// the stack.
int call_destroy(void *c);
line *line_of(call *c); // the line the call belongs to; NULL for none

int call_search_inv_trans_cmp(void *item, void *tr, klist_node *node);
int call_search_reinv_trans_cmp(void *item, void *tr, klist_node *node);
int call_dialog_uas_cmp(void *item, void *msg, klist_node *node);
int call_dialog_uac_cmp(void *item, void *msg, klist_node *node);
int call_contact_cmp(void *item, void *contact, klist_node *node);
int call_simple_cmp(void *item, void *other, klist_node *node);

struct sdp_message;
// 1 when the line allows T.38 and the description has an "image" media line.
int is_t38(line *l, sdp_message *sdp);
