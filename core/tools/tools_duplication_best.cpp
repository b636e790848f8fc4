/* The best copy of a volume to read, for one volume and for every section
 * of a database backup piece, and a volume's duplication policy. */
#include "core/tools/tools_duplication.h"

#include "core/internal/wall_clock.h"
#include "core/media/internal/tools_volume_internal.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "platform/internal/error_return.h"
#include "platform/logs/terminal_output.h"
#include "platform/time/time_calendar.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

using kd::fail;
using namespace kd::qtl;

constexpr int kLevel = 7;
// The image uuid at 548 takes 16 bytes and so ends exactly where the first-section word at 564
// begins. Both are byte offsets into the raw piece record.
constexpr int kPieceFirstSectionAt = 564;
constexpr int kPieceImageUuidAt = 548;

using Record = std::vector<unsigned char>;

bool deleted(const Record &r)
{
    return r[QDB_VOL_STATE] == QDB_VS_DELETED;
}

// The missing mark is a flag bit kept apart from the state byte, so a volume can be missing
// without being deleted and callers have to test both.
bool missing(const Record &r)
{
    return (flags(r.data()) & QDB__MISSING_VF) != 0;
}

// Gives r its full QDB_VOLUME_LEN bytes, zeroed, before the read, so the field offsets used later
// stay inside the buffer however short the stored record is.
int read_volume(qdb_rhandle *h, int32_t oid, Record *r, int *err)
{
    r->assign(QDB_VOLUME_LEN, 0);
    int len = 0;
    if (!qdb__read_object(h, QDB_VOLUME, oid, r->data(), QDB_VOLUME_LEN, &len, err)) return 0;
    // An older, shorter record reads with the newer fields zero.
    if (len < QDB_VOLUME_LEN) std::memset(r->data() + len, 0, size_t(QDB_VOLUME_LEN - len));
    return 1;
}

// A null or empty tag and a zero create time in the key match any record. The volume id is not
// compared here, because find_candidate has already used it to select the records.
bool matches(const Record &r, const qtl_volume_key &key)
{
    if (key.volume_tag != nullptr && key.volume_tag[0] != '\0' &&
        text_at(r.data(), QDB_VOL_VOLUME_TAG) != key.volume_tag)
        return false;
    return key.vs_create_time == 0 || word(r.data(), QDB_VOL_VS_CREATE_TIME) == key.vs_create_time;
}

// The volume the key names: by oid, or the first volume of the volume id
// that the rest of the key matches, live volumes before deleted ones.
int find_candidate(qdb_rhandle *h, const qtl_volume_key &key, Record *r, int *err)
{
    // An oid settles the matter: the rest of the key is ignored, and a deleted record is returned
    // just like a live one.
    if (key.oid != 0) return read_volume(h, key.oid, r, err);
    const qdb_item_value v = text_item(key.volume_id);
    // The second pass, with flags 0, admits deleted volumes. A deleted candidate is still of use
    // to best_volume, which can go from its original-volume field to a live copy.
    for (int flags : {QDB_FIND_SKIP_DELETED, 0}) {
        bool found = false;
        if (!each_volume(
                h, QDB_ITEM_VOLUME_ID, v, flags,
                [&](int32_t oid) {
                    int e = 0;
                    if (!read_volume(h, oid, r, &e)) {
                        tio__printf(kLevel, "Error: can't read oid %d volume record - %s\n",
                                    int(oid), er__get_error(e));
                        return true;
                    }
                    // A match ends the walk, so r then holds the matching record. Without a match
                    // r holds whatever was read last and must not be used.
                    found = matches(*r, key);
                    return !found;
                },
                err))
            return 0;
        if (found) return *err = 0, 1;
    }
    return fail(err, QDB_ERR_NOT_FOUND);
}

// Where a volume stands: its current location when it has one that can be
// fetched.
struct Place {
    // The Place owns the fetched object, so a pointer from loc() is good only while the Place
    // keeps it. has_device() and vault() exclude each other, and both are false when no location
    // is known.
    Object location;
    const qlo_location *loc() const
    {
        return reinterpret_cast<const qlo_location *>(location.get());
    }
    bool known() const { return location != nullptr; }
    bool has_device() const { return known() && !is_nil(loc()->device); }
    bool vault() const { return known() && is_nil(loc()->device); }
    // When a volume here could be back: now plus the recall time.
    int32_t recalled_by(int now) const
    {
        // Needs a known location. Recall periods carry their own unit, so bare counts cannot be
        // compared; turning each period into a point in time makes them comparable.
        int when = now;
        ti__adjust_time(now, TI_ADD, int(loc()->recall_unit), int(loc()->recall_count), &when);
        return when;
    }
};

// The current location of r into *place; a location that is gone and was
// deleted from the store counts as none. copy: the failure is a warning
// of the walk over copies.
int place_of(const Record &r, Place *place, bool copy, int *err)
{
    *err = 0;
    // Cleared first, so that a nil uuid leaves known() false even if the Place was used before.
    place->location.reset();
    uu_uuid at = uuid_at(r.data(), kCurrLocAt);
    if (is_nil(at)) return 1;
    place->location = fetch(QOB_TYPE_LOCATION, at, err);
    if (place->location != nullptr) return 1;
    char name[QOB_TEXT_NAME_SIZE];
    qob__text_name(QOB_TYPE_LOCATION, &at, name);
    // The text name carries the mark of a deleted location. A not-found error without that mark is
    // reported as a failure.
    if (*err == QOB_ERR_UUID_NOT_FOUND && std::strstr(name, "(DELETED)") != nullptr)
        return *err = 0, 1;
    tio__printf(kLevel,
                copy ? "Warning: cannot read location %s - %s\n"
                     : "Error: can't read location %s - %s\n",
                name, er__get_error(*err));
    return 0;
}

// Whether copy, at where, is a better read than best at best_place.
bool better(const Record &best, const Place &best_place, const Place &where, int now)
{
    // A best that cannot be read at all gives way to any copy that can.
    if (deleted(best) || missing(best)) return true;
    // A readable best has no device at this point, since the walk over copies stops once one has,
    // so a copy with a device wins outright.
    if (where.has_device()) return true;
    if (!where.known() || !best_place.known()) return false;
    // The copy must be strictly earlier: a best that could be back in 48 hours loses to a copy
    // that needs 24, but on a tie the one found first stays.
    return where.recalled_by(now) < best_place.recalled_by(now);
}

// Copies are looked at only if the candidate is deleted, missing or in a vault; otherwise the
// candidate itself is the answer. The outputs are written on success alone, and *recall becomes 1
// when the chosen volume stands in a vault.
int best_volume(qdb_rhandle *h, const qtl_volume_key &key, Record *out, int *recall, int *err)
{
    Record candidate;
    if (!find_candidate(h, key, &candidate, err)) return 0;
    Place place;
    if (!deleted(candidate) && !place_of(candidate, &place, false, err)) return 0;
    int32_t original = word(candidate.data(), kOrigVolumeAt);
    if (original == 0) {
        if (deleted(candidate)) return fail(err, QDB_ERR_NOT_FOUND);
        *out = candidate;
        *recall = place.vault() ? 1 : 0;
        return 1;
    }
    Record best = candidate;
    Place best_place = std::move(place);
    if (deleted(best) || missing(best) || best_place.vault()) {
        const int now = kd::wall_now();
        const int32_t own = word(candidate.data(), QDB_VOL_OID);
        // Flags 0 brings deleted copies into this walk too; the callback drops them together with
        // the missing ones.
        if (!each_volume(
                h, QDB_ITEM_ORIG_VOLUME, word_item(original), 0,
                [&](int32_t oid) {
                    if (oid == own) return true;
                    Record copy;
                    int e = 0;
                    if (!read_volume(h, oid, &copy, &e)) {
                        tio__printf(kLevel, "Warning: cannot read oid %d volume record - %s\n",
                                    int(oid), er__get_error(e));
                        return true;
                    }
                    // A deleted copy is no better read than the best.
                    if (missing(copy) || deleted(copy)) return true;
                    Place where;
                    if (!place_of(copy, &where, true, &e)) return true;
                    if (better(best, best_place, where, now)) {
                        // Record and place have to change together, since later comparisons and
                        // the recall answer take best_place to be the place of best.
                        best = std::move(copy);
                        best_place = std::move(where);
                    }
                    // A copy with a device cannot be bettered, so the walk ends there. A copy that
                    // needs a recall lets it run on in search of a quicker one.
                    return !best_place.has_device();
                },
                err))
            return 0;
        *err = 0;
    }
    if (deleted(best) || missing(best)) return fail(err, QDB_ERR_NOT_FOUND);
    *out = std::move(best);
    *recall = best_place.vault() ? 1 : 0;
    return 1;
}

void copy_text(char *to, const std::string &from)
{
    std::snprintf(to, kFieldText, "%.31s", from.c_str());
}

} // namespace

int qtl__find_best_vol(const qtl_volume_key *key, void *volume, int *recall_needed, int *err)
{
    *err = 0;
    if (recall_needed != nullptr) *recall_needed = 0;
    // A tag or create time alone is not enough, because the search walks the volumes of one volume
    // id and uses those two merely to narrow it.
    if (key == nullptr ||
        (key->oid == 0 && (key->volume_id == nullptr || key->volume_id[0] == '\0'))) {
        tio__printf(kLevel, "Error: volume oid or vid must be specified\n");
        return fail(err, QDB_ERR_NOT_FOUND);
    }
    Catalog catalog;
    if (!catalog.open(err)) {
        tio__printf(kLevel, "Error: can't connect to database host - %s\n", er__get_error(*err));
        return 0;
    }
    Record best;
    int recall = 0;
    if (!best_volume(catalog.h, *key, &best, &recall, err)) return 0;
    // The caller's buffer must hold QDB_VOLUME_LEN bytes. It is left untouched on failure.
    if (volume != nullptr) std::memcpy(volume, best.data(), QDB_VOLUME_LEN);
    if (recall_needed != nullptr) *recall_needed = recall;
    return 1;
}

int qtl__explode_piece_best_vol(qdb_rhandle *db, int32_t piece_oid, const void *piece,
                                qdb_piece_section **list, int *first_unusable, int *err)
{
    *err = 0;
    *list = nullptr;
    *first_unusable = 0;
    std::vector<unsigned char> record(QDB_QMTPIECE_LEN, 0);
    if (piece != nullptr) {
        std::memcpy(record.data(), piece, QDB_QMTPIECE_LEN);
    } else {
        int len = 0;
        if (!qdb__read_object(db, QDB_QMTPIECE, piece_oid, record.data(), QDB_QMTPIECE_LEN, &len,
                              err))
            return 0;
        // Unlike a volume record, a short piece record is refused instead of being padded with
        // zeros.
        if (len < QDB_QMTPIECE_LEN) return fail(err, QDB_ERR_DATA_LENGTH);
    }
    int broken = 0;
    if (!qdb__explode_piece(db, word(record.data(), kPieceFirstSectionAt),
                            record.data() + kPieceImageUuidAt, list, &broken, err))
        return 0;
    // Counts the usable sections from the front, which makes *first_unusable a position starting
    // at 1, with 0 for none. If the second of three sections fails, last_usable is 1 and the
    // answer is 2; the call still returns 1, and sections two and three keep their own volumes.
    int last_usable = 0;
    for (qdb_piece_section *s = *list; s != nullptr; s = s->next) {
        qtl_volume_key key{s->volume, nullptr, nullptr, 0};
        Record best(QDB_VOLUME_LEN, 0);
        int recall = 0, e = 0;
        if (!qtl__find_best_vol(&key, best.data(), &recall, &e) ||
            best[QDB_VOL_STATE] != QDB_VS_KNOWN) {
            *first_unusable = last_usable + 1;
            break;
        }
        // The section now names the chosen copy, so a reader of the list goes to that volume and
        // not to the one first recorded.
        s->volume = word(best.data(), QDB_VOL_OID);
        copy_text(s->volume_id, text_at(best.data(), QDB_VOL_VOLUME_ID));
        copy_text(s->volume_tag, text_at(best.data(), QDB_VOL_VOLUME_TAG));
        ++last_usable;
    }
    return 1;
}

// A null or empty family name stores the nil policy, which takes away a policy set before. An
// unknown family fails before the volume is touched.
int qtl__set_duplication_policy(int32_t oid, const char *media_family, int *err)
{
    *err = 0;
    if (oid == 0) return fail(err, QTL_ERR_NULL_VOLUME_OID);
    uu_uuid policy = uu__nil;
    if (media_family != nullptr && media_family[0] != '\0') {
        qob_object *o = nullptr;
        if (!qob__fetch_by_name(QOB_TYPE_FAMILY, media_family, &o, err)) return 0;
        // The policy is copied out by value because the family object is freed on the next line.
        policy = reinterpret_cast<const qmf_family *>(o)->duplication;
        qob__free(o);
    }
    Catalog catalog;
    if (!catalog.open(err)) return 0;
    qdb_item_value v{};
    uu_uuid net;
    // The store holds the uuid in network form, so it is converted before its bytes go into the
    // item value.
    uu__to_network(&policy, &net);
    std::memcpy(v.bytes, &net, sizeof net);
    return qdb__update_object(catalog.h, QDB_VOLUME, oid, QDB_ITEM_DUP_POLICY, &v, 0, err);
}
