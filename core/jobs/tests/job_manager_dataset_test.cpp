// The dataset job data: text lines, wire form, compare.
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/job_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

// Records made by make_ds or accepted by decode go on one list that TearDown frees, so a test can
// return early through a failed ASSERT without freeing them itself. A record obtained any other
// way has to be added to data or freed by the test.
class DatasetData : public kd_test::Jobs
{
  protected:
    std::vector<void *> data;

    void TearDown() override
    {
        // The loop variable is a copy of the pointer, so whatever the free function writes through
        // &d leaves the vector being walked unchanged. This runs before the base TearDown.
        for (void *d : data)
            rj__free_ds_jobdata(&d);
        Jobs::TearDown();
    }

    rj_ds_data *make_ds(const char *dsname, const char *family, int level)
    {
        // Zeroed memory matters: a null dsname or family argument leaves that field null, and
        // report_op starts as a null list that tests append to.
        auto *d = static_cast<rj_ds_data *>(mm__calloc("DVrj/ds job data", 1, sizeof(rj_ds_data)));
        data.push_back(d);
        if (dsname != nullptr) d->dsname = tx__malloc_and_copy("DVrj/parser string", dsname);
        if (family != nullptr) d->family = tx__malloc_and_copy("DVrj/parser string", family);
        d->level = (int16_t)level;
        return d;
    }

    std::vector<unsigned char> encode(rj_ds_data *d)
    {
        int err = 0;
        // The length is asked for with version -1 but the record is written as version 1, so both
        // calls must agree on the size or the cursor check below fails.
        int n = rj__ds_len(d, -1, &err);
        std::vector<unsigned char> out(n);
        unsigned char *c = out.data();
        EXPECT_TRUE(rj__hton_ds(n, d, &c, 1, &err));
        EXPECT_EQ(c, out.data() + n);
        return out;
    }

    rj_ds_data *decode(const std::vector<unsigned char> &w, int *err)
    {
        const unsigned char *c = w.data();
        int remaining = (int)w.size();
        void *d = nullptr;
        if (!rj__ntoh_ds(&c, &remaining, &d, err)) {
            // A refused message must leave the read cursor where it started; nothing is added to
            // data in that case.
            EXPECT_EQ(c, w.data());
            return nullptr;
        }
        data.push_back(d);
        return static_cast<rj_ds_data *>(d);
    }

    std::string text(void *d)
    {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        int err = 0;
        EXPECT_TRUE(rj__write_ds_jobdata(d, f, &err));
        // The stream sets buf and size reliably only once it is flushed or closed, so the string
        // is built after fclose. The buffer then belongs to the caller and is released with free.
        fclose(f);
        std::string out(buf, size);
        free(buf);
        return out;
    }
};

TEST_F(DatasetData, TextLinesRoundTrip)
{
    rj_ds_data *d = make_ds("dir/set", "a family", 10);
    d->flags = RJ_DS_IS_SUBORDINATE;
    d->sked_date = 1700000000;
    d->sked_lt = 1700003600;
    int err = 0;
    tx__add_to_text_list(&d->report_op, "mail x", 0, &err);
    tx__add_to_text_list(&d->report_op, "y", 0, &err);
    d->kb = 0x20;
    const std::string t = text(d);
    // The 43 characters are the whole first line with its newline, so this also pins the flags as
    // the first line written.
    EXPECT_EQ(t.substr(0, 43), "    flags:              1 (IS_SUBORDINATE)\n");
    EXPECT_NE(t.find("    family:             \"a family\"\n"), std::string::npos) << t;
    // The value 0x20 appears as 20, that is, in hexadecimal without a prefix.
    EXPECT_NE(t.find("    kb:                 20\n"), std::string::npos) << t;
    // The record pointer starts null, so the first line read has to create the record, and the
    // later lines fill the same one. The reader gets one line at a time, without its newline.
    void *back = nullptr, *cxt = nullptr;
    size_t at = 0;
    while (at < t.size()) {
        size_t nl = t.find('\n', at);
        ASSERT_TRUE(rj__read_ds_jobdata(&back, &cxt, t.substr(at, nl - at).c_str(), &err));
        at = nl + 1;
    }
    data.push_back(back);
    auto *b = static_cast<rj_ds_data *>(back);
    EXPECT_EQ(b->kb, 0u); // never read back
    // Copying kb over removes the one expected difference, so the comparison of the full texts
    // covers all the other lines.
    b->kb = d->kb;
    EXPECT_EQ(text(back), t);
}

TEST_F(DatasetData, WireFormAndItsFaults)
{
    rj_ds_data *a = make_ds("a", nullptr, 0);
    std::vector<unsigned char> w = encode(a);
    // The strings start at offset 44, so the name "a" and its NUL bring the message to 46 bytes.
    // The absent family adds none.
    ASSERT_EQ(w.size(), 46u);
    EXPECT_EQ(w[40], 1);
    EXPECT_EQ(w[41], 0);
    EXPECT_EQ(w[44], 'a');
    EXPECT_EQ(w[45], 0);

    rj_ds_data *full = make_ds("set", "fam", 3);
    int err = 0;
    tx__add_to_text_list(&full->report_op, "r1", 0, &err);
    // An empty report still counts as an entry: it travels as a lone NUL and the count must come
    // back as 2. That NUL is the last byte of the message, which the first altered copy below
    // relies on.
    tx__add_to_text_list(&full->report_op, "", 0, &err);
    full->sked_lt = -5;
    full->kb = 7;
    rj_ds_data *back = decode(encode(full), &err);
    ASSERT_NE(back, nullptr) << std::hex << err;
    EXPECT_STREQ(back->family, "fam");
    EXPECT_EQ(back->report_op->count, 2);
    EXPECT_EQ(back->sked_lt, -5);
    EXPECT_EQ(back->kb, 0u);
    EXPECT_EQ(rj__ds_len(full, 2, &err), 0);
    EXPECT_EQ(err, RJ_ERR_TYPE_LENGTH);

    const std::vector<unsigned char> good = encode(full);
    std::vector<std::vector<unsigned char>> faults;
    // These 43 bytes end one short of offset 44, where the strings begin.
    faults.push_back({good.begin(), good.begin() + 43});
    std::vector<unsigned char> f = good;
    f.back() = 'x'; // last entry without NUL
    faults.push_back(f);
    f = good;
    f[35] = 3; // three reports announced
    faults.push_back(f);
    f = good;
    f[35] = 1; // one report announced, two present
    faults.push_back(f);
    f = good;
    f[7] += 1;
    faults.push_back(f);
    // The encoder writes a name of 128 characters without complaint, as encode expects success;
    // the refusal has to come from the decoder.
    rj_ds_data *long_name = make_ds(std::string(128, 'n').c_str(), nullptr, 0);
    faults.push_back(encode(long_name));
    for (size_t i = 0; i < faults.size(); i++) {
        // Resetting err keeps the code left by the previous message from satisfying the check.
        err = 0;
        EXPECT_EQ(decode(faults[i], &err), nullptr) << i;
        EXPECT_EQ(err, RJ_ERR_DS_SKEWED) << i;
    }
    f = good;
    f[0] = 2;
    EXPECT_EQ(decode(f, &err), nullptr);
    EXPECT_EQ(err, RJ_ERR_BAD_VERSION);

    // The fixed seed makes the rounds repeatable, so a failing round can be reached again.
    std::mt19937 rng(4520);
    for (int round = 0; round < 2000; round++) {
        std::vector<unsigned char> m = good;
        // Setting the lowest bit makes the mask nonzero, so the chosen byte really changes.
        m[rng() % m.size()] ^= (unsigned char)(rng() | 1);
        if (round % 3 == 0) m.resize(rng() % m.size());
        // After resize, m keeps its old capacity. The copy is allocated for the shortened length,
        // which lets a memory checker notice a read past the end.
        std::vector<unsigned char> exact(m);
        const unsigned char *c = exact.data();
        int remaining = (int)exact.size();
        void *d = nullptr;
        // A changed byte may still give a valid record, for instance with another letter in a
        // name, so success is accepted and the record freed at once. A refusal must carry one of
        // the two known codes.
        if (rj__ntoh_ds(&c, &remaining, &d, &err))
            rj__free_ds_jobdata(&d);
        else
            EXPECT_TRUE(err == RJ_ERR_DS_SKEWED || err == RJ_ERR_BAD_VERSION) << std::hex << err;
    }
}

TEST_F(DatasetData, CompareByDatasetFamilyAndLevel)
{
    struct Case {
        const char *ds1, *fam1;
        int level1;
        const char *ds2, *fam2;
        int level2;
        int want;
    };
    // The lower level supersedes the higher one, whichever side it is on: 0 against 10 favours the
    // first argument, 10 against 0 the second. Level 11 is unrelated to level 0, so the rule stops
    // short of it. A null family equals an empty one.
    const Case cases[] = {
        {"s", "f", 0, "s", "f", 10, RJ_CMP_NEW_SUPERSEDES},
        {"s", "f", 10, "s", "f", 0, RJ_CMP_OLD_SUPERSEDES},
        {"s", "f", 11, "s", "f", 0, RJ_CMP_UNRELATED},
        {"s", "f", 0, "s", "f", 11, RJ_CMP_UNRELATED},
        {"s", "f", 0, "s", "g", 0, RJ_CMP_UNRELATED},
        {"s", "f", 0, "t", "f", 0, RJ_CMP_UNRELATED},
        {"s", "f", 4, "s", "f", 4, RJ_CMP_SAME},
        {"s", nullptr, 1, "s", "", 1, RJ_CMP_SAME},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rj__ds_cmp(make_ds(c.ds1, c.fam1, c.level1), make_ds(c.ds2, c.fam2, c.level2)),
                  c.want)
            << &c - cases;
    EXPECT_EQ(rj__ds_cmp(nullptr, nullptr), RJ_CMP_SAME);
    EXPECT_EQ(rj__ds_cmp(make_ds("s", nullptr, 0), nullptr), RJ_CMP_UNRELATED);
    // The type's entry in the operations table must lead to the same function that was tested
    // directly above.
    EXPECT_EQ(rj__type_ops(RJ_TYPE_DATASET)->cmp, rj__ds_cmp);
}

} // namespace
