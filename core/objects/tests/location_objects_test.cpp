/*
 * Exercises location objects from creation through their written form, packed form and selection.
 * The Locations fixture builds on the shared TypedObjects fixture, starts the location type in
 * SetUp, and gives the tests a create helper whose callback fills in the object. The round trip
 * compares the written lines, flushes the cache and loads it again, so the checks run on what was
 * stored. Packing checks bytes at fixed offsets, unpacks them and then tries damaged forms.
 * Reading, unpacking and selection run as tables that pair an input with the error or result
 * expected.
 */
#include "core/objects/location_objects.h"
#include "core/objects/tests/support/typed_objects.h"
#include "core/util/utilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace
{

const char kLibrary[] = "0a0b0c0d-aaaa-bbbb-cccc-ddddeeeeffff";

// A list without entries may be a null pointer, which counts as 0 here, so a test can compare
// sizes without a null check of its own.
int entries(const tx_text_list *l)
{
    return l != nullptr ? l->count : 0;
}

class Locations : public kd_test::TypedObjects
{
  protected:
    void SetUp() override
    {
        // GoogleTest calls just the most derived SetUp, so the base fixture has to be set up
        // explicitly before the location type is started on it.
        TypedObjects::SetUp();
        type_dir = "location";
        type = QOB_TYPE_LOCATION;
        start_types({{qlo__init, QLO_VERSION, qlo__local_setup, qlo__local_teardown, qlo__term}});
    }
    static qlo_location *loc(qob_object *o) { return reinterpret_cast<qlo_location *>(o); }

    static qlo_location *create(const std::string &name,
                                const std::function<void(qlo_location *)> &fill = nullptr,
                                int *err = nullptr)
    {
        return create_object<qlo_location>(QOB_TYPE_LOCATION, name, fill, err);
    }

    // Takes the address of the list pointer so that adding can change the pointer itself.
    // ASSERT_TRUE needs a function returning void, and a failure leaves this helper alone: the
    // calling test carries on with a shorter list.
    static void add(tx_text_list **list, std::initializer_list<const char *> texts)
    {
        int err = 0;
        for (const char *t : texts)
            ASSERT_TRUE(tx__add_to_text_list(list, t, 0, &err));
    }
};

TEST_F(Locations, Names)
{
    // An empty name asks for a generated one. The second call finds New-Location taken by the
    // first and gets the suffix -1, so the order of these two lines matters.
    EXPECT_STREQ(create("")->header.name, "New-Location");
    EXPECT_STREQ(create("")->header.name, "New-Location-1");
    // "all" is refused in any mix of case but only as the whole name, since "allx" passes. A
    // leading dash and a space are refused too. The last two rows sit on either side of the length
    // limit: QOB_NAME_MAX characters pass, one more gives an error of its own.
    struct Case {
        std::string name;
        int err;
    } cases[] = {{"ALL", QLO_ERR_INVALID_NAME},
                 {"all", QLO_ERR_INVALID_NAME},
                 {"aLl", QLO_ERR_INVALID_NAME},
                 {"allx", 0},
                 {"-vault", QLO_ERR_INVALID_NAME},
                 {"off site", QLO_ERR_INVALID_NAME},
                 {std::string(QOB_NAME_MAX + 1, 'v'), QOB_ERR_NAME_TOO_LONG},
                 {std::string(QOB_NAME_MAX, 'v'), 0}};
    for (const Case &c : cases) {
        // Reset for each case, so that an accepted name is seen as 0 and not as the error left by
        // the row before.
        int err = 0;
        create(c.name, nullptr, &err);
        EXPECT_EQ(err, c.err) << c.name;
    }
}

TEST_F(Locations, FileRoundTrip)
{
    qlo_location *made = create("vault", [](qlo_location *l) {
        l->notification = 0x5;
        l->flags = 0xA0;
        l->recall_count = 3;
        l->recall_unit = CVU_UNIT_DAY;
        add(&l->comments, {"off site", "second"});
        add(&l->recipients, {"ops@example.org", "night shift"});
        std::strcpy(l->customer_id, "ACME 7");
        int err = 0;
        uu__from_string(&l->device, kLibrary, &err);
    });
    ASSERT_NE(made, nullptr);
    // The order of the lines is part of the check. A text containing a space is written in quotes
    // and one without is written bare, which is why each list above holds one of both kinds. The
    // count 3 with the day unit becomes "3 days".
    EXPECT_EQ(body_lines("vault"), (std::vector<std::string>{
                                       "notification:   0x5",
                                       "recalltime:     3 days",
                                       "flags:          0xA0",
                                       "comment:        \"off site\"",
                                       "comment:        second",
                                       "recipient:      ops@example.org",
                                       "recipient:      \"night shift\"",
                                       "customer id:    \"ACME 7\"",
                                       std::string("device:         ") + kLibrary,
                                   }));
    // Flushing before loading makes the values below come from the stored file instead of the
    // object filled in above. The pointer made is not used after this point.
    qob__local_flush(QOB_TYPE_LOCATION);
    int err = 0;
    ASSERT_TRUE(qob__local_load_cache(QOB_TYPE_LOCATION, &err)) << err;
    qlo_location *l = loc(cached("vault"));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->notification, 0x5);
    EXPECT_EQ(l->flags, 0xA0);
    EXPECT_EQ(l->recall_count, 3u);
    EXPECT_EQ(l->recall_unit, uint32_t(CVU_UNIT_DAY));
    ASSERT_EQ(entries(l->comments), 2);
    EXPECT_STREQ(l->comments->entries[0], "off site");
    ASSERT_EQ(entries(l->recipients), 2);
    EXPECT_STREQ(l->recipients->entries[1], "night shift");
    EXPECT_STREQ(l->customer_id, "ACME 7");
    EXPECT_EQ(uuid_text(l->device), kLibrary);

    // A fresh location: no customer id line, the nil device.
    create("plain");
    // Empty lists leave no lines at all, while the recall time is still written, as "disabled".
    EXPECT_EQ(body_lines("plain"),
              (std::vector<std::string>{"notification:   0x0", "recalltime:     disabled",
                                        "flags:          0x0",
                                        "device:         00000000-0000-0000-0000-000000000000"}));
}

TEST_F(Locations, ReadLines)
{
    // A customer id of 31 characters is kept, but one of 32 is dropped whole, not cut, and without
    // an error. Recipients must be unique even when the equal ones are not neighbours; comments
    // may repeat. Unknown units and unknown keywords do not fail the read, and the unknown line is
    // held in header.kept. Rows that expect an error have no object to check, hence the null
    // callback.
    const std::vector<kd_test::ReadCase<qlo_location>> cases = {
        {"customer id:    " + std::string(32, 'c') + "\n", 0,
         [](const qlo_location *l) { EXPECT_STREQ(l->customer_id, ""); }},
        {"customer id:    " + std::string(31, 'c') + "\n", 0,
         [](const qlo_location *l) { EXPECT_EQ(std::strlen(l->customer_id), 31u); }},
        {"recipient:      a\nrecipient:      b\nrecipient:      a\n", TX_ERR_DUPLICATE, nullptr},
        {"comment:        a\ncomment:        a\n", 0,
         [](const qlo_location *l) { EXPECT_EQ(entries(l->comments), 2); }},
        {"notification:   12\nflags:          0Xff\n", 0,
         [](const qlo_location *l) {
             // The number needs its 0x prefix: "12" without it reads as 0, while the capital X in
             // "0Xff" is accepted.
             EXPECT_EQ(l->notification, 0);
             EXPECT_EQ(l->flags, 0xFF);
         }},
        {"recalltime:     2 fortnights\n", 0,
         [](const qlo_location *l) { EXPECT_EQ(l->recall_unit, 0u); }},
        {"device:         not-a-uuid\n", UU_ERR_INVALID_STRING, nullptr},
        {"colour:         blue\n", 0,
         [](const qlo_location *l) { EXPECT_NE(l->header.kept, nullptr); }},
    };
    expect_reads(cases, "l", 0);
}

TEST_F(Locations, Packing)
{
    qlo_location *l = create("vault", [](qlo_location *r) {
        r->notification = 1;
        r->flags = 2;
        r->recall_count = 70000;
        r->recall_unit = CVU_UNIT_WEEK;
        add(&r->comments, {"c1", "c2"});
        add(&r->recipients, {"r1"});
        std::strcpy(r->customer_id, "cust");
        int err = 0;
        uu__from_string(&r->device, kLibrary, &err);
    });
    std::vector<unsigned char> f = fields_of(&l->header);
    // Beyond the fixed part each text takes its characters and a NUL, so "c1", "c2" and "r1" add 3
    // bytes apiece.
    ASSERT_EQ(f.size(), size_t(QLO_PACKED_FIXED + 3 + 3 + 3));
    EXPECT_EQ(f[0], 1);
    // Bytes 3 and 4 count the comments and the recipients. The reader depends on them to split the
    // texts, which follow one another with no other mark between the two lists.
    EXPECT_EQ(f[3], 2);
    EXPECT_EQ(f[4], 1);
    EXPECT_EQ(f[5], CVU_UNIT_WEEK);
    EXPECT_STREQ(reinterpret_cast<const char *>(&f[8]), "cust");
    EXPECT_EQ(f[41], 0x01); // 70000 = 0x00011170, big-endian
    // The explicit length of 9 keeps the embedded NULs in the comparison; without it both strings
    // would end after "c1".
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&f[80]), 9),
              std::string("c1\0c2\0r1\0", 9));

    qob_object *back = nullptr;
    ASSERT_EQ(unpack_fields(f, &back), 0);
    qlo_location *b = loc(back);
    EXPECT_EQ(b->recall_count, 70000u);
    EXPECT_EQ(b->recall_unit, uint32_t(CVU_UNIT_WEEK));
    EXPECT_STREQ(b->customer_id, "cust");
    EXPECT_EQ(uuid_text(b->device), kLibrary);
    EXPECT_TRUE(tx__equiv_text_list(b->comments, l->comments));
    EXPECT_TRUE(tx__equiv_text_list(b->recipients, l->recipients));
    qob__free(back);

    // Raising byte 4 promises two recipients where one text is left. The texts start at offset 80,
    // so 79 bytes end just short of them. The last row turns c1, c2, r1 into one comment and two
    // recipients: with counts 1 and 2 and "c2" overwritten by "r1", the length still fits and the
    // duplicate alone is at fault.
    const std::vector<kd_test::UnpackCase> cases = {
        {"one byte more", [](auto &v) { v.push_back(0); }, QOB_ERR_TOO_MANY_BYTES},
        {"a count raised", [](auto &v) { v[4]++; }, QOB_ERR_TOO_FEW_BYTES},
        {"last text without its NUL", [](auto &v) { v.pop_back(); }, QOB_ERR_TOO_FEW_BYTES},
        {"cut into the fixed part", [](auto &v) { v.resize(79); }, QOB_ERR_TOO_FEW_BYTES},
        {"version 2", [](auto &v) { v[0] = 2; }, QOB_ERR_BAD_VERSION},
        {"a recipient twice", [](auto &v) { v[3] = 1, v[4] = 2, v[83] = 'r', v[84] = '1'; },
         TX_ERR_DUPLICATE},
    };
    expect_unpacks(f, cases);

    // A list a count byte cannot carry is not packed.
    for (int i = 0; i < 253; i++) {
        int err = 0;
        ASSERT_TRUE(tx__add_to_text_list(&l->comments, ("x" + std::to_string(i)).c_str(), 0, &err));
    }
    // The 2 comments from before and the 253 new ones make 255, the largest value a byte holds, so
    // this still packs. One more makes 256 and has to fail.
    std::vector<unsigned char> full = fields_of(&l->header);
    ASSERT_GT(full.size(), 3u);
    EXPECT_EQ(full[3], 255);
    int err = 0;
    ASSERT_TRUE(tx__add_to_text_list(&l->comments, "one too many", 0, &err));
    fields_of(&l->header, &err);
    EXPECT_EQ(err, QOB_ERR_BUFFER_TOO_SMALL);
}

TEST_F(Locations, Selection)
{
    create("vault");
    create("library", [](qlo_location *l) {
        int err = 0;
        uu__from_string(&l->device, kLibrary, &err);
    });
    // The device decides the type: vault has none set and counts as active, library has one and
    // counts as storage. Keywords and values ignore case. An overlong word in front is passed
    // over, yet the short unknown keyword "kind" is an error. "type" without a value restricts
    // nothing.
    const std::vector<kd_test::SelectionCase> cases = {
        {"", {"library", "vault"}, 0},
        {"type Active", {"vault"}, 0},
        {"TYPE storage", {"library"}, 0},
        {"averyveryverylongkeywordofthirtytwo type storage", {"library"}, 0},
        {"type", {"library", "vault"}, 0},
        {"type foo", {}, QLO_ERR_BAD_SELECTION},
        {"kind active", {}, QLO_ERR_BAD_SELECTION},
    };
    expect_selections(cases);
}

} // namespace
