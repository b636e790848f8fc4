// The read loop's process-wide state, shared by the loop, the entry
// routines, the selection and the confinement.
#ifndef KD_PROGRAMS_KDNDMPD_ENGINE_INTERNAL_QTAR_RESTORE_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_ENGINE_INTERNAL_QTAR_RESTORE_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/engine/qtar_restore.h"
#endif

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/security/encryption_manager.h"
#include "programs/archive/datasources/ntops.h"
#include "programs/kdndmpd/engine/qtar_restore.h"

namespace kd::qtar
{

// One tree of the restore selection.
struct SelectionTree {
    std::string name, alias;
    uint8_t flags1 = 0, flags2 = 0, flags3 = 0;
    bool found = false;
    bool completed = false;
    int status = 0;
};

// A directory made by this restore: what its final attributes need.
struct MadeDirectory {
    std::string name; // its final name (after replacement)
    std::string dest; // the destination it was confined to
    uint32_t mode = 0, uid = 0, gid = 0;
    int64_t mtime = 0;
    std::vector<unsigned char> attributes;
};

struct RestoreState {
    bool started = false;
    bool eof = false; // the archive ended inside an entry
    std::vector<SelectionTree> trees;
    int found = 0;
    int matched = -1;       // the tree of the current entry
    int *result = nullptr;  // the current entry's result cell
    std::string entry_name; // its name as restored (the data source sees a descriptor path)
    // The unread rest of a record whose bytes a sparse entry's runs share.
    unsigned char packed[QTAR_RECORD] = {};
    int packed_at = QTAR_RECORD;
    bool skip[QTAR_SKIP_COUNT] = {};
    // The pending multi-section file.
    bool multipart = false;
    std::string multipart_name;
    int64_t multipart_size = 0;
    int64_t section_offset = 0;
    nt_entry *multipart_file = nullptr; // open for writing (extract)
    std::string multipart_dest;
    std::vector<unsigned char> multipart_attributes;
    // The last VERSION, CWD and PATH texts.
    std::string version, cwd, path;
    // Directories still being filled (innermost last), and those whose
    // final attributes wait for the end.
    std::vector<MadeDirectory> open_dirs, final_dirs;
    bool dirs_failed = false; // a directory's final attributes failed
    // Decryption of data records.
    bool decrypt = false;
    qse_cipher *cipher = nullptr;
    std::vector<unsigned char> plain;
    std::vector<unsigned char> carry; // data of a sparse file short of a page
    // The directories the last entry's walk went through, kept open for
    // the entries after it: walk_fds[0] is walk_base's descriptor and
    // walk_fds[i] that of walk_names[i - 1] below it.
    std::string walk_base;
    std::vector<std::string> walk_names;
    std::vector<int> walk_fds;
    // A walk too deep to keep every level: the directory it ended in, and
    // what it went through.
    int parent_fd = -1;
    std::string parent_key;
    // The directory the last entry made (its name as restored, its
    // destination), while the next entry may be its names listing.
    std::string listable, listable_dest;
};

RestoreState &restore_state();
// Back to the state of a fresh process (tests read several archives).
void reset_restore_state();

// Loads the recover's trees as the selection.
void load_selection();
// An option's replacement list, or the matched tree's alias.
bool replacement_list_present();

// The destination the current entry is confined to: the replacement that
// applied, else the matched tree's name; empty when anything goes.
std::string destination_of(const char *final_name, bool replaced);

// Opens the directory that holds name below dest (every component below
// dest with O_NOFOLLOW; missing ones made when make_parents): the
// descriptor, *leaf the last component. -1 with *err (an errno, or EPERM
// for a name outside dest or with a ".." component).
int confine_parent(const std::string &name, const std::string &dest, bool make_parents,
                   std::string *leaf, int *err);

// confine_parent for the entry being restored (missing directories made):
// the descriptor stays the restore's, the caller never closes it, and it
// serves the next entries whose walk would go through the same components
// from the same place. The restore makes directories and replaces
// non-directories only, so a directory walked once stays the one a fresh
// walk would find.
int confine_entry_parent(const std::string &name, const std::string &dest, std::string *leaf,
                         int *err);
// confine_entry_parent with missing directories made only when make_parents.
int confine_kept_parent(const std::string &name, const std::string &dest, bool make_parents,
                        std::string *leaf, int *err);
// Closes the kept directories.
void forget_entry_parent();

// Closes the pending multi-section file and sets its attributes.
void close_multipart();

// A latest-state restore: from the directory the last entry made, the names
// its listing (read as read_names_listing gives it) does not hold, where an
// earlier image's restore left them: a file or link whose modification time
// is not past basis, a directory with all of it that is not (what is newer
// stays, and keeps its directories).
void drop_unlisted_names(const std::string &name, const std::string &dest, int64_t basis,
                         const std::set<std::string> &held);

// Reads a MULTIPART entry's payload: *size the file's (which the entry
// takes for the catalog), *flag the data-stream flag; with index output
// the file is cataloged when the flag is set. false when the archive ended
// inside the payload.
bool read_multipart_entry(qtar_read_entry &e, int64_t *size, int *flag);

// Reads a SPARSE or SPARSENBO entry's map: *file_size the file's (the end
// of its last run; 0 without a map), which the entry takes for the
// catalog; the bytes of the entry's data it read.
int64_t read_sparse_entry_size(qtar_read_entry &e, int64_t *file_size);

// Data bytes an entry carries after its header (none for hard links,
// directories and FIFOs, whatever their size field says).
int64_t data_bytes(const qtar_read_entry &e);

// Deciphers n bytes (whole records) in place; false on a cipher failure.
bool decipher(unsigned char *data, int n);
void close_decipher();

// The status of a failed entry: text reported with the entry's name, the
// matched tree's status and the result cell take code when they have none.
void qtar__entry_status(const char *name, int code, const char *text);

// The application sources' restore state back to a fresh read's.
void reset_sources();
// Whether a data source declined its section (its entries are skipped).
bool section_declined();
// An entry of a declined section (or a failed SQL Server database): the
// failure counts without a line of its own, the source said why.
void declined_entry();
// A SQL Server entry ('V'): its header record or segment to the SQL
// source, its data used.
void restore_sql(const qtar_read_entry &e);

} // namespace kd::qtar

#endif
