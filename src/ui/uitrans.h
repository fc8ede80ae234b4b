// The link between a line and its UI process: the datagram socket (or the
// console), the UI commands it receives and the messages it sends.
#pragma once

#include <netinet/in.h>

struct line;
struct ksock;

// The UI commands that the SIP layer carries out ("MSG", "NTF") go up
// through upcalls().alias_message and alias_notify (model/ops.h).

// Opening the link

// 0 and the address when text is a dotted IPv4 address with an optional
// ":port" (5060 when none); -1 for anything else, which names a local path.
[[nodiscard]] int parse_sockaddr_in(const char *text, sockaddr_in *addr);
// A datagram socket: bound to bind_path for a local path, connected for an
// IPv4 address. The descriptor, or -1 (logged).
[[nodiscard]] int create_ui_socket(const char *address, int type, const char *bind_path);
// Opens the line's UI socket (the console when the line has no ui_address),
// greets the UI in the configured dialect and registers the socket in the
// line's loop registry (loop_sockets). -1 when the socket cannot be opened
// or the line has no registry.
int line_connect_ui(line *l);

// Drops the line's UI socket entry from its loop's registry (the socket
// itself stays open).
void line_disconnect_ui(line *l);

// Sending

// Queues text (with its terminating NUL) to the line's UI; on the console it
// is printed at once. -1 when the line has no UI link or nothing could be queued.
int line_ui_cmd(line *l, const char *text);
// Formats into gs_buffer (cut at its size) and sends it with line_ui_cmd.
// No argument may point into gs_buffer.
int line_ui_cmdf(line *l, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Socket callbacks of the UI socket (user = the line)
int ui_trans_recv(ksock *s);  // one command per call
int ui_trans_send(ksock *s);  // one queued message per call
int ui_trans_error(ksock *s); // takes a pending socket error; the end of console input

// Commands

// Carries out one received command. text is NUL-terminated, length its
// length (bytes after an embedded NUL are not part of the command); the
// newlines of a non-"MSG" command are replaced by blanks here. The text may
// be changed; it is not used after the command's event.
int ui_process_command(line *l, char *text, int length);
// "DISPATCH <n>": the dispatch events 1..5, only with gi_dispatch.
int process_dispatch(line *l, const char *text);
