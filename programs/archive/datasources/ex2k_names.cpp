// Exchange 2000 selection names and their index levels. A selection names
// the whole server, one service, one storage group or one database; the
// index shows each as a level below the one it came from, a database as an
// entry of its group.
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntapp.h"
#include "programs/archive/datasources/ntdb.h"

namespace
{

constexpr const char *kDatabase = "Exchange2000";
const char *const kServices[] = {"Microsoft Information Store",
                                 "Microsoft Site Replication Service",
                                 "Microsoft Key management Service"};

// Levels this routine entered and has not left.
int g_levels = 0;

bool index_on()
{
    const ntops_host *h = kd::ntops::host();
    return h != nullptr && h->index_active != nullptr && h->index_active() &&
           h->index_write != nullptr;
}

void leave(int levels)
{
    const ntops_host *h = kd::ntops::host();
    for (; levels > 0 && g_levels > 0; levels--, g_levels--)
        if (index_on() && h->index_pop != nullptr) h->index_pop();
}

// The parts of the rest after "database,Exchange2000,"; false for an empty
// one or more than three.
bool split(const char *rest, std::vector<std::string> *parts)
{
    std::string part;
    for (const char *p = rest;; ++p) {
        if (*p == ',' || *p == '\0') {
            if (part.empty() || part.size() >= EX2K_PART_SIZE) return false;
            parts->push_back(part);
            part.clear();
            if (*p == '\0') break;
        } else {
            part += *p;
        }
    }
    return parts->size() <= 3;
}

// The parse, its lines said only when asked.
int parse(const char *selection, ex2k_name *out, bool say)
{
    std::memset(out, 0, sizeof *out);
    char db[QDBS_NAME_SIZE];
    const char *rest = nullptr;
    if (selection == nullptr || qdbs__parse_db_id(selection, db, &rest) != 1 ||
        strcasecmp(db, kDatabase) != 0) {
        if (say)
            cverror("internal error parsing \"%s\" as ex2k\n",
                    selection != nullptr ? selection : "");
        return 0;
    }
    if (rest == nullptr) return 1;
    std::vector<std::string> parts;
    const char *service = nullptr;
    if (split(rest, &parts)) {
        for (const char *known : kServices)
            if (strcasecmp(parts[0].c_str(), known) == 0) service = known;
    }
    if (service == nullptr) {
        if (say) cverror("\"%s\" is not a valid database name\n", selection);
        return 0;
    }
    out->parts = static_cast<int>(parts.size());
    std::snprintf(out->service, sizeof out->service, "%s", service);
    if (parts.size() > 1) std::snprintf(out->group, sizeof out->group, "%s", parts[1].c_str());
    if (parts.size() > 2)
        std::snprintf(out->database, sizeof out->database, "%s", parts[2].c_str());
    return 1;
}

} // namespace

extern "C" int ex2k__parse_name(const char *selection, ex2k_name *out)
{
    return parse(selection, out, true);
}

extern "C" int ex2k__index_name(const char *name, int *is_data, int write_index)
{
    *is_data = 0;
    if (std::strcmp(name, EX2K_DATA_MARKER) == 0 || std::strcmp(name, EX2K_LOGS_MARKER) == 0) {
        *is_data = 1;
        return 0;
    }
    if (std::strcmp(name, EX2K_GROUP_END) == 0 || std::strcmp(name, EX2K_SERVICE_END) == 0 ||
        std::strcmp(name, EX2K_END) == 0) {
        if (write_index) leave(1);
        return 0;
    }
    if (std::strcmp(name, NTDB_BLOWUP) == 0) {
        if (write_index) leave(g_levels);
        return 0;
    }
    ex2k_name n;
    if (name[0] == '#' || !parse(name, &n, false)) {
        cverror("database name \"%s\" unrecognized\n", name);
        return 1;
    }
    if (n.parts == 3) *is_data = 1;
    // ex2k__classify_name: a call without write_index ends here, which is
    // all a listing needs to tell a database's data from its markers.
    if (!write_index || !index_on()) return 1;
    const ntops_host *h = kd::ntops::host();
    switch (n.parts) {
    case 0:
        h->index_write('+', kDatabase);
        break;
    case 1:
        h->index_write('+', n.service);
        break;
    case 2:
        h->index_write('+', n.group);
        break;
    default:
        h->index_write(' ', n.database);
        return 1;
    }
    g_levels++;
    return 1;
}
