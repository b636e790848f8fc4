// Exchange 5.5 index levels: "database,MSExchange" above its two
// databases, the directory and the information store, each a level of its
// own while its section lasts.
#include <cstring>
#include <strings.h>
#include <string>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntapp.h"
#include "programs/archive/datasources/ntdb.h"

namespace
{

struct Levels {
    int entered = 0;        // levels this routine entered and has not left
    bool whole = false;     // the whole-Exchange level is among them
    bool directory = false; // the last database entered was the directory
};

Levels g_levels;

bool index_on()
{
    const ntops_host *h = kd::ntops::host();
    return h != nullptr && h->index_active != nullptr && h->index_active() &&
           h->index_write != nullptr;
}

void leave(int levels)
{
    const ntops_host *h = kd::ntops::host();
    for (; levels > 0 && g_levels.entered > 0; levels--, g_levels.entered--)
        if (index_on() && h->index_pop != nullptr) h->index_pop();
    if (g_levels.entered == 0) g_levels.whole = false;
}

int name_of(const char *name, int *is_data, int write_index)
{
    *is_data = 0;
    if (std::strcmp(name, NTEX_DATA_MARKER) == 0 || std::strcmp(name, NTEX_LOGS_MARKER) == 0) {
        *is_data = 1;
        return 0;
    }
    if (std::strcmp(name, NTEX_END) == 0 || std::strcmp(name, NTDB_BLOWUP) == 0) {
        if (write_index) {
            // After the directory the information store may follow under
            // the same whole-Exchange level.
            const bool one = std::strcmp(name, NTEX_END) == 0 && g_levels.directory &&
                             g_levels.whole && g_levels.entered > 1;
            leave(one ? 1 : g_levels.entered);
            g_levels.directory = false;
        }
        return 0;
    }
    const char *rest = nullptr;
    if (name[0] == '#' || qdbs__parse_db_id(name, nullptr, &rest) != 1 ||
        (rest != nullptr && strcasecmp(rest, "Directory") != 0 &&
         strcasecmp(rest, "InformationStore") != 0)) {
        cverror("database name \"%s\" unrecognized\n", name);
        return 1;
    }
    if (rest != nullptr) *is_data = 1;
    if (!write_index || !index_on()) return 1;
    const ntops_host *h = kd::ntops::host();
    if (rest == nullptr) {
        g_levels.entered += h->index_database != nullptr ? h->index_database(name) : 0;
        g_levels.whole = true;
    } else if (g_levels.whole) {
        h->index_write('+', rest);
        g_levels.entered++;
    } else {
        g_levels.entered += h->index_database != nullptr ? h->index_database(name) : 0;
    }
    g_levels.directory = rest != nullptr && strcasecmp(rest, "Directory") == 0;
    return 1;
}

} // namespace

extern "C" int ntex__index_name(const char *name, int *is_data, int write_index)
{
    return name_of(name, is_data, write_index);
}

extern "C" int ntex__classify_name(const char *name, int *is_data)
{
    return name_of(name, is_data, 0);
}
