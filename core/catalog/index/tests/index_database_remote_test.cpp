/* Browsing through the index daemon and the archive-list cache, against the
 * core test service daemon answering with replies the tests give (records
 * made with the engine's calls). */
#include "core/catalog/index/tests/support/index_daemon_support.h"

#include <string>
#include <vector>

#include "core/testsupport/catalog_installation.h"

namespace
{

using kd_test::be32;

// Body of the reply to the open request, 24 bytes long. n_amx stands at offset 12 and bounds the
// amx values the cache accepts.
std::string open_reply(uint32_t n_amx)
{
    return be32(64) + be32(1700000000) + be32(1700000100) + be32(n_amx) + std::string(8, '\0');
}

// The flag is inverted on its way to the caller: not_current 0 makes qix__r_set_dir report current
// as 1, and 1 makes it report 0. The path in the reply is the stored form, which replaces the one
// the caller passed.
std::string set_dir_reply(uint32_t rx, const std::string &stored, uint32_t not_current = 0)
{
    return be32(rx) + be32(not_current) + stored + std::string(1, '\0');
}

/* One section's archive record. */
struct RemoteSection {
    uint32_t ctime = 0;
    int section = 1;
    int level = 0;
    std::string path = "/data";
    // Levels that are not listed keep the date 0.
    std::vector<std::pair<int, uint32_t>> prev; // level, date
    bool removed = false;
    // Adds one user entry, id 7 with the name anne, to the encoded record.
    bool users = false;
};

RemoteSection sec(uint32_t ctime)
{
    RemoteSection s;
    s.ctime = ctime;
    return s;
}

// Holds two independent things: fh_, a real database used to encode records in the engine's own
// form, and h_, the handle under test that talks to the daemon. Replies are tied to the running
// number of a request, so a test must count every request its calls send, and a call that is
// refused locally uses no number.
class Browse : public kd_test::IndexDaemonTest
{
  protected:
    void SetUp() override
    {
        IndexDaemonTest::SetUp();
        fh_ = fresh_db(path(), QIX_O_READWRITE);
        ASSERT_NE(fh_, nullptr);
    }
    // The handle and the database are given up before the base class takes down the daemon. Both
    // may be null, since some tests never connect and SetUp can stop early.
    void TearDown() override
    {
        int err = 0;
        if (h_ != nullptr) qix__r_disconnect(h_, &err);
        if (fh_ != nullptr) qix__close(fh_, &err);
        IndexDaemonTest::TearDown();
    }
    // Connecting sends no open request. That goes out with the first call that needs it, which is
    // why enter() answers the open as request 1.
    qix__r_handle *connect_browse(const char *client = kd_test::kIndexClient)
    {
        int err = 0;
        EXPECT_TRUE(qix__r_connect(&cvd__local_cdesc, client, &h_, &err)) << std::hex << err;
        return h_;
    }
    /* The record data the engine encodes for s. */
    std::string arch_data(const RemoteSection &s)
    {
        qix__arch_rec r = {};
        r.amx = -1;
        std::snprintf(r.version_text, sizeof r.version_text, "V1");
        std::snprintf(r.volume_id, sizeof r.volume_id, "VOL1");
        r.ctime = s.ctime;
        r.vol_ctime = 1;
        r.file_no = 1;
        r.section = static_cast<int16_t>(s.section);
        r.level = static_cast<unsigned char>(s.level);
        r.removed = s.removed;
        r.rec_version = QIX_ARCH_VERSION;
        // The path is stored behind the fixed part of the structure, so the buffer has room for
        // both and the terminating zero. It is zeroed to leave the dates of unlisted levels at 0.
        std::vector<unsigned char> incl(sizeof(qix__incl_rec) + s.path.size() + 1, 0);
        auto *i = reinterpret_cast<qix__incl_rec *>(incl.data());
        i->level = static_cast<unsigned char>(s.level);
        for (auto [k, d] : s.prev)
            i->prev_dates[k] = d;
        std::memcpy(i->path, s.path.c_str(), s.path.size() + 1);
        // r only points into incl and user, so both buffers must live until qix__put_arch_data has
        // encoded the record.
        r.inclusions = i;
        std::vector<unsigned char> user(sizeof(qix__ug_ent) + 5, 0);
        if (s.users) {
            auto *u = reinterpret_cast<qix__ug_ent *>(user.data());
            u->id = 7;
            std::memcpy(u->name, "anne", 5);
            r.users = u;
        }
        qix__imrec *im = nullptr;
        int err = 0;
        // The record is encoded into fh_ merely to obtain its bytes. They are copied out before
        // the record is freed.
        EXPECT_TRUE(qix__put_arch_data(fh_, &r, &im, &err)) << std::hex << err;
        std::string out(reinterpret_cast<const char *>(im->data),
                        static_cast<size_t>(im->used_len));
        qix__free_imrec(&im, nullptr);
        return out;
    }
    /* An ARCH reply: per record its status, length and padded data. */
    std::string arch_reply(const std::vector<std::pair<int, std::string>> &records)
    {
        std::string out;
        for (const auto &[status, data] : records) {
            // The length word gives the size without padding, so the reader has to round up by
            // itself to find the next record.
            out += be32(static_cast<uint32_t>(status)) + be32(static_cast<uint32_t>(data.size())) +
                   data;
            // Rounds up to a multiple of 4, so 5 bytes of data take 8. Rounding the whole string
            // is enough, because each record starts aligned and its two leading words keep it so.
            out.resize((out.size() + 3) & ~size_t{3}, '\0');
        }
        return out;
    }
    /* A READ_REC reply for rec: the 44-byte image, then the data. */
    static std::string record_reply(const qix__imrec *rec)
    {
        // Words that are not set here stay zero. The type, index and length stand at 8, 12 and 16,
        // and the 12 bytes of the record's own header at 32.
        std::string image(44, '\0');
        kd_test::put_be32_at(image, 8, static_cast<uint32_t>(rec->rectype));
        kd_test::put_be32_at(image, 12, static_cast<uint32_t>(rec->self_rx));
        kd_test::put_be32_at(image, 16, static_cast<uint32_t>(rec->used_len));
        image.replace(32, 12, std::string(reinterpret_cast<const char *>(rec->hdr), 12));
        return image + std::string(reinterpret_cast<const char *>(rec->data),
                                   static_cast<size_t>(rec->used_len));
    }
    /* The lines the daemon printed for message. */
    std::vector<std::string> asked(int message) const
    {
        std::vector<std::string> out;
        // The blank after the number keeps message 1 from matching the lines of message 12.
        for (const std::string &r : requests())
            if (r.rfind(std::to_string(message) + " ", 0) == 0) out.push_back(r);
        return out;
    }
    /* Opens the handle and sets directory rx (requests 1 and 2). */
    void enter(uint32_t rx, uint32_t n_amx = 10)
    {
        // Requests 1 and 2 are fixed here, so this must come before any other call that asks the
        // daemon; tests that use it go on with request 3.
        reply(1, QIX__OPEN_RES_MT, open_reply(n_amx), 1);
        reply(2, QIX__SET_DIR_RES_MT, set_dir_reply(rx, "/data"), 1);
        // The call writes the stored form of the path back, so it needs a writable buffer and its
        // size rather than a literal.
        char path[64] = "/data";
        int err = 0, current = -1;
        ASSERT_TRUE(qix__r_set_dir(h_, path, sizeof path, 0, 0, &current, &err)) << std::hex << err;
        EXPECT_EQ(current, 1);
    }

    qix__fh *fh_ = nullptr;
    qix__r_handle *h_ = nullptr;
};

// Without a client, reading and changing directory are refused before anything is sent. That is
// why the host list can still be answered as request 1.
TEST_F(Browse, AHandleWithoutClientListsHostsOnly)
{
    ASSERT_NE(connect_browse(nullptr), nullptr);
    int err = 0;
    qix__imrec *rec = nullptr;
    EXPECT_FALSE(qix__r_read(h_, QIX_RT_DIRECTORY, 20, 0, &rec, &err));
    EXPECT_EQ(err, QIX_ERR_NO_CLIENT_SPEC);
    char p[8] = "/";
    EXPECT_FALSE(qix__r_set_dir(h_, p, sizeof p, 0, 0, nullptr, &err));
    EXPECT_EQ(err, QIX_ERR_NO_CLIENT_SPEC);
    // The length is given because the names are separated by zero bytes. Chunks of 6 cut the 15
    // bytes into 6, 6 and 3, in the middle of names, so the list can be split only after the
    // chunks are joined. It comes back sorted.
    bulk(1, std::string("zeta\0alpha\0mid\0", 15), 6);
    tx_text_list *hosts = nullptr;
    ASSERT_TRUE(qix__r_inq_hosts(h_, &hosts, &err)) << std::hex << err;
    ASSERT_EQ(hosts->count, 3);
    EXPECT_STREQ(hosts->entries[0], "alpha");
    EXPECT_STREQ(hosts->entries[2], "zeta");
    tx__free_text_list(&hosts);
    // The first chunk answers the host request itself, and the other two are fetched with one bulk
    // request each.
    EXPECT_EQ(asked(QIX__BULK_REQ_MT).size(), 2u); // three chunks
    EXPECT_TRUE(asked(QIX__OPEN_REQ_MT).empty());
}

TEST_F(Browse, TheLamapIsAskedForOncePerDirectory)
{
    ASSERT_NE(connect_browse(), nullptr);
    enter(20);
    // The leading 21 is not part of the list. It is kept and sent along with the next lamap
    // request, as the last number of the line "9 20 21" shows.
    bulk(3, be32(21) + be32(4) + be32(0xffffffff) + be32(6));
    cvu_num_list *l = nullptr, *again = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__r_read_lamap(h_, &l, &err)) << std::hex << err;
    ASSERT_TRUE(qix__r_read_lamap(h_, &again, &err));
    // The same pointer comes back, so the list belongs to the handle and the caller must not free
    // it.
    EXPECT_EQ(again, l);
    EXPECT_EQ(std::vector<int>(l->values, l->values + l->count), (std::vector<int>{4, -1, 6}));
    EXPECT_EQ(asked(QIX__LAMAP_REQ_MT), (std::vector<std::string>{"9 20 0"}));

    // Another directory, stored in another case: the daemon's form comes
    // back; its map has not changed, so the cached list stays.
    reply(4, QIX__SET_DIR_RES_MT, set_dir_reply(30, "/Data/Sub", 1), 1);
    status(5, QIX_ERR_LAMAP_UNCHANGED);
    char path[64] = "/data/sub";
    int current = -1;
    ASSERT_TRUE(qix__r_set_dir(h_, path, sizeof path, 0, 1, &current, &err));
    EXPECT_STREQ(path, "/Data/Sub");
    EXPECT_EQ(current, 0);
    ASSERT_TRUE(qix__r_read_lamap(h_, &again, &err)) << std::hex << err;
    EXPECT_EQ(again, l);
    EXPECT_EQ(asked(QIX__LAMAP_REQ_MT), (std::vector<std::string>{"9 20 0", "9 20 21"}));
    // Two requests went out but just one brought a list, and the stamp is still 1: an unchanged
    // answer does not count as a new map.
    uint32_t stamp = h_->lamap_stamp;
    EXPECT_EQ(stamp, 1u);
    EXPECT_FALSE(qix__r_open(h_, &err));
    EXPECT_EQ(err, QIX_ERR_ALREADY_OPEN);
}

TEST_F(Browse, StatRecordsBelongToTheCurrentDirectoryAndAreReadOnce)
{
    // A directory and its stat record made with the engine's calls.
    qix__dir_h *top = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__read_superdir(fh_, &top, &err));
    int lamx = 0;
    // The amx is added first, as it gives the directory the lamx 0 under which the name is then
    // entered.
    ASSERT_TRUE(qix__add_amx_to_dir(top, 100, 0, &lamx, &err));
    qix__dir_rec c;
    qix__dir_rec_init(&c, top);
    qix__stat_data s = {};
    s.size_lo = 4096;
    ASSERT_TRUE(qix__add_name(&c, "file", 0, &s, &err)) << std::hex << err;
    qix__dir_rec_term(&c);
    ASSERT_TRUE(qix__write_dir(top, &err)) << std::hex << err;

    ASSERT_NE(connect_browse(), nullptr);
    enter(static_cast<uint32_t>(top->dir->self_rx));
    bulk(3, record_reply(top->dir), 100);
    // The number of chunks, rounded up: a reply of 250 bytes would take requests 3, 4 and 5,
    // leaving 6 as the next one.
    int next = 3 + static_cast<int>((record_reply(top->dir).size() + 99) / 100);
    qix__dir_h *d = nullptr;
    ASSERT_TRUE(qix__r_read_dir(h_, 0, &d, &err)) << std::hex << err;
    EXPECT_EQ(d->dir->used_len, top->dir->used_len);
    EXPECT_EQ(std::memcmp(d->dir->data, top->dir->data, static_cast<size_t>(top->dir->used_len)),
              0);

    reply(next, QIX__SET_DIR_RES_MT, set_dir_reply(99, "/other"), 1);
    char other[16] = "/other";
    ASSERT_TRUE(qix__r_set_dir(h_, other, sizeof other, 0, 0, nullptr, &err));
    // With 1 as the third argument the directory must still be the current one. The refusal sends
    // nothing, so the stat record that is read with 0 right after is answered as request next + 1.
    EXPECT_FALSE(qix__r_read_stat(h_, d, 1, &err));
    EXPECT_EQ(err, QIX_ERR_DIR_CHANGED);
    bulk(next + 1, record_reply(top->stat));
    ASSERT_TRUE(qix__r_read_stat(h_, d, 0, &err)) << std::hex << err;
    EXPECT_EQ(d->stat->used_len, top->stat->used_len);
    // d already has its stat record, and a second read is an error rather than a silent
    // replacement.
    EXPECT_FALSE(qix__r_read_stat(h_, d, 0, &err));
    EXPECT_EQ(err, QIX_ERR_STAT_READ);
    qix__free_dir(d, nullptr);
    qix__free_dir(top, nullptr);
}

TEST_F(Browse, ArchiveRecordsComeInBatchesWithPlaceholders)
{
    ASSERT_NE(connect_browse(), nullptr);
    std::string rec = arch_data(sec(1700000000));
    // 600 records are asked for in two requests, the first for 533 and the second for the
    // remaining 67. Each reply must hold exactly the records of its own request.
    std::vector<std::pair<int, std::string>> first(533, {0, rec}), second(67, {0, rec});
    // A record with an error status has no data. It still gets an entry in the list, with its amx
    // and the error, so the list keeps the order and length of amxs.
    first[5] = {QIX_ERR_IMAGE_NOT_FOUND, ""};
    bulk(1, arch_reply(first), 40000);
    // The first reply alone takes several chunks, so the number of the second archive request is
    // worked out from its size, rounded up.
    int n = 1 + static_cast<int>((arch_reply(first).size() + 39999) / 40000);
    bulk(n, arch_reply(second));
    cvu_num_list *amxs = nullptr;
    int err = 0;
    for (int i = 0; i < 600; ++i)
        cvu__add_to_num_list(&amxs, i, &err);
    qix__arch_rec *list = nullptr;
    ASSERT_TRUE(qix__r_read_arch_list(h_, amxs, 0, &list, &err)) << std::hex << err;
    int count = 0;
    for (qix__arch_rec *r = list; r != nullptr; r = r->next, ++count) {
        EXPECT_EQ(r->amx, count);
        EXPECT_EQ(r->error, count == 5 ? QIX_ERR_IMAGE_NOT_FOUND : 0);
        if (count != 5) {
            EXPECT_EQ(r->ctime, 1700000000u);
        }
    }
    EXPECT_EQ(count, 600);
    qix__free_arch_list(list);
    cvu__free_num_list(&amxs);
    std::vector<std::string> arch = asked(QIX__ARCH_REQ_MT);
    ASSERT_EQ(arch.size(), 2u);
    // The second number is the length of the request body, with four bytes for each amx: 28 + 4 *
    // 533 = 2160.
    EXPECT_EQ(arch[0], "12 " + std::to_string(16 + 12 + 4 * 533) + " 533");
    EXPECT_EQ(arch[1], "12 " + std::to_string(16 + 12 + 4 * 67) + " 67");
}

TEST_F(Browse, RepliesCutShortOrWithCountsRaisedAreRefused)
{
    ASSERT_NE(connect_browse(), nullptr);
    enter(20);
    // The variable parts come at the end: the lamx 5, the path with its zero byte and the two raw
    // directory bytes. Together with the counts before them they must use up the reply exactly, so
    // one more byte is an error.
    std::string info = be32(0) + be32(20) + be32(0) + be32(1) + be32(3) + be32(2) + be32(0) +
                       be32(0) + be32(1) + std::string("\x01\x02\x03\0", 4) + be32(5) +
                       std::string("/a\0", 3) + "de";
    int err = 0;
    int n = 3;
    // A good entry information reply first.
    n = bulk(n, info);
    qix__entry_info *e = nullptr;
    ASSERT_TRUE(qix__r_entry_info(h_, "a", 0, 0, &e, &err)) << std::hex << err;
    EXPECT_STREQ(e->path, "/a");
    EXPECT_EQ(e->lamxs->values[0], 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(e->raw_dir), 2), "de");
    qix__r_free_entry_info(e);

    struct Case {
        const char *what;
        // Four words, a byte that marks the last chunk, three bytes of padding, then the data. The
        // second word is the length of the data, so 10 with "abc" behind it is refused, and so is
        // a third word of 5 in a chunk marked as last.
        std::string chunk_body; // a whole BULK_RES body
        int code;
    } cases[] = {
        {"entry information one byte too long", "", QIX_ERR_BULK_SYNC},
        {"a chunk announcing more than it holds",
         be32(0) + be32(10) + be32(0) + be32(0) + std::string(1, 1) + std::string(3, '\0') + "abc",
         QIX_ERR_BULK_SYNC},
        {"the last chunk before all arrived",
         be32(0) + be32(3) + be32(5) + be32(0) + std::string(1, 1) + std::string(3, '\0') + "abc",
         QIX_ERR_BULK_SYNC},
        {"a chunk without its header", be32(0) + be32(0), QIX_ERR_BULK_SYNC},
        {"an empty chunk that is not the last",
         be32(0) + be32(0) + be32(4) + be32(0) + std::string(4, '\0'), QIX_ERR_BULK_SYNC},
    };
    for (const Case &c : cases) {
        // A case without a body of its own sends the good reply with one byte added, in
        // well-formed chunks. The others send a single raw chunk and use one request number, as a
        // refused chunk ends the transfer.
        if (c.chunk_body.empty())
            n = bulk(n, info + "x");
        else
            reply(n++, QIX__BULK_RES_MT, c.chunk_body, 2);
        // e still holds the pointer freed above or that of the last case, so it is cleared to make
        // the null check below meaningful.
        e = nullptr;
        EXPECT_FALSE(qix__r_entry_info(h_, "a", 0, 0, &e, &err)) << c.what;
        EXPECT_EQ(err, c.code) << c.what << " " << std::hex << err;
        EXPECT_EQ(e, nullptr);
    }

    // A position of length 0 is a known node without position.
    reply(n++, QIX__POS_RES_MT, be32(0) + be32(77) + be32(0));
    unsigned char pos[32];
    int len = sizeof pos;
    uint32_t hi = 9, lo = 9;
    ASSERT_TRUE(qix__r_find_pos(h_, 0, 0, 0, "a", pos, &len, &hi, &lo, &err));
    EXPECT_EQ(err, QIX_ERR_NDMP_INODE_NO_POS);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(lo, 77u);
    // The position is announced with 8 bytes but only 4 follow.
    reply(n++, QIX__POS_RES_MT, be32(0) + be32(77) + be32(8) + "1234");
    EXPECT_FALSE(qix__r_find_pos(h_, 0, 0, 0, "a", pos, &len, &hi, &lo, &err));
    EXPECT_EQ(err, QIX_ERR_BULK_SYNC);
    // A lamap reply without its rx, and an archive list with a count raised.
    n = bulk(n, "ab");
    cvu_num_list *l = nullptr;
    EXPECT_FALSE(qix__r_read_lamap(h_, &l, &err));
    EXPECT_EQ(err, QIX_ERR_BULK_OFFSET);
    n = bulk(n, be32(0) + be32(4000) + "abcd");
    cvu_num_list *one = nullptr;
    cvu__add_to_num_list(&one, 0, &err);
    qix__arch_rec *list = nullptr;
    EXPECT_FALSE(qix__r_read_arch_list(h_, one, 0, &list, &err));
    EXPECT_EQ(err, QIX_ERR_BULK_SYNC);
    EXPECT_EQ(list, nullptr);
    cvu__free_num_list(&one);
    // A record image whose length runs past the data.
    std::string image(44, '\0');
    kd_test::put_be32_at(image, 8, QIX_RT_DIRECTORY);
    // The image promises 100 bytes of data and 5 follow.
    kd_test::put_be32_at(image, 16, 100);
    n = bulk(n, image + "short");
    qix__imrec *rec = nullptr;
    EXPECT_FALSE(qix__r_read(h_, QIX_RT_DIRECTORY, 20, 0, &rec, &err));
    EXPECT_EQ(err, QIX_ERR_BULK_SYNC);
    EXPECT_EQ(rec, nullptr);
}

TEST_F(Browse, TheCacheFetchesEachRecordOnceAndTheMapsWhenWanted)
{
    ASSERT_NE(connect_browse(), nullptr);
    enter(20);
    RemoteSection with_users = sec(1700000000);
    with_users.users = true;
    std::string a = arch_data(sec(1700000000)), b = arch_data(with_users);
    // Two records answer the five values below: the repeated 2 is fetched once, -1 is skipped, and
    // 10 lies outside the 10 amx of the open reply, which run from 0 to 9.
    bulk(3, arch_reply({{0, a}, {0, b}}));
    cvu_num_list *amxs = nullptr;
    int err = 0;
    for (int x : {0, 2, 2, -1, 10})
        cvu__add_to_num_list(&amxs, x, &err);
    ASSERT_TRUE(qix__c_cache_arch_list(h_, amxs, 0, &err)) << std::hex << err;
    // The second call finds everything in the cache. It sends no request, which the single line in
    // arch confirms.
    ASSERT_TRUE(qix__c_cache_arch_list(h_, amxs, 0, &err));
    std::vector<std::string> arch = asked(QIX__ARCH_REQ_MT);
    EXPECT_EQ(arch, (std::vector<std::string>{"12 " + std::to_string(16 + 12 + 8) + " 2"}));
    qix__arch_rec *r = nullptr;
    ASSERT_TRUE(qix__c_find_arch(h_, 2, &r, &err));
    // The offset tells that the record has user maps although they were not kept, and this is how
    // the later call knows which record to fetch again.
    EXPECT_GT(r->ug_offset, 0);
    EXPECT_EQ(r->users, nullptr);

    // The maps wanted: only the record that has them is fetched again.
    bulk(4, arch_reply({{0, b}}));
    ASSERT_TRUE(qix__c_cache_arch_list(h_, amxs, 1, &err)) << std::hex << err;
    qix__arch_rec *same = nullptr;
    ASSERT_TRUE(qix__c_find_arch(h_, 2, &same, &err));
    // The cached record is completed in place, so pointers handed out before stay valid and see
    // the maps.
    EXPECT_EQ(same, r);
    ASSERT_NE(r->users, nullptr);
    EXPECT_STREQ(r->users->name, "anne");
    EXPECT_EQ(asked(QIX__ARCH_REQ_MT).back(), "12 " + std::to_string(16 + 12 + 4) + " 1");

    // Two different errors: 10 does not exist in this index, while 1 could exist but was never
    // asked for.
    EXPECT_FALSE(qix__c_find_arch(h_, 10, &r, &err));
    EXPECT_EQ(err, QIX_ERR_IMAGE_NOT_FOUND);
    EXPECT_FALSE(qix__c_find_arch(h_, 1, &r, &err));
    EXPECT_EQ(err, QIX_ERR_IMAGE_NOT_CACHED);
    cvu__free_num_list(&amxs);
}

TEST_F(Browse, SectionsAreSortedAndRelatedForTheBrowsedPath)
{
    ASSERT_NE(connect_browse(), nullptr);
    enter(20);
    // lamx 0..4 hold amx 4, 3, 2, 1, 0, fetched in that order.
    RemoteSection full = sec(1000), second = sec(1000), incr = sec(2000), blind = sec(3000),
                  gone = sec(4000);
    second.section = 2;
    incr.level = 1;
    // The level 0 date 1000 equals the ctime of the full backup, so incr relates to that one.
    // blind has the date 0 for level 1, so nothing can be matched by date.
    incr.prev = {{0, 1000}};
    blind.level = 2;
    blind.prev = {{1, 0}};
    gone.removed = true;
    reply(3, QIX__DIR_NAME_RES_MT, std::string(4, '\0') + "/data" + std::string(1, '\0'));
    // After the leading word, the position in the list is the lamx. The archive replies must
    // follow this order, so gone is amx 4 and full is amx 0.
    bulk(4, be32(21) + be32(4) + be32(3) + be32(2) + be32(1) + be32(0));
    bulk(5, arch_reply({{0, arch_data(gone)},
                        {0, arch_data(blind)},
                        {0, arch_data(incr)},
                        {0, arch_data(second)},
                        {0, arch_data(full)}}));
    qix__sal *list = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__c_sort_lamap_refs(h_, "x", &list, &err)) << std::hex << err;
    cap_.out.clear();
    qix__c_dump_sal(3, list);
    // The number after psect or plev is a position in the first column. Section 2 points to
    // section 1 at 0, and incr points to 1, the last section of its base. blind falls back to the
    // level 1 entry at 2 and is marked U. The removed amx 4 is left out.
    EXPECT_EQ(cap_.out, "    #   amx  lamx  rel           lev  top level path\n"
                        "    0     0     4  none            0  /data\n"
                        "    1     1     3  psect    0      0  /data\n"
                        "    2     2     2  plev     1      1  /data\n"
                        "    3     3     1  plev     2 U    2  /data\n");
    cap_.out.clear();
    qix__c_dump_sal(3, nullptr);
    EXPECT_EQ(cap_.out, "sorted backup section list is null\n");

    // The same lamap: only the inclusions are chosen again for the path.
    reply(6, QIX__DIR_NAME_RES_MT, std::string(4, '\0') + "<superdir>" + std::string(1, '\0'));
    ASSERT_TRUE(qix__c_sort_lamap_refs(h_, "elsewhere", &list, &err)) << std::hex << err;
    EXPECT_EQ(list->count, 4);
    // The sections stay in the list even when no inclusion suits the path, so incl can be null and
    // has to be checked before use. No archive record is fetched again.
    EXPECT_EQ(list->entries[0].incl, nullptr);
    EXPECT_EQ(asked(QIX__ARCH_REQ_MT).size(), 1u);
}

TEST_F(Browse, DatabaseDirectoriesBrowseWithACommaAfterTheIdentifier)
{
    ASSERT_NE(connect_browse(), nullptr);
    enter(20);
    RemoteSection db = sec(1000);
    // The directory name has a slash after the identifier where the inclusion has a comma.
    // Compared as they stand they would differ and incl would be null; the inclusion found keeps
    // its own form.
    db.path = "database,db1,x";
    reply(3, QIX__DIR_NAME_RES_MT, std::string(4, '\0') + "database,db1/x" + std::string(1, '\0'));
    bulk(4, be32(21) + be32(0));
    bulk(5, arch_reply({{0, arch_data(db)}}));
    qix__sal *list = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__c_sort_lamap_refs(h_, nullptr, &list, &err)) << std::hex << err;
    ASSERT_EQ(list->count, 1);
    ASSERT_NE(list->entries[0].incl, nullptr);
    EXPECT_STREQ(list->entries[0].incl->path, "database,db1,x");
}

// Works on engine records alone and never connects, so h_ stays null.
TEST_F(Browse, NamerecSectionsFollowTheLamap)
{
    qix__dir_h *top = nullptr;
    int err = 0;
    ASSERT_TRUE(qix__read_superdir(fh_, &top, &err));
    qix__dir_rec c;
    qix__dir_rec_init(&c, top);
    qix__dir_h *sub = nullptr;
    ASSERT_TRUE(qix__add_subdir(&c, "d", 0, nullptr, &sub, &err));
    ASSERT_TRUE(qix__add_name(&c, "d", 1, nullptr, &err));
    // The lamap below has three entries, for lamx 0 to 2, so lamx 3 has no amx.
    ASSERT_TRUE(qix__add_name(&c, "d", 3, nullptr, &err));
    cvu_num_list *lamap = nullptr, *out = nullptr;
    for (int amx : {40, 41, 42})
        cvu__add_to_num_list(&lamap, amx, &err);
    ASSERT_TRUE(qix__c_namerec_info(lamap, &c, &out, &err)) << std::hex << err;
    // The result is a flat list of pairs. The subdirectory at lamx 0 gives 40 and 2, and the plain
    // name at lamx 1 gives 41 and 1. For lamx 3 the pair holds the lamx itself and an error code,
    // while the call still succeeds. amx 42 is missing because no name was added at lamx 2.
    EXPECT_EQ(std::vector<int>(out->values, out->values + out->count),
              (std::vector<int>{40, 2, 41, 1, 3, QIX_ERR_LAMAP_INDEX}));
    qix__dir_rec_term(&c);
    cvu__free_num_list(&lamap);
    cvu__free_num_list(&out);
    qix__free_dir(sub, nullptr);
    qix__free_dir(top, nullptr);
}

} // namespace
