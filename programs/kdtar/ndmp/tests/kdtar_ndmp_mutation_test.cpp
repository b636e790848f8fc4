// Random file history reports and damaged bulk files end in one of the
// session's statuses, never in a crash or a read beyond a record.
#include <gtest/gtest.h>

#include <cstdarg>
#include <fcntl.h>
#include <random>
#include <set>
#include <string>
#include <unistd.h>

#include "core/messaging/message_output.h"
#include "programs/kdtar/ndmp/kdtar_ndmp.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Runs 200 seeded rounds of one file history session. A round creates the session in its own
// scratch directory, sets the tree, adds random directory and node entries until one returns a
// nonzero status, damages the files written so far, and then finishes and destroys the session.
// The damage has to come between the reports and the finish, because the finish is the step that
// is expected to cope with bad records. Both callbacks here discard what they are given.
void quiet(int, const char *, va_list) {}
void no_index(int, const char *) {}

TEST(FhMutation, RandomReportsAndDamagedFilesGiveAStatus)
{
    cvtermio_set_vprintf_func(quiet);
    const std::set<int> statuses = {0, 9, 16, 98};
    // The fixed seed gives the same random sequence on each run, so the round number printed on
    // failure leads back to the same input.
    std::mt19937 rng(6401);
    for (int round = 0; round < 200; round++) {
        kd_test::ScratchDir scratch;
        qtarndmp_fh_config config{};
        config.temp_dir = scratch.path().c_str();
        config.index = 1;
        config.restarted = static_cast<int>(rng() % 4 == 0);
        config.want_v2 = static_cast<int>(rng() % 2);
        qtarndmp_fh *fh = qtarndmp__fh_create(&config);
        ASSERT_NE(fh, nullptr);
        // The tree also goes into index records, read back from the DIR file.
        const qtarndmp_tree_index tree{"/t", static_cast<int>(rng() % 2), 1, no_index};
        qtarndmp__fh_set_tree(fh, &tree);
        int status = 0;
        const int reports = static_cast<int>(rng() % 60);
        for (int i = 0; i < reports && status == 0; i++) {
            // About a third of the inodes use all 64 bits. The rest are 0 to 15, so zero, repeats
            // and parents that match other entries turn up often.
            const uint64_t inode = rng() % 3 == 0 ? (uint64_t{rng()} << 32) | rng() : rng() % 16;
            if (rng() % 2 != 0) {
                std::string name(rng() % 300, 'a');
                // Bytes run from 1 to 255, so no zero byte ends the name early when it is passed
                // on through c_str().
                for (char &c : name) c = static_cast<char>(1 + rng() % 255);
                const char *pick[] = {".", "..", "", name.c_str()};
                status = qtarndmp__fh_add_dir(fh, pick[rng() % 4], inode, rng() % 2 != 0 ? inode : rng() % 16);
            } else {
                np_file_stat st[2] = {};
                for (np_file_stat &s : st) {
                    s.ftype = rng() % 9;
                    s.mtime = rng();
                    s.size = (uint64_t{rng()} << 32) | rng();
                }
                np_node_entry e{static_cast<uint32_t>(rng() % 3), rng() % 5 != 0 ? st : nullptr, inode, rng() % 4};
                status = qtarndmp__fh_add_node(fh, &e);
            }
        }
        // Damage what was written so far: flip bytes, or cut a record short.
        for (int sw : {QTARNDMP_FILE_BULKT, QTARNDMP_FILE_NODE, QTARNDMP_FILE_DIR}) {
            int fd = open(qtarndmp__fh_file_name(fh, sw), O_RDWR);
            // A file that cannot be opened, such as one this round never wrote, is left out of the
            // damage.
            if (fd < 0) continue;
            off_t size = lseek(fd, 0, SEEK_END);
            if (size > 0 && rng() % 2 != 0) {
                for (int k = 0; k < 8; k++) {
                    unsigned char b = static_cast<unsigned char>(rng());
                    // The offset is below size, so the file changes in place and never grows.
                    ASSERT_EQ(pwrite(fd, &b, 1, static_cast<off_t>(rng() % size)), 1);
                }
            } else if (size > 0) {
                // The new length is between 0 and size - 1, so at least one byte goes: 100 bytes
                // become 99 at most and 0 at least.
                ASSERT_EQ(ftruncate(fd, size - 1 - static_cast<off_t>(rng() % size)), 0);
            }
            close(fd);
        }
        // A session that already refused a report is not finished; the status checked below is
        // then that of the failed report.
        if (status == 0) {
            int pos = open((scratch / "pos").c_str(), O_RDWR | O_CREAT, 0600);
            qtarndmp_pos_ids ids{};
            status = qtarndmp__fh_finish(fh, pos, &ids, 1, 1);
            close(pos);
        }
        EXPECT_TRUE(statuses.count(status)) << "round " << round << " status " << status;
        qtarndmp__fh_destroy(fh);
    }
    cvtermio_set_vprintf_func(nullptr);
}

} // namespace
