/* What the files of kdmediamgr share: the fields of a catalog volume
 * record (host order, uuids in the catalog's network form), the walk over
 * a location's volumes and small owners of fetched objects. */
#ifndef KD_PROGRAMS_UTILITIES_KDMEDIAMGR_INTERNAL_KDMEDIAMGR_INTERNAL_H
#define KD_PROGRAMS_UTILITIES_KDMEDIAMGR_INTERNAL_KDMEDIAMGR_INTERNAL_H

#ifndef KDMEDIAMGR_BUILDING
#error "private header of kdmediamgr: include programs/utilities/kdmediamgr/kdmediamgr.h instead"
#endif

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/config/configuration.h"
#include "core/messaging/message_output.h"
#include "core/objects/object_store.h"
#include "platform/errors/errors.h"
#include "platform/text/uuid.h"

namespace kd::mmgr
{

using namespace kd::qdb::volume_record;

inline bool is_nil(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) == 0;
}
inline bool same(const uu_uuid &a, const uu_uuid &b)
{
    return uu__compare(&a, &b) == 0;
}
inline std::string uuid_text(const uu_uuid &u)
{
    char s[UU_STRING_SIZE] = "";
    uu__to_string(&u, s);
    return s;
}
// The user part of a job id ("alice" of "alice/12"): the jobs a scan
// makes are submitted in the name of the scan's own user.
inline std::string job_user(const char *job_id)
{
    if (job_id == nullptr) return "";
    const char *slash = std::strchr(job_id, '/');
    return slash != nullptr ? std::string(job_id, static_cast<size_t>(slash - job_id)) : "";
}

struct ObjectFree {
    void operator()(qob_object *o) const { qob__free(o); }
};
using Object = std::unique_ptr<qob_object, ObjectFree>;

inline Object fetch(int type, const uu_uuid &uuid, int *err)
{
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(type, &uuid, &o, err)) return nullptr;
    return Object(o);
}
template <typename T> T *as(const Object &o)
{
    return reinterpret_cast<T *>(o.get());
}
inline std::string name_of(const qob_object *o)
{
    if (o == nullptr) return "?";
    return o->name != nullptr ? o->name : uuid_text(o->uuid);
}

// Calls each(oid) for every volume whose current location is location;
// false from each stops the walk. Returns 1 at the end of the matches
// ("object not found"), else 0 with *err after the message.
template <typename Each>
int each_volume_at(qdb_rhandle *h, const uu_uuid &location, Each each, int *err)
{
    qdb_item_value value{};
    put_uuid(value.bytes, 0, location);
    int32_t oid = 0;
    for (bool first = true;; first = false) {
        if (!qdb__find_object(h, QDB_VOLUME, QDB_ITEM_CURR_LOC, &value, first ? 0 : QDB_FIND_NEXT,
                              &oid, nullptr, err)) {
            if (*err == QDB_ERR_NOT_FOUND) {
                *err = 0;
                return 1;
            }
            cverror("can't locate %s volume record - %s\n", first ? "first" : "next",
                    er__get_error(*err));
            return 0;
        }
        if (!each(oid)) return 1;
    }
}

// Reads volume oid into r (QDB_VOLUME_LEN bytes).
inline int read_volume(qdb_rhandle *h, int32_t oid, unsigned char *r, int *err)
{
    std::memset(r, 0, QDB_VOLUME_LEN);
    int len = 0;
    return qdb__read_object(h, QDB_VOLUME, oid, r, QDB_VOLUME_LEN, &len, err);
}

} // namespace kd::mmgr

#endif
