// How the virtual tape reads the kernel's free lists to choose the folio
// sizes it asks the page cache for.
#include "core/devices/internal/virtual_tape_internal.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

TEST(VirtualTapeMemory, TheLargestFreeOrderIsReadFromZonesThatServeThePageCache)
{
    struct Case {
        const char *text;
        int order;
    } cases[] = {
        // The DMA zone's large blocks never serve the page cache.
        {"Node 0, zone      DMA  0 0 0 0 0 0 0 0 1 1 3\n"
         "Node 0, zone    DMA32  17744 15692 6371 3130 1014 444 192 86 44 12 0\n"
         "Node 0, zone   Normal  46830 9529 515 441 18 7 0 0 0 0 0\n",
         9},
        {"Node 0, zone      DMA  0 0 0 0 0 0 0 0 1 1 3\n"
         "Node 0, zone   Normal  46830 9529 515 441 18 7 0 0 0 0 0\n",
         5},
        // Two nodes: the larger of them; a last line without its newline.
        {"Node 0, zone   Normal  5 0 0 0\nNode 1, zone   Normal  0 0 0 0 0 0 2 0", 6},
        // Nothing free at all is order 0, as it gives nothing larger.
        {"Node 0, zone   Normal  0 0 0 0 0 0 0 0 0 0 0\n", 0},
        // No zone that serves the page cache: not known.
        {"Node 0, zone      DMA  0 0 0 0 0 0 0 0 1 1 3\n", -1},
        {"", -1},
        {"zone\n", -1},
        {"something else entirely\n", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kd::rvt::largest_free_order(c.text), c.order) << c.text;
}

TEST(VirtualTapeMemory, PiecesAndReadBacksFollowTheFreeBlocks)
{
    if (sysconf(_SC_PAGESIZE) != 4096) GTEST_SKIP() << "the sizes below are of 4 KiB pages";
    struct Case {
        int order_now;
        size_t piece, block_piece;
        bool huge_2mib, huge_1mib;
    } cases[] = {
        // not known: as large as ever
        {-1, kd::rvt::kWritePiece, kd::rvt::kBlockPiece, true, true},
        {10, kd::rvt::kWritePiece, kd::rvt::kBlockPiece, true, true},
        {9, kd::rvt::kWritePiece, kd::rvt::kBlockPiece, true, true},
        {8, kd::rvt::kWritePiece, kd::rvt::kBlockPiece, false, true},
        {7, kd::rvt::kWritePiece, kd::rvt::kWritePiece, false, false},
        {5, 128 * 1024, 128 * 1024, false, false},
        {3, 32 * 1024, 32 * 1024, false, false},
        // never below what comes without compacting
        {0, 32 * 1024, 32 * 1024, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(kd::rvt::write_piece(c.order_now), c.piece) << c.order_now;
        EXPECT_EQ(kd::rvt::block_piece(2 << 20, c.order_now), c.block_piece) << c.order_now;
        // A block below a block piece goes as gathered blocks do.
        EXPECT_EQ(kd::rvt::block_piece(512 << 10, c.order_now), c.piece) << c.order_now;
        EXPECT_EQ(kd::rvt::large_folios_free(2 << 20, c.order_now), c.huge_2mib) << c.order_now;
        EXPECT_EQ(kd::rvt::large_folios_free(1 << 20, c.order_now), c.huge_1mib) << c.order_now;
    }
    // The kernel's own lists read as some order on Linux.
    EXPECT_GE(kd::rvt::free_order(), 0);
}

} // namespace
