// The file-system source through its vector on real files: what a backup
// reads and keeps, and what a restore makes of it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/memory/memory.h"
#include "programs/archive/datasources/ntfs.h"
#include "programs/archive/datasources/ntops.h"
#include "testsupport/file_compare.h"
#include "testsupport/helper_process.h"
#include "testsupport/outside_program.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Holds a write lock over the file named last until it is ended.
KD_TEST_HELPER(hold_lock)
{
    // An empty argument list would make argc - 1 index before argv, so it ends with 2. A failed
    // open or lock ends with 1, before the ready signal is given.
    if (argc < 1) return 2;
    int fd = open(argv[argc - 1], O_RDWR);
    struct flock fl {};
    // l_start and l_len stay zero from the braces. With SEEK_SET a length of 0 covers the whole
    // file, however far it grows.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_OFD_SETLK fails at once instead of waiting, and needs l_pid to be 0, which the braces
    // give. The lock belongs to the open file description, so fd stays open for the life of the
    // process.
    if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) return 1;
    // Signalled after the lock is held, so a parent that has waited for it cannot open the file
    // too early.
    kd_test::helper_ready();
    // pause returns after a handled signal, hence the loop. The lock goes when the process does.
    for (;;) pause();
}

// What a backup keeps of a file: its header fields, data and record.
struct Archived {
    uint32_t mode = 0, uid = 0, gid = 0;
    int64_t mtime = 0, size = 0;
    uint64_t rdev = 0;
    std::string data;
    std::vector<unsigned char> record;
    // Reported for the tests to check. backup encodes a record whatever this says, so a restore
    // has one to decode in either case.
    bool record_needed = false;
};

// A program that did not finish, died by a signal or exited non-zero gives the marker "<failed>"
// instead of its output. WEXITSTATUS means something only once WIFEXITED holds, so the order of
// the checks matters.
std::string output_of(const std::string &program, const std::vector<std::string> &args)
{
    kd_test::ProgramResult r = kd_test::run_program(program, args);
    return r.finished && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0 ? r.output : "<failed>";
}

bool root()
{
    return geteuid() == 0;
}

// backup turns a real path into an Archived, and restore, by way of start, makes another path from
// one. Nothing else passes between the two, so whatever a test finds on the restored file
// travelled in the header fields, the data or the record.
class Ntfs : public ::testing::Test
{
  protected:
    // Takes one entry through prepare, open, read, close and encode, in that order. The checks are
    // EXPECTs because a fatal assertion cannot be used in a function that returns a value.
    Archived backup(const std::string &path)
    {
        nt_entry e;
        nt_walk walk{path.c_str(), nullptr, 0, nullptr, -1};
        Archived a;
        EXPECT_EQ(ntops__prepare_entry(&walk, nullptr, 0, &e), 0) << path << " " << e.error;
        EXPECT_EQ(e.ops, &ntfs_ops);
        // An open result of 0 is accepted as success, but the loop below reads only after a
        // positive one. The loop ends at the first read that gives 0 or less.
        int opened = e.ops->open(&e, NT_OPEN_READ, 0);
        EXPECT_GE(opened, 0) << e.error;
        std::vector<char> buf(1 << 20);
        for (int n; opened > 0 && (n = e.ops->read(&e, buf.data(), static_cast<int>(buf.size()))) > 0;)
            a.data.append(buf.data(), static_cast<size_t>(n));
        EXPECT_EQ(e.ops->close(&e), 0);
        // The fields and the record are taken after the close but before ntops__clear ends the
        // entry.
        a.mode = e.mode;
        a.uid = e.uid;
        a.gid = e.gid;
        a.mtime = e.mtime;
        a.size = e.size;
        a.rdev = e.rdev;
        a.record_needed = ntfs__record_needed(&e) != 0;
        int len = 0, err = 0;
        // The encoded bytes belong to the caller, so they are copied into the vector and then
        // released through mm__free.
        unsigned char *bytes = ntfs__encode_record(e.attrp, &len, &err);
        a.record.assign(bytes, bytes + len);
        mm__free("test", bytes);
        ntops__clear(&e);
        return a;
    }

    // Starts a restore entry of a for path, its record decoded.
    void start(nt_entry &e, const Archived &a, const std::string &path)
    {
        // The caller's entry is plain uninitialized memory, so it is set up before any field is
        // filled. An entry that was used before must have gone through ntops__clear first.
        ntops__init(&e);
        std::snprintf(e.path, sizeof e.path, "%s", path.c_str());
        e.mode = a.mode;
        e.uid = a.uid;
        e.gid = a.gid;
        e.mtime = a.mtime;
        e.rdev = a.rdev;
        int err = 0;
        // A fatal assertion here leaves start alone, not the test that called it.
        ASSERT_EQ(ntfs__decode_record(&e, a.record.data(), static_cast<int>(a.record.size()), &err), 1);
        // Comes after the decoding because the record's type can decide the vector. With a plain
        // file's record and no kinds set the entry must get ntfs_ops.
        ntops__attach(&e);
        ASSERT_EQ(e.ops, &ntfs_ops);
    }

    // Gives open's result when that is negative, otherwise set_attrs's, which the tests expect to
    // be 1. set_attrs runs after the close, so no write of the data can move the times it has put
    // on the file.
    int restore(const Archived &a, const std::string &path, int flags = O_WRONLY | O_CREAT | O_TRUNC)
    {
        nt_entry e;
        start(e, a, path);
        int rc = e.ops->open(&e, flags, static_cast<int>(a.mode));
        if (rc >= 0) {
            // Pieces are at most 1 MiB: 2.5 MiB of data goes out as 1048576, 1048576 and 524288
            // bytes. Empty data makes no write call, yet the file is still opened, closed and
            // given its attributes.
            for (size_t at = 0; at < a.data.size(); at += 1 << 20) {
                int n = static_cast<int>(std::min<size_t>(1 << 20, a.data.size() - at));
                EXPECT_EQ(e.ops->write(&e, a.data.data() + at, n), n);
            }
            EXPECT_EQ(e.ops->close(&e), 0);
            rc = e.ops->set_attrs(&e);
        }
        // Saved before the entry is cleared, so that a test can print or compare the code after
        // restore has returned.
        last_error = e.error;
        ntops__clear(&e);
        return rc;
    }

    kd_test::ScratchDir dir;
    int last_error = 0;
};

TEST_F(Ntfs, ARestoredFileKeepsModeTimesOwnerAclAndAttributes)
{
    std::string from = dir / "from", to = dir / "to";
    kd_test::write_file(from, "contents\n");
    ASSERT_EQ(chmod(from.c_str(), 0640), 0);
    if (root()) {
        // An owner other than the root user running the test. A restored file that merely kept its
        // creator's ids would fail the comparison below.
        ASSERT_EQ(chown(from.c_str(), 65534, 65534), 0);
    }
    // A refusal by the file system is remembered and not failed, so the other properties are still
    // checked. The skip comes at the very end for the same reason.
    bool acl = output_of("/usr/bin/setfacl", {"-m", "u:4321:rw", from}) != "<failed>";
    // Seven bytes with a NUL in sixth place. A copy that measured the value as a string would keep
    // five.
    bool xattr = setxattr(from.c_str(), "user.kd", "value\0x", 7, 0) == 0;
    // The first element is the access time, the second the modification time. They are set after
    // the file is written, since the write would move the latter.
    struct timespec ts[2] = {{1000000000, 5}, {1234567890, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), ts, 0), 0);

    Archived a = backup(from);
    EXPECT_TRUE(a.record_needed);
    ASSERT_EQ(restore(a, to), 1) << last_error;

    struct stat f, t;
    // Both stats come before the contents are read. Under relatime a read updates an access time
    // older than the modification time, as 1000000000 is against 1234567890.
    ASSERT_EQ(stat(from.c_str(), &f), 0);
    ASSERT_EQ(stat(to.c_str(), &t), 0);
    // Compared with the source's mode and not with 0640. Once an ACL has a mask, stat shows the
    // mask in the group bits: r-- for the group joined with rw- for user 4321 gives rw-, so the
    // source itself shows 0660.
    EXPECT_EQ(t.st_mode, f.st_mode);
    EXPECT_EQ(t.st_mtim.tv_sec, 1234567890);
    // start hands over whole seconds in mtime and no access time at all, so these nanoseconds and
    // the access time below can come only from the record.
    EXPECT_EQ(t.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(t.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(kd_test::read_file(to), "contents\n");
    if (root()) {
        EXPECT_EQ(t.st_uid, 65534u);
        EXPECT_EQ(t.st_gid, 65534u);
    }
    if (acl) {
        // Numeric ids keep the output independent of the accounts on the host. The header is left
        // out because it names the file, which would make the two outputs differ.
        std::string want = output_of("/usr/bin/getfacl", {"--omit-header", "-n", from});
        EXPECT_NE(want.find("user:4321:rw-"), std::string::npos) << want;
        EXPECT_EQ(output_of("/usr/bin/getfacl", {"--omit-header", "-n", to}), want);
    }
    if (xattr) {
        char value[16] = {};
        EXPECT_EQ(getxattr(to.c_str(), "user.kd", value, sizeof value), 7);
        EXPECT_EQ(std::memcmp(value, "value\0x", 7), 0);
    }
    if (!acl || !xattr) GTEST_SKIP() << "the scratch file system refuses ACLs or user attributes";
}

TEST_F(Ntfs, WithoutExtendedAttributesAPlainFileNeedsNoRecord)
{
    std::string from = dir / "plain";
    kd_test::write_file(from, "x");
    // Whole seconds, which the header's mtime can hold by itself, leave no fraction for a record
    // to keep.
    struct timespec ts[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), ts, 0), 0);
    EXPECT_FALSE(backup(from).record_needed);
}

// A host callback that answers yes for this one option and no for the others.
int no_ext_attr(int which)
{
    return which == NTOPS_OPT_NO_EXT_ATTR;
}

TEST_F(Ntfs, NoRecordIsWrittenWithoutExtendedAttributes)
{
    std::string from = dir / "attrs";
    kd_test::write_file(from, "x");
    // Without the attribute the file would need no record from the start, and the second half of
    // the test would show nothing.
    if (setxattr(from.c_str(), "user.kd", "v", 1, 0) != 0)
        GTEST_SKIP() << "the scratch file system refuses user attributes";
    struct timespec ts[2] = {{1000, 0}, {2000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, from.c_str(), ts, 0), 0);
    EXPECT_TRUE(backup(from).record_needed);
    // The callback sits in the fifth slot; the others stay null. The same file is backed up before
    // and after the host is set, so the option alone makes the difference.
    const ntops_host host = {nullptr, nullptr, nullptr, nullptr, no_ext_attr, nullptr};
    ntops__set_host(&host);
    EXPECT_FALSE(backup(from).record_needed);
    // The host outlasts the entry it was set for, so it is taken out again. The check above is an
    // EXPECT, so this line is reached even when that check fails.
    ntops__set_host(nullptr);
}

TEST_F(Ntfs, UniqueTemporaryAndSubstituteNames)
{
    std::string base = dir / "name";
    char out[NT_PATH_SIZE];
    int err = 0;
    // Each round creates the file it was given, which forces the next call on to another name. The
    // plain name comes first, then two letters go in before the suffix: AA, then AB.
    const char *want[] = {"name.tmp", "nameAA.tmp", "nameAB.tmp"};
    for (const char *w : want) {
        ASSERT_EQ(ntfs__unique_name(base.c_str(), ".tmp", out, sizeof out, &err), 1);
        EXPECT_EQ(std::string(out), dir / w);
        kd_test::write_file(out, "");
    }

    // The expected prefix below shows that KdTemp names the directory the temporary file goes
    // into.
    ASSERT_EQ(setenv("KdTemp", (dir / "temp").c_str(), 1), 0);
    ASSERT_EQ(ntfs__temp_file("hive", out, sizeof out, &err), 1) << err;
    std::string temp = out;
    // rfind with position 0 can match only at the start, which makes this a test for a prefix.
    EXPECT_EQ(temp.rfind(dir / "temp/hive", 0), 0u) << temp;
    EXPECT_EQ(temp.substr(temp.size() - 4), ".tmp");

    // A substitute copy is read in place of the path and deleted after.
    kd_test::write_file(dir / "real", "real");
    kd_test::write_file(temp, "copy");
    nt_entry e;
    const std::string real = dir / "real";
    nt_walk walk{real.c_str(), nullptr, 0, nullptr, -1};
    ASSERT_EQ(ntops__prepare_entry(&walk, nullptr, 0, &e), 0);
    // The entry is prepared from the real file and pointed at the copy before the open, so the
    // read gives "copy", while the entry still stands for "real".
    ASSERT_EQ(ntfs__set_path(&e, temp.c_str(), &err), 1);
    ASSERT_EQ(e.ops->open(&e, NT_OPEN_READ, 0), 1) << e.error;
    // Eight zeroed bytes for a read of four, so the text stays terminated for the comparison.
    char buf[8] = {};
    EXPECT_EQ(e.ops->read(&e, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "copy");
    // Clearing the entry deletes the substitute. The real file must survive it, as the last check
    // shows.
    ntops__clear(&e);
    EXPECT_FALSE(kd_test::exists(temp));
    EXPECT_TRUE(kd_test::exists(dir / "real"));
}

TEST_F(Ntfs, ARestoreReplacesALinkInsteadOfWritingThroughIt)
{
    std::string outside = dir / "outside", target = dir / "target";
    kd_test::write_file(outside, "keep");
    // Opening this link with O_TRUNC in the ordinary way would empty the file outside. Its
    // contents and the type of the target are therefore both checked afterwards.
    ASSERT_EQ(symlink(outside.c_str(), target.c_str()), 0);
    kd_test::write_file(dir / "src", "new");
    Archived a = backup(dir / "src");
    ASSERT_EQ(restore(a, target), 1) << last_error;
    EXPECT_EQ(kd_test::read_file(outside), "keep");
    struct stat st;
    // lstat does not follow links, so a regular file here means the link itself has gone.
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(kd_test::read_file(target), "new");

    // An encrypted entry from Windows cannot be made here.
    nt_entry enc;
    start(enc, a, dir / "encrypted");
    // Set after the record is decoded and before the open, which is where the entry must be
    // refused.
    enc.attrp->nt_attributes |= NTFS_ATTR_ENCRYPTED;
    EXPECT_EQ(enc.ops->open(&enc, O_WRONLY | O_CREAT | O_TRUNC, 0600), -1);
    EXPECT_EQ(enc.error, NTFS_ERR_NO_ENCRYPTION);
    ntops__clear(&enc);

    // Keeping existing files refuses instead.
    EXPECT_EQ(restore(a, outside, O_WRONLY | O_CREAT | O_EXCL), -1);
    EXPECT_EQ(last_error, NT_ERR_EXISTS);
    EXPECT_EQ(kd_test::read_file(outside), "keep");
}

TEST_F(Ntfs, DirectoriesLinksAndNodes)
{
    kd_test::write_file(dir / "file", "data");
    Archived a = backup(dir / "file");
    nt_entry e;

    // One entry serves several restores in this test. Each is cleared before the next start, which
    // initializes the entry afresh.
    start(e, a, dir / "sub");
    EXPECT_EQ(e.ops->make_dir(&e), 0);
    EXPECT_EQ(e.ops->make_dir(&e), -1);
    EXPECT_EQ(e.error, NT_ERR_EXISTS);
    ntops__clear(&e);

    start(e, a, dir / "second");
    EXPECT_EQ(e.ops->link(&e, ntfs__to_wide((dir / "file").c_str())), 0) << e.error;
    ntops__clear(&e);
    struct stat one, two;
    ASSERT_EQ(stat((dir / "file").c_str(), &one), 0);
    ASSERT_EQ(stat((dir / "second").c_str(), &two), 0);
    // Equal inode numbers show a hard link and not a copy.
    EXPECT_EQ(one.st_ino, two.st_ino);

    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    Archived fifo = backup(dir / "fifo");
    start(e, fifo, dir / "fifo2");
    EXPECT_EQ(e.ops->make_node(&e), 0) << e.error;
    EXPECT_EQ(e.ops->set_attrs(&e), 1) << e.error;
    ntops__clear(&e);
    ASSERT_EQ(lstat((dir / "fifo2").c_str(), &two), 0);
    EXPECT_TRUE(S_ISFIFO(two.st_mode));

    // A symbolic link: its target read at backup, made again with the
    // link's own times.
    std::string target(150, 't');
    // The target does not exist, so any call that followed the link would fail. That is why its
    // times are set with AT_SYMLINK_NOFOLLOW and the result is read with lstat.
    ASSERT_EQ(symlink(target.c_str(), (dir / "link").c_str()), 0);
    struct timespec lt[2] = {{10, 1}, {20, 2}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "link").c_str(), lt, AT_SYMLINK_NOFOLLOW), 0);
    Archived link = backup(dir / "link");
    nt_entry l;
    const std::string link_path = dir / "link";
    nt_walk walk{link_path.c_str(), nullptr, 0, nullptr, -1};
    ASSERT_EQ(ntops__prepare_entry(&walk, nullptr, 0, &l), 0);
    char text[256];
    // The result is the length without the terminator. readlink adds no NUL of its own, so the
    // next line also checks that the text was ended.
    EXPECT_EQ(ntfs__read_link(&l, text, sizeof text), 150);
    EXPECT_EQ(std::string(text), target);
    ntops__clear(&l);
    start(e, link, dir / "link2");
    EXPECT_EQ(ntfs__make_symlink(&e, text), 0) << e.error;
    EXPECT_EQ(e.ops->set_attrs(&e), 1) << e.error;
    ntops__clear(&e);
    ASSERT_EQ(lstat((dir / "link2").c_str(), &two), 0);
    EXPECT_TRUE(S_ISLNK(two.st_mode));
    EXPECT_EQ(two.st_mtim.tv_sec, 20);
    EXPECT_EQ(two.st_mtim.tv_nsec, 2);

    Archived null = backup("/dev/null");
    // On Linux the null device is character device 1, 3. The number travels in the header's rdev,
    // from which make_node builds the new node.
    EXPECT_EQ(null.rdev, makedev(1, 3));
    start(e, null, dir / "null");
    // Tried by any user, but judged only for root, since making a device needs privilege. The
    // entry is cleared first because the skip returns from the test.
    int rc = e.ops->make_node(&e);
    ntops__clear(&e);
    if (!root()) GTEST_SKIP() << "devices are made by root only";
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(lstat((dir / "null").c_str(), &two), 0);
    EXPECT_TRUE(S_ISCHR(two.st_mode));
    EXPECT_EQ(two.st_rdev, makedev(1, 3));
}

TEST_F(Ntfs, ChangedAndAccessTimeAfterABackupRead)
{
    std::string path = dir / "f";
    kd_test::write_file(path, "data");
    // The access time is older than the modification time, so under relatime an ordinary read
    // would move it. That it is still 100 after the read below shows that the read left it alone.
    struct timespec ts[2] = {{100, 7}, {200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    nt_entry e;
    nt_walk walk{path.c_str(), nullptr, 0, nullptr, -1};
    ASSERT_EQ(ntops__prepare_entry(&walk, nullptr, 0, &e), 0);
    ASSERT_EQ(e.ops->open(&e, NT_OPEN_READ, 0), 1);
    char buf[8];
    EXPECT_EQ(e.ops->read(&e, buf, sizeof buf), 4);
    // The entry's own read does not count as a change. Moving the modification time from 200 to
    // 300 does, and UTIME_OMIT keeps the access time out of that step.
    EXPECT_EQ(e.ops->changed(&e), 0);
    struct timespec later[2] = {{0, UTIME_OMIT}, {300, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    EXPECT_NE(e.ops->changed(&e), 0);

    // The owner's read goes through O_NOATIME: the access time is the
    // stated one and another process's later access is not undone.
    EXPECT_EQ(e.atime_kept, 1);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 100);
    // Stands for another process reading the file at 5000. reset_atime reports success and yet
    // must leave that value.
    struct timespec touched[2] = {{5000, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), touched, 0), 0);
    EXPECT_EQ(e.ops->reset_atime(&e), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 5000);

    // Read without it (a file of another owner), the stated time is put back.
    e.atime_kept = 0;
    EXPECT_EQ(e.ops->reset_atime(&e), 0);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 100);
    EXPECT_EQ(st.st_atim.tv_nsec, 7);
    ntops__clear(&e);
}

TEST_F(Ntfs, ASparseFileRestoresWithItsHoles)
{
    std::string from = dir / "sparse", to = dir / "restored";
    int fd = open(from.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extending by ftruncate gives 1 GiB without data blocks. The write that follows puts 4 KiB at
    // 512 MiB, so there is a hole before and after the data.
    ASSERT_EQ(ftruncate(fd, 1LL << 30), 0);
    std::string block(4096, 'z');
    ASSERT_EQ(pwrite(fd, block.data(), block.size(), 512LL << 20), 4096);
    close(fd);

    // Streamed from the backup's entry into the restore's, as the archive
    // would carry it.
    nt_entry in;
    nt_walk walk{from.c_str(), nullptr, 0, nullptr, -1};
    ASSERT_EQ(ntops__prepare_entry(&walk, nullptr, 0, &in), 0);
    ASSERT_EQ(in.ops->open(&in, NT_OPEN_READ, 0), 1);
    EXPECT_TRUE(ntfs__record_needed(&in));
    // Filled by hand because backup would hold the whole 1 GiB in memory. Only the mode and the
    // record are set; the other fields keep their zeros.
    Archived a;
    a.mode = in.mode;
    int len = 0, err = 0;
    unsigned char *bytes = ntfs__encode_record(in.attrp, &len, &err);
    a.record.assign(bytes, bytes + len);
    mm__free("test", bytes);
    nt_entry out;
    start(out, a, to);
    ASSERT_EQ(out.ops->open(&out, O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    std::vector<char> buf(1 << 20);
    int64_t total = 0;
    for (int n; (n = in.ops->read(&in, buf.data(), static_cast<int>(buf.size()))) > 0; total += n)
        ASSERT_EQ(out.ops->write(&out, buf.data(), n), n);
    // The holes are read as zeros and counted, so the total is the full length.
    EXPECT_EQ(total, 1LL << 30);
    EXPECT_EQ(out.ops->close(&out), 0);
    EXPECT_EQ(out.ops->set_attrs(&out), 1) << out.error;
    ntops__clear(&out);
    ntops__clear(&in);
    struct stat st;
    ASSERT_EQ(stat(to.c_str(), &st), 0);
    // The file ends in a hole, so the length must come out right although no data was stored
    // there.
    EXPECT_EQ(st.st_size, 1LL << 30);
    // st_blocks counts units of 512 bytes. The data needs 4096 bytes, or 8 units; the limit of 1
    // MiB leaves room for file systems that allocate in larger steps.
    EXPECT_LT(st.st_blocks * 512, 1LL << 20);
    EXPECT_TRUE(kd_test::same_bytes(from, to));
}

// A sparse file's reads give a plain read's bytes, from its start, after
// seeks of each kind into holes and data, across runs; tell follows.
TEST_F(Ntfs, ASparseFileReadsAsPlainBytesAfterSeeks)
{
    constexpr int64_t kSize = 3 << 20;
    const std::string path = dir / "sparse";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    std::string data(7000, '\0');
    // No byte is zero, so data cannot pass for a hole. The pattern repeats after 53 bytes, which
    // divides no power of two, so a read displaced by a block would show.
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('A' + i % 53);
    // Gives data at 5000 to 12000, at 1048699 to 1055699 and in the last 10 bytes, where the
    // length is cut from 7000 to 10.
    for (const int64_t at : {int64_t{5000}, int64_t{(1 << 20) + 123}, kSize - 10})
        ASSERT_EQ(pwrite(fd, data.data(), std::min<int64_t>(7000, kSize - at), at),
                  std::min<int64_t>(7000, kSize - at));
    close(fd);
    const std::string plain = kd_test::read_file(path);

    nt_entry e;
    nt_walk walk{path.c_str(), nullptr, 0, nullptr, -1};
    ASSERT_EQ(ntops__prepare_entry(&walk, nullptr, 0, &e), 0);
    // Makes certain that the reads below take the sparse path.
    ASSERT_TRUE(e.sparse);
    ASSERT_EQ(e.ops->open(&e, NT_OPEN_READ, 0), 1);
    struct Step {
        int whence; // -1: no seek
        int64_t offset;
        int count;
    };
    // The second step reads 4000 to 24000, over the whole first run. The fourth moves from 1048626
    // to 1048686 and reads from the hole into the second run. The step from the end gets 20 of its
    // 100 bytes and the one after it none. The last gets 904, which is 5000 less 4096.
    const Step steps[] = {
        {-1, 0, 4000},       {-1, 0, 20000},          {0, 1 << 20, 50}, {1, 60, 300},
        {1, -1000, 9000},    {0, 100, 5000},          {2, -20, 100},    {-1, 0, 100},
        {0, 12000, 1 << 20}, {0, kSize - 5000, 4096}, {-1, 0, 4096}};
    int64_t pos = 0;
    std::vector<char> buf(1 << 20);
    for (const Step &st : steps) {
        SCOPED_TRACE(std::to_string(st.whence) + " " + std::to_string(st.offset) + " " +
                     std::to_string(st.count));
        if (st.whence >= 0) {
            pos = (st.whence == 0 ? 0 : st.whence == 1 ? pos : kSize) + st.offset;
            // A negative offset is split by its two's complement: -1000 becomes high 0xFFFFFFFF
            // and low 0xFFFFFC18.
            const auto off = static_cast<uint64_t>(st.offset);
            ASSERT_EQ(e.ops->seek(&e, static_cast<uint32_t>(off >> 32), static_cast<uint32_t>(off),
                                  st.whence),
                      pos);
        }
        const int got = e.ops->read(&e, buf.data(), st.count);
        ASSERT_EQ(got, std::min<int64_t>(st.count, kSize - pos));
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(got)),
                  plain.substr(static_cast<size_t>(pos), static_cast<size_t>(got)));
        pos += got;
        // high starts at 1 so that a tell which left it unset would show; positions in this file
        // need 0 there.
        uint32_t high = 1, low = 0;
        ASSERT_EQ(e.ops->tell(&e, &high, &low), 0);
        EXPECT_EQ((static_cast<int64_t>(high) << 32) | low, pos);
    }
    EXPECT_EQ(e.ops->close(&e), 0);
    ntops__clear(&e);
}

TEST_F(Ntfs, ANameThatIsNoUtf8RoundTrips)
{
    // 0xff occurs nowhere in UTF-8, and 0xc3 starts a sequence that never follows. The space also
    // ends the hex escape, which would otherwise take in the b as a digit.
    std::string name = "a\xff b\xc3";
    kd_test::write_file(dir / name, "bytes");
    EXPECT_EQ(std::string(ntfs__to_narrow(ntfs__to_wide(name.c_str()), nullptr)), name);
    Archived a = backup(dir / name);
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0700), 0);
    ASSERT_EQ(restore(a, dir / ("out/" + name)), 1) << last_error;
    EXPECT_EQ(kd_test::read_file(dir / ("out/" + name)), "bytes");
}

TEST_F(Ntfs, AnotherProcessesWriteLockFailsTheOpen)
{
    std::string path = dir / "locked";
    kd_test::write_file(path, "data");
    kd_test::HelperProcess holder;
    ASSERT_TRUE(holder.start("hold_lock", {path}));
    ASSERT_TRUE(holder.wait_ready());
    nt_entry e;
    nt_walk walk{path.c_str(), nullptr, 0, nullptr, -1};
    // The lock does not hinder preparing the entry; it is the open that must fail.
    ASSERT_EQ(ntops__prepare_entry(&walk, nullptr, 0, &e), 0);
    EXPECT_EQ(e.ops->open(&e, NT_OPEN_READ, 0), -1);
    EXPECT_EQ(e.error, NT_ERR_LOCKED);
    ntops__clear(&e);
}

TEST_F(Ntfs, TheRootOfAMountIsNotPlain)
{
    nt_entry e;
    ntops__init(&e);
    const struct {
        const char *path;
        int plain;
    } cases[] = {{"/", 0}, {"/proc", 0}, {"/etc", 1}};
    for (const auto &c : cases) {
        std::snprintf(e.path, sizeof e.path, "%s", c.path);
        // Only path is filled, without a prepare, since that is all the question needs. The result
        // is compared as zero or non-zero, so another true value than 1 would pass.
        EXPECT_EQ(ntfs__is_plain(&e) != 0, c.plain != 0) << c.path;
    }
    EXPECT_EQ(ntfs__is_cdfs("/"), 0);
    char fs[32], root_dir[NT_PATH_SIZE];
    uint32_t flags;
    uint64_t serial;
    int err;
    // Asked about a path inside the mount, the call must give the mount's own root, /proc, and its
    // file system type.
    ASSERT_EQ(ntfs__volume_info("/proc/self", fs, sizeof fs, &flags, &serial, root_dir, sizeof root_dir, &err), 1);
    EXPECT_STREQ(fs, "proc");
    EXPECT_STREQ(root_dir, "/proc");
}

} // namespace
