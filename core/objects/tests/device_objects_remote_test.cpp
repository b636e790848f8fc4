// Device objects fetched and selected through the administrative server's
// service daemon, by a program that sets the device type up remotely.
#include "core/messaging/service_daemon_requests.h"
#include "core/objects/device_objects.h"
#include "core/objects/tests/support/serviced_remote_fixture.h"
#include "platform/processes/program_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{

// Starts with the device type registered locally so that a test can create records, then go_remote
// changes the same process over to a client of the daemon. The library uuid stays zero until the
// test fills it in, which must happen before create_drive copies it.
class RemoteDevices : public kd_test::ServicedRemote
{
  protected:
    uu_uuid host1{}, library{};

    void SetUp() override
    {
        ServicedRemote::SetUp();
        int err = 0;
        ASSERT_EQ(qde__init(), QDE_VERSION);
        ASSERT_TRUE(qde__local_setup(&err)) << err;
        ASSERT_TRUE(uu__from_string(&host1, "aaaaaaaa-0000-0000-0000-000000000001", &err));
    }
    // Which registration is active depends on whether go_remote got through, so both teardowns are
    // called and their results ignored. The base fixture goes last, mirroring SetUp.
    void TearDown() override
    {
        int err = 0;
        qde__rpc_teardown(&err);
        qde__local_teardown(&err);
        qde__term();
        ServicedRemote::TearDown();
    }

    // Create the records before this call, because create_drive works through the local
    // operations. The local registration is dropped first, since the type is then registered again
    // as remote.
    void go_remote()
    {
        int err = 0;
        ASSERT_TRUE(qde__local_teardown(&err));
        // This process reserves as the administration tool.
        ASSERT_TRUE(pr__register_component(QDE_COMPONENT_ADMIN_TOOL, &err));
        start_real();
        ASSERT_TRUE(qde__rpc_setup(&err)) << err;
    }

    // A drive of the library at dte, attached to host1 with a hardware block
    // when dte is odd.
    void create_drive(const std::string &name, uint32_t dte)
    {
        qob_object *request = nullptr;
        int err = 0;
        ASSERT_TRUE(qob__make_shell(QOB_TYPE_DEVICE, name.c_str(), &request, &err));
        auto *d = reinterpret_cast<qde_device *>(request);
        d->flags = QDE_KIND_TAPE;
        d->library = library;
        d->dte = dte;
        qde_hardware hw{};
        std::strcpy(hw.device_name, "Tape0");
        // The bus number, target and lun share the dte, so a value read back can be checked
        // against its own drive.
        hw.bus_number = hw.scsi_target = hw.scsi_lun = static_cast<int32_t>(dte);
        ASSERT_NE(qde__add_attachment(d, &host1, ("/dev/nst" + std::to_string(dte)).c_str(),
                                      dte % 2 == 1 ? &hw : nullptr, &err),
                  nullptr);
        // The request stays the caller's and is freed here after the create, whether or not that
        // succeeded.
        qob_object *made = nullptr;
        EXPECT_TRUE(qob__local_create(request, &made, &err)) << err;
        qob__free(request);
    }
};

TEST_F(RemoteDevices, DrivesAndSelections)
{
    int err = 0;
    ASSERT_TRUE(uu__create(&library, &err));
    // The drives are created as 3, 1, 2, so the ascending order checked later has to come from the
    // search.
    for (uint32_t dte : {3u, 1u, 2u})
        create_drive("drive" + std::to_string(dte), dte);
    go_remote();

    qob_object *chain = nullptr;
    int count = 0;
    // A dte of 0 asks for every drive of the library. The result is a chain linked through next,
    // which the caller frees with qob__free_list.
    ASSERT_TRUE(qde__find_drive_by_dte(&library, 0, &chain, &count, &err)) << std::hex << err;
    ASSERT_EQ(count, 3);
    std::vector<uint32_t> dtes;
    for (qob_object *o = chain; o != nullptr; o = o->next) {
        auto *d = reinterpret_cast<qde_device *>(o);
        dtes.push_back(d->dte);
        ASSERT_NE(d->attachments, nullptr);
        EXPECT_EQ(d->attachments->raw_name, "/dev/nst" + std::to_string(d->dte));
        // Drives 1 and 3 must arrive with their hardware block and drive 2 with none, which shows
        // that a missing block stays missing across the connection.
        EXPECT_EQ(d->attachments->hardware != nullptr, d->dte % 2 == 1);
        if (d->attachments->hardware != nullptr) {
            EXPECT_STREQ(d->attachments->hardware->device_name, "Tape0");
            EXPECT_EQ(d->attachments->hardware->scsi_lun, static_cast<int32_t>(d->dte));
        }
    }
    EXPECT_EQ(dtes, (std::vector<uint32_t>{1, 2, 3}));
    qob__free_list(&chain);

    char host[UU_STRING_SIZE];
    uu__to_string(&host1, host);
    // A known type without devices, "type mc", gives an empty result and no error, whereas the
    // unknown "type drive" is an error. With drive2 reserved, "unreserved" leaves two drives, but
    // the third attribute still gives three because the holder is the administration tool.
    struct Case {
        std::string selection;
        int count, err;
    } cases[] = {
        {std::string("type tape attach.host ") + host, 3, 0},
        {"attach.raw /dev/nst2", 1, 0},
        {"type mc", 0, 0},
        {"type drive", 0, QDE_ERR_BAD_SELECTION},
        {"type tape attr unreserved", 2, 0},
        {"type tape attr unres-x-kdtool-kdproxyd", 3, 0},
    };
    // drive2 is reserved in the daemon's table; its cookie is its code.
    qob_object *drive2 = nullptr;
    ASSERT_TRUE(qob__fetch_by_name(QOB_TYPE_DEVICE, "drive2", &drive2, &err));
    uint32_t cookie = 0;
    // The uuid is copied out because the fetched object is freed before the reservation and the
    // release use it.
    uu_uuid drive2_uuid = drive2->uuid;
    qob__free(drive2);
    ASSERT_TRUE(qsd__reserve(QSD_RES_DEVICE, &drive2_uuid, &cookie, nullptr, &err))
        << std::hex << err;
    for (const Case &c : cases) {
        qob_object_list *list = nullptr;
        // The return value of qob__enum is not looked at, so err must start at 0 or a code from
        // the previous case would be taken for this one's.
        err = 0;
        qob__enum(QOB_TYPE_DEVICE, c.selection.c_str(), 0, &list, &err);
        EXPECT_EQ(err, c.err) << c.selection;
        EXPECT_EQ(list != nullptr ? list->count : 0, c.count) << c.selection;
        qob__free_object_list(list);
    }
    qob_object_list *list = nullptr;
    ASSERT_TRUE(qob__enum(QOB_TYPE_DEVICE, "attr cookie", QOB_ENUM_SORT, &list, &err));
    ASSERT_EQ(list->count, 3);
    // Sorting puts drive2 at index 1. The code field is signed and the cookie unsigned, hence the
    // cast; a drive without a reservation carries 0.
    EXPECT_STREQ(list->entries[1].name, "drive2");
    EXPECT_EQ(static_cast<uint32_t>(list->entries[1].code), cookie);
    EXPECT_EQ(list->entries[0].code, 0);
    qob__free_object_list(list);
    EXPECT_TRUE(qsd__release(QSD_RES_DEVICE, &drive2_uuid, &err));
}

} // namespace
