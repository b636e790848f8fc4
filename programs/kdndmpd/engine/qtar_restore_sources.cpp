// The restore's side of the Windows application sources: SQL Server
// entries go to the SQL source itself (no vector: it reads the header
// record and follows the segments), and an entry whose source declined
// its section fails quietly, as the source has said why.
#include <cstring>
#include <vector>

#include "programs/archive/datasources/ntapp.h"
#include "programs/archive/datasources/sql.h"
#include "programs/kdndmpd/engine/internal/qtar_restore_internal.h"

namespace kd::qtar
{

void reset_sources()
{
    ntapp__reset_restore();
    sql__reset_restore();
}

bool section_declined()
{
    for (bool skip : restore_state().skip)
        if (skip) return true;
    return false;
}

void declined_entry()
{
    RestoreState &s = restore_state();
    if (s.matched >= 0 && s.trees[static_cast<size_t>(s.matched)].status == 0)
        s.trees[static_cast<size_t>(s.matched)].status = QTAR_ENTRY_FAILED;
    if (s.result != nullptr && *s.result == 0) *s.result = QTAR_ENTRY_FAILED;
}

void restore_sql(const qtar_read_entry &e)
{
    RestoreState &s = restore_state();
    const int segment = sql__parse_db_id(e.q.path, nullptr);
    int err = 0, ok = 0;
    if (segment == SQL_SEGMENT_HEADER && e.q.size >= 0 && e.q.size <= SQL_HEADER_MAX) {
        std::vector<char> record(static_cast<size_t>(e.q.size) + 1);
        if (read_from_archive(static_cast<int>(e.q.size), record.data()) == nullptr) {
            s.eof = true;
            return;
        }
        ok = sql__restore(e.q.path, reinterpret_cast<const unsigned char *>(record.data()),
                          static_cast<int>(e.q.size), &err);
    } else {
        // Segment data goes to the server's load, which is never reached
        // here: its bytes are passed over.
        const int64_t size = e.q.size > 0 ? e.q.size : 0;
        ok = sql__restore(e.q.path, nullptr,
                          size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size), &err);
        if (size > 0 && !skip_file(size)) return;
    }
    if (!ok) declined_entry();
}

} // namespace kd::qtar
