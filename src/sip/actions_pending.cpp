// Stand-ins for the call actions that are not in this build yet: each logs
// and fails, so a line that tries to place, cancel, hold or send digits
// keeps its state. Weak, so the real actions replace them when linked.
#include "sip/actions.h"

#include "runtime/log.h"

__attribute__((weak)) int phone_invite(phone *, line *, char *) {
    LOG("placing calls not available yet");
    return -1;
}

__attribute__((weak)) int phone_cancel(phone *, call *) {
    LOG("cancelling calls not available yet");
    return -1;
}

__attribute__((weak)) int phone_reinvite(phone *, line *, int) {
    LOG("re-INVITE not available yet");
    return -1;
}

__attribute__((weak)) int phone_dtmf(phone *, line *) {
    LOG("digits during a call not available yet");
    return -1;
}
