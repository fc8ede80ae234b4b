// Requests the daemon receives on server transactions: finding the call or
// account a request is for, answering it on its transaction and telling the
// line. The stack callbacks themselves are declared in sip/callback.h; this
// header holds what the request handlers share.
#pragma once

#include "sipstack/osip_owned.h" // first: the stack's headers need the time types

struct phone;

// Answers request with code on its server transaction, which takes the
// response over. 0, or -1 after "build response error!" (nothing sent).
int phone_respond(phone *p, osip_transaction_t *tr, osip_message_t *request, int code);
