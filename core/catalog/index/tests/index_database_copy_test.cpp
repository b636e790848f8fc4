/* Whole-database copy and compaction: what moves, what keeps its rx, what
 * the copy refuses, and that a failed copy leaves nothing behind. */
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/catalog/index/tests/support/index_test_support.h"

namespace
{

using kd_test::be32;
using kd_test::IndexTest;
using kd_test::patch_file;
using kd_test::read_file;

constexpr int kRw = QIX_O_READWRITE;
constexpr int kRo = QIX_O_READ;
constexpr int kBs = QIX_DEFAULT_BLOCK_SIZE;

bool exists(const std::string &p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

/* The data of the record of rx. */
std::string record_data(qix__fh *fh, int rx)
{
    qix__imrec *rec = nullptr;
    int err = 0;
    EXPECT_TRUE(qix__read_imrec(fh, QIX_RT_ANY, rx, &rec, &err)) << std::hex << err << " rx " << rx;
    if (rec == nullptr) return {};
    std::string out(reinterpret_cast<char *>(rec->data), static_cast<size_t>(rec->used_len));
    qix__free_imrec(&rec, nullptr);
    return out;
}

class CopyTest : public IndexTest
{
  protected:
    /* A closed database at p holding records 20 to 24 of 1 to 5 blocks,
     * each filled with its own byte. */
    void make_source(const std::string &p)
    {
        qix__fh *fh = fresh_db(p, kRw);
        ASSERT_NE(fh, nullptr);
        for (int i = 0; i < 5; ++i)
            ASSERT_EQ(write_record(fh, 0, (i + 1) * kBs - QIX_RECHDR_LEN, QIX_RT_DIRECTORY,
                                   static_cast<unsigned char>('a' + i)),
                      QIX_RX_FIRST_FREE + i);
        int err = 0;
        ASSERT_TRUE(qix__close(fh, &err)) << err;
    }

    void expect_same_records(qix__fh *a, qix__fh *b)
    {
        for (int rx = QIX_RX_FIRST_FREE; rx < QIX_RX_FIRST_FREE + 5; ++rx)
            EXPECT_EQ(record_data(a, rx), record_data(b, rx)) << "rx " << rx;
    }
};

TEST_F(CopyTest, CompactionMovesTheLastRecordDownOverAFreeExtent)
{
    std::string p = path();
    make_source(p);
    qix__fh *fh = open_db(p, kRw);
    ASSERT_NE(fh, nullptr);
    ASSERT_EQ(write_record(fh, 30, 20, QIX_RT_STAT, 'z'), 30); /* placed at the end */
    release_record(fh, 24); /* the 5 blocks right before it */
    int err = 0;
    ASSERT_TRUE(qix__write_control(fh, 0, &err)) << std::hex << err;
    ASSERT_EQ(free_extents(fh).size(), 1u);
    ASSERT_EQ(free_extents(fh)[0].second, 5u);

    std::vector<uint32_t> before;
    for (int rx = 0; rx < qix__reloc_recs(fh); ++rx)
        before.push_back(kd::qix::reloc_entry(fh, rx));
    size_t size_before = read_file(p).size();
    std::string last = record_data(fh, 30);

    ASSERT_TRUE(qix__collapse(fh, &err)) << std::hex << err;
    for (int rx = 0; rx < qix__reloc_recs(fh); ++rx) {
        uint32_t want = rx == 30 ? before[30] - 5 : before[rx];
        EXPECT_EQ(kd::qix::reloc_entry(fh, rx), want) << "rx " << rx;
    }
    expect_checksum_kept(fh);
    EXPECT_EQ(read_file(p).size(), size_before - 5u * kBs);
    EXPECT_EQ(read_file(p)[QIX_HDR_OPEN_STATE], QIX_STATE_UPDATING);
    EXPECT_TRUE(free_extents(fh).empty());
    ASSERT_TRUE(qix__close(fh, &err)) << err;

    fh = open_db(p, kRo);
    ASSERT_NE(fh, nullptr);
    EXPECT_EQ(record_data(fh, 30), last);
    EXPECT_EQ(record_data(fh, 20), std::string(kBs - QIX_RECHDR_LEN, 'a'));
    EXPECT_EQ(record_data(fh, 23), std::string(4 * kBs - QIX_RECHDR_LEN, 'd'));
    ASSERT_TRUE(qix__close(fh, &err));
}

TEST_F(CopyTest, PhysicalCopyEndsAfterTheLastInUseBlock)
{
    std::string p = path();
    make_source(p);
    std::string original = read_file(p);
    /* Free blocks at the end: the file runs on past its table. */
    patch_file(p, original.size(), std::string(10 * kBs, '\0'));
    qix__fh *src = open_db(p, kRo);
    ASSERT_NE(src, nullptr);
    int err = 0;
    ASSERT_TRUE(qix__set_new_blocksize(kBs, &err));
    qix__fh *copy = nullptr;
    ASSERT_TRUE(qix__copy_file(src, path("indices.upd").c_str(), &copy, &err)) << std::hex << err;
    EXPECT_EQ(qix__get_new_blocksize(), 0) << "a setting equal to the source's is unset";
    EXPECT_EQ(copy->block_size, kBs);
    EXPECT_EQ(kd::qix::hdr_word(copy, QIX_HDR_CREATE_TIME), kd::qix::hdr_word(src, QIX_HDR_CREATE_TIME))
        << "a physical copy keeps the source's header";
    expect_same_records(src, copy);
    ASSERT_TRUE(qix__close(copy, &err)) << err;
    ASSERT_TRUE(qix__close(src, &err));
    std::string copied = read_file(path("indices.upd"));
    EXPECT_EQ(copied.size(), original.size());
    EXPECT_EQ(copied.substr(QIX_HEADER_REC_LEN), original.substr(QIX_HEADER_REC_LEN));
}

TEST_F(CopyTest, OtherBlockSizeCopiesRecordByRecordKeepingEveryRx)
{
    std::string p = path();
    make_source(p);
    qix__fh *src = open_db(p, kRo);
    ASSERT_NE(src, nullptr);
    int err = 0;
    ASSERT_TRUE(qix__set_new_blocksize(128, &err));
    qix__fh *copy = nullptr;
    ASSERT_TRUE(qix__copy_file(src, path("indices.upd").c_str(), &copy, &err)) << std::hex << err;
    qix__set_new_blocksize(0, &err);
    EXPECT_EQ(copy->block_size, 128);
    expect_same_records(src, copy);
    for (int rx = QIX_RX_ARCHIVE_MAP; rx < QIX_RX_FIRST_FREE; ++rx)
        EXPECT_EQ(kd::qix::reloc_entry(copy, rx), 0u) << rx;
    ASSERT_TRUE(qix__close(copy, &err)) << err;
    ASSERT_TRUE(qix__close(src, &err));
    copy = open_db(path("indices.upd"), kRo);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(record_data(copy, 22), std::string(3 * kBs - QIX_RECHDR_LEN, 'c'));
    ASSERT_TRUE(qix__close(copy, &err));
}

TEST_F(CopyTest, RefusedAndFailedCopiesLeaveNoFileOfTheirOwn)
{
    std::string p = path();
    make_source(p);
    std::string target = path("indices.upd");
    int err = 0;
    qix__fh *copy = nullptr;

    qix__fh *rw = open_db(p, kRw);
    ASSERT_NE(rw, nullptr);
    EXPECT_FALSE(qix__copy_file(rw, target.c_str(), &copy, &err));
    EXPECT_EQ(err, QIX_ERR_SOURCE_NOT_RDONLY);
    EXPECT_FALSE(exists(target));
    ASSERT_TRUE(qix__close(rw, &err));

    qix__fh *src = open_db(p, kRo);
    ASSERT_NE(src, nullptr);
    std::ofstream(target) << "keep me";
    EXPECT_FALSE(qix__copy_file(src, target.c_str(), &copy, &err));
    EXPECT_EQ(err, QIX_ERR_TARGET_EXISTS);
    EXPECT_EQ(read_file(target), "keep me");
    ASSERT_TRUE(qix__close(src, &err));

    /* A record whose header names another rx stops the record copy. */
    uint32_t block = 0;
    src = open_db(p, kRo);
    ASSERT_NE(src, nullptr);
    block = kd::qix::reloc_entry(src, 22);
    ASSERT_TRUE(qix__close(src, &err));
    patch_file(p, static_cast<size_t>(block) * kBs + 4, be32(21));
    src = open_db(p, kRo);
    ASSERT_NE(src, nullptr);
    ASSERT_TRUE(qix__set_new_blocksize(256, &err));
    std::string other = path("other.upd");
    EXPECT_FALSE(qix__copy_file(src, other.c_str(), &copy, &err));
    EXPECT_EQ(err, QIX_ERR_SELF_RX);
    qix__set_new_blocksize(0, &err);
    ASSERT_EQ(copy, nullptr);
    EXPECT_FALSE(exists(other));
    ASSERT_TRUE(qix__close(src, &err));
}

} // namespace
