// Two processes on one table: record locks, and what one writes the other
// reads.
#include "support/isam_support.h"

#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kd::isam::tests;

namespace
{

// Each step of a helper reports its own exit code when it goes wrong.

// While the test holds record 2's lock: the lock is refused, reading and
// other records are not, changing record 2 is.
KD_TEST_HELPER(isam_record_2_is_locked)
{
    int cfd = isopen(argv[0], ISINOUT | ISMANULOCK);
    if (cfd < 0) return 10;
    Rec k(2);
    if (isread(cfd, k.bytes, ISEQUAL | ISLOCK) != -1 || iserrno != ELOCKED) return 11;
    if (isrecnum != 2) return 12;
    if (isread(cfd, k.bytes, ISEQUAL) != 0 || k.name() != "r2") return 13;
    Rec changed(2, "mine", 0);
    if (isrewcurr(cfd, changed.bytes) != -1 || iserrno != ELOCKED) return 14;
    if (isdelcurr(cfd) != -1 || iserrno != ELOCKED) return 15;
    Rec other(3);
    if (isread(cfd, other.bytes, ISEQUAL | ISLOCK) != 0) return 16;
    Rec added(4, "from child", 0);
    if (iswrite(cfd, added.bytes) != 0) return 17;
    return isclose(cfd) == 0 ? 0 : 18;
}

// Locks record 2 and finds the name argv[1] in it.
KD_TEST_HELPER(isam_lock_record_2)
{
    int cfd = isopen(argv[0], ISINOUT | ISMANULOCK);
    Rec k(2);
    if (cfd < 0 || isread(cfd, k.bytes, ISEQUAL | ISLOCK) != 0) return 20;
    if (k.name() != argv[1]) return 21;
    return isclose(cfd) == 0 ? 0 : 22;
}

KD_TEST_HELPER(isam_add_name_index)
{
    int cfd = isopen(argv[0], ISINOUT | ISMANULOCK);
    keydesc nk = name_key();
    if (cfd < 0 || isaddindex(cfd, &nk) != 0) return 30;
    return isclose(cfd) == 0 ? 0 : 31;
}

// Holds the table argv[0] open until the file argv[1] exists, doing argv[2]:
// "writing" (adds records without a pause, from id 1000), "reading" (reads
// record 1 without a pause) or "idle" (one write, then nothing). Ready after
// its first call.
KD_TEST_HELPER(isam_hold_until_stopped)
{
    int cfd = isopen(argv[0], ISINOUT | ISMANULOCK);
    if (cfd < 0) return 40;
    std::string what = argv[2];
    Rec first(999, "held", 0);
    if (iswrite(cfd, first.bytes) != 0) return 41;
    kd_test::helper_ready();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int32_t n = 1000;; ++n) {
        if (n % 64 == 0 && access(argv[1], F_OK) == 0) break;
        if (std::chrono::steady_clock::now() > until) return 42;
        if (what == "writing") {
            Rec r(n, "w" + std::to_string(n), 1);
            if (iswrite(cfd, r.bytes) != 0) return 43;
        } else if (what == "reading") {
            Rec k(1);
            if (isread(cfd, k.bytes, ISEQUAL) != 0) return 44;
        } else {
            usleep(1000);
        }
    }
    return isclose(cfd) == 0 ? 0 : 45;
}

// Opens the table argv[0] beside the holder and writes and reads 50 records.
KD_TEST_HELPER(isam_join_and_write)
{
    int cfd = isopen(argv[0], ISINOUT | ISMANULOCK);
    if (cfd < 0) return 50;
    for (int32_t id = 100; id < 150; ++id) {
        Rec r(id, "j" + std::to_string(id), 2);
        if (iswrite(cfd, r.bytes) != 0) return 51;
        Rec k(id);
        if (isread(cfd, k.bytes, ISEQUAL) != 0 || k.name() != "j" + std::to_string(id)) return 52;
    }
    return isclose(cfd) == 0 ? 0 : 53;
}

// Reads record 1 of the table argv[0] without a pause until killed.
KD_TEST_HELPER(isam_read_until_killed)
{
    int cfd = isopen(argv[0], ISINOUT | ISMANULOCK);
    if (cfd < 0) return 60;
    kd_test::helper_ready();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        Rec k(1);
        if (isread(cfd, k.bytes, ISEQUAL) != 0) return 61;
    }
    return 62;
}

// The exit code of a helper run to its end, or -1 when it did not exit.
int helper_code(const std::string &helper, const std::vector<std::string> &args)
{
    kd_test::HelperResult r = kd_test::run_helper(helper, args);
    return r.finished && WIFEXITED(r.status) ? WEXITSTATUS(r.status) : -1;
}

class IsamProcesses : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    std::string name = dir / "shared";

    void SetUp() override
    {
        keydesc id = id_key();
        int fd = isbuild(name.c_str(), kRecLen, &id, ISINOUT | ISMANULOCK);
        ASSERT_GE(fd, 0);
        for (int i = 1; i <= 3; ++i) {
            Rec r(i, "r" + std::to_string(i), 0);
            ASSERT_EQ(iswrite(fd, r.bytes), 0);
        }
        ASSERT_EQ(isclose(fd), 0);
    }
};

TEST_F(IsamProcesses, RecordLockedByOneIsRefusedToTheOther)
{
    int fd = isopen(name.c_str(), ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0);
    Rec r(2);
    ASSERT_EQ(isread(fd, r.bytes, ISEQUAL | ISLOCK), 0) << iserrno;
    EXPECT_EQ(helper_code("isam_record_2_is_locked", {name}), 0);

    // The holder may change its locked record; after the release the other
    // process may lock it.
    Rec mine(2, "parent", 0);
    EXPECT_EQ(isrewcurr(fd, mine.bytes), 0) << iserrno;
    ASSERT_EQ(isrelease(fd), 0);
    EXPECT_EQ(helper_code("isam_lock_record_2", {name, "parent"}), 0);

    // What the helper wrote is there after close and reopen.
    ASSERT_EQ(isclose(fd), 0);
    fd = isopen(name.c_str(), ISINPUT | ISMANULOCK);
    ASSERT_GE(fd, 0);
    Rec k(4);
    ASSERT_EQ(isread(fd, k.bytes, ISEQUAL), 0) << iserrno;
    EXPECT_EQ(k.name(), "from child");
    EXPECT_EQ(walk_index(fd, id_key()).size(), 4u);
    isclose(fd);
}

TEST_F(IsamProcesses, TwoOpensInOneProcessLockLikeTwoProcesses)
{
    int a = isopen(name.c_str(), ISINOUT | ISMANULOCK);
    int b = isopen(name.c_str(), ISINOUT | ISMANULOCK);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    Rec r(1);
    ASSERT_EQ(isread(a, r.bytes, ISEQUAL | ISLOCK), 0);
    EXPECT_EQ(isread(b, r.bytes, ISEQUAL | ISLOCK), -1);
    EXPECT_EQ(iserrno, ELOCKED);
    // Locking it again through the holder is fine.
    EXPECT_EQ(isread(a, r.bytes, ISCURR | ISLOCK), 0);
    ASSERT_EQ(isclose(a), 0);
    EXPECT_EQ(isread(b, r.bytes, ISEQUAL | ISLOCK), 0) << "closing releases the locks";
    isclose(b);
}

TEST_F(IsamProcesses, IndexAddedByOneIsUsedByTheOther)
{
    int fd = isopen(name.c_str(), ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(helper_code("isam_add_name_index", {name}), 0);
    // This open sees the new index and keeps it up to date.
    Rec r(9, "a-first", 0);
    ASSERT_EQ(iswrite(fd, r.bytes), 0) << iserrno;
    keydesc nk = name_key();
    Rec key;
    ASSERT_EQ(isstart(fd, &nk, 0, key.bytes, ISFIRST), 0) << iserrno;
    ASSERT_EQ(isread(fd, key.bytes, ISNEXT), 0);
    EXPECT_EQ(key.id(), 9);
    EXPECT_EQ(walk_index(fd, nk).size(), 4u);
    isclose(fd);
}

// An open that keeps the table's lock between its calls lets another
// process in, whether it calls without a pause (writing or reading) or has
// stopped calling: the other opens, writes and reads in good time, and
// neither loses a record.
TEST_F(IsamProcesses, AnOpenBesideABusyOrIdleOneGetsItsTurn)
{
    for (const char *what : {"writing", "reading", "idle"}) {
        SCOPED_TRACE(what);
        std::string stop = dir / (std::string("stop-") + what);
        kd_test::HelperProcess holder;
        ASSERT_TRUE(holder.start("isam_hold_until_stopped", {name, stop, what}));
        ASSERT_TRUE(holder.wait_ready());
        kd_test::HelperResult joined =
            kd_test::run_helper("isam_join_and_write", {name}, {}, std::chrono::seconds(30));
        EXPECT_TRUE(joined.finished) << "the second open waited for good";
        EXPECT_TRUE(kd_test::exited_with(joined.status, 0)) << joined.status << joined.output;
        write_file(stop, {});
        int status = 0;
        ASSERT_TRUE(holder.wait_exit(&status));
        EXPECT_TRUE(kd_test::exited_with(status, 0)) << status << holder.output();

        int fd = isopen(name.c_str(), ISINOUT | ISMANULOCK);
        ASSERT_GE(fd, 0) << iserrno;
        std::set<long> all = walk_index(fd, id_key());
        EXPECT_EQ(all, live_slots(name, kRecLen));
        for (int32_t id : {1, 999, 100, 149}) {
            Rec k(id);
            EXPECT_EQ(isread(fd, k.bytes, ISEQUAL), 0) << id;
        }
        // Each round starts from the three records again.
        for (int32_t id = 100; id < 150; ++id) {
            Rec k(id);
            ASSERT_EQ(isread(fd, k.bytes, ISEQUAL), 0);
            ASSERT_EQ(isdelcurr(fd), 0);
        }
        Rec k(999);
        ASSERT_EQ(isread(fd, k.bytes, ISEQUAL), 0);
        ASSERT_EQ(isdelcurr(fd), 0);
        ASSERT_EQ(isclose(fd), 0);
    }
}

// The table's lock bytes in its data file, and the count of waiters in its
// shared page, as the library's description of its files gives them.
constexpr off_t kMetaByte = off_t(1) << 62;
constexpr off_t kWaitingByte = kMetaByte + 2;
constexpr off_t kWaitersAt = 4096 + 8;

// The type of the lock another open description holds on byte at of fd.
short lock_on(int fd, off_t at)
{
    struct flock fl {
    };
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 ? fl.l_type : short(-1);
}

bool set_byte_lock(int fd, int cmd, short type, off_t at)
{
    struct flock fl {
    };
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return fcntl(fd, cmd, &fl) == 0;
}

int32_t waiters(int fd)
{
    int32_t n = -1;
    return pread(fd, &n, sizeof n, kWaitersAt) == sizeof n ? n : -1;
}

// Waits up to 20 s for the count of waiters to become n: a waiter takes the
// waiting byte before it counts itself.
bool waiters_become(int fd, int32_t n)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waiters(fd) != n)
        if (std::chrono::steady_clock::now() > until) return false;
        else usleep(200);
    return true;
}

// Waits up to 20 s for the lock on byte at of fd to become type.
bool lock_becomes(int fd, off_t at, short type)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (lock_on(fd, at) != type)
        if (std::chrono::steady_clock::now() > until) return false;
        else usleep(200);
    return true;
}

// An open keeps the table's lock after a call and lets it go once it makes
// no more; a waiter that dies while counted in the shared page leaves a
// count that the next call finds stale and clears, after which locks are
// kept again; a call that may take long lets the kept locks of other opens go.
TEST_F(IsamProcesses, KeptLockGoesWhenIdleAndAWaiterThatDiedIsForgotten)
{
    int fd = isopen(name.c_str(), ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0) << iserrno;
    int raw = open((name + ".dat").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(raw, 0);

    // Kept after a call, gone once the open makes none.
    Rec r(7, "seven", 0);
    ASSERT_EQ(iswrite(fd, r.bytes), 0) << iserrno;
    EXPECT_EQ(lock_on(raw, kMetaByte), F_WRLCK);
    EXPECT_TRUE(lock_becomes(raw, kMetaByte, F_UNLCK));

    // A reader calling without a pause lets this waiter in; the reader then
    // waits, counted, and dies waiting.
    kd_test::HelperProcess reader;
    ASSERT_TRUE(reader.start("isam_read_until_killed", {name}));
    ASSERT_TRUE(reader.wait_ready());
    ASSERT_TRUE(set_byte_lock(raw, F_OFD_SETLK, F_RDLCK, kWaitingByte));
    ASSERT_TRUE(set_byte_lock(raw, F_OFD_SETLKW, F_WRLCK, kMetaByte));
    ASSERT_TRUE(set_byte_lock(raw, F_OFD_SETLK, F_UNLCK, kWaitingByte));
    ASSERT_TRUE(lock_becomes(raw, kWaitingByte, F_RDLCK));
    EXPECT_TRUE(waiters_become(raw, 1)) << waiters(raw);
    reader.signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(reader.wait_exit(&status));
    EXPECT_TRUE(kd_test::killed_by(status, SIGKILL));
    EXPECT_EQ(lock_on(raw, kWaitingByte), F_UNLCK) << "its locks went with it";
    EXPECT_EQ(waiters(raw), 1) << "its count did not";
    ASSERT_TRUE(set_byte_lock(raw, F_OFD_SETLK, F_UNLCK, kMetaByte));

    // The count stops the first call from keeping the lock; the next clears
    // it, and its lock is kept again.
    Rec k(7);
    ASSERT_EQ(isread(fd, k.bytes, ISEQUAL), 0) << iserrno;
    EXPECT_EQ(lock_on(raw, kMetaByte), F_UNLCK);
    ASSERT_EQ(isread(fd, k.bytes, ISEQUAL), 0) << iserrno;
    EXPECT_EQ(waiters(raw), 0);
    EXPECT_EQ(lock_on(raw, kMetaByte), F_RDLCK);
    EXPECT_EQ(k.name(), "seven");
    EXPECT_TRUE(lock_becomes(raw, kMetaByte, F_UNLCK));

    // A call on another table that may take long (a repair) lets the kept
    // lock go first: the thread could not while the call runs.
    std::string other = name + "-other";
    keydesc id = id_key();
    int ofd = isbuild(other.c_str(), kRecLen, &id, ISINOUT);
    ASSERT_GE(ofd, 0) << iserrno;
    ASSERT_EQ(isclose(ofd), 0);
    ASSERT_EQ(isread(fd, k.bytes, ISEQUAL), 0) << iserrno;
    EXPECT_EQ(lock_on(raw, kMetaByte), F_RDLCK);
    ASSERT_EQ(isrepair(other.c_str()), 0) << iserrno;
    EXPECT_EQ(lock_on(raw, kMetaByte), F_UNLCK);
    close(raw);
    ASSERT_EQ(isclose(fd), 0);
}

} // namespace
