/*
 * Drives the mm__ allocation calls and judges them mostly by what they report. A callback gathers
 * the report texts, and the tests compare them with text built from a block's address, tag and
 * allocation number. Damage is made on purpose in the guard bytes or header around a block and
 * undone before a release that has to stay quiet. Settings come from environment variables, so
 * they are set before mm__init() on the thread concerned; the callback is registered after it, and
 * mm__term() closes the sequence. Several tests add a second thread, either with a table of its
 * own or on a borrowed context array.
 */
#include "platform/memory/memory.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory/module_context.h"
#include "platform/memory/internal/memory_internal.h"

namespace
{

// Collects the manager's reports of this thread.
struct Reports {
    std::vector<std::string> lines;
    // Static, so that its address fits the plain callback mm__set_cb() takes; arg is the Reports
    // object registered along with it. The text is copied, and one call makes one element even
    // when the text holds several line breaks.
    static void take(void *arg, const char *text)
    {
        static_cast<Reports *>(arg)->lines.emplace_back(text);
    }
    std::string all() const
    {
        std::string s;
        for (const auto &l : lines)
            s += l;
        return s;
    }
};

// Gives upper-case digits without prefix or padding, the form the reports use for addresses:
// 0x7f10 becomes "7F10".
std::string hex(const void *p)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lX",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

// Each test starts the module in its own process with the settings it names.
class Memory : public testing::Test
{
  protected:
    // The variable has to be in the environment before mm__init(), and the final 1 makes setenv
    // replace a value that is already there. Passing nullptr leaves the environment as it is.
    void start(const char *tracking = "1")
    {
        if (tracking != nullptr) setenv(MM_ENV_MAINTAIN_TABLE, tracking, 1);
        mm__init();
        mm__set_cb(&reports, Reports::take);
    }
    void TearDown() override
    {
        // The registered pointer refers to a member of the fixture, so it is withdrawn before the
        // fixture is destroyed.
        mm__set_cb(nullptr, nullptr);
        mm__term();
    }
    Reports reports;
};

TEST_F(Memory, BlocksOfAnySizeCheckIntact)
{
    start();
    // Two zero-byte requests must still give two distinct non-null pointers, and both are released
    // like larger blocks.
    void *a = mm__malloc("TEST/zero", 0);
    void *b = mm__malloc("TEST/zero", 0);
    void *c = mm__valloc("TEST/big", 100000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % 16, 0u);
    EXPECT_EQ(mm__check_all("TEST/check"), 1);
    mm__free("TEST/free", a);
    mm__free("TEST/free", b);
    mm__free("TEST/free", c);
    EXPECT_TRUE(reports.lines.empty()) << reports.all();
}

TEST_F(Memory, BytesPastTheEndAreReportedOncePerByte)
{
    start();
    auto *p = static_cast<char *>(mm__malloc("TEST/small", 4));
    // Index 4 is the first byte behind a 4-byte block, which is where the manager's trailing guard
    // begins.
    p[4] = 'x';
    EXPECT_EQ(mm__check_all("TEST/check"), 0);
    // A single callback text spans both printed lines, hence one expected element. #1 is the
    // number of the first allocation made in this test.
    std::string line =
        "(mm) heap corruption detected from TEST/check after TEST/small #1\n     (at " + hex(p) +
        ", 4 bytes)\n";
    ASSERT_EQ(reports.lines.size(), 1u);
    EXPECT_EQ(reports.lines[0], line);
    // The damage at p[4] is still in place, so the next check finds two bad bytes, p[4] and p[5],
    // and reports twice.
    p[5] = 'y';
    reports.lines.clear();
    EXPECT_EQ(mm__check_all("TEST/check"), 0);
    EXPECT_EQ(reports.lines.size(), 2u);
    // A damaged block is still released, with the damage reported.
    reports.lines.clear();
    mm__free("TEST/free", p);
    EXPECT_EQ(reports.lines.size(), 2u);
    EXPECT_NE(reports.lines[0].find("from TEST/free after TEST/small"), std::string::npos);
}

TEST_F(Memory, BytesBeforeTheStartAreReported)
{
    start();
    auto *p = static_cast<unsigned char *>(mm__malloc("TEST/small", 4));
    // The header ends where the data begins: stepping back MM_HEADER_BYTES reaches its start, and
    // the offset then selects the guard inside it.
    unsigned char *lead = p - MM_HEADER_BYTES + MM_OFFSET_LEAD_GUARD;
    // The leading guard is under the checksum: one damaged byte shows as a bad
    // checksum, two that cancel out in it show as two damaged guard bytes.
    lead[7] ^= 1;
    EXPECT_EQ(mm__check_all("TEST/check"), 0);
    ASSERT_EQ(reports.lines.size(), 1u);
    EXPECT_NE(reports.lines[0].find("before TEST/small: checksum"), std::string::npos);
    // Flipping the same bit here as in lead[7] brings the checksum back to its stored value, so
    // the check gets as far as the guard bytes and finds two of them wrong.
    lead[5] ^= 1;
    reports.lines.clear();
    EXPECT_EQ(mm__check_all("TEST/check"), 0);
    std::string line =
        "(mm) heap corruption detected from TEST/check before TEST/small #1\n     (at " + hex(p) +
        ", 4 bytes)\n";
    // The report names the block and not the damaged byte, so two bad bytes give two identical
    // texts.
    EXPECT_EQ(reports.all(), line + line);
    // A second XOR with the same value restores both bytes, and the block is intact again when it
    // is released.
    lead[7] ^= 1;
    lead[5] ^= 1;
    mm__free("TEST/free", p);
}

TEST_F(Memory, DamagedHeaderGivesTheChecksumReportAlone)
{
    start();
    auto *p = static_cast<unsigned char *>(mm__malloc("TEST/small", 4));
    unsigned char *size_field = p - MM_HEADER_BYTES + MM_OFFSET_SIZE;
    p[4] = 'x'; // also a guard byte: not reported once the header is bad
    *size_field ^= 0x10;
    EXPECT_EQ(mm__check_all("TEST/check"), 0);
    ASSERT_EQ(reports.lines.size(), 1u) << reports.all();
    // The checksum value is not known to the test, so a pattern stands in for it. The raw strings
    // contain real line breaks that match those of the report, and the address consists of hex
    // digits, which need no escaping. The size must still read 4 bytes although the header's size
    // field was altered.
    std::regex shape(
        R"(\(mm\) heap corruption detected from TEST/check before TEST/small: checksum 0x[0-9A-F]+ failed
\(at )" +
        hex(p) + R"(, 4 bytes\)
)");
    EXPECT_TRUE(std::regex_match(reports.lines[0], shape)) << reports.lines[0];
    *size_field ^= 0x10;
    // 'Z' is what an intact guard byte holds. Both changes have to be undone before the release.
    p[4] = 'Z';
    mm__free("TEST/free", p);
}

TEST_F(Memory, DoubleReleaseIsReportedWithTheHistory)
{
    start();
    void *p = mm__malloc("TEST/block", 8);
    void *q = mm__malloc("TEST/other", 8);
    mm__free("TEST/first free", p);
    mm__free("TEST/again", p);
    EXPECT_EQ(reports.all(),
              "(mm) attempt to free unallocated entry at " + hex(p) +
                  ", from TEST/again\n     this block was freed 1 free ago by TEST/first free\n");
    reports.lines.clear();
    // The refused release in between does not enter the history: the frees on record are p and
    // then q, so p's lies 2 back and not 3.
    mm__free("TEST/second free", q);
    mm__free("TEST/again", p);
    EXPECT_EQ(reports.all(),
              "(mm) attempt to free unallocated entry at " + hex(p) +
                  ", from TEST/again\n     this block was freed 2 frees ago by TEST/first free\n");
    EXPECT_EQ(mm__check_all("TEST/check"), 1);
}

TEST_F(Memory, DoubleReleaseBeyondTheHistory)
{
    start();
    // Far larger than the 8-byte fillers, which makes it less likely that one of them is placed at
    // this address.
    void *p = mm__malloc("TEST/block", 3000);
    mm__free("TEST/free", p);
    // Keep p's address out of the way while 100 other blocks come and go.
    std::vector<void *> held;
    for (int i = 0; i < 100; ++i)
        held.push_back(mm__malloc("TEST/filler", 8));
    // These 100 releases fill the whole history the report speaks of, which pushes out the record
    // of p. The fillers are all allocated first, so none of them can reuse the address of another.
    for (void *h : held)
        mm__free("TEST/filler free", h);
    reports.lines.clear();
    // If a filler had received p's address, its own release would be in the history under that
    // address and the expected text would not apply.
    bool reused = false;
    for (void *h : held)
        reused = reused || h == p;
    if (reused) GTEST_SKIP() << "the heap handed the address out again";
    mm__free("TEST/again", p);
    EXPECT_EQ(
        reports.all(),
        "(mm) attempt to free unallocated entry at " + hex(p) +
            ", from TEST/again\n     this block was not freed in the most recent 100 calls to "
            "mm__free()\n");
}

TEST_F(Memory, ResizeKeepsContentsAndTracking)
{
    start();
    // Resizing a null pointer allocates a new block.
    auto *p = static_cast<char *>(mm__realloc("TEST/new", nullptr, 4));
    ASSERT_NE(p, nullptr);
    std::memcpy(p, "abc", 4);
    p = static_cast<char *>(mm__realloc("TEST/grown", p, 5000));
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p, "abc");
    // The last byte that belongs to the caller; writing it must leave the guard untouched, which
    // the check confirms.
    p[4999] = 'z';
    EXPECT_EQ(mm__check_all("TEST/check"), 1);
    reports.lines.clear();
    mm__dump();
    ASSERT_GE(reports.lines.size(), 2u);
    // The entry carries the new size and the tag of the resize, not the tag under which the block
    // was first made.
    EXPECT_NE(reports.lines.back().find("5000 bytes @"), std::string::npos);
    EXPECT_NE(reports.lines.back().find(": TEST/grown\n"), std::string::npos);
    reports.lines.clear();
    // Resizing to 0 releases the block and returns null. This is no error, so neither the call nor
    // the check after it may report anything.
    EXPECT_EQ(mm__realloc("TEST/gone", p, 0), nullptr);
    mm__check_all("TEST/check");
    EXPECT_TRUE(reports.lines.empty()) << reports.all();
}

TEST_F(Memory, ResizeOfAReleasedBlockIsRefused)
{
    start();
    void *p = mm__malloc("TEST/block", 8);
    mm__free("TEST/free", p);
    // The stale pointer is refused with a null result and one report, without a history line such
    // as mm__free() adds.
    EXPECT_EQ(mm__realloc("TEST/late", p, 16), nullptr);
    EXPECT_EQ(reports.all(),
              "(mm) invalid realloc of " + hex(p) + " from TEST/late; returning NULL\n");
}

TEST_F(Memory, UntrackedBlocksWork)
{
    start("0");
    auto *p = static_cast<char *>(mm__malloc("TEST/block", 3));
    p = static_cast<char *>(mm__realloc("TEST/grow", p, 300));
    auto *z = static_cast<int *>(mm__calloc("TEST/zeros", 10, sizeof(int)));
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(z[i], 0);
    mm__free("TEST/free", p);
    // Takes the address of the pointer, so that it can set the caller's variable to null after the
    // release.
    mm__cfree("TEST/cfree", &z);
    EXPECT_EQ(z, nullptr);
    mm__dump();
    EXPECT_EQ(reports.all(), "(mm) allocation tracking table is not enabled\n");
}

TEST_F(Memory, ImpossibleSizesAreRefusedWithAReport)
{
    start();
    void *live = mm__malloc("TEST/live", 10);
    // The product is 2^40 bytes, more than a 32-bit int can hold, so a wrapped multiplication
    // would ask for 0 bytes and wrongly succeed.
    EXPECT_EQ(mm__calloc("TEST/huge", 1 << 20, 1 << 20), nullptr);
    EXPECT_EQ(mm__malloc("TEST/negative", -1), nullptr);
    // Each refusal makes two reports, the reason and a summary of current use. The summary counts
    // only the live 10-byte block, so the failed requests leave no trace in the totals.
    ASSERT_EQ(reports.lines.size(), 4u);
    EXPECT_EQ(reports.lines[0], "(mm) mm__calloc from TEST/huge: no heap space left\n");
    EXPECT_EQ(reports.lines[1], "(mm) 1 current allocations using 10 bytes in 1 blobs\n");
    EXPECT_EQ(reports.lines[2], "(mm) mm__malloc from TEST/negative: no heap space left\n");
    mm__free("TEST/free", live);
}

TEST_F(Memory, DumpListsBlocksByAllocationNumber)
{
    start();
    std::vector<void *> blocks;
    for (int i = 0; i < 90; ++i)
        blocks.push_back(mm__malloc("TEST/many", i));
    // Releases from full blobs reorder the chain.
    for (int i = 0; i < 90; i += 3)
        mm__cfree("TEST/some", &blocks[i]);
    reports.lines.clear();
    mm__dump();
    // One heading and one line for each live block: 90 were made, and the loop over 0, 3, ... 87
    // released 30 of them. That loop also set the released slots to null, which the clean-up at
    // the end relies on to skip them.
    ASSERT_EQ(reports.lines.size(), 61u);
    EXPECT_NE(reports.lines[0].find(
                  "Memory Manager (mm_) allocation table contents\n    90 allocs, 30 frees, "),
              std::string::npos);
    EXPECT_NE(reports.lines[0].find(" now in 60 entries using 3 blobs\n"), std::string::npos)
        << reports.lines[0];
    int last = 0;
    for (size_t i = 1; i < reports.lines.size(); ++i) {
        // Each entry line starts with its allocation number, and atoi stops at the first character
        // after it. Strictly rising numbers also rule out duplicates.
        int number = std::atoi(reports.lines[i].c_str());
        EXPECT_GT(number, last);
        last = number;
    }
    reports.lines.clear();
    for (void *b : blocks)
        if (b != nullptr) mm__free("TEST/rest", b);
    EXPECT_TRUE(reports.lines.empty()) << reports.all();
}

TEST_F(Memory, VerifyLooksOneBlockUp)
{
    start();
    void *p = mm__malloc("TEST/block", 12);
    mm__verify("TEST/verify", 1, p);
    // With 0 as the second argument an intact block is passed over in silence; with 1 it is
    // confirmed by a report. Hence one line from two calls.
    mm__verify("TEST/verify", 0, p);
    ASSERT_EQ(reports.lines.size(), 1u);
    std::string addr = hex(p);
    // The address is right-aligned to 8 columns: 7 digits get one leading space, 12 digits get
    // none.
    EXPECT_EQ(reports.lines[0], "(mm) (from TEST/verify) " +
                                    std::string(addr.size() < 8 ? 8 - addr.size() : 0, ' ') + addr +
                                    " ok:     12 bytes alloc'ed from TEST/block, #1\n");
    mm__free("TEST/free", p);
    reports.lines.clear();
    mm__verify("TEST/verify", 1, p);
    EXPECT_EQ(reports.all(), "(mm) heap entry at " + addr + " not found, from TEST/verify\n");
}

TEST_F(Memory, TrackingSwitchedOnLaterLeavesEarlierBlocksUntracked)
{
    start("0");
    void *before = mm__malloc("TEST/before", 8);
    mm__enable_tracking();
    void *after = mm__malloc("TEST/after", 12);
    mm__dump();
    ASSERT_EQ(reports.lines.size(), 2u) << reports.all();
    // Both allocations are counted, but the 8 bytes made before tracking began are not in the
    // table, so the byte total is 12 in a single entry.
    EXPECT_NE(reports.lines[0].find("2 allocs, 0 frees, 12 bytes now in 1 entries using 1 blobs"),
              std::string::npos)
        << reports.lines[0];
    EXPECT_NE(reports.lines[1].find("12 bytes @"), std::string::npos);
    EXPECT_NE(reports.lines[1].find(": TEST/after\n"), std::string::npos);
    reports.lines.clear();
    // A block made before tracking has no table entry, yet its release must not be taken for a
    // double one.
    mm__free("TEST/free", before);
    mm__free("TEST/free", after);
    EXPECT_TRUE(reports.lines.empty()) << reports.all();
    // The tracked block's second release is caught.
    mm__free("TEST/again", after);
    EXPECT_EQ(reports.lines.size(), 2u);
    EXPECT_EQ(reports.lines[0],
              "(mm) attempt to free unallocated entry at " + hex(after) + ", from TEST/again\n");
}

TEST_F(Memory, TermWithLiveBlocksKeepsTheTable)
{
    start();
    void *p = mm__malloc("TEST/kept", 8);
    // The block is still live here, so its entry has to outlast the term. Otherwise the release
    // after the next init would be reported as unallocated. TearDown() supplies the term for that
    // second init.
    mm__term();
    mm__init();
    mm__free("TEST/free", p);
    EXPECT_TRUE(reports.lines.empty()) << reports.all();
}

TEST_F(Memory, ABlockTrackedByAnotherThreadIsNotReleasedHere)
{
    start();
    void *p = mm__malloc("TEST/mine", 8);
    std::string seen;
    std::thread t([&] {
        // The setting made by start() is still in the environment, so this thread tracks too, but
        // in a table that knows nothing of p.
        mm__init();
        Reports theirs;
        mm__set_cb(&theirs, Reports::take);
        mm__free("TEST/theirs", p);
        seen = theirs.all();
        mm__term();
    });
    t.join();
    EXPECT_EQ(seen, "(mm) attempt to free unallocated entry at " + hex(p) +
                        ", from TEST/theirs\n     this block was not freed in the most recent 100 "
                        "calls to mm__free()\n");
    // A quiet release by the owner shows that the other thread's attempt left both the block and
    // its entry alone.
    mm__free("TEST/free", p);
    EXPECT_TRUE(reports.lines.empty()) << reports.all();
}

TEST_F(Memory, ReleasedTrackedBlocksAreRefusedOnEveryThread)
{
    start();
    // Enough releases that some blocks have gone back to the heap and some
    // have not yet.
    std::vector<void *> blocks;
    for (int i = 0; i < 200; ++i)
        blocks.push_back(mm__malloc("TEST/tracked", 24));
    for (void *p : blocks)
        mm__free("TEST/free", p);
    std::string seen;
    std::thread t([&] {
        mm__init();
        Reports theirs;
        mm__set_cb(&theirs, Reports::take);
        // This thread never tracked these blocks, so the refusals cannot come from its own table
        // or history.
        for (void *p : blocks)
            mm__free("TEST/theirs", p);
        seen = theirs.all();
        mm__term();
    });
    t.join();
    size_t refused = 0;
    // Counts the refusals in the joined text. Moving on by one character after a match keeps
    // find() from returning the same match again.
    for (size_t at = 0;
         (at = seen.find("attempt to free unallocated entry", at)) != std::string::npos; ++at)
        ++refused;
    EXPECT_EQ(refused, blocks.size());
    reports.lines.clear();
    // The last block released is the newest in this thread's history, and the 200 refused attempts
    // elsewhere have not moved it: still 1 free ago.
    mm__free("TEST/again", blocks.back());
    EXPECT_EQ(reports.all(), "(mm) attempt to free unallocated entry at " + hex(blocks.back()) +
                                 ", from TEST/again\n     this block was freed 1 free ago by "
                                 "TEST/free\n");
}

TEST_F(Memory, UntrackedBlocksMayBeReleasedByAnyThread)
{
    start("0");
    void *p = mm__malloc("TEST/mine", 8);
    std::thread t([&] {
        mm__init();
        mm__free("TEST/theirs", p);
        mm__term();
    });
    t.join();
    EXPECT_TRUE(reports.lines.empty());
}

TEST_F(Memory, BorrowingThreadsShareTheTableSafely)
{
    start();
    // The worker installs this array as its own context, so both threads work on the same table
    // and the same allocation counter.
    void *array = tls__get_context();
    std::atomic<int> ready{0};
    auto work = [&] {
        ready.fetch_add(1);
        // Each side waits until both have arrived, so that the two loops overlap. The thread is
        // started before work() runs here; in the other order this wait would not end.
        while (ready.load() < 2) {
        }
        std::vector<void *> held;
        for (int i = 0; i < 20000; ++i) {
            void *p = mm__malloc("TEST/shared", i % 64);
            p = mm__realloc("TEST/shared", p, i % 64 + 8);
            // Holds i = 0, 3, ... 19998, which is 6667 blocks per thread, while the others come
            // and go.
            if (i % 3 == 0)
                held.push_back(p); // the table grows while both threads use it
            else
                mm__free("TEST/shared", p);
        }
        for (void *p : held)
            mm__free("TEST/shared", p);
    };
    std::thread t([&] {
        void *own = tls__set_context(array);
        work();
        // The thread has to end on its own array: ending on a borrowed one leaves its own behind
        // and is reported as a detach from the wrong thread.
        tls__set_context(own);
    });
    work();
    t.join();
    EXPECT_EQ(mm__check_all("TEST/check"), 1);
    EXPECT_TRUE(reports.lines.empty()) << reports.all();
}

TEST(MemorySettings, AllocationFill)
{
    setenv(MM_ENV_ALLOC_FILL, "ab", 1);
    mm__init();
    auto *p = static_cast<unsigned char *>(mm__malloc("TEST/filled", 4));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(p[i], 0xAB);
    // Only the bytes gained by growing, 4 to 7, are looked at here; they must be filled like a new
    // block.
    p = static_cast<unsigned char *>(mm__realloc("TEST/grown", p, 8));
    for (int i = 4; i < 8; ++i)
        EXPECT_EQ(p[i], 0xAB);
    // The promise of zeroed memory wins over the fill setting.
    auto *z = static_cast<unsigned char *>(mm__calloc("TEST/zeros", 2, 2));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(z[i], 0);
    mm__free("TEST/free", p);
    mm__free("TEST/free", z);
    mm__term();
}

// Looks at the data of a block after its release: the heap keeps its own
// links at the start of a free chunk, which is the block's header, so the
// data still shows what the manager left there. Outside the sanitizer's view.
__attribute__((no_sanitize("address"), noinline)) bool left_as(const unsigned char *data, int size,
                                                               unsigned char value)
{
    // Volatile makes the compiler carry out each read instead of assuming what the memory holds.
    const volatile unsigned char *p = data;
    for (int i = 0; i < size; ++i)
        if (p[i] != value) return false;
    return true;
}

TEST(MemorySettings, ReleaseFill)
{
    // The setting is read as hexadecimal and must fit in one byte. "100" is 0x100 and too large,
    // and "zz" is no number; both leave the data as the test wrote it, 0x11.
    struct Case {
        const char *setting;
        unsigned char left;
    } cases[] = {{"5a", 0x5A}, {"0", 0x00}, {"FF", 0xFF}, {"100", 0x11}, {"zz", 0x11}};
    for (const Case &c : cases) {
        // The settings are read at a thread's first init.
        setenv(MM_ENV_FREE_FILL, c.setting, 1);
        bool as_expected = false;
        std::thread t([&] {
            mm__init();
            auto *p = static_cast<unsigned char *>(mm__malloc("TEST/filled", 64));
            // A known pattern that differs from the valid fill values, so that an absent fill can
            // be told from a wrong one.
            std::memset(p, 0x11, 64);
            mm__free("TEST/free", p);
            as_expected = left_as(p, 64, c.left);
            mm__term();
        });
        t.join();
        EXPECT_TRUE(as_expected) << c.setting;
    }
}

TEST(MemorySettings, BreakAllocationNumberRunsTheHookOnce)
{
    setenv(MM_ENV_BREAK_ALLOC_NO, "3", 1);
    mm__init();
    EXPECT_EQ(kd::mm::break_setting(), 3);
    // Every way of making a block takes a number.
    void *a = mm__malloc("TEST/first", 8);
    void *b = mm__calloc("TEST/second", 2, 4);
    EXPECT_EQ(kd::mm::break_hook_runs(), 0);
    // Blocks a and b took numbers 1 and 2, so this resize takes 3 and meets the setting. The
    // setting then drops to 0, which is why numbers 4 and 5 do not run the hook again.
    a = mm__realloc("TEST/third", a, 16);
    EXPECT_EQ(kd::mm::break_hook_runs(), 1);
    EXPECT_EQ(kd::mm::break_setting(), 0);
    void *c = mm__malloc("TEST/fourth", 8);
    b = mm__realloc("TEST/fifth", b, 16);
    EXPECT_EQ(kd::mm::break_hook_runs(), 1);
    mm__free("TEST/free", a);
    mm__free("TEST/free", b);
    mm__free("TEST/free", c);
    mm__term();
}

TEST(MemorySettings, CheckEveryOperationTracksAndChecks)
{
    setenv(MM_ENV_CHECK_EVERY_OP, "1", 1);
    mm__init();
    Reports reports;
    mm__set_cb(&reports, Reports::take);
    auto *p = static_cast<char *>(mm__malloc("TEST/small", 4));
    p[4] = 'x';
    // Every operation checks first, under its own tag.
    void *q = mm__malloc("TEST/next", 4);
    void *r = mm__calloc("TEST/next", 1, 4);
    void *t = mm__realloc("TEST/next", nullptr, 4);
    t = mm__realloc("TEST/next", t, 8);
    mm__free("TEST/next", q);
    mm__cfree("TEST/next", &r);
    const char *tags[] = {"mm__malloc()",  "mm__calloc()", "mm__realloc()",
                          "mm__realloc()", "mm__free()",   "mm__cfree()"};
    // One report for each of the six operations after the damage, as the bad guard byte is found
    // anew each time.
    ASSERT_EQ(reports.lines.size(), 6u) << reports.all();
    // rfind with position 0 can match only at the start, so a result of 0 means that the report
    // begins with this text.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(reports.lines[i].rfind(std::string("(mm) heap corruption detected from "
                                                     "FSPmm/before ") +
                                             tags[i] + " after TEST/small #1",
                                         0),
                  0u)
            << reports.lines[i];
    p[4] = 'Z';
    reports.lines.clear();
    mm__free("TEST/free", t);
    mm__free("TEST/free", p);
    EXPECT_TRUE(reports.lines.empty());
    mm__dump();
    EXPECT_EQ(reports.lines.size(), 1u); // tracking is on: the heading alone
    mm__set_cb(nullptr, nullptr);
    mm__term();
}

TEST(MemorySettings, ReportsGoToStandardErrorByDefault)
{
    setenv(MM_ENV_MAINTAIN_TABLE, "1", 1);
    mm__init();
    auto *p = static_cast<char *>(mm__malloc("TEST/small", 4));
    p[4] = 'x';
    // No callback is registered in this test, so the report has to be caught from the stream.
    testing::internal::CaptureStderr();
    EXPECT_EQ(mm__check_all("TEST/check"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                  "(mm) heap corruption detected from TEST/check after", 0),
              0u);
    p[4] = 'Z';
    mm__free("TEST/free", p);
    EXPECT_GT(mm__get_pagesize(), 0);
    mm__term();
}

TEST(MemoryCompare, OrdersByAllocationNumber)
{
    // The third field is the allocation number, 3 against 7, and it decides the order.
    mm_entry a{"a", nullptr, 3, 0}, b{"b", nullptr, 7, 0};
    EXPECT_EQ(mm__compare(&a, &b), -1);
    EXPECT_EQ(mm__compare(&b, &a), 1);
    EXPECT_EQ(mm__compare(&a, &a), 0);
}

} // namespace

namespace
{

TEST(MemoryReuse, AReleasedAddressHandedOutAgainIsLive)
{
    setenv(MM_ENV_MAINTAIN_TABLE, "1", 1);
    mm__init();
    void *p = mm__malloc("TEST/tracked", 40);
    mm__free("TEST/free", p);
    mm__term();
    // Without the module on this thread, blocks are untracked.
    testing::internal::CaptureStderr();
    // Tracking of the earlier block has ended. If its address comes back here, the release below
    // must not be mistaken for a second release of that block.
    void *q = mm__malloc("TEST/untracked", 40);
    mm__free("TEST/free", q);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // With a different address the checks above have passed without touching the case in question,
    // so the test counts as skipped.
    if (q != p) GTEST_SKIP() << "the heap did not hand the address out again";
}

} // namespace
