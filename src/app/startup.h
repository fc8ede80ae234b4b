// The SIP socket, the UI links and the phone's periodic work, set up once at
// start after the server address is known.
#pragma once

struct phone;
struct klist;
struct ktimer;
struct resolver;

// Opens and registers the SIP socket (or takes the relay's) and connects
// every line to its UI process; 0 or -1 (nothing registered then).
int phone_create_socket(phone *p, klist *sockets);
// Arms the keepalive check, then STUN or the media-gateway connections,
// registrations and subscriptions, and the relay keepalive; 0 or -1 with
// "set timer error!".
int phone_set_timer(phone *p, ktimer *timers);

// The application's socket registry and resolver, for the phone's hooks
// (phone_app_sockets, phone_app_resolver of net/phone_addr.h).
klist *app_sockets_of(void *application);
resolver *app_resolver_of(void *application);
