// Checkpoints of a restartable NDMP backup in a scratch administrative
// directory: the checkpoint data file written and read back (also cut and
// mutated), the NODE record a restart resumes at, and what the exit keeps.
#include "core/devices/tests/ndmp_interface_fixture.h"

#include <cstdarg>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "core/messaging/message_output.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_backup.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_records.h"

namespace
{

// Runs kdtar's checkpoint functions against files in a scratch directory and looks at what they
// return, print and leave on disk. Session and backup are global state shared between the tests,
// so the fixture resets both on the way in and, on the way out, first unbinds what a test hung on
// them. SetUp also fixes the restart UUID, from which the tests build the context a restart reads
// with. Printed messages are gathered through a hook in g_out_checkpoint, where said() searches
// them.
std::string g_out_checkpoint;

void capture_checkpoint(int, const char *format, va_list args)
{
    // A single message longer than 8191 characters is cut here. Messages are appended, so text
    // printed in several calls can still be found as one piece.
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out_checkpoint += buf;
}

class Checkpoint : public kd_test::NdmpInterface
{
  protected:
    void SetUp() override
    {
        NdmpInterface::SetUp();
        qtarndmp__reset_session();
        qtarndmp__reset_backup();
        cvtermio_set_vprintf_func(capture_checkpoint);
        g_out_checkpoint.clear();
        qtarndmp_session *s = qtarndmp__session();
        // A fatal failure in SetUp keeps the test body from running, so no test works without its
        // scratch directory.
        ASSERT_EQ(qtarndmp__temp_dir(s->temp_dir, sizeof s->temp_dir), 0);
        std::snprintf(s->restart_uuid, sizeof s->restart_uuid,
                      "5a1d0c3e-7777-4888-9999-aaaabbbbcccc");
    }
    void TearDown() override
    {
        // The job's restart context outlives an entry, so the reset keeps it;
        // left bound, the next test's exit would delete its files.
        qtarndmp__backup()->job_context = rre_context{};
        qtarndmp__backup()->has_restart_uuid = 0;
        // If a test stops early, driver may still point at its own struct, whose entries array is
        // gone by now. It has to be cleared before the reset gets to see it.
        qtarndmp__backup()->driver = nullptr;
        qtarndmp__reset_backup();
        qtarndmp__reset_session();
        cvtermio_set_vprintf_func(nullptr);
        NdmpInterface::TearDown();
    }
    bool said(const std::string &text) const
    {
        return g_out_checkpoint.find(text) != std::string::npos;
    }
    std::string checkpoint_file() const
    {
        char name[1024];
        EXPECT_EQ(qtarndmp__checkpoint_name(QTARNDMP_FILE_CKPT, name, sizeof name), 0);
        return name;
    }
};

// Writes one record per position, numbering the inodes from 100, so an inode tells which record
// was picked: 101 is the second. The stream is left at its end, and the temporary file disappears
// when it is closed.
FILE *node_file(const std::vector<uint64_t> &positions)
{
    FILE *f = std::tmpfile();
    uint64_t inode = 100;
    for (uint64_t p : positions) {
        kd::qtarndmp::NodeRecord r{};
        r.inode = inode++;
        r.fh_info = p;
        r.size = p * 2;
        std::fwrite(&r, sizeof r, 1, f);
    }
    std::fflush(f);
    return f;
}

TEST_F(Checkpoint, RestartResumesAtTheLastNodeBeforeTheOffset)
{
    // size_after and count differ on purpose. In the first row 512, 4096 and 1024 lie before 5000,
    // so count is 3, but the greatest of them is the second record, so the file keeps two records,
    // 144 bytes. A position equal to the offset is not before it, hence status 37 for 5000 and
    // 6000.
    struct Case {
        std::vector<uint64_t> positions;
        uint64_t offset;
        int status;
        uint64_t inode;
        long size_after;
        uint64_t count;
    } cases[] = {
        {{512, 4096, 1024, 9000}, 5000, 0, 101, 2 * 72, 3},
        // The same greatest position twice: the first is taken.
        {{512, 4096, 4096, 9000}, 5000, 0, 101, 2 * 72, 3},
        // A zero position is counted but never chosen.
        {{0, 700}, 800, 0, 101, 2 * 72, 2},
        {{5000, 6000}, 5000, 37, 0, 0, 0},
        {{}, 5000, 37, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.positions.size());
        g_out_checkpoint.clear();
        FILE *f = node_file(c.positions);
        unsigned char rec[72] = {};
        // No row expects 99, so a successful call has to store the count itself.
        uint64_t count = 99;
        EXPECT_EQ(qtarndmp__find_restart_node(f, c.offset, rec, &count), c.status);
        if (c.status == 0) {
            uint64_t inode = 0;
            // The inode is expected in the first eight bytes of the raw record. Copying it out
            // avoids reading a byte array through a wider pointer.
            std::memcpy(&inode, rec, 8);
            EXPECT_EQ(inode, c.inode);
            EXPECT_EQ(count, c.count);
            struct stat st {
            };
            // The size shows that the records after the chosen one were cut off, and the stream
            // position that the next write continues right behind it.
            fstat(fileno(f), &st);
            EXPECT_EQ(st.st_size, c.size_after);
            EXPECT_EQ(std::ftell(f), c.size_after);
        } else {
            // Both failing rows use offset 5000, which is 0x1388, so the text can be fixed.
            EXPECT_TRUE(said("could not find a file at which to restart @ 0x1388.\n"))
                << g_out_checkpoint;
        }
        std::fclose(f);
    }
}

TEST_F(Checkpoint, TheDataFileComesBackAsWritten)
{
    qtarndmp_backup *b = qtarndmp__backup();
    // Static, because b->driver keeps pointing at it if an assertion leaves the test before the
    // pointer is cleared.
    static qtarndmp_ckpt_driver d{};
    d.file_number = 4;
    d.create_time = 1700000000;
    // The label is copied without its terminator. The zeroed struct supplies it, and the string
    // comparison after reading back relies on that.
    std::memcpy(d.first_label, "first label", 11);
    std::memcpy(d.current_label, "current label", 13);
    d.values[1] = 114;
    std::snprintf(d.volume_id, sizeof d.volume_id, "VOL001");
    char vi0[] = "VOL001 1", vi2[] = "VOL002 2";
    // The middle entry has a status but no volume information, to show that a null pointer comes
    // back as null and not as an empty string.
    qtarndmp_ckpt_entry entries[3] = {{0, 1, 1, vi0}, {11, 1, 0, nullptr}, {0, 0, 0, vi2}};
    d.entries = entries;
    d.entry_count = 3;
    b->driver = &d;
    b->first_block = 7;
    b->current_block = 19;
    b->s_first_section = 1;
    b->s_last_section = 2;
    int err = 0;
    ASSERT_TRUE(tx__add_to_text_list(&b->s_vids, "VOL001", 0, &err));
    ASSERT_TRUE(tx__add_to_text_list(&b->s_vids, "VOL002", 0, &err));
    qtarndmp_session *s = qtarndmp__session();
    s->edcf = std::tmpfile();
    std::fputs("#header\ni/vol/vol0\n", s->edcf);
    std::snprintf(s->edcf_name, sizeof s->edcf_name, "0b8c3f4e-1111-4222-8333-944455556666");
    np_mover_state st{};
    st.bytes_moved = 65536 * 3;
    st.record_number = 3;
    ASSERT_EQ(qtarndmp__take_checkpoint(&st), 0) << g_out_checkpoint;
    struct stat info {
    };
    ASSERT_EQ(stat(checkpoint_file().c_str(), &info), 0);
    EXPECT_GE(info.st_size, QTARNDMP_CKPT_BLOCK);
    std::fclose(s->edcf);
    s->edcf = nullptr;

    // Read back into fresh state.
    b->driver = nullptr;
    qtarndmp__reset_backup();
    // The list is freed by hand, so the two volume names checked later can only come from the
    // file.
    tx__free_text_list(&b->s_vids);
    rre_context ctx{};
    ASSERT_TRUE(uu__from_string(&ctx.uuid, s->restart_uuid, &err));
    ctx.bytes_moved = 65536 * 3;
    // The second argument is the number of entries in the current list. It has to equal the three
    // that were saved, as the call with 2 further down shows.
    ASSERT_EQ(qtarndmp__read_checkpoint(&ctx, 3), 0) << g_out_checkpoint;
    const qtarndmp_ckpt_driver *r = b->driver;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->file_number, 4);
    EXPECT_EQ(r->create_time, 1700000000);
    EXPECT_STREQ(reinterpret_cast<const char *>(r->current_label), "current label");
    EXPECT_EQ(r->values[1], 114);
    EXPECT_STREQ(r->volume_id, "VOL001");
    EXPECT_EQ(b->first_block, 7u);
    EXPECT_EQ(b->current_block, 19u);
    EXPECT_EQ(b->s_last_section, 2);
    ASSERT_NE(b->s_vids, nullptr);
    ASSERT_EQ(b->s_vids->count, 2);
    EXPECT_STREQ(b->s_vids->entries[1], "VOL002");
    ASSERT_EQ(r->entry_count, 3);
    EXPECT_EQ(r->entries[1].status, 11);
    EXPECT_EQ(r->entries[1].volume_info, nullptr);
    EXPECT_STREQ(r->entries[2].volume_info, "VOL002 2");
    EXPECT_EQ(b->restart_offset, 65536u * 3);
    EXPECT_STREQ(s->edcf_name, "0b8c3f4e-1111-4222-8333-944455556666");
    // The EDCF's copy was kept beside it.
    char copy[1024];
    ASSERT_EQ(qtarndmp__checkpoint_name(QTARNDMP_FILE_EDCF, copy, sizeof copy), 0);
    EXPECT_EQ(stat(copy, &info), 0);
    EXPECT_EQ(info.st_size, 19);

    // Another number of entries now: the restart stops.
    g_out_checkpoint.clear();
    EXPECT_EQ(qtarndmp__read_checkpoint(&ctx, 2), 37);
    EXPECT_TRUE(said("saved state contains 3 bdesc ents, current list has 2.\n"))
        << g_out_checkpoint;

    // Cut and mutated files give a status, never a crash.
    std::string bytes;
    {
        FILE *f = std::fopen(checkpoint_file().c_str(), "rb");
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            bytes.append(buf, n);
        std::fclose(f);
    }
    // The fixed seed gives the same 60 files in each run, so a failing round can be repeated.
    std::mt19937 rng(134);
    for (int round = 0; round < 60; round++) {
        std::string m = bytes;
        if (round % 3 == 0) {
            // The new length is below the old one, so a cut loses at least one byte and may leave
            // an empty file.
            m.resize(rng() % m.size());
        } else {
            // The offsets start at 12576, so the saved file must be longer than that, or the
            // remainder below has no valid range. A round may happen to leave a readable file,
            // which is why status 0 is accepted beside 37.
            for (int k = 0; k < 8; k++) {
                // Mostly the counts and lengths after the labels.
                const size_t at = 12576 + rng() % (m.size() - 12576);
                m[at] = static_cast<char>(rng());
            }
        }
        // Each round starts from the untouched bytes and rewrites the whole file, so damage does
        // not add up.
        FILE *f = std::fopen(checkpoint_file().c_str(), "wb");
        std::fwrite(m.data(), 1, m.size(), f);
        std::fclose(f);
        const int rc = qtarndmp__read_checkpoint(&ctx, 3);
        EXPECT_TRUE(rc == 0 || rc == 37) << rc;
    }
}

TEST_F(Checkpoint, ExitKeepsTheRestartStateOnlyAfterAFailure)
{
    struct Case {
        int status;
        bool kept;
    } cases[] = {{50, true}, {0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        qtarndmp_backup *b = qtarndmp__backup();
        int err = 0;
        // The context and both flags are set again for each row, so the second does not depend on
        // what the first cleanup left behind.
        ASSERT_TRUE(uu__from_string(&b->job_context.uuid, qtarndmp__session()->restart_uuid, &err));
        b->has_restart_uuid = 1;
        b->restart_usable = 1;
        // An empty file is enough, because only its presence after the cleanup is checked.
        FILE *f = std::fopen(checkpoint_file().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        qtarndmp__restart_cleanup(c.status);
        EXPECT_EQ(access(checkpoint_file().c_str(), F_OK) == 0, c.kept);
    }
}

} // namespace
