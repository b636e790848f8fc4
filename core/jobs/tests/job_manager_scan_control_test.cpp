// The scan-control job data: text lines, wire form and its faults, compare.
#include "core/jobs/job_manager.h"
#include "core/jobs/tests/support/job_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace
{

// Puts n at both ends of the identifier, so two different small numbers differ in time_low as well
// as in the later bytes. With n = 0 every byte stays zero, which the tests use as the first half
// of a vaulting location.
uu_uuid uuid_of(int n)
{
    uu_uuid u{};
    u.time_low = (uint32_t)n;
    u.bytes[7] = (uint8_t)n;
    return u;
}

class ScanControlData : public kd_test::Jobs
{
  protected:
    // Records the fixture has to free. A record handed to another owner must be taken out again,
    // or it would be freed twice.
    std::vector<void *> data;

    void TearDown() override
    {
        // The call takes the address of the loop's own copy, so the vector keeps its old pointers;
        // nothing reads them afterwards.
        for (void *d : data)
            rj__free_sc_jobdata(&d);
        Jobs::TearDown();
    }

    // Builds a record whose lists keep the given order. For vaulting the locations go in as pairs,
    // so {0, 7, 3, 8} stands for two places. An empty argument adds nothing, and the list pointer
    // stays as the constructor left it.
    rj_sc_data *make_sc(int scantype, std::vector<int> locations, std::vector<int> families)
    {
        rj_sc_data *d = nullptr;
        int err = 0;
        EXPECT_TRUE(rj__new_sc_jobdata(&d, &err));
        data.push_back(d);
        d->scantype = scantype;
        for (int n : locations) {
            uu_uuid u = uuid_of(n);
            uu__add_to_uuid_list(&d->locations, &u, 0, &err);
        }
        for (int n : families) {
            uu_uuid u = uuid_of(n);
            uu__add_to_uuid_list(&d->families, &u, 0, &err);
        }
        return d;
    }

    std::vector<unsigned char> encode(rj_sc_data *d)
    {
        int err = 0;
        // The length is asked for first because the encoder writes into a buffer of the caller's.
        // The cursor must then stand exactly at the end, which ties the computed length to the
        // bytes really written.
        int n = rj__sc_len(d, -1, &err);
        std::vector<unsigned char> out(n);
        unsigned char *c = out.data();
        EXPECT_TRUE(rj__hton_sc(n, d, &c, 1, &err));
        EXPECT_EQ(c, out.data() + n);
        return out;
    }

    // Decodes from an exact-size copy, so the sanitizer sees any overread.
    rj_sc_data *decode(const std::vector<unsigned char> &w, int *err)
    {
        std::vector<unsigned char> exact(w);
        const unsigned char *c = exact.data();
        int remaining = (int)exact.size();
        void *d = nullptr;
        // A refused message must leave the cursor where it was and hand out no record, so the
        // caller has nothing to free. On success all bytes must be used up, and the record joins
        // the list for cleanup.
        if (!rj__ntoh_sc(&c, &remaining, &d, err)) {
            EXPECT_EQ(c, exact.data());
            EXPECT_EQ(d, nullptr);
            return nullptr;
        }
        EXPECT_EQ(remaining, 0);
        data.push_back(d);
        return static_cast<rj_sc_data *>(d);
    }

    std::string text(void *d)
    {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        int err = 0;
        EXPECT_TRUE(rj__write_sc_jobdata(d, f, &err));
        // The stream has to be closed before buf and size are read, since open_memstream brings
        // them up to date on a flush or close. The buffer then belongs to the caller and is
        // released with free.
        fclose(f);
        std::string out(buf, size);
        free(buf);
        return out;
    }

    rj_sc_data *read_lines(const std::vector<std::string> &lines)
    {
        // Both pointers start null and go into every call, so the lines build up a single record.
        // Each line must be accepted, even one whose value cannot be used.
        void *back = nullptr, *cxt = nullptr;
        int err = 0;
        for (const std::string &l : lines)
            EXPECT_TRUE(rj__read_sc_jobdata(&back, &cxt, l.c_str(), &err)) << l;
        data.push_back(back);
        return static_cast<rj_sc_data *>(back);
    }

    // The text must end in a newline. Without one, find gives npos for the last piece, and npos +
    // 1 wraps to 0, which would start the loop over.
    static std::vector<std::string> split(const std::string &t)
    {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < t.size()) {
            size_t nl = t.find('\n', at);
            out.push_back(t.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }
};

TEST_F(ScanControlData, TextLinesRoundTripAndOlderForms)
{
    for (rj_sc_data *d : {make_sc(RJ_SC_VAULTING, {0, 7, 3, 8}, {5, 6}),
                          make_sc(RJ_SC_DUPLICATION, {7, 8}, {})}) {
        d->sked_date = 1700000000;
        d->sked_lt = 1700003600;
        const std::string t = text(d);
        // Vaulting, scan type 1, writes its places without location_uuid lines, and duplication
        // writes none with cap_uuid, so each type is checked for the other's name.
        EXPECT_EQ(t.find(d->scantype == 1 ? "location_uuid:" : "cap_uuid:"), std::string::npos)
            << t;
        rj_sc_data *back = read_lines(split(t));
        EXPECT_EQ(text(back), t);
        EXPECT_EQ(rj__sc_cmp(d, back), RJ_CMP_SAME);
    }

    char l[UU_STRING_SIZE];
    uu_uuid loc = uuid_of(9);
    uu__to_string(&loc, l);
    // In this older form a vaulting location comes as a single identifier. The reader puts a nil
    // one in front of it to complete the pair, so one line gives a count of 2. The unreadable
    // family and the empty location are accepted but add nothing.
    rj_sc_data *old = read_lines({"    scantype:      1", std::string("    location_uuid:  ") + l,
                                  "    mf_uuid:   not-a-uuid", "    location_uuid:"});
    ASSERT_NE(old->locations, nullptr);
    ASSERT_EQ(old->locations->count, 2);
    EXPECT_EQ(uu__compare(&old->locations->uuids[0], &uu__nil), 0);
    EXPECT_EQ(uu__compare(&old->locations->uuids[1], &loc), 0);
    EXPECT_EQ(old->families, nullptr);

    // The scan type keeps its low eight bits: 258 is 256 + 2, so 2 remains.
    rj_sc_data *wrapped = read_lines({"    scantype:      258"});
    EXPECT_EQ(wrapped->scantype, 2);
}

TEST_F(ScanControlData, WireFormAndItsFaults)
{
    rj_sc_data *v = make_sc(RJ_SC_VAULTING, {0, 7}, {5, 6});
    // A date before 1970 shows that the sign survives the wire.
    v->sked_date = -86400;
    std::vector<unsigned char> w = encode(v);
    // The head takes 28 bytes and each identifier 16, so two families and two locations give 28 +
    // 4 * 16 = 92. Byte 7 is the low byte of the total, 21 holds the number of locations and 23
    // the number of families.
    ASSERT_EQ(w.size(), 92u);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(w[7], 92);
    EXPECT_EQ(w[21], 2);
    EXPECT_EQ(w[23], 2);
    EXPECT_EQ(w[28 + 3], 5); // families first
    EXPECT_EQ(w[28 + 16 + 3], 6);
    // The two families take 32 bytes and the nil half of the location another 16, so its second
    // half starts 48 bytes after the head. time_low travels high byte first, which puts a small
    // number in the fourth byte.
    EXPECT_EQ(w[28 + 48 + 3], 7);
    int err = 0;
    rj_sc_data *back = decode(w, &err);
    ASSERT_NE(back, nullptr) << std::hex << err;
    EXPECT_EQ(back->sked_date, -86400);
    EXPECT_EQ(encode(back), w);
    // An unknown version fails with a different code in each call: the length function reports a
    // length error, the encoder a version error.
    EXPECT_EQ(rj__sc_len(v, 2, &err), 0);
    EXPECT_EQ(err, RJ_ERR_TYPE_LENGTH);
    unsigned char *c = w.data();
    EXPECT_FALSE(rj__hton_sc(92, v, &c, 2, &err));
    EXPECT_EQ(err, RJ_ERR_BAD_VERSION);

    std::vector<std::vector<unsigned char>> faults;
    faults.push_back({w.begin(), w.begin() + 27});
    faults.push_back({w.begin(), w.end() - 1});
    std::vector<unsigned char> f = w;
    f[23] = 3; // a family more than there are bytes
    faults.push_back(f);
    f = w;
    f[23] = 1; // bytes left over
    faults.push_back(f);
    f = w;
    f[7] = 27; // total below the head
    faults.push_back(f);
    f = w;
    // Count, total and size are all lowered together here, from 92 to 76, so the message agrees
    // with itself. What is left to refuse is the odd number of identifiers for a vaulting job.
    f[21] = 1; // a vaulting location without its port
    f[7] -= 16;
    faults.push_back({f.begin(), f.end() - 16});
    for (size_t i = 0; i < faults.size(); i++) {
        err = 0;
        EXPECT_EQ(decode(faults[i], &err), nullptr) << i;
        EXPECT_EQ(err, RJ_ERR_SC_SKEWED) << i;
    }
    f = w;
    f[0] = 2;
    EXPECT_EQ(decode(f, &err), nullptr);
    EXPECT_EQ(err, RJ_ERR_BAD_VERSION);

    // The fixed seed keeps the damaged messages the same from run to run, so a failure can be
    // repeated.
    std::mt19937 rng(50125);
    for (int round = 0; round < 3000; round++) {
        std::vector<unsigned char> m = w;
        // The lowest bit of the mask is always set, so this step changes the chosen byte in every
        // round.
        m[rng() % m.size()] ^= (unsigned char)(rng() | 1);
        if (round % 3 == 0) m.resize(rng() % m.size());
        if (round % 5 == 0) m[rng() % 4 + 20] = (unsigned char)rng();
        std::vector<unsigned char> exact(m);
        const unsigned char *cur = exact.data();
        int remaining = (int)exact.size();
        void *d = nullptr;
        err = 0;
        if (rj__ntoh_sc(&cur, &remaining, &d, &err)) {
            // Whatever decodes writes its lines and reads them back.
            rj_sc_data *again = read_lines(split(text(d)));
            (void)again;
            // This record came straight from the decoder and is not in the fixture's list, so it
            // is freed here; the one read back from text is in the list already.
            rj__free_sc_jobdata(&d);
        } else {
            EXPECT_TRUE(err == RJ_ERR_SC_SKEWED || err == RJ_ERR_BAD_VERSION) << std::hex << err;
        }
    }
    // Mutated lines read or are skipped, never more.
    const std::vector<std::string> lines = split(text(v));
    for (int round = 0; round < 1000; round++) {
        std::vector<std::string> m = lines;
        std::string &l = m[rng() % m.size()];
        // The new character lies between 32 and 126, so no newline or terminator gets into a line.
        // The check for an empty line keeps the remainder from dividing by zero.
        if (!l.empty()) l[rng() % l.size()] = (char)(rng() % 95 + 32);
        if (round % 4 == 0) l.resize(rng() % (l.size() + 1));
        read_lines(m);
    }
}

TEST_F(ScanControlData, CompareBySetsOfPlaces)
{
    struct Case {
        int type1;
        std::vector<int> loc1, fam1;
        int type2;
        std::vector<int> loc2, fam2;
        int want;
    };
    // Order within a list does not matter, but type, number of places and families do. A job with
    // a family and one without are unrelated, just like two jobs with different families.
    const Case cases[] = {
        {2, {1, 2}, {}, 2, {2, 1}, {}, RJ_CMP_SAME},
        {2, {1, 2}, {}, 2, {1}, {}, RJ_CMP_UNRELATED},
        {2, {1}, {}, 2, {2}, {}, RJ_CMP_UNRELATED},
        {1, {0, 1}, {5}, 2, {0, 1}, {5}, RJ_CMP_UNRELATED},
        {1, {0, 1}, {5, 6}, 1, {0, 1}, {6, 5}, RJ_CMP_SAME},
        {1, {0, 1}, {5}, 1, {0, 1}, {}, RJ_CMP_UNRELATED},
        {1, {0, 1}, {5}, 1, {0, 1}, {6}, RJ_CMP_UNRELATED},
        {2, {}, {}, 2, {}, {}, RJ_CMP_SAME},
    };
    for (const Case &c : cases) {
        rj_sc_data *a = make_sc(c.type1, c.loc1, c.fam1);
        rj_sc_data *b = make_sc(c.type2, c.loc2, c.fam2);
        b->sked_lt = 3600; // times never matter
        EXPECT_EQ(rj__sc_cmp(a, b), c.want) << &c - cases;
    }
    // Two missing records count as the same, while a missing one does not match a record with
    // empty lists.
    EXPECT_EQ(rj__sc_cmp(nullptr, nullptr), RJ_CMP_SAME);
    EXPECT_EQ(rj__sc_cmp(make_sc(2, {}, {}), nullptr), RJ_CMP_UNRELATED);
}

TEST_F(ScanControlData, JobTravelsWithItsData)
{
    rj_job *j = make(RJ_TYPE_SCAN_CONTROL, "12");
    rj_sc_data *d = make_sc(RJ_SC_VAULTING, {0, 7}, {5});
    // The job takes over the record, so it leaves the fixture's list first; otherwise both would
    // free it.
    data.pop_back();
    j->type_data = d;
    int err = 0;
    unsigned char *w = nullptr;
    int n = 0;
    ASSERT_TRUE(rj__hton_job(j, &w, &n, -1, -1, &err)) << std::hex << err;
    rj_job *back = nullptr;
    EXPECT_TRUE(rj__ntoh_job(w, n, &back, &err)) << std::hex << err;
    mm__free("DVrj/job msg data", w);
    ASSERT_NE(back, nullptr);
    // The decoded job goes to the fixture for cleanup even though it was not made by it.
    jobs.push_back(back);
    EXPECT_EQ(rj__sc_cmp(back->type_data, d), RJ_CMP_SAME);
}

} // namespace
