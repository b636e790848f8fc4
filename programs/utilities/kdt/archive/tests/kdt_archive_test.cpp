// kdt over a tape the real kdtar wrote: a small tree backed up through the
// NDMP test servers onto the virtual tape (kdtar_ndmp_installation.h), then
// read back block by block: the volume label, the header listing, the
// header search across blocks, and over every block the header test agrees
// with the catalog's own header check.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "programs/kdtar/tests/kdtar_ndmp_installation.h"
#include "testsupport/outside_program.h"

namespace
{

class KdtArchive : public kd_test::KdtarNdmpInstallation
{
  protected:
    // kdt on the library's drive with input; its output.
    std::string kdt(const std::string &input, int *status)
    {
        kd_test::OutsideProgram p;
        if (!p.start(KDT_PROGRAM, {"-t", "vdrive1"})) {
            ADD_FAILURE() << "kdt did not start";
            return "";
        }
        p.write_input(input);
        p.close_input();
        int s = 0;
        EXPECT_TRUE(p.wait_exit(&s, std::chrono::seconds(120))) << p.output();
        *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
        return p.output();
    }
};

TEST_F(KdtArchive, ATapeKdtarWroteReadsBackHeaderByHeader)
{
    const std::string tree = work.path() + "/tree";
    ASSERT_EQ(sh("mkdir -p " + tree + "/top/sub && printf 'alpha\\n' > " + tree +
                 "/top/a.txt && head -c 200000 /dev/urandom > " + tree + "/top/sub/b.bin"),
              0);
    const std::string bdf = work.path() + "/filer.bdf";
    kd_test::write_file(bdf, ":filer\n+" + tree + "\n");
    kd_test::ProgramResult b = kdtar({"-g", bdf, "-v", "-SG", "-SU"});
    ASSERT_TRUE(kd_test::kdtar_ended_well(b)) << b.output << servers();

    std::string input = "a 1m\nrew\nr\ndvl\nmark0\ndth\nmark1\nfth 20 4096\nmark2\nrew\n";
    for (int i = 0; i < 60; ++i)
        input += "r\ndth\n";
    input += "q\n";
    int status = 0;
    const std::string out = kdt(input, &status);
    const size_t m0 = out.find("unknown command: mark0"), m1 = out.find("unknown command: mark1"),
                 m2 = out.find("unknown command: mark2");
    ASSERT_TRUE(m0 != std::string::npos && m1 != std::string::npos && m2 != std::string::npos)
        << out;
    const std::string label = out.substr(0, m0), listing = out.substr(m0, m1 - m0),
                      search = out.substr(m1, m2 - m1);
    EXPECT_NE(label.find("S/w compression:"), std::string::npos) << label;
    EXPECT_EQ(label.find("doesn't look like"), std::string::npos) << label;
    EXPECT_NE(listing.find("     0   0000  LF_LABEL      ###LABEL\n"), std::string::npos)
        << listing;
    // Past the label's records the search reads on to the first entry.
    EXPECT_NE(search.find("tar header found at relative block 1, offset 0:\n"
                          "    name:      ./\n"),
              std::string::npos)
        << search;
    EXPECT_NE(out.find("\n  1536   0003  LF_NORMAL     ./top/sub/b.bin\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("DISAGREE"), std::string::npos) << out;
}

} // namespace
