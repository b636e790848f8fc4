// Media movement bookkeeping against the catalog of the real service
// daemon: this process is a program of the administrative server with the
// objects in its own store, and the daemon serves the catalog tables of
// the same installation.
#include "core/catalog/catalog_database.h"
#include "core/catalog/volume_record.h"
#include "core/media/rotation_policy.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/location_objects.h"
#include "core/objects/media_family_objects.h"
#include "core/objects/media_movement.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "core/objects/tests/support/typed_objects.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

const char kLibraryPlace[] = "0a0b0c0d-0000-0000-0000-00000000010c";
const char kDrivePlace[] = "0a0b0c0d-0000-0000-0000-00000000020c";
const char kVault[] = "0a0b0c0d-0000-0000-0000-00000000030c";
const char kOffsite[] = "0a0b0c0d-0000-0000-0000-00000000040c";
// A rule placed here fits a volume wherever it is. In a volume record it means the location or
// policy is not set.
const char kNil[] = "00000000-0000-0000-0000-000000000000";

// Volume record fields, host form, uuids in network form.
constexpr int kOrig = kd::qdb::volume_record::kOrigLocAt,
              kCurr = kd::qdb::volume_record::kCurrLocAt,
              kExpd = kd::qdb::volume_record::kExpdLocAt,
              kRot = kd::qdb::volume_record::kRotPolicyAt,
              kArrival = kd::qdb::volume_record::kArrivalAt,
              kIntransitSince = kd::qdb::volume_record::kIntransitSinceAt,
              kNext = kd::qdb::volume_record::kNextLocAt;

// Fixture that stores policies and families in this process and reads and writes volume records
// through the daemon. The tests prepare a record with volume, call a qmm function, then fetch the
// record again with read, so what they check is what reached the catalog.
class Movement : public kd_test::TypedObjects
{
  protected:
    void SetUp() override
    {
        TypedObjects::SetUp();
        // The object types must be running before the library, policies and families below can be
        // created.
        start_types({{qde__init, QDE_VERSION, qde__local_setup, qde__local_teardown, qde__term},
                     {qlo__init, QLO_VERSION, qlo__local_setup, qlo__local_teardown, qlo__term},
                     {qrp__init, QRP_VERSION, qrp__local_setup, qrp__local_teardown, qrp__term},
                     {qmf__init, QMF_VERSION, qmf__local_setup, qmf__local_teardown, qmf__term}});
        ASSERT_EQ(qmm__init(), QMM_VERSION);
        daemon.start(root);
        // A fatal failure inside daemon.start returns only from that function, so it is checked
        // here before connecting to a daemon that may not be running.
        if (HasFatalFailure()) return;
        int err = 0;
        // The tests use this connection to write and read records. Most calls under test are given
        // no connection.
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &h, &err))
            << std::hex << err;
        library = create_object<qde_device>(
            QOB_TYPE_DEVICE, "lib1",
            [](qde_device *d) {
                // The library is a stored object because the drive refers to it by uuid alone, so
                // it has to be found in the store.
                d->flags = QDE_KIND_LIBRARY;
                d->location = uuid(kLibraryPlace);
            },
            nullptr);
        ASSERT_NE(library, nullptr);
        // The drive has a place of its own, but it belongs to a library. The tests expect
        // kLibraryPlace for it and never kDrivePlace, which shows that the library's location
        // wins.
        drive.library = library->header.uuid;
        drive.location = uuid(kDrivePlace);
        // This device belongs to no library, so its own location counts.
        vault_device.location = uuid(kVault);
    }
    void TearDown() override
    {
        // The daemon's log is printed only for a failed test, and before the daemon is stopped.
        if (HasFailure()) std::fprintf(stderr, "daemon:\n%s\n", daemon.log().c_str());
        int err = 0;
        // h is still null when SetUp stopped before the connection was made. The disconnect comes
        // first, while the daemon can still answer it.
        if (h != nullptr) qdb__disconnect_db_host(h, &err);
        daemon.stop();
        qmm__term();
        TypedObjects::TearDown();
    }

    // A policy whose rules are at these locations, in order; returns its
    // uuid.
    static uu_uuid policy(const std::string &name, std::vector<const char *> places)
    {
        qrp_policy *p = create_object<qrp_policy>(
            QOB_TYPE_ROTATION, name,
            [&](qrp_policy *q) {
                for (const char *place : places) {
                    // Rules form a singly linked list in the order of places. The first one finds
                    // no tail and becomes the head. Later ones hang on the tail's next, and the
                    // null next in each new rule ends the list.
                    auto *r = static_cast<qrp_rule *>(mm__malloc(QRP_RULE_TAG, sizeof(qrp_rule)));
                    *r = qrp_rule{nullptr, uuid(place), QRP_EVENT_ARRIVAL, 1, CVU_UNIT_WEEK};
                    (q->rules_tail != nullptr ? q->rules_tail->next : q->rules) = r;
                    q->rules_tail = r;
                }
            },
            nullptr);
        // A failed creation gives the nil uuid, which a family would take as having no policy, so
        // the test then fails at a later check.
        return p != nullptr ? p->header.uuid : uu__nil;
    }
    static void family(const std::string &name, const uu_uuid &rotation)
    {
        create_object<qmf_family>(
            QOB_TYPE_FAMILY, name, [&](qmf_family *f) { f->rotation = rotation; }, nullptr);
    }

    // Uuids are stored in network byte order while the code works in host order. The bytes are
    // copied because the offset need not be aligned for a uu_uuid.
    static void put_uuid(Bytes &r, int at, const uu_uuid &u)
    {
        uu_uuid net;
        uu__to_network(&u, &net);
        std::memcpy(r.data() + at, &net, sizeof net);
    }
    static void put_uuid(Bytes &r, int at, const char *text) { put_uuid(r, at, uuid(text)); }
    // The reverse of put_uuid, as text, so that a failed comparison prints readable ids.
    static std::string uuid_at(const Bytes &r, int at)
    {
        uu_uuid net, host;
        std::memcpy(&net, r.data() + at, sizeof net);
        uu__from_network(&host, &net);
        char text[UU_STRING_SIZE];
        uu__to_string(&host, text);
        return text;
    }
    // Numbers in the record are in host order, so unlike uuids they are copied without conversion.
    static int32_t word(const Bytes &r, int at)
    {
        int32_t v;
        std::memcpy(&v, r.data() + at, 4);
        return v;
    }
    static void put_word(Bytes &r, int at, int32_t v) { std::memcpy(r.data() + at, &v, 4); }

    // A volume of family, as fill makes it; its oid.
    int32_t volume(const std::string &family_name, const std::function<void(Bytes &)> &fill = {})
    {
        Bytes r(QDB_VOLUME_LEN, 0);
        // Volumes are named V1, V2 and so on within a test, so no two share an id.
        std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_VOLUME_ID), 32, "V%d", ++made);
        std::snprintf(reinterpret_cast<char *>(r.data() + QDB_VOL_MEDIA_FAMILY), 32, "%s",
                      family_name.c_str());
        r[QDB_VOL_STATE] = QDB_VS_KNOWN;
        // fill runs after the defaults, so it can replace them, for example to make the volume
        // deleted.
        if (fill) fill(r);
        int err = 0;
        EXPECT_TRUE(qdb__write_object(h, QDB_VOLUME, r.data(), int(r.size()), &err))
            << std::hex << err;
        // The record went out with a zero first word. Writing it puts the new oid there, and later
        // calls use that to name the volume.
        return word(r, 0);
    }
    Bytes read(int32_t oid)
    {
        Bytes r(QDB_VOLUME_LEN, 0);
        int len = 0, err = 0;
        // A failed read does not stop the test. It returns whatever is in the buffer, which starts
        // as zeros.
        EXPECT_TRUE(qdb__read_object(h, QDB_VOLUME, oid, r.data(), int(r.size()), &len, &err))
            << std::hex << err;
        return r;
    }
    static std::string text(const uu_uuid &u)
    {
        char t[UU_STRING_SIZE];
        uu__to_string(&u, t);
        return t;
    }

    kd_test::CatalogServiceDaemon daemon;
    qdb_rhandle *h = nullptr;
    qde_device *library = nullptr;
    // The two devices are never stored. They are passed by address and carry only the fields that
    // SetUp fills in.
    qde_device drive{};
    qde_device vault_device{};
    int made = 0;
};

TEST_F(Movement, OriginOfAVolumeWrittenInALibraryDrive)
{
    uu_uuid starts_here = policy("StartsInLibrary", {kLibraryPlace, kVault});
    family("Fam", starts_here);
    int32_t v = volume("Fam");
    int err = 0;
    // Taken before the call, so an arrival time set by the call cannot be smaller.
    int32_t before = static_cast<int32_t>(std::time(nullptr));
    // The policy's first rule is at the library, which is also where the drive counts as being.
    // The origin is therefore accepted, and original, current and expected location all become
    // that place.
    ASSERT_TRUE(qmm__set_origin_location(v, &drive, "Fam", &err)) << std::hex << err;
    Bytes r = read(v);
    EXPECT_EQ(uuid_at(r, kOrig), kLibraryPlace);
    EXPECT_EQ(uuid_at(r, kCurr), kLibraryPlace);
    EXPECT_EQ(uuid_at(r, kExpd), kLibraryPlace);
    EXPECT_EQ(uuid_at(r, kRot), text(starts_here));
    EXPECT_GE(word(r, kArrival), before);

    // Without a family there is no policy and nothing is expected.
    int32_t w = volume("");
    ASSERT_TRUE(qmm__set_origin_location(w, &vault_device, nullptr, &err)) << std::hex << err;
    r = read(w);
    EXPECT_EQ(uuid_at(r, kOrig), kVault);
    EXPECT_EQ(uuid_at(r, kExpd), kNil);
    EXPECT_EQ(uuid_at(r, kRot), kNil);
}

TEST_F(Movement, OriginMustBeWherethePolicyStarts)
{
    family("Elsewhere", policy("StartsInVault", {kVault, kOffsite}));
    family("Anywhere", policy("StartsAnywhere", {kNil, kOffsite}));
    family("NoRules", policy("NoRules", {}));
    int32_t v = volume("Elsewhere");
    // The whole record is kept, so the later comparison notices a change to any byte, not just to
    // the locations.
    Bytes untouched = read(v);
    // The drive counts as being in the library. Elsewhere starts in the vault and NoRules has no
    // first rule, so neither fits. Missing names no family. Anywhere would fit, but oid 0 names no
    // volume.
    struct Case {
        const char *family;
        int32_t oid;
        int err;
    } cases[] = {
        {"Elsewhere", v, QMM_ERR_POLICY_MISMATCH},
        {"NoRules", v, QMM_ERR_POLICY_MISMATCH},
        {"Missing", v, QOB_ERR_NAME_NOT_FOUND},
        {"Anywhere", 0, QMM_ERR_NULL_OID},
    };
    for (const Case &c : cases) {
        int err = 0;
        EXPECT_FALSE(qmm__set_origin_location(c.oid, &drive, c.family, &err)) << c.family;
        EXPECT_EQ(err, c.err) << c.family;
    }
    EXPECT_EQ(read(v), untouched);

    int err = 0;
    // A nil first rule accepts the drive, and the expected location becomes the drive's actual
    // place, not the nil of the rule.
    EXPECT_TRUE(qmm__set_origin_location(v, &drive, "Anywhere", &err)) << std::hex << err;
    EXPECT_EQ(uuid_at(read(v), kExpd), kLibraryPlace);
}

TEST_F(Movement, CurrentLocationOfTheDevice)
{
    int32_t v = volume("");
    int err = 0;
    // Oid 0 counts as success here, while qmm__set_origin_location refuses it.
    EXPECT_TRUE(qmm__update_current_location(0, &drive, &err));
    ASSERT_TRUE(qmm__update_current_location(v, &drive, &err)) << std::hex << err;
    EXPECT_EQ(uuid_at(read(v), kCurr), kLibraryPlace);
}

TEST_F(Movement, ArrivalsAndPresence)
{
    // The second flag is there to show that an arrival clears only the in-transit bit and leaves
    // its neighbours alone.
    auto in_transit_to_vault = [](Bytes &r) {
        put_word(r, QDB_VOL_FLAGS, QDB__INTRANSIT_VF | QDB__VAULTDONE_VF);
        put_word(r, kIntransitSince, 1000);
        put_uuid(r, kOrig, kLibraryPlace);
        put_uuid(r, kCurr, kLibraryPlace);
        put_uuid(r, kNext, kVault);
    };
    qde_device offsite{};
    offsite.location = uuid(kOffsite);
    // A volume in transit to the vault stays in transit when seen at a third place, with only its
    // current location changed. With no device it is taken to have arrived at its next location,
    // just as when a device at that location reports it.
    struct Case {
        const char *what;
        const qde_device *device;
        bool in_transit;
        const char *curr, *next;
    } cases[] = {
        {"seen elsewhere", &offsite, true, kOffsite, kVault},
        {"no device", nullptr, false, kVault, kNil},
        {"at its next location", &vault_device, false, kVault, kNil},
    };
    int32_t before = static_cast<int32_t>(std::time(nullptr));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int32_t v = volume("", in_transit_to_vault);
        int err = 0;
        ASSERT_TRUE(qmm__update_volume(nullptr, v, c.device, &err)) << std::hex << err;
        Bytes r = read(v);
        EXPECT_EQ((word(r, QDB_VOL_FLAGS) & QDB__INTRANSIT_VF) != 0, c.in_transit);
        EXPECT_EQ(word(r, QDB_VOL_FLAGS) & QDB__VAULTDONE_VF, QDB__VAULTDONE_VF);
        // The start of the transit is kept while it lasts and goes back to zero on arrival.
        EXPECT_EQ(word(r, kIntransitSince), c.in_transit ? 1000 : 0);
        EXPECT_EQ(uuid_at(r, kCurr), c.curr);
        EXPECT_EQ(uuid_at(r, kNext), c.next);
        EXPECT_EQ(uuid_at(r, kOrig), kLibraryPlace);
        EXPECT_GE(word(r, kArrival), before);
    }

    // Not in transit and without a device: only the arrival time changes,
    // through the caller's own connection.
    int32_t v = volume("", [](Bytes &r) {
        put_uuid(r, kCurr, kVault);
        put_uuid(r, kNext, kOffsite);
    });
    Bytes was = read(v);
    int err = 0;
    // Passing h makes the call use this connection, where the cases above passed null.
    ASSERT_TRUE(qmm__update_volume(h, v, nullptr, &err)) << std::hex << err;
    Bytes now = read(v);
    EXPECT_GE(word(now, kArrival), before);
    // The record was written with arrival time zero, so putting zero back leaves the two equal
    // unless something else changed.
    put_word(now, kArrival, 0);
    EXPECT_EQ(now, was);

    // A volume without an origin takes the device's location as its origin.
    int32_t fresh = volume("");
    ASSERT_TRUE(qmm__update_volume(nullptr, fresh, &drive, &err)) << std::hex << err;
    EXPECT_EQ(uuid_at(read(fresh), kOrig), kLibraryPlace);
    EXPECT_FALSE(qmm__update_volume(nullptr, 999999, &drive, &err));
    EXPECT_EQ(err, QDB_ERR_NOT_FOUND);
}

TEST_F(Movement, PolicyChangeOfAFamily)
{
    uu_uuid p = policy("P", {kLibraryPlace, kVault});
    family("Fam", uu__nil);
    // The inner lambda captures by value because it runs after at has returned and its parameters
    // are gone.
    auto at = [](const char *orig, const char *curr) {
        return [=](Bytes &r) {
            put_uuid(r, kOrig, orig);
            put_uuid(r, kCurr, curr);
            put_word(r, kArrival, 4242);
        };
    };
    int32_t home1 = volume("Fam", at(kLibraryPlace, kLibraryPlace));
    int32_t home2 = volume("Fam", at(kLibraryPlace, kLibraryPlace));
    int32_t moved = volume("Fam", at(kLibraryPlace, kVault));
    int32_t other = volume("Other", at(kLibraryPlace, kLibraryPlace));
    // Matches home1 and home2 in family and places, so only its deleted state can keep it from
    // being changed.
    int32_t gone = volume("Fam", [&](Bytes &r) {
        at(kLibraryPlace, kLibraryPlace)(r);
        r[QDB_VOL_STATE] = QDB_VS_DELETED;
    });
    int err = 0;
    // Only live volumes of the family that are still at their origin take the new policy. home1
    // and home2 qualify. moved has left for the vault, other is in another family and gone is
    // deleted.
    ASSERT_TRUE(qmm__change_mf_rotation_policy("Fam", &uu__nil, &p, &err)) << std::hex << err;
    for (int32_t v : {home1, home2}) {
        Bytes r = read(v);
        EXPECT_EQ(uuid_at(r, kRot), text(p));
        EXPECT_EQ(uuid_at(r, kExpd), kLibraryPlace);
        EXPECT_EQ(uuid_at(r, kOrig), kLibraryPlace);
        // The fixed arrival time shows that a policy change does not count as an arrival.
        EXPECT_EQ(word(r, kArrival), 4242);
    }
    for (int32_t v : {moved, other, gone}) {
        EXPECT_EQ(uuid_at(read(v), kRot), kNil) << v;
        EXPECT_EQ(uuid_at(read(v), kExpd), kNil) << v;
    }

    // A second policy starting elsewhere does not fit the family's volumes;
    // one starting anywhere does.
    uu_uuid vault_first = policy("VaultFirst", {kVault});
    uu_uuid anywhere = policy("Anywhere", {kNil});
    // home1 and home2 are in the library while this policy starts in the vault. The first call
    // only asks, the second would change the records, and both refuse for the same reason.
    EXPECT_FALSE(qmm__compatible_rotation_policies("Fam", &p, &vault_first, &err));
    EXPECT_EQ(err, QMM_ERR_POLICY_MISMATCH);
    EXPECT_FALSE(qmm__change_mf_rotation_policy("Fam", &p, &vault_first, &err));
    EXPECT_EQ(err, QMM_ERR_POLICY_MISMATCH);
    // The refused change left the volume with its earlier policy.
    EXPECT_EQ(uuid_at(read(home1), kRot), text(p));
    EXPECT_TRUE(qmm__compatible_rotation_policies("Fam", &p, &anywhere, &err)) << std::hex << err;

    // To no policy: the expected location goes.
    ASSERT_TRUE(qmm__change_mf_rotation_policy("Fam", &p, &uu__nil, &err)) << std::hex << err;
    EXPECT_EQ(uuid_at(read(home2), kRot), kNil);
    EXPECT_EQ(uuid_at(read(home2), kExpd), kNil);

    // A family without live volumes takes any change.
    family("Empty", p);
    // The deleted volume is there so that the family has a record, yet none that could conflict
    // with a policy starting in the vault.
    volume("Empty", [](Bytes &r) { r[QDB_VOL_STATE] = QDB_VS_DELETED; });
    EXPECT_TRUE(qmm__compatible_rotation_policies("Empty", &p, &vault_first, &err))
        << std::hex << err;
    EXPECT_TRUE(qmm__change_mf_rotation_policy("Empty", &p, &vault_first, &err)) << std::hex << err;
}

} // namespace
