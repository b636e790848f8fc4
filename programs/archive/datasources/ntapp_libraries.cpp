// The libraries through which the Windows application sources reach their
// servers, with the routines each must offer. A load is tried as the first
// use of a source would; none of these libraries exists on this platform,
// and none of their calls is made here, so a library found under such a
// name is let go again and the load counts as failed.
#include <vector>

#include "platform/processes/program_manager.h"
#include "programs/archive/datasources/ntapp.h"

namespace
{

// Ties each source number to a library name and to the routine names wanted from it, then tries
// the load on request. A source number indexes one constant table, whose row leads to a name list
// ended by a null pointer. The load copies that list into a fresh routine table, hands it to the
// platform's loader and drops whatever came back. No state is kept between calls, so each call
// makes the attempt anew and no call has to come first.
const char *const kDirectory[] = {"DsBackupClose",
                                  "DsBackupEnd",
                                  "DsBackupFree",
                                  "DsBackupGetBackupLogsA",
                                  "DsBackupGetDatabaseNamesA",
                                  "DsBackupOpenFileA",
                                  "DsBackupPrepareA",
                                  "DsBackupRead",
                                  "DsBackupTruncateLogs",
                                  "DsIsNTDSOnlineA",
                                  "DsRestoreEnd",
                                  "DsRestoreGetDatabaseLocationsA",
                                  "DsRestorePrepareA",
                                  "DsRestoreRegisterA",
                                  "DsRestoreRegisterComplete",
                                  "DsSetCurrentBackupLogA",
                                  nullptr};
// By the Windows convention a final W marks the wide-character form of a routine and a final A the
// ANSI form. The suffix is part of the exported name, so it has to stay as spelled.
const char *const kCertificates[] = {"CertSrvBackupClose",
                                     "CertSrvBackupEnd",
                                     "CertSrvBackupFree",
                                     "CertSrvBackupGetBackupLogsW",
                                     "CertSrvBackupGetDatabaseNamesW",
                                     "CertSrvBackupGetDynamicFileListW",
                                     "CertSrvBackupOpenFileW",
                                     "CertSrvBackupPrepareW",
                                     "CertSrvBackupRead",
                                     "CertSrvBackupTruncateLogs",
                                     "CertSrvIsServerOnlineW",
                                     "CertSrvRestoreEnd",
                                     "CertSrvRestoreGetDatabaseLocationsW",
                                     "CertSrvRestorePrepareW",
                                     "CertSrvRestoreRegisterW",
                                     "CertSrvRestoreRegisterComplete",
                                     "CertSrvServerControlW",
                                     nullptr};
// The order here only sets the order of the rows in the load's table; nothing in this code picks a
// routine by its position.
const char *const kExchange[] = {"HrBackupPrepareA",
                                 "HrBackupGetDatabaseNamesA",
                                 "HrBackupOpenFileA",
                                 "HrBackupRead",
                                 "HrBackupClose",
                                 "HrBackupGetBackupLogsA",
                                 "HrBackupTruncateLogs",
                                 "HrBackupEnd",
                                 "BackupFree",
                                 "HrRestoreGetDatabaseLocationsA",
                                 "HrRestorePrepareA",
                                 "HrRestoreRegisterA",
                                 "HrRestoreRegisterComplete",
                                 "HrRestoreEnd",
                                 "HrSetCurrentBackupLogA",
                                 nullptr};
const char *const kExchange2000[] = {"ESEBackupFree",
                                     "ESEBackupFreeInstanceInfo",
                                     "ESEBackupRestoreFreeNodes",
                                     "ESEBackupRestoreFreeRegisteredInfo",
                                     "ESERestoreFree",
                                     "ESERestoreFreeEnvironment",
                                     "HrESEBackupCloseFile",
                                     "HrESEBackupEnd",
                                     "HrESEBackupGetDependencyInfo",
                                     "HrESEBackupGetLogAndPatchFiles",
                                     "HrESEBackupGetTruncateLogFiles",
                                     "HrESEBackupInstanceEnd",
                                     "HrESEBackupOpenFile",
                                     "HrESEBackupPrepare",
                                     "HrESEBackupReadFile",
                                     "HrESEBackupRestoreGetNodes",
                                     "HrESEBackupRestoreGetRegistered",
                                     "HrESEBackupSetup",
                                     "HrESEBackupTruncateLogs",
                                     "HrESERestoreAddDatabase",
                                     "HrESERestoreAddDatabaseNS",
                                     "HrESERestoreClose",
                                     "HrESERestoreCloseFile",
                                     "HrESERestoreComplete",
                                     "HrESERestoreGetEnvironment",
                                     "HrESERestoreLoadEnvironment",
                                     "HrESERestoreOpen",
                                     "HrESERestoreOpenFile",
                                     "HrESERestoreReopen",
                                     "HrESERestoreSaveEnvironment",
                                     "HrESERestoreWriteFile",
                                     nullptr};
// Four names and the null make five pointers; the load turns them into four named rows and one
// closing row.
const char *const kCluster[] = {"BackupClusterDatabase", "CloseCluster", "OpenCluster",
                                "RestoreClusterDatabase", nullptr};
const char *const kRemovable[] = {"CloseNtmsSession", "ExportNtmsDatabase", "ImportNtmsDatabase",
                                  "OpenNtmsSessionA", nullptr};
const char *const kOdbc[] = {"SQLAllocConnect", "SQLAllocEnv",    "SQLAllocStmt", "SQLBindCol",
                             "SQLConnect",      "SQLDisconnect",  "SQLError",     "SQLExecDirect",
                             "SQLFetch",        "SQLFreeConnect", "SQLFreeEnv",   "SQLFreeStmt",
                             "SQLGetInfo",      nullptr};

// Pairs a library with its routine list. Both pointers refer to constants that live as long as the
// process, so nobody frees them.
struct Library {
    const char *name;
    // Carries no count: the null pointer at the end is the only thing that stops the load's loop,
    // so a list without it would be read past its end.
    const char *const *routines;
};
// Rows must stand in the order of the NTAPP_ source numbers, since those are the index:
// NTAPP_EXCHANGE2000 is 3 and picks the fourth row, "esebcli2.dll". A new source needs its number,
// a larger NTAPP_COUNT and a row together; a row left out at the end would be filled with null
// pointers, which the load would follow.
const Library kLibraries[NTAPP_COUNT] = {
    {"ntdsbcli.dll", kDirectory}, {"certadm.dll", kCertificates},
    {"edbbcli.dll", kExchange},   {"esebcli2.dll", kExchange2000},
    {"clusapi.dll", kCluster},    {"ntmsapi.dll", kRemovable},
    {"odbc32.dll", kOdbc}};

} // namespace

extern "C" const char *ntapp__library(int source)
{
    // A number out of range gives an empty string, not null, so the result can be printed as it
    // is: 6 gives "odbc32.dll", 7 and -1 give "".
    return source >= 0 && source < NTAPP_COUNT ? kLibraries[source].name : "";
}

extern "C" int ntapp__load(int source, int *err)
{
    *err = PR_ERR_LOAD_LIBRARY;
    // The error is already set at this point, so an unknown source fails with the same code as a
    // missing library, and the table is never indexed outside 0 to 6.
    if (source < 0 || source >= NTAPP_COUNT) return 0;
    // Built per call because the loader takes a writable table, while the name lists are constant.
    std::vector<pr__routine> table;
    for (const char *const *r = kLibraries[source].routines; *r; ++r)
        table.push_back({*r, nullptr});
    // The closing row must come before data() is taken below: a later push_back could move the
    // vector's storage and leave that pointer dangling.
    table.push_back({nullptr, nullptr});
    void *handle = nullptr;
    if (pr__load_dll(kLibraries[source].name, table.data(), &handle, err)) {
        // Takes the release's error separately, so that it can't end up in the caller's *err.
        int ignored = 0;
        // The handle is not passed to the caller, so it has to be released here or each successful
        // load would leave the library held. The error is set again afterwards because the loader
        // was given err too.
        pr__free_dll(handle, &ignored);
        *err = PR_ERR_LOAD_LIBRARY;
    }
    // Reached whether or not the loader succeeded, so callers always see a failure.
    return 0;
}
