// The object table (exec/memory.cpp): every live object the platform hands
// out, by address, so that a free of something it never gave (or gave and
// took back) is caught before the object's memory is touched.

#ifndef PLATFORM_SRC_OBJECTS_H
#define PLATFORM_SRC_OBJECTS_H

#include <exec/types.h>

namespace host {


enum ObjectKind : uint32 {
    OBJ_NONE,
    OBJ_MEMORY,
    OBJ_ITEMPOOL,
    OBJ_IOREQUEST,
    OBJ_MSGPORT,
};
void object_add(const void *object, ObjectKind kind, uint32 size);
// Removes the object if it is registered as kind; returns the kind found
// (OBJ_NONE when the address is unknown), and the size when it matched.
ObjectKind object_remove(const void *object, ObjectKind kind, uint32 *size);
ObjectKind object_kind(const void *object);

}  // namespace host

#endif
