// What lsjob --results and --progress print, from an expanded dataset
// text as a finished backup records it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/jobs/dataset_manager.h"
#include "platform/errors/errors.h"
#include "platform/logs/terminal_output.h"
#include "platform/memory/memory.h"
#include "programs/kdtool/jobs/internal/kdtool_jobs_internal.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"

namespace
{

// Parses a dataset text into items and compares what two kdtool print functions write about a job.
// Output goes through terminal callbacks into a string: SetUp points g_out at the fixture's string
// and installs kCapture, and capture_write appends to it. The pointer has to be global because the
// callback gets no context argument, so one fixture at a time can capture. read() fills the items
// that TearDown frees.
std::string *g_out = nullptr;

// Returning the full length tells the caller that the whole text was taken.
int capture_write(int, const char *, const char *text)
{
    *g_out += text;
    return static_cast<int>(std::strlen(text));
}
// Answers a read with an empty string and length 0, so code that asks for input does not wait on a
// terminal.
int no_read(int, char *buf, int)
{
    buf[0] = '\0';
    return 0;
}
const tio__callbacks kCapture = {capture_write, no_read};

class Results : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        qds__init();
        tio__init();
        g_out = &out;
        tio__set_callback(&kCapture);
        // Session settings are global to the process, so they are reset here to keep one test from
        // changing the output format of the next.
        kd::cvt::session() = kd::cvt::Session{};
    }
    void TearDown() override
    {
        int err = 0;
        // Progress never calls read(), and then there is nothing to free.
        if (items != nullptr) qds__free_all_sibs(items, &err);
        // The callback is removed before the fixture and its string go away, since g_out would
        // otherwise be left pointing at a destroyed string.
        tio__set_callback(nullptr);
        tio__term();
        qds__term();
    }
    // The parser works on the caller's own buffer without a copy, so text must outlive the call.
    // The capacity is one more than the length because c_str() has a terminating zero after the
    // last character.
    void read(const std::string &text)
    {
        cvu_str s{};
        s.buf = const_cast<char *>(text.c_str());
        s.length = static_cast<int>(text.size());
        s.capacity = s.length + 1;
        s.end = s.buf + s.length;
        int err = 0;
        ASSERT_TRUE(qds__read_exp(&s, &items, &err)) << std::hex << err;
    }
    std::string out;
    qds_item *items = nullptr;
};

// The size is in kilobytes, so 2048 is printed as 2.0 MB. Volumes and tags are matched by
// position, and "(null)" means that VT0002 has no tag. /U has an error code and is reported as
// failed; /T has none and is ok.
constexpr const char *kSaved = "host:           localhost\n"
                               "size:           2048\n"
                               "volume:         VT0001 VT0002 \n"
                               "volume tag:     B1 (null) \n"
                               "file:           1\n"
                               "\n"
                               "path:           /T\n"
                               "\n"
                               "path:           /U\n"
                               "code:           0x20009019\n";

TEST_F(Results, NormalAndLongForms)
{
    read(kSaved);
    ASSERT_EQ(cvt__print_backup_results(items, 0), 1);
    char text[160], failed[200];
    // The message text is fetched from the error library, so rewording it does not break the test.
    // The constant must be the code that kSaved gives for /U.
    const std::string why = er__text(QDS_ERR_INCOMPLETE, text, sizeof text);
    // The path is padded to 28 columns before the dash.
    std::snprintf(failed, sizeof failed, "        fail: %-28s - %s\n", "/U", why.c_str());
    EXPECT_EQ(out, "    saved 2.0 MB to VT0001 (tag B1), VT0002, file 1\n"
                   "        ok:   /T\n" +
                       std::string(failed))
        << out;
    // The capture only appends, so the first form has to be cleared before the second is compared.
    out.clear();
    ASSERT_EQ(cvt__print_backup_results(items, 1), 1);
    EXPECT_EQ(out, "    Backup size:            2.0 MB\n"
                   "    File number:            1\n"
                   "    Section:                1\n"
                   "        Volume ID:          VT0001\n"
                   "        Volume Tag:         B1\n"
                   "    Section:                2\n"
                   "        Volume ID:          VT0002\n"
                   "    Pathname:               /T\n"
                   "        Save state:         ok\n"
                   "    Pathname:               /U\n"
                   "        Save state:         fail\n"
                   "        Save error:         " +
                       why + "\n")
        << out;
}

TEST_F(Results, Progress)
{
    // Without processed data nothing is printed, even when five files are counted. With data but
    // no files, the file count is left out.
    struct Case {
        uint64_t kb, files;
        int long_form;
        const char *text;
    } cases[] = {
        {0, 5, 0, ""},
        {2, 0, 0, "    processed 2.0 KB\n"},
        {2, 7, 0, "    processed 2.0 KB, 7 files\n"},
        {2, 7, 1, "    Processed:              2.0 KB\n    Files:                  7\n"},
    };
    for (const Case &c : cases) {
        out.clear();
        EXPECT_EQ(cvt__print_job_progress(c.kb, c.files, c.long_form), 1);
        EXPECT_EQ(out, c.text);
    }
}

} // namespace
