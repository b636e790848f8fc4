// File history as a data service reports it, through the bulk files to the
// position file, in a real temp directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/messaging/message_output.h"
#include "programs/kdtar/ndmp/kdtar_ndmp.h"
#include "programs/kdtar/ndmp/kdtar_ndmp_session.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Feeds hand-made directory and node reports to the file history calls and checks the files and
// messages that come out. A test fills in the fixture's config, calls start(), reports directories
// and nodes, then finishes the tree and reads the results back from the scratch directory. Console
// output runs through a hook into one global string, which tests search and must clear themselves
// when they repeat a scenario. Later tests also follow a finished tree into index records and into
// the checkpoint files of a restarted backup.
std::string g_out_fh;

// Appends, so a test can search everything printed since the last clear. One message is cut at
// 8191 bytes, which leaves ample room for the 256-byte names used below.
void capture_fh(int, const char *format, va_list args)
{
    char buf[8192];
    std::vsnprintf(buf, sizeof buf, format, args);
    g_out_fh += buf;
}

// A file that can't be opened reads as empty, so a missing file shows up as a size or content
// mismatch.
std::vector<unsigned char> slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Position file words are big-endian: bytes 00 00 00 03 give 3 on any host. The copy avoids an
// alignment demand on at, and the caller must make sure that at + 4 lies within the buffer.
uint32_t be32(const std::vector<unsigned char> &b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return ntohl(v);
}

// Sorted because readdir promises no order, so results compare directly with a literal list. Names
// starting with a dot are skipped, and a directory that can't be opened gives an empty list.
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d != nullptr ? readdir(d) : nullptr)
        if (e->d_name[0] != '.') out.push_back(e->d_name);
    if (d != nullptr) closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

class Fh : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cvtermio_set_vprintf_func(capture_fh);
        g_out_fh.clear();
        config.temp_dir = scratch.path().c_str();
        config.index = 1;
    }
    // The hook is removed last, so anything printed while the history is destroyed still lands in
    // g_out_fh. A test that destroys fh itself must start a new one or set fh to null before it
    // gets here.
    void TearDown() override
    {
        qtarndmp__fh_destroy(fh);
        if (pos_fd >= 0) close(pos_fd);
        cvtermio_set_vprintf_func(nullptr);
    }
    // Overwrites fh without freeing it, so a test that starts twice destroys the old history
    // first. A failed assertion returns from this helper only, not from the calling test.
    void start()
    {
        fh = qtarndmp__fh_create(&config);
        ASSERT_NE(fh, nullptr);
    }
    // Type 4 is NDMP's regular file and 0 its directory. An fh_info of 0 stands for ten times the
    // inode, so node(2, 0) reports position 20. The stat and the entry live on this stack frame
    // and are gone once the call returns.
    int node(uint64_t inode, uint32_t type = 4, uint64_t fh_info = 0, uint64_t size = 1, uint32_t mtime = 100)
    {
        np_file_stat st{};
        st.ftype = type;
        st.size = size;
        st.mtime = mtime;
        np_node_entry e{1, &st, inode, fh_info != 0 ? fh_info : inode * 10};
        return qtarndmp__fh_add_node(fh, &e);
    }
    int finish()
    {
        // Opened once and kept, so that later trees add to the same file. There is no O_TRUNC: a
        // test wanting a fresh file closes the descriptor, sets it to -1 and unlinks the name.
        if (pos_fd < 0) pos_fd = open((scratch / "pos").c_str(), O_RDWR | O_CREAT, 0600);
        qtarndmp_pos_ids ids{};
        // Two distinct fill bytes let a test tell which id stands at which offset of the position
        // file.
        std::memset(ids.edcf, 0xE1, 16);
        std::memset(ids.client, 0xC1, 16);
        // The 1 and 2 come back as the second and third words of the section header.
        return qtarndmp__fh_finish(fh, pos_fd, &ids, 1, 2);
    }
    // The kept DIR file as (inode, name) pairs.
    std::vector<std::pair<uint64_t, std::string>> dir_records()
    {
        // Needs save_intermediate, as the file is otherwise gone after finish(), and a live fh to
        // ask for its name. The .0 suffix is the checkpoint count of the first tree.
        auto b = slurp(std::string(qtarndmp__fh_file_name(fh, QTARNDMP_FILE_DIR)) + ".0");
        std::vector<std::pair<uint64_t, std::string>> out;
        for (size_t at = 0; at + QTARNDMP_DIR_HEADER <= b.size();) {
            uint64_t inode;
            uint32_t len;
            // Read without byte swapping, unlike the position file: inode at offset 0, length at
            // 8, name from 16. The length counts one byte beyond the name, so "sub" has length 4
            // and its record takes the header plus 4 bytes.
            std::memcpy(&inode, b.data() + at, 8);
            std::memcpy(&len, b.data() + at + 8, 4);
            out.emplace_back(inode, std::string(reinterpret_cast<const char *>(b.data() + at + 16), len - 1));
            at += QTARNDMP_DIR_HEADER + len;
        }
        return out;
    }
    kd_test::ScratchDir scratch;
    qtarndmp_fh_config config{};
    // Owned by the fixture and null until start().
    qtarndmp_fh *fh = nullptr;
    // -1 means not open; finish() opens it on first use.
    int pos_fd = -1;
};

TEST_F(Fh, HistoryMustStartWithTheTreeItself)
{
    start();
    EXPECT_EQ(qtarndmp__fh_add_dir(fh, "etc", 5, 2), 98);
    EXPECT_NE(
        g_out_fh.find("expected \".\" (top level dir in backup) on first file history report\n"
                      "       got \"etc\", inode 5 instead\n"),
        std::string::npos);
}

TEST_F(Fh, DirFileHoldsEachDirectoryThenItsSortedEntriesWithNamesCutTo255AndNoSlash)
{
    config.save_intermediate = 1;
    start();
    const std::string n255(255, 'k'), n256(256, 'z');
    // Accepted even ahead of ".", so it doesn't count as the first report that must name the top
    // directory.
    EXPECT_EQ(qtarndmp__fh_add_dir(fh, "..", 1, 2), 0); // ignored
    ASSERT_EQ(qtarndmp__fh_add_dir(fh, ".", 2, 2), 0);
    // Reported out of order on purpose. The call returns 0 for the cut name and for the one left
    // out as well, so only the messages and the kept file show what became of them.
    for (auto [name, inode] : {std::pair<const char *, uint64_t>{"b", 3}, {n256.c_str(), 4}, {"a", 5},
                               {n255.c_str(), 6}, {"sub", 7}, {"a/b", 10}})
        ASSERT_EQ(qtarndmp__fh_add_dir(fh, name, inode, 2), 0);
    // A name is one component: one holding a '/' is left out, with a warning.
    EXPECT_NE(g_out_fh.find("file history name a/b holds a '/', not indexed\n"), std::string::npos)
        << g_out_fh;
    // A new "." opens the next directory, here the one listed above as "sub" with inode 7. Its
    // entries are sorted apart from those of the first, so y and x come out as x and y.
    ASSERT_EQ(qtarndmp__fh_add_dir(fh, ".", 7, 7), 0);
    ASSERT_EQ(qtarndmp__fh_add_dir(fh, "y", 9, 7), 0);
    ASSERT_EQ(qtarndmp__fh_add_dir(fh, "x", 8, 7), 0);
    EXPECT_NE(g_out_fh.find("truncated ADD_DIR name " + n256 + " of length 256 \n"),
              std::string::npos);
    ASSERT_EQ(finish(), 0);
    const std::vector<std::pair<uint64_t, std::string>> want = {
        {2, "."}, {5, "a"}, {3, "b"}, {6, n255}, {7, "sub"}, {4, std::string(255, 'z')}, {7, "."}, {8, "x"}, {9, "y"}};
    EXPECT_EQ(dir_records(), want);
    // Kept under the checkpoint count; the bulkt file and every run are gone.
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(files_in(scratch.path()),
              (std::vector<std::string>{"kdndmptemp.bulk." + pid + ".0", "kdndmptemp.unpbulkt." + pid + ".0", "pos"}));
}

// Version 2 is written only when asked for and when the inodes fit 32 bits. A wider inode forces
// version 4 with 16-byte entries, and a warning if version 2 was wanted. The wide value is 2^32 +
// 1, so cutting it to 32 bits would show up as inode 1.
TEST_F(Fh, PositionFileVersionFollowsTheInodeWidth)
{
    struct Case {
        uint64_t high_inode;
        int want_v2;
        uint32_t version, entry_size, header;
        bool v2_warning;
    } cases[] = {
        {1000, 0, 3, 12, 64, false},
        {1000, 1, 2, 12, 8, false},
        {0x100000001ull, 0, 4, 16, 64, false},
        {0x100000001ull, 1, 4, 16, 64, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.version);
        qtarndmp__fh_destroy(fh);
        if (pos_fd >= 0) close(pos_fd);
        pos_fd = -1;
        // finish() doesn't truncate, so the previous case's sections would otherwise still be in
        // the file.
        unlink((scratch / "pos").c_str());
        g_out_fh.clear();
        config.want_v2 = c.want_v2;
        start();
        ASSERT_EQ(qtarndmp__fh_add_dir(fh, ".", 2, 2), 0);
        ASSERT_EQ(qtarndmp__fh_add_dir(fh, "f", c.high_inode, 2), 0);
        // This position doesn't fit 32 bits, which checks that fh_info keeps its full 8 bytes in
        // the 12-byte entries too.
        ASSERT_EQ(node(c.high_inode, 4, 0x200000007ull), 0);
        ASSERT_EQ(node(2, 0), 0);
        ASSERT_EQ(node(9, 0, 0, 0, 0), 0);
        ASSERT_EQ(finish(), 0);
        auto b = slurp(scratch / "pos");
        ASSERT_GE(b.size(), c.header + 12);
        EXPECT_EQ(be32(b, 0), c.version);
        EXPECT_EQ(be32(b, 4), c.entry_size);
        if (c.header == 64) {
            EXPECT_EQ(be32(b, 8), 64u);
            EXPECT_EQ(b[12], 0xE1);
            EXPECT_EQ(b[28], 0xC1);
        }
        // Inode 9 has a position but no stat worth keeping, so two entries.
        EXPECT_EQ(be32(b, c.header), 2u);
        EXPECT_EQ(be32(b, c.header + 4), 1u);
        EXPECT_EQ(be32(b, c.header + 8), 2u);
        // Two entries after a 12-byte section header: 8 + 12 + 24 = 44 bytes for version 2, 64 +
        // 12 + 24 = 100 for version 3 and 64 + 12 + 32 = 108 for version 4.
        ASSERT_EQ(b.size(), c.header + 12 + 2 * c.entry_size);
        std::vector<uint64_t> inodes, infos;
        for (size_t at = c.header + 12; at < b.size(); at += c.entry_size) {
            uint64_t inode = c.entry_size == 16 ? (uint64_t{be32(b, at)} << 32) | be32(b, at + 4) : be32(b, at);
            // fh_info fills the last 8 bytes of an entry in both layouts, so it starts at offset 4
            // of a 12-byte entry and at 8 of a 16-byte one.
            size_t f = at + c.entry_size - 8;
            inodes.push_back(inode);
            infos.push_back((uint64_t{be32(b, f)} << 32) | be32(b, f + 4));
        }
        // Ascending by inode, although the high inode was reported first.
        EXPECT_EQ(inodes, (std::vector<uint64_t>{2, c.high_inode}));
        EXPECT_EQ(infos, (std::vector<uint64_t>{20, 0x200000007ull}));
        EXPECT_EQ(g_out_fh.find("unable to write a version 2 NDMP position file") !=
                      std::string::npos,
                  c.v2_warning);
    }
}

TEST_F(Fh, LaterTreesAppendSectionsOfTheFirstTreesEntrySize)
{
    start();
    // Runs a whole tree through the same history and descriptor, so each call adds one section to
    // the file.
    auto tree = [&](uint64_t root, uint64_t file) {
        EXPECT_EQ(qtarndmp__fh_add_dir(fh, ".", root, root), 0);
        EXPECT_EQ(qtarndmp__fh_add_dir(fh, "f", file, root), 0);
        EXPECT_EQ(node(root, 0), 0);
        EXPECT_EQ(node(file), 0);
        EXPECT_EQ(finish(), 0);
    };
    tree(2, 3);
    tree(4, 5);
    // The smallest inode that needs more than 32 bits. The entry size was settled by the first
    // tree, so this section gets a header with a count of 0 and a message, while finish() still
    // returns 0.
    tree(6, 0x100000000ull);
    auto b = slurp(scratch / "pos");
    EXPECT_EQ(be32(b, 0), 3u);
    // Two sections of two 12-byte entries, then one the wide inode can't use.
    ASSERT_EQ(b.size(), 64u + 2 * (12 + 24) + 12);
    EXPECT_EQ(be32(b, 64), 2u);
    EXPECT_EQ(be32(b, 64 + 36), 2u);
    EXPECT_EQ(be32(b, 64 + 36 + 12), 4u);
    EXPECT_EQ(be32(b, 64 + 72), 0u);
    EXPECT_NE(g_out_fh.find("holds 32-bit inode numbers"), std::string::npos);
    // Nothing of a finished tree is left behind.
    EXPECT_EQ(files_in(scratch.path()), (std::vector<std::string>{"pos"}));
}

// The repeat is reported in both runs, but it turns the result into 16 only when the backup isn't
// a restarted one. Records count from 1: nodes 2, 7 and 7 make the second 7 record 3.
TEST_F(Fh, RepeatedNodeEndsABackupButNotARestartedOne)
{
    for (int restarted : {0, 1}) {
        SCOPED_TRACE(restarted);
        qtarndmp__fh_destroy(fh);
        g_out_fh.clear();
        config.restarted = restarted;
        start();
        ASSERT_EQ(qtarndmp__fh_add_dir(fh, ".", 2, 2), 0);
        ASSERT_EQ(node(2, 0), 0);
        ASSERT_EQ(node(7), 0);
        ASSERT_EQ(node(7), 0);
        EXPECT_EQ(finish(), restarted ? 0 : 16);
        EXPECT_NE(g_out_fh.find("POS: Duplicate inodes detected in NODE file on record #3."),
                  std::string::npos);
        EXPECT_EQ(g_out_fh.find("multiple NDMP_FH_ADD_NODE msgs with the same inode") !=
                      std::string::npos,
                  !restarted);
    }
}

TEST_F(Fh, LargeHistorySortsThroughRunFilesWithinOneMegabyte)
{
    config.sort_mb = 1;
    config.save_intermediate = 1;
    start();
    std::mt19937_64 rng(64);
    std::vector<uint64_t> inodes(1000000);
    // The shift leaves 44-bit values, so inodes wider than 32 bits are sorted too. The fixed seed
    // repeats the same input on each run.
    for (uint64_t &i : inodes) i = rng() >> 20;
    ASSERT_EQ(qtarndmp__fh_add_dir(fh, ".", 1, 1), 0);
    // 5000 entries of 264 bytes: more than one run of the directory too.
    std::vector<std::string> names;
    for (int i = 0; i < 5000; i++) {
        names.push_back(std::to_string(rng() % 100000000));
        ASSERT_EQ(qtarndmp__fh_add_dir(fh, names.back().c_str(), 100 + i, 1), 0);
    }
    for (uint64_t i : inodes) ASSERT_EQ(node(i), 0);
    // With no position file descriptor and no ids, finishing still sorts and keeps the
    // intermediate files.
    ASSERT_EQ(qtarndmp__fh_finish(fh, -1, nullptr, 0, 0), 0);

    auto b = slurp(std::string(qtarndmp__fh_file_name(fh, QTARNDMP_FILE_NODE)) + ".0");
    ASSERT_EQ(b.size(), inodes.size() * QTARNDMP_NODE_RECORD);
    std::stable_sort(inodes.begin(), inodes.end());
    for (size_t i = 0; i < inodes.size(); i++) {
        uint64_t got;
        std::memcpy(&got, b.data() + i * QTARNDMP_NODE_RECORD, 8);
        ASSERT_EQ(got, inodes[i]) << i;
    }
    auto dirs = dir_records();
    ASSERT_EQ(dirs.size(), names.size() + 1);
    std::sort(names.begin(), names.end());
    // Entry 0 is ".", hence the offset. Names sort as text, so "10" comes before "9". Inodes
    // aren't compared, because two entries may draw the same name.
    for (size_t i = 0; i < names.size(); i++) ASSERT_EQ(dirs[i + 1].second, names[i]) << i;
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(files_in(scratch.path()),
              (std::vector<std::string>{"kdndmptemp.an." + pid + ".0", "kdndmptemp.bulk." + pid + ".0",
                                        "kdndmptemp.unpbulkt." + pid + ".0"}));
}

TEST_F(Fh, TempFilesAreNeverOpenedThroughAPlantedName)
{
    start();
    const std::string target = scratch / "target";
    std::ofstream(target) << "keep";
    // Succeeds only if nothing has that name yet, so start() must not have created the directory
    // file; the first add_dir does.
    ASSERT_EQ(symlink(target.c_str(), qtarndmp__fh_file_name(fh, QTARNDMP_FILE_DIR)), 0);
    EXPECT_EQ(qtarndmp__fh_add_dir(fh, ".", 2, 2), 6);
    EXPECT_NE(g_out_fh.find("can't create "), std::string::npos);
    EXPECT_EQ(slurp(target), (std::vector<unsigned char>{'k', 'e', 'e', 'p'}));

    // What is created is private to its owner.
    qtarndmp__fh_destroy(fh);
    start();
    const std::string dir_file = qtarndmp__fh_file_name(fh, QTARNDMP_FILE_DIR);
    // Clears whatever still stands at the name, such as the link planted above, so that the file
    // can be created.
    unlink(dir_file.c_str());
    ASSERT_EQ(qtarndmp__fh_add_dir(fh, ".", 2, 2), 0);
    struct stat st {};
    // lstat looks at the name itself and would not follow a link to some other file's mode.
    ASSERT_EQ(lstat(dir_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

} // namespace

namespace
{

std::string g_index;

// One line per record, led by its type character. A plain function pointer carries no state, hence
// the global string.
void index_sink(int type, const char *text)
{
    g_index += static_cast<char>(type);
    g_index += text;
    g_index += '\n';
}

TEST_F(Fh, AFinishedTreeBecomesIndexRecords)
{
    start();
    g_index.clear();
    qtarndmp_tree_index tree{"/vol/home", 0, 1, index_sink};
    qtarndmp__fh_set_tree(fh, &tree);
    ASSERT_EQ(qtarndmp__fh_add_dir(fh, ".", 2, 2), 0);
    ASSERT_EQ(qtarndmp__fh_add_dir(fh, "f", 3, 2), 0);
    ASSERT_EQ(qtarndmp__fh_add_dir(fh, "d", 4, 2), 0);
    ASSERT_EQ(qtarndmp__fh_add_dir(fh, "lost", 9, 2), 0); // reported without a node
    ASSERT_EQ(qtarndmp__fh_add_dir(fh, ".", 4, 4), 0);
    ASSERT_EQ(qtarndmp__fh_add_dir(fh, "l", 5, 4), 0);
    np_file_stat st{};
    auto add = [&](uint64_t inode, uint32_t type, uint32_t attrs, uint64_t size) {
        st.ftype = type;
        st.attrs = attrs;
        st.size = size;
        st.owner = 7;
        st.group = 8;
        st.mtime = 1000;
        np_node_entry e{1, &st, inode, inode * 10};
        return qtarndmp__fh_add_node(fh, &e);
    };
    // Nodes come in an order that matches neither inodes nor names; the index must still follow
    // the directory tree.
    ASSERT_EQ(add(5, 5, 0777, 4), 0);
    ASSERT_EQ(add(2, 0, 0755, 512), 0);
    ASSERT_EQ(add(4, 0, 0700, 512), 0);
    ASSERT_EQ(add(3, 4, 0644, 300), 0);
    ASSERT_EQ(finish(), 0) << g_out_fh;
    // A stat line holds owner, group, size in hex, type with octal mode, mtime and inode in hex,
    // and precedes the name it describes. File f with 300 bytes and mode 0644 gives x12c and
    // 10644. Within the tree d precedes f by name, and "lost" yields no record, only the warning
    // checked below.
    EXPECT_EQ(g_index, "a0\n+/\n+vol\n"
                       "s7,8,x200,60755,1000,x2\n+home\n"
                       "Dx2\n"
                       "s7,8,x200,60700,1000,x4\nSd\n"
                       "s7,8,x12c,10644,1000,x3\n f\n"
                       "Dx4\n"
                       "s7,8,x4,30777,1000,x5\n l\n"
                       "Dx0\n");
    EXPECT_NE(g_out_fh.find("    FINI: DIR record with name \"lost\" and inode " +
                            std::string(11, ' ') + "9 has no matching NODE record.\n"),
              std::string::npos)
        << g_out_fh;
}

} // namespace

namespace
{

// The permanent names carry the restart uuid in place of process id and count, so they stay the
// same from one attempt to the next and outlast the history object.
TEST_F(Fh, ARestartedBackupKeepsEachTreeUnderThePermanentNames)
{
    config.restarted = 1;
    config.restart_uuid = "0a1b2c3d-0000-4000-8000-000000000001";
    start();
    for (int tree = 0; tree < 2; tree++) {
        SCOPED_TRACE(tree);
        ASSERT_EQ(qtarndmp__fh_add_dir(fh, ".", 2, 2), 0) << g_out_fh;
        ASSERT_EQ(qtarndmp__fh_add_dir(fh, "a", 3 + tree, 2), 0);
        ASSERT_EQ(node(2, 0), 0);
        ASSERT_EQ(node(3 + tree), 0);
        ASSERT_EQ(finish(), 0) << g_out_fh;
    }
    const std::string u = config.restart_uuid;
    qtarndmp__fh_destroy(fh);
    // Keeps TearDown from destroying the same history twice.
    fh = nullptr;
    EXPECT_EQ(files_in(scratch.path()), (std::vector<std::string>{"dvndmpckpt.an." + u, "dvndmpckpt.bulk." + u, "pos"}));

    // A kept file is copied back whole into the file of a new attempt.
    qtarndmp_session *s = qtarndmp__session();
    // The copy function gets no history or config; it finds the kept files through the session's
    // directory and uuid.
    std::snprintf(s->temp_dir, sizeof s->temp_dir, "%s", scratch.path().c_str());
    std::snprintf(s->restart_uuid, sizeof s->restart_uuid, "%s", u.c_str());
    FILE *copy = std::fopen((scratch / "copy").c_str(), "w+b");
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(qtarndmp__copy_checkpoint_file(QTARNDMP_FILE_NODE, copy), 0) << g_out_fh;
    // Closing flushes the stream, without which the comparison could read a short file.
    std::fclose(copy);
    EXPECT_EQ(slurp(scratch / "copy"), slurp(scratch / ("dvndmpckpt.an." + u)));
    // Two records and not four: the second tree's nodes have replaced those of the first.
    EXPECT_EQ(slurp(scratch / "copy").size(), 2u * QTARNDMP_NODE_RECORD);
    g_out_fh.clear();
    copy = std::fopen((scratch / "copy").c_str(), "w+b");
    // No checkpoint file was kept under this uuid, so the copy fails with 37 and names the path it
    // tried.
    EXPECT_EQ(qtarndmp__copy_checkpoint_file(QTARNDMP_FILE_CKPT, copy), 37);
    EXPECT_NE(
        g_out_fh.find("can't open checkpoint file " + scratch.path() + "/dvndmpckpt.ckpt." + u),
        std::string::npos)
        << g_out_fh;
    std::fclose(copy);
    // The session is shared by the whole process, so its directory and uuid must not reach a later
    // test.
    qtarndmp__reset_session();
}

} // namespace
