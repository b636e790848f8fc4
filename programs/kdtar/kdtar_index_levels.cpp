// The directory levels of the index stream: the records that enter and
// leave them, the closing of those still open when an index ends, the
// levels of a database name, and where the positions of an image read for
// its index start.
#include <cstdio>
#include <string>

#include "core/catalog/database_ids.h"
#include "platform/files/file_io.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_index.h"

namespace
{

struct Levels {
    int open = 0; // levels entered and not yet left
    int64_t query_frequency = 0;
    std::string position_base;
};

Levels &levels()
{
    static Levels l;
    return l;
}

void note(char type)
{
    Levels &l = levels();
    if (type == '+')
        l.open++;
    else if ((type == '-' || type == '^') && l.open > 0)
        l.open--;
}

} // namespace

namespace kd::qtar
{

void index_levels_note(const char *records, size_t length)
{
    // Every record starts a line; an escaped newline inside a text is two
    // characters, so a line break always ends a record.
    bool at_start = true;
    for (size_t i = 0; i < length; i++) {
        if (at_start) note(records[i]);
        at_start = records[i] == '\n';
    }
}

void index_levels_reset()
{
    levels().open = 0;
}

} // namespace kd::qtar

extern "C" void qtar__index_write_pop_cwd(void)
{
    for (int n = levels().open; n > 0; n--)
        qtar__index_write_pop();
}

extern "C" int qtar__index_database(const char *name)
{
    const qtar_options *o = kd::qtar::session().opts;
    char db[QDBS_NAME_SIZE];
    const char *rest = nullptr;
    if (o == nullptr || !o->index || !qdbs__parse_db_id(name, db, &rest)) return 0;
    char level[QDBS_NAME_SIZE + 16];
    std::snprintf(level, sizeof level, "database,%s", db);
    qtar__index_write_push(level);
    int entered = 1;
    for (const char *at = rest != nullptr ? rest : ""; *at != '\0';) {
        unsigned short length = 0;
        const char *next = fs__next_leaf_com(at, &length, FS_SYNTAX_DRIVE);
        if (length > 0) {
            qtar__index_write_push(std::string(at, length).c_str());
            entered++;
        }
        if (next == at) break;
        at = next;
    }
    return entered;
}

extern "C" void qtar__index_set_query_frequency(int64_t bytes)
{
    levels().query_frequency = bytes > 0 ? bytes : 0;
}

extern "C" int64_t qtar__index_query_frequency(void)
{
    return levels().query_frequency;
}

extern "C" void qtar__index_set_position_base(const char *text)
{
    levels().position_base = text != nullptr ? text : "";
}

extern "C" const char *qtar__index_position_base(void)
{
    return levels().position_base.c_str();
}
