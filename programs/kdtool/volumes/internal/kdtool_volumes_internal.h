// What the volume, section and piece commands share: the fields of the
// catalog's volume, backup section and piece records (host order, as the
// catalog client reads them), read so that a text filling its field without
// a terminator stays within it, and the catalog connection.
#ifndef KD_PROGRAMS_KDTOOL_VOLUMES_INTERNAL_KDTOOL_VOLUMES_INTERNAL_H
#define KD_PROGRAMS_KDTOOL_VOLUMES_INTERNAL_KDTOOL_VOLUMES_INTERNAL_H

#ifndef KDTOOL_BUILDING
#error "private header of kdtool: include programs/kdtool/volumes/kdtool_volumes.h"
#endif

#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/jobs/job_manager.h"
#include "platform/text/text.h"
#include "platform/text/uuid.h"
#include "programs/kdtool/shell/kdtool_shell.h"
#include "programs/kdtool/volumes/kdtool_volumes.h"

namespace kd::cvt
{

// The volume record's fields beyond the QDB_VOL_* ones, by the names the
// catalog gives them.
namespace volrec = kd::qdb::volume_record;
// Backup section and piece record offsets.
enum : int {
    kArcExpireTime = 12,
    kArcLevel = 38,
    kArcClientSize = 64,
    kArcAlgorithm = 220,
    kArcEncryption = 224,
    kPieceCopy = 517,
    kPieceDbName = 518,
    kPieceContent = 527,
    kPieceHost = 532,
    kPieceImage = 548,
    kPieceFirstSection = 564,
};

inline int32_t word(const unsigned char *r, int at)
{
    int32_t v;
    std::memcpy(&v, r + at, sizeof v);
    return v;
}
inline void set_word(unsigned char *r, int at, int32_t v) { std::memcpy(r + at, &v, sizeof v); }
// A 64-bit figure stored low word first.
inline int64_t word64(const unsigned char *r, int at)
{
    const uint32_t lo = static_cast<uint32_t>(word(r, at));
    const uint32_t hi = static_cast<uint32_t>(word(r, at + 4));
    return static_cast<int64_t>((static_cast<uint64_t>(hi) << 32) | lo);
}
inline int16_t half(const unsigned char *r, int at)
{
    int16_t v;
    std::memcpy(&v, r + at, sizeof v);
    return v;
}
// The text of a field of width bytes, whether or not it is terminated.
inline std::string field(const unsigned char *r, int at, int width)
{
    const char *p = reinterpret_cast<const char *>(r + at);
    return std::string(p, strnlen(p, static_cast<size_t>(width)));
}
// Records keep uuids in network form.
inline uu_uuid uuid_at(const unsigned char *r, int at)
{
    uu_uuid net, u;
    std::memcpy(&net, r + at, sizeof net);
    uu__from_network(&u, &net);
    return u;
}
inline void set_uuid(unsigned char *r, int at, const uu_uuid &u)
{
    uu_uuid net;
    uu__to_network(&u, &net);
    std::memcpy(r + at, &net, sizeof net);
}
inline bool uuid_is(const unsigned char *r, int at, const uu_uuid &u)
{
    const uu_uuid here = uuid_at(r, at);
    return uu__compare(&here, &u) == 0;
}
inline bool nil_at(const unsigned char *r, int at)
{
    static const unsigned char zero[16] = {};
    return std::memcmp(r + at, zero, sizeof zero) == 0;
}

inline int32_t vol_oid(const unsigned char *v) { return word(v, QDB_VOL_OID); }
inline std::string vol_id(const unsigned char *v) { return field(v, QDB_VOL_VOLUME_ID, 32); }
inline std::string vol_tag(const unsigned char *v) { return field(v, QDB_VOL_VOLUME_TAG, 32); }
inline uint32_t vol_flags(const unsigned char *v)
{
    return static_cast<uint32_t>(word(v, QDB_VOL_FLAGS));
}
inline bool vol_content_managed(const unsigned char *v)
{
    return v[volrec::kContentManagedAt] == 'C';
}
// The volume's section group key: its orig volume, or its own oid.
inline int32_t vol_key(const unsigned char *v)
{
    const int32_t orig = word(v, volrec::kOrigVolumeAt);
    return orig != 0 ? orig : vol_oid(v);
}
// A time set and before never.
inline bool time_set(int32_t t) { return t != 0 && t < CVT_TIME_NEVER; }

// Opens a catalog connection for type to the administrative server; null
// after the message.
qdb_rhandle *connect_catalog(int type, const char *message);
// Closes it; false after the message (message null: silently).
bool disconnect_catalog(qdb_rhandle *db, const char *message);
// Reads the record oid of type into buf (size bytes, zero-filled first);
// false with *err.
bool read_record(qdb_rhandle *db, int type, int32_t oid, unsigned char *buf, int size, int *err);
// The name of the object of type with uuid u ("" for nil).
std::string object_name(int type, const uu_uuid &u);
// from plus count units (CVU_UNIT_*) in local time; never for forever or a
// time past what a record holds.
int32_t add_duration(int32_t from, int count, int unit);
// The friendly byte text of kilobytes, without leading blanks.
std::string friendly_kb(int64_t kb);
// The recyclable test of a content-managed volume (false on error).
bool recyclable(const unsigned char *volume);
// The attributes of a section on its volume (content managed, own expire
// time), as the listings show them; short_times for the short time form.
std::string section_attributes(const unsigned char *section, bool content_managed,
                               bool recyclable_volume, bool own_expire, bool short_times);

// A range of numbers of an option.
struct Range {
    int32_t first, last;
};
// What a section listing keeps of a section's volume.
struct SectionVolume {
    std::string id;
    bool known = false, own_expire = false, content_managed = false;
};
} // namespace kd::cvt

// The options of lssection, rmsection, lspiece, rmpiece and rmvol (the
// record the public parsers hand out).
struct cvt_section_options {
    bool long_form = false, short_form = false, noheader = false, incomplete = false;
    bool nq = false, rmdb = false, force = false, sections = false;
    std::vector<kd::cvt::Range> files, oids, voids;
    std::vector<std::string> vids, barcodes, locations, names, dbnames;
    std::vector<uu_uuid> hosts;
    std::vector<uint32_t> dbids;
    std::vector<int> contents;
    // The listing state of one command: the volumes and host names seen,
    // and whether the heading is out.
    std::map<int32_t, kd::cvt::SectionVolume> volume_cache;
    std::map<std::string, std::string> host_names;
    bool header_done = false;
    bool any_selector() const
    {
        return !oids.empty() || !voids.empty() || !vids.empty() || !names.empty() ||
               !dbnames.empty() || !hosts.empty() || !dbids.empty() || !contents.empty();
    }
};

namespace kd::cvt
{

using SectionOptions = ::cvt_section_options;
// The longest range of numbers one option may name.
constexpr int32_t kRangeSpanMax = 100000;
// The three option groups: true parsed, false after the message.
bool parse_section_options(int argc, char **argv, SectionOptions *o);
bool parse_piece_options(int argc, char **argv, bool remove, SectionOptions *o);
bool parse_rmvol_options(int argc, char **argv, SectionOptions *o);
// The numbers of ranges in order, without repeats.
std::vector<int32_t> range_numbers(const std::vector<Range> &ranges);

// Runs body, turning an allocation failure into CVT_ERR_NO_MEMORY after
// the message: no exception leaves an operation.
template <typename Body> int guarded(int *err, Body &&body)
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        *err = CVT_ERR_NO_MEMORY;
        cvt__error(*err, "Error: ");
        return 0;
    }
}

// The context of the per-volume operations for one command: its movement
// jobs and sent ids go with it.
struct VolumeContext {
    cvt_volume_context c{};
    explicit VolumeContext(const cvt_volume_options *o) { c.options = o; }
    VolumeContext(const VolumeContext &) = delete;
    VolumeContext &operator=(const VolumeContext &) = delete;
    ~VolumeContext()
    {
        cvt__free_move_jobs(&c.jobs);
        tx__free_text_list(&c.sent);
    }
};
// Adds v to the job of its current location and destination, or to a new
// one: false after the message.
bool move_volume(cvt_volume_context &c, const uu_uuid &destination, const unsigned char *v);

} // namespace kd::cvt

#endif
