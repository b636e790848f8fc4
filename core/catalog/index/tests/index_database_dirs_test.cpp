/* Directory records: the superdir, namerecs and their tables, positions,
 * searching, the local archive map and error texts, in databases made with
 * the engine's calls. */
#include <string>

#include "core/catalog/index/tests/support/dir_test_support.h"

namespace
{

using kd_test::DirTest;
using kd_test::hex;

TEST_F(DirTest, ANewSuperdirIsStampedWhenWrittenAndMissingFromAReadOnlyDatabase)
{
    qix__upd_op = QIX_UPD_IMPORT;
    // Set before the write, which puts the time into the record high byte first, at bytes 12 to 15
    // of the dump below.
    qix__upd_time = 0x12345678;
    int err = 0;
    std::string other = path("other.cur");
    make_db(other);
    qix__fh *ro = open_db(other, QIX_O_READ);
    qix__dir_h *h = nullptr;
    // A new database has no superdir yet. Opened only for reading it cannot be given one, so the
    // call fails and leaves h null.
    EXPECT_FALSE(qix__read_superdir(ro, &h, &err));
    EXPECT_EQ(err, QIX_ERR_DIR_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    qix__close(ro, &err);

    qix__fh *rw = open_db(other, QIX_O_READWRITE);
    // The same call on a writable database succeeds with a new superdir in memory; it reaches the
    // file only through the write.
    ASSERT_TRUE(qix__read_superdir(rw, &h, &err)) << std::hex << err;
    EXPECT_EQ(h->dir->self_rx, QIX_RX_TOP_DIR);
    ASSERT_TRUE(qix__write_dir(h, &err)) << std::hex << err;
    qix__free_dir(h, nullptr);
    qix__imrec *rec = nullptr;
    // Read as a plain record, so the bytes are seen without the directory code in between.
    ASSERT_TRUE(qix__read_imrec(rw, QIX_RT_DIRECTORY, QIX_RX_TOP_DIR, &rec, &err));
    EXPECT_EQ(hex(rec->data, static_cast<size_t>(rec->used_len)),
              "01 01 81 15 00 00 00 00 00 00 00 00 12 34 56 78 00 00 00 00 00 00 00 00");
    qix__free_imrec(&rec, nullptr);
    ASSERT_TRUE(qix__close(rw, &err));

    /* Read again, it is the same record. */
    rw = open_db(other, QIX_O_READ);
    ASSERT_TRUE(qix__read_superdir(rw, &h, &err)) << std::hex << err;
    // The 24 bytes are the header alone; there are no entries.
    EXPECT_EQ(h->dir->used_len, 24);
    qix__free_dir(h, nullptr);
    qix__close(rw, &err);
}

TEST_F(DirTest, NamerecCountsAndTablesHaveTheirExactBytes)
{
    int err = 0;
    qix__stat_data s = kd_test::stat_of(1);
    // The two lengths lie on either side of the one-byte count: with 121 letters the content would
    // need 128, so both counts take two bytes and the entry is 130 long.
    std::string n120(120, 'n'), n121(121, 'm');
    ASSERT_TRUE(qix__add_name(&c_, n120.c_str(), 0, &s, &err)) << std::hex << err;
    ASSERT_TRUE(qix__add_name(&c_, n121.c_str(), 0, &s, &err)) << std::hex << err;
    std::string e120 = find(n120.c_str()), e121 = find(n121.c_str());
    EXPECT_EQ(e120.substr(0, 5), "7f 0a"); /* count 127, flags 0x0A */
    // The dump has two digits a byte and a space between bytes: 127 * 3 - 1.
    EXPECT_EQ(e120.size(), 127u * 3 - 1);
    EXPECT_EQ(e121.substr(0, 8), "80 82 0a");         /* count 130 in 2 bytes */
    // The reverse count is stored with its bytes swapped, so that a reader coming from the end
    // meets 80 first.
    EXPECT_EQ(e121.substr(e121.size() - 5), "82 80"); /* reverse count */
    int bytes = 0;
    // The size computed in advance must agree with the entry really written.
    qix__req_namerec_bytes(QIX_NR_STAT | QIX_NR_AREF, n120.c_str(), 0, 0, &bytes);
    EXPECT_EQ(bytes, 127);

    /* Present in lamx 0 and 9: aref count 2, bitmap 80 40. */
    ASSERT_TRUE(qix__add_name(&c_, "a", 0, nullptr, &err));
    ASSERT_TRUE(qix__add_name(&c_, "a", 9, nullptr, &err));
    // Lamx 9 is the second bit of the second bitmap byte, hence 40 there; lamx 0 is the top bit of
    // the first, 80.
    EXPECT_EQ(find("a"), "08 08 61 00 02 80 40 08");

    /* A file in lamx 0, then a directory in lamx 1. */
    ASSERT_TRUE(qix__add_name(&c_, "d", 0, nullptr, &err));
    qix__dir_h *sub = nullptr;
    ASSERT_TRUE(qix__add_subdir(&c_, "d", 1, nullptr, &sub, &err)) << std::hex << err;
    ASSERT_NE(sub, nullptr);
    // Copied now because the handle is freed before the entry is compared.
    int sub_rx = sub->dir->self_rx;
    EXPECT_GE(sub_rx, QIX_RX_FIRST_FREE);
    EXPECT_EQ(kd::qix::get_be32(sub->dir->data + QIX_DIR_PARENT_RX), uint32_t{QIX_RX_TOP_DIR});
    qix__free_dir(sub, nullptr);
    // The temporary string lives to the end of the full expression, so its data may be passed to
    // hex() here.
    std::string rx = hex(reinterpret_cast<const unsigned char *>(kd_test::be32(sub_rx).data()), 4);
    // Count 12, flags, the name, the subdirectory's rx, then one bitmap length for both tables:
    // aref c0 for lamx 0 and 1, isdir 40 for lamx 1 alone.
    EXPECT_EQ(find("d"), "0c 19 64 00 " + rx + " 01 c0 40 0c");
}

TEST_F(DirTest, PositionsStayBeforeTheirNameAndOnePerLamxAndIlx)
{
    int err = 0;
    // The fields are ilx 3, lamx 0 and six bytes.
    qix__pos_rec p = {3, 0, 6, {1, 2, 3, 4, 5, 6}};
    ASSERT_TRUE(qix__add_pos(&c_, &p, &err)) << std::hex << err;
    // Same ilx but another lamx, so this is a second position and not a replacement.
    p.lamx = 1;
    ASSERT_TRUE(qix__add_pos(&c_, &p, &err));
    ASSERT_TRUE(qix__add_name(&c_, "c", 0, nullptr, &err));
    EXPECT_EQ(walk(), "@0/3 @1/3 c");

    qix__dir_rec_rewind(&c_, &err);
    ASSERT_TRUE(qix__add_name(&c_, "b", 0, nullptr, &err));
    // b goes in before c's positions, not between them and c; otherwise they would become b's.
    EXPECT_EQ(walk(), "b @0/3 @1/3 c");

    /* From b's namerec: the walk passes c's positions and replaces (1, 3). */
    p.bytes[0] = 9;
    ASSERT_TRUE(qix__add_pos(&c_, &p, &err));
    EXPECT_EQ(walk(), "b @0/3 @1/3 c");
    // A second cursor on the same directory leaves c_ where it is. Its three steps pass b and (0,
    // 3) and stop at (1, 3).
    qix__dir_rec w;
    qix__dir_rec_init(&w, top_);
    qix__dir_rec_next(&w, &err);
    qix__dir_rec_next(&w, &err);
    qix__dir_rec_next(&w, &err);
    qix__pos_rec got;
    ASSERT_TRUE(qix__dir_rec_pos_get(&w, &got));
    EXPECT_EQ(got.lamx, 1);
    // The byte was 1 before, so the old position was overwritten; the walk above shows that no
    // third one was added.
    EXPECT_EQ(got.bytes[0], 9);
    qix__dir_rec_term(&w);
}

TEST_F(DirTest, NamesAddedInOrderAreFoundFromTheCursorsPlace)
{
    int err = 0;
    ASSERT_TRUE(qix__add_name(&c_, "a000", 0, nullptr, &err));
    // The counters are global and keep running, so only differences are compared.
    int given = qix__se_given, from_bod = qix__se_from_bod, calls = qix__se_calls;
    for (int i = 1; i < 20; ++i) {
        char name[8];
        snprintf(name, sizeof name, "a%03d", i);
        ASSERT_TRUE(qix__add_name(&c_, name, 0, nullptr, &err));
    }
    // Each of the 19 names makes one search, which goes on from the entry added before it. None
    // starts at the beginning, so adding names in order does not walk the directory anew each
    // time.
    EXPECT_EQ(qix__se_calls - calls, 19);
    EXPECT_EQ(qix__se_given - given, 19);
    EXPECT_EQ(qix__se_from_bod - from_bod, 0);

    /* A name that sorts earlier restarts from the beginning. */
    int earlier = qix__se_earlier;
    // "0" sorts before "a019", where the cursor stands, and a search can only go forward from
    // there.
    ASSERT_TRUE(qix__add_name(&c_, "0", 0, nullptr, &err));
    EXPECT_EQ(qix__se_earlier - earlier, 1);
    EXPECT_EQ(qix__se_from_bod - from_bod, 1);
}

TEST_F(DirTest, CaseInsensitiveSearchFollowsTheNameType)
{
    int err = 0;
    ASSERT_TRUE(qix__add_name(&c_, "Abc", 0, nullptr, &err));
    ASSERT_TRUE(qix__add_name(&c_, "aBc", 0, nullptr, &err));
    qix__dir_h *sub = nullptr;
    ASSERT_TRUE(qix__add_subdir(&c_, "Docs", 0, nullptr, &sub, &err));
    int sub_rx = sub->dir->self_rx;
    // Written so that the later read by name finds the record in the file.
    ASSERT_TRUE(qix__write_dir(sub, &err)) << std::hex << err;
    qix__free_dir(sub, nullptr);

    tx_text_list *names = nullptr;
    // The database still has case-sensitive names, so the search finds nothing and makes no list.
    EXPECT_FALSE(qix__search_insens(&c_, "ABC", &names, &err));
    EXPECT_EQ(err, QIX_ERR_NAME_NOT_FOUND);
    EXPECT_EQ(names, nullptr);

    // The name type is taken from the open file's header, so changing the byte takes effect at
    // once.
    kd::qix::set_hdr_byte(fh_, QIX_HDR_NAMETYPE, QIX_NAMETYPE_INSENSITIVE);
    EXPECT_FALSE(qix__search_insens(&c_, "ABC", &names, &err));
    // Two names match and neither is preferred. The list gives both in directory order, the cursor
    // is left on no entry, and the caller frees the list.
    EXPECT_EQ(err, QIX_ERR_AMBIGUOUS_NAME);
    ASSERT_NE(names, nullptr);
    ASSERT_EQ(names->count, 2);
    EXPECT_STREQ(names->entries[0], "Abc");
    EXPECT_STREQ(names->entries[1], "aBc");
    EXPECT_EQ(c_.cur, nullptr);
    tx__free_text_list(&names);

    // An array and not a literal, because the call replaces DOCS with the stored spelling Docs.
    char name[] = "DOCS";
    unsigned char *entry = nullptr;
    ASSERT_TRUE(qix__read_subdir(top_, name, 1, &sub, &names, &entry, &err)) << std::hex << err;
    EXPECT_STREQ(name, "Docs");
    EXPECT_EQ(sub->dir->self_rx, sub_rx);
    EXPECT_NE(entry, nullptr);
    qix__free_dir(sub, nullptr);

    char file[] = "abc";
    // With 0 as third argument the case must match, even in a database with case-insensitive
    // names.
    EXPECT_FALSE(qix__read_subdir(top_, file, 0, &sub, nullptr, nullptr, &err));
    EXPECT_EQ(err, QIX_ERR_NAME_NOT_FOUND);
    char exact[] = "Abc";
    EXPECT_FALSE(qix__read_subdir(top_, exact, 0, &sub, nullptr, nullptr, &err));
    // The name exists but has no subdirectory, which has a code of its own, unlike a name that is
    // missing.
    EXPECT_EQ(err, QIX_ERR_DIR_NOT_FOUND);
}

TEST_F(DirTest, ASubdirectoryIsFoundByItsRx)
{
    int err = 0;
    int rx[2] = {};
    for (int i = 0; i < 2; ++i) {
        qix__dir_h *sub = nullptr;
        ASSERT_TRUE(qix__add_subdir(&c_, i == 0 ? "x" : "y", 0, nullptr, &sub, &err));
        rx[i] = sub->dir->self_rx;
        qix__free_dir(sub, nullptr);
        // A plain name after each subdirectory makes the search pass namerecs that have no rx to
        // compare.
        ASSERT_TRUE(qix__add_name(&c_, i == 0 ? "x1" : "y1", 0, nullptr, &err));
    }
    ASSERT_TRUE(qix__find_subdir_by_rx(&c_, rx[1], &err));
    EXPECT_STREQ(reinterpret_cast<const char *>(c_.name), "y");
    // An rx that no entry has is not an error: the call returns true and only the null cur tells
    // that nothing was found.
    ASSERT_TRUE(qix__find_subdir_by_rx(&c_, 999, &err));
    EXPECT_EQ(c_.cur, nullptr);
}

TEST_F(DirTest, AddingAnAmxFillsSkippedSlotsAndCopiesAnAncestorsMap)
{
    int err = 0, lamx = -1;
    qix__dir_h *top = nullptr;
    ASSERT_TRUE(qix__fabricate_dir(fh_, 0, QIX_DIRF_OWN_AMAP, &top, &err));
    // Amx 7 is to get lamx 3 or higher. Slots 0 to 2 are filled with ff, and the count becomes 4.
    ASSERT_TRUE(qix__add_amx_to_dir(top, 7, 3, &lamx, &err)) << std::hex << err;
    EXPECT_EQ(lamx, 3);
    EXPECT_EQ(hex(top->dir->data + QIX_DIR_N_AMX, 20),
              "00 00 00 04 ff ff ff ff ff ff ff ff ff ff ff ff 00 00 00 07");
    // Amx 7 is already in the map, so its slot 3 is given back although 0 would be allowed, and
    // nothing is added.
    ASSERT_TRUE(qix__add_amx_to_dir(top, 7, 0, &lamx, &err));
    EXPECT_EQ(lamx, 3);
    ASSERT_TRUE(qix__amx_in_amap(top, 8, &lamx, &err));
    // A missing amx is a success with lamx -1.
    EXPECT_EQ(lamx, -1);
    ASSERT_TRUE(qix__write_dir(top, &err)) << std::hex << err;

    /* A directory without a map of its own takes its parent's. */
    qix__dir_h *child = nullptr;
    ASSERT_TRUE(qix__fabricate_dir(fh_, top->dir->self_rx, 0, &child, &err));
    // The parent's handle can go: the child knows it by rx and the record has been written.
    qix__free_dir(top, nullptr);
    // This call looks only at the directory's own map and does not climb to the parent.
    EXPECT_FALSE(qix__amx_in_amap(child, 7, &lamx, &err));
    EXPECT_EQ(err, QIX_ERR_NO_LAMAP);
    // The parent's four slots are copied first, so amx 7 keeps lamx 3 and amx 9 gets the next one,
    // 4. The child is then marked as having its own map.
    ASSERT_TRUE(qix__add_amx_to_dir(child, 9, 0, &lamx, &err)) << std::hex << err;
    EXPECT_EQ(lamx, 4);
    EXPECT_EQ(child->dir->data[QIX_DIR_FLAGS], QIX_DIRF_OWN_AMAP);
    EXPECT_EQ(hex(child->dir->data + QIX_DIR_N_AMX, 24),
              "00 00 00 05 ff ff ff ff ff ff ff ff ff ff ff ff 00 00 00 07 00 00 00 09");
    qix__free_dir(child, nullptr);
}

TEST_F(DirTest, AncestorChainsWithoutAMapEndInErrors)
{
    qix__avoid_lamap_check = 1;
    int err = 0;
    // depth counts the directories below the root. The map may be 300 steps up, but not 301. In
    // the last case the chain is short, but the root has no map either.
    struct Case {
        int depth;
        bool root_has_map;
        int expected;
    } cases[] = {
        {301, true, QIX_ERR_NESTED_TOO_DEEP}, {300, true, 0}, {3, false, QIX_ERR_NO_LAMAP}};
    for (const Case &k : cases) {
        /* A chain of directories without maps below a root. */
        qix__dir_h *root = nullptr;
        ASSERT_TRUE(
            qix__fabricate_dir(fh_, 0, k.root_has_map ? QIX_DIRF_OWN_AMAP : 0, &root, &err));
        ASSERT_TRUE(qix__write_dir(root, &err)) << std::hex << err;
        int parent = root->dir->self_rx;
        qix__free_dir(root, nullptr);
        qix__dir_h *d = nullptr;
        for (int i = 0; i < k.depth; ++i) {
            qix__free_dir(d, nullptr);
            // Each directory names the one before as its parent and is written, since the climb
            // reads the ancestors from the file.
            ASSERT_TRUE(qix__fabricate_dir(fh_, parent, 0, &d, &err));
            ASSERT_TRUE(qix__write_dir(d, &err)) << std::hex << err;
            parent = d->dir->self_rx;
        }
        qix__dir_h *holder = nullptr;
        EXPECT_EQ(qix__find_local_amap(d, &holder, &err), k.expected == 0) << k.depth;
        EXPECT_EQ(err, k.expected);
        // A holder is handed out only on success; it is then the root, the only one with a map.
        EXPECT_EQ(holder != nullptr, k.expected == 0);
        if (holder != nullptr) {
            EXPECT_EQ(holder->dir->data[QIX_DIR_FLAGS], QIX_DIRF_OWN_AMAP);
        }
        qix__free_dir(holder, nullptr);
        qix__free_dir(d, nullptr);
    }
}

TEST_F(DirTest, AnErrorTextRepeatedIsStoredOnceAndMovesWhenItsOwnerGoes)
{
    int err = 0;
    ASSERT_TRUE(qix__add_name(&c_, "f", 0, nullptr, &err));
    ASSERT_TRUE(qix__add_error_text(&c_, 0, "denied", &err)) << std::hex << err;
    ASSERT_TRUE(qix__add_error_text(&c_, 1, "denied", &err));
    ASSERT_TRUE(qix__add_error_text(&c_, 2, "busy", &err));
    char text[32];
    for (int lamx : {0, 1, 2, 3}) {
        ASSERT_TRUE(qix__read_error_text(&c_, nullptr, lamx, text, sizeof text, &err));
        // Lamx 3 has no error text; this reads as an empty string, not as a failure.
        EXPECT_STREQ(text, lamx == 2 ? "busy" : lamx == 3 ? "" : "denied") << lamx;
    }
    qix__dir_rec_update(&c_, &err);
    uint32_t erec = kd::qix::get_be32(qix__error_text(&c_));
    qix__imrec *rec = nullptr;
    ASSERT_TRUE(qix__read_imrec(fh_, QIX_RT_ERROR, static_cast<int>(erec), &rec, &err));
    // The first entry holds lamx 0 and the text. The second, 03 01 03, is only a count, lamx 1 and
    // a reverse count: without a text of its own it shares the one before. The third has a new
    // text for lamx 2.
    EXPECT_EQ(hex(rec->data, static_cast<size_t>(rec->used_len)),
              "0a 00 64 65 6e 69 65 64 00 0a 03 01 03 08 02 62 75 73 79 00 08");

    unsigned char *entry = rec->data;
    ASSERT_TRUE(qix__delete_error_text(&rec, &entry, &err));
    EXPECT_EQ(entry, rec->data);
    // Lamx 1 now holds the text itself, so the record shrinks from 21 to 18 bytes, the size of the
    // short entry. entry points at the successor, which starts in the same place.
    EXPECT_EQ(hex(rec->data, static_cast<size_t>(rec->used_len)),
              "0a 01 64 65 6e 69 65 64 00 0a 08 02 62 75 73 79 00 08");
    EXPECT_STREQ(qix__error_string(rec->data), "denied");
    ASSERT_TRUE(qix__read_error_text(nullptr, rec, 1, text, sizeof text, &err));
    EXPECT_STREQ(text, "denied");

    // Just past the last entry, the first address that no longer belongs to the record.
    unsigned char *outside = rec->data + rec->used_len;
    EXPECT_FALSE(qix__delete_error_text(&rec, &outside, &err));
    EXPECT_EQ(err, QIX_ERR_ENTRY_OUTSIDE);
    // Changed in memory only and as the last step; the record is freed without being written.
    rec->rectype = QIX_RT_STAT;
    EXPECT_FALSE(qix__read_error_text(nullptr, rec, 1, text, sizeof text, &err));
    EXPECT_EQ(err, QIX_ERR_REC_TYPE);
    qix__free_imrec(&rec, nullptr);
}

TEST_F(DirTest, DeletingANameReleasesItsSubdirectoryAndErrorRecords)
{
    int err = 0;
    qix__dir_h *sub = nullptr;
    ASSERT_TRUE(qix__add_subdir(&c_, "s", 0, nullptr, &sub, &err));
    int sub_rx = sub->dir->self_rx;
    ASSERT_TRUE(qix__write_dir(sub, &err)) << std::hex << err;
    qix__free_dir(sub, nullptr);
    ASSERT_TRUE(qix__add_error_text(&c_, 0, "gone", &err));
    ASSERT_TRUE(qix__add_name(&c_, "t", 0, nullptr, &err));
    // Adding t moved the cursor there. find() puts it back on s, and the two calls below depend on
    // that.
    ASSERT_FALSE(find("s").empty());
    // Read before the deletion, which takes the reference away with the entry.
    uint32_t error_rx = kd::qix::get_be32(qix__error_text(&c_));
    ASSERT_TRUE(qix__delete_entry(&c_, &err)) << std::hex << err;
    // A relocation entry of 0 means that the record has been released.
    EXPECT_EQ(kd::qix::reloc_entry(fh_, sub_rx), 0u);
    EXPECT_EQ(kd::qix::reloc_entry(fh_, static_cast<int>(error_rx)), 0u);
    EXPECT_TRUE(qix__dir_rec_next(&c_, &err));
    EXPECT_STREQ(reinterpret_cast<const char *>(c_.name), "t");
    ASSERT_TRUE(qix__write_dir(top_, &err)) << std::hex << err;
    EXPECT_EQ(walk(), "t");
}

} // namespace
