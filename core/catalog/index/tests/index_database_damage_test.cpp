/* Damaged directory and stat records read from a file: whatever the bytes
 * and the check switches, the calls stay inside the record and fail only
 * with the codes of damaged or missing data. Run under the sanitizers, a
 * read or write outside a record stops the test. */
#include <random>
#include <set>
#include <string>

#include "core/catalog/index/tests/support/dir_test_support.h"

namespace
{

using kd_test::DirTest;

// Even rounds run without the checks and odd ones with them, 200 of each.
constexpr int kRounds = 400;

// The codes a call may give on damaged data. 0 is among them because err is also tested after
// walks that simply reached the end. Codes for wrong arguments, such as QIX_ERR_SHIFT_ARGS, are
// left out, so damage that leads the engine into a bad call of its own fails the test.
const std::set<int> &allowed()
{
    static const std::set<int> codes = {
        0,
        QIX_ERR_CORRUPT_DIR,
        QIX_ERR_CORRUPT_STAT,
        QIX_ERR_SUSPICIOUS_POSITION,
        QIX_ERR_NAME_NOT_FOUND,
        QIX_ERR_DIR_NOT_FOUND,
        QIX_ERR_AMBIGUOUS_NAME,
        QIX_ERR_NO_STAT_DATA,
        QIX_ERR_STAT_MAP_INDEX,
        QIX_ERR_STAT_NOT_FOUND,
        QIX_ERR_LAMAP_INDEX,
        QIX_ERR_NO_LAMAP,
        /* A damaged reference to another record, found by its read. */
        QIX_ERR_BAD_RX,
        QIX_ERR_SELF_RX,
        QIX_ERR_REC_TYPE,
        QIX_ERR_CORRUPT_HEADER,
        QIX_ERR_PREMATURE_EOF,
    };
    return codes;
}

// build() makes the intact records once; each round plant() puts them back, damaged or not, and
// exercise() runs the calls on what was read. Rounds therefore do not add to each other's damage.
class DamageTest : public DirTest
{
  protected:
    /* A superdir with names, positions, stat entries, error texts and a
     * subdirectory, written; its records' data kept. */
    void build()
    {
        int err = 0;
        qix__pos_rec p = {1, 2, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
        for (int i = 0; i < 12; ++i) {
            char name[16];
            snprintf(name, sizeof name, "n%02d", i);
            // The argument takes only the values 0 to 2, so the same stat data comes up again and
            // again under different names.
            qix__stat_data s = kd_test::stat_of(i % 3);
            p.ilx = i;
            // Positions are added for n00, n04 and n08, each with its own ilx.
            if (i % 4 == 0) {
                ASSERT_TRUE(qix__add_pos(&c_, &p, &err));
            }
            ASSERT_TRUE(qix__add_name(&c_, name, i % 5, &s, &err)) << std::hex << err;
            // Each name is in two lamx, i % 5 and three more, so lamx runs from 0 to 7. Only odd
            // names have stat data in the second: n01 has it in 1 and 4, n02 only in 2.
            ASSERT_TRUE(qix__add_name(&c_, name, i % 5 + 3, i % 2 ? &s : nullptr, &err));
            if (i % 3 == 0) {
                ASSERT_TRUE(qix__add_error_text(&c_, i % 5, "no access", &err));
            }
        }
        qix__dir_h *sub = nullptr;
        // n05 is already a file in lamx 0 and 3; now it is a directory in lamx 1 as well, so its
        // namerec holds both.
        ASSERT_TRUE(qix__add_subdir(&c_, "n05", 1, nullptr, &sub, &err));
        ASSERT_TRUE(qix__write_dir(sub, &err));
        qix__free_dir(sub, nullptr);
        qix__dir_rec_term(&c_);
        ASSERT_TRUE(qix__write_dir(top_, &err)) << std::hex << err;
        qix__dir_rec_init(&c_, top_);
        // Taken after the write, so these are the bytes as stored. The length is given because the
        // data contains zeros.
        dir_bytes_.assign(reinterpret_cast<char *>(top_->dir->data),
                          static_cast<size_t>(top_->dir->used_len));
        stat_rx_ = top_->stat->self_rx;
        stat_bytes_.assign(reinterpret_cast<char *>(top_->stat->data),
                           static_cast<size_t>(top_->stat->used_len));
    }

    /* Writes bytes, damaged by rng when damage is set, as the data of
     * record rx. */
    void plant(int type, int rx, std::string bytes, std::mt19937 &rng, bool damage)
    {
        // One to four bytes are changed. bytes is the function's own copy, so the caller's intact
        // data stays as it was.
        int flips = damage ? static_cast<int>(rng() % 4) + 1 : 0;
        for (int i = 0; i < flips; ++i) {
            size_t at = rng() % bytes.size();
            unsigned char v;
            // Zeros look like pads or empty counts, 1 and 2 are counts too short for an entry, and
            // 80 to ff open a packed number of more than one byte. The last case is any value.
            switch (rng() % 4) {
            case 0:
                v = 0;
                break;
            case 1:
                v = static_cast<unsigned char>(1 + rng() % 2);
                break;
            case 2:
                v = static_cast<unsigned char>(0x80 | (rng() & 0x7F));
                break;
            default:
                v = static_cast<unsigned char>(rng());
                break;
            }
            bytes[at] = static_cast<char>(v);
        }
        // One damaged record in five may also be cut short. The remainder is less than the size,
        // so at least one byte stays: of 100 bytes, 1 to 100 are left.
        if (damage && rng() % 5 == 0) bytes.resize(bytes.size() - rng() % bytes.size());
        qix__imrec *rec = nullptr;
        int err = 0;
        ASSERT_TRUE(qix__read_imrec(fh_, type, rx, &rec, &err)) << std::hex << err;
        // The resize may replace the record, so rec->data is read only after it.
        ASSERT_TRUE(qix__resize_imrec(&rec, static_cast<int>(bytes.size()), &err));
        std::memcpy(rec->data, bytes.data(), bytes.size());
        ASSERT_TRUE(qix__write_imrec(rec, &err)) << std::hex << err;
        qix__free_imrec(&rec, nullptr);
    }

    // Names the call and the round, since the same call runs in hundreds of rounds.
    void expect_allowed(int err, const char *call, int round)
    {
        EXPECT_TRUE(allowed().count(err))
            << call << " gave 0x" << std::hex << err << " in round " << std::dec << round;
    }

    /* Every read, step, search and stat call on the directory. */
    void exercise(qix__dir_h *h, int round)
    {
        int err = 0, found = 0;
        qix__dir_rec c;
        qix__dir_rec_init(&c, h);
        while (qix__dir_rec_next(&c, &err)) {
            qix__pos_rec p;
            // Called on entries of every kind, so the getters must cope with a namerec as well as
            // a position.
            qix__dir_rec_pos_get(&c, &p);
            qix__dir_rec_pos_lamx(&c);
            qix__stat(&c);
            qix__error_text(&c);
            qix__aref(&c);
            qix__isdir(&c);
            qix__dir_rec discrete;
            uint32_t count = 0;
            // The shortest entry has 3 bytes: a count, one byte of content and the reverse count.
            // The upper bound is the end the cursor found.
            if (qix__get_packed(c.cur, c.end, &count) != 0 && count >= 3 &&
                count <= static_cast<uint32_t>(c.end - c.cur)) {
                /* An image described on its own must lie whole in memory. */
                qix__dir_rec_load_discrete(&discrete, c.cur);
                qix__dir_rec_pos_get(&discrete, &p);
            }
        }
        expect_allowed(err, "next", round);
        // Walks back from wherever the forward walk stopped, be it the end or a damaged entry.
        while (qix__dir_rec_prev(&c, &err)) {
        }
        expect_allowed(err, "prev", round);

        qix__read_stat(h, &err);
        expect_allowed(err, "read_stat", round);
        // n00 and n03 have error texts, n05 a subdirectory and n11 is the last name. zz was never
        // added and sorts after them all.
        for (const char *name : {"n00", "n03", "n05", "n11", "zz"}) {
            // A search starts from the cursor's place, so each name gets a fresh start whatever
            // the last calls left.
            qix__dir_rec_rewind(&c, &err);
            if (!qix__search_int(&c, name, &found, &err)) {
                expect_allowed(err, "search_int", round);
                continue;
            }
            // Not found is a success with found 0, as when the damage hit the name itself.
            if (!found) continue;
            // build() used lamx 0 to 7; 8 is the first that needs a second bitmap byte.
            for (int lamx = 0; lamx < 9; ++lamx) {
                qix__stat_data sd;
                if (!qix__find_stat_data(&c, lamx, &sd, &err))
                    expect_allowed(err, "find_stat_data", round);
                char text[64];
                if (!qix__read_error_text(&c, nullptr, lamx, text, sizeof text, &err))
                    expect_allowed(err, "read_error_text", round);
            }
            qix__dir_h *sub = nullptr;
            // The call may write the stored spelling back into the name, so it gets a buffer and
            // not the literal.
            char copy[8];
            snprintf(copy, sizeof copy, "%s", name);
            if (!qix__read_subdir(h, copy, 1, &sub, nullptr, nullptr, &err))
                expect_allowed(err, "read_subdir", round);
            qix__free_dir(sub, nullptr);
        }
        qix__dir_rec_rewind(&c, &err);
        qix__stat_data s = kd_test::stat_of(7);
        // n04 exists, so this edits a namerec; n045 is new and goes in between n04 and n05, moving
        // what follows.
        if (!qix__add_name(&c, "n04", 6, &s, &err)) expect_allowed(err, "add_name", round);
        if (!qix__add_name(&c, "n045", 2, &s, &err)) expect_allowed(err, "add_name new", round);
        qix__dir_rec_term(&c);
        if (!qix__check_dir(h, QIX_CHECK_NAMES, nullptr, &err))
            expect_allowed(err, "check_dir", round);
        // The stat record may have been refused above, which leaves no record to check or convert.
        if (h->stat != nullptr) {
            if (!qix__check_stat(h->stat->self_rx, h->stat, nullptr, &err))
                expect_allowed(err, "check_stat", round);
            if (!qix__stat_to_v2(&h->stat, &err)) expect_allowed(err, "stat_to_v2", round);
        }
    }

    // The intact data of both records, set by build() and only read afterwards.
    std::string dir_bytes_, stat_bytes_;
    int stat_rx_ = 0;
};

TEST_F(DamageTest, DamagedRecordsFailOnlyAsDamagedData)
{
    build();
    // The fixed seed and the plain use of rng() with % give the same damage in every run, so a
    // reported round can be repeated.
    std::mt19937 rng(2026);
    int read_failures = 0;
    for (int round = 0; round < kRounds; ++round) {
        /* Half the rounds without checks, so that damage reaches the calls. */
        qix__check_dir_flags = round % 2 ? QIX_CHECK_ON_READ | QIX_CHECK_ON_WRITE : 0;
        qix__check_stat_flags = qix__check_dir_flags;
        // The directory is damaged in two rounds of three. The stat record is damaged in half of
        // the rounds and whenever the directory is not, so no round is without damage.
        bool damage_dir = rng() % 3 != 0, damage_stat = rng() % 2 == 0 || !damage_dir;
        plant(QIX_RT_DIRECTORY, QIX_RX_TOP_DIR, dir_bytes_, rng, damage_dir);
        plant(QIX_RT_STAT, stat_rx_, stat_bytes_, rng, damage_stat);
        qix__dir_h *h = nullptr;
        int err = 0;
        if (!qix__read_dir(fh_, QIX_RX_TOP_DIR, &h, &err)) {
            expect_allowed(err, "read_dir", round);
            ++read_failures;
            continue;
        }
        exercise(h, round);
        qix__free_dir(h, nullptr);
    }
    /* Most damage is found only by the calls themselves. */
    EXPECT_LT(read_failures, kRounds / 2) << read_failures;
}

} // namespace
