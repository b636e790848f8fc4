// The label, overwrite and unlabel drivers on a virtual library drive,
// with the service daemon holding the catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/messaging/service_daemon_requests.h"
#include "core/objects/host_objects.h"
#include "platform/processes/program_manager.h"
#include "core/devices/ndmp_interface_manager.h"
#include "programs/kdtar/internal/kdtar_archive_state.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_archive.h"
#include "programs/kdtar/kdtar_create_archive.h"
#include "programs/kdtar/tests/label_tape_fixture.h"

namespace
{

// Runs the drivers in this process and, where the result on tape matters, reads the medium back
// through a separately opened handle instead of relying on return values alone. The drivers take
// their input from the process-wide session, archive list and archive state, which SetUp fills
// before any test body runs. A test that calls a second driver goes through relabel_state first,
// so that nothing remembered from the earlier run can stand in for what is on the tape. Calls that
// end the process run in a death-test child.
constexpr int kKdtarComponent = 1;

class CreateArchive : public kd_test::LabelTape
{
  protected:
    // The session holds a pointer to this member, so changes a test makes here reach the next
    // driver call, and TearDown clears the pointer.
    qtar_options opts{};

    void SetUp() override
    {
        LabelTape::SetUp();
        become_media_server();
        // A fatal assertion inside a helper returns only from that helper, so SetUp must stop here
        // itself.
        if (HasFatalFailure()) return;
        opts.owner_id = "oper";
        // The drive stands alone: no library daemon is waited for.
        opts.sa_drive = 1;
        kd::qtar::session().opts = &opts;
        kd::qtar::session().mode = QTAR_MODE_LABEL;
        kd::qtar::session().reserve_drive = false;
        kd::qtar::session().block_size = QTAR_DEFAULT_FACTOR * QTAR_RECORD;
        qtar__archive_list_reset();
        qtar__set_archive_options(-1, QTAR_FORMAT_UNCHANGED, 0, 0);
        ASSERT_EQ(qtar__add_archive("vdrive1", 1, 0), 1) << all_output();
        // The drivers hold the volume they write through the service daemon.
        qsd__init();
        int err = 0;
        pr__register_component(kKdtarComponent, &err);
        share_service_connection();
    }
    void TearDown() override
    {
        // The reverse of SetUp: the shared connection is closed before the service client under it
        // is terminated.
        close_service_connection();
        qsd__term();
        kd::qtar::session().writable_volumes.clear();
        qtar__close_device();
        qtar__archive_list_reset();
        kd::qtar::session().opts = nullptr;
        kd::qtar::session().mode = QTAR_MODE_NONE;
        qnp__term();
        // LabelTape takes down the host objects it set up.
        LabelTape::TearDown();
    }
    // The label at BOT as the tape holds it now, or "" for none.
    std::string label_at_bot()
    {
        // The helpers op and buffer are given no handle, so the member is set first; it goes back
        // to -1 once the handle is closed.
        handle = open(drive_dir);
        op(WST_OP_REWIND);
        buffer(true);
        char *l = nullptr;
        std::string found;
        qtar__set_probing(1);
        // The explicit length keeps any zero bytes within the label, and the copy is made before
        // the buffer is closed.
        if (qtar__read_label_here(0, &l) == 1 && l) found.assign(l, QVL_LABEL_SIZE);
        qtar__set_probing(0);
        qtar__buffer_close();
        int err = 0;
        wst__close(handle, &err);
        handle = -1;
        return found;
    }
    // Forgets what the previous driver run left in memory but leaves the tape as it is. The list
    // is emptied before the drive is added again, so the drive is listed once.
    void relabel_state()
    {
        qtar__archive_list_reset();
        kd::qtar::archive_state() = kd::qtar::ArchiveState{};
        qtar__label_reset();
        qtar__set_label_device(&uu__nil, nullptr, 1, 0);
        ASSERT_EQ(qtar__add_archive("vdrive1", 1, 0), 1) << all_output();
    }
};

TEST_F(CreateArchive, ABlankTapeIsLabelledOnceAndOverwrittenOnlyWhenAsked)
{
    EXPECT_EQ(create_archive(QTAR_CREATE_LABEL), 0) << all_output();
    std::string l = label_at_bot();
    ASSERT_EQ(l.size(), size_t(QVL_LABEL_SIZE)) << all_output();
    EXPECT_EQ(l[QVL_LB_MARKER], QVL_MARKER_SECTION);
    EXPECT_EQ(qvl__label_number(l.data(), QVL_LB_FILE, 12), 1);
    EXPECT_NE(text(l.data(), QVL_LB_VOLUME_UUID, 37), "");
    // The catalog heard of the overwrite, then of the label written.
    std::vector<std::string> sent = events();
    auto overwrite = std::find(sent.begin(), sent.end(), "overwrite");
    ASSERT_NE(overwrite, sent.end()) << all_output();
    // Searching from the overwrite event onward proves the order as well as the presence of both
    // events.
    EXPECT_NE(std::find(overwrite, sent.end(), "write"), sent.end());

    relabel_state();
    // The comma expression puts plain_output in the child too, where the message has to reach the
    // stderr that is matched.
    EXPECT_EXIT((plain_output(), create_archive(QTAR_CREATE_LABEL)), ::testing::ExitedWithCode(38),
                "this volume is already labeled.");

    // Overwriting: session control runs the unlabel driver first.
    relabel_state();
    opts.overwrite = 1;
    EXPECT_EQ(qtar__unlabel_archive(0), 0) << all_output();
    EXPECT_EQ(create_archive(QTAR_CREATE_LABEL), 0) << all_output();
    std::string again = label_at_bot();
    ASSERT_EQ(again.size(), size_t(QVL_LABEL_SIZE));
    // A different volume UUID shows that a new label was written and the first one did not
    // survive.
    EXPECT_NE(text(again.data(), QVL_LB_VOLUME_UUID, 37), text(l.data(), QVL_LB_VOLUME_UUID, 37));
}

TEST_F(CreateArchive, UnlabellingLeavesAFileMarkAtBot)
{
    ASSERT_EQ(create_archive(QTAR_CREATE_LABEL), 0) << all_output();
    relabel_state();
    ASSERT_EQ(qtar__unlabel_archive(1), 0) << all_output();
    handle = open(drive_dir);
    op(WST_OP_REWIND);
    std::vector<char> block(QTAR_DEFAULT_FACTOR * QTAR_RECORD);
    // A read stopped by a file mark delivers no data, so the count may be zero or negative; the
    // check bit tells the mark from other failures.
    wst_status st{};
    int got = wst__exec(handle, WST_OP_READ, block.data(), int(block.size()), 0, &st);
    EXPECT_LE(got, 0);
    EXPECT_TRUE(st.checks & WST_CHK_FILEMARK) << std::hex << st.code << " " << st.checks;
    int err = 0;
    wst__close(handle, &err);
    handle = -1;
}

TEST_F(CreateArchive, OwnerAndVolumeIdLimits)
{
    struct Case {
        const char *owner, *volume_id, *message;
        bool no_device;
    };
    const std::string owner32(32, 'o');
    // The owner has 32 characters, one over the limit. The volume ID ends in VWXYZ1, whose last
    // six characters are not all digits. The table keeps bare pointers, so owner32 must outlive
    // it.
    const Case cases[] = {
        {owner32.c_str(), "", "owner IDs must be 31 characters or fewer", true},
        {"oper", "ABCDEFGHIJKLMNOPQRSTUVWXYZ1",
         "last 6 characters of volume ID 'ABCDEFGHIJKLMNOPQRSTUVWXYZ1' must be numeric", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // Without a device the owner check must come before any open.
        if (c.no_device) qtar__archive_list_reset();
        else relabel_state();
        opts.owner_id = c.owner;
        qtar__set_volume_id(c.volume_id);
        EXPECT_EXIT((plain_output(), create_archive(QTAR_CREATE_LABEL)),
                    ::testing::ExitedWithCode(1), c.message);
    }
    // The loop changed the options in this process, not just in the children, so both are set
    // again. ABC123456 passes because its last six characters are 123456.
    relabel_state();
    opts.owner_id = "oper";
    qtar__set_volume_id("ABC123456");
    EXPECT_EQ(create_archive(QTAR_CREATE_LABEL), 0) << all_output();
}

} // namespace
