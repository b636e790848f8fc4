// The changer commands on the virtual library through the real kdserviced,
// both drives empty: element status with volume ids and sources, drive
// identities, a move into a drive, element names, and the geometry shown
// again after the handler is closed.
#include "programs/utilities/kdt/tests/kdt_fixture.h"

#include <string>

namespace
{

class KdtChanger : public kd_test::Kdt
{
  protected:
    void SetUp() override
    {
        tape_in_drive = false;
        Kdt::SetUp();
        if (HasFatalFailure()) return;
        // The library's row: its barcode reader present (field 9).
        kd_test::write_file(root + "/device/kd_robots",
                            "version 10\n\"vl\" \"Tervane\" \"VL-1\" 7" + zeros(8) + " 1" +
                                zeros(18) + "\n");
    }

    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
};

TEST_F(KdtChanger, ElementsIdentitiesMovesAndNames)
{
    start();
    const Run r = kdt({}, "oh vlib\nies\nse\nid\nmv se1\nmv\nmv se1 dte1\nse dte1\nde se3\nde\n"
                          "ch\noh vlib\nies\nq\n");
    EXPECT_GT(r.status, 2) << r.output;
    EXPECT_TRUE(has(r, "kdt> mte1: acc=1, exc=0, full=0,  (volid not reported), source=[unknown]\n"
                       "se1 : acc=1, exc=0, full=1,  volid = \"VT0001\",      volseq=0, "
                       "source=[unknown]\n"
                       "se2 : acc=1, exc=0, full=1,  volid = \"VT0002\",      volseq=0, "
                       "source=[unknown]\n"
                       "se3 : acc=1, exc=0, full=1,  volid = \"VT0003\",      volseq=0, "
                       "source=[unknown]\n"
                       "se4 : acc=1, exc=0, full=0,  (volid not reported), source=[unknown]\n"
                       "iee1: acc=1, exc=0, full=0,  (volid not reported), source=[unknown]\n"
                       "iee2: acc=1, exc=0, full=0,  (volid not reported), source=[unknown]\n"
                       "dte1: acc=1, exc=0, full=0,  (volid not reported), source=[unknown]\n"
                       "dte2: acc=1, exc=0, full=0,  (volid not reported), source=[unknown]\n"
                       "kdt> "))
        << r.output;
    // The vendor column widened to the longest vendor, the product's at
    // its least.
    EXPECT_TRUE(has(r, "kdt> dte  vendor   product  serial number\n"
                       " 1   Tervane  VT-1     SN-ONE\n"
                       " 2   Tervane  VT-1     SN-TWO\n"
                       "kdt> "))
        << r.output;
    EXPECT_TRUE(has(r, "kdt> missing dest arg\nkdt> missing src arg\nkdt> kdt> "
                       "dte1: acc=1, exc=0, full=1,  volid = \"VT0001\",      volseq=0, "
                       "source=se1\n"))
        << r.output;
    EXPECT_EQ(kd_test::read_file(lib_dir + "/dte1"), std::string("VT0001", 7));
    EXPECT_TRUE(has(r, "kdt> se3 (dec) se/3 (map) 4098 (unmap) se/3 (enc) se3\n"
                       "kdt> element spec required\n"))
        << r.output;
    EXPECT_EQ(count(r.output, "device 0x0 -- geometry:\n"), 2u) << r.output;
    // Element status is initialised while the drives are empty, and
    // refused once one is loaded; the refusal is the exit status.
    EXPECT_EQ(count(r.output, "sense_dev:"), 1u) << r.output;
    EXPECT_TRUE(has(r,
                    "kdt> sense_dev: operation not allowed while drive is loaded (SCSI library)\n"
                    "kdt> "))
        << r.output;
}

// Changer failures name the step and leave the changer's code as the exit
// status; a bad element name moves nothing.
TEST_F(KdtChanger, FailuresNameTheStep)
{
    start();
    const struct {
        const char *command;
        const char *said;
    } cases[] = {
        {"mv se9 se1", "move: invalid element address (SCSI library)\n"},
        {"mv xx9 dte1", "decode_element: invalid element address (SCSI library)\n"},
        {"od", "ctl_port: manual intervention required (SCSI library)\n"},
        {"di 1 0 0 HELLO", "display: op not supported by this dev or i/f (SCSI library)\n"},
        {"ies se1 se2", "sense_dev: op not supported by this dev or i/f (SCSI library)\n"},
    };
    for (const auto &c : cases) {
        const Run r = kdt({}, std::string("oh vlib\n") + c.command + "\n");
        EXPECT_GT(r.status, 2) << c.command << "\n" << r.output;
        EXPECT_TRUE(has(r, std::string("kdt> ") + c.said)) << c.command << "\n" << r.output;
    }
    EXPECT_EQ(access((lib_dir + "/dte1").c_str(), F_OK), -1);
}

} // namespace
