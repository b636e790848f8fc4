// What dbdump's files share: the run's settings, the block writer and the
// two ways of reading a table.
#ifndef KD_PROGRAMS_DBDUMP_INTERNAL_H
#define KD_PROGRAMS_DBDUMP_INTERNAL_H

#ifndef DBDUMP_BUILDING
#error "private header of dbdump"
#endif

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/catalog/catalog_database.h"

namespace kd::dbdump
{

// Which list -O, -L or -T gave.
enum class ListKind { none, oids, vids, tags };

struct Run {
    int type = 0;
    FILE *out = stdout;
    int dupcheck = 0; // -D given this many times
    bool data_only = false;
    ListKind list = ListKind::none;
    std::string list_text;
    std::string path; // the table, empty: the default
    long blocks = 0;  // blocks written so far
};

// The largest record of any table.
constexpr int kMaxRecord = QDB_QMTPIECE_LEN;

// Writes one record (host order, len bytes: fields beyond len are absent)
// of run.type as its block.
void write_block(Run &run, const unsigned char *record, int len);

// The duplicate check of volume ids and tags (-D).
struct DupEntry {
    int32_t oid;
    bool trimmed; // trailing blanks were removed
    std::string value;
    int state;
    bool reported;
};
struct DupList {
    std::vector<DupEntry> entries;
    // Unreported entries by value, and the values added to since the last
    // comparison: only those can form a new group.
    std::unordered_map<std::string, std::vector<size_t>> pending;
    std::vector<std::string> touched;
};
struct DupLists {
    DupList ids, tags;
    int groups = 0; // passes that printed something
};
// Records a volume record's id and tag.
void dup_record(DupLists &d, const unsigned char *record, int len);
// Compares each unreported entry with the later ones and prints the groups.
void dup_compare(const Run &run, DupLists &d);

// Reads the data file alone (-d). Returns the exit status.
int dump_data_only(Run &run, DupLists &d);

} // namespace kd::dbdump

#endif
