// Waiting for a writable tape on the virtual tape of a library: the
// write-protected tape goes out through the door (or, when the door
// cannot take it, to its storage element) and comes back writable. The
// library commands are this file's own, standing in for the command
// interpreter that kdtar binds weakly.
#include "core/devices/tests/virtual_devices_fixture.h"

#include <cstdarg>
#include <string>
#include <vector>

#include "core/media/library_manager.h"
#include "core/messaging/message_output.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_device_ops.h"
#include "programs/kdtar/kdtar_records.h"

namespace
{

std::vector<std::string> g_commands;
std::vector<std::string> g_events;
std::string g_out_device_waits;
int g_handle = -1;
bool g_door_fails = false;

void capture_device_waits(int, const char *format, va_list args)
{
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out_device_waits += buf;
}

// SEND DIAGNOSTIC with bit 2 of byte 1 sets the virtual tape's write
// protection.
void protect(bool on)
{
    wst_status st{};
    wst_raw_cmd(g_handle, WST_RAW_NONE, 0x1Du << 24 | (on ? 0x04u : 0u) << 16, 0, 0, nullptr, 0,
                &st);
}

} // namespace

// The library commands the waits send, answered here.
static int library_command(int, const char *line, int *err)
{
    std::string l = line;
    g_commands.push_back(l);
    *err = 0;
    if (g_door_fails && l == "move dte iee") {
        *err = LM_ERR_SOURCE_EMPTY;
        return 0;
    }
    // The operator write-enabled the tape while it was out.
    if (l == "move iee dte" || l == "load") protect(false);
    return 1;
}

namespace
{

class DeviceWaits : public kd_test::VirtualDevices
{
  protected:
    void SetUp() override
    {
        VirtualDevices::SetUp();
        std::string fields = " 99" + zeros(8) + " 6" + zeros(24);
        kd_test::write_file(root + "/device/kd_drives",
                            "version 8\n\"canned\" \"\" \"canned\"" + fields + "\n");
        std::string drive_dir = make_drive(1);
        make_tape("T1", 100);
        g_handle = open(drive_dir);
        ASSERT_GE(g_handle, 0);
        *qtar__drive() = qtar_drive{};
        qtar__drive()->tape = qtar__drive()->extensions = 1;
        qtar__session_buffer_open(g_handle, "vdrive1", 0, 0, 0, 1);
        static const qtar_device_hooks hooks = {
            [] { g_events.push_back("close"); },
            [] { g_events.push_back("reopen"); },
            [](int) { g_events.push_back("manual mode"); },
            library_command,
        };
        qtar__set_device_hooks(&hooks);
        g_commands.clear();
        g_events.clear();
        g_out_device_waits.clear();
        cvtermio_set_vprintf_func(capture_device_waits);
    }
    void TearDown() override
    {
        cvtermio_set_vprintf_func(nullptr);
        qtar__set_device_hooks(nullptr);
        kd::qtar::session().library_index = -1;
        qtar__buffer_close();
        int err = 0;
        wst__close(g_handle, &err);
        VirtualDevices::TearDown();
    }
};

TEST_F(DeviceWaits, AWriteProtectedTapeLeavesTheLibraryAndComesBackWritable)
{
    // A writable tape stays where it is.
    kd::qtar::session().library_index = 0;
    qtar__wait_writable();
    EXPECT_TRUE(g_commands.empty());
    EXPECT_EQ(g_out_device_waits, "");

    const struct {
        bool door_fails;
        std::vector<std::string> commands;
        const char *where;
    } cases[] = {
        {false, {"move dte iee", "move iee dte"}, "waiting for you in the import/export door"},
        {true, {"move dte iee", "unload", "load"}, "waiting for you in the storage element\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        g_commands.clear();
        g_events.clear();
        g_out_device_waits.clear();
        g_door_fails = c.door_fails;
        kd::qtar::session().library_index = 0;
        protect(true);
        qtar__wait_writable();
        EXPECT_EQ(g_commands, c.commands);
        EXPECT_EQ(g_events, (std::vector<std::string>{"close", "manual mode", "reopen"}));
        EXPECT_NE(g_out_device_waits.find("The tape is write protected.\n"), std::string::npos)
            << g_out_device_waits;
        EXPECT_NE(g_out_device_waits.find(c.where), std::string::npos) << g_out_device_waits;
        EXPECT_NE(g_out_device_waits.find("\"go\" to continue."), std::string::npos)
            << g_out_device_waits;
        unsigned char info[WST_INFO_SIZE] = {};
        qtar__get_info(info);
        EXPECT_FALSE(info[WST_INFO_FLAGS2] & WST_F2_WRITE_PROTECTED);
    }
    g_door_fails = false;
}

// Writing with hardware encryption on a drive that no longer offers it
// cannot wait for another tape.
TEST_F(DeviceWaits, ADriveWithoutEncryptionEndsAnEncryptingBackup)
{
    kd::qtar::Session &session = kd::qtar::session();
    session.encryption_state = 6;
    cvtermio_set_vprintf_func(nullptr);
    EXPECT_EXIT(qtar__wait_encryptable(), ::testing::ExitedWithCode(QTAR_STATUS_NO_HW_ENCRYPTION),
                "device no longer supports hardware encryption");
    // Without hardware encryption asked for there is nothing to wait for.
    session.encryption_state = 0;
    qtar__wait_encryptable();
}

} // namespace
