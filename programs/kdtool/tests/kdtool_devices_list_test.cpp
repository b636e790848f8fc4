// lsdev by the real kdtool against the real kdserviced and the kdrobotd it
// starts, on the device set of the fixture.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/tests/support/kdtool_device_set.h"
#include "testsupport/outside_program.h"

namespace
{

using kd_test::has;

using DeviceListing = kd_test::DeviceSet;

// Table-driven: each row is one kdtool run, checked for its exit status, for text that must appear
// and for text that must not. Rows that need a reservation put resdev and lsdev on one command
// line, joined by a ";" word, so the kdtool that takes the reservation is also the one that lists
// it.
TEST_F(DeviceListing, FormsAndRefusals)
{
    struct Case {
        std::vector<std::string> words;
        int status;
        // Each part is searched for on its own, so the order between parts is not checked. Lines
        // whose order matters are joined into one part: the plain lsdev row expects the library
        // with drive 1 and drive 2 directly under it, while the standalone drive sa may stand
        // anywhere.
        std::vector<std::string> parts; // each in the output
        std::string absent;             // never in the output (empty: no check)
    };
    // The absent text is what tells similar forms apart: "-t lib" must drop the library's drives,
    // "-s" must drop the state column, and "-r --me" must leave out vd2, which nobody reserved.
    // The refused rows expect status 1 along with their message.
    const std::vector<Case> cases = {
        {{"lsdev"},
         0,
         {row("library", "vl", "in service") + row("  drive 1 ", "vd1", "in service") +
              row("  drive 2 ", "vd2", "in service"),
          row("drive", "sa", "in service")},
         ""},
        {{"lsdev", "-T", "vd2"}, 0, {row("", "vd2", "in service")}, ""},
        {{"lsdev", "-H", "vd2"}, 0, {row("drive", "vd2", "in service")}, ""},
        {{"lsdev", "-t", "lib"}, 0, {row("library", "vl", "in service")}, "vd1"},
        {{"lsdev", "-s"}, 0, {"vl\nvd1\nvd2\n", "sa\n"}, "in service"},
        {{"lsdev", "-v", "-m"},
         1,
         {"Error: mutually exclusive options specified; choose only one of\n"},
         ""},
        {{"lsdev", "--me"}, 1, {"Error: --me is permitted only with --reserved.\n"}, ""},
        {{"lsdev", "nosuch"}, 1, {"nosuch"}, ""},
        {{"lsdev", "-l", "vd1"},
         0,
         {"vd1:\n    Device type:            tape (virtual)\n",
          "    Library:                vl\n    DTE:                    1\n",
          "    Use list:               all\n", "    Drive usage:            ",
          "    In service:             yes\n", "    Attachment 1:\n        Host:               " +
                                                  me_name + "\n"},
         "Reservation"},
        {{"lsdev", "-l", "vl"},
         0,
         {"vl:\n    Device type:            library (virtual)\n",
          "    Barcode reader:         ", "    UUID:                   "},
         ""},
        {{"resdev", "vd1", ";", "lsdev", "-l", "-v", "vd1"},
         0,
         {"    Reservation 1:\n        Component:          kdtool\n        Host:               " +
          me_name + "\n        Process:            "},
         ""},
        {{"resdev", "vd1", ";", "lsdev", "-r", "--me", "-s"}, 0, {"vd1\n"}, "vd2"},
        {{"resdev", "vd1", ";", "lsdev", "-v", "vd1"}, 0, {"  in use by kdtool on " + me_name},
         ""},
    };
    for (const Case &c : cases) {
        kd_test::ToolRun r = tool(c.words);
        // The last word of the command and the full output go into the failure text, since many
        // rows begin with the same lsdev.
        EXPECT_EQ(r.status, c.status) << c.words.back() << " " << r.output;
        for (const std::string &p : c.parts)
            EXPECT_TRUE(has(r.output, p)) << p << " / " << r.output;
        if (!c.absent.empty()) {
            EXPECT_FALSE(has(r.output, c.absent)) << r.output;
        }
    }
}

// Covers three sources of a description: read from the drive during this run, taken from the
// stored copy and marked as cached, or not available at all. The product text is the same in the
// first two, so only the mark distinguishes them.
TEST_F(DeviceListing, DescriptionsFreshCachedOrMissing)
{
    kd_test::ToolRun r = tool({"lsdev", "-d", "vd1"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, " Tervane VT-1 (1.1)")) << r.output;
    EXPECT_FALSE(has(r.output, "(cached)")) << r.output;
    // The pingdev hint belongs to listings that lack a description, so it must stay away here and
    // also below, where a cached description was found.
    EXPECT_FALSE(has(r.output, "pingdev")) << r.output;

    // Not opened, or held by another kdtool so the probe cannot open it:
    // the stored description, marked.
    r = tool({"lsdev", "-d", "-N", "vd1"});
    EXPECT_TRUE(has(r.output, " Tervane VT-1 (1.1)")) << r.output;
    EXPECT_TRUE(has(r.output, " (cached)\n")) << r.output;
    kd_test::OutsideProgram other;
    ASSERT_TRUE(other.start(KDTOOL_PROGRAM, {"-u", "admin", "-p", "pw"}, env));
    // The second kdtool stays running with its input open, so its reservation of vd1 lasts while
    // the next lsdev runs. The show command is there for its output: it is handled after resdev,
    // so once its line arrives the reservation has been dealt with. Without that wait, lsdev could
    // reach the drive first and print a fresh description.
    ASSERT_TRUE(other.write_input("resdev vd1\nshow drive\n"));
    ASSERT_TRUE(other.wait_line("drive          (not set)")) << other.output();
    r = tool({"lsdev", "-d", "vd1"});
    EXPECT_TRUE(has(r.output, " Tervane VT-1 (1.1)")) << r.output;
    EXPECT_TRUE(has(r.output, " (cached)\n")) << r.output;
    EXPECT_FALSE(has(r.output, "pingdev")) << r.output;

    // Neither: the warning and the closing hint.
    r = tool({"lsdev", "-d", "sa"});
    EXPECT_TRUE(has(r.output, "Warning: no hardware info is available for drive sa\n"))
        << r.output;
    EXPECT_TRUE(has(r.output, "\nFor any device missing a description, use \"pingdev "
                              "<devicename>\" to create one.\n"))
        << r.output;
}

// Runs the geometry display on the virtual library, then checks that the options which read
// hardware need more rights than a plain listing.
TEST_F(DeviceListing, LibraryGeometry)
{
    kd_test::ToolRun r = tool({"lsdev", "-g", "vl"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(has(r.output, "vl:\n    Device type:            library (virtual)\n")) << r.output;
    EXPECT_TRUE(has(r.output, "    Element counts / addresses:\n")) << r.output;
    // The range is inclusive: 16 slots from 4096 end at 4096 + 16 - 1 = 4111.
    EXPECT_TRUE(has(r.output, "       16 se : 4096 - 4111\n")) << r.output;
    EXPECT_TRUE(has(r.output, "    Dte  1:  ")) << r.output;
    // The virtual library's robot entry has a barcode reader that tags
    // every status, no front panel, and one-dimensional slot names.
    EXPECT_TRUE(has(r.output, "sense_dev_range=1\n"
                              "    Device characteristics: two_d=0, is_120=0, fake_mte=0, "
                              "fake_iee=0, one_target=0\n"
                              "    State of barcode reader: present\n"
                              "    Display:  none\n"
                              "    Dte  1:  "))
        << r.output;
    // Each drive line ties the configured device name to its path under the virtual library's
    // directory, so a drive matched to the wrong element would show here.
    EXPECT_TRUE(has(r.output, "name vd1 (raw device name " + vdir + "/vd1)\n")) << r.output;
    EXPECT_TRUE(has(r.output, "name vd2 (raw device name " + vdir + "/vd2)\n")) << r.output;

    // Reading the hardware takes querydevs; listing does not.
    r = tool({"mkclass", "listers", ";", "chclass", "--listconfig", "yes", "listers", ";",
              "mkuser", "lister", "--class", "listers", "--password", "secret1"});
    // Stops the test if the user could not be set up, because the refusals below would then fail
    // for a reason other than missing rights.
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char *option : {"-g", "-d"}) {
        r = as("lister", "secret1", {"lsdev", option, "vl"});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(has(r.output, "Error: insufficient rights to perform operation.\n"))
            << r.output;
    }
    // The same user and the same library without -g or -d must succeed. This shows that the two
    // refusals came from the options and not from the login or the class.
    r = as("lister", "secret1", {"lsdev", "vl"});
    EXPECT_EQ(r.status, 0) << r.output;
}

// Usage keeps its two largest parts.
TEST(UsageText, TwoLargestParts)
{
    // Parts that are zero are skipped and do not count as one of the two. 90061 is 86400 + 3600 +
    // 60 + 1, so the minute and the second are dropped, while 86400 + 59 has no hours or minutes
    // and keeps its seconds. A year counts as 365 days and a month as 30, so 31536000 + 2 *
    // 2592000 + 7 gives 1 year, 2 months and loses the 7 seconds.
    const struct {
        int seconds;
        const char *text;
    } cases[] = {
        {0, "none"},
        {1, "1 second"},
        {90061, "1 day, 1 hour"},
        {3661, "1 hour, 1 minute"},
        {86400 + 59, "1 day, 59 seconds"},
        {31536000 + 2592000 * 2 + 7, "1 year, 2 months"},
        {604800 * 3, "3 weeks"},
    };
    for (const auto &c : cases) {
        // The caller supplies the buffer, and the returned pointer is what gets compared. A fresh
        // buffer for each case keeps one result from showing up in the next.
        char text[CVT_USAGE_TEXT_SIZE];
        EXPECT_STREQ(cvt__usage_text(c.seconds, text), c.text) << c.seconds;
    }
}

} // namespace
