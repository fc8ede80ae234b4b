// The phone's server address, its own address toward that server, and the
// UDP keepalive towards every account's server.
#pragma once

#include <netinet/in.h>
#include <string>

struct phone;
struct resolver;
struct klist;

inline constexpr int SIP_DEFAULT_PORT = 5060;
inline constexpr int PHONE_SOCKET_PRIORITY = 6; // SO_PRIORITY of SIP sockets
// Receive buffer asked for the SIP socket (the kernel caps it at
// net.core.rmem_max): a burst of requests while the loop is busy or not
// scheduled waits there instead of being dropped. SIP servers ask as much.
inline constexpr int PHONE_SOCKET_RCVBUF = 256 * 1024;

// Finds the server (outbound proxy, server, or the first alias's server),
// resolves it (from the resolver's cache, else blocking for 10 s), learns the local address toward
// it and fills server_addr, local_addr and, unless port forwarding set it, contact_host. 0, -1 (try
// again later) or -2 (nothing configured).
int phone_set_addr(phone *p, resolver *r);
// 1 when the phone or any alias of any group has a server text, else 0.
int phone_has_server(const phone *p);

// The address advertised as our own: the dotted address alone on port 5060,
// "address:port" on any other port.
std::string phone_contact_host(in_addr address, int port);

// Splits "host[:port]" at the first ':'; the port is 5060 when absent.
// -1 when the port is not a number in 1..65535 or the host is empty.
int phone_split_host_port(const std::string &text, std::string *host, int *port);

// SIP traffic seen or sent: last_activity = now.
void phone_keepalive(phone *p);
// Periodic timer (argument = the phone): sends "\r\n" with its terminator to
// every alias's server when nothing went out for keepalive_exp seconds.
// Returns 1 so it repeats.
int phone_check_keepalive(void *arg);
