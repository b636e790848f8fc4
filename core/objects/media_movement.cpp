/* Media movement bookkeeping: the module's init and term, a volume's
 * origin, its current location and its arrivals. */
#include "core/objects/media_movement.h"
#include "core/objects/internal/media_movement_internal.h"

#include "core/config/configuration.h"
#include "core/media/rotation_policy.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "core/util/utilities.h"
#include "platform/internal/error_return.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/time/time_calendar.h"

#include <ctime>
#include <memory>
#include <vector>

namespace
{

// Records in the catalog where a volume is, judged by the device that handles it. The operations
// that change a volume share one path: resolve the device's location, open a Catalog, change the
// record, and return what Catalog::close makes of *err. Catalog write results are therefore not
// tested where they are made; a failure stays in *err and close turns it into 0. Object fetches
// and policy checks come before the catalog is opened, so a refusal there has no connection to
// undo.
const er_table_row qmm_error_table[] = {QMM_ERRORS(ER_TABLE_ROW){0, nullptr}};

struct QmmState {
};
using QmmModule = kd::Module<QmmState, TLS_CONSUMER_QMM, QMM_VERSION>;

using kd::fail;
using kd::qmm::is_nil;

using ObjectPtr = std::unique_ptr<qob_object, void (*)(qob_object *)>;

int32_t now()
{
    // The arrival field is a 32-bit word, so the seconds since the epoch are narrowed to that
    // width here.
    return static_cast<int32_t>(std::time(nullptr));
}

// The rotation policy of the named media family (nil when it has none).
int family_policy(const char *family, uu_uuid *policy, int *err)
{
    qob_object *o = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_FAMILY, family, &o, err)) return 0;
    *policy = reinterpret_cast<const qmf_family *>(o)->rotation;
    // The uuid was copied out by value, so the object can go. After a failed fetch *policy keeps
    // what the caller put there.
    qob__free(o);
    return 1;
}

} // namespace

int kd::qmm::Catalog::open(int *err)
{
    *err = 0;
    // A handle that is already set is used as it is and owned_ is not touched, which is how close
    // later tells a caller's connection from one made here.
    if (handle_ != nullptr) return 1;
    if (!qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &handle_, err)) return 0;
    owned_ = true;
    return 1;
}

int kd::qmm::Catalog::close(int *err)
{
    if (!owned_) return *err == 0 ? 1 : 0;
    owned_ = false;
    int e = 0;
    qdb__disconnect_db_host(handle_, &e);
    handle_ = nullptr;
    // The disconnect reports into its own variable, so an error from the work done on the
    // connection is kept in preference to one from closing it.
    if (*err == 0) *err = e;
    return *err == 0 ? 1 : 0;
}

int kd::qmm::device_location(const qde_device *device, uu_uuid *location, int *err)
{
    *err = 0;
    if (is_nil(device->library)) {
        *location = device->location;
        return 1;
    }
    // Only one step is followed: the library's own library field is not looked at.
    qob_object *library = nullptr;
    if (!qob__fetch_by_uuid(QOB_TYPE_DEVICE, &device->library, &library, err)) return 0;
    *location = reinterpret_cast<const qde_device *>(library)->location;
    qob__free(library);
    return 1;
}

int kd::qmm::write_locations(qdb_rhandle *h, int32_t oid, const uu_uuid &orig, const uu_uuid &curr,
                             const uu_uuid &expd, const uu_uuid &policy, int32_t arrival, int *err)
{
    qdb_item_value v{};
    put_field_uuid(v.bytes, orig);
    put_field_uuid(v.bytes + kUuidBytes, curr);
    put_field_uuid(v.bytes + 2 * kUuidBytes, expd);
    put_field_uuid(v.bytes + 3 * kUuidBytes, policy);
    // The item is four uuids end to end, then the arrival word. With 16-byte uuids the policy
    // starts at byte 48 and the arrival at byte 64, which is words[16].
    v.words[4 * kUuidBytes / 4] = arrival;
    return qdb__update_object(h, QDB_VOLUME, oid, QDB_ITEM_LOCATIONS, &v, 0, err);
}

int qmm__init(void)
{
    return QmmModule::init([](QmmState &) {
        mm__init();
        er__init();
        ti__init();
        tx__init();
        uu__init();
        qob__init();
        qor__init();
        cvcf__init();
        qlo__init();
        qrp__init();
        qdb__init();
        qmf__init();
        cvu__init();
        er__register("qmm", "KD configuration object manager", qmm_error_table);
    });
}

void qmm__term(void)
{
    QmmModule::term([](QmmState &) {
        // Exact reverse of the init order, so each module is termed before the ones inited ahead
        // of it.
        cvu__term();
        qmf__term();
        qdb__term();
        qrp__term();
        qlo__term();
        cvcf__term();
        qor__term();
        qob__term();
        uu__term();
        tx__term();
        ti__term();
        er__term();
        mm__term();
    });
}

int qmm__set_origin_location(int32_t oid, const qde_device *device, const char *family, int *err)
{
    *err = 0;
    if (oid == 0) return fail(err, QMM_ERR_NULL_OID);
    uu_uuid here{}, policy{}, expected{};
    if (!kd::qmm::device_location(device, &here, err)) return 0;
    if (family != nullptr && !family_policy(family, &policy, err)) return 0;
    // A null family and a family without a policy both leave policy nil; the check is then skipped
    // and expected stays nil.
    if (!is_nil(policy)) {
        qob_object *o = nullptr;
        if (!qob__fetch_by_uuid(QOB_TYPE_ROTATION, &policy, &o, err)) return 0;
        // Frees the object on the mismatch return too. The rule pointer below is read from it and
        // is used only while this owner lives.
        ObjectPtr rotation(o, qob__free);
        const qrp_rule *first = reinterpret_cast<const qrp_policy *>(o)->rules;
        // A nil location in the first rule accepts any origin. With a first rule at A, a drive at
        // A passes and a drive at B is refused.
        if (first == nullptr ||
            (!is_nil(first->location) && uu__compare(&first->location, &here) != 0))
            return fail(err, QMM_ERR_POLICY_MISMATCH);
        expected = here;
    }
    kd::qmm::Catalog catalog(nullptr);
    if (!catalog.open(err)) return 0;
    // Origin and current start out equal; the policy change in media_movement_policies.cpp takes
    // that equality as the sign that a volume has not moved.
    kd::qmm::write_locations(catalog.handle(), oid, here, here, expected, policy, now(), err);
    return catalog.close(err);
}

int qmm__update_current_location(int32_t oid, const qde_device *device, int *err)
{
    *err = 0;
    if (oid == 0) return 1;
    uu_uuid here{};
    if (!kd::qmm::device_location(device, &here, err)) return 0;
    kd::qmm::Catalog catalog(nullptr);
    if (!catalog.open(err)) return 0;
    // Sends the current location item alone; the in-transit flag, next location and arrival time
    // are handled by qmm__update_volume.
    qdb_item_value v{};
    kd::qmm::put_field_uuid(v.bytes, here);
    qdb__update_object(catalog.handle(), QDB_VOLUME, oid, QDB_ITEM_CURR_LOC, &v, 0, err);
    return catalog.close(err);
}

int qmm__update_volume(qdb_rhandle *handle, int32_t oid, const qde_device *device, int *err)
{
    using namespace kd::qmm;
    *err = 0;
    uu_uuid here{};
    if (device != nullptr && !device_location(device, &here, err)) return 0;
    Catalog catalog(handle);
    if (!catalog.open(err)) return 0;
    std::vector<unsigned char> r(QDB_VOLUME_LEN);
    int len = 0;
    if (qdb__read_object(catalog.handle(), QDB_VOLUME, oid, r.data(), static_cast<int>(r.size()),
                         &len, err)) {
        // An older, shorter record has none of the location fields.
        if (len < QDB_VOLUME_LEN) r.resize(QDB_VOLUME_LEN, 0);
        uint32_t flags = static_cast<uint32_t>(field_word(r.data(), QDB_VOL_FLAGS));
        uu_uuid next = field_uuid(r.data(), kNextLocAt);
        bool in_transit = (flags & QDB__INTRANSIT_VF) != 0;
        // For a volume bound for B, a call with no device or with a device at B ends the transit.
        // Seen at A instead, it takes the branch below: A becomes current, while the flag and next
        // location B stay for a later arrival.
        if (in_transit && (device == nullptr || uu__compare(&here, &next) == 0)) {
            put_field_word(r.data(), QDB_VOL_FLAGS,
                           static_cast<int32_t>(flags & ~QDB__INTRANSIT_VF));
            put_field_word(r.data(), kIntransitSinceAt, 0);
            // The copy must come before the clearing, since the next location is the source of the
            // new current one.
            std::memcpy(r.data() + kCurrLocAt, r.data() + kNextLocAt, kUuidBytes);
            std::memset(r.data() + kNextLocAt, 0, kUuidBytes);
        } else if (!is_nil(here)) {
            put_field_uuid(r.data() + kCurrLocAt, here);
            if (is_nil(field_uuid(r.data(), kOrigLocAt)))
                put_field_uuid(r.data() + kOrigLocAt, here);
        }
        put_field_word(r.data(), kArrivalAt, now());
        qdb__write_object(catalog.handle(), QDB_VOLUME, r.data(), QDB_VOLUME_LEN, err);
    }
    return catalog.close(err);
}
