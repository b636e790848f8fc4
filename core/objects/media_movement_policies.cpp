/* Media movement bookkeeping: whether a media family's volumes can change
 * rotation policy, and the change applied to them. */
#include "core/objects/media_movement.h"
#include "core/objects/internal/media_movement_internal.h"

#include "core/media/rotation_policy.h"
#include "core/objects/object_store.h"
#include "platform/internal/error_return.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

using kd::fail;
using kd::qmm::is_nil;

// The location of a policy's first rule into *first; *has_rules 0 when it
// has none. Errors: the fetch's.
int first_location(const uu_uuid &policy, bool *has_rules, uu_uuid *first, int *err)
{
    qob_object *o = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_ROTATION, &policy, &o, err)) return 0;
    const qrp_rule *rule = reinterpret_cast<const qrp_policy *>(o)->rules;
    *has_rules = rule != nullptr;
    if (rule != nullptr) *first = rule->location;
    qob__free(o);
    return 1;
}

// Whether the family has a volume that is not deleted.
int has_live_volume(qdb_rhandle *h, const char *family, bool *live, int *err)
{
    qdb_item_value v{};
    std::snprintf(v.text, sizeof v.text, "%s", family);
    int32_t oid = 0;
    *live = qdb__find_object(h, QDB_VOLUME, QDB_ITEM_MEDIA_FAMILY, &v, QDB_FIND_SKIP_DELETED, &oid,
                             nullptr, err) != 0;
    if (!*live && *err == QDB_ERR_NOT_FOUND) *err = 0;
    return *err == 0 ? 1 : 0;
}

int compatible(qdb_rhandle *h, const char *family, const uu_uuid &old_policy,
               const uu_uuid &new_policy, int *err)
{
    *err = 0;
    if (uu__compare(&old_policy, &new_policy) == 0 || is_nil(old_policy) || is_nil(new_policy))
        return 1;
    bool live = false;
    if (!has_live_volume(h, family, &live, err)) return 0;
    if (!live) return 1;
    bool old_rules = false, new_rules = false;
    uu_uuid old_first{}, new_first{};
    if (!first_location(old_policy, &old_rules, &old_first, err) ||
        !first_location(new_policy, &new_rules, &new_first, err))
        return 0;
    if (!old_rules || !new_rules ||
        (!is_nil(new_first) && uu__compare(&new_first, &old_first) != 0))
        return fail(err, QMM_ERR_POLICY_MISMATCH);
    return 1;
}

// The live volumes of the family under the old policy, collected before any
// is changed: the change rewrites the very field the search goes by, so a
// walk that changed as it went could skip a volume or meet it twice.
int volumes_under(qdb_rhandle *h, const char *family, const uu_uuid &policy,
                  std::vector<int32_t> *oids, int *err)
{
    qdb_item_value v{};
    kd::qmm::put_field_uuid(v.bytes, policy);
    std::vector<unsigned char> r(QDB_VOLUME_LEN);
    int32_t oid = 0;
    for (int flags = QDB_FIND_SKIP_DELETED;
         qdb__find_object(h, QDB_VOLUME, QDB_ITEM_ROT_POLICY, &v, flags, &oid, nullptr, err);
         flags = QDB_FIND_SKIP_DELETED | QDB_FIND_NEXT) {
        int len = 0, ignored = 0;
        if (!qdb__read_object(h, QDB_VOLUME, oid, r.data(), static_cast<int>(r.size()), &len,
                              &ignored))
            continue;
        const char *name = reinterpret_cast<const char *>(r.data() + kd::qmm::kMediaFamilyAt);
        if (strnlen(name, kd::qmm::kMediaFamilySize) < kd::qmm::kMediaFamilySize &&
            std::strcmp(name, family) == 0)
            oids->push_back(oid);
    }
    if (*err == QDB_ERR_NOT_FOUND) *err = 0;
    return *err == 0 ? 1 : 0;
}

// Gives a volume still at its origin the new policy and its expected
// location; a volume that moved keeps both.
int change_volume(qdb_rhandle *h, int32_t oid, const uu_uuid &old_policy, const uu_uuid &new_policy,
                  int *err)
{
    using namespace kd::qmm;
    std::vector<unsigned char> r(QDB_VOLUME_LEN);
    int len = 0, ignored = 0;
    if (!qdb__read_object(h, QDB_VOLUME, oid, r.data(), static_cast<int>(r.size()), &len,
                          &ignored) ||
        len < QDB_VOLUME_LEN)
        return 1;
    uu_uuid orig = field_uuid(r.data(), kOrigLocAt), curr = field_uuid(r.data(), kCurrLocAt);
    if (uu__compare(&orig, &curr) != 0) return 1;
    uu_uuid expected = field_uuid(r.data(), kExpdLocAt);
    if (is_nil(new_policy))
        expected = uu__nil;
    else if (is_nil(old_policy))
        expected = curr;
    return write_locations(h, oid, orig, curr, expected, new_policy,
                           field_word(r.data(), kArrivalAt), err);
}

} // namespace

int qmm__compatible_rotation_policies(const char *family, const uu_uuid *old_policy,
                                      const uu_uuid *new_policy, int *err)
{
    *err = 0;
    kd::qmm::Catalog catalog(nullptr);
    if (!catalog.open(err)) return 0;
    compatible(catalog.handle(), family, *old_policy, *new_policy, err);
    return catalog.close(err);
}

int qmm__change_mf_rotation_policy(const char *family, const uu_uuid *old_policy,
                                   const uu_uuid *new_policy, int *err)
{
    *err = 0;
    if (uu__compare(old_policy, new_policy) == 0) return 1;
    kd::qmm::Catalog catalog(nullptr);
    if (!catalog.open(err)) return 0;
    std::vector<int32_t> oids;
    if (compatible(catalog.handle(), family, *old_policy, *new_policy, err) &&
        volumes_under(catalog.handle(), family, *old_policy, &oids, err)) {
        for (int32_t oid : oids) {
            int e = 0;
            if (!change_volume(catalog.handle(), oid, *old_policy, *new_policy, &e)) *err = e;
        }
    }
    return catalog.close(err);
}
