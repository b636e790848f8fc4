// What a move records of a volume in the catalog: in transit to its next
// place, or arrived there.
#include "programs/utilities/kdmediamgr/kdmediamgr.h"

#include <ctime>
#include <string>

#include "core/messaging/message_output.h"
#include "programs/utilities/kdmediamgr/internal/kdmediamgr_internal.h"

using namespace kd::mmgr;

namespace
{

// Replaces the whole flags word, so f has to start from the flags just read or other bits are
// lost. A failure is reported here, and callers just return 0.
int update_flags(qdb_rhandle *db, int32_t oid, uint32_t f, const std::string &vid, int *err)
{
    qdb_item_value v{};
    v.words[0] = static_cast<int32_t>(f);
    if (qdb__update_object(db, QDB_VOLUME, oid, QDB_ITEM_FLAGS, &v, 0, err)) return 1;
    cverror("can't update flags for volume %s - %s\n", vid.c_str(), er__get_error(*err));
    return 0;
}

// The item is written as one block, so origin and rotation policy are copied back from r unchanged
// beside the new current and expected locations. Word 16 starts at byte 64, right behind the four
// 16-byte uuids. Failures are left for the caller to report.
int update_locations(qdb_rhandle *db, int32_t oid, const unsigned char *r, const uu_uuid &curr,
                     const uu_uuid &expd, int *err)
{
    qdb_item_value v{};
    put_uuid(v.bytes, 0, uuid_at(r, kOrigLocAt));
    put_uuid(v.bytes, 16, curr);
    put_uuid(v.bytes, 32, expd);
    put_uuid(v.bytes, 48, uuid_at(r, kRotPolicyAt));
    v.words[16] = static_cast<int32_t>(std::time(nullptr));
    return qdb__update_object(db, QDB_VOLUME, oid, QDB_ITEM_LOCATIONS, &v, 0, err);
}

} // namespace

extern "C" int mmgr__record_moved(qdb_rhandle *db, int32_t oid, const uu_uuid *dest, int *err)
{
    *err = 0;
    unsigned char r[QDB_VOLUME_LEN];
    if (!read_volume(db, oid, r, err)) {
        cverror("can't read volume oid %d record - %s\n", oid, er__get_error(*err));
        return 0;
    }
    const std::string vid = text_at(r, QDB_VOL_VOLUME_ID);
    uint32_t f = flags(r);
    // A release keeps the expected location from the record instead of taking dest. One flag is
    // cleared per move: with both set, QDB__RELEASE_VF goes and QDB__SYSRELEASE_VF stays.
    if (f & (QDB__RELEASE_VF | QDB__SYSRELEASE_VF)) {
        f &= (f & QDB__RELEASE_VF) ? ~static_cast<uint32_t>(QDB__RELEASE_VF)
                                   : ~static_cast<uint32_t>(QDB__SYSRELEASE_VF);
        if (!update_flags(db, oid, f, vid, err)) return 0;
        if (!update_locations(db, oid, r, *dest, uuid_at(r, kExpdLocAt), err)) {
            cverror("can't update released volume %s - %s\n", vid.c_str(), er__get_error(*err));
            return 0;
        }
        return 1;
    }
    f &= ~static_cast<uint32_t>(QDB__STRANDED_VF | QDB__RELOC_VF);
    // r still holds the state before the move, so this asks whether the volume is now leaving its
    // origin.
    if (same(uuid_at(r, kCurrLocAt), uuid_at(r, kOrigLocAt))) f |= QDB__VAULTDONE_VF;
    if (!update_flags(db, oid, f, vid, err)) return 0;
    if (!update_locations(db, oid, r, *dest, *dest, err)) {
        cverror("can't update volume %s - %s\n", vid.c_str(), er__get_error(*err));
        return 0;
    }
    return 1;
}

// Edits the caller's full-length record in place and writes it whole, so r holds the new values
// even when the write fails.
extern "C" int mmgr__mark_in_transit(qdb_rhandle *db, unsigned char *r, const uu_uuid *dest,
                                     int *err)
{
    *err = 0;
    uint32_t f = flags(r) | QDB__INTRANSIT_VF;
    put_word(r, kIntransitSinceAt, static_cast<int32_t>(std::time(nullptr)));
    // A recall only advances from its init flag to the running one. An ordinary move also takes
    // dest as its expected location.
    if (f & QDB__RECALLINIT_VF) {
        f = (f & ~static_cast<uint32_t>(QDB__RECALLINIT_VF)) | QDB__RECALL_VF;
    } else if (f & QDB__SYSRECALLINIT_VF) {
        f = (f & ~static_cast<uint32_t>(QDB__SYSRECALLINIT_VF)) | QDB__SYSRECALL_VF;
    } else {
        f &= ~static_cast<uint32_t>(QDB__STRANDED_VF | QDB__RELOC_VF);
        put_uuid(r, kExpdLocAt, *dest);
    }
    put_word(r, QDB_VOL_FLAGS, static_cast<int32_t>(f));
    put_uuid(r, kNextLocAt, *dest);
    return qdb__write_object(db, QDB_VOLUME, r, QDB_VOLUME_LEN, err);
}
