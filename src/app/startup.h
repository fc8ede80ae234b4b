// The SIP socket, the UI links and the phone's periodic work, set up once at
// start after the server address is known.
#pragma once

#include <string>

struct phone;
struct group;
struct klist;
struct ktimer;

// Opens and registers the SIP socket (or takes the relay's) and connects
// every line to its UI process; 0 or -1 (nothing registered then).
int phone_create_socket(phone *p, klist *sockets);
// Why the last phone_create_socket failed ("cannot bind 0.0.0.0:5060:
// Address already in use").
std::string phone_socket_failure();
// Arms the keepalive check, then STUN or the media-gateway connections,
// registrations and subscriptions, and the relay keepalive; 0 or -1 with
// "set timer error!".
int phone_set_timer(phone *p, ktimer *timers);

// The group walkers of the start: each visits every member even when one
// fails (one line's broken link must not keep the others from starting);
// 0, or -1 when any member failed.
int group_connect_ui(group *g);                 // line_connect_ui of every line
int group_connect_mg(group *g, ktimer *timers); // line_connect_mg of every line
// Every alias with gi_mul_svr, else the first one (the later ones are its
// backups): its registration timer at once, its OPTIONS keepalive in 1 s
// with gi_reg_mode. Nothing in active peer-to-peer mode.
int group_register(group *g, ktimer *timers);
int group_subscriber(group *g, ktimer *timers); // alias_subscriber of every alias
// Once STUN has the mapped address: subscriptions (with mwi), media
// connections and registrations of every group; failures are only logged.
void phone_start_accounts(phone *p, ktimer *timers);
