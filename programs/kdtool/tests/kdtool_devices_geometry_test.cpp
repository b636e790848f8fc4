// lsdev --geometry's printer in this process on a scripted changer: what
// a virtual library never does, a command that fails with its sense.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "core/devices/changer_handler.h"
#include "core/devices/devices.h"
#include "core/testsupport/catalog_installation.h"
#include "core/testsupport/scripted_device.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdtool/devices/kdtool_devices.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::scripted;

std::string *g_printed = nullptr;

int capture_output(int, const char *, const char *text)
{
    *g_printed += text;
    return static_cast<int>(std::strlen(text));
}
int no_input(int, char *buf, int)
{
    buf[0] = '\0';
    return 0;
}
const tio__callbacks kCapture = {capture_output, no_input};

class ChangerGeometry : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        kd_test::make_catalog_installation(dir.path());
        kd_test::enter_admin_thread();
        ASSERT_TRUE(kd_test::use_scripted_drive(dir.path()));
        write_robots({{"CHANGER", {{0, 7}, {16, 1}}}});
        scripted().peripheral_type = 8;
        scripted().product = "CHANGER";
        // Transport 1, storage 100-109, one port at 200, two drives at 300.
        scripted().mode_pages[0x1D] = {23, 0, 0,  0,   0x1D, 18, 0, 1, 0, 1, 0, 100,
                                       0,  10, 0, 200, 0,    1,  1, 44, 0, 2, 0, 0};
        scripted().mode_pages[0x1F] = {23, 0, 0, 0, 0x1F, 18, 0, 0, 0, 0x0E, 0x0E, 0x0E,
                                       0,  0, 0, 0, 0,    0,  0, 0, 0, 0,    0,    0};
        ASSERT_EQ(th__init(), TH_VERSION);
        tio__init();
        g_printed = &printed;
        tio__set_callback(&kCapture);
        kd::cvt::session() = kd::cvt::Session{};
    }
    void TearDown() override
    {
        tio__set_callback(nullptr);
        tio__term();
        th__term();
        wst__term();
        kd_test::leave_admin_thread();
    }
    // The robot table: per product, field number: value (the rest 0). A
    // changer takes the first entry whose product is part of its own, so
    // no product here may hold another.
    void write_robots(const std::map<std::string, std::map<int, int>> &products)
    {
        std::string table = "version 10\n";
        for (const auto &[product, fields] : products) {
            table += "\"scripted\" \"SCRIPTED\" \"" + product + "\"";
            for (int i = 0; i < 28; ++i) {
                const auto f = fields.find(i);
                table += " " + std::to_string(f != fields.end() ? f->second : 0);
            }
            table += "\n";
        }
        kd_test::write_file(dir.path() + "/device/kd_robots", table);
    }
    kd_test::ScratchDir dir;
    std::string printed;
};

// A failing command prints its error and, below it, the changer's log entry
// of it.
TEST_F(ChangerGeometry, AFailureShowsTheLastErrorLogged)
{
    scripted().next[0xB8].push_back(kd_test::check_answer(4, 0x44, 0x00));
    const uu_uuid library{};
    cvt__print_geometry(0, &library, "scripted0");
    const size_t failed = printed.find("    Dte  1:  getting status for dte 1: ");
    ASSERT_NE(failed, std::string::npos) << printed;
    const std::string after = printed.substr(failed);
    const size_t logged = after.find("\n\nLast error logged:\n");
    ASSERT_NE(logged, std::string::npos) << printed;
    const std::string entry = after.substr(logged, after.find("    Dte  2:") - logged);
    EXPECT_NE(entry.find("read el stat dte, first=300, cnt=1\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("sk=hdwr err, asc=44, ascq=0\n"), std::string::npos) << entry;
    // The entry is shown once: dte 2's own failure logged nothing new.
    EXPECT_EQ(printed.find("Last error logged", failed + logged + 20), std::string::npos)
        << printed;
}

// The whole display above the dtes, for a plain changer and for one whose
// entry sets every characteristic: each switch lands in its own column, the
// row line appears only with two-dimensional names, and the display's
// physical and logical sizes are not swapped.
TEST_F(ChangerGeometry, CharacteristicsFollowTheChangersEntry)
{
    const std::string head = "    Element counts / addresses:\n"
                             "        1 mte: 1\n"
                             "       10 se : 100 - 109\n"
                             "        1 iee: 200\n"
                             "        2 dte: 300 - 301\n"
                             "    Moves:\n"
                             "       From mte, to: mte 0   se 0   iee 0   dte 0\n"
                             "       From  se, to: mte 0   se 1   iee 1   dte 1\n"
                             "       From iee, to: mte 0   se 1   iee 1   dte 1\n"
                             "       From dte, to: mte 0   se 1   iee 1   dte 1\n";
    struct Case {
        const char *product;
        std::map<int, int> fields;
        std::string block;
    };
    const Case cases[] = {
        {"FLATLIB",
         {{0, 7}, {16, 1}},
         "    Ok_ops: move=1, reserve=0 sense_dev=1, sense_ele=1, unload_any=1, "
         "sense_dev_range=0\n"
         "    Device characteristics: two_d=0, is_120=0, fake_mte=0, fake_iee=0, one_target=0\n"
         "    State of barcode reader: absent\n"
         "    Display:  none\n"},
        // Rows of 5 in magazines of 20, a 2-line panel of 20 characters
        // holding 4 logical lines, a barcode reader that tags every status.
        {"ROWLIB",
         {{0, 7}, {1, 2}, {2, 5}, {3, 20}, {5, 2}, {6, 20}, {7, 4}, {9, 1}, {11, 1}, {12, 1},
          {13, 1}, {14, 1}, {15, 1}, {16, 1}},
         "    Ok_ops: move=1, reserve=0 sense_dev=1, sense_ele=1, unload_any=1, "
         "sense_dev_range=0\n"
         "    Device characteristics: two_d=1, is_120=0, fake_mte=1, fake_iee=1, one_target=1\n"
         "      row size = 5, magazine size = 20\n"
         "    State of barcode reader: present\n"
         "    Display:  pdlines=2, ldlines=4, pdchars=20, can_blink=1, can_scroll=1\n"},
    };
    std::map<std::string, std::map<int, int>> table;
    for (const Case &c : cases)
        table[c.product] = c.fields;
    write_robots(table);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.product);
        scripted().product = c.product;
        printed.clear();
        const uu_uuid library{};
        cvt__print_geometry(0, &library, "scripted0");
        const size_t dtes = printed.find("    Dte  1:");
        ASSERT_NE(dtes, std::string::npos) << printed;
        EXPECT_EQ(printed.substr(0, dtes), head + c.block);
    }
}

} // namespace
