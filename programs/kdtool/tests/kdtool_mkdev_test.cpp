// mkdev by the real kdtool against the real kdserviced (and the kdrobotd
// it starts): virtual libraries and drives in a scratch directory, real
// and ZANTU devices as objects only.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/tests/support/kdtool_library_domain.h"

namespace
{

using kd_test::has;

// Makes libraries, drives and caps with kdtool mkdev, then looks past the printed text at what is
// left: the device object, its location, the directory of a virtual device and the drive's
// database file. Successful commands come first where later ones depend on them, since a drive
// needs its library and a duplicate needs an original. Refused commands are checked for their
// message and, for the names they tried, for leaving no device behind.
class Mkdev : public kd_test::LibraryDomain
{
  protected:
    // False for a missing path as well as for something that is not a directory, so EXPECT_FALSE
    // on it does not by itself prove that the path is absent.
    bool is_dir(const std::string &path)
    {
        struct stat st {
        };
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Builds an attach specification for this host, in the form host:path.
    std::string at(const std::string &raw) { return me_name + ":" + raw; }
};

TEST_F(Mkdev, AVirtualLibraryAndItsDrives)
{
    kd_test::ToolRun r = tool({"mkdev", "-t", "lib", "--virtual", "-a", at(vdir + "/vl"), "vl"});
    ASSERT_EQ(r.status, 0) << r.output;
    Device vl = device("vl");
    ASSERT_TRUE(vl.found);
    // The device kind shares the flags word with other bits, so it is masked out before comparing;
    // the virtual bit is then tested separately.
    EXPECT_EQ(vl.d.flags & QDE_KIND_MASK, uint32_t(QDE_KIND_LIBRARY));
    EXPECT_EQ(vl.d.flags & CVT_DEVF_VIRTUAL, uint32_t(CVT_DEVF_VIRTUAL));
    // No --secount or --vsn is given, so these counts and the 8-character vsn are what mkdev fills
    // in by itself.
    EXPECT_EQ(vl.d.n_ses, 16u);
    EXPECT_EQ(vl.d.n_iees, 0u);
    EXPECT_EQ(vl.vsn.size(), 8u);
    EXPECT_EQ(vl.d.ejection, QDE_EJECT_AUTO);
    EXPECT_TRUE(is_dir(vdir + "/vl"));
    std::string comment;
    ASSERT_TRUE(location("vl", &comment));
    EXPECT_EQ(comment, "KDN-generated location for library vl");

    r = tool({"--verbose", "mkdev", "-t", "tape", "--virtual", "-l", "vl", "-d", "1", "-a",
              at(vdir + "/vd1"), "vd1"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(has(r.output, "unable to connect to kdrobotd")) << r.output;
    // The library manager keeps the new drive's use list in its database.
    const std::string db = kd_test::read_file(inst.admin + "/state/device/vd1/db");
    EXPECT_TRUE(has(db, "use") && has(db, "all")) << db;
    Device vd1 = device("vd1");
    ASSERT_TRUE(vd1.found);
    EXPECT_EQ(vd1.d.dte, 1u);
    // The drive refers to its library by uuid, not by name.
    EXPECT_EQ(uu__compare(&vd1.d.library, &vl.d.header.uuid), 0);
    // A drive inside a library gets no location of its own, unlike the library above or the
    // standalone drive rd1 in the next test.
    EXPECT_FALSE(location("vd1"));

    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    // Each row tries to make vd2, so one lookup after each command is enough to show that nothing
    // was made. In the last two rows vd2 is itself acceptable and comes first, which shows that
    // the whole list is checked before the first device is created.
    const std::vector<Case> refused = {
        {{"mkdev", "-t", "tape", "--virtual", "-l", "vl", "-d", "1", "-a", at(vdir + "/vd2"),
          "vd2"},
         "Error: dte number 1 already assigned to drive vd1\n"},
        {{"mkdev", "-t", "tape", "-l", "vl", "-a", at("/dev/nst4"), "vd2"},
         "Error: library specification also requires a dte number.\n"},
        {{"mkdev", "-t", "tape", "-d", "2", "-a", at("/dev/nst4"), "vd2"},
         "Error: dte number also requires a library specification.\n"},
        {{"mkdev", "-t", "tape", "--vsn", "V1", "-a", at("/dev/nst4"), "vd2"},
         "Error: \"vsn\" option applies only to virtual devices\n"},
        {{"mkdev", "-t", "lib", "--secount", "4", "-a", at("/dev/sg4"), "vd2"},
         "Error: se count applies only to virtual libraries\n"},
        {{"mkdev", "-t", "tape", "-a", "nosuchhost:/dev/nst4", "vd2"},
         "Error: unable to find host nosuchhost\n"},
        {{"mkdev", "-t", "tape", "-a", "zanhost:", "vd2"},
         "Error: Unable to create device attachment.  Check <aspec> format.\n"},
        {{"mkdev", "vd2"}, "Error: --type option is required.\n"},
        // A later name that cannot be made stops the whole list.
        {{"mkdev", "-t", "tape", "vd2", "vd1"},
         "Error: can't make device vd1 - it already exists.\n"},
        {{"mkdev", "-t", "tape", "vd2", "bad:name"},
         "Error: can't make device bad:name - invalid name"},
    };
    for (const Case &c : refused) {
        r = tool(c.words);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_TRUE(has(r.output, c.message)) << r.output;
        EXPECT_FALSE(device("vd2").found) << c.message;
    }
    // The first row asked for a virtual drive at this path, so its refusal must come before the
    // directory is made.
    EXPECT_FALSE(is_dir(vdir + "/vd2"));
}

TEST_F(Mkdev, RealDrivesQueryFrequencyAndLocations)
{
    kd_test::ToolRun r =
        tool({"mkdev", "-t", "tape", "--queryfreq", "64", "-a", at("/dev/nst7"), "rd1"});
    ASSERT_EQ(r.status, 0) << r.output;
    Device rd1 = device("rd1");
    ASSERT_TRUE(rd1.found);
    // The option counts in units of 1024: 64 * 1024 = 65536.
    EXPECT_EQ(rd1.d.query_freq, 65536u);
    EXPECT_EQ(rd1.d.flags & QDE_FLAG_QUERY_FREQ, uint32_t(QDE_FLAG_QUERY_FREQ));
    EXPECT_EQ(rd1.d.flags & CVT_DEVF_AUTOMOUNT, uint32_t(CVT_DEVF_AUTOMOUNT));
    EXPECT_EQ(rd1.attachments, 1);
    // A drive outside any library stands on its own and gets a location.
    EXPECT_TRUE(location("rd1"));
    // 0 is a value the range takes: it leaves the object no frequency of
    // its own, so the driver's counts.
    r = tool({"mkdev", "-t", "tape", "--queryfreq", "0", "-a", at("/dev/nst5"), "rd0"});
    ASSERT_EQ(r.status, 0) << r.output;
    Device rd0 = device("rd0");
    ASSERT_TRUE(rd0.found);
    EXPECT_EQ(rd0.d.query_freq, 0u);
    EXPECT_EQ(rd0.d.flags & QDE_FLAG_QUERY_FREQ, 0u);
    // The same attach point again.
    r = tool({"mkdev", "-t", "tape", "-a", at("/dev/nst7"), "rd2"});
    EXPECT_EQ(r.status, 1);
    // Only the attach point clashes, as the name rd2 is new. This is why the other drives in this
    // test each use a different device path.
    EXPECT_TRUE(has(r.output, "matches existing attach point for device \"rd1\"")) << r.output;

    // A name a location already has: nothing is left of the device.
    ASSERT_EQ(tool({"mkloc", "taken"}).status, 0);
    // The attach point is unused, so the existing location name is the only reason to refuse.
    r = tool({"mkdev", "-t", "tape", "-a", at("/dev/nst8"), "taken"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: couldn't create associated location object\n")) << r.output;
    EXPECT_FALSE(device("taken").found);
    r = tool({"mkdev", "-t", "lib", "--virtual", "-a", at(vdir + "/taken"), "taken"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.output, "Error: couldn't create associated location object\n")) << r.output;
    EXPECT_FALSE(device("taken").found);
    // For a virtual library the refusal must also leave no directory behind, besides the missing
    // device object.
    EXPECT_FALSE(is_dir(vdir + "/taken"));

    // A library kdrobotd cannot open: the new drive's use list goes into
    // its database file directly.
    ASSERT_EQ(tool({"mkdev", "-t", "lib", "-a", at(vdir + "/nochanger"), "rl"}).status, 0);
    // Failing to reach kdrobotd is only a warning here: the command still ends with status 0 and
    // the drive is made.
    r = tool(
        {"--verbose", "mkdev", "-t", "tape", "-l", "rl", "-d", "1", "-a", at("/dev/nst9"), "rd9"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "Warning: unable to connect to kdrobotd")) << r.output;
    const std::string db = kd_test::read_file(inst.admin + "/state/device/rd9/db");
    EXPECT_TRUE(has(db, "use") && has(db, "all")) << db;
    // There a usage is kept in seconds, in 32 bits: a longer one is refused,
    // not wrapped.
    r = tool({"mkdev", "-t", "tape", "-l", "rl", "-d", "2", "--usage", "2 days", "-a",
              at("/dev/nst10"), "rd10"});
    EXPECT_EQ(r.status, 0) << r.output;
    // 2 days is 2 * 86400 = 172800 seconds.
    EXPECT_TRUE(has(kd_test::read_file(inst.admin + "/state/device/rd10/db"), "172800"));
    r = tool({"mkdev", "-t", "tape", "-l", "rl", "-d", "3", "--usage", "100 years", "-a",
              at("/dev/nst11"), "rd11"});
    // 100 years of 365 days is 3153600000 seconds, more than the 2147483647 a signed 32-bit number
    // holds.
    EXPECT_TRUE(has(r.output, "Error: setting drive usage - bad parameter")) << r.output;
    EXPECT_FALSE(has(kd_test::read_file(inst.admin + "/state/device/rd11/db"), "time used"));

    // --dryrun checks and makes nothing.
    r = tool({"--dryrun", "mkdev", "-t", "lib", "--virtual", "-a", at(vdir + "/dry"), "dry"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(device("dry").found);
    EXPECT_FALSE(location("dry"));
}

TEST_F(Mkdev, ZantuLibrariesDrivesAndCaps)
{
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string message;
    };
    // Order matters: z1 must exist before the z3 row can clash with it and before drives and caps
    // can name it as their library. z2 shares z1's attach point but has another --zanid and is
    // accepted; z3 repeats both and is refused.
    const std::vector<Case> cases = {
        {{"mkdev", "-t", "lib", "--zantu", "-a", "zanhost:acs1", "z0"},
         1,
         "Error: --zanid required for ZANTU libraries.\n"},
        {{"mkdev", "-t", "lib", "--zantu", "--zanid", "1", "z0"},
         1,
         "Error: Must specify --attach information for ZANTU library.\n"},
        {{"mkdev", "-t", "lib", "--class", "zantu", "--zanid", "1", "-a", at("acs9"), "z0"},
         1,
         "Error: ZANTU not supported for the OS on "},
        {{"mkdev", "-t", "lib", "--zantu", "--zanid", "1", "-a", "zanhost:acs1", "z1"}, 0, ""},
        {{"mkdev", "-t", "lib", "--zantu", "--zanid", "2", "-a", "zanhost:acs1", "z2"}, 0, ""},
        {{"mkdev", "-t", "lib", "--zantu", "--zanid", "1", "-a", "zanhost:acs1", "z3"},
         1,
         "Error: \"zanhost:acs1\" matches existing attach point for device \"z1\"\n"},
        {{"mkdev", "-t", "tape", "-l", "z1", "--dte", "4", "zd0"},
         1,
         "Error: --dte not valid for drives in ZANTU libraries.\n"},
        {{"mkdev", "-t", "tape", "-l", "z1", "--lsm", "1", "zd0"},
         1,
         "Error: must specify --lsm, --panel, and --drive when adding drive to ZAN library.\n"},
        {{"mkdev", "-t", "tape", "-l", "z1", "--lsm", "1", "--panel", "2", "--drive", "3", "zd"},
         0,
         ""},
        {{"mkdev", "-t", "cap", "-l", "z1", "--lsm", "1", "zc0"},
         1,
         "Error: must specify capid.\n"},
        {{"mkdev", "-t", "cap", "-l", "z1", "--lsm", "1", "--capid", "2", "zc"}, 0, ""},
    };
    for (const Case &c : cases) {
        kd_test::ToolRun r = tool(c.words);
        EXPECT_EQ(r.status, c.status) << c.words.back() << r.output;
        // Rows that succeed carry no message, so for them only the status is checked.
        if (!c.message.empty()) {
            EXPECT_TRUE(has(r.output, c.message)) << r.output;
        }
    }
    EXPECT_FALSE(device("z0").found);
    EXPECT_FALSE(device("z3").found);
    Device z1 = device("z1");
    ASSERT_TRUE(z1.found);
    // The z1 command asked for none of these settings, so they come with the library class.
    // Ejection is manual here, where the virtual library in the first test got automatic.
    EXPECT_EQ(z1.d.ejection, QDE_EJECT_MANUAL);
    EXPECT_EQ(z1.d.barcodes, QDE_BARCODES_ENABLED);
    EXPECT_EQ(z1.d.flags & CVT_DEVF_UNLOAD_REQUIRED, uint32_t(CVT_DEVF_UNLOAD_REQUIRED));
    EXPECT_EQ(z1.d.flags & QDE_FLAG_ZAN, uint32_t(QDE_FLAG_ZAN));
    // Only the part of "zanhost:acs1" after the colon is kept as the host name.
    EXPECT_EQ(z1.zantu_host, "acs1");
    EXPECT_EQ(z1.d.zan_id, 1);
    // These drives take --lsm, --panel and --drive in place of --dte, yet the dte field is still
    // filled. For 1, 2 and 3 the low part is 3 * 1024 + 2 * 32 + 1 = 0xC41, and the top bit is
    // set.
    EXPECT_EQ(device("zd").d.dte, 0x80000C41u);
    EXPECT_EQ(device("zc").d.dte, 0x80010001u);
    // Like drives in other libraries, drives and caps in a ZANTU library get no location object.
    EXPECT_FALSE(location("zd"));
    EXPECT_FALSE(location("zc"));
}

} // namespace
