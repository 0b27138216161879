/*
 * A single call into glibc's malloc_trim.
 */
#include "common/free_memory.h"

#include <malloc.h>

namespace orv {

// A pad of 0 keeps no spare bytes at the heap's top. Whether anything was released is not
// reported.
void give_back_free_memory() {
    ::malloc_trim(0);
}

} // namespace orv
