// The SQL Server source's connection, error reporter and restore. The
// connection loads the ODBC calls by name first; that load fails on this
// platform, so a restore reports it once per database and passes the
// database's segments over up to its end entry. What the restore checks
// before it would connect (the header's architecture, the segment order)
// still holds.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/messaging/message_output.h"
#include "platform/system/machine_info.h"
#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntapp.h"
#include "programs/archive/datasources/sql.h"

namespace
{

// The database whose section a restore is in.
struct Restore {
    std::string database; // its name, as in the header entry
    bool active = false;  // between its header and its end
    bool failed = false;  // flushing up to its end
    bool nothing_received = true;
    int last_segment = SQL_SEGMENT_END;
    std::vector<unsigned char> header;
};

Restore &restore()
{
    static Restore r;
    return r;
}

std::string error_text(int code)
{
    char text[256];
    return er__text(code, text, sizeof text);
}

} // namespace

extern "C" void sql__register_errors(void)
{
    static const er_table_row rows[] = {NTSQ_ERRORS(ER_TABLE_ROW){0, nullptr}};
    // The thread's registrations go with its last er__term: a flag of our
    // own would outlive them and leave the codes without their texts.
    if (er__text_from_code(static_cast<int>(rows[0].code)) == nullptr)
        er__register("DV.ntsq", "KD/NT SQL", rows);
}

// sql__gather, sql__dump, sql__exec, sql__select_int, sql__select_text,
// sql__open_pipe, sql__start_helper, sql__wait_helper, sql__single_user,
// sql__create_database: a SQL Server backup or restore talks to the server
// through its ODBC calls and a named pipe, which Linux lacks; both sides
// stop at this connection, so none of them is reached.
extern "C" int sql__connect(int *err)
{
    if (ntapp__load(NTAPP_SQL, err)) return 1;
    cverror("Unable to load %s to handle SQL database\n", ntapp__library(NTAPP_SQL));
    return 0;
}

extern "C" void sql__disconnect(void)
{
    // sql__connect never holds a connection here.
}

extern "C" void sql__error(int warn, const char *database, int code, const char *format, ...)
{
    sql__register_errors();
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    const char *db = database != nullptr && *database ? database : "database," SQL_DATABASE;
    if (warn) {
        cvwarn("%s: %s\n", db, text);
        return;
    }
    cverror("%s: %s -- %s\n", db, text, error_text(code).c_str());
    if (restore().active) restore().failed = true;
}

extern "C" void sql__reset_restore(void)
{
    restore() = Restore{};
}

extern "C" int sql__restore(const char *name, const unsigned char *data, int length, int *err)
{
    *err = 0;
    sql__register_errors();
    Restore &r = restore();
    const char *rest = nullptr;
    const int segment = sql__parse_db_id(name, &rest);
    if (kd::ntops::debug_level() >= 4)
        cvdebug("    RIDB: %sing SQL Server segment %s\n", r.failed ? "flush" : "process", name);
    if (segment == SQL_SEGMENT_INVALID) {
        *err = NTSQ_ERR_INTERNAL;
        cverror("sql called for %s!\n", name);
        return 0;
    }
    const std::string db(rest, segment == SQL_SEGMENT_HEADER ? std::strlen(rest)
                                                             : std::strcspn(rest, "\\"));
    if (segment == SQL_SEGMENT_HEADER) {
        r = Restore{};
        r.database = db;
        r.active = true;
        sql_header h;
        if (!sql__decode_header(data, length, &h, err)) {
            sql__error(0, db.c_str(), NTSQ_ERR_INTERNAL, "Database %s has an unreadable header",
                       db.c_str());
            *err = NTSQ_ERR_INTERNAL;
            return 0;
        }
        if (kd::ntops::debug_level()) sql__print_db_info(name, data, length);
        if (h.archtype != mi__archtype()) {
            sql__error(0, db.c_str(), NTSQ_ERR_ARCHITECTURE,
                       "Database %s has Incompatible architecture type", db.c_str());
            *err = NTSQ_ERR_ARCHITECTURE;
            return 0;
        }
        r.header.assign(data, data + length);
        return 1;
    }
    if (!r.active || r.database != db) {
        // A segment without its header: the database cannot be restored.
        sql__error(0, db.c_str(), NTSQ_ERR_INTERNAL, "segment %d of %s without its header", segment,
                   db.c_str());
        *err = NTSQ_ERR_INTERNAL;
        return 0;
    }
    if (segment == SQL_SEGMENT_END) {
        const bool failed = r.failed;
        if (!failed && r.nothing_received) {
            cverror("Empty file -- %s not properly saved\n", db.c_str());
            *err = 5;
        }
        r = Restore{};
        return failed || *err != 0 ? 0 : 1;
    }
    if (segment != r.last_segment + 1) {
        cverror("internal error - this_segment = %d, last_segment = %d\n", segment, r.last_segment);
        r.failed = true;
        *err = NTSQ_ERR_INTERNAL;
    }
    r.last_segment = segment;
    if (r.failed) return 0;
    if (segment == 0) {
        if (!sql__connect(err)) {
            r.failed = true;
            return 0;
        }
    }
    r.nothing_received = r.nothing_received && length == 0;
    return 1;
}
