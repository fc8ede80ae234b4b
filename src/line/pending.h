// Body of a line handler that is not built yet: it logs once, the first
// time the line state machine reaches it, and refuses the event so that the
// line keeps its state.
#pragma once

#include "runtime/log.h"

#define LINE_HANDLER_PENDING()                                                                     \
    do {                                                                                           \
        static bool logged_ = false;                                                               \
        if (!logged_) {                                                                            \
            logged_ = true;                                                                        \
            LOG("\t\tnot available yet: the event is refused and the line keeps its state");       \
        }                                                                                          \
        return -1;                                                                                 \
    } while (0)
