// chdev by the real kdtool against the real kdserviced and the kdrobotd it
// starts, on the device set of the fixture: the stored objects, their
// locations and attachments read back after each change.
#include <gtest/gtest.h>

#include <string>

#include "programs/kdtool/kdtool.h"
#include "programs/kdtool/tests/support/kdtool_device_set.h"

namespace
{

using kd_test::has;
using DeviceChange = kd_test::DeviceSet;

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

} // namespace
