/*
 * Checks two kinds of job data, the database backup and its parent record, in their binary and
 * text forms and in comparison. Each fixture sets its type in SetUp, and the tests then go through
 * the shared helpers ops, encode, decode, text and read. A record is built or read from text,
 * carried through one form and compared field by field or by its text. Damaged copies of a good
 * message must then be refused with the type's own error code.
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

class DbBackupData : public kd_test::TypeData
{
  protected:
    void SetUp() override
    {
        TypeData::SetUp();
        type = RJ_TYPE_DB_BACKUP;
    }
    // The values are picked to show loss on the way: db_id exceeds the signed 32-bit range, both
    // progress counters have bits above the lowest 32, and the script holds a space, quotes and
    // several lines. Each call creates a new host_uuid, so two samples differ in it.
    rj_tb_data *sample()
    {
        auto *d =
            static_cast<rj_tb_data *>(keep(mm__calloc("DVrj/tb job data", 1, sizeof(rj_tb_data))));
        d->family = tx__malloc_and_copy("DVrj/media family", "f");
        cvu__append_to_str(&d->dsx, "a b\nc\n\"d\"\n");
        int err = 0;
        uu__create(&d->host_uuid, &err);
        d->flags = 0x21;
        std::strcpy(d->db_name, "ORCL");
        d->db_id = 4000000000u;
        std::strcpy(d->shmidfile, "/tmp/shm id");
        std::strcpy(d->file_name, "piece_1");
        d->file_type = 3;
        d->copy_number = 2;
        d->media_pool = 7;
        d->resource_wait_time = -5;
        d->progress_kb = 0x100000002ull;
        d->progress_files = 0x300000004ull;
        return d;
    }
};

TEST_F(DbBackupData, WireFormLengthsAndRoundTrip)
{
    rj_tb_data *d = sample();
    ASSERT_EQ(d->dsx.length, 10);
    int err = 0;
    // Version 2 is 8 bytes longer than version 1 because the two progress counters take 8 bytes
    // each instead of 4. Version -1 gives the version 2 length.
    EXPECT_EQ(ops()->len(d, -1, &err), 1640);
    EXPECT_EQ(ops()->len(d, 1, &err), 1632);
    EXPECT_EQ(ops()->len(d, 3, &err), 0);
    EXPECT_EQ(err, RJ_ERR_TYPE_LENGTH);
    for (int version : {1, 2}) {
        std::vector<unsigned char> w = encode(d, version);
        EXPECT_EQ(w[1588], 1);
        auto *b = static_cast<rj_tb_data *>(decode(w, &err));
        ASSERT_NE(b, nullptr) << std::hex << err;
        EXPECT_STREQ(b->family, "f");
        EXPECT_EQ(std::string(b->dsx.buf, b->dsx.length), "a b\nc\n\"d\"\n");
        EXPECT_STREQ(b->db_name, "ORCL");
        EXPECT_STREQ(b->shmidfile, "/tmp/shm id");
        EXPECT_STREQ(b->file_name, "piece_1");
        EXPECT_EQ(b->db_id, 4000000000u);
        EXPECT_EQ(b->file_type, 3);
        EXPECT_EQ(b->resource_wait_time, -5);
        EXPECT_EQ(uu__compare(&b->host_uuid, &d->host_uuid), 0);
        // Version 1 keeps the low 32 bits of a counter: 0x100000002 comes back as 2 and
        // 0x300000004 as 4.
        EXPECT_EQ(b->progress_kb, version == 2 ? 0x100000002ull : 2u);
        EXPECT_EQ(b->progress_files, version == 2 ? 0x300000004ull : 4u);
    }
}

TEST_F(DbBackupData, TextRoundTripsLineByLine)
{
    rj_tb_data *d = sample();
    std::string t = text(d);
    // The script is written as one dsx line for each of its own lines. A line with a space is put
    // in quotes, a plain one is not, and quotes inside the text are escaped. Reading appends the
    // lines again with their newlines.
    EXPECT_NE(t.find("    dsx:                \"a b\"\n    dsx:                c\n"
                     "    dsx:                \"\\\"d\\\"\"\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("    file_type:          archivelog\n"), std::string::npos);
    auto *b = static_cast<rj_tb_data *>(read(t));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b->dsx.buf, b->dsx.length), "a b\nc\n\"d\"\n");
    EXPECT_EQ(text(b), t);

    // Later lines for the same field test what bad input does: the empty db_name and the unknown
    // file_type leave the earlier values in place. The name is cut to 8 characters, and 1F4 is
    // read as hexadecimal, giving 500.
    b = static_cast<rj_tb_data *>(read("db_name: ABCDEFGHIJKL\nfile_type: incr\nkb: 5\n"
                                       "db_name:\nfile_type: nonsense\nprogress_kb: 1F4\n"));
    EXPECT_STREQ(b->db_name, "ABCDEFGH");
    EXPECT_EQ(b->file_type, 2);
    EXPECT_EQ(b->progress_kb, 500u);
}

TEST_F(DbBackupData, CompareNeverSupersedes)
{
    // Even records with matching names and numbers count as unrelated, so no backup job replaces
    // another; only two null records are the same.
    EXPECT_EQ(ops()->cmp(sample(), sample()), RJ_CMP_UNRELATED);
    EXPECT_EQ(ops()->cmp(nullptr, nullptr), RJ_CMP_SAME);
}

TEST_F(DbBackupData, DecoderRefusesFaultsAndSurvivesMutations)
{
    rj_tb_data *d = sample();
    const std::vector<unsigned char> good = encode(d, 2);
    int err = 0;
    struct Fault {
        const char *what;
        int at, length;
    } faults[] = {
        {"db_name unterminated", 20, 9},
        {"file_name unterminated", 36, 513},
        {"shmidfile unterminated", 549, 1024},
    };
    for (const Fault &f : faults) {
        std::vector<unsigned char> w = good;
        // The whole field is overwritten, since the unused rest of a short name is zeros and would
        // still end the string after a change to one byte. The fields adjoin: 36 plus 513 is 549,
        // where shmidfile starts.
        std::memset(w.data() + f.at, 'x', f.length);
        EXPECT_EQ(decode(w, &err), nullptr) << f.what;
        EXPECT_EQ(err, RJ_ERR_TB_SKEWED) << f.what;
    }
    // A family of 128 characters is longer than any family may be.
    mm__free("DVrj/media family", d->family);
    // The record still owns its family, so the old string is freed before the new one is put in
    // its place.
    d->family = tx__malloc_and_copy("DVrj/media family", std::string(128, 'f').c_str());
    EXPECT_EQ(decode(encode(d, 2), &err), nullptr);
    EXPECT_EQ(err, RJ_ERR_TB_SKEWED);
    std::vector<unsigned char> w = good;
    // Byte 19 is the low byte of the script length, which goes from 10 to 11 with no byte added to
    // the message.
    w[19] += 1; // dsx longer than what is left
    EXPECT_EQ(decode(w, &err), nullptr);
    EXPECT_EQ(err, RJ_ERR_TB_SKEWED);
    mutate(good, RJ_ERR_TB_SKEWED);
}

class DbParentData : public kd_test::TypeData
{
  protected:
    void SetUp() override
    {
        TypeData::SetUp();
        type = RJ_TYPE_DB_PARENT;
    }
};

TEST_F(DbParentData, FixedFormAndTextRoundTrip)
{
    // Reading text is the quickest way to get a record here, and it also shows the cut of
    // LONGERTHAN8 to its first 8 characters.
    auto *d = static_cast<rj_tp_data *>(read("flags: 1F\ndb_name: LONGERTHAN8\ndb_id: 77\n"));
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->db_name, "LONGERTH");
    int err = 0;
    EXPECT_EQ(ops()->len(d, -1, &err), 28);
    EXPECT_EQ(ops()->len(d, 1, &err), 28);
    EXPECT_EQ(ops()->len(d, 2, &err), 0);
    EXPECT_EQ(err, RJ_ERR_TYPE_LENGTH);
    std::vector<unsigned char> w = encode(d, -1);
    ASSERT_EQ(w.size(), 28u);
    // Byte 7 holds the low byte of the total length, which for this type is 28 in the accepted
    // forms.
    EXPECT_EQ(w[7], 28);
    auto *b = static_cast<rj_tp_data *>(decode(w, &err));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(text(b), "    flags:              1F\n    db_name:            LONGERTH\n"
                       "    db_id:              77\n");
    // The decoded copy has the same content as its source, yet the two still compare as unrelated.
    EXPECT_EQ(ops()->cmp(d, b), RJ_CMP_UNRELATED);

    // The buffer stays at 28 bytes while the announced total is one less, one more or zero, so the
    // decoder has to check the total exactly and not just as an upper limit.
    for (int total : {27, 29, 0}) {
        std::vector<unsigned char> bad = w;
        bad[7] = (unsigned char)total;
        EXPECT_EQ(decode(bad, &err), nullptr) << total;
        EXPECT_EQ(err, RJ_ERR_TP_SKEWED);
    }
    std::vector<unsigned char> bad = w;
    // The name field takes 9 bytes from offset 12, 8 characters and a NUL; filling all of them
    // leaves no terminator.
    std::memset(bad.data() + 12, 'x', 9);
    EXPECT_EQ(decode(bad, &err), nullptr);
    EXPECT_EQ(err, RJ_ERR_TP_SKEWED);
    mutate(w, RJ_ERR_TP_SKEWED);
}

} // namespace
