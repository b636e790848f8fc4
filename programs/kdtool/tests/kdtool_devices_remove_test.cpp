// rmdev and rendev by the real kdtool against the real kdserviced, on the
// device set of the fixture: objects, their locations, the session
// variables and the virtual devices' directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "programs/kdtool/kdtool.h"
#include "programs/kdtool/tests/support/kdtool_device_set.h"

namespace
{

using kd_test::has;
using DeviceRemoval = kd_test::DeviceSet;

TEST_F(DeviceRemoval, RenamePairs)
{
    kd_test::ToolRun r = tool({"rendev", "sa"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: an odd number of device names was supplied\n"
                              "       at least one pair of (old, new) names is required.\n"))
        << r.output;
    EXPECT_TRUE(device("sa").found);

    r = tool({"rendev", "--nq", "sa", "sb", "vd2", "vdx"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(device("sa").found);
    EXPECT_TRUE(device("sb").found);
    EXPECT_FALSE(device("vd2").found);
    EXPECT_TRUE(device("vdx").found);
    // The stand-alone drive's location went with it, its comment renewed.
    std::string comment;
    EXPECT_FALSE(location("sa"));
    EXPECT_TRUE(location("sb", &comment));
    EXPECT_TRUE(has(comment, "sb")) << comment;
    EXPECT_FALSE(location("vdx"));

    r = tool({"rendev", "--nq", "nosuch", "x"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: can't rename device nosuch")) << r.output;
}

TEST_F(DeviceRemoval, RemoveRefusalsAndWhatGoesWithTheDevice)
{
    // Refused outright: nothing changes.
    kd_test::ToolRun r = tool({"rmdev", "--nq", "--migrate", "vd1", "sa", "vd2"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: only one device may be specified for deletion when the\n"
                              "       --migrate option is also used.\n"))
        << r.output;
    EXPECT_TRUE(device("sa").found);
    EXPECT_TRUE(device("vd2").found);
    r = tool({"rmdev", "--nq", "nosuch"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: can't remove device nosuch")) << r.output;
    r = tool({"--dryrun", "rmdev", "--nq", "sa"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(device("sa").found);

    // A virtual device whose directory is now a file is kept.
    std::filesystem::remove_all(vdir + "/vd2");
    kd_test::write_file(vdir + "/vd2", "not a drive\n");
    r = tool({"rmdev", "--nq", "vd2"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: deletion of virtual device vd2 prevented")) << r.output;
    EXPECT_TRUE(device("vd2").found);

    // The drive variable's device: removed with its location, the variable
    // unset; asked first without --nq.
    r = tool({"set", "drive", "sa", ";", "rmdev", "sa", ";", "show", "drive"}, "y\n");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Warning: removing a device to which a job is restricted will "
                              "cause the job\n         to become unusable.\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "drive          (not set)\n")) << r.output;
    EXPECT_FALSE(device("sa").found);
    EXPECT_FALSE(location("sa"));

    // The last device of a media server.
    r = tool({"mkdev", "-t", "tape", "-a", "zanhost:/dev/nst0", "zz"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = tool({"rmdev", "--nq", "zz"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Info: media server zanhost has no device attachments.\n"))
        << r.output;
}

TEST_F(DeviceRemoval, MigrateMovesRotationRulesToTheSuccessor)
{
    kd_test::ToolRun r = tool({"mkdev", "-t", "tape", "-a", me_name + ":/dev/nst5", "sb", ";",
                               "mkrot", "r", "-u", "sa:firstwrite:1week"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = tool({"lsrot", "-l", "r"});
    ASSERT_TRUE(has(r.output, "sa : firstwrite")) << r.output;

    r = tool({"rmdev", "--nq", "--migrate", "sb", "sa"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(device("sa").found);
    EXPECT_FALSE(location("sa"));
    EXPECT_TRUE(location("sb"));
    r = tool({"lsrot", "-l", "r"});
    EXPECT_TRUE(has(r.output, "sb : firstwrite")) << r.output;
    EXPECT_FALSE(has(r.output, "sa : ")) << r.output;

    r = tool({"rmdev", "--nq", "--migrate", "nosuch", "sb"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: can't resolve device name nosuch")) << r.output;
    EXPECT_TRUE(device("sb").found);
}

} // namespace
