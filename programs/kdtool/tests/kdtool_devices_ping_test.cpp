// pingdev by the real kdtool against the real kdserviced and the kdrobotd it
// starts, on the device set of the fixture: the attach points opened and
// the descriptions stored on the administrative server.
#include <gtest/gtest.h>

#include <string>

#include "programs/kdtool/tests/support/kdtool_device_set.h"

namespace
{

using kd_test::has;
using DevicePing = kd_test::DeviceSet;

TEST_F(DevicePing, AllInListOrderDescriptionsStored)
{
    kd_test::ToolRun r = tool({"pingdev", "--all"});
    // sa's device file does not exist.
    EXPECT_EQ(r.status, 1) << r.output;
    const std::string lines = "Info: library    vl               accessible.\n"
                              "Info:   drive  1 vd1              accessible.\n"
                              "Info:   drive  2 vd2              accessible.\n";
    EXPECT_TRUE(has(r.output, lines)) << r.output;
    EXPECT_TRUE(has(r.output, "Error: can't open drive sa")) << r.output;

    r = tool({"lsdev", "-d", "-N", "vd2"});
    EXPECT_TRUE(has(r.output, " Tervane VT-1 (1.1)")) << r.output;
    EXPECT_TRUE(has(r.output, " (cached)\n")) << r.output;

    r = tool({"pingdev", "-q", "vd1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Info")) << r.output;
    r = tool({"pingdev", "-v", "-H", "vd1"});
    EXPECT_TRUE(has(r.output, "Info: pinging drive vd1.\nInfo: drive      vd1              "
                              "accessible.\n"))
        << r.output;
}

TEST_F(DevicePing, NamesHostsAndRefusals)
{
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string message;
        std::string absent;
    };
    const std::vector<Case> cases = {
        {{"pingdev", "-q"}, 1, "Error: at least one device name or --all/-a is required.\n", ""},
        {{"pingdev", "--all", "vd1"},
         1,
         "Error: specify either one or more device names, or --all/-a, but not both.\n",
         ""},
        // Only zanhost's attach points: none of these devices has one.
        {{"pingdev", "--all", "-h", "zanhost"}, 0, "", "vd1"},
        {{"pingdev", "-h", "zanhost", "vd1"},
         1,
         "Error: drive vd1 has no attachment to host zanhost.\n",
         "accessible"},
        {{"pingdev", "nosuch"}, 1, "Error: can't resolve device nosuch", ""},
        // An attach point named: that device through that attach point.
        {{"pingdev", me_name + ":" + vdir + "/vd1"},
         0,
         "Info: drive      vd1              accessible.\n",
         "vd2"},
        // A drive on zanhost: tried there alone (its service daemon cannot
        // be reached), the others left out.
        {{"mkdev", "-t", "tape", "-a", "zanhost:/dev/nst0", "zz", ";", "pingdev", "--all", "-h",
          "zanhost"},
         1,
         "Error: can't open drive zz",
         "vd1"},
        {{"chdev", "-O", "vd1", ";", "pingdev", "vd1"}, 1, "Error: drive vd1 is not in service.\n",
         ""},
    };
    for (const Case &c : cases) {
        kd_test::ToolRun r = tool(c.words);
        EXPECT_EQ(r.status, c.status) << c.words.back() << " " << r.output;
        EXPECT_TRUE(has(r.output, c.message)) << c.message << " / " << r.output;
        if (!c.absent.empty()) {
            EXPECT_FALSE(has(r.output, c.absent)) << r.output;
        }
    }
}

} // namespace
