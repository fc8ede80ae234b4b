// Steps the SIP stack's four transaction machines, as libosip2's own
// execute steps do (every transaction of each list in turn, each with all
// the events it has queued), and tells the log which of the events are a
// received datagram's: a received message's event (a request or an answer
// the transport handed to its transaction), and every event that handling
// it queued on the same transaction (the answer an OPTIONS gets, the
// 100 Trying of an INVITE). Their lines, the answers' dumps among them,
// share the budget of received datagrams' lines (runtime/log.h); events
// queued by a timer, the UI or start-up never do.
#pragma once

struct osip;

// The ICT, NICT, IST and NIST machines once, in that order. Transactions
// are not freed while it runs (the reaper frees them between turns).
void osip_execute_machines(struct osip *o);
