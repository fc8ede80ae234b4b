// Call actions of the phone: starting client transactions, acknowledging a
// 2xx to an INVITE and hanging up. Each builds its request with the message
// builders, hands it to the SIP stack or to the transport and returns at
// once; what the other side says comes back through the answer handlers.
#pragma once

#include "sipstack/c_owned.h" // first: the stack's headers need the time types

struct phone;
struct call;

// Starts a client transaction of kind (ICT for INVITE, NICT for the rest)
// on the phone's stack for request, which the transaction takes over; the
// application object becomes its user data. 0 with *out set (when out is
// given); -1 after "transaction init error!" or "Error:" with the request,
// the request released and nothing left in the stack.
int phone_start_transaction(phone *p, osip_message_ptr request, osip_fsm_type_t kind,
                            osip_transaction_t **out);

// Acknowledges the 2xx to the call's INVITE or re-INVITE: the ACK goes out
// at once and stays 10 s on the re-receive list, which answers every
// retransmitted 2xx with it. 0 (also when the ACK has no destination and is
// not sent), -1 after "build ack message error!". Sets answer_acked.
int phone_ack(phone *p, call *c);

// Hangs up: BYE in a new transaction (kept as the bye_transaction of the
// call's alias), media closed, the call taken off its line and destroyed.
// 0, or -1 after "build bye msg error!" or a refused transaction, with the
// call unchanged.
int phone_bye(phone *p, call *c);

// A 2xx to an INVITE that no call can take (cancelled, or its answer is of
// no use) is still acknowledged and the session it opened is ended: ACK
// and BYE built from the answer and the INVITE of the transaction. 0, -1
// when a request cannot be built or sent.
int phone_ack_response(phone *p, osip_message_t *invite, osip_message_t *response);
int phone_bye_response(phone *p, osip_message_t *invite, osip_message_t *response);
