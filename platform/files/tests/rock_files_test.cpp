/*
 * Checks the lock file functions from both sides: a helper process takes a file and publishes its
 * interface list, while the test process asks for the same file, is refused, and still learns the
 * holder's pid and list. Raw bytes are read back to pin the layout. Killing the helper lets the
 * test process take the file over. The fixture wraps each test in the init and term calls and
 * gives it a path in a scratch directory.
 */
#include "platform/files/rock_files.h"
#include "platform/memory/memory.h"
#include "platform/errors/errors.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

class RockFiles : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        rk__init();
        nd__init();
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/kdserviced.lck";
    }
    void TearDown() override
    {
        nd__term();
        rk__term();
    }

    std::vector<unsigned char> bytes() const
    {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Declared before dir_, because members are constructed in declaration order and dir_ is
    // initialised from scratch_.path().
    kd_test::ScratchDir scratch_;
    std::string dir_ = scratch_.path(), path_;
};

// One IPv4 entry and one IPv6 entry marked DOWN, so a comparison covers both address forms and the
// mark. The list is the caller's to free.
nd_iface_list *two_interfaces()
{
    nd_iface_list *l = nullptr;
    int err;
    nd__decode_iface_list("AA-BB-CC-DD-EE-01,10.0.0.5:4400,AA-BB-CC-DD-EE-02;DOWN,[fd00::5]:4400",
                          &l, &err);
    return l;
}

std::string encode(const nd_iface_list *l)
{
    char *text = nd__encode_iface_list(l);
    std::string s = text;
    mm__free("test", text);
    return s;
}

// A holder in another process: takes the file at argv[0], publishes its list
// (or, with a count in argv[1], writes one entry under that count), reports
// ready, then waits to be ended.
KD_TEST_HELPER(holder)
{
    if (argc != 2) return 1;
    rk__init();
    nd__init();
    int fd, holder, err;
    nd_iface_list *l = nullptr;
    if (!rk__create(argv[0], 0600, &fd, &l, &holder, &err)) return 2;
    nd_iface_list *mine = two_interfaces();
    if (!rk__set_ifl(fd, mine, &err)) return 3;
    int forged_count = std::atoi(argv[1]);
    if (forged_count >= 0) {
        // Only the low byte is set, so the count must stay below 256. The file is cut to 10 header
        // bytes plus one 100-byte entry, then the count at offset 6 is overwritten: with 30 the
        // file claims 30 entries and holds one.
        unsigned char c[4] = {(unsigned char)forged_count, 0, 0, 0};
        if (ftruncate(fd, 110) != 0 || pwrite(fd, c, 4, 6) != 4) return 5;
    }
    kd_test::helper_ready();
    for (;;)
        pause();
}

// Starts the holder and waits until it holds the file; its pid, or -1.
pid_t start_holder(kd_test::HelperProcess &holder, const std::string &path, int forged_count = -1)
{
    if (!holder.start("holder", {path, std::to_string(forged_count)}) || !holder.wait_ready())
        return -1;
    return holder.pid();
}

// Ends the holder as a crash would.
void kill_holder(kd_test::HelperProcess &holder)
{
    // SIGKILL cannot be caught, so the holder runs no clean-up of its own. Waiting for its exit
    // matters: until the process is gone it may still hold the file.
    holder.signal(SIGKILL);
    int status;
    holder.wait_exit(&status);
}

TEST_F(RockFiles, SecondProcessSeesTheHolderUntilItDies)
{
    kd_test::HelperProcess holder_process;
    pid_t holder = start_holder(holder_process, path_);
    ASSERT_GT(holder, 0);

    int fd = -2, pid = 0, err = 0;
    nd_iface_list *list = nullptr;
    EXPECT_EQ(rk__create(path_.c_str(), 0600, &fd, &list, &pid, &err), 0);
    EXPECT_EQ(err, RK_ERR_EXISTS);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(pid, holder);
    ASSERT_NE(list, nullptr);
    nd_iface_list *expected = two_interfaces();
    EXPECT_EQ(encode(list), encode(expected));
    mm__free("test", list);

    // The layout other programs read: pid at 2, count at 6, 100-byte entries.
    std::vector<unsigned char> b = bytes();
    ASSERT_EQ(b.size(), 10u + 200u);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[1], 0);
    // Low byte first: pid 4660 is stored as 0x34, 0x12, 0, 0 and comes back as 0x34 + 0x12 * 256.
    int32_t stored_pid = b[2] | b[3] << 8 | b[4] << 16 | b[5] << 24;
    EXPECT_EQ(stored_pid, holder);
    EXPECT_EQ(b[6], 2);
    EXPECT_EQ(b[7] | b[8] | b[9], 0);
    EXPECT_EQ(std::memcmp(b.data() + 10, expected->entries, 200), 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    nd__free_iface_list(&expected);

    kill_holder(holder_process);

    ASSERT_EQ(rk__create(path_.c_str(), 0600, &fd, &list, &pid, &err), 1) << er__get_error(err);
    EXPECT_GE(fd, 0);
    // The dead holder's list is gone as soon as the file is taken over, before a new one is set.
    EXPECT_EQ(bytes().size(), 0u);
    nd_iface_list *one = nullptr;
    nd__decode_iface_list("AA-BB-CC-DD-EE-03,127.0.0.1:1", &one, &err);
    ASSERT_EQ(rk__set_ifl(fd, one, &err), 1);
    EXPECT_EQ(bytes().size(), 110u);
    nd__free_iface_list(&one);
    ASSERT_EQ(rk__delete(path_.c_str(), fd, &err), 1);
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

// A count beyond the entries in the file is not handed on to readers.
TEST_F(RockFiles, CountNeverReachesPastTheEntries)
{
    kd_test::HelperProcess holder_process;
    pid_t holder = start_holder(holder_process, path_, 30);
    ASSERT_GT(holder, 0);
    int fd = -2, pid = 0, err = 0;
    nd_iface_list *list = nullptr;
    EXPECT_EQ(rk__create(path_.c_str(), 0600, &fd, &list, &pid, &err), 0);
    EXPECT_EQ(err, RK_ERR_EXISTS);
    EXPECT_EQ(pid, holder);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 1);
    EXPECT_EQ(encode(list), "AA-BB-CC-DD-EE-01,10.0.0.5:4400");
    mm__free("test", list);
    kill_holder(holder_process);
}

TEST_F(RockFiles, RelockOperations)
{
    int fd, pid, err;
    nd_iface_list *list = nullptr;
    ASSERT_EQ(rk__create(path_.c_str(), 0600, &fd, &list, &pid, &err), 1);
    EXPECT_EQ(rk__relock(fd, 3, &err), 0);
    EXPECT_EQ(err, RK_ERR_BAD_KEY);
    ASSERT_EQ(rk__relock(fd, RK_RELOCK_RELEASE, &err), 1);
    ASSERT_EQ(rk__relock(fd, RK_RELOCK_TAKE, &err), 1);
    std::vector<unsigned char> b = bytes();
    ASSERT_GE(b.size(), 4u);
    // After a release and a take the pid stands at offset 0, not at offset 2 as after rk__create
    // and rk__set_ifl in the holder test.
    int32_t stored = b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24;
    EXPECT_EQ(stored, getpid());
    ASSERT_EQ(rk__delete(path_.c_str(), fd, &err), 1);
}

TEST_F(RockFiles, MissingDirectoryFailsWithTheSystemError)
{
    // fd, pid and list start with false values, so the checks below prove that a failed create
    // resets each of them.
    int fd = 5, pid = 5, err;
    nd_iface_list *list = reinterpret_cast<nd_iface_list *>(8);
    std::string bad = dir_ + "/none/x.lck";
    EXPECT_EQ(rk__create(bad.c_str(), 0600, &fd, &list, &pid, &err), 0);
    EXPECT_EQ(err, ER_SYSTEM_BASE + ENOENT);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(list, nullptr);
}

} // namespace
