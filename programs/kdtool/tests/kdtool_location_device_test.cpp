// The routines the device commands use on a device's location, on a
// scratch installation kept in this process.
#include <gtest/gtest.h>

#include "core/media/rotation_policy.h"
#include "core/objects/location_objects.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/media/kdtool_media.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/tests/support/kdtool_parse_fixture.h"

namespace
{

using KdtoolLocationDevice = kd_test::KdtoolParse;

// The result is the object in *holder seen as a location, not a copy: it must not be used once the
// caller has freed *holder. Null means the lookup failed.
const qlo_location *fetched(const char *name, qob_object **holder)
{
    int err = 0;
    *holder = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_LOCATION, name, holder, &err)) return nullptr;
    return reinterpret_cast<const qlo_location *>(*holder);
}

TEST_F(KdtoolLocationDevice, RenamedWithTheDeviceAndRemovedWhenAbsent)
{
    // The session is reached by reference and outlives a single test, so it goes back to its
    // defaults before the commands' routines run.
    kd::cvt::session() = kd::cvt::Session{};
    ASSERT_EQ(cvt__make_device_location("d1", lib, nullptr), 1) << errors;
    // Held across the rename, so that its uuid can be compared with that of the object later found
    // under the new name.
    qob_object *before = nullptr;
    ASSERT_NE(fetched("d1", &before), nullptr);

    ASSERT_EQ(cvt__rename_device_location("d1", "d2"), 1) << errors;
    qob_object *after = nullptr;
    const qlo_location *loc = fetched("d2", &after);
    ASSERT_NE(loc, nullptr);
    // An equal uuid shows that the location was renamed in place, not replaced by a new one:
    // rotation rules refer to a location by uuid, not by name.
    EXPECT_EQ(uu__compare(&after->uuid, &before->uuid), 0);
    ASSERT_NE(loc->comments, nullptr);
    // The generated text contains the device's name, so the rename has to rewrite it as well.
    EXPECT_STREQ(loc->comments->entries[0], "KDN-generated location for library d2");
    EXPECT_EQ(loc->flags & CVT_LOCATION_GENERATED, CVT_LOCATION_GENERATED);
    EXPECT_EQ(uu__compare(&loc->device, &lib->uuid), 0);
    qob__free(before);
    qob__free(after);

    // A missing old name fails the rename; a missing location is removed.
    EXPECT_EQ(cvt__rename_device_location("nosuch", "x"), 0);
    EXPECT_NE(errors.find("Error: can't rename location nosuch"), std::string::npos) << errors;
    // Drops the failed rename's message; otherwise the check that removing an absent location
    // prints nothing would fail.
    errors.clear();
    EXPECT_EQ(cvt__remove_location("nosuch"), 1);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(cvt__remove_location("d2"), 1) << errors;
    EXPECT_EQ(qob__local_find_name(QOB_TYPE_LOCATION, "d2"), nullptr);
}

TEST_F(KdtoolLocationDevice, AReferencedDeviceLocationStays)
{
    kd::cvt::session() = kd::cvt::Session{};
    ASSERT_EQ(qrp__init(), QRP_VERSION);
    int err = 0;
    ASSERT_TRUE(qrp__local_setup(&err)) << std::hex << err;
    // The rule built below and the check after it use this same uuid, which is what makes the
    // policy a reference.
    const uu_uuid where = inlib->uuid;
    qob_object *p = make(QOB_TYPE_ROTATION, "rp", [&](qob_object *o) {
        auto *rule = static_cast<qrp_rule *>(mm__calloc(QRP_RULE_TAG, 1, sizeof(qrp_rule)));
        rule->location = where;
        rule->unit = CVU_UNIT_FOREVER;
        auto *policy = reinterpret_cast<qrp_policy *>(o);
        // With a single rule, head and tail are the same node.
        policy->rules = policy->rules_tail = rule;
    });
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(cvt__check_device_location(&inlib->uuid), 0);
    EXPECT_NE(errors.find("Error: device inlib is currently referenced by rotation policy(s):"),
              std::string::npos)
        << errors;
    errors.clear();
    // Only the first byte is set, to 7. Both checks return 0, so the message alone tells an
    // unreadable location from a referenced one.
    uu_uuid missing{};
    missing.bytes[0] = 7;
    EXPECT_EQ(cvt__check_device_location(&missing), 0);
    EXPECT_NE(errors.find("Error: cannot read location object associated with device"),
              std::string::npos)
        << errors;
    // Undoes the set-up in reverse order: the local part first, then the library.
    qrp__local_teardown(&err);
    qrp__term();
}

} // namespace
