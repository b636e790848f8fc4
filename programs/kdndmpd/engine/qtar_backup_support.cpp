// What the backup walk leans on: its state and counters, the status merge,
// the set-up before a backup, the remote mount table and file-system types,
// and the end of the archive on a fatal exit.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <sys/statfs.h>

#include "core/messaging/message_output.h"
#include "programs/archive/datasources/ntdb.h"
#include "programs/kdndmpd/engine/internal/qtar_backup_internal.h"
#include "programs/kdndmpd/services/ndmpd_service.h"

namespace
{

// Magic numbers of the network file systems statfs reports.
constexpr long kNfsMagic = 0x6969;
constexpr long kCifsMagic = 0xFF534D42;
constexpr long kSmb2Magic = 0xFE534D42;

bool remote_type(const std::string &type)
{
    return type == "nfs" || type == "nfs4" || type == "cifs" || type == "smb3";
}

// A mount point field of mountinfo with its octal escapes undone.
std::string unescape(const std::string &field)
{
    // Rebuilds the field a character at a time; a backslash followed by three octal digits becomes
    // one byte. For "\040" v goes 0, 4, 32, which is a space, so "/mnt/my\040disk" gives "/mnt/my
    // disk". Anything else is kept as it stands.
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        // The third digit, at i + 3, must still lie inside the field, so a cut-off escape at the
        // end is copied literally.
        if (field[i] == '\\' && i + 3 < field.size()) {
            int v = 0;
            bool octal = true;
            for (size_t k = 1; k <= 3; k++) {
                if (field[i + k] < '0' || field[i + k] > '7') octal = false;
                else v = v * 8 + (field[i + k] - '0');
            }
            if (octal) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

} // namespace

namespace kd::qtar
{

// Built on first use and shared by the whole process, without a lock.
BackupState &backup_state()
{
    static BackupState s;
    return s;
}

void reset_backup_state()
{
    // The cipher has to be closed first: the assignment below drops the handle and the key bytes
    // that close_cipher releases and wipes.
    kd::qtar::close_cipher();
    backup_state() = BackupState{};
}

} // namespace kd::qtar

using kd::qtar::backup_state;

// Folds one result at a time into the cell, so the outcome depends on what the cell already holds.
// Starting unset, results 0, 2, 0 give 0, then 100, then 100.
extern "C" void qtar__merge_status(int *status, int result)
{
    const int cur = *status;
    const bool new_missing = result == QTAR_STATUS_NO_PATHS || result == QTAR_STATUS_NOT_FOUND_GENERAL;
    switch (cur) {
    case QTAR_STATUS_UNSET:
        *status = result;
        return;
    case 0:
        *status = result == 0 ? 0 : (new_missing || result == QTAR_STATUS_SOME_NOT_FOUND) ? 100 : 112;
        return;
    case QTAR_STATUS_NO_PATHS:
    case QTAR_STATUS_NOT_FOUND_GENERAL:
        // A repeated "missing" result leaves the cell as it is; only a success or a partial find
        // turns it into 100.
        if (result == 0 || result == QTAR_STATUS_SOME_NOT_FOUND) *status = 100;
        else if (!new_missing) *status = QTAR_EXIT_ALL_FAILED;
        return;
    case QTAR_EXIT_ALL_FAILED:
        *status = (result == 0 || result == QTAR_STATUS_SOME_NOT_FOUND ||
                   result == QTAR_STATUS_SOME_ERRORS)
                      ? 112
                      : QTAR_EXIT_ALL_FAILED;
        return;
    case QTAR_STATUS_SOME_NOT_FOUND:
        *status = (result == 0 || new_missing || result == QTAR_STATUS_SOME_NOT_FOUND)
                      ? 100
                      : QTAR_EXIT_ALL_FAILED;
        return;
    // Final: no later result changes this status.
    case QTAR_STATUS_SOME_ERRORS:
        return;
    default:
        *status = result == 0 ? 112 : QTAR_EXIT_ALL_FAILED;
        return;
    }
}

extern "C" int qtar__fs_type(const char *path)
{
    struct statfs st;
    if (statfs(path, &st) != 0) return QTAR_FS_OTHER;
    // Only the low 32 bits count: f_type may be signed, and a magic number with its top bit set,
    // such as 0xFF534D42, would otherwise compare as negative.
    const long magic = static_cast<long>(static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul);
    if (magic == kNfsMagic || magic == kCifsMagic || magic == kSmb2Magic) return QTAR_FS_REMOTE;
    return QTAR_FS_LOCAL;
}

extern "C" void qtar__load_mount_table(void)
{
    kd::qtar::BackupState &s = backup_state();
    if (s.mount_table_loaded) return;
    // Set before the read, so a table that cannot be opened stays empty and is not tried again.
    s.mount_table_loaded = true;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options [optional...] - type source super
        std::istringstream fields(line);
        std::string f, mount_point;
        for (int i = 0; i < 5 && fields >> f; i++)
            if (i == 4) mount_point = unescape(f);
        // The number of optional fields varies from line to line, so the type is found by the "-"
        // before it, not by position.
        while (fields >> f && f != "-") {
        }
        std::string type;
        if (!(fields >> type) || !remote_type(type)) continue;
        s.remote_mounts.push_back(mount_point);
        if (qtar__engine_settings()->debug > 1)
            cvdebugnt("    NFSM: found nfs mount point %s\n", mount_point.c_str());
    }
}

extern "C" int qtar__is_remote_mount(const char *path)
{
    const std::string p = path;
    for (const std::string &m : backup_state().remote_mounts) {
        // A remote root is left out, so the path "/" does not count as a remote mount.
        if (m == "/") continue;
        // The match must end at a separator or at the path's end: "/mnt/nfs" covers "/mnt/nfs/a"
        // but not "/mnt/nfs2".
        if (p.compare(0, m.size(), m) == 0 && (p.size() == m.size() || p[m.size()] == '/'))
            return 1;
    }
    return 0;
}

extern "C" int qtar__file_time_utc(int64_t t, int64_t *seconds)
{
    *seconds = t;
    return 1;
}

extern "C" void qtar__init_dir_sort(void)
{
    kd::qtar::BackupState &s = backup_state();
    const qtar_engine_settings *o = qtar__engine_settings();
    ntdb__init_managers();
    if (o->chk_mnttab) qtar__load_mount_table();
    s.position_marks = o->position_quantum_on && o->index;
    s.counters[QTAR_CTR_NESTING] = 0;
    s.comparison_time = o->comparison_time;
    s.walk_start = std::time(nullptr);
    // Hands over the function, not the figures, so the counts are taken from the live state
    // whenever it is called.
    ndmpdSetBackupStatistics(qtar__backup_statistics);
}

extern "C" void qtar__finish_and_exit(int status)
{
    qtar__write_eof();
    cvexit(status);
}

extern "C" const uint64_t *qtar__backup_counters(void)
{
    // Points into the live state: the values change as the walk goes on.
    return backup_state().counters;
}

extern "C" void qtar__backup_statistics(uint64_t *out)
{
    const kd::qtar::BackupState &s = backup_state();
    const uint64_t *c = s.counters;
    // out must have room for NDMPD_BACKUP_COUNTERS values; places not filled below stay 0.
    std::memset(out, 0, NDMPD_BACKUP_COUNTERS * sizeof(uint64_t));
    out[NDMPD_STAT_ENTRIES_SCANNED] = c[QTAR_CTR_SEEN];
    out[NDMPD_STAT_ENTRIES_EXCLUDED] = c[QTAR_CTR_EXCLUDED];
    out[NDMPD_STAT_ENTRIES_SKIPPED] = c[QTAR_CTR_UNCHANGED] + c[QTAR_CTR_DATABASES];
    out[NDMPD_STAT_FILES] = s.tally.files;
    out[NDMPD_STAT_DIRECTORIES] = s.tally.directories;
    out[NDMPD_STAT_HARDLINKS] = c[QTAR_CTR_LINKS];
    out[NDMPD_STAT_SYMLINKS] = s.tally.symlinks;
    out[NDMPD_STAT_MOUNT_POINTS_SKIPPED] = c[QTAR_CTR_MOUNTPOINTS];
    out[NDMPD_STAT_FILESYS_ERRORS] = c[QTAR_CTR_FAILURES];
    out[NDMPD_STAT_UNKNOWN_TYPE] = c[QTAR_CTR_UNKNOWN];
    out[NDMPD_STAT_SPARSE_FILES] = s.tally.sparse_files;
    out[NDMPD_STAT_KBYTES_SCANNED] = s.tally.blocks_seen;
    out[NDMPD_STAT_FILE_KBYTES] = s.tally.file_blocks;
}
