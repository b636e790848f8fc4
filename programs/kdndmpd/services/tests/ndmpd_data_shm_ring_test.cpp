// The ring of the data-path area as one side sees it: every index and
// count the other process writes is checked before a slot is made from it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "platform/ipc/post_wait.h"
#include "platform/ipc/shared_memory.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "programs/kdndmpd/services/internal/ndmpd_shm_internal.h"

namespace
{

class NdmpdShmRing : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        tio__init();
        pw__init();
        ssm__init();
        char name[NDMPD_SHM_NAME_SIZE];
        int err = 0;
        // Six records, as the ring a policy without a data buffer size gets
        // (sized from the policy by the mover's tests, which have one).
        ASSERT_EQ(ndmpdshmcreate(6 * 4096, nullptr, &area, NDMPD_SHM_SIZED, 4096, 0, name, &err), 1)
            << err;
    }
    void TearDown() override
    {
        int err = 0;
        if (area != nullptr) ndmpdshmdestroy(&area, NDMPD_AREA_DATA_PATH, &err);
        ssm__term();
        pw__term();
        tio__term();
    }
    unsigned char *at(size_t member) { return area + NDMPD_DP_RING + member; }

    ndmpd_area *area = nullptr;
};

TEST_F(NdmpdShmRing, SlotsComeFromCheckedIndexesOnly)
{
    kd::ndmpd::ShmRing ring;
    int err = 0;
    ASSERT_TRUE(kd::ndmpd::shm_ring_open(&ring, area, true, nullptr, &err));
    EXPECT_EQ(ring.count, 6u);
    EXPECT_EQ(ring.slot_size, 4096u);
    unsigned put = 9, get = 9;
    ASSERT_TRUE(kd::ndmpd::shm_ring_indexes(ring, &put, &get));
    EXPECT_EQ(put, 0u);
    kd::ndmpd::shm_ring_advance_put(ring, 5);
    ASSERT_TRUE(kd::ndmpd::shm_ring_indexes(ring, &put, &get));
    EXPECT_EQ(put, 0u) << "the index wraps at the count";
    EXPECT_EQ(kd::ndmpd::shm_ring_slot(ring, 5), area + ring.buffer + 5 * 4096);

    // What the other process could write into the descriptor.
    struct Case {
        size_t member;
        uint32_t value;
        size_t width;
    } cases[] = {
        {offsetof(ndmpd_ring, put), 6, 1},
        {offsetof(ndmpd_ring, get), 255, 1},
        {offsetof(ndmpd_ring, count), 200, 1},
        {offsetof(ndmpd_ring, count), 1, 1},
        {offsetof(ndmpd_ring, slot_size), 1u << 30, 4},
        {offsetof(ndmpd_ring, session_buffer), 0, 4},
        {offsetof(ndmpd_ring, service_buffer), 1u << 31, 4},
    };
    for (const Case &c : cases) {
        unsigned char saved[4];
        std::memcpy(saved, at(c.member), c.width);
        std::memcpy(at(c.member), &c.value, c.width);
        EXPECT_FALSE(kd::ndmpd::shm_ring_indexes(ring, &put, &get))
            << "member at " << c.member << " = " << c.value;
        kd::ndmpd::ShmRing again;
        EXPECT_FALSE(kd::ndmpd::shm_ring_open(&again, area, false, nullptr, &err))
            << "member at " << c.member << " = " << c.value;
        std::memcpy(at(c.member), saved, c.width);
        EXPECT_TRUE(kd::ndmpd::shm_ring_indexes(ring, &put, &get));
    }
}

} // namespace
