// The restore description file written from a restore's odpi list, read
// back with the reader kdtar uses: the fields of each record, the warnings
// in the job's log, and the file's mode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/config/configuration.h"
#include "core/jobs/job_manager.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdserviced/internal/svcd_jobs.h"
#include "programs/kdserviced/tests/support/svcd_proven_fixture.h"
#include "programs/rdf/rdf.h"

namespace
{

// Each table row becomes the odpi list of a new restore job, write_restore_description turns it
// into a file, and the test opens that file with the rdf reader and compares the one record in it.
// Bad entries are expected to leave a warning in the job's log and an empty or zero field, not to
// fail the call. The job modules start after the base fixture and end before it, and the job is
// freed while they are still up.
class KdservicedRdf : public kd_test::ServicedProvenFixture
{
  protected:
    void SetUp() override
    {
        ServicedProvenFixture::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before going on.
        if (HasFatalFailure()) return;
        rj__init();
        rdf__init();
    }
    void TearDown() override
    {
        rj__free(&job);
        rdf__term();
        rj__term();
        ServicedProvenFixture::TearDown();
    }
    // A restore of alice/12 whose odpi list holds entries.
    void restore(const std::vector<std::string> &entries)
    {
        // The job of the row before is dropped, and its log with it, so a warning found later
        // belongs to the current row.
        rj__free(&job);
        int err = 0;
        ASSERT_TRUE(rj__make_shell(RJ_TYPE_RESTORE, &job, &err));
        job->id = static_cast<char *>(mm__malloc("DVrj/job id", 9));
        std::strcpy(job->id, "alice/12");
        auto *re = static_cast<rj_re_data *>(mm__calloc("DVrj/re job data", 1, sizeof(rj_re_data)));
        job->type_data = re;
        for (const std::string &e : entries)
            ASSERT_TRUE(tx__add_to_text_list(&re->odpi, e.c_str(), 0, &err));
    }
    std::string job_log() const
    {
        // The log is copied by its length, and a null buffer, which std::string must not be given,
        // reads as empty.
        return job->log.buf != nullptr ? std::string(job->log.buf, job->log.length) : "";
    }
    std::string path() const
    {
        // The name depends on the job id alone, so each row writes to the same path and the size
        // check after the loop sees the last row's file.
        char p[CVCF_PATH_MAX];
        int err = 0;
        EXPECT_TRUE(cvcf__build_name(CVCF_NK_RDF, "alice/12", p, sizeof p, 0, &err));
        return p;
    }
    rj_job *job = nullptr;
};

TEST_F(KdservicedRdf, EachGroupOfFourEntriesIsOneRecord)
{
    // Entries are old path, new path, position in hex and inode. The inode follows C prefixes:
    // "0x10" is 16 and "010" is 8. Of "12345" the odd last digit is dropped without a warning,
    // leaving 0x12 0x34.
    struct Case {
        const char *what;
        std::vector<std::string> odpi;
        std::string restore_as;
        std::string position; // bytes
        uint64_t inode;
        std::string warning; // in the job log; empty: none
    } cases[] = {
        {"all four", {"/a", "/b", "0a0b", "42"}, "/b", "\x0a\x0b", 42, ""},
        {"an empty new path repeats the old path", {"/a", "", "", "0x10"}, "/a", "", 16, ""},
        {"five digits give two bytes", {"/a", "/b", "12345", "010"}, "/b", "\x12\x34", 8, ""},
        {"a position that is not hex", {"/a", "/b", "zz", "1"}, "/b", "", 1,
         "Warning: can't interpret position \"zz\"."},
        {"an inode with a letter after it", {"/a", "/b", "", "12a"}, "/b", "", 0,
         "Warning: can't interpret inode number \"12a\"."},
        {"43 digits do not fit", {"/a", "/b", std::string(43, '1'), ""}, "/b", "", 0,
         "Warning: can't interpret position"},
        {"six entries", {"/a", "/b", "", "7", "/c", "/d"}, "/b", "", 7,
         "Warning: improper count in odpi list (6)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        restore(c.odpi);
        int err = 0;
        ASSERT_TRUE(kd::svc::write_restore_description(job, &err)) << std::hex << err << job_log();
        if (c.warning.empty())
            EXPECT_EQ(job_log().find("Warning"), std::string::npos) << job_log();
        else
            EXPECT_NE(job_log().find(c.warning), std::string::npos) << job_log();
        struct stat st {};
        ASSERT_EQ(stat(path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        rdf_file *f = nullptr;
        int version = 0, fields = 0;
        ASSERT_TRUE(rdf__open(path().c_str(), &f, &version, &fields, &err)) << std::hex << err;
        EXPECT_EQ(version, 1);
        EXPECT_EQ(fields, 4);
        rdf_record r{};
        ASSERT_TRUE(rdf__read_record(f, &r, &err)) << std::hex << err;
        EXPECT_STREQ(r.name, "/a");
        EXPECT_EQ(r.restore_as, c.restore_as);
        // The position is raw bytes, so it is compared by its length and not as a terminated
        // string.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(r.position), r.position_len), c.position);
        EXPECT_EQ(r.inode, c.inode);
        // A second read must hit the end of the file: with six entries, "/c" and "/d" are an
        // incomplete group and give no record.
        EXPECT_FALSE(rdf__read_record(f, &r, &err));
        EXPECT_EQ(err, RDF_ERR_EOF);
        ASSERT_TRUE(rdf__close(f, &err));
    }
    // The inode field is 8 bytes even for no inode: 8 header bytes, then
    // 4 + 2, 4 + 2, 4 + 0 and 4 + 8 of the last record.
    EXPECT_EQ(kd_test::read_file(path()).size(), 8u + 6 + 6 + 4 + 12);
}

} // namespace
