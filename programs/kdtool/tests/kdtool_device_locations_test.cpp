// The location a device owns, made in a scratch installation kept in this
// process; nothing is made under a dry run.
#include <gtest/gtest.h>

#include "core/objects/location_objects.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/tests/support/kdtool_parse_fixture.h"

namespace
{

using KdtoolDeviceLocations = kd_test::KdtoolParse;

// Calls cvt__make_device_location directly and reads each result back from the object store by
// name, so the UUID handed out, the flag, the owning device and the comment are checked on the
// stored object. The session is state shared with the code under test, so it is reset before the
// first call and again after the dry-run part has changed its flags. Order matters: the
// duplicate-name check needs the location lib that the loop has made.
TEST_F(KdtoolDeviceLocations, TheLocationIsNamedAfterTheDeviceAndMarkedGenerated)
{
    kd::cvt::session() = kd::cvt::Session{};
    struct Case {
        const char *name;
        const qob_object *device;
        const char *comment;
    } cases[] = {
        {"lib", lib, "KDN-generated location for library lib"},
        {"drive0", drive, "KDN-generated location for drive drive0"},
        {"cap1", cap1, "KDN-generated location for cap cap1"},
        {"spare", nullptr, "KDN-generated location"},
    };
    for (const Case &c : cases) {
        uu_uuid made = uu__nil;
        ASSERT_EQ(cvt__make_device_location(c.name, c.device, &made), 1) << errors;
        qob_object *o = nullptr;
        int err = 0;
        ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_LOCATION, c.name, &o, &err)) << std::hex << err;
        const auto *loc = reinterpret_cast<const qlo_location *>(o);
        EXPECT_EQ(uu__compare(&o->uuid, &made), 0) << c.name;
        EXPECT_EQ(loc->flags & 0x1, 0x1) << c.name;
        // Without a device, as for spare, the stored device field must be the nil UUID.
        EXPECT_EQ(uu__compare(&loc->device, c.device ? &c.device->uuid : &uu__nil), 0) << c.name;
        ASSERT_NE(loc->comments, nullptr);
        ASSERT_EQ(loc->comments->count, 1);
        EXPECT_STREQ(loc->comments->entries[0], c.comment);
        qob__free(o);
    }
    // A name in use is refused with the store's reason.
    EXPECT_EQ(cvt__make_device_location("lib", lib, nullptr), 0);
    EXPECT_NE(errors.find("Error: couldn't make location lib"), std::string::npos) << errors;

    kd::cvt::session().flags.dryrun = 1;
    // Starts as a non-nil value, so the nil found afterwards proves that the dry run wrote to it
    // while still returning 1.
    uu_uuid made{};
    made.bytes[0] = 1;
    EXPECT_EQ(cvt__make_device_location("dry", lib, &made), 1);
    EXPECT_EQ(uu__compare(&made, &uu__nil), 0);
    EXPECT_EQ(qob__local_find_name(QOB_TYPE_LOCATION, "dry"), nullptr);
    kd::cvt::session() = kd::cvt::Session{};
}

} // namespace
