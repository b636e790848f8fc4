/* What the tools' duplication, vaulting, finder and report files share:
 * the fields of a catalog volume record in host order (uuids in the
 * network form the catalog keeps), the catalog connection of one call, the
 * event times of a volume and the walk over a search of the catalog. */
#ifndef KD_CORE_MEDIA_TOOLS_VOLUME_INTERNAL_H
#define KD_CORE_MEDIA_TOOLS_VOLUME_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/tools/tools_duplication.h instead"
#endif

#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/objects/object_store.h"
#include "platform/text/uuid.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace kd::qtl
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

// The administrative server's catalog for one call, closed on every path.
struct Catalog {
    qdb_rhandle *h = nullptr;
    Catalog() = default;
    Catalog(const Catalog &) = delete;
    Catalog &operator=(const Catalog &) = delete;
    ~Catalog()
    {
        int ignored = 0;
        if (h != nullptr) qdb__disconnect_db_host(h, &ignored);
    }
    int open(int *err)
    {
        return qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &h, err);
    }
};

// Calls each(oid) for every volume whose item equals value, in the
// catalog's order; each returns 1 to go on, 0 to stop. The end of the
// matches leaves *err QDB_ERR_NOT_FOUND and returns 1; another error of
// the search returns 0.
template <typename Each>
int each_volume(qdb_rhandle *h, int item, const qdb_item_value &value, int flags, Each each,
                int *err)
{
    int32_t oid = 0;
    for (bool first = true;; first = false) {
        if (!qdb__find_object(h, QDB_VOLUME, item, &value, flags | (first ? 0 : QDB_FIND_NEXT),
                              &oid, nullptr, err))
            return *err == QDB_ERR_NOT_FOUND ? 1 : 0;
        if (!each(oid)) return 1;
    }
}

inline qdb_item_value text_item(const char *text)
{
    qdb_item_value v{};
    std::snprintf(v.text, sizeof v.text, "%s", text);
    return v;
}

inline qdb_item_value word_item(int32_t w)
{
    qdb_item_value v{};
    v.words[0] = w;
    return v;
}

// The time of a rotation event (QRP_EVENT_*) of volume r: 1 with *when,
// 0 when the event gives none (then *err holds a failed fetch of the
// volume's media family, or 0).
int rotation_event_time(const unsigned char *r, int event, int32_t *when, int *err);

// Whether the volume's media family (by name) is one whose volumes are never
// appended to; 0 with *err when it cannot be fetched.
int family_no_append(const unsigned char *r, bool *no_append, int *err);

} // namespace kd::qtl

#endif
