// The number sign in URIs. libosip2 writes every character of a URI's user
// part, password, parameters and headers that is not unreserved as "%XX";
// the daemon can treat "#" as unreserved instead, so that a dialled feature
// code such as "*72#" reaches the server as dialled.
#pragma once

#include <cstddef>
#include <cstdlib>

#include <osipparser2/osip_uri.h>

// 1: "#" counts as an unreserved character in URIs. Default 0.
extern int osip_pound_as_alphanum;

// A nonzero flag sets osip_pound_as_alphanum to 1; zero leaves it.
void set_osip_pound_as_alphanum(int flag);
// Back to 0 (tests).
void osip_pound_reset();

// Escapes one URI part the way the stack writes it: letters, digits, the
// marks "-_.!~*'()", the characters of allowed and, with
// osip_pound_as_alphanum, "#" stay; everything else becomes "%XX" (upper-case
// hexadecimal).
void uri_escape(const char *text, const char *allowed, char *out, size_t out_size);

// With osip_pound_as_alphanum set, writes "#" again for each "%23" that the
// stack's URI writer produced inside URIs of a serialised header block: the
// Request-URI of a request line and the <...> URIs of From, To, Contact,
// Route and Record-Route. Display names, other headers and the body are
// left alone. Works in place over text[0..length); returns the new length
// (the bytes after the header block move down).
size_t uri_keep_pound(char *text, size_t length);

// The stack's URI writer with the number-sign rule: 0 with *dest allocated
// by the stack (free with osip_free), or the library's error.
int osip_uri_to_str_pound(const osip_uri_t *uri, char **dest);
