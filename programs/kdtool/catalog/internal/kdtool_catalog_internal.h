// What the catalog browser's files share: the session's catalog state (the
// index daemon connection, the client's backup sections, the current
// directory) and the section selection rules.
#ifndef KD_PROGRAMS_KDTOOL_CATALOG_INTERNAL_KDTOOL_CATALOG_INTERNAL_H
#define KD_PROGRAMS_KDTOOL_CATALOG_INTERNAL_KDTOOL_CATALOG_INTERNAL_H

#ifndef KDTOOL_BUILDING
#error "private header of kdtool: include programs/kdtool/catalog/kdtool_catalog.h"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/catalog/index/index_database.h"
#include "core/objects/host_objects.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/catalog/kdtool_catalog.h"

namespace kd::cvt
{

// Presence marks of a section for one entry.
enum : int {
    kPresentFile = 1,
    kPresentDir = 2,
    kSelectedFile = 4,
    kSelectedDir = 8,
    kEntryIsDir = 0x10,
    kSelectedError = 0x20,
};

// Section display flags.
enum : unsigned {
    kShowShort = 0x1,
    kShowLabelled = 0x2,
    kShowNoHeader = 0x4,
    kShowInclusions = 0x8,
    kShowDependencies = 0x10,
    kShowOneLineHeader = 0x20,
    kShowPosition = 0x40,
    kShowRows = 0x80,
    kShowDetails = 0x100,
    kShowInode = 0x200,
    kShowNoIds = 0x400,
    kShowInlineIds = 0x1000,
    kShowDuplicates = 0x4000,
};

// A section's record goes with the section: the session state is also
// destroyed without catalog_drop, when the loss of the administrative
// server's kdserviced ends the program from within a request. Its
// inclusions go with it, which is all cvt__free_inclusions would do.
struct ArchFree {
    void operator()(qix__arch_rec *r) const { qix__free_arch(r); }
};

// One backup section of the client (one backup image on one volume file
// section), kept in backup time order.
struct Section {
    int backup_id = 0; // shown and chosen by: the slot in the archive map plus 1
    int amx = 0;       // the slot itself
    uint32_t time = 0;
    int file_no = 0, file_section = 0, level = 0;
    bool group_start = false, full_inclusion = false;
    int candidate = 0; // 0, 1 candidate, 2 selected (section selection)
    int presence = 0;  // kPresent* and kSelected* for the entry at hand
    int lamx = -1;     // the section's index in the entry's directory lamap
    std::unique_ptr<qix__arch_rec, ArchFree> rec; // decoded with its id maps
};

struct CatalogState {
    qix__r_handle *h = nullptr;
    uu_uuid host{};
    bool windows = false;
    std::vector<Section> sections;
    int direction = 0; // 0 ascending, 1 descending
    bool built = false;
    // The current directory.
    std::string fs, relative, absolute;
    bool have_dir = false;
    uu_uuid dir_host{};
};

CatalogState &catalog();

// Makes sure the state belongs to host and returns its sections (sorted by
// direction). 0 after the message.
int cvt__catalog_open(qho_host *host, bool restore_dir, int direction);
// Closes the connection and drops everything (the current directory too
// with full).
void catalog_drop(bool full);

// The entry whose data position a section display shows (kShowPosition):
// its leaf in the daemon's current directory and its full path.
struct PositionOf {
    std::string leaf, path;
};

// Prints the sections whose presence holds a selected mark, as flags
// (kShow*) ask, each line after prefix.
void cvt__show_sections(unsigned flags, const std::string &prefix,
                        const PositionOf *entry = nullptr);
// Forgets the best volume copies found so far (the next command looks
// again).
void forget_best_volumes();
// A catalog time in local time, "YYYY/MM/DD.hh:mm" with ":ss" when seconds.
std::string catalog_time(uint32_t t, bool seconds);
// The path the index daemon resolves for a name given in the browse
// context: an absolute name lies in the current file system (unless it
// already names that file system's own path), a relative one is left to the
// daemon's current directory.
std::string catalog_request_path(const std::string &path);
// The leaf name of an entry the index daemon resolved, empty for its
// directory's super-dir; is_dir (when given) tells a subdirectory.
std::string entry_leaf(const qix__entry_info *info, bool *is_dir = nullptr);
// The presence of the entry at path (resolved on the daemon) in each
// section, with selectors; false after the message.
bool path_visibility(const char *path, const cvt_selector *selectors);

// The index of the inclusion of n that covers path (the longest root, the
// lower level between equal ones), -1 when none does; inclusion_at finds
// it again (null for -1).
int cvt__best_inclusion(const Section &n, const std::string &path);
const qix__incl_rec *inclusion_at(const Section &n, int index);
// Whether one of n's full (level 0) inclusions covers path.
bool cvt__path_in_full_inclusion(const std::string &path, const Section &n);

// An older backup an incremental inclusion builds on: its level and time,
// and its section (null when that backup is not in the catalog).
struct Predicate {
    int level;
    uint32_t time;
    const Section *section;
};
std::vector<Predicate> cvt__find_predicates(const Section &n, const qix__incl_rec &inc);

// Section selection without an entry: candidates (mark 1) become shown (1)
// or not (0) by the selectors.
int cvt__select_sections(const cvt_selector *selectors);
// The presence and selection of the cursor's entry, whose full catalog
// path is path, with its directory's lamap (lamx to backup id); sets each
// section's presence and lamx and returns the OR of the marks plus
// kEntryIsDir.
int cvt__entry_visibility(const qix__dir_rec *cursor, const std::string &path,
                          const cvu_num_list *lamap, const cvt_selector *selectors);
// The same for a raw directory entry.
int cvt__entry_visibility(const unsigned char *raw_dir, const std::string &path,
                          const cvu_num_list *lamap, const cvt_selector *selectors);
// Whether the session user may see an entry: stat_of gives a section's stat
// data for it (false when it has none); selected sections that fail lose
// their selection. True when at least one selected section passes.
bool cvt__check_browse_rights(
    const std::function<bool(const Section &, qix__stat_data *)> &stat_of);
// The name of id in a section's user (users true) or group map, or null.
const char *map_name(const Section &s, uint32_t id, bool users);

} // namespace kd::cvt

#endif
