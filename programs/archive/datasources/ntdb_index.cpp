// What the index writers and the backup driver take from the data sources:
// owner and group names, the entry's attribute word, and the test for
// database files that compression would not shrink.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "programs/archive/datasources/internal/ntops_internal.h"
#include "programs/archive/datasources/ntdb.h"
#include "programs/archive/datasources/ntfs.h"

namespace
{

uint32_t word_at(const unsigned char *p, int at)
{
    return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
}

struct Written {
    std::set<std::pair<int, uint32_t>> ids;
    // The id of the entry before, of each kind: a tree's files mostly share
    // one owner and group, and this runs twice for every file.
    uint32_t last_user = QTAR_ID_UNKNOWN, last_group = QTAR_ID_UNKNOWN;
};

Written &written_names()
{
    static Written w;
    return w;
}

// Writes "id,name" once per id and kind.
void index_once(int kind, uint32_t id, const char *name)
{
    Written &w = written_names();
    auto &written = w.ids;
    uint32_t &last = kind == 'u' ? w.last_user : w.last_group;
    const ntops_host *h = kd::ntops::host();
    if (!*name || h == nullptr || h->index_write == nullptr) return;
    if (h->index_active != nullptr && !h->index_active()) return;
    if ((kind == 'u' || kind == 'g') && id == last && id != QTAR_ID_UNKNOWN) return;
    const bool added = written.insert({kind, id}).second;
    if (kind == 'u' || kind == 'g') last = id;
    if (!added) return;
    char text[64];
    std::snprintf(text, sizeof text, "%u,%s", id, name);
    h->index_write(kind, text);
}

void copy_name(char *to, const char *from)
{
    std::memset(to, 0, QTAR_LEN_OWNER);
    std::memcpy(to, from, strnlen(from, NT_OWNER_SIZE - 1));
}

} // namespace

extern "C" void qtar__index_owner_names(nt_entry *e, const nt_attr_record *attrp, char *uname,
                                        char *gname, int write_index)
{
    std::memset(uname, 0, QTAR_LEN_OWNER);
    std::memset(gname, 0, QTAR_LEN_OWNER);
    uint32_t uid = e != nullptr ? e->uid : attrp != nullptr ? attrp->uid : QTAR_ID_UNKNOWN;
    uint32_t gid = e != nullptr ? e->gid : attrp != nullptr ? attrp->gid : QTAR_ID_UNKNOWN;
    int owner_known = 0, group_known = 0;
    char owner[NT_OWNER_SIZE] = {}, group[NT_OWNER_SIZE] = {};
    if (e != nullptr && e->ops != nullptr && e->ops->owner_names(e, owner, &owner_known, group, &group_known) == 1) {
        copy_name(uname, owner);
        copy_name(gname, group);
    } else if (attrp != nullptr) {
        copy_name(uname, attrp->owner);
        copy_name(gname, attrp->group);
        owner_known = (attrp->record_flags & NTFS_REC_OWNER_KNOWN) != 0;
        group_known = (attrp->record_flags & NTFS_REC_GROUP_KNOWN) != 0;
    } else {
        if (uid != QTAR_ID_UNKNOWN)
            copy_name(uname, kd::ntops::ntfs__account_name('u', uid).c_str());
        if (gid != QTAR_ID_UNKNOWN)
            copy_name(gname, kd::ntops::ntfs__account_name('g', gid).c_str());
        owner_known = uname[0] != 0;
        group_known = gname[0] != 0;
    }
    if (!write_index) return;
    if (owner_known) index_once('u', uid, uname);
    if (group_known) index_once('g', gid, gname);
}

extern "C" int qtar__entry_flags(nt_entry *e)
{
    e->nt_attributes = e->attrp != nullptr ? e->attrp->nt_attributes : 0;
    return e->attrp != nullptr;
}

extern "C" int qtar__skip_compress(const void *block, int length)
{
    const auto *p = static_cast<const unsigned char *>(block);
    if (p == nullptr) return 0;
    if (length > 43) {
        uint32_t w = word_at(p, 28);
        if (w == 0x7a7b7c7d || w == 0x6a6b6c6d) return 1;
    }
    if (length >= 20) {
        uint32_t w = word_at(p, 12);
        if (w == 0x5a5b5c5d || w == 0x6a6b6c6d) return 1;
        // This system's catalog index files: "CVixf" at byte 12 (at byte 8
        // in header layouts 3 and below).
        if (std::memcmp(p + 12, "CVixf", 5) == 0 || std::memcmp(p + 8, "CVixf", 5) == 0) return 1;
    }
    // This system's table files: the description's magic at byte 0.
    if (length >= 8 && word_at(p, 0) == 0x4b494454 && word_at(p, 4) == 1) return 1;
    return 0;
}

namespace kd::ntdb
{

void reset_owner_names()
{
    written_names() = Written{};
}

// The codec's table entry: names from the entry's record when it carries
// one, else the system's names of its ids.
void table_owner_names(const qtar_entry *entry, char *uname, char *gname)
{
    nt_attr_record r{};
    if (entry->source_record != nullptr &&
        kd::ntops::decode_fixed(static_cast<const unsigned char *>(entry->source_record), &r)) {
        qtar__index_owner_names(nullptr, &r, uname, gname, 1);
        return;
    }
    nt_entry e;
    ntops__init(&e);
    e.uid = entry->uid;
    e.gid = entry->gid;
    qtar__index_owner_names(&e, nullptr, uname, gname, 1);
}

} // namespace kd::ntdb
