// vfylibs by the real kdtool against the real kdserviced and the kdrobotd it
// starts, on the device set of the fixture: the virtual library reports
// each dte's drive by the vsn of the drive object there, each virtual drive
// reports the vsn it was made with.
#include <gtest/gtest.h>

#include <string>

#include "programs/kdtool/tests/support/kdtool_device_set.h"

namespace
{

using kd_test::has;
using VerifyLibraries = kd_test::DeviceSet;

TEST_F(VerifyLibraries, RightThenSwappedIds)
{
    kd_test::ToolRun r = tool({"vfylibs"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "\nNo errors encountered verifying configuration.\n")) << r.output;
    r = tool({"vfylibs", "-v", "vl"});
    EXPECT_TRUE(has(r.output, "vd1  id matches\n")) << r.output;

    // The two drives swapped in the library: each reports the serial
    // number the library gives for the other's dte. With serial numbers
    // checked, the device layer refuses each drive at its attach point;
    // without, both ids are compared. Dte errors, not command errors.
    const std::string vsn1 = device("vd1").vsn, vsn2 = device("vd2").vsn;
    kd_test::write_file(vdir + "/vd1/serial", vsn2 + "\n");
    kd_test::write_file(vdir + "/vd2/serial", vsn1 + "\n");
    r = tool({"vfylibs"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "            Error: Unable to access attach point\n")) << r.output;
    r = tool({"setp", "devices/checkserialnumbers", "no", ";", "vfylibs"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "      dte 1  vd1  ((from library) Tervane VT-1 " + vsn1 +
                                  ") ...\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "            Wrong id reported by drive:\n"
                              "            (from library) Tervane VT-1 " +
                                  vsn1 +
                                  "\n"
                                  "            (from drive) Tervane VT-1 " +
                                  vsn2 +
                                  "\n"
                                  "            (It does match the id of dte 2 in library vl.)\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "            (It does match the id of dte 1 in library vl.)\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "\nSummary of verify errors:\n   dte configuration errors:   2\n"))
        << r.output;

    // A serial number no dte reports.
    kd_test::write_file(vdir + "/vd2/serial", "ELSEWHERE\n");
    r = tool({"vfylibs", "vl"});
    EXPECT_TRUE(has(r.output, "            (No other dte found with an id that matches this id.)\n"))
        << r.output;
}

TEST_F(VerifyLibraries, NamesAndTables)
{
    kd_test::ToolRun r = tool({"vfylibs", "nosuch"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "\nThe following requested library name(s) were not found:\n"
                              "   nosuch\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "   library resolution errors:  1\n")) << r.output;

    r = tool({"vfylibs", "sa"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "   Error: \"sa\" is not a library; skipped.\n")) << r.output;

    // A robot table of another version: the library cannot be opened, and
    // the table is named with both versions.
    const std::string table = inst.root + "/device/kd_robots";
    std::string text = kd_test::read_file(table);
    ASSERT_EQ(text.rfind("version 10\n", 0), 0u) << text;
    kd_test::write_file(table, "version 9\n" + text.substr(11));
    r = tool({"vfylibs", "vl"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "\n   Error: The dv_robots table (" + table +
                                  ")\n   is version 9; it should be version 10.\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "   library open errors:        1\n")) << r.output;
}

} // namespace
