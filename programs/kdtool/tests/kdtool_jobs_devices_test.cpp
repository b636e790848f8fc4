// runjob with drives: the real kdtool against the real kdserviced, the
// kdscheduled and kdrobotd it starts, and the virtual library vl with its
// drive vd1.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "programs/kdtool/tests/support/kdtool_library_domain.h"
#include "testsupport/file_watch.h"

namespace
{

using kd_test::has;
using kd_test::ToolRun;

class JobDevices : public kd_test::LibraryDomain
{
  protected:
    void prepare_domain() override
    {
        LibraryDomain::prepare_domain();
        if (HasFatalFailure()) return;
        ASSERT_EQ(symlink(KDSCHEDULED_PROGRAM, (inst.root + "/bin/kdscheduled").c_str()), 0);
        ASSERT_EQ(symlink(KDNOTIFY_PROGRAM, (inst.root + "/bin/kdnotify").c_str()), 0);
        mkdir((inst.admin + "/config/dataset").c_str(), 0755);
        kd_test::write_file(inst.admin + "/config/dataset/ds", "dataset ds {\n}\n");
    }
    void SetUp() override
    {
        LibraryDomain::SetUp();
        if (HasFatalFailure()) return;
        for (const auto &words : std::vector<std::vector<std::string>>{
                 {"mkdev", "-t", "lib", "--virtual", "-a", me_name + ":" + vdir + "/vl", "vl"},
                 {"mkdev", "-t", "tape", "--virtual", "-l", "vl", "-d", "1", "-a",
                  me_name + ":" + vdir + "/vd1", "vd1"}}) {
            ToolRun r = tool(words);
            ASSERT_EQ(r.status, 0) << words.back() << " " << r.output;
        }
        const std::string log = inst.temp + "/kdserviced.log";
        ASSERT_TRUE(kd_test::until_files_change({inst.temp}, [&] {
            return has(kd_test::read_file(log), "note: kdscheduled listening");
        })) << kd_test::read_file(log);
    }
    std::string job_after(const std::string &output)
    {
        const size_t at = output.find("job id is ");
        if (at == std::string::npos) return "";
        const size_t end = output.find(".\n", at);
        return output.substr(at + 10, end - at - 10);
    }
    std::string tomorrow()
    {
        const time_t t = time(nullptr) + 86400;
        struct tm lt {
        };
        localtime_r(&t, &lt);
        char buf[32];
        strftime(buf, sizeof buf, "%Y/%m/%d.12:00:00", &lt);
        return buf;
    }
};

TEST_F(JobDevices, RunjobReservesTheDriveOnlyForItsRun)
{
    ToolRun made = tool({"backup", "-D", "ds", "--at", tomorrow(), "--go"});
    const std::string job = job_after(made.output);
    ASSERT_FALSE(job.empty()) << made.output;
    ToolRun r = tool({"runjob", "-a", "-d", "vl", job});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output, "Error: vl is not a tape drive.\n");
    // A finished job: refused, and the drive runjob reserved is free again
    // in the same session.
    ASSERT_EQ(tool({"canceljob", "-q", job}).status, 0);
    r = tool({"runjob", "--now", "-d", "vd1", job, ";", "resdev", "vd1"});
    EXPECT_TRUE(has(r.output, "Error: job " + job + " is cancelled; this operation does not apply.\n") ||
                has(r.output, "this operation does not apply.\n"))
        << r.output;
    EXPECT_FALSE(has(r.output, "already have")) << r.output;
    // Held before: still held after.
    r = tool({"resdev", "vd1", ";", "runjob", "--now", "-d", "vd1", job, ";", "unresdev", "vd1"});
    EXPECT_FALSE(has(r.output, "do not have")) << r.output;
    // A pending job is sent the request with the drive.
    made = tool({"backup", "-D", "ds", "--at", tomorrow(), "--go"});
    const std::string second = job_after(made.output);
    ASSERT_FALSE(second.empty()) << made.output;
    r = tool({"runjob", "-v", "-d", "vd1", "-p", "20", second});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Info: job " + second + " updated.\n");
    // --now on a drive: the request goes out with the drive, and runjob's
    // own reservation of it is given up afterwards.
    made = tool({"backup", "-D", "ds", "--at", tomorrow(), "--go"});
    const std::string third = job_after(made.output);
    ASSERT_FALSE(third.empty()) << made.output;
    r = tool({"runjob", "-v", "--now", "-d", "vd1", third, ";", "resdev", "vd1"});
    EXPECT_TRUE(has(r.output, "Info: job " + third + " updated.\n")) << r.output;
    EXPECT_FALSE(has(r.output, "already have")) << r.output;
    // A drive reserved by the session goes with a request sent.
    r = tool({"resdev", "vd1", ";", "backup", "-D", "ds", "--at", tomorrow(), "--go"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Warning: can't attach reservation data to job")) << r.output;
}

// A device restriction must stand where the family's volumes start.
TEST_F(JobDevices, RestrictionsMeetTheFamilysLocation)
{
    // The family's volumes start at the stand-alone drive sa.
    ToolRun r = tool({"mkdev", "-t", "tape", "-a", me_name + ":" + vdir + "/nodrive", "sa", ";", "mkrot",
                      "rp", "-u", "sa:firstwrite:1week", ";", "mkmf", "fam", "-r", "1week", "-R", "rp"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = tool({"backup", "-D", "ds", "-f", "fam", "-r", "vd1", ";", "lsbackup"});
    EXPECT_TRUE(has(r.output, "Error: device restriction \"vd1\" conflicts with media family "
                              "restriction \""))
        << r.output;
    EXPECT_FALSE(has(r.output, "Item #")) << r.output;
    r = tool({"backup", "-D", "ds", "-f", "fam", "-r", "sa", ";", "lsbackup"});
    EXPECT_TRUE(has(r.output, "Item #   Save data\n1        dataset ds")) << r.output;
    // Without the family, the restriction is taken.
    r = tool({"backup", "-D", "ds", "-r", "vd1", ";", "lsbackup", "-l"});
    EXPECT_TRUE(has(r.output, "    Restriction:            device vd1")) << r.output;
}

} // namespace
