// The engine's recover: its own backups and an outside ustar image read
// back into a tree equal to the one saved, and the read loop's way over
// damaged headers and zero records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/objects/encryption_codes.h"
#include "core/security/encryption_manager.h"
#include "programs/kdndmpd/engine/tests/support/restore_run.h"
#include "programs/kdndmpd/services/ndmpd_service.h"
#include "testsupport/file_compare.h"
#include "testsupport/scratch_dir.h"

namespace
{

using kd_test::read_file;
using kd_test::write_file;

// Writes each byte as two lowercase digits, high half first, so 0x1f comes out as "1f".
std::string hex_restore(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Gives the extended attributes of path as one string of name=hex; pieces. The map sorts them by
// name, because the kernel promises no listing order and two equal files must give equal strings.
std::string xattrs_of(const std::string &path)
{
    char names[4096];
    // The l calls look at a symbolic link itself, not at its target. A result of -1 never enters
    // the loop and gives an empty string.
    const ssize_t n = llistxattr(path.c_str(), names, sizeof names);
    std::map<std::string, std::string> all;
    // The list is a run of names each ended by a NUL, so a step is the name's length and one more.
    for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        const ssize_t v = lgetxattr(path.c_str(), names + at, value, sizeof value);
        all[names + at] = v >= 0 ? std::string(value, static_cast<size_t>(v)) : "?";
    }
    std::string out;
    // Values can be binary, as ACLs are, so they go out in hex; a failed differences() check then
    // compares plain text.
    for (const auto &[k, v] : all)
        out += k + "=" + hex_restore(reinterpret_cast<const unsigned char *>(v.data()), v.size()) +
               ";";
    return out;
}

// Differences between two trees: type, mode, owner, size, times to the
// nanosecond, link counts, data, link targets, device numbers, extended
// attributes (the ACLs among them).
std::vector<std::string> differences(const std::string &a, const std::string &b)
{
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    // The empty name stands for the top directory itself, which the iterator does not report.
    std::vector<std::string> names = {""};
    for (auto it = fs::recursive_directory_iterator(a); it != fs::recursive_directory_iterator();
         ++it)
        names.push_back(fs::relative(it->path(), a).string());
    // Starts at 1 for the top directory, to match the empty name in the other list.
    size_t count_b = 1;
    for (auto it = fs::recursive_directory_iterator(b); it != fs::recursive_directory_iterator();
         ++it)
        count_b++;
    // An entry found only in b shows up through this count alone; the loop below walks the names
    // of a, and reports by name those missing from b.
    if (count_b != names.size()) out.push_back("entry counts differ");
    for (const std::string &n : names) {
        const std::string pa = n.empty() ? a : a + "/" + n, pb = n.empty() ? b : b + "/" + n;
        struct stat sa, sb;
        // Nothing of sb is filled in when this fails, so the other checks are skipped for that
        // name.
        if (lstat(pb.c_str(), &sb) != 0) {
            out.push_back(n + ": missing");
            continue;
        }
        lstat(pa.c_str(), &sa);
        auto check = [&](bool same, const char *what) {
            if (!same) out.push_back(n + ": " + what);
        };
        // The mode word holds the file type as well as the permission bits, so a FIFO restored as
        // a plain file fails here.
        check(sa.st_mode == sb.st_mode, "mode");
        check(sa.st_uid == sb.st_uid && sa.st_gid == sb.st_gid, "owner");
        // File systems count a directory's links in their own ways, so only other entries are held
        // to the same number.
        check(sa.st_nlink == sb.st_nlink || S_ISDIR(sa.st_mode), "link count");
        // make_tree() sets no times on its symbolic link, so a link's time is not compared.
        if (!S_ISLNK(sa.st_mode))
            check(sa.st_mtim.tv_sec == sb.st_mtim.tv_sec &&
                      sa.st_mtim.tv_nsec == sb.st_mtim.tv_nsec,
                  "mtime");
        check(sa.st_rdev == sb.st_rdev, "device");
        check(xattrs_of(pa) == xattrs_of(pb), "extended attributes");
        if (S_ISREG(sa.st_mode)) {
            check(sa.st_size == sb.st_size && kd_test::same_bytes(pa, pb), "data");
            // Only growth counts, with 64 blocks of 512 bytes (32 KiB) of slack for the file
            // system's own placing. The 8 MiB sparse file written out in full would take 16384
            // blocks and fail.
            check(sb.st_blocks <= sa.st_blocks + 64,
                  ("allocated blocks " + std::to_string(sa.st_blocks) + " " +
                   std::to_string(sb.st_blocks))
                      .c_str());
        }
        if (S_ISLNK(sa.st_mode)) check(fs::read_symlink(pa) == fs::read_symlink(pb), "link target");
    }
    return out;
}

// Adds the tree to save and the place to restore it to, both inside the scratch directory. Neither
// exists at first: a test makes tree, and dest comes into being through the restore.
class Restore : public kd_test::RestoreRun
{
  protected:
    const std::string tree = dir / "tree";
    const std::string dest = dir / "restored";

    // A tree of every kind of entry the engine saves.
    void make_tree()
    {
        // ASSERT_* returns from the enclosing function when it fails, which is why this helper has
        // to return void.
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        write_file(tree + "/plain", "plain data\n");
        // 300003 bytes are 585 full records of 512 and 483 bytes more, so the last data record is
        // partly filled.
        write_file(tree + "/big", std::string(300000, 'b') + "end");
        ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
        write_file(tree + "/sub/private", "p");
        // The mode is set by a call of its own, since the mode given at creation is cut by the
        // umask.
        chmod((tree + "/sub/private").c_str(), 0700);
        write_file(tree + "/sub/setuid", "#!/bin/sh\n");
        chmod((tree + "/sub/setuid").c_str(), 04755);
        ASSERT_EQ(symlink("sub/private", (tree + "/link").c_str()), 0);
        // plain and sub/hard are one inode with a link count of 2; the attribute set on plain
        // below is therefore seen under both names.
        ASSERT_EQ(link((tree + "/plain").c_str(), (tree + "/sub/hard").c_str()), 0);
        ASSERT_EQ(mkfifo((tree + "/fifo").c_str(), 0640), 0);
        ASSERT_EQ(mkdir((tree + "/ro").c_str(), 0755), 0);
        write_file(tree + "/ro/kept", "in a read-only directory");
        const std::string value = "tagged";
        ASSERT_EQ(setxattr((tree + "/plain").c_str(), "user.note", value.data(), value.size(), 0),
                  0);
        // The entry for a named user makes a real ACL, which Linux shows as an extended attribute;
        // xattrs_of() picks it up there.
        ASSERT_EQ(std::system(("setfacl -m u:nobody:r " + tree + "/big").c_str()), 0);
        // Sparse: data at both ends of 8 MiB.
        const int fd = open((tree + "/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
        // The last byte written is at 8388607, so the file is exactly 8 MiB long without a
        // truncate.
        ASSERT_EQ(pwrite(fd, "tail", 4, (8 << 20) - 4), 4);
        close(fd);
        // Making a device node and giving a file away need root; without it the tree simply lacks
        // these two cases.
        if (geteuid() == 0) {
            ASSERT_EQ(mknod((tree + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
            const passwd *nobody = getpwnam("nobody");
            ASSERT_NE(nobody, nullptr);
            ASSERT_EQ(lchown((tree + "/sub/private").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        // Comes after the file inside was written, because a user other than root cannot create an
        // entry in a directory of mode 0555.
        chmod((tree + "/ro").c_str(), 0555);
        // Times with nanoseconds, the directories' last.
        for (const char *n : {"/plain", "/big", "/sub/private", "/sub/setuid", "/fifo", "/ro/kept",
                              "/sparse", "/sub", "/ro", ""}) {
            // The first pair is the access time, the second the modification time; differences()
            // looks at the second alone. Making entries moves a directory's modification time, so
            // this has to follow all of them.
            struct timespec ts[2] = {{1600000000, 123456789}, {1650000000, 987654321}};
            utimensat(AT_FDCWD, (tree + n).c_str(), ts, AT_SYMLINK_NOFOLLOW);
        }
    }
};

TEST_F(Restore, TheEnginesBackupRestoresUnderAnAliasAsTheTreeWas)
{
    make_tree();
    // backup() returns the helper's exit code, while status is what create_archive returned; a
    // good run needs 0 in both.
    ASSERT_EQ(backup(tree), 0) << output;
    ASSERT_EQ(status, 0) << output;
    const kd_test::RestoreResult r = restore(image_path, {"tree:" + tree + "=>" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    EXPECT_EQ(r.not_found, 0);
    // Comparing with an empty list makes gtest print each difference by name when the test fails.
    EXPECT_EQ(differences(tree, dest), std::vector<std::string>{}) << r.output;
}

// A sparse file with a few KiB of data at its start, middle and end (one
// run across the middle).
void make_sparse(const std::string &path, off_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The letters run from a to w and begin again every 23 bytes, so a chunk holds no zero byte
    // that could pass for a hole, and data written at a wrong offset is likely to differ.
    std::string chunk(3000, '\0');
    for (size_t i = 0; i < chunk.size(); i++)
        chunk[i] = static_cast<char>('a' + i % 23);
    // For 1 GiB the middle run goes from 536869912 to 536872912, across 536870912. The last run
    // ends at size, which gives the file its full length.
    for (const off_t at : {off_t{0}, size / 2 - 1000, size - off_t(chunk.size())})
        ASSERT_EQ(pwrite(fd, chunk.data(), chunk.size(), at), ssize_t(chunk.size()));
    close(fd);
    struct timespec ts[2] = {{1600000000, 123456789}, {1650000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// A gibibyte of it: the image carries the holes' zeros and stays in its
// file, the restore makes them holes again.
TEST_F(Restore, AGibibyteSparseFileRestoresWithItsHoles)
{
    constexpr off_t kSize = off_t{1} << 30;
    // Keeps backup() from loading more than a gibibyte into a string; image and entries are of no
    // use in this test.
    keep_image_unread = true;
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    make_sparse(tree + "/sparse", kSize);
    ASSERT_EQ(backup(tree), 0) << output;
    ASSERT_EQ(status, 0) << output;
    struct stat image_stat;
    ASSERT_EQ(stat(image_path.c_str(), &image_stat), 0);
    // An image larger than the file shows that the holes were written out as zeros, which is the
    // case the restore has to turn back into holes.
    EXPECT_GT(image_stat.st_size, kSize);
    const kd_test::RestoreResult r = restore(image_path, {"tree:" + tree + "=>" + dest});
    // Removed before the checks, so that its gibibyte is given back even if one of them ends the
    // test.
    unlink(image_path.c_str());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    EXPECT_EQ(differences(tree, dest), std::vector<std::string>{}) << r.output;
}

// With the sparse map asked for, holes take no room in the image: a
// gibibyte with a page at each end, a file of several runs (one starting and
// ending off a block), a gibibyte of hole alone. Each comes back with its
// bytes and the blocks it had; a dense file beside them goes as before.
TEST_F(Restore, SparseFilesGoAsAMapOfTheirDataRuns)
{
    constexpr off_t kGiB = off_t{1} << 30;
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    const std::string page(4096, 'e');
    struct Sparse {
        const char *name;
        off_t size;
        std::vector<std::pair<off_t, std::string>> data;
    };
    // The run of 10000 ends 1808 bytes into its third 4096-byte page, and the one of 5000 goes
    // from 100 to 5100 past 9 MiB, so both its ends are off a block.
    const std::vector<Sparse> files = {
        {"ends", kGiB, {{0, page}, {kGiB - 4096, page}}},
        {"runs",
         off_t{64} << 20,
         {{0, std::string(10000, 'a')},
          {off_t{1} << 20, std::string(70000, 'b')},
          {(off_t{9} << 20) + 100, std::string(5000, 'c')},
          {(off_t{40} << 20), page}}},
        {"hole", kGiB, {}},
    };
    for (const Sparse &f : files) {
        const std::string path = tree + "/" + f.name;
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
        ASSERT_GE(fd, 0);
        for (const auto &[at, bytes] : f.data)
            ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
        // Sets the length where no data reaches the end: runs stops just past 40 of its 64 MiB,
        // and hole has no data at all.
        ASSERT_EQ(ftruncate(fd, f.size), 0);
        close(fd);
    }
    write_file(tree + "/dense", std::string(300000, 'd'));
    // Plain data only: no attribute record, so times in whole seconds.
    const struct timespec ts[2] = {{1600000000, 0}, {1650000000, 0}};
    // The empty name reaches the tree directory and comes last, after the files in it have been
    // made.
    for (const char *name : {"ends", "runs", "hole", "dense", ""})
        ASSERT_EQ(utimensat(AT_FDCWD, (tree + "/" + name).c_str(), ts, 0), 0);

    // The map goes plain, the runs' data enciphered when the backup is.
    qse_key key{};
    key.algorithm = QSE_ALG_AES256;
    for (size_t i = 0; i < sizeof key.material; i++)
        key.material[i] = static_cast<unsigned char>(i * 11 + 1);
    const std::string key_item = kd_test::engine_key_item(key);
    keep_image_unread = true;
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        std::vector<std::string> items = {"env:KD_GEN_SPARSE=1", "env:KD_NO_EXT_ATTR=1"};
        if (enciphered) items.push_back(key_item);
        ASSERT_EQ(backup(tree, items), 0) << output;
        ASSERT_EQ(status, 0) << output;
        struct stat image_stat;
        ASSERT_EQ(stat(image_path.c_str(), &image_stat), 0);
        // The data comes to 8192 bytes in ends, 89096 in runs and 300000 in dense, 397288 in all.
        // Headers, maps and padding fit below 1 MiB, while one hole written out would go far past
        // it.
        EXPECT_LT(image_stat.st_size, 1 << 20);
        EXPECT_GT(image_stat.st_size, 300000);
        EXPECT_EQ(statistics.at(NDMPD_STAT_SPARSE_FILES), 3u);
        // The search is for a stretch of the 70000 b's in runs: it must be found in the plain
        // image and not in the enciphered one.
        const bool readable =
            read_file(image_path).find(std::string(1000, 'b')) != std::string::npos;
        EXPECT_EQ(readable, !enciphered);

        // Each round has its own destination, so the second cannot pass on files the first left.
        const std::string to = dest + (enciphered ? "-enciphered" : "");
        std::vector<std::string> request = {"tree:" + tree + "=>" + to};
        if (enciphered) request.push_back(key_item);
        const kd_test::RestoreResult r = restore(image_path, request);
        ASSERT_EQ(r.exit_code, 0) << r.output;
        EXPECT_EQ(r.exit_value, 0) << r.output;
        EXPECT_EQ(differences(tree, to), std::vector<std::string>{}) << r.output;
        for (const char *name : {"ends", "runs", "hole", "dense"}) {
            struct stat a, b;
            ASSERT_EQ(stat((tree + "/" + name).c_str(), &a), 0);
            ASSERT_EQ(stat((to + "/" + name).c_str(), &b), 0);
            EXPECT_EQ(b.st_size, a.st_size) << name;
            // Stricter than differences(), which lets 64 blocks more go by: here the count has to
            // be the same.
            EXPECT_EQ(b.st_blocks, a.st_blocks) << name;
        }
    }
}

// In sections that begin and end off a page, inside the data runs: each
// section's read starts at its offset, each restored one is written there.
TEST_F(Restore, ASparseFileInSectionsRestoresWithItsHoles)
{
    constexpr off_t kSize = off_t{8} << 20;
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    make_sparse(tree + "/sparse", kSize);
    // A section of 4194304 - 100 = 4194204 bytes puts the first cut inside the middle run (4193304
    // to 4196304). The second cut, at 8388408, is inside the last run and leaves 200 bytes for a
    // third section.
    const std::string section = "env:KD_MAX_SECT=" + std::to_string(kSize / 2 - 100);
    ASSERT_EQ(backup(tree, {section}), 0) << output;
    ASSERT_EQ(status, 0) << output;
    // Without a third section the restore below would prove nothing about sections. The lookup
    // needs the parsed image, so keep_image_unread stays false here.
    ASSERT_NE(entry(tree + "/sparse/3"), nullptr) << "written in sections";
    const kd_test::RestoreResult r = restore(image_path, {"tree:" + tree + "=>" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    EXPECT_EQ(differences(tree, dest), std::vector<std::string>{}) << r.output;
}

TEST_F(Restore, AnEncipheredBackupRestoresWithItsKey)
{
    make_tree();
    qse_key key{};
    key.algorithm = QSE_ALG_AES256;
    // Every fifth byte is zero, the first among them, so the key gets through only if its length
    // is carried and not found by a terminator.
    for (size_t i = 0; i < sizeof key.material; i++)
        key.material[i] = static_cast<unsigned char>(i % 5 == 0 ? 0 : i * 7);
    const std::string key_item = kd_test::engine_key_item(key);
    ASSERT_EQ(backup(tree, {key_item}), 0) << output;
    // The text is the content of the file plain; finding it would mean that data went out
    // unenciphered.
    EXPECT_EQ(image.find("plain data"), std::string::npos);
    const kd_test::RestoreResult r = restore(image_path, {"tree:" + tree + "=>" + dest, key_item});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    EXPECT_EQ(differences(tree, dest), std::vector<std::string>{}) << r.output;
}

TEST_F(Restore, AnOutsideUstarImageRestores)
{
    make_tree();
    const std::string tar_image = dir / "outside.tar";
    // With -C the names in the archive begin at "tree", so the request below names the relative
    // path and not the absolute one. -b 20 makes blocks of 20 records, as the engine's own backups
    // here have.
    ASSERT_EQ(
        std::system(
            ("tar --format=ustar -b 20 -cf " + tar_image + " -C " + dir.path() + " tree").c_str()),
        0);
    const kd_test::RestoreResult r = restore(tar_image, {"tree:tree=>" + dest});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.exit_value, 0) << r.output;
    // A ustar header carries no extended attributes, whole seconds only,
    // and the sparse file as plain data.
    std::vector<std::string> left;
    // Drops only the differences the format accounts for; a wrong mode, owner, link count, content
    // or link target still fails the test.
    for (const std::string &d : differences(tree, dest))
        if (d.find("mtime") == std::string::npos &&
            d.find("extended attributes") == std::string::npos &&
            d.find("allocated blocks") == std::string::npos)
            left.push_back(d);
    EXPECT_EQ(left, std::vector<std::string>{}) << r.output;
    struct stat b;
    ASSERT_EQ(lstat((dest + "/sub/hard").c_str(), &b), 0);
    // A count of 2 shows that the second name was restored as a link and not as a copy.
    EXPECT_EQ(b.st_nlink, 2u);
}

// Junk before the first header, a damaged header later, zero records.
TEST_F(Restore, TheReadLoopStepsOverDamagedHeadersAndStopsAtZeroRecords)
{
    using kd_test::records;
    using kd_test::ustar_header;
    const std::string out = dest;
    std::string damaged = ustar_header(out + "/b", '0', 2) + records("bb");
    // Byte 10 lies in the header's name field. Flipping one bit moves the byte sum by 32, so the
    // stored checksum no longer fits.
    damaged[10] ^= 0x20;
    // The order matters: the directory comes before the files in it, and the good entry c after
    // the damaged b shows that reading goes on.
    const std::string body = std::string(512, 'j') + ustar_header(out + "/", '5', 0, "", 0755) +
                             ustar_header(out + "/a", '0', 2) + records("aa") + damaged +
                             ustar_header(out + "/c", '0', 2) + records("cc");
    // The end marker after the zeros: the stream must end somewhere when
    // zero records do not.
    const std::string after_zeros =
        ustar_header(out + "/d", '0', 2) + records("dd") + ustar_header("end", 'a', 0);
    const std::string image_file = dir / "damaged";
    // The zero record stands between c and d, so whether d is restored tells if reading stopped
    // there.
    write_file(image_file, kd_test::finish_image(body + std::string(512, '\0') + after_zeros));

    kd_test::RestoreResult r = restore(image_file, {});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    // Each message has to come exactly once: a count of 2 would mean that the loop reported the
    // same damage again while stepping on.
    EXPECT_EQ(r.count("Info: hmm, this doesn't look like a tar archive."), 1) << r.output;
    EXPECT_EQ(r.count("error after reading header record."), 1) << r.output;
    EXPECT_EQ(r.count("checksum error -- skipping to next file header..."), 1) << r.output;
    EXPECT_EQ(read_file(out + "/a"), "aa");
    EXPECT_FALSE(kd_test::exists(out + "/b"));
    EXPECT_EQ(read_file(out + "/c"), "cc");
    EXPECT_FALSE(kd_test::exists(out + "/d")) << "a zero record ends the image";

    // The same image goes to the same destination again, with the option given an empty value.
    // Only d is new, so only d is checked.
    r = restore(image_file, {"env:KD_IGNORE_ZERO_RECS="});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(read_file(out + "/d"), "dd");
}

} // namespace
