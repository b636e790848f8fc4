/*
 * Checks how restart contexts are stored, found, removed and sent. Each context lives in a
 * directory named by its uuid, as a text file called description, and also has a fixed-size wire
 * form. The fixture starts the rre module and the terminal capture for each test, and most tests
 * begin from one filled sample record, which they store or alter. The local calls are checked
 * against the text on disk, the wire form against fixed byte offsets, and the last test feeds
 * random damage to both readers.
 */
#include "core/jobs/restart_manager.h"
#include "core/config/tests/installation_fixture.h"
#include "core/util/utilities.h"
#include "core/testsupport/terminal_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

namespace
{

class Restart : public kd_test::Installation
{
  protected:
    void SetUp() override
    {
        Installation::SetUp();
        ASSERT_EQ(rre__init(), RRE_VERSION);
        // The capture starts after the module and is stopped before it, so teardown undoes the
        // steps in reverse order.
        kd_test::start_terminal_capture();
    }
    void TearDown() override
    {
        kd_test::stop_terminal_capture();
        rre__term();
        Installation::TearDown();
    }

    // This repeats the path layout that the module uses, so the two must change together.
    std::string dir_of(const uu_uuid &u) const
    {
        char t[UU_STRING_SIZE];
        uu__to_string(&u, t);
        return admin + "/state/restart/" + t;
    }

    static rre_context sample()
    {
        // The uuid stays nil, which makes the first store assign one. The two handles differ in
        // length and content so that a mix-up shows, and bytes_moved needs more than 32 bits.
        rre_context c{};
        int err = 0;
        uu__from_string(&c.client, "22222222-2222-2222-2222-222222222222", &err);
        uu__from_string(&c.drive, "33333333-3333-3333-3333-333333333333", &err);
        c.type = RRE_TYPE_BACKUP;
        c.current_handle[0] = 0x0A;
        c.current_handle[1] = 0x0B;
        c.current_length = 2;
        c.current_created = 1700000000;
        std::memcpy(c.pending_handle, "\x01\x02\x03", 3);
        c.pending_length = 3;
        c.pending_created = 1700000500;
        std::strcpy(c.job_id, "admin/7");
        c.restartable = 1;
        c.bytes_moved = 0x123456789ULL;
        c.record_num = 0x10;
        std::strcpy(c.vid, "V1");
        std::strcpy(c.tag, "T0001");
        std::strcpy(c.pos, "file 3");
        c.name_index = 9;
        return c;
    }

    static void expect_equal(const rre_context &a, const rre_context &b)
    {
        // Comparing the encoded forms keeps struct padding out of the result. A field that the
        // encoder does not write would not be compared either.
        unsigned char x[RRE_WIRE_LEN], y[RRE_WIRE_LEN];
        rre__encode_context(&a, x);
        rre__encode_context(&b, y);
        EXPECT_EQ(std::memcmp(x, y, sizeof x), 0);
    }
};

TEST_F(Restart, ContextsAreStoredAsDescriptionFiles)
{
    rre_context c = sample();
    int err = 0;
    ASSERT_TRUE(rre__local_set_context(&c, &err)) << std::hex << err;
    // Storing a record with a nil uuid creates a new one and writes it back into the record, which
    // the later calls use as the key.
    ASSERT_NE(uu__compare(&c.uuid, &uu__nil), 0);
    // Handles, bytes moved and the record number are written in hex without a prefix, so 0x10
    // appears as 10. The create times are decimal.
    EXPECT_EQ(kd_test::read_file(dir_of(c.uuid) + "/description"),
              "client host:            22222222-2222-2222-2222-222222222222\n"
              "restart type:           backup\n"
              "current handle:         0A0B\n"
              "current create time:    1700000000\n"
              "pending handle:         010203\n"
              "pending create time:    1700000500\n"
              "job id:                 admin/7\n"
              "restartable:            yes\n"
              "drive:                  33333333-3333-3333-3333-333333333333\n"
              "bytes moved:            123456789\n"
              "record num:             10\n"
              "vid:                    V1\n"
              "tag:                    T0001\n"
              "pos:                    file 3\n"
              "name index:             9\n");
    rre_context back{};
    // The uuid inside the record is the lookup key and must be set before the call.
    back.uuid = c.uuid;
    ASSERT_TRUE(rre__local_get_context(&back, &err)) << std::hex << err;
    expect_equal(c, back);

    // The same uuid replaces the file; a restore reads back as type 2.
    c.type = RRE_TYPE_RESTORE;
    // A length of zero means no handle, so its line is left out of the file even though the handle
    // bytes are still set.
    c.current_length = 0;
    // The largest 32-bit value must come back without being cut or taken as negative.
    c.bytes_moved = 0xFFFFFFFFu;
    ASSERT_TRUE(rre__local_set_context(&c, &err));
    std::string text = kd_test::read_file(dir_of(c.uuid) + "/description");
    EXPECT_NE(text.find("restart type:           restore\n"), std::string::npos);
    EXPECT_EQ(text.find("current handle:"), std::string::npos);
    EXPECT_NE(text.find("bytes moved:            FFFFFFFF\n"), std::string::npos);
    ASSERT_TRUE(rre__local_get_context(&back, &err));
    EXPECT_EQ(back.type, RRE_TYPE_RESTORE);
    EXPECT_EQ(back.bytes_moved, 0xFFFFFFFFu);

    // Hand-written values: nine hex digits, a long handle, a twice-told tag.
    kd_test::write_file(dir_of(c.uuid) + "/description",
                        "bytes moved:            1ABCDEF01\ncurrent handle:         " +
                            std::string(98, 'A') + "\nvid:" + std::string(40, 'v') + "\n");
    // The read succeeds although two values do not fit. The 98 hex digits make 49 bytes, one more
    // than a handle holds, and the vid has 40 characters; both come back empty, not shortened. The
    // nine-digit byte count is kept in full.
    ASSERT_TRUE(rre__local_get_context(&back, &err));
    EXPECT_EQ(back.bytes_moved, 0x1ABCDEF01ULL);
    EXPECT_EQ(back.current_length, 0);
    EXPECT_STREQ(back.vid, "");
    kd_test::write_file(dir_of(c.uuid) + "/description", "vid: a\nvid: b\n");
    // A repeated tag, unlike a value that is too long, fails the whole read.
    EXPECT_FALSE(rre__local_get_context(&back, &err));
    EXPECT_EQ(err, CVCF_ERR_DUPLICATE_TAGS);
}

TEST_F(Restart, UnsafeContextsAreRefused)
{
    int err = 0;
    rre_context c = sample();
    // A handle holds at most 48 bytes, so 49 is the first length refused.
    c.current_length = 49;
    EXPECT_FALSE(rre__local_set_context(&c, &err));
    EXPECT_EQ(err, RRE_ERR_INVALID);
    c = sample();
    // The description has one field per line, so a newline in the job id would add a vid line of
    // its own.
    std::strcpy(c.job_id, "admin/7\nvid: X");
    EXPECT_FALSE(rre__local_set_context(&c, &err));
    EXPECT_EQ(err, RRE_ERR_INVALID);
    EXPECT_FALSE(rre__set_context(&c, &err)); // refused before anything is sent
    EXPECT_EQ(err, RRE_ERR_INVALID);
}

TEST_F(Restart, MissingAndAbandonedContexts)
{
    int err = 0;
    rre_context c{};
    ASSERT_TRUE(uu__create(&c.uuid, &err));
    EXPECT_FALSE(rre__local_get_context(&c, &err));
    EXPECT_EQ(err, RRE_ERR_NOT_FOUND);
    // The nil uuid names no stored context and gets the same answer as an unknown one.
    EXPECT_FALSE(rre__local_delete_context(&uu__nil, &err));
    EXPECT_EQ(err, RRE_ERR_NOT_FOUND);

    // Directories without a description: one two hours old goes, one ten
    // minutes old stays.
    for (int age : {7200, 600}) {
        SCOPED_TRACE(age);
        ASSERT_TRUE(uu__create(&c.uuid, &err));
        std::string d = dir_of(c.uuid);
        ASSERT_EQ(std::system(("mkdir -p '" + d + "'").c_str()), 0);
        // Both the access and the modification time are set back, which makes the directory look
        // as old as the case needs.
        struct utimbuf t{time(nullptr) - age, time(nullptr) - age};
        ASSERT_EQ(utime(d.c_str(), &t), 0);
        EXPECT_FALSE(rre__local_get_context(&c, &err));
        EXPECT_EQ(err, RRE_ERR_NOT_FOUND);
        // The lookup itself clears out an abandoned directory. The error is the same in both
        // cases, so only the directory's presence shows the difference.
        EXPECT_EQ(kd_test::exists(d), age < RRE_ABANDONED_AGE);
    }

    rre_context s = sample();
    ASSERT_TRUE(rre__local_set_context(&s, &err));
    ASSERT_TRUE(rre__local_delete_context(&s.uuid, &err));
    // Deleting a context removes its directory too, not just the description.
    EXPECT_FALSE(kd_test::exists(dir_of(s.uuid)));
}

TEST_F(Restart, FindMatchesTheFilter)
{
    int err = 0;
    rre_context a = sample(), b = sample();
    b.type = RRE_TYPE_RESTORE;
    std::strcpy(b.job_id, "admin/8");
    b.current_length = 1;
    b.current_handle[0] = 0x77;
    b.pending_created = 42;
    // Without this change b would share a's pending handle, and the handle search below would find
    // both.
    b.pending_handle[0] = 0x55;
    ASSERT_TRUE(rre__local_set_context(&a, &err));
    ASSERT_TRUE(rre__local_set_context(&b, &err));
    // Turns the found uuids into the letters a and b. Both records must be stored first, since
    // storing gives them their uuids. The result is sorted, so no test depends on the order of the
    // list, and a null list counts as no match.
    auto find = [&](const rre_context &filter) {
        uu_list *found = nullptr;
        int e = 0;
        EXPECT_TRUE(rre__local_find_context(&filter, &found, &e)) << std::hex << e;
        std::vector<std::string> out;
        for (int i = 0; found != nullptr && i < found->count; ++i) {
            if (uu__compare(&found->uuids[i], &a.uuid) == 0) out.push_back("a");
            if (uu__compare(&found->uuids[i], &b.uuid) == 0) out.push_back("b");
        }
        uu__free_uuid_list(&found);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Fields left at zero in the filter do not restrict the search.
    EXPECT_EQ(find(rre_context{}), (std::vector<std::string>{"a", "b"}));
    rre_context f{};
    f.type = RRE_TYPE_RESTORE;
    EXPECT_EQ(find(f), std::vector<std::string>{"b"});
    f = rre_context{};
    // A time in the filter is compared with both create times: b's current one is 1700000000, yet
    // 42 finds it.
    f.current_created = 42; // b's pending create time
    EXPECT_EQ(find(f), std::vector<std::string>{"b"});
    f = rre_context{};
    std::strcpy(f.job_id, "admin/7");
    EXPECT_EQ(find(f), std::vector<std::string>{"a"});
    f = rre_context{};
    std::memcpy(f.current_handle, "\x01\x02\x03", 3); // a's pending handle
    f.current_length = 3;
    EXPECT_EQ(find(f), std::vector<std::string>{"a"});
    // The bytes 01 02 are the start of a's pending handle 01 02 03, but handles must agree in
    // length as well, so nothing is found.
    f.current_length = 2; // a's current handle is 0A0B, not 0102
    EXPECT_TRUE(find(f).empty());
}

TEST_F(Restart, TheWireFormPutsEachFieldInItsPlace)
{
    rre_context c = sample();
    unsigned char w[RRE_WIRE_LEN];
    rre__encode_context(&c, w);
    EXPECT_STREQ(reinterpret_cast<const char *>(w + 148), "admin/7");
    uu_uuid drive{};
    // Offset 321 is not aligned for a uuid, so the bytes are copied out before they are converted
    // to host order.
    std::memcpy(&drive, w + 321, sizeof drive);
    uu__from_network(&drive, &drive);
    EXPECT_EQ(uu__compare(&drive, &c.drive), 0);
    const unsigned char bytes[8] = {0, 0, 0, 1, 0x23, 0x45, 0x67, 0x89};
    EXPECT_EQ(std::memcmp(w + 340, bytes, 8), 0);
    // The handle takes 48 bytes from offset 36, so its big-endian length word starts at 84 and the
    // low byte is at 87.
    EXPECT_EQ(w[84 + 3], 2); // current handle length
    c.current_length = 0;
    rre__encode_context(&c, w);
    // The buffer still holds the earlier encoding and c still holds the bytes 0A 0B. The encoder
    // must therefore clear all 52 bytes of handle and length.
    for (int i = 36; i < 88; ++i)
        EXPECT_EQ(w[i], 0) << i;
    rre_context back{};
    rre__decode_context(w, &back);
    expect_equal(c, back);
}

TEST_F(Restart, CheckpointFilesOfAContextAreRemoved)
{
    int err = 0;
    char dir[CVCF_PATH_MAX];
    ASSERT_TRUE(cvcf__ndmp_temp_dir(dir, sizeof dir, &err));
    uu_uuid mine{}, other{};
    uu__create(&mine, &err);
    uu__create(&other, &err);
    char m[UU_STRING_SIZE], o[UU_STRING_SIZE];
    uu__to_string(&mine, m);
    uu__to_string(&other, o);
    // Only a name with both the dvndmpckpt prefix and this context's uuid at its end is removed.
    // The array of expected results below follows the same order.
    const std::string names[] = {std::string("dvndmpckpt.") + m, std::string("dvndmpckpt.x.") + m,
                                 std::string("dvndmpckpt.") + o, std::string("other.") + m};
    for (const std::string &n : names)
        kd_test::write_file(std::string(dir) + "/" + n, "x");
    ASSERT_TRUE(rre__delete_ckpt_files(&mine, &err));
    const bool stays[] = {false, false, true, true};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(kd_test::exists(std::string(dir) + "/" + names[i]), stays[i]) << names[i];
}

// Mutated wire forms and description files read to a record or a code,
// never a crash or an overread.
TEST_F(Restart, MutatedFormsReadSafely)
{
    rre_context c = sample();
    int err = 0;
    ASSERT_TRUE(rre__local_set_context(&c, &err));
    std::string file = dir_of(c.uuid) + "/description";
    const std::string base = kd_test::read_file(file);
    unsigned char base_wire[RRE_WIRE_LEN];
    rre__encode_context(&c, base_wire);
    std::mt19937 rng(131);
    for (int round = 0; round < 300; ++round) {
        unsigned char w[RRE_WIRE_LEN];
        std::memcpy(w, base_wire, sizeof w);
        for (int e = 0; e < 6; ++e)
            w[rng() % sizeof w] = static_cast<unsigned char>(rng());
        rre_context d{};
        rre__decode_context(w, &d);
        unsigned char again[RRE_WIRE_LEN];
        // Encoding the decoded record again makes use of its lengths and texts, so a bad length
        // let through by the decoder would show up here.
        rre__encode_context(&d, again);

        std::string t = base;
        for (int e = 0, n = 1 + static_cast<int>(rng() % 4); e < n; ++e) {
            // The edits overwrite or insert but never remove, so the text cannot become empty and
            // the modulo stays valid. Inserting a copied piece of up to 39 characters can produce
            // repeated tags and overlong values.
            size_t at = rng() % t.size();
            if (rng() % 2) t[at] = static_cast<char>(rng() % 256);
            else t.insert(at, t.substr(at, rng() % 40));
        }
        kd_test::write_file(file, t);
        rre_context back{};
        back.uuid = c.uuid;
        rre__local_get_context(&back, &err);
    }
}

} // namespace
