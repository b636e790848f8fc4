// The index writer on a local ascii index file of a catalog installation:
// the format stamp, escaping and over-long texts.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <random>
#include <unistd.h>
#include <vector>
#include <string>
#include <sys/wait.h>

#include "core/catalog/database_ids.h"
#include "core/catalog/index/index_database.h"
#include "core/testsupport/catalog_installation.h"
#include "core/testsupport/terminal_capture.h"
#include "core/tools/tools.h"
#include "core/util/utilities.h"
#include "platform/errors/errors.h"
#include "platform/memory/memory.h"
#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_index.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Opens a local index at path; returns whether it is local.
bool open_local(const std::string &path, int raw = 0)
{
    static const uu_uuid client{};
    qtar_index_setup s{};
    s.client = &client;
    s.backup_time = 1781222400;
    s.max_buffer_kb = -1;
    s.raw = raw;
    char *p = static_cast<char *>(mm__malloc("test/path", static_cast<int>(path.size()) + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    char *made = p;
    int local = 0;
    bool ok = qtar__index_create(&s, &local, &made) && local;
    if (made != p) mm__free("test/path", made);
    mm__free("test/path", p);
    return ok;
}

KD_TEST_HELPER(long_record)
{
    cvu__init();
    kd_test::make_catalog_installation(argv[argc - 2]);
    kd_test::enter_admin_thread();
    if (!open_local(argv[argc - 1])) return 2;
    std::string text(1025, 't');
    for (char type : {'#', '-', '^'})
        qtar__index_write(type, text.c_str());
    qtar__index_flush();
    std::printf("cut\n");
    std::fflush(stdout);
    qtar__index_write(' ', text.c_str());
    return 0;
}

class IndexWriter : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        cvu__init();
        kd_test::make_catalog_installation(dir.path());
        kd_test::enter_admin_thread();
        kd::qtar::start_modules();
        modules_up = true;
    }
    void TearDown() override
    {
        if (modules_up) kd::qtar::stop_modules();
        kd_test::leave_admin_thread();
        cvu__term();
    }
    kd_test::ScratchDir dir;
    bool modules_up = false;
};

TEST_F(IndexWriter, ACompleteIndexIsStampedAndNamesAreEscaped)
{
    const std::string done = dir / "done.idx", cut = dir / "cut.idx";
    for (const std::string *path : {&done, &cut}) {
        ASSERT_TRUE(open_local(*path));
        EXPECT_TRUE(qtar__index_is_open());
        qtar__index_write('F', "0");
        qtar__index_write_number('t', 1781222400);
        qtar__index_write_push("dir\\with");
        qtar__index_write(' ', "two\nlines");
        qtar__index_write_pop();
        if (path == &done)
            qtar__index_stamp();
        else
            qtar__index_dump();
        EXPECT_FALSE(qtar__index_is_open());
    }
    const std::string body = "t1781222400\n+dir\\\\with\n two\\nlines\n-\n";
    EXPECT_EQ(kd_test::read_file(done), "F2\n" + body);
    EXPECT_EQ(kd_test::read_file(cut), "F0\n" + body);
}

TEST_F(IndexWriter, TreesStartWithTheirHostDeviceAndPath)
{
    const std::string path = dir / "tree.idx";
    ASSERT_TRUE(open_local(path));
    ASSERT_TRUE(qtar__index_tree_start("client1", "tape0", "database,sql,inst,db1,file", 1, 0));
    ASSERT_TRUE(qtar__index_tree_start("client1", "tape0", "rel\\dir", 0, 0));
    qtar__index_dump();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(kd_test::read_file(path), ":client1\ndtape0\nidatabase,sql,inst/db1/file\n"
                                        ":client1\ndtape0\nc" +
                                            std::string(cwd) + "\nirel/dir\n");
}

// Texts of any bytes come back whole once the escapes are undone, and never
// hold a bare newline.
TEST_F(IndexWriter, AnyTextIsOneRecord)
{
    const std::string path = dir / "random.idx";
    ASSERT_TRUE(open_local(path));
    std::mt19937 rng(62);
    std::vector<std::string> texts;
    for (int i = 0; i < 200; ++i) {
        std::string t(rng() % 300, '\0');
        for (char &c : t) {
            c = static_cast<char>(rng() % 255 + 1);
        }
        texts.push_back(t);
        qtar__index_write(' ', t.c_str());
    }
    qtar__index_dump();
    std::string all = kd_test::read_file(path);
    size_t at = 0;
    for (const std::string &t : texts) {
        size_t nl = all.find('\n', at);
        ASSERT_NE(nl, std::string::npos);
        std::string line = all.substr(at + 1, nl - at - 1), back;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                back += line[i + 1] == 'n' ? '\n' : line[i + 1];
                ++i;
            } else {
                back += line[i];
            }
        }
        EXPECT_EQ(back, t);
        at = nl + 1;
    }
    EXPECT_EQ(at, all.size());
}

TEST_F(IndexWriter, ARawIndexGetsTheVolumeLinesOfItsSections)
{
    const std::string idx = dir / "idx";
    ASSERT_EQ(mkdir(idx.c_str(), 0700), 0);
    ASSERT_TRUE(open_local(idx, 1));
    const char *vids[] = {"V1", "V2"}, *tags[] = {"T1", ""}, *starts[] = {"1a", "0"};
    const uint64_t bytes[] = {0, 20480, 0, 30720};
    EXPECT_FALSE(qtar__vdw_tree_lines("/data", vids, 2, tags, 1, starts, 2, bytes, 4, 10240));
    EXPECT_FALSE(qtar__vdw_tree_lines("/data", vids, 2, tags, 2, starts, 2, bytes, 3, 10240));
    EXPECT_TRUE(qtar__vdw_tree_lines("/data", vids, 2, tags, 2, starts, 2, bytes, 4, 10240));
    qtar__index_stamp();
    std::string vdw;
    for (const auto &e : std::filesystem::directory_iterator(idx))
        if (e.path().filename().string().find("$vdw") != std::string::npos)
            vdw = kd_test::read_file(e.path());
    EXPECT_EQ(vdw, "Z/data\n@V1\nXT1\nB10240\nW26,2\nZ/data\n@V2\nB10240\nW0,1\n");
}

// Two paths of one image, as a backup of an own host writes them: each
// path's byte offsets count from the first byte of its own stream, its
// windows start at the block where the mover began it. The second path's
// marks fall inside blocks, and its data runs on onto a second volume;
// the catalog's converter places every mark at its block and unit.
TEST_F(IndexWriter, TheWindowsOfEachPathPlaceItsOwnByteOffsets)
{
    const std::string idx = dir / "idx";
    ASSERT_EQ(mkdir(idx.c_str(), 0700), 0);
    ASSERT_TRUE(open_local(idx, 1));
    constexpr int kBlock = 65536;
    qtar__index_write('F', "0");
    qtar__index_write('f', "1");
    struct Path {
        const char *tree;
        std::vector<const char *> vids, starts, marks;
        std::vector<uint64_t> bytes;
    } paths[] = {
        {"/first", {"V1"}, {"1"}, {"0", "1694208"}, {0, 26ull * kBlock}},
        {"/second",
         {"V1", "V2"},
         {"1b", "1"},
         {"55808", "131071", "132096"},
         {0, 2ull * kBlock, 0, 5ull * kBlock}},
    };
    for (const Path &p : paths) {
        qtar__index_write('Z', p.tree);
        ASSERT_TRUE(qtar__index_tree_start("client1", "tape0", p.tree, 1, 0));
        for (const char *mark : p.marks) {
            qtar__index_write('Y', mark);
            qtar__index_write(' ', "f");
        }
        const int n = static_cast<int>(p.vids.size());
        ASSERT_TRUE(qtar__vdw_tree_lines(p.tree, p.vids.data(), n, nullptr, 0, p.starts.data(), n,
                                         p.bytes.data(), 2 * n, kBlock));
    }
    qtar__index_stamp();
    std::string raw;
    for (const auto &e : std::filesystem::directory_iterator(idx))
        if (e.path().filename().string().find("$raw") != std::string::npos) raw = e.path();
    ASSERT_FALSE(raw.empty());
    char *out = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__convert_raw(nullptr, raw.c_str(), &out, &err)) << er__get_error(err);
    const std::string text = kd_test::read_file(out);
    mm__free("CVqix/index pathname", out);
    std::string placed;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        if (line[0] == 'p' || line[0] == '@') placed += line + "\n";
        at = end + 1;
    }
    EXPECT_EQ(placed, "@V1\n"
                      "p000000010000\np0000001A006D\n"
                      "p0000001B006D\np0000001C007F\n"
                      "@V2\np000000010002\n")
        << text;
}

// A raw index is stamped complete only when a volume data window places
// its data: a backup whose tree wrote nothing (a path that is gone) leaves
// it unstamped, for the index daemon to dispose of rather than fail on.
TEST_F(IndexWriter, ARawIndexWithoutAWindowIsNotStamped)
{
    for (bool window : {true, false}) {
        SCOPED_TRACE(window);
        const std::string idx = dir / (window ? "with" : "without");
        ASSERT_EQ(mkdir(idx.c_str(), 0700), 0);
        ASSERT_TRUE(open_local(idx, 1));
        qtar__index_write('F', "0");
        ASSERT_TRUE(qtar__index_tree_start("client1", "tape0", "/data", 1, 0));
        const char *vids[] = {"V1"}, *tags[] = {"T1"}, *starts[] = {"0"};
        const uint64_t bytes[] = {0, 20480};
        if (window) {
            ASSERT_TRUE(
                qtar__vdw_tree_lines("/data", vids, 1, tags, 1, starts, 1, bytes, 2, 10240));
        }
        qtar__index_stamp();
        EXPECT_FALSE(qtar__index_is_open());
        std::string raw, name;
        for (const auto &e : std::filesystem::directory_iterator(idx))
            if (e.path().filename().string().find("$raw") != std::string::npos) {
                raw = kd_test::read_file(e.path());
                name = e.path().string();
            }
        EXPECT_EQ(raw.substr(0, 3), window ? "F2\n" : "F0\n") << raw;
        // The status file names only a raw index stamped complete.
        EXPECT_EQ(std::string(qtar__index_stamped_raw_path()), window ? name : "");
    }
}

TEST_F(IndexWriter, OverlongTextsAreCutForMessagesAndEndTheSessionOtherwise)
{
    const std::string path = dir / "long.idx";
    auto res = kd_test::run_helper("long_record", {dir / "other", path});
    ASSERT_TRUE(res.finished);
    EXPECT_EQ(WEXITSTATUS(res.status), QTAR_STATUS_SYSTEM) << res.output;
    EXPECT_NE(res.output.find("cut\n"), std::string::npos) << res.output;
    EXPECT_NE(res.output.find("index_write: index history record longer than 1024: ttt"),
              std::string::npos)
        << res.output;
    std::string text(1024, 't');
    EXPECT_EQ(kd_test::read_file(path), "#" + text + "\n-" + text + "\n^" + text + "\n");
}

// The levels the records entered, one by one or as formatted data from the
// data service, are left when the index closes; a new index starts with
// none open.
TEST_F(IndexWriter, TheLevelsLeftOpenAreClosed)
{
    const std::string first = dir / "first.idx", second = dir / "second.idx";
    ASSERT_TRUE(open_local(first));
    qtar__index_write_push("home");
    const char data[] = "+a\n s\\n+x\n+b\n c\n-\n+d\n^\n";
    qtar__index_write_buf(data, sizeof data);
    qtar__index_write_pop_cwd();
    qtar__index_dump();
    EXPECT_EQ(kd_test::read_file(first), "+home\n" + std::string(data) + "-\n-\n");
    // More leaves than entries open nothing.
    ASSERT_TRUE(open_local(second));
    qtar__index_write_pop();
    qtar__index_write_push("x");
    qtar__index_write_pop_cwd();
    qtar__index_write_pop_cwd();
    qtar__index_dump();
    EXPECT_EQ(kd_test::read_file(second), "-\n+x\n-\n");
}

// A database name enters one level for the database and one for each
// component of the rest; other names, or no index output, enter none.
TEST_F(IndexWriter, DatabaseNamesEnterTheirLevels)
{
    ASSERT_EQ(qdbs__init(), QDBS_VERSION);
    qtar_options options{};
    kd::qtar::session().opts = &options;
    const struct {
        const char *name;
        int index;
        int levels;
        const char *records;
    } cases[] = {
        {"database,sql,inst\\db1/file", 1, 4, "+database,sql\n+inst\n+db1\n+file\n"},
        {"database,orders", 1, 1, "+database,orders\n"},
        {"database,orders,", 1, 1, "+database,orders\n"},
        {"/home/a", 1, 0, ""},
        {"database,", 1, 0, ""},
        {"database,sql,inst", 0, 0, ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / ("db" + std::to_string(n++) + ".idx");
        ASSERT_TRUE(open_local(path));
        options.index = c.index;
        EXPECT_EQ(qtar__index_database(c.name), c.levels);
        qtar__index_dump();
        EXPECT_EQ(kd_test::read_file(path), c.records);
    }
    kd::qtar::session().opts = nullptr;
    qdbs__term();
}

// A verbose listing of an NDMP session shows the records as an index file
// listing would; with no index open they go nowhere else.
TEST_F(IndexWriter, AVerboseNdmpListingShowsTheRecords)
{
    kd::qtar::Session &session = kd::qtar::session();
    qtar_options options{};
    options.count['v'] = 1;
    session.opts = &options;
    session.ndmp_client = session.listing = true;
    qtl__init();
    kd_test::start_terminal_capture();
    qtar__index_write('i', "data");
    qtar__index_write('+', "data");
    qtar__index_write(' ', "b");
    kd_test::stop_terminal_capture();
    qtl__term();
    session.opts = nullptr;
    session.ndmp_client = session.listing = false;
    EXPECT_EQ(kd_test::captured_terminal(),
              "4:** Include path data (depth 1)\n4:data/\n4:data/b\n");
    EXPECT_FALSE(qtar__index_is_open());
}

} // namespace
