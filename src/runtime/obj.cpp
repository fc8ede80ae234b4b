#include "runtime/obj.h"

#include <strings.h>

void *obj_find_parent(void *obj, const char *name) {
    // A parent chain is a handful of links; the bound only guards against a cycle.
    for (int depth = 0; obj && depth < 64; ++depth) {
        auto *h = static_cast<obj_header *>(obj);
        if (h->name && name && strcasecmp(h->name, name) == 0) return obj;
        obj = h->parent;
    }
    return nullptr;
}
