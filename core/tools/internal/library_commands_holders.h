/* Holders the library commands keep their borrowed resources in, so that
 * every way out of a command releases them. */
#ifndef KD_CORE_MEDIA_LIBRARY_COMMANDS_HOLDERS_H
#define KD_CORE_MEDIA_LIBRARY_COMMANDS_HOLDERS_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/tools/library_commands.h instead"
#endif

#include "core/catalog/catalog_database.h"
#include "core/devices/element_state.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"

#include <cstdint>

namespace kd::rlm
{

/* An object read from the store. */
struct Object {
    qob_object *o = nullptr;
    ~Object() { qob__free(o); }
};

/* The element states of the session (tag "QLMinv"). */
struct States {
    lm_element_state *at = nullptr;
    int count = 0;
    uint32_t counts[5] = {};
    ~States() { mm__free("QLMinv", at); }
};

/* A connection to the volume catalog. */
struct Catalog {
    qdb_rhandle *db = nullptr;
    ~Catalog()
    {
        int e = 0;
        if (db != nullptr) qdb__disconnect_db_host(db, &e);
    }
};

/* A bit set numbered from 1 (tag "QLM/tt"). */
struct Bits {
    uint32_t *at = nullptr;
    ~Bits() { mm__free("QLM/tt", at); }
    bool has(uint32_t n) const
    {
        return at != nullptr && (at[(n - 1) / 32] & (1u << ((n - 1) % 32)));
    }
};

} // namespace kd::rlm

#endif
