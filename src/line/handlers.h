// Every handler the line state tables name, grouped by the file that holds
// them. A handler takes the line and returns 0 to take the table's next
// state, anything else to stay.
#pragma once

#include <string>

struct line;
struct call;
struct contact;
struct phone;

// Routines the handler files share (idle.cpp)

// The phone the line belongs to, or NULL.
phone *line_phone(line *l);
// The text shown for a refused outgoing call, from the line's fail_status.
const char *busy_display(line *l);
// Makes c (already taken off the pending calls) the current call again and
// resumes it: a waiting call is answered, a held one re-INVITEd. 0; -1
// when it could not be resumed, with c back at the head of the pending
// calls and no current call.
int resume_pending_call(line *l, call *c);
// Hangs up and lifts again on the next pass of the main loop (LUE_HOOK_OFF,
// then LUE_HOOK_ON, from 0 ms timers). Returns 0.
int hang_up_and_relift(line *l);
// A line found without the call its state needs goes back to IDLE: the
// handler sets the state itself and refuses its event, the UI gets the idle
// screen and the pending indication (and a CCP UI its STATE). Returns -1,
// the value the handler returns.
int line_back_to_idle(line *l);
// The "#" rule of a dialled number: unless "#" is a digit here (pkey,
// mul-svr, mul-num), a number longer than one character is cut at its last
// "#" (that "#" and what follows go).
void line_cut_at_pound(std::string &number);
// The identity the line's pending_pick names, or NULL.
contact *get_contact_by_id(line *l);
// After an outgoing attempt was given up: hands the held call of a transfer
// being set up to the dialled number, and ends the transfer set-up.
void line_transfer_on_hang_up(line *l);
// The call record of an attempt that never connected (direction "O"), in
// the line's dialect; number and name of the line's current call.
void line_record_attempt(line *l);
// The call record of an established call c, ended now: its direction from
// the dialog, start and duration from its times (end_time is set here).
void line_record_call(line *l, call *c);

// Shared routines of the call handlers (connected.cpp)

// Ends the line's current call with BYE (which closes its media and
// destroys it); when no BYE can be sent the call is ended here all the
// same. Nothing without a current call.
void line_bye_current(line *l);
// The line's current call is over without a BYE from this side (the far
// end ended it, or it was refused or forwarded): its media closed, the call
// taken off the pending calls and destroyed, current_call cleared. Nothing
// without a current call.
void line_release_current(line *l);

// Handing a call over (connected.cpp)

// The Replaces value of an attended transfer that replaces call c:
// "<Call-ID>;to-tag=<remote tag>;from-tag=<local tag>" of its dialog,
// URI-escaped; empty when the call has no dialog.
std::string call_replaces_text(call *c);

// Asks the party of held (off every list, held by this side) to call
// target by REFER, replacing the dialog of second when replaces (escaped)
// is given; a transfer session then owns held and second (which may be
// NULL), waiting for the REFER's answer. 0; -1 when no REFER was sent or no
// session follows it, with held and second left to the caller.
int line_refer_call(line *l, call *held, const std::string &target, const char *replaces,
                    call *second);

// Idle, registration and hardware errors, logout, dialling (idle.cpp)
int on_idle_error_lue_hook_on(line *l);
int on_idle_error_lne_connect(line *l);
int on_idle_lne_disconnect(line *l);
int on_idle_error_lne_auth(line *l);
int on_idle_error_lne_reauth(line *l);
int on_idle_error_lne_errid(line *l);
int on_registry_fail(line *l);
int on_hw_fail(line *l);
int on_idle_lue_hook_on(line *l);
int on_idle_lne_refresh(line *l);
int on_idle_lne_local_ring(line *l);
int on_idle_lne_connect(line *l);
int on_idle_lue_logout(line *l);
int on_idle_lne_retrieve(line *l);
int on_idle_lue_retrieve(line *l);
int on_logout_lue_login(line *l);
int on_dial_lue_hook_off(line *l);
int on_dial_lue_input(line *l);
int on_dial_lne_disconnect(line *l);
int on_dial_lue_hold(line *l);
int on_dial_lue_hook_flash(line *l);
int on_dial_lue_transfer(line *l);
int on_dial_lne_refresh(line *l);
int on_dial_lne_retrieve(line *l);
int on_dial_error_lue_hook_off(line *l);
int on_dial_error_lne_connect(line *l);

// Outgoing call progress (outgoing.cpp)
int on_dialing_lue_hook_off(line *l);
int on_dialing_lne_timeout(line *l);
int on_dialing_lne_remote_busy(line *l);
int on_dialing_lne_remote_ringing(line *l);
int on_dialing_lne_remote_in_prog(line *l);
int on_dialing_lne_remote_answer(line *l);
int on_dialing_lne_held(line *l);
int on_dialing_lue_hook_flash(line *l);
int on_dialing_lue_transfer(line *l);
int on_remote_busy_lue_hook_off(line *l);
int on_remote_busy_lne_disconnect(line *l);
int on_remote_busy_lne_local_timeout(line *l);
int on_remote_busy_lue_hook_flash(line *l);
int on_remote_busy_lue_transfer(line *l);
int on_remote_ringing_lue_hook_off(line *l);
int on_remote_ringing_lne_remote_answer(line *l);
int on_remote_ringing_lne_timeout(line *l);
int on_remote_ringing_lne_remote_busy(line *l);
int on_remote_ringing_lue_hook_flash(line *l);
int on_remote_ringing_lue_transfer(line *l);
int on_remote_ringing_lne_remote_in_prog(line *l);
int on_remote_ringing_lue_held(line *l);
int on_remote_in_prog_lue_hook_off(line *l);
int on_remote_in_prog_lne_remote_answer(line *l);
int on_remote_in_prog_lne_timeout(line *l);
int on_remote_in_prog_lne_remote_busy(line *l);
int on_remote_in_prog_lue_hook_flash(line *l);
int on_remote_in_prog_lue_transfer(line *l);

// Connected, hold, call end, transfer dialling, local conference (connected.cpp)
int on_call_end_lue_retrieve(line *l);
int on_connected_lue_input(line *l);
int on_connected_lue_hook_off(line *l);
int on_connected_lne_call_end(line *l);
int on_connected_retrieve_fail(line *l);
int on_connected_lue_hold(line *l);
int on_connected_lue_hook_flash(line *l);
int on_connected_lue_transfer(line *l);
int on_connected_lne_held(line *l);
int on_connected_lne_refresh(line *l);
int on_connected_lue_local_conf(line *l);
int on_connected_lne_gen_indication_tone(line *l);
int on_connected_lue_t38(line *l);
int on_connected_dispatching_keep_hold(line *l);
int on_connected_dispatching_keep_reject(line *l);
int on_connected_dispatching_keep_wait(line *l);
int on_connected_dispatching_drop_answer(line *l);
int on_connected_dispatching_hold_answer(line *l);
int on_holding_lue_hold(line *l);
int on_holding_lne_held(line *l);
int on_holding_lue_hook_off(line *l);
int on_holding_lue_hook_flash(line *l);
int on_holding_lne_call_end(line *l);
int on_holding_lne_refresh(line *l);
int on_holding_lne_retrieve(line *l);
int on_holding_lue_input(line *l);
int on_held_lue_hook_off(line *l);
int on_held_lne_retrieve(line *l);
int on_held_lne_call_end(line *l);
int on_held_lue_hook_flash(line *l);
int on_call_end_lue_hook_off(line *l);
int on_call_end_lne_disconnect(line *l);
int on_call_end_lne_local_timeout(line *l);
int on_call_end_lue_hook_flash(line *l);
int on_call_end_lne_retrieve(line *l);
int on_ct_dial_lue_hook_off(line *l);
int on_ct_dial_lue_input(line *l);
int on_ct_dial_lue_transfer(line *l);
int on_ct_waiting_lue_hook_off(line *l);
int on_ct_waiting_lne_ct_wt_timeout(line *l);
int on_local_conf_lue_hook_off(line *l);
int on_local_conf_lne_call_end(line *l);
int on_local_conf_lne_refresh(line *l);

// Incoming calls, ringing, retrieving, ringing back (incoming.cpp)
int on_idle_lne_call_in(line *l);
int on_dial_lne_call_in(line *l);
int on_ringing_lue_hook_on(line *l);
int on_ringing_lne_call_end(line *l);
int on_ringing_lue_hook_off(line *l);
int on_ringing_lue_dnd(line *l);
int on_ringing_noresponse_timeout(line *l);
int on_ringing_noanswer_forward(line *l);
int on_retrieving_lue_hook_on(line *l);
int on_retrieving_lne_call_end(line *l);
int on_retrieving_lue_hook_off(line *l);
int on_retrieving_noresponse_timeout(line *l);
int on_local_ringing_lue_hook_on(line *l);
int on_local_ringing_lne_call_end(line *l);

// Operation modes 1 to 5 (modes.cpp)
int on_mode1_ct_dial_lue_input(line *l);
int on_mode2_connected_lue_transfer(line *l);
int on_mode2_connected_lue_conf(line *l);
int on_mode2_conf_waiting_lne_success(line *l);
int on_mode2_conf_waiting_lne_fail(line *l);
int on_mode2_dialing_lue_hook_off(line *l);
int on_mode2_dial_lue_input(line *l);
int on_mode3_connected_lue_transfer(line *l);
int on_mode3_connected_lue_transfer_ex(line *l);
int mode4_on_idle_in_held_lne_call_in(line *l);
int on_mode4_connected_lue_hook_flash(line *l);
int mode4_on_connected_lne_retrieve(line *l);
int on_mode4_refer_lue_input(line *l);
int mode5_on_dial_lue_input(line *l);
int mode5_on_dial_lne_invite_fail(line *l);
int mode5_on_dialing_lue_blind_transfer(line *l);
int mode5_on_remote_ringing_lue_blind_transfer(line *l);
int mode5_on_remote_in_prog_lue_blind_transfer(line *l);
int mode5_on_ct_dial_lue_input(line *l);
int mode5_on_ct_waiting_lue_hook_off(line *l);
int mode5_on_holding_lne_retrieve(line *l);
int mode5_on_holding_lne_refresh(line *l);
int mode5_on_holding_lne_invite_fail(line *l);
int mode5_on_holding_lne_remote_busy(line *l);
int mode5_on_connected_lue_hold(line *l);
int mode5_on_connected_lue_hook_flash(line *l);
int mode5_on_connected_lne_remote_busy(line *l);
// The hold re-INVITE of mode 5 was refused (488): the head of the pending
// calls is the current call again with its media on (0); without one the
// line's state := state and -1.
int lne_invite_fail(line *l, int state);
