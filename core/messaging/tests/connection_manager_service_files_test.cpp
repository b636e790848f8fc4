// The real service daemon serves the configuration file requests beside the
// connection manager's own: a class file fetched and written back by a
// proven program of the domain's host, the device list sent through the
// text-list transfer. (Remote log lines: tools_remote_logs_test.)
#include "core/config/configuration.h"
#include "programs/testsupport/proven_serviced.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace
{

class ServiceFiles : public kd_test::ProvenServiced
{
  protected:
    void SetUp() override
    {
        // An ASSERT that fails in the base SetUp returns only from that function, so the failure
        // has to be asked for here before the scratch directory is used.
        ProvenServiced::SetUp();
        if (HasFatalFailure()) return;
        std::string p = dir.path();
        // p grows with each part, making /sys, /sys/bus and so on one level at a time, and is left
        // naming the devices directory for the loop below.
        for (const char *part : {"/sys", "/bus", "/scsi", "/devices"})
            ASSERT_EQ(mkdir((p += part).c_str(), 0755), 0);
        // Only unit 2:0:4:0 gets type 8; the other two get type 1.
        for (const char *unit : {"3:0:1:0", "2:0:4:0", "3:0:2:0"}) {
            ASSERT_EQ(mkdir((p + "/" + unit).c_str(), 0755), 0);
            kd_test::write_file(p + "/" + unit + "/type",
                                std::string(unit) == "2:0:4:0" ? "8\n" : "1\n");
        }
        // The names the pass-through driver gave them.
        for (const char *d : {"/run", "/run/map"})
            ASSERT_EQ(mkdir((dir.path() + d).c_str(), 0755), 0);
        kd_test::write_file(dir.path() + "/run/map/3:0:1:0", "DeviceName=kdt0\n");
        kd_test::write_file(dir.path() + "/run/map/2:0:4:0", "DeviceName=kdl0\n");
        kd_test::write_file(dir.path() + "/run/map/3:0:2:0", "DeviceName=kdt1\n");
        // The daemon starts last, with its two variables pointing at the finished trees, so it
        // lists these units and not the machine's own.
        start_daemon({}, {"KDSYSFS=" + dir.path() + "/sys", "KDRUNDIR=" + dir.path() + "/run"});
    }
    std::string class_file(const std::string &name) const
    {
        return inst.admin + "/config/default/" + name;
    }
};

TEST_F(ServiceFiles, FilesAndDevicesOfAnotherHost)
{
    std::string text(5000, 'x');
    kd_test::write_file(class_file("media"), text);
    cvcf_cached_file *f = nullptr;
    int err = 0;

    ASSERT_TRUE(cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_POLICY_CLASS, "media", &f, &err))
        << std::hex << err << kd_test::serviced_log(inst);
    EXPECT_EQ(std::string(f->data, static_cast<size_t>(f->length)), text);
    // The 6 counts "short\n" without its terminator. Replacing changes the cached copy; the update
    // writes it back, and the file read from disk must hold none of the 5000 old bytes.
    ASSERT_TRUE(cvcf__replace_text(f, "short\n", 6, &err));
    ASSERT_TRUE(cvcf__update(f, &err)) << std::hex << err;
    EXPECT_EQ(kd_test::read_file(class_file("media")), "short\n");

    tx_text_list *list = nullptr;
    ASSERT_TRUE(cvcf__enum_phys_devices(&cvd__admin_cdesc, CVCF_ENUM_CHANGERS | CVCF_ENUM_TAPES,
                                        &list, &err))
        << std::hex << err << kd_test::serviced_log(inst);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 3);
    // kdl0 comes from the unit made second but is expected first, so the list does not follow the
    // order of creation.
    EXPECT_STREQ(list->entries[0], "//./kdl0");
    EXPECT_STREQ(list->entries[1], "//./kdt0");
    EXPECT_STREQ(list->entries[2], "//./kdt1");
    tx__free_text_list(&list);
}

} // namespace
