// chdev by the real kdtool against the real kdserviced and the kdrobotd it
// starts, on the device set of the fixture: the stored objects, their
// locations and attachments read back after each change.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "core/messaging/service_daemon_requests.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/processes/program_manager.h"
#include "programs/kdtool/tests/support/kdtool_device_set.h"
#include "programs/kdtool/tests/support/kdtool_helper_login.h"
#include "testsupport/helper_process.h"
#include "testsupport/file_watch.h"

namespace
{

using kd_test::has;
using DeviceChange = kd_test::DeviceSet;

// Logged in as the tool is: "oos <device>" has the administrative server
// take the device out of service after a failed job, to return in an hour;
// "reason <device>" prints the device's out-of-service reason lines.
KD_TEST_HELPER(device_service)
{
    if (argc < 2) return 1;
    qob_object *device = nullptr;
    if (!kd_test::helper_login(argv[1], &device)) return 2;
    int err = 0;
    int status = 0;
    if (std::strcmp(argv[0], "oos") == 0) {
        if (!qsd__out_of_service(&device->uuid, "job1", 3600, &err)) status = 3;
    } else {
        tx_text_list *lines = nullptr;
        if (qob__fetch_supp(QOB_TYPE_DEVICE, &device->uuid, QSD_OOS_REASON_TAG, &lines, &err))
            for (int i = 0; lines != nullptr && i < lines->count; ++i)
                std::printf("%s\n", lines->entries[i]);
        else
            status = 4;
        tx__free_text_list(&lines);
    }
    if (status != 0) std::printf("failed: 0x%X\n", static_cast<unsigned>(err));
    qob__free(device);
    std::fflush(stdout);
    return status;
}

TEST_F(DeviceChange, LibraryDteAndLocations)
{
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string message; // a part of the output (empty: none checked)
        std::string device;
        int dte;       // the device's dte afterwards
        bool in_vl;    // in library vl afterwards
        bool location; // owns a location afterwards
    };
    const std::vector<Case> cases = {
        {{"chdev", "-d", "3", "vd1"}, 0, "", "vd1", 3, true, false},
        // Its own dte again is no clash; another drive's is.
        {{"chdev", "-d", "3", "vd1"}, 0, "", "vd1", 3, true, false},
        {{"chdev", "-d", "3", "vd2"}, 1, "Error: dte number 3 already assigned to drive vd1\n",
         "vd2", 2, true, false},
        {{"chdev", "-l", "nosuch", "-d", "7", "vd2"}, 1, "Error can't resolve library nosuch",
         "vd2", 2, true, false},
        {{"chdev", "-l", "vl", "vd2"}, 0, "", "vd2", 2, true, false},
        // A dte without a library: the library goes too.
        {{"chdev", "-d", "", "vd2"}, 0, "Warning: library also removed for vd2.\n", "vd2", 0,
         false, true},
        // No library any more: the dte goes too.
        {{"chdev", "-l", "", "vd1"}, 0, "Warning: dte number also removed for vd1.\n", "vd1", 0,
         false, true},
        {{"chdev", "-d", "4", "sa"}, 1, "Error: library name also required for sa.\n", "sa", 0,
         false, true},
        // A stand-alone drive put into the library loses its location.
        {{"chdev", "-l", "vl", "-d", "5", "sa"}, 0, "", "sa", 5, true, false},
    };
    const LibraryDomain::Device vl = device("vl");
    for (const Case &c : cases) {
        kd_test::ToolRun r = tool(c.words);
        EXPECT_EQ(r.status, c.status) << c.words[1] << " " << c.device << " " << r.output;
        if (!c.message.empty()) {
            EXPECT_TRUE(has(r.output, c.message)) << c.message << " / " << r.output;
        }
        const LibraryDomain::Device d = device(c.device);
        ASSERT_TRUE(d.found) << c.device;
        EXPECT_EQ(static_cast<int>(d.d.dte), c.dte) << c.device << " " << r.output;
        EXPECT_EQ(uu__compare(&d.d.library, &vl.d.header.uuid) == 0, c.in_vl) << c.device;
        EXPECT_EQ(uu__compare(&d.d.location, &uu__nil) != 0, c.location) << c.device;
        EXPECT_EQ(location(c.device), c.location) << c.device;
    }
}

// A drive taken out of service after a failure, to return on its own:
// --inservice clears the return time and interval, the flag and the reason.
TEST_F(DeviceChange, InServiceAfterAnAutomaticOutOfService)
{
    kd_test::HelperOptions options;
    options.env = env;
    auto helper = [&](const char *what) {
        kd_test::HelperResult h = kd_test::run_helper("device_service", {what, "vd2"}, options);
        EXPECT_TRUE(h.finished && kd_test::exited_with(h.status, 0)) << h.status << h.output;
        return h.output;
    };
    helper("oos");
    LibraryDomain::Device d = device("vd2");
    ASSERT_EQ(d.d.in_service, 0);
    ASSERT_NE(d.d.flags & QSD_DEVICE_OUT_OF_SERVICE_FLAG, 0u);
    ASSERT_NE(d.d.rts_time, 0u);
    ASSERT_EQ(d.d.rts_interval, 3600u);
    ASSERT_TRUE(has(helper("reason"), "job1")) << helper("reason");
    kd_test::ToolRun r = tool({"lsdev", "-l", "vd2"});
    EXPECT_TRUE(has(r.output, "    In service:             no (auto)\n")) << r.output;
    EXPECT_TRUE(has(r.output, "    Not in service reason:  ")) << r.output;
    EXPECT_TRUE(has(r.output, "    Auto in service time:   ")) << r.output;

    r = tool({"chdev", "--inservice", "vd2"});
    EXPECT_EQ(r.status, 0) << r.output;
    d = device("vd2");
    EXPECT_EQ(d.d.in_service, 1);
    EXPECT_EQ(d.d.flags & QSD_DEVICE_OUT_OF_SERVICE_FLAG, 0u);
    EXPECT_EQ(d.d.rts_time, 0u);
    EXPECT_EQ(d.d.rts_interval, 0u);
    EXPECT_EQ(helper("reason"), "");
}

TEST_F(DeviceChange, AttributesAttachmentsAndService)
{
    kd_test::ToolRun r = tool({"chdev", "-E", "20", "vl"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(device("vl").d.n_ses, 20u);

    r = tool({"chdev", "-a", me_name + ":" + vdir + "/other", "vd1"});
    EXPECT_TRUE(has(r.output, "Warning: changing virtual attach points is not allowed; option "
                              "ignored.\n"))
        << r.output;
    EXPECT_EQ(device("vd1").attachments, 1);

    r = tool({"chdev", "-R", me_name + ":" + vdir + "/nodrive", "sa"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(device("sa").attachments, 0);
    r = tool({"chdev", "-R", me_name + ":/dev/none", "sa"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: can't find attachment for sa.\n")) << r.output;

    // The serial number the drive reports.
    r = tool({"chdev", "--updateserialnumber", "vd1"});
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string serial = device("vd1").d.serial;
    EXPECT_FALSE(serial.empty());
    r = tool({"lsdev", "-d", "vd1"});
    EXPECT_TRUE(has(r.output, "Serial number " + serial)) << serial << " / " << r.output;

    r = tool({"chdev", "-O", "vd2", ";", "lsdev", "vd2", ";", "chdev", "-o", "vd2"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "not in service")) << r.output;
    EXPECT_EQ(device("vd2").d.in_service, 1);

    // Moving a media server's only device away from it.
    r = tool({"mkdev", "-t", "tape", "-a", "zanhost:/dev/nst0", "zz"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = tool({"chdev", "-a", me_name + ":/dev/nst9", "zz"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Info: media server zanhost has no device attachments.\n"))
        << r.output;

    r = tool({"chdev", "-x", "zantu", "vd1"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: change to class zantu not permitted.\n")) << r.output;
}

// ZANTU libraries: z1 on zanhost, whose service daemon cannot be reached,
// and zl on this host, whose kdserviced starts the component stand-in as
// zl's library daemon (component 88) once zl exists. This host runs the
// one operating system ZANTU libraries are made for.
class ZantuChange : public kd_test::DeviceSet
{
  protected:
    void prepare_domain() override
    {
        LibraryDomain::prepare_domain();
        if (HasFatalFailure()) return;
        ASSERT_EQ(symlink(KD_COMPONENT_STANDIN, (inst.root + "/bin/kdzanlibd").c_str()), 0);
        open_store();
        if (HasFatalFailure()) return;
        auto *me = find<qho_host>(QOB_TYPE_HOST, me_name);
        ASSERT_NE(me, nullptr);
        me->os_type = 15;
        int err = 0;
        ASSERT_TRUE(qob__local_update(QOB_TYPE_HOST, &me->header, nullptr, &err)) << err;
        close_store();
    }
    std::string serviced_log() const { return kd_test::read_file(inst.temp + "/kdserviced.log"); }
    // Whether kdserviced's log shows text within 30 s.
    bool serviced_shows(const std::string &text) const
    {
        return kd_test::until_files_change({inst.temp},
                                           [&] { return has(serviced_log(), text); });
    }
};

TEST_F(ZantuChange, ConnectionAttributesStayWhileTheLibraryDaemonRunsOrIsUnknown)
{
    kd_test::ToolRun r =
        tool({"mkdev", "-t", "lib", "--zantu", "--zanid", "1", "-a", "zanhost:acs1", "z1", ";",
              "mkdev", "-t", "cap", "-l", "z1", "--lsm", "1", "--capid", "2", "zc", ";",
              "mkdev", "-t", "lib", "--zantu", "--zanid", "4", "-a", me_name + ":acs2", "zl"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(serviced_shows("kdzanlibd started in pid")) << r.output << serviced_log();
    const uint32_t cap_dte = device("zc").d.dte;
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string message;
        std::string device;
        uint32_t zan_id; // the library's afterwards
    };
    const std::vector<Case> cases = {
        {{"chdev", "--addattach", "zanhost:acs3", "z1"},
         1,
         "Error: add/remove attachment not permitted for ZANTU library.\n",
         "z1",
         1},
        // Whether z1's daemon runs cannot be learnt: nothing changes.
        {{"chdev", "--zanid", "5", "z1"},
         1,
         "Error: problem checking library-dependent attributes for 'z1'",
         "z1",
         1},
        {{"chdev", "--capid", "3", "zc"},
         1,
         "Error: problem checking library-dependent attributes for 'zc'",
         "z1",
         1},
        {{"chdev", "--zanid", "6", "zl"},
         1,
         "Error: KDN services must be stopped on host '" + me_name +
             "' before changing the '--zanid/-g' attribute.\n",
         "zl",
         4},
        // An attribute the daemon does not use.
        {{"chdev", "--debug", "yes", "zl"}, 0, "", "zl", 4},
    };
    for (const Case &c : cases) {
        r = tool(c.words);
        EXPECT_EQ(r.status, c.status) << c.words[1] << " " << r.output;
        EXPECT_TRUE(has(r.output, c.message)) << c.message << " / " << r.output;
        const LibraryDomain::Device d = device(c.device);
        EXPECT_EQ(d.d.zan_id, c.zan_id) << c.words[1];
        EXPECT_EQ(d.attachments, 1) << c.words[1];
    }
    // The refused cap change left its position as it was.
    EXPECT_EQ(device("zc").d.dte, cap_dte);
}

} // namespace
