// What a certificate-proven peer writes through the configuration file
// requests and has acknowledged is on disk, whole: a SIGKILL right after
// the acknowledgement loses none of it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"

namespace
{

const char kSecond[] = "5b5b5b5b-0000-4000-8000-00000000000b";

class KdservicedCvcfKill : public kd_test::ServicedProvenFixture
{
  protected:
    void TearDown() override
    {
        cvd__force_nonlocal_ref(0);
        ServicedProvenFixture::TearDown();
    }
    static std::string name_of(const uu_uuid &u)
    {
        char name[UU_STRING_SIZE + 1] = "";
        cvcf__make_obj_rel_path(&u, nullptr, name);
        return name;
    }
    // The description file of the host object named name, as it is on
    // disk; "(missing)" without one.
    std::string description_of(const std::string &name) const
    {
        const std::string path = inst.admin + "/state/host/" + name + "/description";
        return kd_test::exists(path) ? kd_test::read_file(path) : "(missing)";
    }
};

TEST_F(KdservicedCvcfKill, AcknowledgedFileChangesOutliveAKill)
{
    std::string error;
    ASSERT_TRUE(kd_test::add_host_object(registry(inst), kSecond, "second", "127.0.0.2",
                                         QHO_ROLE_CLIENT, &error))
        << error;
    start_proven();
    // The administrative server is this host: its files go through its
    // service daemon only when asked to.
    cvd__force_nonlocal_ref(1);
    int err = 0;
    uu_uuid second{};
    uu__from_string(&second, kSecond, &err);
    const std::string serial(400, 's');
    const char *values[CVCF_HOST_INFO_COUNT] = {"alpha",        "Linux", "6.1", "#1", "x86_64",
                                                serial.c_str(), nullptr, nullptr, nullptr};
    // UPD_FILE and WR_FILE; FILEOP making the other host's directories
    // (and its file, deleted again); RENAME; FILEOP.
    ASSERT_TRUE(cvcf__write_host_info(&cvd__admin_cdesc, &host, values, &err))
        << std::hex << err << log();
    for (int op : {CVCF_FILEOP_CREATE, CVCF_FILEOP_DELETE})
        ASSERT_TRUE(cvcf__fileop(&cvd__admin_cdesc, op, CVCF_NK_HOST_DESCRIPTION,
                                 name_of(second).c_str(), 0, &err))
            << op << " " << std::hex << err;
    ASSERT_TRUE(cvcf__rename(&cvd__admin_cdesc, CVCF_NK_HOST_DESCRIPTION, name_of(host).c_str(),
                             name_of(second).c_str(), &err))
        << std::hex << err;
    ASSERT_TRUE(cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_CREATE, CVCF_NK_HOST_DESCRIPTION,
                             name_of(host).c_str(), 0, &err))
        << std::hex << err;
    disconnect();
    daemon.kill_hard();

    cvd__force_nonlocal_ref(0);
    std::string moved = description_of("second");
    EXPECT_NE(moved.find("alpha"), std::string::npos) << moved;
    EXPECT_NE(moved.find(serial), std::string::npos) << moved;
    EXPECT_EQ(description_of("admin"), "");
    ASSERT_TRUE(daemon.restart()) << log();
}

} // namespace
