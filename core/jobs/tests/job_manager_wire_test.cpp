// The job wire form and the job bin file, with mutated inputs.
#include "core/jobs/job_bin.h"
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/job_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

class Wire : public kd_test::Jobs
{
  protected:
    // Every test runs between one init and one term of the dvx module, nested inside the setup and
    // teardown of the base fixture. A version mismatch stops the test before its body runs.
    void SetUp() override
    {
        Jobs::SetUp();
        ASSERT_EQ(dvx__init(), DVX_VERSION);
    }
    void TearDown() override
    {
        // A failed assertion in the job file test leaves the body early, with the variable still
        // set. It is cleared here too, or later tests in the same process would find that read
        // files are no longer deleted.
        unsetenv("KDKDXNODEL");
        dvx__term();
        Jobs::TearDown();
    }

    std::vector<unsigned char> encode(const rj_job *j)
    {
        unsigned char *b = nullptr;
        int n = 0, err = 0;
        // The encoder hands over a buffer that the caller must free. It is copied into a vector
        // first and then released under the tag "DVrj/job msg data".
        EXPECT_TRUE(rj__hton_job(j, &b, &n, -1, -1, &err)) << std::hex << err;
        std::vector<unsigned char> out(b, b + n);
        mm__free("DVrj/job msg data", b);
        return out;
    }

    rj_job *decode(const std::vector<unsigned char> &w, int *err)
    {
        rj_job *j = nullptr;
        // Only a decoded job goes on the fixture's jobs list, so a test must not free the result
        // itself. After a refusal nothing is listed, and the tests expect the returned pointer to
        // be null.
        if (rj__ntoh_job(w.data(), (int)w.size(), &j, err)) jobs.push_back(j);
        return j;
    }

    // A job with every part: id, reservations, resources, backup data,
    // superseded id, log.
    rj_job *full()
    {
        // The uuid a is used three times: for the first reservation, for the host resource and for
        // the backup data. The cookies 11 and 22 tell the two reservations apart when their order
        // is checked after decoding.
        rj_job *j = make(RJ_TYPE_BACKUP, "alice/12");
        int err = 0;
        uu_uuid a{}, b{};
        uu__create(&a, &err);
        uu__create(&b, &err);
        rj__add_resv(j, 1, &a, 11, &err);
        rj__add_resv(j, 2, &b, 22, &err);
        rj__add_rsrc(&j->resources, 1, RJ_RSRC_HOST, 0, &a, nullptr, nullptr, &err);
        rj__add_rsrc(&j->resources, 1, RJ_RSRC_WRITABLE_VOL, 0, "fam", nullptr, nullptr, &err);
        auto *bu = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
        bu->family = tx__malloc_and_copy("DVrj/media family", "fam");
        cvu__append_to_str(&bu->dsx, "host: a\n");
        bu->host_uuid = a;
        j->type_data = bu;
        j->superseded_id = tx__malloc_and_copy("DVrj/job id", "alice/11");
        cvu__append_to_str(&j->log, "2026/01/01.00:00:00 hello\n");
        j->job_state = RJ_STATE_RUNNING;
        j->fail_action = 8;
        // A negative code shows that the sign survives the trip through the wire form.
        j->fail_code = -5;
        j->priority = 7;
        j->encryption = 2;
        j->storekey = 1;
        std::memset(j->keyhash, 0xab, 20);
        std::memset(j->enc_key, 0xcd, 16);
        return j;
    }
};

TEST_F(Wire, LayoutOfTheFixedPartAndItsParts)
{
    rj_job *empty = make(RJ_TYPE_NULL);
    std::vector<unsigned char> w = encode(empty);
    // With no id, log or other parts, the form is just the fixed part of 196 bytes. Its size is
    // repeated in the low byte of the first big-endian word, and byte 4 holds the version, 1.
    ASSERT_EQ(w.size(), 196u);
    EXPECT_EQ(w[3], 196);
    EXPECT_EQ(w[4], 1);
    EXPECT_EQ(w[136] | w[137] | w[138] | w[139], 0);

    rj_job *seven = make(RJ_TYPE_NULL, "7");
    cvu__append_to_str(&seven->log, "0123456789");
    w = encode(seven);
    // The id and the log have 11 characters together, yet the form grows by 12 bytes, from 196 to
    // 208. Byte 143 is the low byte of the log length, 10.
    EXPECT_EQ(w.size(), 208u);
    EXPECT_EQ(w[136], 1);
    EXPECT_EQ(w[143], 10);

    unsigned char *b = nullptr;
    int n = 0, err = 0;
    // encode() passes -1 where this call asks for version 2, which is refused.
    EXPECT_FALSE(rj__hton_job(seven, &b, &n, 2, -1, &err));
    EXPECT_EQ(err, RJ_ERR_BAD_VERSION);
}

TEST_F(Wire, FullJobRoundTripsWithReservationsReversed)
{
    rj_job *j = full();
    // full() adds cookie 11 and then 22, so 22 is the list head and is written first. The decoder
    // pushes 22 and then 11, which leaves 11 at the head.
    std::vector<unsigned char> w = encode(j);
    int err = 0;
    rj_job *back = decode(w, &err);
    ASSERT_NE(back, nullptr) << std::hex << err;
    EXPECT_STREQ(back->id, "alice/12");
    // The number after the slash is taken from the id text again on decoding.
    EXPECT_EQ(back->seq[0], 12);
    EXPECT_STREQ(back->superseded_id, "alice/11");
    EXPECT_EQ(std::string(back->log.buf, back->log.length), "2026/01/01.00:00:00 hello\n");
    EXPECT_EQ(uu__compare(&back->job_uuid, &j->job_uuid), 0);
    EXPECT_EQ(back->job_state, RJ_STATE_RUNNING);
    EXPECT_EQ(back->fail_code, -5);
    EXPECT_EQ(back->priority, 7);
    EXPECT_EQ(std::memcmp(back->keyhash, j->keyhash, 20), 0);
    EXPECT_EQ(std::memcmp(back->enc_key, j->enc_key, 16), 0);
    ASSERT_NE(back->reservations, nullptr);
    // The wire holds the list head first; the decoder pushes each entry.
    EXPECT_EQ(back->reservations->cookie, 11);
    EXPECT_EQ(back->reservations->next->cookie, 22);
    ASSERT_NE(back->type_data, nullptr);
    EXPECT_STREQ(static_cast<rj_bu_data *>(back->type_data)->family, "fam");
    ASSERT_NE(back->resources, nullptr);
    // Resources, unlike reservations, come back in the order in which full() added them: the host
    // first, the volume second.
    EXPECT_STREQ(back->resources->next->text1, "fam");
    // Encoding the decoded job again gives the bytes with the reservations
    // swapped back: the same length and the same fixed part.
    std::vector<unsigned char> again = encode(back);
    EXPECT_EQ(again.size(), w.size());
    EXPECT_TRUE(std::equal(w.begin(), w.begin() + 196, again.begin()));

    std::vector<unsigned char> bad = w;
    bad[4] = 2;
    EXPECT_EQ(decode(bad, &err), nullptr);
    EXPECT_EQ(err, RJ_ERR_BAD_VERSION);
    // A form that is one byte short is refused as a whole; no partly filled job comes back.
    bad.assign(w.begin(), w.end() - 1);
    EXPECT_EQ(decode(bad, &err), nullptr);
    EXPECT_EQ(err, RJ_ERR_JOB_SKEWED);
}

TEST_F(Wire, MutatedWireFormsFailCleanly)
{
    const std::vector<unsigned char> good = encode(full());
    // The fixed seed gives the same mutations in every run, so a failing round can be repeated.
    std::mt19937 rng(4501);
    // A flipped type byte hands the rest to another type's decoder.
    const int known[] = {RJ_ERR_JOB_SKEWED, RJ_ERR_BAD_VERSION, RJ_ERR_RSRC_SKEWED,
                         RJ_ERR_BU_SKEWED, RJ_ERR_BAD_RSRC_TYPE, RJ_ERR_DS_SKEWED,
                         RJ_ERR_RE_SKEWED, RJ_ERR_TB_SKEWED, RJ_ERR_TR_SKEWED,
                         RJ_ERR_TP_SKEWED, RJ_ERR_SC_SKEWED, RJ_ERR_MM_SKEWED,
                         RJ_ERR_DP_SKEWED};
    for (int round = 0; round < 3000; round++) {
        std::vector<unsigned char> w = good;
        int flips = 1 + (int)(rng() % 4);
        for (int i = 0; i < flips; i++)
            w[rng() % w.size()] ^= (unsigned char)(1u << (rng() % 8));
        // Every third round also cuts the form to between 0 bytes and its full size. Shrinking a
        // vector keeps its old capacity, so a read past the end of w itself would stay within its
        // allocation and go unnoticed.
        if (round % 3 == 0) w.resize(rng() % (w.size() + 1));
        int err = 0;
        rj_job *j = nullptr;
        // The decoder reads only what it is given (a copy of exactly that
        // size, so the sanitizer sees any overread).
        std::vector<unsigned char> exact(w);
        if (rj__ntoh_job(exact.data(), (int)exact.size(), &j, &err)) {
            // Some mutations still decode, which is a valid outcome. The job is freed at once and
            // kept off the jobs list, so the rounds do not pile up memory.
            rj__free(&j);
        } else {
            EXPECT_EQ(j, nullptr);
            EXPECT_NE(std::find(std::begin(known), std::end(known), err), std::end(known))
                << std::hex << err;
        }
    }
}

TEST_F(Wire, JobBinFileHoldsLengthAndWireForm)
{
    rj_job *j = full();
    char path[1024];
    int err = 0;
    ASSERT_TRUE(dvx__write_job_bin(j, path, sizeof path, &err)) << std::hex << err;
    // The slash of the id becomes "@", so the id gives a single file name and not a subdirectory.
    EXPECT_EQ(std::string(path), temp + "/alice@12.kdjob");
    struct stat st {
    };
    ASSERT_EQ(stat(path, &st), 0);
    // The file carries the job's enc_key as part of the wire form, so only its owner may read or
    // write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    const std::vector<unsigned char> w = encode(j);
    ASSERT_EQ(bytes.size(), w.size() + 4);
    uint32_t word = 0;
    std::memcpy(&word, bytes.data(), 4);
    // The length word is in host byte order and does not count its own 4 bytes.
    EXPECT_EQ(word, w.size());
    EXPECT_TRUE(std::equal(w.begin(), w.end(), bytes.begin() + 4));

    rj_job *back = nullptr;
    // The second argument asks for the file to be deleted after the read. With 0 it stays; with 1
    // it goes, unless KDKDXNODEL is in the environment.
    ASSERT_TRUE(dvx__read_job_bin("alice/12", 0, &back, &err)) << std::hex << err;
    jobs.push_back(back);
    EXPECT_EQ(access(path, F_OK), 0);
    setenv("KDKDXNODEL", "", 1);
    ASSERT_TRUE(dvx__read_job_bin("alice/12", 1, &back, &err));
    jobs.push_back(back);
    EXPECT_EQ(access(path, F_OK), 0);
    unsetenv("KDKDXNODEL");
    ASSERT_TRUE(dvx__read_job_bin("alice/12", 1, &back, &err));
    jobs.push_back(back);
    EXPECT_NE(access(path, F_OK), 0);

    // A length past the end of the file; an id that is no job id.
    {
        // The length word promises 1000 bytes, but only 100 follow.
        std::ofstream out(path, std::ios::binary);
        uint32_t big = 1000;
        out.write(reinterpret_cast<const char *>(&big), 4);
        out.write(reinterpret_cast<const char *>(w.data()), 100);
    }
    EXPECT_FALSE(dvx__read_job_bin("alice/12", 1, &back, &err));
    EXPECT_EQ(err, DVX_ERR_SHORT_READ);
    // back still pointed at the job read before, which the jobs list owns. The failed read must
    // reset it, and it still deletes the file as asked.
    EXPECT_EQ(back, nullptr);
    EXPECT_NE(access(path, F_OK), 0);
    for (const char *bad : {"../x/1", "a b/1", "x"}) {
        EXPECT_FALSE(dvx__read_job_bin(bad, 0, &back, &err)) << bad;
        EXPECT_EQ(err, RJ_ERR_NOT_JOBID) << bad;
    }
    rj_job *odd = make(RJ_TYPE_NULL, "../../etc/x");
    EXPECT_FALSE(dvx__write_job_bin(odd, path, sizeof path, &err));
    EXPECT_EQ(err, RJ_ERR_NOT_JOBID);

    // A symbolic link under the file's name is not followed: replaced by
    // the file; under the name it is written at first, refused.
    ASSERT_EQ(symlink((temp + "/elsewhere").c_str(), (temp + "/alice@12.kdjob").c_str()), 0);
    EXPECT_TRUE(dvx__write_job_bin(j, path, sizeof path, &err)) << std::hex << err;
    // lstat looks at the name itself, where stat would follow a link and could not tell the two
    // apart.
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(symlink((temp + "/elsewhere").c_str(), (temp + "/#alice@12.kdjob").c_str()), 0);
    EXPECT_FALSE(dvx__write_job_bin(j, path, sizeof path, &err));
    // System errors come back as ER_SYSTEM_BASE plus errno.
    EXPECT_EQ(err, ER_SYSTEM_BASE + ELOOP);
    EXPECT_EQ(access((temp + "/elsewhere").c_str(), F_OK), -1);
}

TEST_F(Wire, MutatedJobBinFilesFailCleanly)
{
    rj_job *j = full();
    char path[1024];
    int err = 0;
    ASSERT_TRUE(dvx__write_job_bin(j, path, sizeof path, &err));
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> good((std::istreambuf_iterator<char>(in)), {});
    std::mt19937 rng(4502);
    for (int round = 0; round < 300; round++) {
        std::vector<unsigned char> f = good;
        // Odd rounds damage the length word, bytes 0 to 3; even rounds pick from nearly the whole
        // file. The low bit of the mask is always set, so the chosen byte always changes.
        f[rng() % 4 + (round % 2 ? 0 : rng() % (f.size() - 4))] ^= (unsigned char)(rng() | 1);
        if (round % 5 == 0) f.resize(rng() % f.size());
        {
            // The inner block closes the stream, so the data is on file before the read below.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(f.data()), (std::streamsize)f.size());
        }
        rj_job *back = nullptr;
        if (dvx__read_job_bin("alice/12", 0, &back, &err))
            rj__free(&back);
        else
            EXPECT_EQ(back, nullptr);
    }
}

} // namespace
