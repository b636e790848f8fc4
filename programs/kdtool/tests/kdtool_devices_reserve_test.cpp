// Reservations held across commands and by other kdtool processes, and
// mounting through them, by the real kdtool against the real kdserviced and
// the kdrobotd it starts for the virtual library vl (vd1, vd2 and the
// out-of-service vd3 at dte 1-3), with a stand-alone drive sa.
#include <gtest/gtest.h>

#include <string>

#include "programs/kdtool/tests/support/kdtool_library_domain.h"
#include "testsupport/outside_program.h"

namespace
{

using kd_test::has;

class DeviceReservations : public kd_test::LibraryDomain
{
  protected:
    void SetUp() override
    {
        LibraryDomain::SetUp();
        if (HasFatalFailure()) return;
        const std::vector<std::vector<std::string>> made = {
            {"mkdev", "-t", "lib", "--virtual", "-a", me_name + ":" + vdir + "/vl", "vl"},
            {"mkdev", "-t", "tape", "--virtual", "-l", "vl", "-d", "1", "-a",
             me_name + ":" + vdir + "/vd1", "vd1"},
            {"mkdev", "-t", "tape", "--virtual", "-l", "vl", "-d", "2", "-a",
             me_name + ":" + vdir + "/vd2", "vd2"},
            {"mkdev", "-t", "tape", "--virtual", "-O", "-l", "vl", "-d", "3", "-a",
             me_name + ":" + vdir + "/vd3", "vd3"},
            {"mkdev", "-t", "tape", "-a", me_name + ":" + vdir + "/nodrive", "sa"},
        };
        for (const auto &words : made) {
            kd_test::ToolRun r = tool(words);
            ASSERT_EQ(r.status, 0) << words.back() << " " << r.output;
        }
    }
    // A second kdtool reading commands from a pipe; holding lists the
    // drives it reserves before anything else runs.
    void hold(kd_test::OutsideProgram &other, const std::string &drives)
    {
        ASSERT_TRUE(other.start(KDTOOL_PROGRAM, {"-u", "admin", "-p", "pw"}, env));
        ASSERT_TRUE(other.write_input("resdev " + drives + "\nshow drive\n"));
        ASSERT_TRUE(other.wait_line("drive          (not set)")) << other.output();
        ASSERT_FALSE(has(other.output(), "Error")) << other.output();
    }
    void add_hold(kd_test::OutsideProgram &other, const std::string &drive)
    {
        ASSERT_TRUE(other.write_input("resdev " + drive + "\nshow library\n"));
        ASSERT_TRUE(other.wait_line("library        (not set)")) << other.output();
    }
    // The drive's mount database, empty when none was written.
    std::string mount_record(const std::string &drive)
    {
        const std::string path = inst.admin + "/state/device/" + drive + "/mountdata";
        return kd_test::exists(path) ? kd_test::read_file(path) : std::string();
    }
};

struct Case {
    std::vector<std::string> words;
    int status;
    std::string message; // a part of the output
    std::string absent;  // never in the output (empty: no check)
};

TEST_F(DeviceReservations, OwnSessionRules)
{
    const std::vector<Case> cases = {
        {{"resdev", "vd2", ";", "resdev", "vd2"}, 1, "Error: you already have drive vd2 reserved.\n",
         ""},
        {{"resdev", "vd1", "vd2", ";", "unresdev", "vd1", ";", "resdev", "vd1"}, 0, "", "Error"},
        {{"unresdev", "--all", "x"}, 1, "Error: no names are permitted with \"--all\".\n", ""},
        {{"unresdev", "--all"}, 0, "", "Error"},
        {{"resdev", "vd1", ";", "unresdev", "--all", ";", "unresdev", "vd1"},
         1,
         "Error: you do not have drive vd1 reserved.\n",
         ""},
        {{"resdev", "nosuch"}, 1, "Error: can't resolve device nosuch", ""},
        {{"resdev", "--in", "vd1"}, 1, "Error: device vd1 is not a library.\n", ""},
        {{"resdev", "vd3"}, 0, "Warning: drive vd3 is not in service.\n", ""},
        {{"resdev", "--nowarn", "vd3"}, 0, "", "Warning"},
        {{"resdev", "sa", "vl"}, 0, "", "Error"},
        // Under --dryrun nothing is held or released.
        {{"--dryrun", "resdev", "vd1", ";", "unresdev", "vd2"}, 0, "", "Error"},
        {{"mountdev", "vd1"},
         1,
         "Error: mount mode required (--read/-r | --write/-w | --overwrite/-o).\n",
         ""},
        {{"mountdev", "-r", "-w", "vd1"}, 1, "Error: only one mount mode is permitted.\n", ""},
        {{"mountdev", "-r", "vl"},
         1,
         "Error: device vl is a library; this operation does not apply.\n",
         ""},
        {{"unmountdev", "vd3"}, 1, "Error: drive vd3 is not in service.\n", ""},
        {{"unmountdev", "nosuch"}, 1, "Error: can't resolve device nosuch", ""},
        // Nothing mounted: the device manager's refusal, and the
        // reservation the command took is given back.
        {{"unmountdev", "vd1", ";", "unresdev", "vd1"},
         1,
         "Error: you do not have drive vd1 reserved.\n",
         ""},
    };
    for (const Case &c : cases) {
        kd_test::ToolRun r = tool(c.words);
        EXPECT_EQ(r.status, c.status) << c.words[0] << " " << c.words.back() << " " << r.output;
        EXPECT_TRUE(has(r.output, c.message)) << c.message << " / " << r.output;
        if (!c.absent.empty()) {
            EXPECT_FALSE(has(r.output, c.absent)) << r.output;
        }
    }
}

TEST_F(DeviceReservations, HeldByAnotherKdtool)
{
    kd_test::OutsideProgram other;
    hold(other, "vd1");
    if (HasFatalFailure()) return;
    const std::string holder = "Error: drive vd1 is in use by kdtool on host " + me_name +
                               ", process " + std::to_string(other.pid()) + ".\n";
    kd_test::ToolRun r = tool({"resdev", "vd1"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, holder)) << holder << " / " << r.output;
    r = tool({"mountdev", "-r", "vd1"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, holder)) << r.output;

    // The library's first free drive in service; then the one out of
    // service, with or without the warning; then none.
    r = tool({"resdev", "--in", "vl"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Drive vd2 reserved.\n")) << r.output;
    add_hold(other, "vd2");
    if (HasFatalFailure()) return;
    r = tool({"resdev", "--in", "vl"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Drive vd3 reserved.\n")) << r.output;
    EXPECT_TRUE(has(r.output, "Warning: drive vd3 is not in service.\n")) << r.output;
    r = tool({"resdev", "--in", "--nowarn", "vl"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Drive vd3 reserved.\n")) << r.output;
    EXPECT_FALSE(has(r.output, "Warning")) << r.output;
    add_hold(other, "vd3");
    if (HasFatalFailure()) return;
    r = tool({"resdev", "--in", "vl"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(has(r.output, "Error: no drive is available in library vl.\n")) << r.output;

    // Its reservations end with it.
    other.close_input();
    int status = 0;
    ASSERT_TRUE(other.wait_exit(&status));
    r = tool({"resdev", "vd1", "vd2", "vd3"});
    EXPECT_EQ(r.status, 0) << r.output;
}

TEST_F(DeviceReservations, MountKeepsAHeldReservationAndUnmountUnloads)
{
    kd_test::ToolRun r = tool({"insertvol", "-L", "vl", "-b", "VA0001", "1", ";", "labelvol",
                               "-D", "vd1", "1", ";", "loadvol", "-D", "vd1", "1"});
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(has(r.output, "set mh db volume id \"\" (retid \"VA0001\")")) << r.output;

    r = tool({"resdev", "vd1", ";", "mountdev", "-w", "vd1", ";", "resdev", "vd1"});
    EXPECT_TRUE(has(r.output, "Error: you already have drive vd1 reserved.\n")) << r.output;
    EXPECT_FALSE(has(r.output, "can't mount")) << r.output;
    const std::string record = mount_record("vd1");
    EXPECT_TRUE(has(record, "mnt rw mode:        write\n")) << record;
    EXPECT_TRUE(has(record, "mnt volume format:  kdtar")) << record;

    // Only drives holding a volume are listed, with the mount columns.
    r = tool({"lsdev", "-s", "-m"});
    EXPECT_TRUE(has(r.output, "vd1              in service           write      kdtar"))
        << r.output;
    EXPECT_FALSE(has(r.output, "vd2")) << r.output;

    r = tool({"unmountdev", "-u", "vd1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(mount_record("vd1"), "mnt rw mode:")) << mount_record("vd1");
    // The tape is back in its slot: it loads again.
    r = tool({"loadvol", "-D", "vd1", "1"});
    EXPECT_FALSE(has(r.output, "Error")) << r.output;
}

} // namespace
