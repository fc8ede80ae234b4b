// The calls that go up the layers. A lower part reaches a higher one only
// through these two tables: the daemon sets its tables once at start
// (app_wire), before any object is built; until then, and for every entry a
// table leaves NULL, a default runs that logs and fails or finds nothing,
// so no caller checks for NULL.
#pragma once

#include <sys/time.h>

#include "runtime/klist.h"

struct phone;
struct line;
struct alias;
struct call;
struct ct_session;
struct ktimer;

// Sets one attribute of a call's media session; -1 without a media client.
using session_attr_set_fn = int (*)(line *l, call *c, const char *name, const char *value);

// What the object model, the UI link, the media and the SIP layer need from
// the parts above them.
struct upcall_ops {
    int (*line_change_state)(line *l, int event);    // the line engine (line_state_post)
    int (*line_ui_send)(line *l, const char *text);  // the line's UI link (line_ui_cmd)
    int (*phone_bind_stack)(phone *p);               // SIP stack callbacks (phone_set_callback)
    int (*alias_media_init)(alias *a);               // an account's own codec list
    int (*alias_message)(line *l, const char *text); // UI "MSG <target>\n<body>"
    int (*alias_notify)(line *l, const char *text);  // UI "NTF <target> <message id>"
    // Places a new call on the line to target (phone_invite; the text may be
    // changed in place): 0 sent, -1 failed, -2 no usable account.
    int (*invite_place)(phone *p, line *l, char *target);
    // The session attributes of a call's media, each set through set.
    void (*set_session_attr)(line *l, call *c, session_attr_set_fn set);
    int (*set_clock)(const timeval *tv);        // the system clock (settimeofday)
    // Undoes what connecting the line set up above the model: the UI and
    // media watch socket entries, the watch connection and the media client.
    void (*line_release_links)(line *l);
    // Starts what waits for the mapped address (STUN): the subscriptions,
    // media connections and registrations of every group.
    void (*phone_start_accounts)(phone *p, ktimer *timers);
};

// The transfer sessions kept in a line's ct_sessions (the session machine).
struct session_ops {
    int (*destroy)(void *s);
    klist_match_fn cmp_trans;      // key: osip_transaction*
    klist_match_fn cmp_dialog_uac; // key: osip_message*
    klist_match_fn cmp_dialog_uas; // key: osip_message*
    klist_match_fn cmp_call;       // key: call*
    call *(*first_call)(ct_session *s);
    call *(*second_call)(ct_session *s);
    void (*set_second_call)(ct_session *s, call *c);
    int (*post)(ct_session *s, int event); // through the session's state machine
};

// The tables in force. Setting copies the table (entries left NULL take the
// default); setting NULL puts the defaults back.
void upcall_ops_set(const upcall_ops *ops);
void session_ops_set(const session_ops *ops);
const upcall_ops &upcalls();
const session_ops &sessions();
// 1 when a session machine is in force (its entries are set), else 0.
int sessions_linked();
