/*
 * Checks the per-thread table of module blocks: a consumer number selects a slot, and the array
 * holding the slots also records its owner thread. One thread can install another's array with
 * tls__set_context and read blocks through it, but only the owner can free them. The main thread's
 * array outlives a single test, so tests free their block at the end; otherwise the next
 * allocation would return the old block at its old size.
 */
#include "platform/module_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace {

constexpr int kConsumer = TLS_CONSUMER_TX;

// Builds the exact text expected on a wrong-thread free. The free_module_context form has two
// spaces before "owner", the thread_detach form one, hence the extra piece.
std::string owner_message(const char *kind, int owner, int current) {
  char text[200];
  std::snprintf(text, sizeof text, "tls: %s attempting to free from wrong thread;%s owner %d, current %d!\n", kind,
                std::string(kind) == "free_module_context" ? " " : "", owner, current);
  return text;
}

TEST(ModuleContext, RefusesConsumersOutsideTheTable) {
  struct Case {
    int consumer;
  } cases[] = {{0}, {255}, {-1}, {1000}};
  // Zero is refused like the other values, so consumer numbers do not start at 0. Each call must
  // print its own line, in call order.
  for (const Case &c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(tls__alloc_module_context(c.consumer, 8), nullptr);
    EXPECT_EQ(tls__get_module_context(c.consumer), nullptr);
    tls__free_module_context(c.consumer);
    std::string out = testing::internal::GetCapturedStdout();
    std::string n = std::to_string(c.consumer);
    EXPECT_EQ(out, "tls: alloc_module_context called with bad consumer " + n + " specified\n" +
                       "tls: get_module_context called with bad consumer " + n + " specified\n" +
                       "tls: free_module_context called with bad consumer " + n + " specified\n");
  }
}

TEST(ModuleContext, BlockIsZeroFilledKeptAndReleased) {
  auto *block = static_cast<int *>(tls__alloc_module_context(kConsumer, 64));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[i], 0);
  block[0] = 7;
  // An existing block comes back whatever size is asked for.
  EXPECT_EQ(tls__alloc_module_context(kConsumer, 4096), block);
  EXPECT_EQ(tls__get_module_context(kConsumer), block);
  tls__free_module_context(kConsumer);
  // Capture covers both the lookup and the second free, so the single expected line also proves
  // that the free printed nothing.
  testing::internal::CaptureStdout();
  EXPECT_EQ(tls__get_module_context(kConsumer), nullptr);
  tls__free_module_context(kConsumer);  // an empty slot is no error
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tls: get_module_context called for consumer 24 but no thread context!\n");
}

TEST(ModuleContext, ArrayRecordsItsOwnerThread) {
  void *block = tls__alloc_module_context(kConsumer, 8);
  auto *array = static_cast<uintptr_t *>(tls__get_context());
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(static_cast<int>(array[0]), static_cast<int>(gettid()));
  // Element 0 holds the owner's thread id, which shifts the slots by one: consumer 24 is found at
  // index 25.
  EXPECT_EQ(reinterpret_cast<void *>(array[kConsumer + 1]), block);
  tls__free_module_context(kConsumer);
}

TEST(ModuleContext, ThreadsHaveTheirOwnBlocks) {
  void *mine = tls__alloc_module_context(kConsumer, 8);
  void *theirs = nullptr;
  void *their_array = nullptr;
  std::thread t([&] {
    // A thread started after the library was loaded gets its array on first use.
    theirs = tls__alloc_module_context(kConsumer, 8);
    their_array = tls__get_context();
  });
  // After the join the worker's pointers are only compared, not followed, since its blocks may
  // have gone with the thread.
  t.join();
  EXPECT_NE(theirs, nullptr);
  EXPECT_NE(theirs, mine);
  EXPECT_NE(their_array, tls__get_context());
  EXPECT_EQ(tls__get_module_context(kConsumer), mine);
  tls__free_module_context(kConsumer);
}

TEST(ModuleContext, BorrowedArraySharesBlocksButCannotFreeThem) {
  auto *block = static_cast<int *>(tls__alloc_module_context(kConsumer, 16));
  void *array = tls__get_context();
  int owner = static_cast<int>(gettid());
  int worker = 0;
  std::string out;
  std::thread t([&] {
    worker = static_cast<int>(gettid());
    // Keeps the worker's previous array so that it can be put back before the thread ends; ending
    // on the borrowed one would trigger the thread_detach message.
    void *own = tls__set_context(array);
    EXPECT_EQ(tls__get_module_context(kConsumer), block);
    testing::internal::CaptureStdout();
    tls__free_module_context(kConsumer);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(tls__set_context(own), array);
  });
  t.join();
  EXPECT_EQ(out, owner_message("free_module_context", owner, worker));
  EXPECT_EQ(tls__get_module_context(kConsumer), block);
  tls__free_module_context(kConsumer);
}

TEST(ModuleContext, ThreadEndingOnABorrowedArrayReleasesNothing) {
  auto *block = static_cast<int *>(tls__alloc_module_context(kConsumer, 16));
  void *array = tls__get_context();
  int owner = static_cast<int>(gettid());
  int worker = 0;
  // Capture starts before the thread and stops after the join because the message is printed while
  // the thread is ending, after its lambda has returned.
  testing::internal::CaptureStdout();
  std::thread t([&] {
    worker = static_cast<int>(gettid());
    tls__set_context(array);
  });
  t.join();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, owner_message("thread_detach", owner, worker));
  EXPECT_EQ(tls__get_module_context(kConsumer), block);
  block[3] = 1;  // still ours
  tls__free_module_context(kConsumer);
}

}  // namespace
