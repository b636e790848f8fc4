// discoverdev by the real kdtool against the real kdserviced and the NDMP
// test server serving a device list for filer2 (a media server reached by
// NDMP); kdhost is a media server reached by the system's own daemons.
#include <gtest/gtest.h>

#include <string>

#include "core/objects/host_objects.h"
#include "programs/kdtool/tests/support/kdtool_ndmp_fixture.h"

namespace
{

// Runs discoverdev in a domain whose hosts differ in one respect each, so that every refusal has
// its own cause, and then follows one NDMP host from an unknown drive to a known one. The fixture
// first adds a user with configuration rights, then starts a server for filer2 from a device list
// file and gives the media server role to filer2, down and kdhost. Both tests run the tool through
// admin_run, which logs in as that user, and judge it by exit status and printed text.
class Discover : public kd_test::KdtoolNdmp
{
  protected:
    // A user who may change the configuration.
    void add_objects() override
    {
        KdtoolNdmp::add_objects();
        // A fatal failure in the base method only returns from that method, so it has to be tested
        // for here before going on.
        if (HasFatalFailure()) return;
        qob_object *mods = make_class("mods", QCL_RIGHT_LISTCONFIG | QCL_RIGHT_MODCONFIG |
                                                  QCL_RIGHT_QUERYDEVS | QCL_RIGHT_MANAGEDEVS);
        make_user("mod", mods, "modpw");
    }
    void SetUp() override
    {
        KdtoolNdmp::SetUp();
        if (HasFatalFailure()) return;
        const std::string list = dir.path() + "/devices.txt";
        kd_test::write_file(list, "tape\tLTO-5\tnrst0a|4|SERIAL_NUMBER=SN1   \n");
        server("filer2", {"devices=" + list});
        // No server is started here for down, yet it gets the role too, so its refusal is about
        // service and not about a missing role.
        for (const char *name : {"filer2", "down"}) {
            kd_test::ToolRun r = admin_run({"chhost", "-r", "client,mediaserver", name});
            ASSERT_EQ(r.status, 0) << name << " " << r.output;
        }
        // kdhost's daemons are not there to be told.
        kd_test::ToolRun r =
            admin_run({"chhost", "--nocomm", "-r", "client,mediaserver", "kdhost"});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    kd_test::ToolRun admin_run(const std::vector<std::string> &words)
    {
        // The login options come before the command word, so callers pass only the command and its
        // arguments.
        std::vector<std::string> args{"-u", "mod", "-p", "modpw"};
        args.insert(args.end(), words.begin(), words.end());
        return kd_test::run_kdtool(args, "", environment());
    }
};

TEST_F(Discover, RefusedHosts)
{
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // The host filer is not given the media server role in SetUp, which is what its case relies
    // on.
    const std::vector<Case> cases = {
        {{"discoverdev", "-q"}, "Error: at least one --host <hostname> specification is required.\n"},
        {{"discoverdev", "-h", "kdhost"},
         "Error: automated device discovery is available only for NDMP hosts.\n"},
        {{"discoverdev", "-h", "filer"}, "Error: host filer is not a media server.\n"},
        {{"discoverdev", "-h", "down"}, "Error: host down is not in service.\n"},
        {{"discoverdev", "-h", "nosuch"}, "Error can't resolve host nosuch"},
    };
    for (const Case &c : cases) {
        kd_test::ToolRun r = admin_run(c.words);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(has(r.output, c.message)) << c.message << " / " << r.output;
        // A refusal must come before discovery is announced, not after a started attempt.
        EXPECT_FALSE(has(r.output, "beginning device discovery")) << r.output;
    }
}

TEST_F(Discover, NoUpdateThenQuietDiscoveryWithLocations)
{
    const std::string block = "  (new drive)\n      WWN: [none]\n"
                              "      new attach-point on filer2, rawname nrst0a\n";
    kd_test::ToolRun r = admin_run({"discoverdev", "-U", "-h", "filer2"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Info: beginning device discovery for filer2.\n")) << r.output;
    EXPECT_TRUE(has(r.output, block)) << r.output;
    r = admin_run({"lsdev", "-s"});
    // The report above named the drive, so its absence here shows that -U left the configuration
    // unchanged.
    EXPECT_FALSE(has(r.output, "nrst0a")) << r.output;

    // Quiet: nothing said, the drive made with its own location.
    r = admin_run({"discoverdev", "-q", "-h", "filer2"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "Info")) << r.output;
    r = admin_run({"lsdev", "-s"});
    // The drive's name joins host and raw name: filer2 and nrst0a give filer2_nrst0a. Its
    // location, looked up next, has the same name.
    EXPECT_TRUE(has(r.output, "filer2_nrst0a\n")) << r.output;
    r = admin_run({"lsloc", "-s"});
    EXPECT_TRUE(has(r.output, "filer2_nrst0a")) << r.output;

    // Known now: no changes.
    r = admin_run({"discoverdev", "-h", "filer2"});
    EXPECT_EQ(r.status, 0) << r.output;
    // This depends on the quiet run having stored the drive, since the device list is still the
    // same.
    EXPECT_TRUE(has(r.output, "Info: no device configuration changes found for filer2.\n"))
        << r.output;

    // A second drive found by a reported discovery: its own location too.
    kd_test::write_file(dir.path() + "/devices.txt",
                        "tape\tLTO-5\tnrst0a|4|SERIAL_NUMBER=SN1   \n"
                        "tape\tLTO-5\tnrst1a|4|SERIAL_NUMBER=SN2   \n");
    // The rewritten list keeps the first drive with its serial number SN1, so nrst1a with SN2 is
    // the only new entry.
    r = admin_run({"discoverdev", "-h", "filer2"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "new attach-point on filer2, rawname nrst1a\n")) << r.output;
    r = admin_run({"lsloc", "-s"});
    EXPECT_TRUE(has(r.output, "filer2_nrst1a")) << r.output;
}

} // namespace
