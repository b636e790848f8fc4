// What the parts of the media movement module share: the catalog
// connection an operation borrows or makes, a device's location, and the
// uuids of volume records, which the catalog keeps in network form.
#ifndef KD_CORE_MEDIA_MOVEMENT_INTERNAL_H
#define KD_CORE_MEDIA_MOVEMENT_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/objects/media_movement.h instead"
#endif

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/objects/device_objects.h"
#include "platform/text/uuid.h"

#include <cstdint>
#include <cstring>

namespace kd::qmm
{

// The volume record fields the module reads and writes.
using qdb::volume_record::kArrivalAt;
using qdb::volume_record::kCurrLocAt;
using qdb::volume_record::kExpdLocAt;
using qdb::volume_record::kIntransitSinceAt;
using qdb::volume_record::kNextLocAt;
using qdb::volume_record::kOrigLocAt;
using qdb::volume_record::kRotPolicyAt;
constexpr int kMediaFamilyAt = QDB_VOL_MEDIA_FAMILY;
constexpr int kMediaFamilySize = 32;
constexpr int kUuidBytes = 16;

// The administrative server's catalog for one operation: the caller's
// connection, or one made here and closed on every path.
class Catalog
{
  public:
    explicit Catalog(qdb_rhandle *given) : handle_(given) {}
    Catalog(const Catalog &) = delete;
    Catalog &operator=(const Catalog &) = delete;
    ~Catalog()
    {
        int ignored = 0;
        if (owned_) qdb__disconnect_db_host(handle_, &ignored);
    }
    int open(int *err);
    // Closes a connection made here; its error when the operation itself
    // went well.
    int close(int *err);
    qdb_rhandle *handle() const { return handle_; }

  private:
    qdb_rhandle *handle_;
    bool owned_ = false;
};

// The location of a device: its library's when it names one (fetched by
// uuid), else its own. Errors: the fetch's.
int device_location(const qde_device *device, uu_uuid *location, int *err);

inline bool is_nil(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) == 0;
}

// A volume record's uuid field (network form) in host form, and back.
inline uu_uuid field_uuid(const unsigned char *record, int at)
{
    uu_uuid net, host;
    std::memcpy(&net, record + at, sizeof net);
    uu__from_network(&host, &net);
    return host;
}

inline void put_field_uuid(unsigned char *to, const uu_uuid &host)
{
    uu_uuid net;
    uu__to_network(&host, &net);
    std::memcpy(to, &net, sizeof net);
}

inline int32_t field_word(const unsigned char *record, int at)
{
    int32_t v;
    std::memcpy(&v, record + at, sizeof v);
    return v;
}

inline void put_field_word(unsigned char *record, int at, int32_t v)
{
    std::memcpy(record + at, &v, sizeof v);
}

// Writes item 43 of the volume: the four location uuids (host form) and
// the arrival time. Errors: the catalog's.
int write_locations(qdb_rhandle *h, int32_t oid, const uu_uuid &orig, const uu_uuid &curr,
                    const uu_uuid &expd, const uu_uuid &policy, int32_t arrival, int *err);

} // namespace kd::qmm

#endif
