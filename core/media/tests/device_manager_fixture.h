// The device manager's tests: this process is the administrative server of
// an installation in a scratch directory, with a virtual library and drive
// served through the device layer; the real service daemon serves the
// catalog of the same installation when a test starts it, to this process
// as one of the host's programs. Labels go on the
// virtual tape as a labelling program writes them: a "###LABEL" tar header
// and the label body in one block.
#ifndef KD_CORE_MEDIA_TESTS_DEVICE_MANAGER_FIXTURE_H
#define KD_CORE_MEDIA_TESTS_DEVICE_MANAGER_FIXTURE_H

#include "core/catalog/catalog_database.h"
#include "core/devices/tests/virtual_devices_fixture.h"
#include "core/media/device_manager.h"
#include "core/media/internal/device_manager_internal.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/tests/support/catalog_service_daemon.h"
#include "core/testsupport/service_daemon.h"
#include "core/testsupport/volume_labels.h"
#include "core/util/utilities.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kd_test
{

class DeviceManager : public VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        // The drive table's block hint (field 9) gives the drive a position,
        // and field 14 has its state read the beginning of tape from it.
        write_file(root + "/device/kd_drives", "version 8\n\"canned\" \"\" \"canned\" 99" +
                                                   zeros(8) + " 6" + zeros(4) + " 1" + zeros(19) +
                                                   "\n");
        register_host(true, "127.0.0.1");
        ASSERT_EQ(qdv__init(), QDV_VERSION);
        drive_path = make_drive(1);
        drive = reinterpret_cast<qde_device *>(qob__local_find_name(QOB_TYPE_DEVICE, "vdrive1"));
        ASSERT_NE(drive, nullptr);
        ref.device = drive;
    }
    void TearDown() override
    {
        if (handle >= 0) {
            int err = 0;
            wst__close(handle, &err);
        }
        if (catalog != nullptr) {
            int err = 0;
            qdb__disconnect_db_host(catalog, &err);
        }
        if (HasFailure() && daemon.pid() > 0)
            std::fprintf(stderr, "daemon:\n%s\n", daemon.output().c_str());
        if (HasFailure() && catalog_started)
            std::fprintf(stderr, "kdserviced:\n%s\n", catalog_daemon.log().c_str());
        catalog_daemon.stop();
        qdv__term();
        VirtualDevices::TearDown();
    }

    // Starts the real service daemon serving the catalog as the
    // administrative server's, and keeps a catalog handle to it.
    void start_catalog()
    {
        catalog_started = true;
        catalog_daemon.start(root);
        if (HasFatalFailure()) return;
        int err = 0;
        ASSERT_TRUE(qdb__connect_db_host(&cvd__admin_cdesc, QDB_VOLUME, nullptr, &catalog, &err))
            << std::hex << err;
    }

    // A volume record (host order) written to the catalog; returns its oid.
    int32_t catalog_volume(const std::function<void(unsigned char *)> &fill)
    {
        std::vector<unsigned char> r(QDB_VOLUME_LEN, 0);
        r[QDB_VOL_STATE] = QDB_VS_KNOWN;
        fill(r.data());
        int err = 0;
        EXPECT_TRUE(qdb__write_object(catalog, QDB_VOLUME, r.data(), int(r.size()), &err))
            << std::hex << err;
        int32_t oid;
        std::memcpy(&oid, r.data(), 4);
        return oid;
    }
    std::vector<unsigned char> catalog_read(int type, int32_t oid)
    {
        std::vector<unsigned char> r(600, 0);
        int len = 0, err = 0;
        EXPECT_TRUE(qdb__read_object(catalog, type, oid, r.data(), int(r.size()), &len, &err))
            << std::hex << err;
        r.resize(size_t(len));
        return r;
    }
    static void put32(unsigned char *r, int at, int32_t v) { std::memcpy(r + at, &v, 4); }
    static int32_t get32(const std::vector<unsigned char> &r, int at)
    {
        int32_t v = 0;
        std::memcpy(&v, r.data() + at, 4);
        return v;
    }

    // The path of the drive's mount database (its directory takes the
    // device object's name).
    std::string mountdata() const { return admin + "/state/device/vdrive1/mountdata"; }

    // The media policy's lines (class file "media"), read again at once.
    void media_policy(const std::string &lines)
    {
        write_file(class_file("media"), lines);
        cvcf__free_some_class_data(CVCF_CLASS_MEDIA);
    }

    // Opens the drive (with a tape loaded) into handle.
    void open_drive()
    {
        int err = 0;
        handle = wst__open(&drive->header.uuid, drive_path.c_str(), O_RDWR, &err);
        ASSERT_GE(handle, 0) << std::hex << err;
    }

  public:
    // ---- Writing the tape ----

    // A ustar header block named name whose size field says size.
    static Bytes tar_header(const std::string &name, int size, char type = 'A')
    {
        return ustar_header(name, unsigned(size), type);
    }
    // A label block: the header, the label body, zeros up to size bytes.
    static Bytes label_block(const VolumeLabel &l, int size = 32768,
                             const std::string &name = "###LABEL")
    {
        return label_tape_block(l, size, name);
    }
    // A version-10 section label of volume id, file and sequence.
    static VolumeLabel label(const std::string &id, int file = 1, int sequence = 1, int section = 1)
    {
        VolumeLabel l;
        l.version(10)
            .text(0, id)
            .octal(160, 12, file)
            .octal(172, 12, sequence)
            .octal(184, 12, section)
            .octal(196, 12, 0x10000000 + file)
            .octal(208, 12, 0x10000000 + 5000)
            .octal(268, 12, 0x10000000)
            .octal(408, 12, 0x10000000 + 1000);
        return l;
    }

  protected:
    // Device operations on the open handle; each returns the status code.
    int write_block(const Bytes &b)
    {
        wst_status st{};
        wst__exec(handle, WST_OP_WRITE, const_cast<unsigned char *>(b.data()), int(b.size()), 0,
                  &st);
        return st.code;
    }
    int filemark(int n = 1)
    {
        wst_status st{};
        wst__exec(handle, WST_OP_WFM, nullptr, n, 0, &st);
        return st.code;
    }
    int rewind()
    {
        wst_status st{};
        wst__exec(handle, WST_OP_REWIND, nullptr, 0, 0, &st);
        return st.code;
    }
    int op(int code, int count)
    {
        wst_status st{};
        wst__exec(handle, code, nullptr, count, 0, &st);
        return st.code;
    }
    // The drive's block position (via the primitives' own reader).
    std::vector<unsigned char> position()
    {
        qdv_tape_pos p{};
        int err = 0;
        EXPECT_TRUE(qdv__read_pos(handle, &p, &err)) << std::hex << err;
        return {p.data, p.data + p.length};
    }
    bool at_bot()
    {
        int state = 0, err = 0;
        wst__dev_state(handle, &state, &err);
        return (state & WST_STATE_BOT) != 0;
    }

    std::string drive_path;
    qde_device *drive = nullptr;
    qnp_device_ref ref{};
    int handle = -1;
    // The test service daemon, for the tests whose peer is scripted.
    HelperProcess daemon;
    CatalogServiceDaemon catalog_daemon;
    bool catalog_started = false;
    qdb_rhandle *catalog = nullptr;
};

} // namespace kd_test

#endif
