// The administrative server's twins on host and device objects: the unload
// list of library drives, taking a device out of service, serial numbers,
// trust and the certified mark.
#include "core/messaging/tests/domain_objects_fixture.h"
#include "core/messaging/tests/unload_list_fixture.h"
#include "core/messaging/internal/service_daemon_requests_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace
{

// Joins the unload list with real device and host objects, because whether a released drive is
// listed depends on the device object, which says if it belongs to a library.
class QsdObjects : public kd_test::WithUnloadList<kd_test::DomainObjects>
{
  protected:
    // Reserves resource as the service daemon itself does and releases it
    // again with the cookie.
    static void hold_and_release(const uu_uuid &resource, int component)
    {
        int err = 0;
        uint32_t cookie = 0;
        // qsd__pseudo_local_res is the owner used for the daemon's own reservations. The release
        // has to name the same owner and the cookie from here.
        ASSERT_TRUE(qsd__local_reserve(QSD_RES_DEVICE, &resource, &uu__nil, 1, component, &cookie,
                                       &qsd__pseudo_local_res, &err));
        ASSERT_TRUE(
            qsd__local_release(QSD_RES_DEVICE, &resource, cookie, &qsd__pseudo_local_res, &err))
            << std::hex << err;
    }

    // Returns the out-of-service text stored with the device, copied so that the fetched list can
    // be freed here. A device without a notice gives an empty vector.
    static std::vector<std::string> notice(const uu_uuid &device)
    {
        tx_text_list *lines = nullptr;
        int err = 0;
        EXPECT_TRUE(qob__fetch_supp(QOB_TYPE_DEVICE, &device, QSD_OOS_REASON_TAG, &lines, &err));
        std::vector<std::string> out;
        for (int i = 0; lines != nullptr && i < lines->count; ++i)
            out.emplace_back(lines->entries[i]);
        tx__free_text_list(&lines);
        return out;
    }
};

// Follows one drive on and off the list: put there by a release, taken off by a scheduler
// reservation, listed again and finally dropped by the policy forever.
TEST_F(QsdObjects, ReleasedLibraryDrivesAreListedUntilTheSchedulerTakesThem)
{
    qde_device *library = create_device("lib", QDE_KIND_LIBRARY);
    ASSERT_NE(library, nullptr);
    const uu_uuid lib = library->header.uuid;
    const uu_uuid in_library = create_device("drive1", QDE_KIND_TAPE, &lib)->header.uuid;
    const uu_uuid alone = create_device("drive2", QDE_KIND_TAPE)->header.uuid;

    // Only the daemon's own hold on a drive of a library lists it.
    const int32_t before = kd::qsd::now();
    // Each of these three lacks one condition: the first is the library itself, the second a drive
    // outside it, the third the right drive held by another component. None may create the file.
    hold_and_release(lib, QSD_COMPONENT_SERVICE_DAEMON);
    hold_and_release(alone, QSD_COMPONENT_SERVICE_DAEMON);
    hold_and_release(in_library, 20);
    EXPECT_NE(access(list_file.c_str(), F_OK), 0);
    hold_and_release(in_library, QSD_COMPONENT_SERVICE_DAEMON);
    const std::string text = kd_test::read_file(list_file);
    char drive_text[UU_STRING_SIZE];
    uu__to_string(&in_library, drive_text);
    ASSERT_EQ(text.rfind(std::string(drive_text) + ":", 0), 0u) << text;
    // Skips the uuid and the colon; stoi stops at the line end.
    const int32_t listed = std::stoi(text.substr(UU_STRING_LEN + 1));
    // The clock may tick during the call, so the time is held between two readings instead of
    // compared with one.
    EXPECT_GE(listed, before);
    EXPECT_LE(listed, kd::qsd::now());
    EXPECT_TRUE(kd::qsd::state()->armed);
    // Listed once, at its first time.
    hold_and_release(in_library, QSD_COMPONENT_SERVICE_DAEMON);
    EXPECT_EQ(kd_test::read_file(list_file), text);

    // A scheduler reservation takes it off: the list and its file go.
    int err = 0;
    uint32_t cookie = 0;
    ASSERT_TRUE(qsd__local_reserve(QSD_RES_DEVICE, &in_library, &uu__nil, 2,
                                   QSD_COMPONENT_SCHEDULER, &cookie, &qsd__pseudo_local_res, &err));
    EXPECT_NE(access(list_file.c_str(), F_OK), 0);
    // The list is empty now, so no timer may be left running for it.
    EXPECT_FALSE(kd::qsd::state()->armed);
    ASSERT_TRUE(
        qsd__local_release(QSD_RES_DEVICE, &in_library, cookie, &qsd__pseudo_local_res, &err));

    // Forever: a listed drive goes with its file, and nothing is listed.
    hold_and_release(in_library, QSD_COMPONENT_SERVICE_DAEMON);
    EXPECT_EQ(access(list_file.c_str(), F_OK), 0);
    idle("forever");
    ASSERT_TRUE(qsd__handle_dev_policy_change(&err)) << std::hex << err;
    EXPECT_NE(access(list_file.c_str(), F_OK), 0);
    // The policy also holds for later releases, not just for drives listed when it changed.
    hold_and_release(in_library, QSD_COMPONENT_SERVICE_DAEMON);
    EXPECT_NE(access(list_file.c_str(), F_OK), 0);
    uu_uuid first{};
    qsd__get_first_drive_unload(&first);
    EXPECT_EQ(uu__compare(&first, &uu__nil), 0);
}

TEST_F(QsdObjects, AFailedJobTakesTheDeviceOutOfServiceOnce)
{
    const uu_uuid drive = create_device("drive1", QDE_KIND_TAPE)->header.uuid;
    const uu_uuid other = create_device("drive2", QDE_KIND_TAPE)->header.uuid;
    int err = 0;
    const int32_t now = kd::qsd::now();
    ASSERT_TRUE(qsd__out_of_service(&drive, "job7/2", 120, &err)) << std::hex << err;
    qde_device *d = device(drive);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(d->flags & QSD_DEVICE_OUT_OF_SERVICE_FLAG, 0u);
    EXPECT_EQ(d->in_service, 0);
    EXPECT_EQ(d->rts_interval, 120u);
    // The return time is the moment of the call plus 120 seconds; the 2 seconds above that allow
    // for a slow call.
    EXPECT_GE(static_cast<int32_t>(d->rts_time), now + 120);
    EXPECT_LE(static_cast<int32_t>(d->rts_time), now + 122);
    const uint32_t rts = d->rts_time;
    // The object is freed and fetched again after each change, since d doesn't follow what later
    // calls store.
    qob__free(&d->header);
    std::vector<std::string> lines = notice(drive);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "job job7/2 with this device.  Though the job is retryable");
    EXPECT_EQ(lines[3], "remain so for 2 minutes or until the operator manually");
    EXPECT_EQ(lines[4], "places it in service.");

    // Out of service already: nothing changes.
    ASSERT_TRUE(qsd__out_of_service(&drive, "job8", 0, &err));
    d = device(drive);
    EXPECT_EQ(d->rts_time, rts);
    qob__free(&d->header);
    EXPECT_EQ(notice(drive).size(), 5u);

    // Until an operator acts: four lines, no return time.
    ASSERT_TRUE(qsd__local_out_of_service(&other, "job9", 0, &err));
    d = device(other);
    EXPECT_EQ(d->rts_time, 0u);
    EXPECT_EQ(d->in_service, 0);
    qob__free(&d->header);
    lines = notice(other);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "remain so until the operator manually places it in service.");
}

TEST_F(QsdObjects, SerialTrustAndCertifiedMark)
{
    const uu_uuid drive = create_device("drive1", QDE_KIND_TAPE)->header.uuid;
    int err = 0;
    ASSERT_TRUE(qsd__set_sn(&drive, std::string(31, 'S').c_str(), &err)) << std::hex << err;
    qde_device *d = device(drive);
    // All 31 characters must come back, with none cut off.
    EXPECT_EQ(std::string(d->serial), std::string(31, 'S'));
    qob__free(&d->header);

    // Either the admin or the media server role is enough for trust, and adding the client role to
    // it takes nothing away. A host that is just a client is not trusted.
    struct Case {
        const char *name;
        uint32_t roles;
        int trusted;
    } cases[] = {
        {"admin", QHO_ROLE_ADMIN, 1},
        {"media", QHO_ROLE_MEDIASERVER | QHO_ROLE_CLIENT, 1},
        {"client", QHO_ROLE_CLIENT, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uu_uuid h = create_host(c.name, {}, c.roles)->header.uuid;
        int trusted = -1;
        ASSERT_TRUE(qsd__trust(&h, &trusted, &err)) << std::hex << err;
        EXPECT_EQ(trusted, c.trusted);
        // The mark doesn't depend on trust: the plain client gets it as well.
        ASSERT_TRUE(qsd__local_set_certified(&h, &err)) << std::hex << err;
        qho_host *got = host(h);
        EXPECT_EQ(got->flags & QHO_FLAG_CERTIFIED, static_cast<uint32_t>(QHO_FLAG_CERTIFIED));
        qob__free(&got->header);
    }
    int trusted = -1;
    // The uuid does exist in the domain, but as a device, so the lookup has to go by type too.
    // Trusted starts at -1 to show that the failure sets it to 0.
    const uu_uuid unknown = drive; // no host of that uuid
    EXPECT_FALSE(qsd__trust(&unknown, &trusted, &err));
    EXPECT_EQ(err, QOB_ERR_UUID_NOT_FOUND);
    EXPECT_EQ(trusted, 0);

    // Another host's daemon does not act for the domain.
    register_host(false);
    // The drive is the one whose serial was set above, so the refusal comes from the change of
    // host and not from the arguments.
    EXPECT_FALSE(qsd__local_set_sn(&drive, "X", &err));
    EXPECT_EQ(err, QSD_ERR_NOT_ADMIN_HOST);
    EXPECT_FALSE(qsd__local_out_of_service(&drive, "job", 0, &err));
    EXPECT_EQ(err, QSD_ERR_NOT_ADMIN_HOST);
}

} // namespace
