// Application trees at backup: the Windows databases whose servers publish
// a backup interface. Each source loads that interface by name before it
// can list anything; this platform has none of those libraries, so every
// such tree fails at the load (after the name checks the source makes
// first), with the source's own message and status. The failure path is
// the source's abort: it closes the section it would have written (its
// end marker, once per backup) and the index levels it opened.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "core/catalog/database_ids.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "programs/archive/datasources/ntapp.h"
#include "programs/archive/datasources/ntdb.h"
#include "programs/archive/datasources/sql.h"
#include "programs/kdndmpd/engine/qtar_engine.h"
#include "programs/kdndmpd/engine/qtar_expand.h"
#include "programs/kdndmpd/engine/qtar_index.h"

namespace
{

struct Source {
    int kind;         // QTAR_TREE_*
    int library;      // NTAPP_*
    const char *what; // "Unable to load %s to handle WHAT database - %s"
    const char *end;  // the end marker of its section, null: none
    char typeflag;    // of the end marker
    int (*index_name)(const char *name, int *is_data, int write_index);
    bool load_first; // the library is loaded before the name is checked
    bool ended;      // the end marker was written in this backup
};

Source g_sources[] = {
    {QTAR_TREE_ACTDIR, NTAPP_DIRECTORY, "Active Directory", "###MSADEND", LF_NTDB, ntad__index_name,
     false, false},
    {QTAR_TREE_CERTSRV, NTAPP_CERTIFICATES, "Certificate Server", "###MSCSEND", LF_NTDB,
     ntcs__index_name, false, false},
    {QTAR_TREE_MSEX, NTAPP_EXCHANGE, "Exchange", NTEX_END, LF_MSEX, ntex__index_name, false, false},
    {QTAR_TREE_EX2K, NTAPP_EXCHANGE2000, "Exchange 2000", nullptr, LF_EX2K, ex2k__index_name, true,
     false},
    {QTAR_TREE_CLUSCFG, NTAPP_CLUSTER, "Cluster Controller", "###MSCCEND", LF_NTDB,
     ntcc__index_name, true, false},
    {QTAR_TREE_RSM, NTAPP_REMOVABLE, "Removable Storage Manager", "###MSSMEND", LF_NTDB,
     ntsm__index_name, true, false},
};

int fail(qtar_bdf_tree *tree, int status)
{
    tree->status = status;
    return 0;
}

// The source's abort at backup.
void abort_backup(Source &s)
{
    if (s.kind == QTAR_TREE_EX2K && qtar__engine_settings()->debug)
        cvdebug("    EX2K: aborting backup\n");
    if (s.end != nullptr && !s.ended) {
        s.ended = true;
        qtar__write_typed_record(nullptr, 0, s.end, s.typeflag, nullptr, 0);
    }
    if (qtar__index_active()) {
        int is_data = 0;
        s.index_name(NTDB_BLOWUP, &is_data, 1);
    }
}

// The name checks of a source: 0 when the name may be backed up, else the
// status.
int check_name(const Source &s, const char *name)
{
    char db[QDBS_NAME_SIZE];
    const char *rest = nullptr;
    if (s.kind == QTAR_TREE_EX2K) {
        ex2k_name parts;
        return ex2k__parse_name(name, &parts) ? 0 : QTAR_GATHER_FAILED;
    }
    const bool parsed = qdbs__parse_db_id(name, db, &rest) == 1;
    const bool cluster = s.kind == QTAR_TREE_CLUSCFG || s.kind == QTAR_TREE_RSM;
    if (parsed && rest == nullptr) return 0;
    if (parsed && s.kind == QTAR_TREE_MSEX &&
        (strcasecmp(rest, "Directory") == 0 || strcasecmp(rest, "InformationStore") == 0))
        return 0;
    if (cluster)
        cverror("%s: database name not allowed\n", name);
    else
        cverror("Unrecognized database name: %s\n", name);
    return parsed ? QTAR_GATHER_FAILED : QTAR_GATHER_BAD_NAME;
}

int load(const Source &s)
{
    int err = 0;
    if (ntapp__load(s.library, &err)) return 0;
    cverror("Unable to load %s to handle %s database - %s\n", ntapp__library(s.library), s.what,
            er__get_error(err));
    return QTAR_GATHER_NO_LIBRARY;
}

int gather_sql(qtar_bdf_tree *tree)
{
    sql__register_errors();
    char db[QDBS_NAME_SIZE];
    if (qdbs__parse_db_id(tree->name, db, nullptr) != 1) {
        cverror("Internal error - expected a database type\n");
        return fail(tree, QTAR_GATHER_BAD_NAME);
    }
    if (strcasecmp(db, SQL_DATABASE) != 0) {
        cverror("Internal error - expected %s database type\n", SQL_DATABASE);
        return fail(tree, QTAR_GATHER_BAD_NAME);
    }
    int err = 0;
    if (sql__connect(&err)) {
        sql__disconnect();
        return fail(tree, QTAR_GATHER_FAILED);
    }
    // The selection's error stays in the catalog beside it.
    if (qtar__index_active()) {
        char text[256];
        std::snprintf(text, sizeof text, "Unable to load %s to handle SQL database",
                      ntapp__library(NTAPP_SQL));
        index_write('E', tree->name);
        index_write('#', text);
    }
    return fail(tree, QTAR_GATHER_NO_LIBRARY);
}

} // namespace

// ntad__gather, ntad__add_stage, ntad__server_state, ntad__error,
// ntad__end_marker, ntad__abort: Active Directory lists and reads its files
// only through its server's backup interface, which Linux lacks; the load
// fails, and what is left of the end marker and the abort is abort_backup
// (at restore, open_entry in ntapp_restore.cpp marks the source failed).
// ex2k__gather, ex2k__write_section_entry, ex2k__error, ex2k__abort:
// Exchange 2000 alike, its abort's debug line included.
// ntcc__end_marker, ntcc__abort: the cluster configuration's end marker and
// abort are abort_backup's too.
// ntsm__open_session: the removable storage manager's session is opened
// only once its library has loaded, which it never does here.
// nt__service_state: the certificate and Exchange 5.5 servers are asked for
// their service's state only after their library has loaded; Linux has no
// Windows services to ask.
extern "C" int qtar__gather_source(qtar_bdf_tree *tree)
{
    if (tree->kind == QTAR_TREE_SQL) return gather_sql(tree);
    for (Source &s : g_sources) {
        if (s.kind != tree->kind) continue;
        int status = s.load_first ? load(s) : 0;
        if (status == 0) status = check_name(s, tree->name);
        if (status == 0 && !s.load_first) status = load(s);
        // Nothing is left to back up here once the library is missing.
        if (status == 0) status = QTAR_GATHER_NO_LIBRARY;
        abort_backup(s);
        return fail(tree, status);
    }
    return fail(tree, QTAR_GATHER_NO_LIBRARY);
}
