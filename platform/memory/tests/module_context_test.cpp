/*
 * Checks the per-thread context arrays and the counted init and term built on them. An array
 * starts with its owner's thread id, followed by one slot per consumer that points to a
 * zero-filled block. The tests fill, look up and free a slot, lend the array to a second thread,
 * and compare the messages printed to standard output. The later tests run a small module on the
 * same slot and count how often its state is built and destroyed. Because they share one consumer
 * number, a test has to leave the slot empty on its thread.
 */
#include "platform/memory/module_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/internal/module_context_internal.h"

namespace
{

// One expected message below spells this number out as 24, so choosing another consumer means
// changing that text too.
constexpr int kConsumer = TLS_CONSUMER_TX;

std::string owner_message(const char *kind, int owner, int current)
{
    char text[200];
    // The free_module_context message has two spaces before "owner" and the thread_detach message
    // has one; the extra argument supplies the difference.
    std::snprintf(text, sizeof text,
                  "tls: %s attempting to free from wrong thread;%s owner %d, current %d!\n", kind,
                  std::string(kind) == "free_module_context" ? " " : "", owner, current);
    return text;
}

TEST(ModuleContext, RefusesConsumersOutsideTheTable)
{
    struct Case {
        int consumer;
    } cases[] = {{0}, {255}, {-1}, {1000}};
    // Values on both sides of the valid range. Each of the three calls prints one line under its
    // own name, and the two that return a pointer give null.
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(tls__alloc_module_context(c.consumer, 8), nullptr);
        EXPECT_EQ(tls__get_module_context(c.consumer), nullptr);
        tls__free_module_context(c.consumer);
        std::string out = testing::internal::GetCapturedStdout();
        std::string n = std::to_string(c.consumer);
        EXPECT_EQ(out, "tls: alloc_module_context called with bad consumer " + n + " specified\n" +
                           "tls: get_module_context called with bad consumer " + n +
                           " specified\n" + "tls: free_module_context called with bad consumer " +
                           n + " specified\n");
    }
}

TEST(ModuleContext, BlockIsZeroFilledKeptAndReleased)
{
    auto *block = static_cast<int *>(tls__alloc_module_context(kConsumer, 64));
    ASSERT_NE(block, nullptr);
    // 64 bytes are 16 ints of 4 bytes.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(block[i], 0);
    block[0] = 7;
    // An existing block comes back whatever size is asked for.
    EXPECT_EQ(tls__alloc_module_context(kConsumer, 4096), block);
    EXPECT_EQ(tls__get_module_context(kConsumer), block);
    tls__free_module_context(kConsumer);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tls__get_module_context(kConsumer), nullptr);
    tls__free_module_context(kConsumer); // an empty slot is no error
    // Only the lookup prints. The release of the empty slot adds nothing, or the comparison would
    // fail.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "tls: get_module_context called for consumer 24 but no thread context!\n");
}

TEST(ModuleContext, ArrayRecordsItsOwnerThread)
{
    void *block = tls__alloc_module_context(kConsumer, 8);
    auto *array = static_cast<uintptr_t *>(tls__get_context());
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(static_cast<int>(array[0]), static_cast<int>(gettid()));
    // Element 0 holds the owner's id, so the slots are shifted by one: consumer 24 is at index 25.
    EXPECT_EQ(reinterpret_cast<void *>(array[kConsumer + 1]), block);
    tls__free_module_context(kConsumer);
}

TEST(ModuleContext, ThreadsHaveTheirOwnBlocks)
{
    void *mine = tls__alloc_module_context(kConsumer, 8);
    void *theirs = nullptr;
    void *their_array = nullptr;
    std::thread t([&] {
        // A thread started after the library was loaded gets its array on first use.
        theirs = tls__alloc_module_context(kConsumer, 8);
        their_array = tls__get_context();
    });
    t.join();
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    // Only the addresses are compared; the other thread has ended, so its array and block must not
    // be read.
    EXPECT_NE(their_array, tls__get_context());
    EXPECT_EQ(tls__get_module_context(kConsumer), mine);
    tls__free_module_context(kConsumer);
}

TEST(ModuleContext, BorrowedArraySharesBlocksButCannotFreeThem)
{
    auto *block = static_cast<int *>(tls__alloc_module_context(kConsumer, 16));
    void *array = tls__get_context();
    int owner = static_cast<int>(gettid());
    int worker = 0;
    std::string out;
    std::thread t([&] {
        worker = static_cast<int>(gettid());
        void *own = tls__set_context(array);
        EXPECT_EQ(tls__get_module_context(kConsumer), block);
        testing::internal::CaptureStdout();
        tls__free_module_context(kConsumer);
        out = testing::internal::GetCapturedStdout();
        // tls__set_context() returns the array it replaces, here the borrowed one. The first call
        // likewise gave back the thread's own array, which is needed to restore it.
        EXPECT_EQ(tls__set_context(own), array);
    });
    t.join();
    EXPECT_EQ(out, owner_message("free_module_context", owner, worker));
    EXPECT_EQ(tls__get_module_context(kConsumer), block);
    tls__free_module_context(kConsumer);
}

TEST(ModuleContext, ThreadEndingOnABorrowedArrayReleasesNothing)
{
    auto *block = static_cast<int *>(tls__alloc_module_context(kConsumer, 16));
    void *array = tls__get_context();
    int owner = static_cast<int>(gettid());
    int worker = 0;
    // The message is printed while the thread winds down, after its function has returned, so the
    // capture has to span the whole life of the thread.
    testing::internal::CaptureStdout();
    std::thread t([&] {
        worker = static_cast<int>(gettid());
        tls__set_context(array);
    });
    t.join();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, owner_message("thread_detach", owner, worker));
    EXPECT_EQ(tls__get_module_context(kConsumer), block);
    block[3] = 1; // still ours
    tls__free_module_context(kConsumer);
}

// A module may use a block without a lock until its array is handed out.
TEST(ModuleContext, AnArrayHandedOutIsMarkedShared)
{
    // Each flag starts with the opposite of what is expected, so a step that did not run makes the
    // test fail.
    bool before = true, after_get = false, worker_sees = false, own_after_set = false;
    void *array = nullptr;
    // Runs on a new thread because tls__get_context() marks an array as shared, and earlier tests
    // may have called it on the main thread.
    std::thread owner([&] {
        tls__alloc_module_context(kConsumer, 8);
        before = kd::tls::peek_module_block(kConsumer).shared;
        array = tls__get_context();
        after_get = kd::tls::peek_module_block(kConsumer).shared;
        std::thread worker([&] {
            tls__alloc_module_context(kConsumer, 8);
            void *own = tls__set_context(array);
            worker_sees = kd::tls::peek_module_block(kConsumer).shared;
            tls__set_context(own);
            own_after_set = kd::tls::peek_module_block(kConsumer).shared;
            tls__free_module_context(kConsumer);
        });
        worker.join();
        tls__free_module_context(kConsumer);
    });
    owner.join();
    EXPECT_FALSE(before);
    EXPECT_TRUE(after_get);
    EXPECT_TRUE(worker_sees);
    // The worker's own array was handed back to it, and out.
    EXPECT_TRUE(own_after_set);
}

} // namespace

// The counted init/term protocol, through the helper every module uses.
#include "platform/internal/module_init.h"

namespace
{

// Kept outside the module state so that the counts can still be read after that state is
// destroyed.
struct Probe {
    int first_inits = 0;
    int final_terms = 0;
};
Probe g_probe;

// A value of 41 marks a freshly built state: the first test raises it to 42 and another sets it to
// 1, so an old state would show.
struct ProbeState {
    ProbeState() { ++g_probe.first_inits; }
    ~ProbeState() { ++g_probe.final_terms; }
    int value = 41;
};
using ProbeModule = kd::Module<ProbeState, TLS_CONSUMER_TX, 20100>;

TEST(ModuleProtocol, NestedInitsCountAndTheLastTermReleases)
{
    // The counters are global and carry over from one test to the next within a process.
    g_probe = {};
    int callbacks = 0;
    EXPECT_EQ(ProbeModule::init([&](ProbeState &s) { ++callbacks, ++s.value; }), 20100);
    ProbeState *state = ProbeModule::state();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->value, 42);
    EXPECT_EQ(ProbeModule::init([&](ProbeState &) { ++callbacks; }), 20100);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(ProbeModule::state(), state);
    // The block begins with the init count, which is 2 after the nested init even though its
    // callback did not run.
    EXPECT_EQ(*static_cast<int *>(tls__get_module_context(TLS_CONSUMER_TX)), 2);

    ProbeModule::term();
    EXPECT_EQ(ProbeModule::state(), state);
    EXPECT_EQ(g_probe.final_terms, 0);
    // Takes the count from 1 to 0, which destroys the state and frees the block.
    ProbeModule::term();
    EXPECT_EQ(g_probe.final_terms, 1);
    // The lookup of an empty slot prints a message; the capture keeps it out of the test output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(tls__get_module_context(TLS_CONSUMER_TX), nullptr);
    testing::internal::GetCapturedStdout();
}

TEST(ModuleProtocol, TermWithoutInitDoesNothing)
{
    g_probe = {};
    testing::internal::CaptureStdout();
    ProbeModule::term();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_probe.final_terms, 0);
    // A zero count left in the block (no init yet) is no init either.
    tls__alloc_module_context(TLS_CONSUMER_TX, 64);
    // The block is zero-filled, so its count reads 0. The term must not push that below zero,
    // destroy a state that was never built, or free the block.
    ProbeModule::term();
    EXPECT_EQ(g_probe.final_terms, 0);
    EXPECT_NE(tls__get_module_context(TLS_CONSUMER_TX), nullptr);
    tls__free_module_context(TLS_CONSUMER_TX);
}

TEST(ModuleProtocol, InitReenteredFromItsOwnFirstInitReturnsAtOnce)
{
    g_probe = {};
    int depth = 0;
    ProbeModule::init([&](ProbeState &) {
        ++depth;
        EXPECT_EQ(ProbeModule::init([&](ProbeState &) { ++depth; }), 20100);
    });
    EXPECT_EQ(depth, 1);
    // The inner init returned early but was still counted, so two terms are needed to reach 0.
    ProbeModule::term();
    ProbeModule::term();
    EXPECT_EQ(g_probe.final_terms, 1);
}

TEST(ModuleProtocol, FinalTermOnABorrowedArrayKeepsTheBlock)
{
    g_probe = {};
    ProbeModule::init();
    void *block = tls__get_module_context(TLS_CONSUMER_TX);
    void *array = tls__get_context();
    int owner = static_cast<int>(gettid());
    int worker = 0;
    std::string out;
    std::thread t([&] {
        worker = static_cast<int>(gettid());
        void *own = tls__set_context(array);
        testing::internal::CaptureStdout();
        ProbeModule::term();
        out = testing::internal::GetCapturedStdout();
        tls__set_context(own);
    });
    t.join();
    EXPECT_EQ(out, "tls: free_module_context attempting to free from wrong thread;  owner " +
                       std::to_string(owner) + ", current " + std::to_string(worker) + "!\n");
    EXPECT_EQ(tls__get_module_context(TLS_CONSUMER_TX), block);
    // The worker's term took the count from 1 to 0, but the block stayed, as only the owning
    // thread may free it.
    EXPECT_EQ(*static_cast<int *>(block), 0);
    // The owner starts afresh on the surviving block.
    ProbeModule::init();
    // With the count at 0, the next init counts as a first one and builds a new state in the
    // block, so value is 41 again.
    EXPECT_EQ(g_probe.first_inits, 2);
    EXPECT_EQ(ProbeModule::state()->value, 41);
    ProbeModule::term();
}

TEST(ModuleProtocol, EachThreadSetsItsModuleUpOnItsOwn)
{
    g_probe = {};
    ProbeModule::init();
    ProbeModule::state()->value = 1;
    int seen = 0;
    std::thread t([&] {
        ProbeModule::init();
        seen = ProbeModule::state()->value;
        ProbeModule::term();
    });
    t.join();
    // The new thread sees a fresh 41 and not the 1 written by the main thread, and its term leaves
    // the main thread's state in place.
    EXPECT_EQ(seen, 41);
    EXPECT_EQ(g_probe.first_inits, 2);
    EXPECT_EQ(ProbeModule::state()->value, 1);
    ProbeModule::term();
}

} // namespace
