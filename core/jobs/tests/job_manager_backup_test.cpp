/*
 * Checks how the data of a backup job is stored and restored: as bytes in two wire versions, as
 * lines of text, and through the parser for single fields. Sample records are built with known
 * values, encoded or printed, read back and compared. The fixture keeps every record in one vector
 * and frees them all at the end, whether a test built them or a decoder did. The wire tests also
 * damage good bytes, since a refused decode must leave the caller's cursor and result pointer
 * untouched.
 */
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/job_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

class BackupData : public kd_test::Jobs
{
  protected:
    // Owns the records. Whatever is added here is freed in TearDown, so a test must not free it
    // itself.
    std::vector<void *> data;

    void TearDown() override
    {
        for (void *d : data)
            rj__free_bu_jobdata(&d);
        // Comes last, so that the records are released while the base fixture is still set up.
        Jobs::TearDown();
    }

    // Builds a record that is in the vector before it is filled. With restart false the restart id
    // stays all zero from calloc.
    rj_bu_data *sample(bool restart = true)
    {
        auto *d = static_cast<rj_bu_data *>(mm__calloc("DVrj/bu job data", 1, sizeof(rj_bu_data)));
        data.push_back(d);
        d->family = tx__malloc_and_copy("DVrj/media family", "fam");
        cvu__append_to_str(&d->dsx, "host: a\npath\n");
        // The first line with its newline takes 8 bytes, which leaves 2 for the second: the text
        // ends in "pa" with no newline.
        d->dsx.length = 10; // 10 bytes of text, the last line cut
        d->dsx.buf[10] = '\0';
        int err = 0;
        uu__create(&d->host_uuid, &err);
        if (restart) uu__create(&d->restart_uuid, &err);
        d->flags = 0x81;
        d->level = 10;
        d->n_restarts = 3;
        // Both counters exceed 32 bits and have different low halves, 2 and 4, so that a lost
        // upper half or a mix-up shows.
        d->progress_kb = 0x100000002ull;
        d->progress_files = 0x300000004ull;
        return d;
    }

    // rj__bu_len must be asked first, for the same version, because it sets the size of the
    // buffer. The encoder has to fill exactly that many bytes, which the cursor check verifies.
    std::vector<unsigned char> encode(rj_bu_data *d, int version)
    {
        int err = 0;
        int n = rj__bu_len(d, version, &err);
        std::vector<unsigned char> out(n);
        unsigned char *cursor = out.data();
        EXPECT_TRUE(rj__hton_bu(n, d, &cursor, version, &err)) << std::hex << err;
        EXPECT_EQ(cursor, out.data() + n);
        return out;
    }

    // On success every byte must be consumed and the record joins the vector. On failure the
    // cursor must not have moved and no record may be returned.
    rj_bu_data *decode(const std::vector<unsigned char> &bytes, int *err)
    {
        const unsigned char *cursor = bytes.data();
        int remaining = (int)bytes.size();
        void *d = nullptr;
        if (!rj__ntoh_bu(&cursor, &remaining, &d, err)) {
            EXPECT_EQ(cursor, bytes.data());
            EXPECT_EQ(d, nullptr);
            return nullptr;
        }
        EXPECT_EQ(remaining, 0);
        data.push_back(d);
        return static_cast<rj_bu_data *>(d);
    }

    std::string text(void *d)
    {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        int err = 0;
        EXPECT_TRUE(rj__write_bu_jobdata(d, f, &err));
        // The stream must be closed before buf and size are read, as open_memstream only settles
        // them on a flush or close. The buffer then belongs to the caller.
        fclose(f);
        std::string out(buf, size);
        free(buf);
        return out;
    }
};

TEST_F(BackupData, WireFormRoundTripsInBothVersions)
{
    rj_bu_data *d = sample();
    int err = 0;
    // Asking for version 255 gives the size of version 2. Version 1 is 8 bytes shorter, 4 for each
    // of the two counters, and an unknown version gives 0 and an error.
    EXPECT_EQ(rj__bu_len(d, 255, &err), 98);
    EXPECT_EQ(rj__bu_len(d, 1, &err), 90);
    EXPECT_EQ(rj__bu_len(d, 3, &err), 0);
    EXPECT_EQ(err, RJ_ERR_TYPE_LENGTH);

    for (int version : {1, 2}) {
        std::vector<unsigned char> w = encode(d, version);
        ASSERT_EQ(w[0], version);
        rj_bu_data *back = decode(w, &err);
        ASSERT_NE(back, nullptr) << std::hex << err;
        EXPECT_STREQ(back->family, "fam");
        EXPECT_EQ(std::string(back->dsx.buf, back->dsx.length), "host: a\npa");
        EXPECT_EQ(uu__compare(&back->host_uuid, &d->host_uuid), 0);
        EXPECT_EQ(uu__compare(&back->restart_uuid, &d->restart_uuid), 0);
        EXPECT_EQ(back->flags, 0x81u);
        EXPECT_EQ(back->level, 10);
        EXPECT_EQ(back->n_restarts, 3);
        // Version 1 carries the low halves of the counters only.
        EXPECT_EQ(back->progress_kb, version == 2 ? 0x100000002ull : 2u);
        EXPECT_EQ(back->progress_files, version == 2 ? 0x300000004ull : 4u);
    }
}

TEST_F(BackupData, DecoderRefusesEveryLengthFault)
{
    rj_bu_data *d = sample();
    const std::vector<unsigned char> good = encode(d, 2);
    int err = 0;

    std::vector<unsigned char> w = good;
    // The first byte is the version. An unknown one has its own code, unlike the length faults
    // below.
    w[0] = 3;
    EXPECT_EQ(decode(w, &err), nullptr);
    EXPECT_EQ(err, RJ_ERR_BAD_VERSION);

    struct Fault {
        const char *what;
        std::vector<unsigned char> bytes;
    };
    std::vector<Fault> faults;
    faults.push_back({"cut short", {good.begin(), good.end() - 1}});
    // One byte short of offset 68, where the family text begins.
    faults.push_back({"header only", {good.begin(), good.begin() + 67}});
    w = good;
    // Raises the low byte of the total from 98 to 99, one more than the buffer holds.
    w[7]++;
    faults.push_back({"total too big", w});
    w = good;
    // Raises the length of the dsx text from 10 to 15, so that it no longer fits with the rest
    // into the total.
    w[27] += 5;
    faults.push_back({"dsx too long", w});
    w = good;
    w[68 + 3] = 'x'; // family without NUL before the dsx and uuid bytes
    faults.push_back({"family unterminated", {w.begin(), w.begin() + 71 + 1}});
    for (const Fault &f : faults) {
        err = 0;
        EXPECT_EQ(decode(f.bytes, &err), nullptr) << f.what;
        EXPECT_EQ(err, RJ_ERR_BU_SKEWED) << f.what;
    }

    // A family of 128 characters is refused, 127 accepted.
    for (int n : {127, 128}) {
        rj_bu_data *f = sample(false);
        // The old string is released under the tag it was allocated with before the new one takes
        // its place.
        mm__free("DVrj/media family", f->family);
        f->family = tx__malloc_and_copy("DVrj/media family", std::string(n, 'f').c_str());
        err = 0;
        rj_bu_data *back = decode(encode(f, 2), &err);
        EXPECT_EQ(back != nullptr, n == 127) << n;
        if (n == 128) {
            EXPECT_EQ(err, RJ_ERR_BU_SKEWED);
        }
    }
}

TEST_F(BackupData, TextFormRoundTrips)
{
    rj_bu_data *d = sample(false);
    // With both counters at zero, no restart id and an empty dsx, the printed form comes down to
    // four lines.
    d->progress_kb = d->progress_files = 0;
    d->dsx.length = 0;
    d->dsx.buf[0] = '\0';
    std::string t = text(d);
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 4) << t;
    EXPECT_NE(t.find("    family:             fam\n"), std::string::npos) << t;
    EXPECT_EQ(text(nullptr), "");

    rj_bu_data *full = sample();
    cvu__free_str(&full->dsx);
    cvu__append_to_str(&full->dsx, "host:   \"a b\"\nline two\n");
    // back and cxt carry the reader's state from one line to the next, so both must start as null
    // and be passed unchanged through the whole loop.
    void *back = nullptr;
    void *cxt = nullptr;
    int err = 0;
    std::string all = text(full);
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        // Lines go in without their newline. The loop counts on the text ending in one: npos + 1
        // would be 0 and start over.
        ASSERT_TRUE(rj__read_bu_jobdata(&back, &cxt, all.substr(at, nl - at).c_str(), &err));
        at = nl + 1;
    }
    ASSERT_NE(back, nullptr);
    data.push_back(back);
    // The dsx text holds runs of blanks, quotes and several lines, all of which must survive
    // unchanged.
    EXPECT_EQ(text(back), all);
    // An empty family line keeps the family read before it.
    ASSERT_TRUE(rj__read_bu_jobdata(&back, &cxt, "    family: ", &err));
    EXPECT_STREQ(static_cast<rj_bu_data *>(back)->family, "fam");
}

TEST_F(BackupData, SharedOperationsAndTheParser)
{
    EXPECT_EQ(rj__bu_cmp(nullptr, nullptr), RJ_CMP_SAME);
    int x = 0;
    EXPECT_EQ(rj__bu_cmp(&x, nullptr), RJ_CMP_UNRELATED);
    EXPECT_EQ(rj__re_cmp(nullptr, nullptr), RJ_CMP_UNRELATED);
    void *cxt = &x;
    // cxt points at an int on the stack, so the call may only clear the pointer and not free what
    // it points to.
    rj__free_ds_cxt(&cxt);
    EXPECT_EQ(cxt, nullptr);
    // A second init registers nothing again; its term keeps the table.
    const rj_type_ops *ops = rj__type_ops(RJ_TYPE_BACKUP);
    EXPECT_EQ(rj__init(), RJ_VERSION);
    rj__term();
    EXPECT_EQ(rj__type_ops(RJ_TYPE_BACKUP), ops);
    EXPECT_EQ(ops->hton, rj__hton_bu);
    EXPECT_EQ(rj__type_ops(RJ_TYPE_DUPLICATION)->cmp, rj__re_cmp);

    uint32_t word = 7;
    uint8_t byte = 7;
    // A number needs a destination of 1 or 4 bytes here. Size 2 is refused with 0, and word keeps
    // its 7.
    EXPECT_EQ(rj__p("k:", "12", "k:", 'u', &word, 2), 0);
    EXPECT_EQ(word, 7u);
    EXPECT_EQ(rj__p("k:", "1f", "k:", 'x', &word, 4), 1);
    EXPECT_EQ(word, 0x1fu);
    EXPECT_EQ(rj__p("k:", "300", "k:", 'u', &byte, 1), 1);
    // The value is cut to the size of the destination: 300 - 256 = 44, and the call still reports
    // success.
    EXPECT_EQ(byte, 44);
    EXPECT_EQ(rj__p("k:", "zz", "k:", 'u', &word, 4), 0);
    EXPECT_EQ(rj__p("other:", "1", "k:", 'u', &word, 4), 0);
    char *s = nullptr;
    // For 's' the parser allocates the string and the caller frees it; for 't' it splits the value
    // into a list in which a quoted part counts as one word.
    EXPECT_EQ(rj__p("k:", "v", "k:", 's', &s, 0), 1);
    EXPECT_STREQ(s, "v");
    mm__free("DVrj/parser string", s);
    tx_text_list *list = nullptr;
    EXPECT_EQ(rj__p("k:", "a \"b c\"", "k:", 't', &list, 0), 1);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 2);
    tx__free_text_list(&list);
}

} // namespace
