// The changer commands on a scripted changer, for what the virtual library
// never answers: a changer without element sensing probed by self-moves, a
// drive whose identity cannot be read, the door and the front panel. The
// commands run in this process on the handler kdt would have opened.
#include "core/devices/changer_handler.h"
#include "core/devices/tests/devices_fixture.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "programs/utilities/kdt/internal/kdt_internal.h"

namespace
{

using kd_test::Answer;
using kd_test::Bytes;
using kd_test::check_answer;
using kd_test::scripted;

class KdtScriptedChanger : public kd_test::Devices
{
  protected:
    void SetUp() override
    {
        Devices::SetUp();
        scripted().peripheral_type = 8;
        scripted().product = "CHANGER";
        // Transport 1, storage 100-109, one port at 200, two drives at 300.
        scripted().mode_pages[0x1D] = {23, 0,  0, 0,   0x1D, 18, 0, 1,  0, 1, 0, 100,
                                       0,  10, 0, 200, 0,    1,  1, 44, 0, 2, 0, 0};
        scripted().mode_pages[0x1F] = {23, 0, 0, 0, 0x1F, 18, 0, 0, 0, 0x0E, 0x0E, 0x0E,
                                       0,  0, 0, 0, 0,    0,  0, 0, 0, 0,    0,    0};
        ASSERT_EQ(th__init(), TH_VERSION);
    }
    void TearDown() override
    {
        kd::kdt::State &s = kd::kdt::state();
        int err = 0;
        if (s.handler.handle >= 0) th__close(s.handler.handle, &err);
        s.handler = kd::kdt::Device{};
        s.one_command = false;
        s.error = 0;
        th__term();
        Devices::TearDown();
    }

    // Opens the changer with robot table fields (by number) as kdt's
    // handler and shows its geometry, as oh does.
    void open_changer(const std::map<int, int> &fields)
    {
        std::string line = "\"scripted\" \"SCRIPTED\" \"CHANGER\"";
        for (int i = 0; i < 28; ++i) {
            auto f = fields.find(i);
            line += " " + std::to_string(f != fields.end() ? f->second : 0);
        }
        kd_test::write_file(root + "/device/kd_robots", "version 10\n" + line + "\n");
        th_open_request req{};
        req.name = "scripted0";
        int o[3], err = 0;
        kd::kdt::State &s = kd::kdt::state();
        s.handler.handle = th__open(&req, &o[0], &o[1], &o[2], 0, &err);
        ASSERT_GE(s.handler.handle, 0) << std::hex << err;
        s.one_command = true;
        testing::internal::CaptureStdout();
        const int shown = kdt__changer_setup();
        std::fflush(stdout);
        const std::string said = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(shown) << said;
        shown_ = said;
        capability_requests_ = 0;
        for (const Bytes &cdb : scripted().sent_with(0x1A))
            if ((cdb[2] & 0x3F) == 0x1F) ++capability_requests_;
        scripted().clear_sent();
    }
    std::string shown_;           // what the last open_changer's set-up printed
    int capability_requests_ = 0; // and how often the capability page was asked for

    // Runs one command line; what it printed.
    static std::string run(const std::string &line)
    {
        testing::internal::CaptureStdout();
        kd::kdt::command_loop(line);
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    static Answer data(const Bytes &b)
    {
        Answer a;
        a.data = b;
        return a;
    }
};

// Without element sensing an element is moved onto itself: a move that
// works means full, "source is empty" means empty, any other failure is
// reported with the element's running index and shows it inaccessible.
TEST_F(KdtScriptedChanger, WithoutElementSensingSelfMovesFindTheCartridges)
{
    open_changer({{0, 7}});
    if (HasFatalFailure()) return;
    kd::kdt::state().handler.ok[3] = 0;
    const struct {
        const char *element;
        Answer answer;
        const char *report, *line;
        int address;
    } cases[] = {
        {"se1", data({}), "",
         "se1 : acc=1, exc=0, full=1,  (volid not reported), source=[unknown]\n", 100},
        {"se2", check_answer(5, 0x3B, 0x0E), "",
         "se2 : acc=1, exc=0, full=0,  (volid not reported), source=[unknown]\n", 101},
        {"iee1", check_answer(4, 0x40, 0),
         "iee1: checking slot 1 for cartridge: hardware or diagnostic failure (SCSI library)\n",
         "acc=0, exc=0, full=0,  (volid not reported), source=[unknown]\n", 200},
    };
    for (const auto &c : cases) {
        scripted().next[0xA5] = {c.answer};
        const std::string said = run(std::string("se ") + c.element);
        EXPECT_NE(said.find(c.report), std::string::npos) << c.element << "\n" << said;
        EXPECT_NE(said.find(c.line), std::string::npos) << c.element << "\n" << said;
        ASSERT_EQ(scripted().sent_with(0xA5).size(), 1u) << c.element;
        const Bytes cdb = scripted().sent_with(0xA5)[0];
        // Transport 1, the element as source and destination.
        EXPECT_EQ(cdb[3], 1) << c.element;
        EXPECT_EQ(cdb[5], c.address) << c.element;
        EXPECT_EQ(cdb[7], c.address) << c.element;
        scripted().clear_sent();
    }
    EXPECT_NE(run("se iee1").find("iee1: acc=1, exc=0, full=1,"), std::string::npos);
}

// A drive whose identity read fails is reported and left out of the table.
TEST_F(KdtScriptedChanger, ADriveWithoutAnIdentityIsLeftOut)
{
    open_changer({{0, 7}});
    if (HasFatalFailure()) return;
    Bytes id(96, 0);
    id[28] = 2, id[29] = 1, id[31] = 30;
    std::memcpy(id.data() + 32, "VENDOR  PRODUCT-NAME    SER123", 30);
    scripted().next[0xB8] = {check_answer(4, 0x40, 0), data(id)};
    const std::string said = run("id");
    EXPECT_NE(said.find(": hardware or diagnostic failure (SCSI library)\n"), std::string::npos)
        << said;
    // The texts as the changer sent them, blanks and all, set the widths.
    EXPECT_NE(said.find("dte  vendor    product           serial number\n"
                        " 2   VENDOR    PRODUCT-NAME      SER123\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("\n 1   "), std::string::npos) << said;
    EXPECT_EQ(scripted().sent_with(0xB8).size(), 2u);
}

// The door and the front panel reach the changer as the commands the
// robot table gives; the panel text is the words joined, each with a
// blank.
TEST_F(KdtScriptedChanger, DoorAndPanelCommandsAreSent)
{
    open_changer({{0, 7}, {4, 1}, {5, 1}, {7, 2}, {8, 32}, {17, 1}, {18, 1}});
    if (HasFatalFailure()) return;
    EXPECT_EQ(run("od"), "");
    EXPECT_EQ(run("cd"), "");
    ASSERT_EQ(scripted().sent_with(0xA5).size(), 2u);
    EXPECT_EQ(scripted().sent_with(0xA5)[0], (Bytes{0xA5, 0, 0, 1, 0, 200, 0, 200, 0, 0, 0, 0x40}));
    EXPECT_EQ(scripted().sent_with(0xA5)[1][11], 0x80);
    EXPECT_EQ(run("di 1 0 0 HELLO THERE"), "");
    ASSERT_EQ(scripted().last_out.size(), 88u);
    EXPECT_EQ(std::string(scripted().last_out.begin() + 8, scripted().last_out.begin() + 20),
              "HELLO THERE ");
    EXPECT_EQ(kd::kdt::state().error, 0);
    EXPECT_NE(run("di 3 0 0 X").find("display: illegal request"), std::string::npos);
    EXPECT_EQ(kd::kdt::state().error, TH_ERR_ILLEGAL_REQUEST);
}

// A changer that answers the capability request with a unit attention
// twice: the handler opens, and oh's set-up asks again until the masks
// come, then shows the geometry.
TEST_F(KdtScriptedChanger, AnAttentionIsAskedThrough)
{
    const Answer attention = check_answer(6, 0x55, 0x00); // unit attention, no named cause
    const Bytes geometry = scripted().mode_pages[0x1D];
    scripted().next[0x1A] = {data(geometry), data(geometry), attention, attention};
    open_changer({});
    EXPECT_EQ(capability_requests_, 3);
    EXPECT_NE(shown_.find("    10 se : 100 - 109\n"), std::string::npos) << shown_;
    EXPECT_NE(shown_.find("ok_ops: move=1"), std::string::npos) << shown_;
}

} // namespace
