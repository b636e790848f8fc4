/*
 * Checks how the data of a restore job is written as text, encoded in two wire versions, decoded
 * again and compared with that of other jobs. The round-trip tests fill a record, pass it through
 * the shared text or wire helpers, and compare what comes back with what went in. Two rules run
 * through them: the passphrase shows up in neither form, and damaged bytes give a null record
 * together with an error code. Offsets and lengths are written as plain numbers, so a change of
 * the wire layout has to be followed here.
 */
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/type_data.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

class RestoreData : public kd_test::TypeData
{
  protected:
    void SetUp() override
    {
        TypeData::SetUp();
        type = RJ_TYPE_RESTORE;
    }
    rj_re_data *make()
    {
        return static_cast<rj_re_data *>(
            keep(mm__calloc("DVrj/re job data", 1, sizeof(rj_re_data))));
    }
    static char *str(const char *s) { return tx__malloc_and_copy("DVrj/re string", s); }
    // Fills the record with values that are easy to lose on the way: strings with spaces, an empty
    // entry inside odpi, and two counters wider than 32 bits. The passphrase stays null, and a
    // test that needs one sets it itself.
    rj_re_data *full()
    {
        rj_re_data *d = make();
        d->raw = 1;
        d->multivol_level = 2;
        d->rflags = 0x8;
        d->inum[0] = 4, d->inum[1] = 5, d->inum[2] = 6;
        d->orighost = str("h1");
        d->desthost = str("h 2");
        d->device = str("dev");
        d->kdtar_opt = list({"-x", "a b"});
        d->filenumber = 7, d->filesection = 8, d->backup_id = 9;
        d->vid = str("V1");
        d->tag = str("T1");
        d->r_vid_list = list({"V1", "V2"});
        d->r_tag_list = list({"T1"});
        d->alevel = 3, d->archive_create = 1000;
        d->odpi = list({"/a", "", "/b c", "x"});
        d->progress_kb = 0x100000002ull;
        d->progress_files = 0x300000004ull;
        d->volset_create = 2000;
        return d;
    }
};

TEST_F(RestoreData, EmptyRecordWritesOnlyItsItemNumber)
{
    EXPECT_EQ(text(make()), "    inum:               0 0 0\n");
}

TEST_F(RestoreData, WireLengthsFollowThePresentStrings)
{
    rj_re_data *d = make();
    d->orighost = str("h1");
    int err = 0;
    // Version 2 has 76 bytes before the strings, and "h1" with its terminator adds 3, which gives
    // 79; -1 gives the same length. Version 1 drops four bytes from each of the two counters,
    // hence 71.
    EXPECT_EQ(ops()->len(d, -1, &err), 79);
    EXPECT_EQ(ops()->len(d, 1, &err), 71);
    EXPECT_EQ(ops()->len(d, 3, &err), 0);
    EXPECT_EQ(err, RJ_ERR_TYPE_LENGTH);
    std::vector<unsigned char> w = encode(d, 2);
    // This byte tells which strings follow; with orighost as the sole string its value is 1.
    EXPECT_EQ(w[15], 1);
    EXPECT_EQ(std::string((const char *)w.data() + 76), "h1");
    d->kdtar_opt = list({}); // an empty list travels as nothing
    EXPECT_EQ(ops()->len(d, 2, &err), 79);
}

TEST_F(RestoreData, WireFormRoundTripsInBothVersions)
{
    rj_re_data *d = full();
    d->passphrase = str("secret");
    for (int version : {1, 2}) {
        std::vector<unsigned char> w = encode(d, version);
        EXPECT_EQ(w[0], version);
        // The string is built from the whole range, so zero bytes inside the message do not end
        // the search early.
        EXPECT_EQ(std::string(w.begin(), w.end()).find("secret"), std::string::npos);
        int err = 0;
        auto *b = static_cast<rj_re_data *>(decode(w, &err));
        ASSERT_NE(b, nullptr) << std::hex << err;
        EXPECT_EQ(b->raw, 1);
        EXPECT_EQ(b->multivol_level, 2);
        EXPECT_EQ(b->rflags, 0x8);
        EXPECT_EQ(b->inum[2], 6u);
        EXPECT_STREQ(b->desthost, "h 2");
        EXPECT_EQ(entries(b->kdtar_opt), (std::vector<std::string>{"-x", "a b"}));
        EXPECT_EQ(entries(b->odpi), (std::vector<std::string>{"/a", "", "/b c", "x"}));
        EXPECT_EQ(b->backup_id, 9u);
        EXPECT_EQ(b->volset_create, 2000u);
        EXPECT_EQ(b->passphrase, nullptr);
        // Version 1 carries the low halves of the counters only.
        EXPECT_EQ(b->progress_kb, version == 2 ? 0x100000002ull : 2u);
        EXPECT_EQ(b->progress_files, version == 2 ? 0x300000004ull : 4u);
        // A version 1 copy has lost the upper halves of its counters, so its text cannot equal
        // that of the source.
        if (version == 2) {
            EXPECT_EQ(text(b), text(d));
        }
    }
}

TEST_F(RestoreData, TextRoundTripsAndReadsOldForms)
{
    rj_re_data *d = full();
    d->passphrase = str("secret");
    std::string t = text(d);
    EXPECT_EQ(t.find("secret"), std::string::npos);
    EXPECT_NE(t.find("    progress_kb:        100000002\n"), std::string::npos);
    EXPECT_NE(t.find("    kdtar_opt:          -x \"a b\"\n"), std::string::npos);
    auto *b = static_cast<rj_re_data *>(read(t));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(text(b), t);

    // Number bases differ by line: progress_kb and raw are read as hexadecimal (1F4 is 500),
    // progress_files as decimal. An empty vid leaves the field null, and the unknown name is
    // passed over.
    b = static_cast<rj_re_data *>(read("inum: 1 2 3\ninum: 7 8\nprogress_kb: 1F4\n"
                                       "progress_files: 12\nraw: 1F\nvid:\nbogus: 1\n"));
    EXPECT_EQ(b->inum[0] + b->inum[1] + b->inum[2], 6u); // the cut line changed nothing
    EXPECT_EQ(b->progress_kb, 500u);
    EXPECT_EQ(b->progress_files, 12u);
    EXPECT_EQ(b->raw, 0x1F);
    EXPECT_EQ(b->vid, nullptr);

    // Old path entries came in threes; every group gains its empty fourth.
    b = static_cast<rj_re_data *>(read("odp: a\nodp: b\nodp: c\nodp: d\nodp: e\nodp: f\nodp: g\n"));
    // Seven entries make the groups a b c, d e f and g. An empty entry follows each full group,
    // while the unfinished third one gets none, so nine entries result.
    EXPECT_EQ(entries(b->odpi),
              (std::vector<std::string>{"a", "b", "c", "", "d", "e", "f", "", "g"}));
}

TEST_F(RestoreData, RestoreJobsNeverSupersedeEachOther)
{
    rj_re_data *a = full(), *b = full();
    // Equal contents do not make two restore jobs the same, and neither does comparing a record
    // with itself.
    EXPECT_EQ(ops()->cmp(a, b), RJ_CMP_UNRELATED);
    EXPECT_EQ(ops()->cmp(a, a), RJ_CMP_UNRELATED);
}

TEST_F(RestoreData, DecoderRefusesFaultsAndSurvivesMutations)
{
    std::vector<unsigned char> good = encode(full(), 2);
    int err = 0;
    struct Fault {
        const char *what;
        int at;
        int value;
        int code;
    } faults[] = {
        {"version", 0, 3, RJ_ERR_BAD_VERSION},
        {"total too big", 7, good[7] + 1, RJ_ERR_RE_SKEWED},
        {"total too small", 7, good[7] - 1, RJ_ERR_RE_SKEWED},
        {"strings unflagged", 15, 0, RJ_ERR_RE_SKEWED},
        {"last terminator gone", (int)good.size() - 1, 'x', RJ_ERR_RE_SKEWED},
    };
    // Each round damages one byte of a fresh copy, so faults do not add up. Byte 7 is the low byte
    // of the total length, which must match the bytes present exactly, neither more nor less.
    for (const Fault &f : faults) {
        std::vector<unsigned char> w = good;
        w[f.at] = (unsigned char)f.value;
        EXPECT_EQ(decode(w, &err), nullptr) << f.what;
        EXPECT_EQ(err, f.code) << f.what;
    }
    // 75 bytes is one short of the fixed part of version 2.
    EXPECT_EQ(decode({good.begin(), good.begin() + 75}, &err), nullptr);
    EXPECT_EQ(err, RJ_ERR_RE_SKEWED);
    mutate(good, RJ_ERR_RE_SKEWED);
    mutate(encode(full(), 1), RJ_ERR_RE_SKEWED);
}

} // namespace
