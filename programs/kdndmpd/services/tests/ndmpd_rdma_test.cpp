// The RDMA buffer list.
#include <gtest/gtest.h>

#include <vector>

#include "platform/memory/memory.h"
#include "programs/kdndmpd/services/ndmpd_rdma.h"

namespace
{

// Tests a linked list of buffers, worked on either directly or through a service context in data
// mode. SetUp joins list, data and cxt by pointer, so inserts and removals made through cxt show
// up in list, where keys() walks them from head to tail. TearDown frees the list object itself, so
// it still works after a test has cleared data.rdma_buffers.
class RdmaList : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        mm__init();
        cxt.mode = NDMPD_SHM_MODE_DATA;
        cxt.data = &data;
        data.rdma_buffers = &list;
    }
    void TearDown() override
    {
        // Comes before the memory module is shut down. A test may already have emptied the list,
        // so this also runs with a null head.
        ndmpdRdmaBufFree(&list);
        mm__term();
    }
    std::vector<uint64_t> keys() const
    {
        std::vector<uint64_t> k;
        for (const ndmpd_rdma_buf *e = list.head; e != nullptr; e = e->next)
            k.push_back(e->key);
        return k;
    }
    ndmpd_rdma_list list{};
    ndmpd_data_record data{};
    ndmpd_svc_context cxt{};
};

TEST_F(RdmaList, InitSizesUnitsAndMakesItsBuffers)
{
    int err = 0;
    ASSERT_TRUE(ndmpdRdmaBufInit(&list, 4u << 20, 0, 1, &err));
    EXPECT_EQ(list.unit_size, NDMPD_RDMA_MAX_UNIT);
    EXPECT_EQ(list.unit_count, 4u);
    ASSERT_NE(list.head, nullptr);
    EXPECT_EQ(list.head->next, list.tail);
    EXPECT_NE(list.tail->data, nullptr);
    // Frees the two buffers so that the same list object can be set up again, this time without
    // any.
    ndmpdRdmaBufFree(&list);
    ASSERT_TRUE(ndmpdRdmaBufInit(&list, 65536, 1, 0, &err));
    EXPECT_EQ(list.unit_size, 65536u);
    EXPECT_EQ(list.head, nullptr);
}

TEST_F(RdmaList, RemovingTheMiddleKeepsTheOthersLinked)
{
    int err = 0;
    ASSERT_TRUE(ndmpdRdmaBufInit(&list, 65536, 1, 0, &err));
    unsigned char a[8], b[8], c[8];
    ASSERT_TRUE(ndmpdInsertRdmaBuf(&cxt, a, 1, &err));
    ASSERT_TRUE(ndmpdInsertRdmaBuf(&cxt, b, 2, &err));
    ASSERT_TRUE(ndmpdInsertRdmaBuf(&cxt, c, 3, &err));
    ASSERT_TRUE(ndmpdRemoveRdmaBuf(&cxt, 2, 1, &err));
    // Inserts append at the tail, so 1, 2, 3 without 2 reads 1, 3.
    EXPECT_EQ(keys(), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(list.tail->key, 3u);
    // An unknown key changes nothing; the last removed moves the tail back.
    ASSERT_TRUE(ndmpdRemoveRdmaBuf(&cxt, 9, 1, &err));
    ASSERT_TRUE(ndmpdRemoveRdmaBuf(&cxt, 3, 1, &err));
    EXPECT_EQ(keys(), (std::vector<uint64_t>{1}));
    EXPECT_EQ(list.tail, list.head);
    ASSERT_TRUE(ndmpdRemoveRdmaBuf(&cxt, 1, 1, &err));
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    // Without a list: a precondition.
    data.rdma_buffers = nullptr;
    EXPECT_FALSE(ndmpdInsertRdmaBuf(&cxt, a, 1, &err));
    EXPECT_EQ(err, 26);
}

} // namespace
