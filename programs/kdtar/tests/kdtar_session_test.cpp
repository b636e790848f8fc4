// Session control's rules in process: the rights a session needs, the
// policy defaults of a BDF session, and the expiry of an image against its
// volume set.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "core/messaging/message_output.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"
#include "platform/time/time_calendar.h"
#include "programs/kdtar/internal/kdtar_internal.h"

// Named, so that the library's names stay out of the test files built together
// with this one.
namespace kdtar_session_test
{
using namespace kd::qtar;

namespace
{

// Text is only ever appended here, so a test clears it before the call whose message it checks.
std::string g_out_session;

// Output hook for the message layer. It appends, so a message delivered in several calls is still
// found whole; the integer argument is ignored, and vsnprintf cuts a single piece at 4095
// characters.
void capture_session(int, const char *format, va_list args)
{
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out_session += buf;
}

TEST(SessionRights, EachModeNeedsItsRight)
{
    // The privileged flag moves a create from right 3 to 4, while labelling and unlabelling both
    // need 12 whichever way the flag is set.
    const struct {
        int mode;
        bool privileged;
        int right;
    } cases[] = {
        {QTAR_MODE_CREATE, false, 3}, {QTAR_MODE_CREATE, true, 4},   {QTAR_MODE_APPEND, true, 4},
        {QTAR_MODE_LABEL, false, 12}, {QTAR_MODE_UNLABEL, true, 12}, {QTAR_MODE_LIST, false, 7},
        {QTAR_MODE_EXTRACT, true, 8}, {QTAR_MODE_EDCF, false, 7},
    };
    for (const auto &c : cases)
        EXPECT_EQ(right_needed(c.mode, c.privileged), c.right) << c.mode;
    EXPECT_STREQ(right_name(7), "perform file system restores as self");
    EXPECT_STREQ(right_name(4), "perform file system backups as privileged user");
}

TEST(SessionPolicy, BdfDefaultsAndTheirNegations)
{
    cvtermio_set_vprintf_func(capture_session);
    // Defaults apply only with a BDF: the last row has none and keeps all three at 0. An off-site
    // level drops the history default alone, and the negations are flags that switch defaults off
    // one by one or together.
    const struct {
        bool bdf;
        int negate;
        int level;
        int label, index, history;
        int status;
    } cases[] = {
        {true, 0, 0, 1, 1, 1, 0},
        {true, QTAR_NEGATE_ALL, 0, 0, 0, 0, 0},
        {true, QTAR_NEGATE_LABEL, 0, 0, 1, 1, 0},
        {true, 0, QTAR_LEVEL_OFFSITE, 1, 1, 0, 0},
        {false, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        qtar_options o{};
        o.bdf = c.bdf ? "f" : nullptr;
        o.negate = c.negate;
        o.level = c.level;
        EXPECT_EQ(policy_defaults(&o, 1, 1, 1), c.status);
        EXPECT_EQ(o.label, c.label);
        EXPECT_EQ(o.index, c.index);
        EXPECT_EQ(o.history, c.history);
    }
    // Round 0 sets level_given and round 1 sets history. Neither has a BDF, so each option must be
    // refused by itself.
    for (int which = 0; which < 2; ++which) {
        qtar_options o{};
        (which ? o.history : o.level_given) = 1;
        // Without this, the second round could pass on the message left by the first.
        g_out_session.clear();
        EXPECT_EQ(policy_defaults(&o, 1, 1, 1), QTAR_STATUS_CLI);
        EXPECT_NE(
            g_out_session.find("History update and backup level may be used only when a backup\n"
                               "description file is specified."),
            std::string::npos);
    }
    cvtermio_set_vprintf_func(nullptr);
}

TEST(SessionExpiry, AnImageMayNotOutliveItsVolumeSet)
{
    ti__init();
    cvtermio_set_vprintf_func(capture_session);
    Session s;
    // A fixed backup time makes the expected expiries exact: one week adds 604800 seconds, three
    // days add 259200.
    s.backup_time = 1700000000;
    qtar_options o{};
    o.keep_volume = {1, 1, CVU_UNIT_WEEK};
    o.keep_archive = {1, 3, CVU_UNIT_DAY};
    EXPECT_EQ(compute_expiry(s, o), 0);
    EXPECT_EQ(s.volume_expiry, s.backup_time + 7 * 86400);
    EXPECT_EQ(s.image_expiry, s.backup_time + 3 * 86400);

    // Two weeks are 1209600 seconds, past the volume set's 604800, so the image would outlive its
    // volumes.
    o.keep_archive = {1, 2, CVU_UNIT_WEEK};
    g_out_session.clear();
    EXPECT_EQ(compute_expiry(s, o), QTAR_STATUS_EXPIRY);
    EXPECT_NE(
        g_out_session.find("backup image cannot expire later than the containing volume set,\n"),
        std::string::npos);
    EXPECT_NE(g_out_session.find("which expires "), std::string::npos);

    // Without a volume retention there is nothing to outlive.
    o.keep_volume = {};
    // keep_archive is still the two weeks refused above; only the volume limit has gone.
    EXPECT_EQ(compute_expiry(s, o), 0);
    cvtermio_set_vprintf_func(nullptr);
    ti__term();
}

TEST(SessionDevice, AnAttachmentSelectionNamesTheMediaServer)
{
    // Sets a single byte, so a small number identifies each UUID; uuid(0) is all zeros and stands
    // for a UUID not given.
    auto uuid = [](unsigned char b) {
        uu_uuid u{};
        u.bytes[7] = b;
        return u;
    };
    qde_device device{};
    device.header.uuid = uuid(1);
    // A zeroed, aligned buffer one byte longer than the struct, so the byte just past the
    // attachment reads as zero. It lives on the stack, so the device must not free it.
    alignas(qde_attachment) unsigned char block[sizeof(qde_attachment) + 1] = {};
    auto *attachment = reinterpret_cast<qde_attachment *>(block);
    attachment->host = uuid(20);
    device.attachments = attachment;

    // With no device named, the host must be among the device's attachments, here only 20. With
    // this device named, the host is taken as given: 22 is selected although no attachment has it.
    const struct {
        uu_uuid device, host;
        bool selected;
        unsigned char picked;
    } cases[] = {
        {uuid(0), uuid(20), true, 20}, // any device, on a host that reaches it
        {uuid(0), uuid(21), false, 0}, // a host without an attachment
        {uuid(1), uuid(22), true, 22}, // this device, on the named host
        {uuid(2), uuid(22), false, 0}, // another device
        {uuid(1), uuid(0), false, 0},  // this device, no host named
    };
    for (const auto &c : cases) {
        rj_rsrc r{};
        r.type = RJ_RSRC_DEVICE;
        r.first = c.device;
        r.second = c.host;
        uu_uuid host{};
        EXPECT_EQ(select_attachment_host(&r, &device, &host), c.selected);
        EXPECT_EQ(host.bytes[7], c.picked);
    }
    // Resources of other types are passed over.
    rj_rsrc other{};
    // Host 20 with no device named would be selected for a device resource, so only the type
    // causes the refusal.
    other.type = RJ_RSRC_HOST;
    other.second = uuid(20);
    uu_uuid host{};
    EXPECT_FALSE(select_attachment_host(&other, &device, &host));
}

// Runs in a process of its own, because require_right ends the process when the right is lacking;
// returning 0 means the check let the user through. The argument is the path of the status file.
KD_TEST_HELPER(restore_without_right)
{
    qtl__init();
    int err = 0;
    // Every right but "perform file system restores as self".
    qtl__set_rights(0x7FDFFu & ~(1u << 7), 0, &err);
    // Must come before require_right, which does not return on refusal and leaves its status in
    // this file.
    qtar__set_status_file(argv[0]);
    require_right(QTAR_MODE_LIST, false, "someone");
    return 0;
}

TEST(SessionRights, AUserWithoutTheRestoreRightEndsWith36)
{
    kd_test::ScratchDir dir;
    kd_test::HelperResult r = kd_test::run_helper("restore_without_right", {dir / "status"});
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(kd_test::exited_with(r.status, QTAR_STATUS_LOGIN)) << r.output;
    EXPECT_NE(r.output.find("user someone has insufficient privileges to perform this operation."),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("the right needed is \"perform file system restores as self\"."),
              std::string::npos)
        << r.output;
    // rfind from position 0 tests for a prefix, so the status must be the file's first line.
    EXPECT_EQ(kd_test::read_file(dir / "status").rfind("status 36\n", 0), 0u);
}

} // namespace
} // namespace kdtar_session_test
