// A drive's mount database lives on the administrative server, whatever
// host the drive hangs off: a program of a media server of the domain (an
// installation of its own) reads and writes it
// through the server's service daemon. The first read of a new drive makes
// the file there, which only a proven media server may do; reads are open to the
// member's plain connections, writes are not.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/config/configuration.h"
#include "core/media/device_manager.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/device_objects.h"
#include "core/objects/object_store.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "programs/kdserviced/tests/support/svcd_domain_fixture.h"

namespace
{

constexpr char kMountDbDrive[] = "66666666-6666-6666-6666-666666666666";
constexpr char kOtherDrive[] = "77777777-7777-7777-7777-777777777777";
constexpr char kUnknownDrive[] = "88888888-8888-8888-8888-888888888888";

class KdservicedMountDb : public kd_test::ServicedDomainFixture
{
  protected:
    void SetUp() override
    {
        ServicedDomainFixture::SetUp();
        if (HasFatalFailure()) return;
        // Plain connections while the member gets its certificate: on one
        // machine its request cannot pass an SSL peer's address check.
        plain_security();
        make_member(QHO_ROLE_MEDIASERVER);
        if (HasFatalFailure()) return;
        for (const char *d : {kMountDbDrive, kOtherDrive}) {
            ASSERT_TRUE(make_member_drive(d)) << d;
        }
        std::vector<std::string> args = proving_args();
        args.insert(args.end(), {"-d", "-T", "-M"});
        start(args);
        start_member({}, true);
        ASSERT_TRUE(member_log_shows("host certification successful")) << member_log() << log();
        // The member copies the revocation list after its certificate; this
        // process's SSL needs that copy.
        const std::string crl = member_inst.db + "/wallet/crl.txt";
        ASSERT_TRUE(wait_for([&] {
            return kd_test::exists(crl) &&
                   kd_test::read_file(crl) == kd_test::read_file(inst.admin + "/security/crl.txt");
        })) << member_log();

        // This process is a program of the member host: its identity, its
        // wallet, the administrative server where the identity says.
        setenv("KDREGISTRY", registry(member_inst).c_str(), 1);
        ASSERT_EQ(cvcf__init(), CVCF_VERSION);
        ASSERT_EQ(qzn__init(), QZN_VERSION);
        ASSERT_EQ(qdv__init(), QDV_VERSION);
        initialised = true;
        int err = 0;
        cvu_host_id id{};
        ASSERT_TRUE(cvcf__local_read_host_id(&id, &err)) << std::hex << err;
        cvu__register_host_id(nullptr, &err);
        const bool registered = cvu__register_host_id(&id, &err) != 0;
        cvu__free_host_id_contents(&id);
        ASSERT_TRUE(registered) << std::hex << err;
        daemon.map_service_port();
    }
    void TearDown() override
    {
        if (initialised) {
            cvd__cache_ident_flags(0);
            qdv__term();
            qzn__term();
            cvcf__term();
        }
        ServicedDomainFixture::TearDown();
    }

    // A tape drive reached by the member host, made in the administrative
    // server's object store before its daemon loads it.
    bool make_member_drive(const char *uuid)
    {
        const std::string admin_registry = registry(inst);
        const char *before = std::getenv("KDREGISTRY");
        const std::string saved = before != nullptr ? before : "";
        setenv("KDREGISTRY", admin_registry.c_str(), 1);
        bool ok = false;
        std::thread t([&] { ok = make_drive_here(uuid); });
        t.join();
        if (before != nullptr) setenv("KDREGISTRY", saved.c_str(), 1);
        return ok;
    }
    static bool make_drive_here(const char *uuid)
    {
        cvcf__init();
        qde__init();
        int err = 0;
        cvu_host_id id{};
        bool ok = cvcf__local_read_host_id(&id, &err) && cvu__register_host_id(&id, &err);
        cvu__free_host_id_contents(&id);
        qob__local_set_cvserviced(QOB_MODE_LOCAL);
        ok = ok && qde__local_setup(&err);
        qob_object *request = nullptr, *made = nullptr;
        if (ok)
            ok = qob__make_shell(QOB_TYPE_DEVICE, (std::string("drive-") + uuid[0]).c_str(),
                                 &request, &err);
        if (ok) {
            auto *d = reinterpret_cast<qde_device *>(request);
            uu__from_string(&request->uuid, uuid, &err);
            d->flags = QDE_KIND_TAPE;
            uu_uuid member{};
            uu__from_string(&member, kMember, &err);
            ok = qde__add_attachment(d, &member, "/dev/nst0", nullptr, &err) != nullptr &&
                 qob__local_create(request, &made, &err);
        }
        if (!ok) ADD_FAILURE() << "drive " << uuid << std::hex << " 0x" << err;
        qob__free(request);
        qde__local_teardown(&err);
        qde__term();
        cvcf__term();
        return ok;
    }
    std::string mountdata(const char *uuid) const
    {
        return inst.admin + "/state/device/drive-" + uuid[0] + "/mountdata";
    }
    // Connections proven by the member's certificate, or plain ones.
    static void proven(bool on) { cvd__cache_ident_flags(on ? CVD_IDENT_SSL : 0); }
    static bool read(const char *uuid, qdv_mount_info *m, int *err)
    {
        uu_uuid u{};
        uu__from_string(&u, uuid, err);
        return qdv__read_mount_db(&u, m, err) != 0;
    }
    static bool write(const char *uuid, const qdv_mount_info &m, int *err)
    {
        uu_uuid u{};
        uu__from_string(&u, uuid, err);
        return qdv__write_mount_db(&u, &m, err) != 0;
    }

    bool initialised = false;
};

TEST_F(KdservicedMountDb, AMediaServersDriveIsKeptOnTheAdministrativeServer)
{
    proven(true);
    qdv_mount_info m{};
    int err = 0;
    ASSERT_TRUE(read(kMountDbDrive, &m, &err)) << std::hex << err << log();
    const qdv_mount_info zero{};
    EXPECT_EQ(std::memcmp(&m, &zero, sizeof m), 0);
    ASSERT_TRUE(kd_test::exists(mountdata(kMountDbDrive))) << log();
    EXPECT_EQ(kd_test::read_file(mountdata(kMountDbDrive)), "");

    m.rw_mode = QDV_MODE_OVERWRITE;
    m.lformat = QDV_LFMT_KDTAR;
    std::strcpy(m.volume_id, "VOL007");
    m.file_no = 3;
    m.mount_flags = QDV_MF_EOD;
    m.vol_oid = 12;
    ASSERT_TRUE(write(kMountDbDrive, m, &err)) << std::hex << err << log();
    EXPECT_EQ(kd_test::read_file(mountdata(kMountDbDrive)), "mnt rw mode:        overwrite\n"
                                                            "mnt volume format:  kdtar\n"
                                                            "mnt volume id:      VOL007\n"
                                                            "mnt volume oid:     12\n"
                                                            "mnt file number:    3 EOD\n");
    qdv_mount_info back{};
    ASSERT_TRUE(read(kMountDbDrive, &back, &err)) << std::hex << err;
    EXPECT_EQ(back.rw_mode, QDV_MODE_OVERWRITE);
    EXPECT_EQ(back.lformat, QDV_LFMT_KDTAR);
    EXPECT_STREQ(back.volume_id, "VOL007");
    EXPECT_EQ(back.file_no, 3);
    EXPECT_EQ(back.mount_flags, uint32_t(QDV_MF_EOD));
    EXPECT_EQ(back.vol_oid, 12);
    // Nothing of it on the member's own installation.
    EXPECT_FALSE(kd_test::exists(member_inst.admin + "/state/device"));
    EXPECT_GE(count(log(), "CVCF__FIND_FILE_REQ_MT"), 2) << log();
}

// What the media server's plain connections may do: read a file that is there;
// neither make a new drive's file nor change one. A drive the server does
// not know has no file, not even for a proven member.
TEST_F(KdservicedMountDb, PlainConnectionsOnlyRead)
{
    proven(true);
    qdv_mount_info m{};
    int err = 0;
    m.rw_mode = QDV_MODE_READ;
    std::strcpy(m.volume_id, "VOL008");
    ASSERT_TRUE(write(kMountDbDrive, m, &err)) << std::hex << err << log();
    const std::string kept = kd_test::read_file(mountdata(kMountDbDrive));

    proven(false);
    qdv_mount_info back{};
    ASSERT_TRUE(read(kMountDbDrive, &back, &err)) << std::hex << err << log();
    EXPECT_STREQ(back.volume_id, "VOL008");

    m.rw_mode = QDV_MODE_WRITE;
    EXPECT_FALSE(write(kMountDbDrive, m, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(mountdata(kMountDbDrive)), kept);

    EXPECT_FALSE(read(kOtherDrive, &back, &err));
    EXPECT_EQ(err, CVD_ERR_UNTRUSTED_HOST) << std::hex << err;
    EXPECT_FALSE(kd_test::exists(mountdata(kOtherDrive)));

    proven(true);
    EXPECT_FALSE(read(kUnknownDrive, &back, &err));
    EXPECT_NE(err, 0);
    EXPECT_NE(err, CVD_ERR_UNTRUSTED_HOST) << std::hex << err;
}

} // namespace
