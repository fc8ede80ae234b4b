// The common object header, the parent walk and the one allocation wrapper.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

inline constexpr uint32_t OBJ_MAGIC_INIT = 0xABCD;   // init filled caller memory
inline constexpr uint32_t OBJ_MAGIC_CREATE = 0xDCBA; // create allocated it

using obj_destroy_fn = int (*)(void *obj);

// First member of every object of the daemon.
struct obj_header {
    const char *name = nullptr; // type name: "app", "phone", "line", ...
    void *parent = nullptr;     // owning object, NULL at the root
    uint32_t magic = 0;         // OBJ_MAGIC_INIT or OBJ_MAGIC_CREATE
    obj_destroy_fn destroy = nullptr;
};

// Fills the header of an object.
inline void obj_header_set(obj_header &h, const char *name, void *parent, uint32_t magic,
                           obj_destroy_fn destroy) {
    h.name = name;
    h.parent = parent;
    h.magic = magic;
    h.destroy = destroy;
}

// Walks the parent chain from obj itself; the first object whose type name
// equals name (case ignored), or NULL.
void *obj_find_parent(void *obj, const char *name);

// The only place objects are allocated and freed. obj_new gives NULL when
// memory runs out; obj_delete accepts NULL.
template <typename T, typename... Args> T *obj_new(Args &&...args) {
    return new (std::nothrow) T(std::forward<Args>(args)...);
}
template <typename T> void obj_delete(T *p) {
    delete p;
}
