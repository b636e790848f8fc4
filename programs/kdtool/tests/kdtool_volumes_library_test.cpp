// The volume commands on volumes that the library commands labelled with
// the real kdtar in the virtual library vl (drive vd1): both lsvol
// variants, the selection and rmvol on what the labels made.
#include <gtest/gtest.h>

#include <string>

#include "programs/kdtool/tests/support/kdtool_library_domain.h"

namespace
{

using kd_test::has;

class LabelledVolumes : public kd_test::LibraryDomain
{
  protected:
    void SetUp() override
    {
        LibraryDomain::SetUp();
        if (HasFatalFailure()) return;
        kd_test::ToolRun r =
            tool({"mkdev", "-t", "lib", "--virtual", "-a", me_name + ":" + vdir + "/vl", "vl"});
        ASSERT_EQ(r.status, 0) << r.output;
        r = tool({"mkdev", "-t", "tape", "--virtual", "-l", "vl", "-d", "1", "-a",
                  me_name + ":" + vdir + "/vd1", "vd1"});
        ASSERT_EQ(r.status, 0) << r.output;
        r = tool({"insertvol", "-L", "vl", "-b", "LB0001", "1", ";", "insertvol", "-L", "vl", "-b",
                  "LB0002", "2", ";", "labelvol", "-D", "vd1", "1-2"});
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(has(r.output, "set mh db volume id \"\" (retid \"LB0002\")")) << r.output;
    }
};

TEST_F(LabelledVolumes, ListedSelectedAndKept)
{
    // The labels named the tapes by barcode alone: --all leaves them out,
    // --novid lists them.
    kd_test::ToolRun r = tool({"lsvol", "--all"});
    EXPECT_TRUE(has(r.output, "Warning: no matches.\n")) << r.output;
    r = tool({"lsvol", "--all", "-n", "-H"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, " LB0001 ")) << r.output;
    EXPECT_TRUE(has(r.output, " LB0002 ")) << r.output;

    // The library variant lists the library's own inventory.
    r = tool({"lsvol", "-L", "vl"});
    EXPECT_TRUE(has(r.output, "LB0001")) << r.output;
    EXPECT_FALSE(has(r.output, "Error")) << r.output;

    r = tool({"lsvol", "-l", "-b", "LB0002"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "    Barcode:            LB0002\n")) << r.output;
    EXPECT_TRUE(has(r.output, "    Current location:   vl\n")) << r.output;

    // A labelled volume keeps its record until it expires.
    r = tool({"rmvol", "--nq", "-b", "LB0001"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "use --force option to remove it")) << r.output;
    r = tool({"lsvol", "-b", "LB0001", "-s", "-H"});
    EXPECT_FALSE(has(r.output, "Warning: no matches.")) << r.output;
    r = tool({"rmvol", "--nq", "-f", "-b", "LB0001"});
    EXPECT_EQ(r.status, 0) << r.output;
    r = tool({"lsvol", "-b", "LB0001"});
    EXPECT_TRUE(has(r.output, "Warning: no matches.\n")) << r.output;
}

} // namespace
