// The catalog's volume record as the modules above the catalog read it:
// the offsets of its fields in host order besides the QDB_VOL_* ones, and
// the accessors of its words, uuids (kept in network form) and texts.
// Header only.
#ifndef KD_CORE_CATALOG_VOLUME_RECORD_H
#define KD_CORE_CATALOG_VOLUME_RECORD_H

#include <cstdint>
#include <cstring>
#include <string>

#include "core/catalog/catalog_database.h"
#include "platform/text/uuid.h"

namespace kd::qdb::volume_record
{

inline constexpr int kOwnerAt = 68; /* text: the volume set's owner */
inline constexpr int kVsExpireAt = 104;
inline constexpr int kPrevVolumeAt = 112; /* oid of the set's previous volume, 0: none */
inline constexpr int kPartitionsAt = 132; /* byte */
inline constexpr int kLabelHostAt = 140;  /* text: the host that labelled the volume */
inline constexpr int kStickyAt = 175; /* byte: the volume keeps its media family */
inline constexpr int kIntroAt = 212;
inline constexpr int kVolumeUuidAt = 240;
inline constexpr int kContentManagedAt = 256;
inline constexpr int kOrigLocAt = 264;
inline constexpr int kCurrLocAt = 280;
inline constexpr int kExpdLocAt = 296;
inline constexpr int kRotPolicyAt = 312;
inline constexpr int kArrivalAt = 328;
inline constexpr int kLastWriteAt = 332;
inline constexpr int kOrigVolumeAt = 336;
inline constexpr int kDupPolicyAt = 344;
inline constexpr int kMediaInfoAt = 360;
inline constexpr int kMissingSinceAt = 364;
inline constexpr int kContentDeletedAt = 368;
inline constexpr int kIntransitSinceAt = 372;
inline constexpr int kNextLocAt = 376;
inline constexpr int kFieldText = 32;

inline int32_t word(const unsigned char *r, int at)
{
    int32_t v;
    std::memcpy(&v, r + at, 4);
    return v;
}

inline void put_word(unsigned char *r, int at, int32_t v)
{
    std::memcpy(r + at, &v, 4);
}

inline uint32_t flags(const unsigned char *r)
{
    return static_cast<uint32_t>(word(r, QDB_VOL_FLAGS));
}

inline uu_uuid uuid_at(const unsigned char *r, int at)
{
    uu_uuid net, host;
    std::memcpy(&net, r + at, sizeof net);
    uu__from_network(&host, &net);
    return host;
}

inline void put_uuid(unsigned char *r, int at, const uu_uuid &host)
{
    uu_uuid net;
    uu__to_network(&host, &net);
    std::memcpy(r + at, &net, sizeof net);
}

// A text field: its bytes up to the NUL, never past the field.
inline std::string text_at(const unsigned char *r, int at, int width = kFieldText)
{
    const char *s = reinterpret_cast<const char *>(r + at);
    return std::string(s, strnlen(s, static_cast<size_t>(width)));
}

// "kb remaining" of 64 bits: low word 1 and high word QDB_KB_UNKNOWN is
// full, low word 0 unknown.
inline bool full(const unsigned char *r)
{
    return word(r, QDB_VOL_KB_REMAINING) == 1 &&
           static_cast<uint32_t>(word(r, QDB_VOL_KB_REMAINING + 4)) == QDB_KB_UNKNOWN;
}

inline bool kb_unknown(const unsigned char *r)
{
    return static_cast<uint32_t>(word(r, QDB_VOL_KB_REMAINING + 4)) == QDB_KB_UNKNOWN;
}

inline uint64_t u64_at(const unsigned char *r, int at)
{
    uint32_t lo = static_cast<uint32_t>(word(r, at)), hi = static_cast<uint32_t>(word(r, at + 4));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

// The name a volume is known by to a library: its tag, else its id; *kind
// says which (7 tag, 6 id).
inline std::string volume_name(const unsigned char *r, int *kind)
{
    std::string tag = text_at(r, QDB_VOL_VOLUME_TAG);
    *kind = tag.empty() ? 6 : 7;
    return tag.empty() ? text_at(r, QDB_VOL_VOLUME_ID) : tag;
}

} // namespace kd::qdb::volume_record

#endif
