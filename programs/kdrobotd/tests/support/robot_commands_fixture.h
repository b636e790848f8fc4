// The library commands against the robot daemon kdserviced starts for the
// session: RobotFixture's installation, this process a user who manages
// devices, the terminal's lines captured; bin/kdtar a program that leaves
// no status file. A test changes the library's state file in
// before_domain, before the daemon starts.
#ifndef KD_PROGRAMS_KDROBOTD_TESTS_SUPPORT_ROBOT_COMMANDS_FIXTURE_H
#define KD_PROGRAMS_KDROBOTD_TESTS_SUPPORT_ROBOT_COMMANDS_FIXTURE_H

#include <string>
#include <unistd.h>

#include "core/media/internal/library_client_internal.h"
#include "core/tools/library_commands.h"
#include "core/media/library_manager.h"
#include "core/objects/class_objects.h"
#include "core/testsupport/terminal_capture.h"
#include "core/tools/tools.h"
#include "programs/kdrobotd/tests/support/robot_fixture.h"

namespace kd_test
{

class KdrobotdLibraryCommands : public RobotFixture
{
  protected:
    void SetUp() override
    {
        RobotFixture::SetUp();
        if (HasFatalFailure()) return;
        // The library commands' kdtar runs leave no status file.
        ASSERT_EQ(symlink("/bin/true", (inst.root + "/bin/kdtar").c_str()), 0);
        before_domain();
        start_domain();
        if (HasFatalFailure()) return;
        ASSERT_EQ(rlm__init(), RLM_VERSION);
        rlm = true;
        int err = 0;
        // A user who manages devices.
        ASSERT_TRUE(qtl__set_rights(QCL_RIGHT_MANAGEDEVS, 0, &err)) << err;
        static const tio__callbacks terminal{capture_terminal_line, nullptr};
        captured_terminal().clear();
        tio__set_callback(&terminal);
    }
    void TearDown() override
    {
        tio__set_callback(nullptr);
        int err = 0;
        if (qlm_started)
            for (int i = 0; i < QLM_HANDLES; ++i)
                if (kd::qlm::state()->slots[i] != nullptr) qlm__close(i, &err);
        if (rlm) rlm__term(&err);
        RobotFixture::TearDown();
    }
    virtual void before_domain() {}
    static std::string terminal() { return captured_terminal(); }
    // Whether the library's state file has a cartridge in slot.
    bool slot_full(int slot) const
    {
        const std::string text = "\n" + read_file(state_file()),
                          element = "\nin se" + std::to_string(slot - 1) + ":";
        return text.find(element) != std::string::npos &&
               text.find(element + " vacant") == std::string::npos;
    }
    // The virtual library's state file: its element lines.
    std::string state_file() const
    {
        char path[1100];
        char uuid[UU_STRING_SIZE] = "";
        uu__to_string(&library->header.uuid, uuid);
        int err = 0;
        EXPECT_TRUE(cvcf__build_name(CVCF_NK_VDB, uuid, path, sizeof path, 1, &err));
        return path;
    }
    bool rlm = false;
};

} // namespace kd_test

#endif
