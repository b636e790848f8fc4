// Tables left by a crashed writer, or with data and indexes out of step,
// are repaired before use.
#include "support/isam_support.h"

#include "testsupport/child_wait.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <lmdb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <poll.h>
#include <unistd.h>

using namespace kd::isam::tests;

namespace
{

const keydesc kKeys[] = {id_key(), name_key(), group_key()};

// The table's locks: bytes of the data file far beyond the data.
constexpr off_t kMetaLock = off_t(1) << 62;
constexpr off_t kOpenLock = kMetaLock + 1;

// Opens path and takes a shared lock on its byte at; returns the descriptor
// holding it, or -1.
int hold_shared(const std::string &path, off_t at)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {
    };
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

class IsamCrash : public ::testing::Test
{
  protected:
    kd_test::ScratchDir dir;
    std::string name = dir / "crash";
    size_t slot = slot_len(kRecLen);

    void build(int records)
    {
        int fd = isbuild(name.c_str(), kRecLen, &kKeys[0], ISINOUT | ISMANULOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(isaddindex(fd, &kKeys[1]), 0);
        ASSERT_EQ(isaddindex(fd, &kKeys[2]), 0);
        for (int i = 1; i <= records; ++i) {
            Rec r(i, "n" + std::to_string(i), i % 3);
            ASSERT_EQ(iswrite(fd, r.bytes), 0);
        }
        ASSERT_EQ(isclose(fd), 0);
    }

    // Every live slot of the data file is reached through every index, and
    // nothing else is; what an index finds is what the slot holds.
    void expect_consistent(int fd)
    {
        // Any call brings an open that was already there up to date.
        dictinfo d;
        ASSERT_EQ(isindexinfo(fd, &d, 0), 0) << iserrno;
        std::set<long> live = live_slots(name, kRecLen);
        EXPECT_EQ(size_t(d.di_nrecords), live.size());
        for (const keydesc &k : kKeys)
            EXPECT_EQ(walk_index(fd, k), live) << "index at offset " << k.k_part[0].kp_start;
        std::vector<char> dat = read_file(name + ".dat");
        Rec r;
        for (long n : live) {
            ASSERT_EQ(isgoto(fd, n), 0);
            ASSERT_EQ(isread(fd, r.bytes, ISCURR), 0);
            EXPECT_EQ(std::memcmp(r.bytes, &dat[slot_at(kRecLen, n)], kRecLen), 0);
        }
        ASSERT_EQ(isstart(fd, &kKeys[0], 0, r.bytes, ISFIRST) == 0 || iserrno == EENDFILE, true);
    }
};

// A writer that adds, rewrites and deletes records in a loop until it is
// killed (or the loop ends); it is ready once it has written a few. Further
// arguments: "exclusive" opens the table with ISEXCLLOCK, "transaction"
// makes its calls in transactions of 700 rounds (longer than the library's
// own batches, so a kill finds both kinds of commit behind it).
KD_TEST_HELPER(isam_writer)
{
    bool exclusive = false, transaction = false;
    for (int a = 1; a < argc; ++a) {
        exclusive = exclusive || std::strcmp(argv[a], "exclusive") == 0;
        transaction = transaction || std::strcmp(argv[a], "transaction") == 0;
    }
    int fd = isopen(argv[0], ISINOUT | (exclusive ? ISEXCLLOCK : ISMANULOCK));
    if (fd < 0) return 1;
    if (transaction && isbegin(fd) != 0) return 6;
    for (int i = 0; i < 200000; ++i) {
        if (transaction && i % 700 == 699 && (iscommit(fd) != 0 || isbegin(fd) != 0)) return 7;
        long id;
        if (isuniqueid(fd, &id) != 0) return 2;
        Rec r(int32_t(id), "w" + std::to_string(id), int32_t(id % 5));
        if (iswrite(fd, r.bytes) != 0) return 3;
        if (i % 3 == 0) {
            Rec k(int32_t(id / 2));
            if (isread(fd, k.bytes, ISEQUAL) == 0) {
                Rec changed(k.id(), k.name() + "x", k.group() + 1);
                if (isrewcurr(fd, changed.bytes) != 0) return 4;
            }
        }
        if (i % 5 == 0) {
            Rec k(int32_t(id / 3));
            if (isread(fd, k.bytes, ISEQUAL) == 0 && isdelcurr(fd) != 0) return 5;
        }
        if (i == 20) kd_test::helper_ready();
    }
    return 0;
}

// The writer is killed at a random moment of its work, round after round;
// every time, both an open made before the kills and a fresh one find the
// table whole.
TEST_F(IsamCrash, WriterKilledAtRandomMomentsLeavesAUsableTable)
{
    build(0);
    // One open stays through the crashes: it must see the repairs too.
    int watcher = isopen(name.c_str(), ISINPUT | ISMANULOCK);
    ASSERT_GE(watcher, 0);
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        kill_at_random_moment("isam_writer", {name}, 25000);
        if (HasFatalFailure()) return;

        expect_consistent(watcher);
        int fd = isopen(name.c_str(), ISINOUT | ISMANULOCK);
        ASSERT_GE(fd, 0) << iserrno;
        expect_consistent(fd);
        ASSERT_EQ(isclose(fd), 0);
    }
    dictinfo d{};
    ASSERT_EQ(isindexinfo(watcher, &d, 0), 0);
    EXPECT_GT(d.di_nrecords, 20);
    isclose(watcher);
}

// An exclusive open orders its calls by the open lock alone: its crashes
// must be repaired all the same.
TEST_F(IsamCrash, ExclusiveWriterKilledAtRandomMomentsLeavesAUsableTable)
{
    build(0);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        kill_at_random_moment("isam_writer", {name, "exclusive"}, 25000);
        if (HasFatalFailure()) return;

        int fd = isopen(name.c_str(), ISINOUT | ISEXCLLOCK);
        ASSERT_GE(fd, 0) << iserrno;
        expect_consistent(fd);
        ASSERT_EQ(isclose(fd), 0);
    }
}

// A writer killed in the middle of a transaction: what it committed stays,
// and the table is whole, both for an open that was there all along (which
// repairs it in place) and for a fresh one.
TEST_F(IsamCrash, WriterKilledWithinATransactionLeavesAUsableTable)
{
    build(0);
    int watcher = isopen(name.c_str(), ISINPUT | ISMANULOCK);
    ASSERT_GE(watcher, 0);
    long committed = 0;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        kill_at_random_moment("isam_writer", {name, "transaction"}, 60000);
        if (HasFatalFailure()) return;

        expect_consistent(watcher);
        int fd = isopen(name.c_str(), ISINOUT | ISMANULOCK);
        ASSERT_GE(fd, 0) << iserrno;
        expect_consistent(fd);
        dictinfo d{};
        ASSERT_EQ(isindexinfo(fd, &d, 0), 0);
        committed = d.di_nrecords;
        ASSERT_EQ(isclose(fd), 0);
    }
    EXPECT_GT(committed, 20);
    isclose(watcher);
}

// A writer that adds records 100 to 109, deletes record 3, rewrites record
// 2 and takes a unique id in one transaction, then dies with it open.
KD_TEST_HELPER(isam_change_then_die)
{
    int fd = isopen(argv[0], ISINOUT | ISMANULOCK);
    if (fd < 0 || isbegin(fd) != 0) return 1;
    for (int i = 100; i < 110; ++i) {
        Rec added(i, "a" + std::to_string(i), 1);
        if (iswrite(fd, added.bytes) != 0) return 2;
    }
    Rec two(2), three(3), changed(2, "changed", 2);
    if (isread(fd, three.bytes, ISEQUAL) != 0 || isdelcurr(fd) != 0) return 3;
    if (isread(fd, two.bytes, ISEQUAL) != 0 || isrewcurr(fd, changed.bytes) != 0) return 4;
    long id;
    if (isuniqueid(fd, &id) != 0) return 5;
    std::_Exit(0);
}

// What a transaction's changes in place did stays once they returned, the
// calls after them uncommitted or not: a crash later in the transaction
// undoes neither the delete nor the rewrite for an open that was there all
// along (which repairs the table in place), and the records added before
// them come back whole.
TEST_F(IsamCrash, ChangesInPlaceOfATransactionOutliveACrashLaterInIt)
{
    build(5);
    int watcher = isopen(name.c_str(), ISINPUT | ISMANULOCK);
    ASSERT_GE(watcher, 0) << iserrno;
    kd_test::HelperResult h = kd_test::run_helper("isam_change_then_die", {name});
    ASSERT_TRUE(h.finished && kd_test::exited_with(h.status, 0)) << h.output;
    expect_consistent(watcher);
    Rec two(2), three(3);
    ASSERT_EQ(isread(watcher, two.bytes, ISEQUAL), 0) << iserrno;
    EXPECT_EQ(two.name(), "changed");
    EXPECT_EQ(isread(watcher, three.bytes, ISEQUAL), -1);
    EXPECT_EQ(iserrno, ENOREC);
    dictinfo d{};
    ASSERT_EQ(isindexinfo(watcher, &d, 0), 0) << iserrno;
    EXPECT_EQ(d.di_nrecords, 5 - 1 + 10);
    EXPECT_EQ(isclose(watcher), 0);
}

TEST_F(IsamCrash, SlotsBeyondTheIndexesAreIndexedOrCutOff)
{
    build(3);
    std::vector<char> dat = read_file(name + ".dat");
    auto append = [&](const Rec &r, char status) {
        dat.insert(dat.end(), r.bytes, r.bytes + kRecLen);
        dat.insert(dat.end(), 8, '\0');
        dat.back() = char(100 + dat.size() % 100); // an order number behind the others
        dat.push_back(status);
    };
    append(Rec(7, "seven", 1), '\n');
    append(Rec(2, "clash", 1), '\n'); // its id is taken: becomes deleted
    append(Rec(8, "gone", 1), '\0');
    append(Rec(9, "nine", 2), '\n');
    dat.insert(dat.end(), 20, 'z'); // a partial slot
    write_file(name + ".dat", dat);

    int fd = isopen(name.c_str(), ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0) << iserrno;
    EXPECT_EQ(read_file(name + ".dat").size(), slot_at(kRecLen, 8));
    EXPECT_EQ(live_slots(name, kRecLen), (std::set<long>{1, 2, 3, 4, 7}));
    expect_consistent(fd);
    Rec r(7);
    ASSERT_EQ(isread(fd, r.bytes, ISEQUAL), 0);
    EXPECT_EQ(r.name(), "seven");
    // The deleted slots are reused.
    Rec next(10, "ten", 0);
    ASSERT_EQ(iswrite(fd, next.bytes), 0);
    EXPECT_EQ(isrecnum, 5);
    isclose(fd);
}

// A data file cut short loses records, which no crash does: the open says
// so, and only a repair asked for takes what is left.
TEST_F(IsamCrash, DataFileShorterThanTheIndexIsReported)
{
    build(5);
    std::vector<char> dat = read_file(name + ".dat");
    dat.resize(slot_at(kRecLen, 4) + 10);
    write_file(name + ".dat", dat);

    for (int mode : {ISINOUT | ISMANULOCK, ISINPUT | ISMANULOCK}) {
        EXPECT_EQ(isopen(name.c_str(), mode), -1);
        EXPECT_EQ(iserrno, ESHORTDATA);
    }
    EXPECT_EQ(read_file(name + ".dat"), dat) << "nothing is changed before the repair";
    ASSERT_EQ(isrepair(name.c_str()), 0) << iserrno;
    int fd = isopen(name.c_str(), ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0) << iserrno;
    EXPECT_EQ(live_slots(name, kRecLen), (std::set<long>{1, 2, 3}));
    expect_consistent(fd);
    Rec r(5);
    EXPECT_EQ(isread(fd, r.bytes, ISEQUAL), -1);
    EXPECT_EQ(iserrno, ENOREC);
    isclose(fd);
}

// A change in place that was under way when the writer died (its pending
// entry committed, the slot half written) is undone.
TEST_F(IsamCrash, InterruptedChangeInPlaceIsUndone)
{
    build(3);
    // An open stays, as the writer's own would have: the index file is then
    // used as it is, and the pending entry found in it.
    int watcher = isopen(name.c_str(), ISINPUT | ISMANULOCK);
    ASSERT_GE(watcher, 0);
    std::vector<char> dat = read_file(name + ".dat");
    std::string pending(8 + slot, '\0');
    int64_t recnum = 2;
    std::memcpy(pending.data(), &recnum, 8);
    std::memcpy(pending.data() + 8, &dat[slot_at(kRecLen, 2)], slot);

    MDB_env *env;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, 4);
    ASSERT_EQ(mdb_env_open(env, (name + ".idx").c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0644), 0);
    MDB_txn *txn;
    MDB_dbi meta;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &meta), 0);
    MDB_val k{7, const_cast<char *>("pending")}, v{pending.size(), pending.data()};
    ASSERT_EQ(mdb_put(txn, meta, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);

    std::vector<char> damaged = dat;
    std::memset(&damaged[slot_at(kRecLen, 2)], 'q', 30);
    write_file(name + ".dat", damaged);

    int fd = isopen(name.c_str(), ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0) << iserrno;
    std::vector<char> now = read_file(name + ".dat");
    ASSERT_EQ(now.size(), dat.size());
    EXPECT_TRUE(std::equal(now.begin() + long(kDataStart), now.end(), dat.begin() + long(kDataStart)))
        << "the slot holds its old bytes again";
    expect_consistent(fd);
    isclose(fd);
    isclose(watcher);
}

// Opens the table for reading and reads record 7, which must be "seven".
KD_TEST_HELPER(isam_read_seven)
{
    int fd = isopen(argv[0], ISINPUT | ISMANULOCK);
    Rec r(7);
    bool read = fd >= 0 && isread(fd, r.bytes, ISEQUAL) == 0 && r.name() == "seven";
    return read && isclose(fd) == 0 ? 0 : 1;
}

// Whether /proc/locks shows a process waiting for a lock on the file. Its
// lines name files by device (hex major and minor) and inode.
bool lock_waiter_on(const struct stat &file)
{
    std::ifstream locks("/proc/locks");
    char id[64];
    std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(file.st_dev), minor(file.st_dev),
                  static_cast<unsigned long long>(file.st_ino));
    std::string line;
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos && line.find(id) != std::string::npos)
            return true;
    return false;
}

// A reader that finds a table to repair must not wait for the exclusive lock
// while it still holds its shared one: a second reader doing the same would
// wait for it for ever. The test plays the second reader by holding the
// table's meta lock (a byte of the data file far beyond the data) shared.
TEST_F(IsamCrash, ReaderWaitingToRepairHoldsNoSharedLock)
{
    build(3);
    std::vector<char> dat = read_file(name + ".dat");
    Rec extra(7, "seven", 1);
    dat.insert(dat.end(), extra.bytes, extra.bytes + kRecLen);
    dat.insert(dat.end(), 8, char(0x7f)); // an order number behind the others
    dat.push_back('\n');
    write_file(name + ".dat", dat);

    int lfd = hold_shared(name + ".dat", kMetaLock);
    ASSERT_GE(lfd, 0);
    struct stat st;
    ASSERT_EQ(fstat(lfd, &st), 0);

    kd_test::HelperProcess reader;
    ASSERT_TRUE(reader.start("isam_read_seven", {name}));
    // The reader blocks until the test lets go; wait until it does. The
    // kernel tells no one when a process starts to wait for a lock, so
    // /proc/locks is looked at again each millisecond; a reader that ends
    // instead (its pidfd) ends the wait at once.
    const int reader_end = kd_test::open_pidfd(reader.pid());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pollfd ended{reader_end, POLLIN, 0};
    while (!lock_waiter_on(st) && std::chrono::steady_clock::now() < until &&
           poll(&ended, 1, 1) == 0) {
    }
    if (reader_end >= 0) close(reader_end);
    EXPECT_TRUE(lock_waiter_on(st)) << reader.output();
    struct flock probe {
    };
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kMetaLock;
    probe.l_len = 1;
    ASSERT_EQ(fcntl(lfd, F_OFD_GETLK, &probe), 0);
    EXPECT_EQ(probe.l_type, F_UNLCK) << "the waiting reader still holds the table shared";
    close(lfd);

    int status = 0;
    ASSERT_TRUE(reader.wait_exit(&status));
    EXPECT_TRUE(kd_test::exited_with(status, 0)) << reader.output();
    int fd = isopen(name.c_str(), ISINPUT | ISMANULOCK);
    ASSERT_GE(fd, 0);
    expect_consistent(fd);
    isclose(fd);
}

// An empty data file (what a build of an older layout left when it died) is
// no table, and building takes the name over. A data file without its index
// file is a table: the index is built again from it.
TEST_F(IsamCrash, BuildThatDiedIsBuiltAgain)
{
    write_file(name + ".dat", {});
    EXPECT_EQ(isopen(name.c_str(), ISINOUT | ISMANULOCK), -1);
    EXPECT_EQ(iserrno, ENOENT);
    int fd = isbuild(name.c_str(), kRecLen, &kKeys[0], ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0) << iserrno;
    Rec r(1, "one", 1);
    ASSERT_EQ(iswrite(fd, r.bytes), 0);
    EXPECT_EQ(isbuild(name.c_str(), kRecLen, &kKeys[0], ISINOUT), -1);
    EXPECT_EQ(iserrno, EEXIST);
    ASSERT_EQ(isclose(fd), 0);
    EXPECT_EQ(live_slots(name, kRecLen), (std::set<long>{1}));

    ASSERT_EQ(unlink((name + ".idx").c_str()), 0);
    EXPECT_EQ(isbuild(name.c_str(), kRecLen, &kKeys[0], ISINOUT), -1);
    EXPECT_EQ(iserrno, EEXIST);
    fd = isopen(name.c_str(), ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0) << iserrno;
    EXPECT_EQ(walk_index(fd, kKeys[0]), (std::set<long>{1}));
    isclose(fd);
    EXPECT_EQ(iserase(name.c_str()), 0);
    fd = isbuild(name.c_str(), kRecLen, &kKeys[0], ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0) << iserrno;
    isclose(fd);
}

// An open that finds the data file the moment a build gives it its name
// takes the open lock and then waits for the meta lock. The build must still
// make the index file then, not take the missing file for damage that another
// open's use forbids repairing. The test plays that open by holding the open
// lock of the build's temporary file (left by a build that died), which is
// the file that then gets the table's name.
TEST_F(IsamCrash, BuildMakesItsIndexWhileAnotherOpenWaits)
{
    write_file(name + ".dat.tmp", {});
    int lfd = hold_shared(name + ".dat.tmp", kOpenLock);
    ASSERT_GE(lfd, 0);

    int fd = isbuild(name.c_str(), kRecLen, &kKeys[0], ISINOUT | ISMANULOCK);
    ASSERT_GE(fd, 0) << iserrno;
    Rec r(1, "one", 1);
    EXPECT_EQ(iswrite(fd, r.bytes), 0) << iserrno;
    int other = isopen(name.c_str(), ISINPUT | ISMANULOCK);
    ASSERT_GE(other, 0) << iserrno;
    EXPECT_EQ(walk_index(other, kKeys[0]), (std::set<long>{1}));
    isclose(other);
    isclose(fd);
    close(lfd);
}

} // namespace
