// Mount requirements: what a job asks of a volume, and the test of a
// candidate volume from its catalog record before it is loaded.
#include "core/media/device_manager.h"
#include "core/media/internal/device_manager_internal.h"

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/media_family_objects.h"
#include "core/util/utilities.h"
#include "platform/time/time_calendar.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace
{

using kd::qdv::etext;
using kd::qdv::family_content_managed;
using kd::qdv::trace;

// These are byte positions inside the raw catalog record. The Volume constructor adds them to the
// record pointer, so they must match the layout in which the catalog writes the record.
constexpr int kVolVsExpire = kd::qdb::volume_record::kVsExpireAt;
constexpr int kVolNextVolume = QDB_VOL_NEXT_VOLUME;
constexpr int kVolSticky = kd::qdb::volume_record::kStickyAt;
constexpr int kVolUuid = kd::qdb::volume_record::kVolumeUuidAt;
constexpr int kVolContentMgd = kd::qdb::volume_record::kContentManagedAt;
constexpr int kVolMediaInfo = kd::qdb::volume_record::kMediaInfoAt;
constexpr int kCloseMargin = 600; /* a set closing this soon takes no more */
// Found in the high word of a 64-bit kilobyte count, this value says the count is not known. Both
// full() and size_known() test for it, so a count must not be assembled from its two words before
// that test.
constexpr uint32_t kKbHighUnknown = QDB_KB_UNKNOWN;

// memcpy is used because the offset need not be aligned for a 32-bit load. The bytes are taken in
// the host's order, unlike the uuid, which the constructor converts from network form.
int32_t word_at(const unsigned char *r, int at)
{
    int32_t v = 0;
    std::memcpy(&v, r + at, 4);
    return v;
}

// The length is bounded by the field width, so a field filled to its last byte, with no
// terminating zero, still yields exactly width characters and the read does not run into the next
// field.
std::string text_at(const unsigned char *r, int at, int width)
{
    const char *p = reinterpret_cast<const char *>(r + at);
    return std::string(p, strnlen(p, size_t(width)));
}

// A catalog volume record's fields that the criteria read.
struct Volume {
    int32_t oid;
    std::string id, tag, family;
    int32_t vs_create, vs_expire, vs_close, next;
    int state;
    char sticky, content_managed;
    uu_uuid uuid;
    uint32_t mediainfo;
    uint32_t kb_low, kb_high, size_low, size_high;

    // Everything is copied out of the record, so a Volume does not depend on the buffer
    // afterwards. The record must reach past the furthest offset read here, as no length is passed
    // to check. The 64-bit counts are stored low word first, with the high word four bytes later.
    explicit Volume(const unsigned char *r)
        : oid(word_at(r, QDB_VOL_OID)), id(text_at(r, QDB_VOL_VOLUME_ID, 32)),
          tag(text_at(r, QDB_VOL_VOLUME_TAG, 32)), family(text_at(r, QDB_VOL_MEDIA_FAMILY, 25)),
          vs_create(word_at(r, QDB_VOL_VS_CREATE_TIME)), vs_expire(word_at(r, kVolVsExpire)),
          vs_close(word_at(r, QDB_VOL_VS_CLOSE_TIME)), next(word_at(r, kVolNextVolume)),
          state(r[QDB_VOL_STATE]), sticky(char(r[kVolSticky])),
          content_managed(char(r[kVolContentMgd])), uuid{},
          mediainfo(uint32_t(word_at(r, kVolMediaInfo))),
          kb_low(uint32_t(word_at(r, QDB_VOL_KB_REMAINING))),
          kb_high(uint32_t(word_at(r, QDB_VOL_KB_REMAINING + 4))),
          size_low(uint32_t(word_at(r, QDB_VOL_VOL_SIZE))),
          size_high(uint32_t(word_at(r, QDB_VOL_VOL_SIZE + 4)))
    {
        // The uuid is stored in network form. It is copied to a local first and then converted,
        // because the comparison with uu__nil and the reservation inquiry both work on the host
        // form.
        uu_uuid net;
        std::memcpy(&net, r + kVolUuid, sizeof net);
        uu__from_network(&uuid, &net);
    }

    // "oid 7 (vid VOL001, tag T1, create_time 5, mediainfo 4)"
    std::string describe() const
    {
        std::string d = "oid " + std::to_string(oid);
        // With neither id nor tag the text stops at the oid, so a create time or mediainfo value
        // is left out even when the record has one.
        if (id.empty() && tag.empty()) return d;
        d += " (";
        if (!id.empty()) d += "vid " + id;
        if (!tag.empty()) d += (id.empty() ? "tag " : ", tag ") + tag;
        if (vs_create != 0) d += ", create_time " + std::to_string(vs_create);
        // A 32-bit value takes at most eight hex digits, so 16 bytes hold it with its terminator.
        char mi[16];
        std::snprintf(mi, sizeof mi, "%x", mediainfo);
        return d + ", mediainfo " + mi + ")";
    }
    // Full is a marker, not a count: low word 1 together with an unknown high word. An unknown
    // high word with some other low word does not count as full, nor does a plain count of zero.
    bool full() const { return kb_low == 1 && kb_high == kKbHighUnknown; }
    bool size_known() const { return size_high != kKbHighUnknown; }
    // Meaningful only after size_known() has returned true. The high word is widened before the
    // shift because shifting a 32-bit value by 32 is undefined. High 1 and low 0 give 4294967296.
    int64_t size() const { return int64_t((uint64_t(size_high) << 32) | size_low); }
};

std::string time_text(int32_t t)
{
    time_t tt = t;
    struct tm local {
    };
    // The buffer starts empty, so a time that cannot be converted gives an empty string in the
    // trace instead of indeterminate bytes.
    char buf[64] = "";
    if (localtime_r(&tt, &local) != nullptr) std::strftime(buf, sizeof buf, "%c", &local);
    return buf;
}

// Asks the service daemon who holds the volume. It counts as held when the inquiry succeeds and
// returns at least one holder; a failed inquiry gives false, and its error stays in the local e.
// *err is overwritten either way.
bool reserved(const uu_uuid *uuid, int *err)
{
    qsd_res *holders = nullptr;
    int e = 0;
    // The answer is worked out before the list is freed, since it depends on the holders pointer.
    bool held = qsd__inq_reserved(QSD_RES_VOLUME, uuid, &holders, &e) && holders != nullptr;
    qsd__free_res(&holders);
    *err = held ? QDV_ERR_VOLUME_IN_USE : 0;
    return held;
}

// The step of the writing tests that a volume not yet expired may still
// pass: when every backup section on it is incomplete.
bool only_incomplete(int flags, qdb_rhandle *db, const Volume &v)
{
    // A failed check is traced and answered with false, which makes the callers refuse the
    // overwrite. The error code stays local, so the caller picks the reason that is reported.
    int all = 0, e = 0;
    if (!qdb__check_incomplete_archives(db, v.oid, &all, &e)) {
        trace(flags, "(mmr) check for incomplete archives failed - %s\n", etext(e));
        return false;
    }
    return all != 0;
}

// Step 5 of the criteria: whether a volume of this system may be written.
bool writable(int flags, qdb_rhandle *db, const qdv_mreq_summary &s, const Volume &v,
              const unsigned char *record, const std::string &d, int *err)
{
    // For a volume marked 'C', what it still holds decides, not a date: each path in this branch
    // returns before the expiration is looked at. Without a volume id there is nothing to look up,
    // and the write is allowed.
    if (v.content_managed == 'C') {
        if (v.id.empty()) {
            trace(flags, "(mmr)  db says %s can be overwritten -- minimally labeled volume\n",
                  d.c_str());
            return true;
        }
        int recyclable = 0;
        if (!qdv__volume_recyclable_int(record, &recyclable, err)) {
            trace(flags, "(mmr)  qdv__volume_recyclable check failed - %s\n", etext(*err));
            return false;
        }
        if (recyclable) {
            trace(flags, "(mmr)  db says %s is recyclable -- OK to use\n", d.c_str());
            return true;
        }
        // Pieces still in use bar an overwrite but not an append, which adds to the volume without
        // destroying them.
        if (!s.overwriting) return true;
        trace(flags, "(mmr)  db says %s is not recyclable -- NOT OK to use\n", d.c_str());
        *err = QDV_ERR_ACTIVE_PIECES;
        return false;
    }
    if (v.vs_expire != 0) {
        // An append would pass at the next test anyway, so for it an expired date changes nothing
        // but the trace. For an overwrite this is the test that lets it through.
        if (kd::qdv::time_expired(v.vs_expire, int32_t(time(nullptr)))) {
            trace(flags, "(mmr)  db says %s expired on %s -- OK to use\n", d.c_str(),
                  time_text(v.vs_expire).c_str());
            return true;
        }
        if (!s.overwriting) return true;
        if (only_incomplete(flags, db, v)) {
            trace(flags,
                  "(mmr)  db says %s contains only incomplete backup sections -- OK to use\n",
                  d.c_str());
            return true;
        }
        trace(flags, "(mmr)  db says %s doesn't expire 'til %s -- NOT OK to use\n", d.c_str(),
              time_text(v.vs_expire).c_str());
        *err = QDV_ERR_NOT_EXPIRED;
        return false;
    }
    if (!s.overwriting) return true;
    // No expiration date and a volume id: without a date the volume can't expire, so an overwrite
    // passes only if all its backup sections are incomplete. On refusal, the error code depends on
    // whether the caller set QDV_CRIT_LM.
    if (!v.id.empty()) {
        if (only_incomplete(flags, db, v)) return true;
        trace(flags, "(mmr)  %s has no expiration date; can't overwrite\n", d.c_str());
        *err = (flags & QDV_CRIT_LM) ? QDV_ERR_NO_EXPIRATION : QDV_ERR_NOT_EXPIRED;
        return false;
    }
    trace(flags, "(mmr)  overwrite of minimally labeled volume %s ok\n", d.c_str());
    return true;
}

// One option against the record (step 7); err set on a failure that ends
// the whole test (the hardware test).
bool option_passes(int flags, int hw_mask, const qdv_mount_vopt &o, const Volume &v,
                   const std::string &d, int *err)
{
    // qdv__volume_criteria has already settled the case where both sides have an id. An id named
    // in the option therefore gets this far only when the volume has none, and the comparison
    // fails.
    if (o.volume_id[0] != '\0' && v.id != o.volume_id) {
        trace(flags, "(mmr)  vid %s != %s\n", o.volume_id, v.id.c_str());
        return false;
    }
    if (o.vs_create_time != 0 && o.vs_create_time != v.vs_create) {
        trace(flags, "(mmr)  create_time mismatch, vopt %d, vol %d\n", int(o.vs_create_time),
              int(v.vs_create));
        return false;
    }
    // The family, retention, size and encryption conditions below concern writing, so a read is
    // satisfied by the id and create time alone.
    if (o.vtype == QDV_VT_READ) return true;
    // The family test has three cases. When both sides name one, the names and the retention modes
    // must agree. When only the option does, the volume's state decides. When only the volume
    // does, the option fails.
    if (o.media_family[0] != '\0' && !v.family.empty()) {
        if (v.family != o.media_family) {
            trace(flags, "(mmr)  family %s != %s\n", o.media_family, v.family.c_str());
            return false;
        }
        bool managed = false;
        int e = 0;
        // The lookup error is kept in e, not in *err. The option then merely fails, and the caller
        // reports the general criteria error.
        if (!family_content_managed(o.media_family, &managed, &e)) {
            if (flags & QDV_CRIT_LM)
                trace(flags, "(mmr) trouble with media family %s - %s\n", o.media_family, etext(e));
            else
                trace(flags, "trouble with media family %s - %s\n", o.media_family, etext(e));
            return false;
        }
        if (managed != (v.content_managed == 'C')) {
            trace(flags,
                  (flags & QDV_CRIT_LM) ? "(mmr)  retention mode does not match %s \n"
                                        : "(mmr)  retension mode does not match - %s \n",
                  o.media_family);
            return false;
        }
    } else if (o.media_family[0] != '\0') {
        // A volume without a family can still take one, but only while it is inventoried or
        // scratch.
        if (v.state != QDB_VS_INVENTORIED && v.state != QDB_VS_SCRATCH) {
            trace(flags, "(mmr)  family %s != (null)\n", o.media_family);
            return false;
        }
    } else if (!v.family.empty()) {
        trace(flags, "(mmr)  family (null) != %s\n", v.family.c_str());
        return false;
    }
    if (o.retention_unit != CVU_UNIT_DISABLED) {
        if (v.vs_expire == 0) {
            trace(flags, "(mmr)  caller requires volume retention, this volume has none\n");
            return false;
        }
        int required = 0;
        // Retention is counted from now. If two weeks are asked for on 1 March, a volume expiring
        // on 15 March at the same hour passes and one expiring on 14 March fails.
        ti__adjust_time(int(time(nullptr)), TI_ADD, o.retention_unit, o.retention_count, &required);
        // The special values come before the comparison because they are not points in time to be
        // ordered. A volume that never expires satisfies any request, and a required time of none
        // is satisfied by any volume that got this far.
        bool enough = kd::qdv::time_is_never(v.vs_expire) || kd::qdv::time_is_none(required) ||
                      (!kd::qdv::time_is_none(v.vs_expire) && v.vs_expire >= required);
        if (!enough) {
            trace(flags, "(mmr)  caller requires volume to be preserved 'til %s,\n",
                  time_text(required).c_str());
            trace(flags, "(mmr)  %s expires earlier, at %s\n", d.c_str(),
                  time_text(v.vs_expire).c_str());
            return false;
        }
    }
    if (o.size_kb > 0) {
        // An unknown size can't be shown to be large enough, so it fails the option.
        if (!v.size_known()) {
            if (flags & QDV_CRIT_LM)
                trace(
                    flags,
                    "(mmr)  caller requires volume size greater than %llu, this volume has none\n",
                    static_cast<unsigned long long>(o.size_kb));
            else
                trace(
                    flags,
                    "(mmr)  caller requires volume size greater than %lld, this volume has none\n",
                    static_cast<long long>(o.size_kb));
            return false;
        }
        // Equal sizes pass: a request for 500 accepts a volume of 500 and refuses one of 499.
        if (v.size() < o.size_kb) {
            if (flags & QDV_CRIT_LM)
                trace(flags, "(mmr) size %llu of volume %s is less than the requested size %llu\n",
                      static_cast<unsigned long long>(v.size()), d.c_str(),
                      static_cast<unsigned long long>(o.size_kb));
            else
                trace(flags, "(mmr) size %lld of volume %s is less than the requested size %lld\n",
                      static_cast<long long>(v.size()), d.c_str(),
                      static_cast<long long>(o.size_kb));
            return false;
        }
    }
    // A mediainfo of 0 skips the test, so a volume without that data is not refused here. This is
    // the one failure in the function that sets *err, which makes the caller stop and report this
    // code in place of the general one.
    if ((hw_mask & QDV_HW_TEST) && v.mediainfo != 0 && (o.media_attr & QDV_MATTR_HW_ENCRYPTABLE) &&
        (v.mediainfo & QDV_MMT_ENCRYPTABLE) == 0) {
        trace(flags,
              "(mmr)  user requested hw encryptable tape, this vol does not support hw encryption "
              "- attribute = 0%x\n",
              v.mediainfo);
        *err = QDV_ERR_NOT_HW_ENCRYPTABLE;
        return false;
    }
    return true;
}

} // namespace

// Accepts a request with exactly one option and condenses it into flags. Callers rely on a
// successful return before they index options[0]. The summary is cleared first, so after a failure
// it holds zeros, not leftovers.
int qdv__scan_mreq(const qdv_mount_req *req, qdv_mreq_summary *summary, int *err)
{
    *err = 0;
    std::memset(summary, 0, sizeof *summary);
    if (req == nullptr || req->option_count != 1 || req->options == nullptr) {
        *err = QDV_ERR_BAD_USAGE;
        return 0;
    }
    const qdv_mount_vopt &o = req->options[0];
    // The range test depends on QDV_VT_READ being the lowest access type and QDV_VT_APPEND the
    // highest.
    if (o.vtype < QDV_VT_READ || o.vtype > QDV_VT_APPEND) {
        *err = QDV_ERR_BAD_VTYPE;
        return 0;
    }
    summary->vs_create_time = o.vs_create_time;
    summary->size_kb = o.size_kb;
    summary->scratch_pool_id = o.scratch_pool_id;
    summary->writing = o.vtype != QDV_VT_READ;
    summary->overwriting = o.vtype == QDV_VT_OVERWRITE;
    // An encryption attribute on a read request is ignored, so later tests need not check the
    // access type again.
    summary->hw_encryption = summary->writing && (o.media_attr & QDV_MATTR_HW_ENCRYPTABLE) != 0;
    summary->no_volume_id = o.volume_id[0] == '\0';
    return 1;
}

// Returns 1 if the volume fits, or 0 with the reason in *err. The steps run from reservation
// through explicit id, sticky family, overwrite rules and append limits to the option itself, and
// the first refusal decides the code. The record pointer is read without a null test.
int qdv__volume_criteria(int flags, int hw_mask, qdb_rhandle *db, const qdv_mount_req *req,
                         const void *volume, int *err)
{
    *err = 0;
    qdv_mreq_summary s;
    if (!qdv__scan_mreq(req, &s, err)) {
        trace(flags,
              (flags & QDV_CRIT_LM) ? "(mmr)  lm_scan_mreq failed - %s\n"
                                    : "(mmr)  scan_mreq failed - %s\n",
              etext(*err));
        return 0;
    }
    const auto *record = static_cast<const unsigned char *>(volume);
    const Volume v(record);
    const std::string d = v.describe();
    const qdv_mount_vopt &o = req->options[0];

    // This comes first because a match on an explicit id returns at once and would otherwise skip
    // it. A nil uuid identifies no volume, so there is nothing to ask about.
    if (s.writing && uu__compare(&v.uuid, &uu__nil) != 0 && reserved(&v.uuid, err)) {
        char u[UU_STRING_SIZE];
        uu__to_string(&v.uuid, u);
        trace(flags, "(mmr)  volume \"%s\", uuid %s, is reserved -- NOT OK to use\n", v.id.c_str(),
              u);
        return 0;
    }
    // Naming the volume settles the matter: a match returns here without the family, expiration,
    // close time and free space tests below. If the volume has no id, the request goes on through
    // those tests.
    if (o.volume_id[0] != '\0' && !v.id.empty()) {
        if (v.id != o.volume_id) {
            trace(flags, "(mmr)  vid %s != %s\n", o.volume_id, v.id.c_str());
            *err = QDV_ERR_CRITERIA;
            return 0;
        }
        if (o.vs_create_time != 0 && o.vs_create_time != v.vs_create) {
            trace(flags, "(mmr)  create_time mismatch, vopt %d, vol %d\n", int(o.vs_create_time),
                  int(v.vs_create));
            *err = QDV_ERR_CRITERIA;
            return 0;
        }
        std::string also =
            o.vs_create_time != 0 ? " and create time " + std::to_string(o.vs_create_time) : "";
        trace(flags, "(mmr)  explicit vid %s%s matches\n", o.volume_id, also.c_str());
        return 1;
    }
    // A sticky family binds the volume to that family, so a write must name the same one. An
    // option with an empty family name is refused too, since the two strings differ.
    if (s.writing && v.sticky == 'S' && !v.family.empty()) {
        if (v.family != o.media_family) {
            if (flags & QDV_CRIT_LM) {
                trace(flags, "(mmr)  %s has sticky media family %s\n", d.c_str(), v.family.c_str());
                trace(flags, "       that matches no vopt; disallow write.\n");
            } else {
                trace(flags, "(mmr)  %s has sticky media family %s that doesn't match\n", d.c_str(),
                      v.family.c_str());
            }
            *err = QDV_ERR_FAMILY_MISMATCH;
            return 0;
        }
        trace(flags, "(mmr)  %s has sticky media family %s that matches\n", d.c_str(),
              v.family.c_str());
    }
    if (s.writing && !writable(flags, db, s, v, record, d, err)) return 0;
    if (s.writing && !s.overwriting) {
        // The sum is made in 64 bits so that the margin can't overflow a 32-bit time. With a close
        // time of 10000, a request at 9400 is refused and one at 9399 still passes.
        if (v.vs_close != 0 && int64_t(time(nullptr)) + kCloseMargin >= v.vs_close) {
            trace(flags, "(mmr)  volset containing %s is closed\n", d.c_str());
            *err = QDV_ERR_SET_CLOSED;
            return 0;
        }
        // A volume with a successor is not the end of its set, and an append has to continue at
        // the end. A separate error code tells this case from a plain mismatch.
        if (v.next != 0) {
            trace(flags, "(mmr)  need next volume after %s for append; its oid %d\n", d.c_str(),
                  int(v.next));
            *err = QDV_ERR_NEED_NEXT_VOL;
            return 0;
        }
        if (v.full()) {
            trace(flags, "(mmr)  %s is full; need next for append\n", d.c_str());
            *err = QDV_ERR_VOLUME_FULL;
            return 0;
        }
    }
    for (int i = 0; i < req->option_count; ++i) {
        if (option_passes(flags, hw_mask, req->options[i], v, d, err)) {
            trace(flags, "(mmr)  %s passes criteria\n", d.c_str());
            return 1;
        }
        // A code set by the option test outranks the general one. The other option failures leave
        // *err at zero and end in QDV_ERR_CRITERIA below.
        if (*err != 0) return 0;
    }
    trace(flags, "(mmr)  %s fails mount criteria\n", d.c_str());
    *err = QDV_ERR_CRITERIA;
    return 0;
}

// A family whose retain_unit is disabled has no retention period, and that is what marks it as
// content managed. On a failed fetch *managed is left as it was, so callers must check the result
// before using it.
bool kd::qdv::family_content_managed(const char *name, bool *managed, int *err)
{
    qob_object *object = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_FAMILY, name, &object, err)) return false;
    *managed = reinterpret_cast<const qmf_family *>(object)->retain_unit == CVU_UNIT_DISABLED;
    // The fetched object is the caller's to free, and the field has to be read before that.
    qob__free(object);
    return true;
}
