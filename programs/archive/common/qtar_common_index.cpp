// The directory levels of an index stream: the records that enter and
// leave them, the closing of those still open when an index ends, and the
// levels of a database name. The records go to the program's own sink.
#include "programs/archive/common/qtar_common.h"

#include <cstdio>
#include <string>

#include "core/catalog/database_ids.h"
#include "platform/files/file_io.h"

namespace
{

struct Levels {
    int open = 0; // levels entered and not yet left
    const qtar_index_sink *sink = nullptr;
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

bool active()
{
    const qtar_index_sink *s = levels().sink;
    return s != nullptr && s->active != nullptr && s->active() != 0;
}

} // namespace

extern "C" void qtar__set_index_sink(const qtar_index_sink *sink)
{
    levels().sink = sink;
}

extern "C" void qtar__index_levels_note(const char *records, size_t length)
{
    // Every record starts a line; an escaped newline inside a text is two
    // characters, so a line break always ends a record.
    bool at_start = true;
    for (size_t i = 0; i < length; i++) {
        if (at_start) note(records[i]);
        at_start = records[i] == '\n';
    }
}

extern "C" void qtar__index_levels_reset(void)
{
    levels().open = 0;
}

extern "C" void qtar__index_write_pop_cwd(void)
{
    const qtar_index_sink *s = levels().sink;
    if (s == nullptr || s->pop == nullptr) return;
    for (int n = levels().open; n > 0; n--)
        s->pop();
}

extern "C" int qtar__index_database(const char *name)
{
    char db[QDBS_NAME_SIZE];
    const char *rest = nullptr;
    if (!active() || name == nullptr || !qdbs__parse_db_id(name, db, &rest)) return 0;
    const qtar_index_sink *s = levels().sink;
    char level[QDBS_NAME_SIZE + 16];
    std::snprintf(level, sizeof level, "database,%s", db);
    s->push(level);
    int entered = 1;
    for (const char *at = rest != nullptr ? rest : ""; *at != '\0';) {
        unsigned short length = 0;
        const char *next = fs__next_leaf_com(at, &length, FS_SYNTAX_DRIVE);
        if (length > 0) {
            s->push(std::string(at, length).c_str());
            entered++;
        }
        if (next == at) break;
        at = next;
    }
    return entered;
}
