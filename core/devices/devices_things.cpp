// Names of small enumerations (element kinds, move operations, ...) for
// trace lines: a number from the wire may lie outside its table.
#include "core/devices/devices.h"

const char *wst__get_thing(int index, const char *const *table, int count, int flags)
{
    (void)flags;
    if (table == nullptr || index < 0 || index >= count || table[index] == nullptr)
        return WST_UNKNOWN_THING;
    return table[index];
}
