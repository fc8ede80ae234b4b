/*
 * Makes transfer sessions whose header holds a forwarding function, so sessions() is first asked
 * for the machine's destroy operation when a session ends.
 */
#include "model/ct_session.h"

#include "model/ops.h"
#include "runtime/log.h"

namespace {

// The session machine's, set at start.
int destroy_through_table(void *s) {
    return sessions().destroy(s);
}

} // namespace

ct_session *ct_session_create(line *l) {
    auto *s = obj_new<ct_session>();
    if (!s) {
        LOG("ct_session create error!");
        return nullptr;
    }
    obj_header_set(s->hdr, "ct_session", l, OBJ_MAGIC_CREATE, destroy_through_table);
    return s;
}
