// The daemon's message writers over libosip2's osip_message_to_str: Route
// headers left out on request, the number-sign rule of uri_escape.h, and
// the 4-byte binary body of an RFC 2833 telephone-event INFO.
#pragma once

#include <cstddef>
#include <cstdlib>

#include <osipparser2/osip_message.h>

// Length of the one binary body form the writers support.
inline constexpr size_t OSIP_BINARY_BODY_LENGTH = 4;

// Serialises like osip_message_to_str; with omit nonzero no Route header is
// written (Record-Route still is, and the Route list stays in the message).
// 0 with *dest allocated by the stack (free with osip_free) and *length set
// when given; -1 on failure with *dest NULL.
int osip_message_to_str_route(osip_message_t *msg, char **dest, int omit, size_t *length = nullptr);

// The same for a message whose first body is 4 bytes of binary data: the
// header block, the empty line, then exactly those 4 bytes. The text is not
// a C string past the header block; *length is the header block plus 4.
// -1 unless the message has exactly one body of 4 bytes.
int osip_message_to_str2_route(osip_message_t *msg, char **dest, int omit,
                               size_t *length = nullptr);
int osip_message_to_str2(osip_message_t *msg, char **dest, size_t *length = nullptr);

// Adds a body of length bytes copied as they are (zero bytes allowed) and
// marks the message as changed. 0, or -1.
int osip_message_set_body2(osip_message_t *msg, const char *data, size_t length);
// Fills a body with length bytes (one more allocated, zero-terminated). 0, or -1.
int osip_body_parse2(osip_body_t *body, const char *data, size_t length);
