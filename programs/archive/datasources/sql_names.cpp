// The names of SQL Server entries: "database,MSSQL,DB" opens a database,
// "database,MSSQL,DB\N" carries segment N of its data, "\-1" ends it.
#include <cstring>
#include <strings.h>

#include "core/catalog/database_ids.h"
#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/sql.h"

namespace
{

// The segment number after a backslash: a decimal below 2^31 or -1.
int segment_number(const char *digits)
{
    // Compared first because the digit loop refuses a minus sign.
    if (std::strcmp(digits, "-1") == 0) return SQL_SEGMENT_END;
    if (*digits == '\0') return SQL_SEGMENT_INVALID;
    long long n = 0;
    for (const char *p = digits; *p; ++p) {
        if (*p < '0' || *p > '9') return SQL_SEGMENT_INVALID;
        n = n * 10 + (*p - '0');
        // Tested after every digit, so n stays small enough for the next multiplication:
        // "2147483647" is accepted, "2147483648" is refused at its last digit.
        if (n > 0x7fffffff) return SQL_SEGMENT_INVALID;
    }
    return static_cast<int>(n);
}

// Levels the last header entered and its end has not left.
int g_levels = 0;

void leave_levels()
{
    const ntops_host *h = kd::ntops::host();
    // The count reaches 0 even when the host has no index_pop.
    for (; g_levels > 0; g_levels--)
        if (h != nullptr && h->index_pop != nullptr) h->index_pop();
}

} // namespace

void kd::ntdb::reset_sql_levels()
{
    // Forgets the levels without popping them, unlike leave_levels.
    g_levels = 0;
}

extern "C" int sql__parse_db_id(const char *name, const char **rest)
{
    if (rest != nullptr) *rest = nullptr;
    char db[QDBS_NAME_SIZE];
    const char *after = nullptr;
    if (name == nullptr || qdbs__parse_db_id(name, db, &after) != 1 || after == nullptr ||
        strcasecmp(db, SQL_DATABASE) != 0)
        return SQL_SEGMENT_INVALID;
    // For "sales\12" the result is 12, and *rest points at "sales\12" with the suffix still on it.
    // A backslash in first place means an empty database name and is refused.
    const char *slash = std::strrchr(after, '\\');
    if (slash == after || *after == '\0') return SQL_SEGMENT_INVALID;
    const int segment = slash == nullptr ? SQL_SEGMENT_HEADER : segment_number(slash + 1);
    if (rest != nullptr && segment != SQL_SEGMENT_INVALID) *rest = after;
    return segment;
}

extern "C" int sql__is_header(const char *name)
{
    return sql__parse_db_id(name, nullptr) == SQL_SEGMENT_HEADER ? 1 : 0;
}

extern "C" int sql__is_sql_name(const char *name)
{
    char db[QDBS_NAME_SIZE];
    return name != nullptr && qdbs__parse_db_id(name, db, nullptr) == 1 &&
                   strcasecmp(db, SQL_DATABASE) == 0
               ? 1
               : 0;
}

extern "C" int sql__index_name(const char *name)
{
    const int segment = sql__parse_db_id(name, nullptr);
    if (segment == SQL_SEGMENT_HEADER) {
        // Pops the levels of a database that had no end entry before g_levels is overwritten;
        // afterwards their count would be lost.
        leave_levels();
        const ntops_host *h = kd::ntops::host();
        if (h != nullptr && h->index_database != nullptr) g_levels = h->index_database(name);
        return 1;
    }
    // Any name that is not an SQL Server entry also closes the open database, so later entries are
    // not indexed beneath it.
    if (segment == SQL_SEGMENT_END || segment == SQL_SEGMENT_INVALID) {
        leave_levels();
        return 0;
    }
    return 1;
}
