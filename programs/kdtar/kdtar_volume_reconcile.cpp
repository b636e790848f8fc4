// The end-of-session reconciliation of a volume set: images whose sections
// are all in the catalog lose their incomplete mark, and volumes whose
// files are whole become authoritative.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/messaging/message_output.h"
#include "platform/errors/errors.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/internal/kdtar_label_state.h"
#include "programs/kdtar/kdtar_volume.h"

using namespace kd::qtar;

namespace
{

constexpr uint32_t kIncomplete = 0x8;
constexpr uint32_t kLastSection = 0x10;
// A volume set longer than this is not a volume set but a loop in the
// catalog's chain.
constexpr int kMaxVolumes = 100000;

struct FileSections {
    int found = 0;
    int last = 0; // section number flagged last, 0 when none
    std::vector<int32_t> oids;
};

struct VolumeFiles {
    int32_t oid = 0;
    int first = 0, last = 0;
};

int32_t word(const unsigned char *r, int at)
{
    int32_t v;
    std::memcpy(&v, r + at, 4);
    return v;
}

// Sections 1, 2 and 3 with 3 flagged last give found 3 and last 3, so the file is complete; with
// section 2 absent found is 2 and it is not. A file with no section at all has found 0 and last 0
// and fails both tests.
bool complete(const FileSections &f)
{
    return f.found == 1 || (f.last > 0 && f.found == f.last);
}

} // namespace

// Walks the chain from the set's first volume and gathers sections by file number across volumes,
// since a file may continue from one volume to the next; marks are changed only after the walk has
// ended. Returns 1 on success, 0 with *err set when a read or an authoritative mark fails.
extern "C" int volume_set_reconcile(int32_t volume_oid, int *err)
{
    *err = 0;
    qdb_rhandle *h = qtar__catalog(err);
    if (!h) return 0;
    unsigned char r[QDB_VOLUME_LEN] = {};
    int len = 0;
    if (!qdb__read_object(h, QDB_VOLUME, volume_oid, r, sizeof r, &len, err)) return 0;
    if (word(r, QDB_VOL_OID) != volume_oid) {
        cvdebugnt("volume record inconsistent for oid %d\n", volume_oid);
        *err = QDB_ERR_NOT_FOUND;
        return 0;
    }
    std::vector<FileSections> files(10);
    std::vector<VolumeFiles> volumes;
    int32_t at = word(r, QDB_VOL_FIRST_VOLUME);
    if (at == 0) at = volume_oid;
    while (at != 0 && int(volumes.size()) < kMaxVolumes) {
        // r now holds this volume's record and must survive the section loop, which reads into its
        // own buffer, because the next volume's oid is taken from r afterwards.
        if (!qdb__read_object(h, QDB_VOLUME, at, r, sizeof r, &len, err)) return 0;
        VolumeFiles v;
        v.oid = at;
        qdb_item_value key{};
        key.words[0] = at;
        int32_t section = 0;
        int flags = 0;
        for (;;) {
            int created = 0;
            if (!qdb__find_object(h, QDB_ARCHIVE, QDB_ITEM_IMAGE_VOLUME, &key, flags, &section,
                                  &created, err)) {
                if (*err != QDB_ERR_NOT_FOUND) return 0;
                *err = 0;
                break;
            }
            flags = QDB_FIND_NEXT;
            unsigned char a[QDB_ARCHIVE_LEN] = {};
            int alen = 0;
            if (!qdb__read_object(h, QDB_ARCHIVE, section, a, sizeof a, &alen, err)) return 0;
            int file = word(a, QDB_ARC_FILE_NUMBER);
            int number = word(a, QDB_ARC_FILE_SECTION);
            if (file <= 0) continue;
            // File 25 with 10 slots grows the vector to max(20, 26) = 26. The reference below is
            // taken after this, as a resize can move the elements.
            if (size_t(file) >= files.size())
                files.resize(std::max(files.size() + 10, size_t(file) + 1));
            FileSections &f = files[size_t(file)];
            f.oids.push_back(section);
            ++f.found;
            if (uint32_t(word(a, QDB_ARC_FLAGS)) & kLastSection) f.last = number;
            v.first = v.first ? std::min(v.first, file) : file;
            v.last = std::max(v.last, file);
        }
        volumes.push_back(v);
        int32_t next = word(r, QDB_VOL_NEXT_VOLUME);
        // A volume naming itself as next ends the chain.
        at = next == at ? 0 : next;
    }
    for (size_t file = 1; file < files.size(); ++file) {
        FileSections &f = files[file];
        if (f.found == 0) continue;
        if (!complete(f)) {
            cvdebugnt("    RDB:  file %d is missing sections\n", int(file));
            continue;
        }
        for (int32_t oid : f.oids) {
            unsigned char a[QDB_ARCHIVE_LEN] = {};
            int alen = 0, e = 0;
            // Errors in this loop go to the local e, so one section that cannot be read or updated
            // does not fail the reconciliation; its mark just stays.
            if (!qdb__read_object(h, QDB_ARCHIVE, oid, a, sizeof a, &alen, &e)) continue;
            uint32_t flags = uint32_t(word(a, QDB_ARC_FLAGS));
            if (!(flags & kIncomplete)) continue;
            qdb_item_value v{};
            v.words[0] = int32_t(flags & ~kIncomplete);
            if (!qdb__update_object(h, QDB_ARCHIVE, oid, QDB_ITEM_FLAGS, &v, 0, &e))
                cverror("can't update backup section record for oid %d - %s\n", oid,
                        er__get_error(e));
        }
    }
    Session &s = session();
    if (s.create || (s.opts && s.opts->count['z'])) {
        int expected = 1;
        for (const VolumeFiles &v : volumes) {
            if (v.first == expected && v.first > 0) {
                bool whole = true;
                // A file number between first and last with no section found is not complete, so a
                // gap keeps the volume from being marked.
                for (int file = v.first; file <= v.last; ++file)
                    whole = whole && size_t(file) < files.size() && complete(files[size_t(file)]);
                if (whole && !volume_mark_authoritative(v.oid, err)) return 0;
            }
            // The next volume has to begin with the file this one ended on: after files 1 to 3,
            // expected is 3. A volume without files leaves expected alone.
            if (v.last > 0) expected = v.last;
        }
    } else {
        cvdebugnt("    RDB:  skipping authoritative volume check\n");
    }
    return *err == 0;
}
