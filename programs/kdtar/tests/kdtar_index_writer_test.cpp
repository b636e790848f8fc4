// The index writer on a local ascii index file of a catalog installation:
// the format stamp, escaping and over-long texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/wait.h>

#include "core/testsupport/catalog_installation.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "programs/kdtar/kdtar_index.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

// Opens a local index at path; returns whether it is local.
bool open_local(const std::string &path)
{
    static const uu_uuid client{};
    qtar_index_setup s{};
    s.client = &client;
    s.backup_time = 1781222400;
    s.max_buffer_kb = -1;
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
    }
    void TearDown() override
    {
        kd_test::leave_admin_thread();
        cvu__term();
    }
    kd_test::ScratchDir dir;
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

} // namespace
