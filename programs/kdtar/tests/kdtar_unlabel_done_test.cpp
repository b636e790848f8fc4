// After an unlabel, against the service daemon's catalog: the old
// label is noticed and its volume overwritten (without a label nothing is
// left to overwrite, and that is no failure), and the drive's mount
// database describes a mounted tape without a label.
#include "core/devices/tests/virtual_devices_fixture.h"

#include <cstdio>
#include <string>
#include <vector>

#include "core/catalog/catalog_database.h"
#include "core/messaging/connection_manager.h"
#include "core/media/device_manager.h"
#include "core/testsupport/volume_labels.h"
#include "core/util/utilities.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/tests/catalog_daemon.h"
#include "programs/kdtar/kdtar_device_ops.h"

namespace
{

const char kUnlabelDoneClient[] = "33333333-3333-3333-3333-333333333333";
constexpr int32_t kCreate = 0x10000000;

// A version-10 label of the first image on volume id.
kd_test::VolumeLabel label(const std::string &id)
{
    kd_test::VolumeLabel l;
    l.version(10)
        .text(0, id)
        .text(64, std::string(kUnlabelDoneClient).substr(0, 31))
        .text(280, std::string(kUnlabelDoneClient).substr(31))
        .octal(160, 12, 1)
        .octal(172, 12, 1)
        .octal(184, 12, 1)
        .octal(196, 12, kCreate + 1)
        .text(236, "owner")
        .octal(268, 12, kCreate)
        .text(312, "labeller")
        .octal(408, 12, kCreate + 1000);
    return l;
}

class UnlabelDone : public kd_test::VirtualDevices
{
  protected:
    kd_test::CatalogServiceDaemon daemon;
    qdb_rhandle *h = nullptr;

    void SetUp() override
    {
        VirtualDevices::SetUp();
        ASSERT_EQ(qdb__init(), QDB_VERSION);
        ASSERT_EQ(qdv__init(), QDV_VERSION);
        register_host(true, "127.0.0.1");
        make_drive(1);
        kd_test::connect_catalog_daemon(daemon, root, QDB_VOLUME, &h);
        if (HasFatalFailure()) return;
    }
    void TearDown() override
    {
        int err = 0;
        if (h) qdb__disconnect_db_host(h, &err);
        if (HasFailure()) std::fprintf(stderr, "kdserviced:\n%s\n", daemon.log().c_str());
        daemon.stop();
        qdv__term();
        qdb__term();
        VirtualDevices::TearDown();
    }

    // The state of the one volume record of id, or -1.
    int volume_state(const std::string &id)
    {
        qdb_item_value key{};
        std::snprintf(key.text, sizeof key.text, "%s", id.c_str());
        int32_t oid = 0;
        int err = 0;
        if (!qdb__find_object(h, QDB_VOLUME, QDB_ITEM_VOLUME_ID, &key, 0, &oid, nullptr, &err))
            return -1;
        std::vector<unsigned char> r(QDB_VOLUME_LEN);
        int len = 0;
        if (!qdb__read_object(h, QDB_VOLUME, oid, r.data(), int(r.size()), &len, &err)) return -1;
        return r[QDB_VOL_STATE];
    }
};

TEST_F(UnlabelDone, TheOldLabelsVolumeIsOverwritten)
{
    auto *drive = reinterpret_cast<qde_device *>(qob__local_find_name(QOB_TYPE_DEVICE, "vdrive1"));
    ASSERT_NE(drive, nullptr);
    const std::string mountdata = admin + "/state/device/vdrive1/mountdata";
    // Mounted for writing, through the device manager's own record.
    qdv_mount_info mounted{};
    mounted.rw_mode = QDV_MODE_WRITE;
    mounted.lformat = QDV_LFMT_KDTAR;
    std::snprintf(mounted.volume_id, sizeof mounted.volume_id, "VOL001");
    int err = 0;
    ASSERT_TRUE(qdv__write_mount_db(&drive->header.uuid, &mounted, &err)) << std::hex << err;

    kd_test::VolumeLabel old = label("VOL001");
    qtar__unlabel_done(old.data(), &drive->header.uuid);
    EXPECT_EQ(volume_state("VOL001"), QDB_VS_DELETED);
    EXPECT_EQ(kd_test::read_file(mountdata),
              "mnt rw mode:        write\nmnt volume format:  unlabeled\n");
    // A drive that was not mounted is left without a record.
    const qdv_mount_info none{};
    ASSERT_TRUE(qdv__write_mount_db(&drive->header.uuid, &none, &err)) << std::hex << err;
    qtar__unlabel_done(old.data(), &drive->header.uuid);
    EXPECT_EQ(kd_test::read_file(mountdata), "");

    // An unreadable old label: nothing to notice, nothing to overwrite.
    qtar__unlabel_done(nullptr, nullptr);
}

} // namespace
