/*
 * Checks the database restore job data in binary and text form, and the order in which restore
 * jobs wait in their queue. Records come from bare, which sets just volumes and file number, or
 * from sample, which fills the rest on top of it. The form tests carry a record through encode and
 * decode or through text and read, then compare the results. The last test skips these forms: it
 * attaches bare records to jobs, adds the jobs one by one and walks the queue from its head.
 */
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/type_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

class DbRestoreData : public kd_test::TypeData
{
  protected:
    void SetUp() override
    {
        TypeData::SetUp();
        type = RJ_TYPE_DB_RESTORE;
    }
    void TearDown() override
    {
        // The queue test leaves its jobs queued, so the queues are emptied before the base
        // TearDown runs.
        rj__clear_queues();
        TypeData::TearDown();
    }
    // Without volumes the list pointer stays null instead of pointing to an empty list. The caller
    // takes ownership: sample passes the record to keep, while the queue test hands it to a job
    // and must not also keep it.
    rj_tr_data *bare(std::vector<const char *> vids = {}, uint32_t filenumber = 0)
    {
        auto *d = static_cast<rj_tr_data *>(mm__calloc("DVrj/tr job data", 1, sizeof(rj_tr_data)));
        if (!vids.empty()) d->r_vid_list = list(vids);
        d->filenumber = filenumber;
        return d;
    }
    rj_tr_data *sample()
    {
        rj_tr_data *d = static_cast<rj_tr_data *>(keep(bare({"V1", "V 2"}, 4)));
        d->family = tx__malloc_and_copy("DVrj/media family", "fam");
        d->r_tag_list = list({"T1", "T2"});
        d->kdtar_opt = list({"-v"});
        int err = 0;
        uu_uuid u;
        uu__create(&d->host_uuid, &err);
        uu__create(&u, &err);
        // The original and destination hosts are stored in network form, unlike host_uuid, so a
        // temporary value is created and converted for each. Tests compare them as 16 raw bytes.
        uu__to_network(&u, &d->orighost);
        uu__create(&u, &err);
        uu__to_network(&u, &d->desthost);
        d->flags = 0x10;
        std::strcpy(d->shmidfile, "/shm");
        std::strcpy(d->piecename, "piece 9");
        std::strcpy(d->db_name, "DB1");
        d->db_id = 42;
        d->filesection = 2;
        d->file_type = 4;
        d->expl_device = 1;
        d->multivol_level = 2;
        d->rflags = 3;
        d->resource_wait_time = 1000;
        d->progress_kb = 0x100000002ull;
        d->progress_files = 0x300000004ull;
        return d;
    }
};

TEST_F(DbRestoreData, WireLengthsAndPresenceFlags)
{
    struct Case {
        const char *family;
        std::vector<const char *> vids;
        int length, flags;
        std::string strings;
    } cases[] = {
        {nullptr, {"V1", "V2"}, 1652 + 6, 0x2, std::string("V1 V2", 6)},
        {"f", {"V1"}, 1652 + 2 + 3, 0xA, std::string("f\0V1", 5)},
        {nullptr, {}, 1652, 0, ""},
    };
    for (const Case &c : cases) {
        rj_tr_data *d = static_cast<rj_tr_data *>(keep(bare(c.vids)));
        if (c.family != nullptr) d->family = tx__malloc_and_copy("DVrj/media family", c.family);
        int err = 0;
        ASSERT_EQ(ops()->len(d, -1, &err), c.length);
        // Version 1 is 8 bytes shorter, as its two progress counters are 4 bytes each instead of
        // 8.
        EXPECT_EQ(ops()->len(d, 1, &err), c.length - 8);
        std::vector<unsigned char> w = encode(d, 2);
        EXPECT_EQ(w[15], c.flags);
        EXPECT_EQ(std::string(w.begin() + 1652, w.end()), c.strings);
        auto *b = static_cast<rj_tr_data *>(decode(w, &err));
        ASSERT_NE(b, nullptr) << std::hex << err;
        // An absent family must come back as null, not as an empty string.
        EXPECT_EQ(b->family != nullptr, c.family != nullptr);
        EXPECT_EQ(entries(b->r_vid_list), entries(d->r_vid_list));
    }
    int err = 0;
    EXPECT_EQ(ops()->len(sample(), 3, &err), 0);
    EXPECT_EQ(err, RJ_ERR_TYPE_LENGTH);
}

TEST_F(DbRestoreData, RoundTripsInBothVersionsAndText)
{
    rj_tr_data *d = sample();
    for (int version : {1, 2}) {
        int err = 0;
        auto *b = static_cast<rj_tr_data *>(decode(encode(d, version), &err));
        ASSERT_NE(b, nullptr) << std::hex << err;
        EXPECT_STREQ(b->family, "fam");
        EXPECT_EQ(entries(b->kdtar_opt), (std::vector<std::string>{"-v"}));
        EXPECT_EQ(entries(b->r_tag_list), (std::vector<std::string>{"T1", "T2"}));
        EXPECT_EQ(std::memcmp(&b->orighost, &d->orighost, 16), 0);
        EXPECT_EQ(b->progress_kb, version == 2 ? 0x100000002ull : 2u);
        EXPECT_EQ(b->progress_files, version == 2 ? 0x300000004ull : 4u);
        // Version 1 cuts the counters to their low 32 bits. Putting the full values back, and
        // below the fields that do not travel, lets the text comparison cover what remains.
        b->progress_kb = d->progress_kb;
        b->progress_files = d->progress_files;
        // The wire form has no place for the flags or the content type.
        EXPECT_EQ(b->flags, 0u);
        EXPECT_EQ(b->file_type, 0);
        b->flags = d->flags;
        b->file_type = d->file_type;
        EXPECT_EQ(text(b), text(d));
    }
    // The options never reach the text form, so they do not come back.
    std::string t = text(d);
    EXPECT_EQ(t.find("kdtar_opt"), std::string::npos);
    EXPECT_NE(t.find("    expl_device:         1\n"), std::string::npos);
    EXPECT_NE(t.find("    file_type:          autobackup\n"), std::string::npos);
    auto *b = static_cast<rj_tr_data *>(read(t));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->kdtar_opt, nullptr);
    EXPECT_EQ(std::memcmp(&b->desthost, &d->desthost, 16), 0);
    // The entry "V 2" contains a space and must come back as one volume, not two.
    EXPECT_EQ(entries(b->r_vid_list), (std::vector<std::string>{"V1", "V 2"}));
    EXPECT_EQ(text(b), t);
    // The reader does accept options, although the writer leaves them out. Quotes group words, so
    // this line gives two entries. A name of 9 characters is cut to 8.
    b = static_cast<rj_tr_data *>(read("kdtar_opt: -a \"b c\"\ndb_name: 123456789\nkb: 3\n"));
    EXPECT_EQ(entries(b->kdtar_opt), (std::vector<std::string>{"-a", "b c"}));
    EXPECT_STREQ(b->db_name, "12345678");
}

TEST_F(DbRestoreData, DecoderRefusesFaultsAndSurvivesMutations)
{
    const std::vector<unsigned char> good = encode(sample(), 2);
    int err = 0;
    struct Fault {
        const char *what;
        int at, length;
        unsigned char value;
    } faults[] = {
        {"shmidfile unterminated", 32, 1024, 'x'},
        {"db_name unterminated", 1060, 9, 'x'},
        {"piecename unterminated", 1069, 513, 'x'},
        {"family unflagged", 15, 1, 0x7},
        {"total too big", 7, 1, (unsigned char)(good[7] + 1)},
        {"last list unterminated", (int)good.size() - 1, 1, 'x'},
    };
    for (const Fault &f : faults) {
        std::vector<unsigned char> w = good;
        // A text field is overwritten in full because its zero padding would otherwise still
        // terminate it; the other entries change a single byte.
        std::memset(w.data() + f.at, f.value, f.length);
        EXPECT_EQ(decode(w, &err), nullptr) << f.what;
        EXPECT_EQ(err, RJ_ERR_TR_SKEWED) << f.what;
    }
    mutate(good, RJ_ERR_TR_SKEWED);
}

TEST_F(DbRestoreData, QueueServesVolumesInOrderThenFileNumbers)
{
    // The arrival order is mixed on purpose, so jobs must be inserted at the front, in the middle
    // and at the end of the queue. Job 6 lists V2 as its second volume and has file number 0,
    // which places it before the V2 jobs with numbers 5, 7 and 9.
    struct Job {
        std::vector<const char *> vids;
        uint32_t filenumber;
        const char *id;
    } arriving[] = {
        {{"V1"}, 0, "1"}, {{"V3"}, 0, "2"},       {{}, 0, "3"},     {{"V2"}, 9, "4"},
        {{"V2"}, 5, "5"}, {{"V0", "V2"}, 0, "6"}, {{"V2"}, 7, "7"},
    };
    rj_job *any = nullptr;
    for (const Job &a : arriving) {
        rj_job *j = make(RJ_TYPE_DB_RESTORE, a.id);
        j->type_data = bare(a.vids, a.filenumber);
        j->flags = RJ_FLAG_TWAIT;
        // The jobs share the same flag and the same second argument, so volumes and file numbers
        // are left to decide the order. The state check confirms that each job is held as a
        // delayed restore.
        rj__choose_and_addq(j, 1000);
        ASSERT_EQ(j->job_state, RJ_STATE_PENDING_RESTOREDELAY);
        any = j;
    }
    std::string order;
    // All the jobs are expected in one queue, so the last one added is enough to find its head; a
    // job that went elsewhere would be absent from the result.
    for (rj_job *k = any->queue->head; k != nullptr; k = k->queue_next)
        order += std::string(k->id) + " ";
    // V1; then on V2 (the multi-volume job starting on V0 first) by file
    // number; V3; the job without volumes last.
    EXPECT_EQ(order, "1 6 5 7 4 2 3 ");
}

} // namespace
