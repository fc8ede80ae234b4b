// Stand-ins for the call actions on incoming calls that are not in this
// build yet: each logs and does nothing, so a line that answers, refuses or
// forwards a call goes on as if the answer were lost. Weak, so the real
// actions replace them when linked.
#include "sip/actions.h"

#include "runtime/log.h"

__attribute__((weak)) int phone_connect(phone *, line *) {
    LOG("answering calls not available yet");
    return 0;
}

__attribute__((weak)) int phone_unanswer(phone *, line *, int code) {
    LOG("refusing calls (%d) not available yet", code);
    return 0;
}

__attribute__((weak)) int forward_process(osip_transaction_t *, alias *, osip_message_t *) {
    LOG("forwarding calls not available yet");
    return -1;
}
