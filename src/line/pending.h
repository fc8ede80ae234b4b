// Body of a line handler that refuses its event, so that the line keeps its
// state; it logs once, the first time the line state machine reaches it.
#pragma once

#include "runtime/log.h"

#define LINE_HANDLER_PENDING()                                                                     \
    do {                                                                                           \
        static bool logged_ = false;                                                               \
        if (!logged_) {                                                                            \
            logged_ = true;                                                                        \
            LOG("\t\tthe event is refused: the line keeps its state");                             \
        }                                                                                          \
        return -1;                                                                                 \
    } while (0)
