// Archive map and archive records: storing sections, finding them again,
// the encoding with its inclusions and id maps, the rewrite for old clients.
#include "core/catalog/index/tests/support/index_test_support.h"
#include "platform/memory/memory.h"

#include <cstring>
#include <vector>

namespace
{

using kd_test::IndexTest;

// The copy includes the terminating zero. It is handed to a field of a record, and the tests free
// the record with qix__free_arch rather than freeing the text.
char *dup_text(const char *text)
{
    size_t n = std::strlen(text) + 1;
    auto *p = static_cast<char *>(mm__malloc("test/arch text", static_cast<int>(n)));
    std::memcpy(p, text, n);
    return p;
}

/* A section of the backup image made at ctime on host "client1". */
qix__arch_rec *section(uint32_t ctime, int number, const char *volume = "VOL001")
{
    // Zeroed memory matters here: the list heads, ndmp_type and import_state stay null or 0 until
    // a test sets them, and add_inclusion walks the list until it meets a null pointer.
    auto *r = static_cast<qix__arch_rec *>(mm__calloc("test/arch", 1, sizeof(qix__arch_rec)));
    // No slot yet. Storing the record fills in the slot number, which store() compares with the
    // one the call returns.
    r->amx = -1;
    r->rec_version = QIX_ARCH_VERSION;
    std::strcpy(r->version_text, "1.0");
    std::strcpy(r->volume_id, volume);
    std::strcpy(r->volume_tag, "TAG1");
    r->host = dup_text("client1");
    r->device = dup_text("/dev/nst0");
    r->ctime = ctime;
    // Unsigned arithmetic, so a ctime below 100 wraps: 42 gives 4294967238. The test that uses 42
    // never stores that record.
    r->vol_ctime = ctime - 100;
    r->file_no = 1;
    r->section = static_cast<int16_t>(number);
    return r;
}

// Appends at the tail, so the list keeps the order of the calls. The encoding test relies on that
// when it compares the paths read back.
void add_inclusion(qix__arch_rec *r, int level, const char *path)
{
    size_t n = std::strlen(path) + 1;
    // The path lies at the end of the struct, so the allocation grows by the text and its
    // terminating zero.
    auto *i = static_cast<qix__incl_rec *>(
        mm__calloc("test/incl", 1, static_cast<int>(sizeof(qix__incl_rec) + n)));
    i->level = static_cast<unsigned char>(level);
    // Every date is filled whatever the level, and its value gives its index: 1002 is date 2, 1010
    // is date 10. A date that the encoding leaves out therefore shows up as 0 after decoding.
    for (int k = 0; k < QIX_ARCH_DATES; ++k)
        i->prev_dates[k] = 1000u + static_cast<uint32_t>(k);
    std::memcpy(i->path, path, n);
    qix__incl_rec **tail = &r->inclusions;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = i;
}

// Takes the address of the list head, so the same helper appends to users and to groups, and an
// empty list needs no special case.
void add_ug(qix__ug_ent **list, uint32_t id, const char *name)
{
    size_t n = std::strlen(name) + 1;
    auto *e = static_cast<qix__ug_ent *>(
        mm__calloc("test/ug", 1, static_cast<int>(sizeof(qix__ug_ent) + n)));
    e->id = id;
    std::memcpy(e->name, name, n);
    while (*list != nullptr)
        list = &(*list)->next;
    *list = e;
}

class ArchiveTest : public IndexTest
{
  protected:
    void SetUp() override
    {
        IndexTest::SetUp();
        fh_ = fresh_db(path(), QIX_O_READWRITE);
        ASSERT_NE(fh_, nullptr);
        // The operation and time are globals that end up in stored records: raw byte 22 carries
        // the operation. TearDown sets them back so that later tests do not inherit them.
        qix__upd_op = QIX_UPD_IMPORT;
        qix__upd_time = 1700000500;
    }
    void TearDown() override
    {
        int err = 0;
        // TearDown also runs when the assertion in SetUp has failed, and then there is no handle
        // to close.
        if (fh_ != nullptr) qix__close(fh_, &err);
        qix__upd_op = QIX_UPD_NONE;
        qix__upd_time = 0;
        IndexTest::TearDown();
    }

    // Stores r and returns its slot. The caller keeps ownership of r and can store it again, which
    // rewrites the same slot.
    int store(qix__arch_rec *r)
    {
        int amx = -1, err = 0;
        EXPECT_TRUE(qix__add_archive(fh_, r, &amx, &err)) << std::hex << err;
        EXPECT_EQ(r->amx, amx);
        return amx;
    }

    /* The stored bytes of slot amx. */
    std::vector<unsigned char> raw(int amx)
    {
        qix__imrec *map = nullptr;
        int err = 0;
        EXPECT_TRUE(qix__read_amap(fh_, &map, &err));
        // The map starts with 4 bytes, followed by slots of QIX_AMAP_SLOT bytes. The first word of
        // a slot is the big-endian number of the archive record, so slot 0 is read at offset 4.
        uint32_t rx = kd_test::be32_at(
            std::string(reinterpret_cast<char *>(map->data), static_cast<size_t>(map->used_len)),
            4 + QIX_AMAP_SLOT * static_cast<size_t>(amx));
        qix__imrec *rec = nullptr;
        EXPECT_TRUE(qix__read_imrec(fh_, QIX_RT_ARCHIVE, static_cast<int>(rx), &rec, &err));
        // Copied out because the record is freed before returning. The map is not freed here: the
        // tests go on using their map pointer after later calls on the same handle.
        std::vector<unsigned char> out(rec->data, rec->data + rec->used_len);
        qix__free_imrec(&rec, nullptr);
        return out;
    }

    qix__fh *fh_ = nullptr;
};

TEST_F(ArchiveTest, FirstSectionMakesTheMapAndIsRewrittenWhenItsStateChanges)
{
    int err = 0;
    qix__imrec *map = nullptr;
    // Looking for the map does not create it. On a fresh database this fails, and the first stored
    // section brings the map into being.
    EXPECT_FALSE(qix__read_amap(fh_, &map, &err));
    EXPECT_EQ(err, QIX_ERR_IMAGE_NOT_FOUND);

    qix__arch_rec *r = section(1700000000, 1);
    add_inclusion(r, 0, "/data");
    EXPECT_EQ(store(r), 0);
    ASSERT_TRUE(qix__read_amap(fh_, &map, &err));
    EXPECT_EQ(map->self_rx, QIX_RX_ARCHIVE_MAP);
    EXPECT_EQ(map->used_len, 4 + QIX_AMAP_SLOT);
    EXPECT_EQ(map->data[0], QIX_AMAP_LAYOUT);
    std::vector<unsigned char> bytes = raw(0);
    EXPECT_EQ(bytes[0], QIX_ARCH_VERSION);
    EXPECT_EQ(bytes[20], 0);                             /* import state */
    EXPECT_EQ(bytes[22], QIX_UPD_IMPORT | QIX_UPD_MADE); /* made by this store */
    EXPECT_EQ(bytes[23], QIX_DB_VERSION);

    // r already holds slot 0, so the second store replaces that record. The QIX_UPD_MADE bit is
    // gone from byte 22, and the map still counts one slot.
    r->import_state = QIX_ARCH_IMPORTED;
    EXPECT_EQ(store(r), 0);
    bytes = raw(0);
    EXPECT_EQ(bytes[20], QIX_ARCH_IMPORTED);
    EXPECT_EQ(bytes[22], QIX_UPD_IMPORT);
    EXPECT_EQ(qix__amap_slots(map), 1);
    qix__free_arch(r);

    /* the map and the record survive a reopen */
    ASSERT_TRUE(qix__close(fh_, &err));
    fh_ = open_db(path(), QIX_O_READ);
    qix__arch_rec *back = nullptr;
    ASSERT_TRUE(qix__read_arch(fh_, 0, &back, &err)) << std::hex << err;
    EXPECT_EQ(back->amx, 0);
    EXPECT_EQ(back->import_state, QIX_ARCH_IMPORTED);
    EXPECT_STREQ(back->host, "client1");
    ASSERT_NE(back->inclusions, nullptr);
    EXPECT_STREQ(back->inclusions->path, "/data");
    qix__free_arch(back);
}

TEST_F(ArchiveTest, SectionsOfOneImageTakeSlotsAndAreEnumerated)
{
    qix__arch_rec *s1 = section(1700000000, 1, "VOL001");
    qix__arch_rec *s2 = section(1700000000, 2, "VOL002");
    qix__arch_rec *other = section(1700000000, 1, "VOL003");
    // Host and ctime still match s1 and s2, so the version text alone has to keep this section out
    // of their image.
    std::strcpy(other->version_text, "2.0"); /* another image with the same key */
    int a1 = store(s1), a2 = store(s2), a3 = store(other);
    EXPECT_EQ(a1, 0);
    EXPECT_EQ(a2, 1);
    EXPECT_EQ(a3, 2);
    // With 0 as the last argument the sections of one image compare equal; with 1 the section must
    // match too. The third record differs even under 0.
    EXPECT_EQ(qix__arch_eq(s1, s2, 0), 1);
    EXPECT_EQ(qix__arch_eq(s1, s2, 1), 0);
    EXPECT_EQ(qix__arch_eq(s1, other, 0), 0);
    for (qix__arch_rec *r : {s1, s2}) {
        int *list = nullptr, err = 0;
        ASSERT_TRUE(qix__enum_arch(fh_, r, &list, &err)) << std::hex << err;
        // The first element is the count, followed by the slots: {2, 0, 1}. Starting from either
        // section gives the same list, and slot 2 of the other image is absent.
        EXPECT_EQ(std::vector<int>(list, list + 3), (std::vector<int>{2, a1, a2}));
        qix__free_enum_arch(list);
    }

    /* slot 0 freed (as the removal of expired data does) is taken again */
    qix__imrec *map = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__read_amap(fh_, &map, &err));
    // A record number of 0 marks a slot as empty. The next store must take slot 0 instead of
    // appending slot 3. From here on s1 is no longer in the map, so the later lookup starts from
    // s2.
    kd::qix::put_be32(map->data + 4, 0);
    ASSERT_TRUE(qix__write_imrec(map, &err));
    qix__arch_rec *s3 = section(1700009999, 1);
    EXPECT_EQ(store(s3), 0);

    /* a section number past the limit */
    qix__arch_rec *far = section(1700000000, QIX_ARCH_MAX_SECTIONS + 1, "VOL065");
    store(far);
    int *list = nullptr;
    EXPECT_FALSE(qix__enum_arch(fh_, s2, &list, &err));
    EXPECT_EQ(err, QIX_ERR_TOO_MANY_SECTIONS);
    EXPECT_EQ(list, nullptr);

    qix__arch_rec *none = section(42, 1);
    EXPECT_FALSE(qix__enum_arch(fh_, none, &list, &err));
    EXPECT_EQ(err, QIX_ERR_IMAGE_NOT_FOUND);
    for (qix__arch_rec *r : {s1, s2, other, s3, far, none})
        qix__free_arch(r);
}

TEST_F(ArchiveTest, ReadingASlotWithoutRecordFails)
{
    qix__arch_rec *r = nullptr;
    int err = 0;
    EXPECT_FALSE(qix__read_arch(fh_, 0, &r, &err));
    EXPECT_EQ(err, QIX_ERR_IMAGE_NOT_FOUND); /* no map yet */
    qix__arch_rec *s = section(1700000000, 1);
    store(s);
    qix__imrec *map = nullptr;
    ASSERT_TRUE(qix__read_amap(fh_, &map, &err));
    // Changed in memory without writing the map. The reads below still see it, because they work
    // on the map held by the handle.
    kd::qix::put_be32(map->data + 4, 0);
    // One slot exists, so these are a number below the range, the emptied slot, the first number
    // past the end and one further out. r must come back null each time.
    for (int amx : {-1, 0, 1, 7}) {
        EXPECT_FALSE(qix__read_arch(fh_, amx, &r, &err)) << amx;
        EXPECT_EQ(err, QIX_ERR_IMAGE_NOT_FOUND) << amx;
        EXPECT_EQ(r, nullptr);
    }
    qix__free_arch(s);
}

TEST_F(ArchiveTest, EncodingHoldsInclusionsIdMapsAndNdmpData)
{
    qix__arch_rec *r = section(1700000000, 1);
    // Levels 3, 10 and 0 cover the cases of the date array: three dates, eleven dates and none.
    add_inclusion(r, 3, "/a");
    add_inclusion(r, 10, "/b");
    add_inclusion(r, 0, "database,db1,/x");
    add_ug(&r->users, 70000, "alice");
    add_ug(&r->groups, 5, "staff");
    std::memset(r->edcf_uuid, 0x11, QIX_UUID_BYTES);
    r->ndmp_type = dup_text("dump");

    qix__imrec *rec = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__put_arch_data(fh_, r, &rec, &err)) << std::hex << err;
    /* fixed part, type, five texts, then the inclusions: level 3 takes
       19 bytes besides its path, level 10 eleven dates */
    int texts = 65 + 4 + 4 + 7 + 5 + 8 + 10;
    // An inclusion is 6 bytes, its dates of 4 bytes each, then the path with its zero. Level 3
    // gives 6 + 12 + 3 = 21, level 10 gives 6 + 44 + 3 = 53, level 0 gives 6 + 16 = 22, together
    // 96.
    int incl = (19 + 2) + (7 + 2 + 44) + (7 + 15);
    // Each entry is a 4-byte id and the name with its zero; 8 more bytes belong to the two maps.
    // That is 28, for a record of 103 + 96 + 28 = 227 bytes.
    int maps = 8 + (4 + 6) + (4 + 6);
    EXPECT_EQ(rec->used_len, texts + incl + maps);
    EXPECT_EQ(rec->data[texts], 3);
    EXPECT_EQ(kd::qix::get_be32(rec->data + texts + 6 + 4 * 2), 1002u);
    EXPECT_EQ(rec->data[texts + 18], '/');

    qix__arch_rec *back = nullptr;
    ASSERT_TRUE(qix__get_arch_data(rec->data, rec->used_len, &back, &err));
    // The id maps have a decoder of their own, which adds them to the record made by the call
    // before. They begin right behind the inclusions, at 103 + 96 = 199.
    ASSERT_TRUE(qix__get_arch_ug_maps(rec->data, rec->used_len, back, &err));
    EXPECT_EQ(back->ug_offset, texts + incl);
    EXPECT_STREQ(back->ndmp_type, "dump");
    EXPECT_EQ(back->edcf_uuid[15], 0x11);
    std::vector<std::string> paths;
    std::vector<uint32_t> tenth;
    for (qix__incl_rec *i = back->inclusions; i != nullptr; i = i->next) {
        paths.push_back(i->path);
        tenth.push_back(i->prev_dates[10]);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "database,db1,/x"}));
    EXPECT_EQ(tenth, (std::vector<uint32_t>{0, 1010, 0})); /* dates not stored read as 0 */
    ASSERT_NE(back->users, nullptr);
    EXPECT_EQ(back->users->id, 70000u);
    EXPECT_STREQ(back->groups->name, "staff");
    EXPECT_EQ(qix__arch_eq(r, back, 1), 1);
    qix__free_arch(back);

    /* every cut of the data decodes or fails cleanly */
    for (int n = 0; n < rec->used_len; ++n) {
        // Copied into a vector of exactly n bytes, so a read past the cut leaves the buffer
        // instead of quietly finding the rest of the record.
        std::vector<unsigned char> cut(rec->data, rec->data + n);
        qix__arch_rec *part = nullptr;
        if (qix__get_arch_data(cut.data(), n, &part, &err)) {
            // The result is ignored: a cut inside the id maps can pass the first decoder and fail
            // here, and both outcomes are accepted.
            qix__get_arch_ug_maps(cut.data(), n, part, &err);
            qix__free_arch(part);
        } else {
            EXPECT_EQ(err, QIX_ERR_BAD_REC_LEN) << n;
        }
    }

    /* the rewrite for old clients */
    ASSERT_TRUE(qix__arch_to_v2(&rec, &err));
    EXPECT_EQ(rec->data[0], QIX_ARCH_VERSION_OLD);
    EXPECT_EQ(rec->data[2], 1);
    EXPECT_EQ(rec->data[3], 1);
    EXPECT_EQ(rec->data[21], 0);
    // The old layout has 32 fixed bytes in place of 65 and carries neither the type nor the id
    // maps. The texts and inclusions keep their size: 32 + 34 + 96 = 162.
    EXPECT_EQ(rec->used_len, 32 + 4 + 7 + 5 + 8 + 10 + incl);
    ASSERT_TRUE(qix__get_arch_data(rec->data, rec->used_len, &back, &err));
    EXPECT_EQ(back->ndmp_type, nullptr);
    EXPECT_EQ(back->users, nullptr);
    EXPECT_STREQ(back->inclusions->next->path, "/b");
    qix__free_arch(back);
    qix__free_imrec(&rec, nullptr);

    /* a level past 10 is refused */
    add_inclusion(r, QIX_ARCH_MAX_LEVEL + 1, "/c");
    EXPECT_FALSE(qix__put_arch_data(fh_, r, &rec, &err));
    EXPECT_EQ(err, QIX_ERR_BAD_LEVEL);
    qix__free_arch(r);
}

} // namespace
