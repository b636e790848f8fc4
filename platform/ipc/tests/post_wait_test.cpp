/*
 * Checks waking by numbered slots, first with contexts in this process's own memory and then
 * between processes through a shared section. One side makes the context with PW_CTX_CREATE,
 * others join it under a slot number, and pw__post to a slot ends a pw__wait by its holder. Each
 * participant has its own local context bound to the shared one, which it resets before the memory
 * goes away. Helpers act as a partner, as a process that dies with the lock, and as a source of a
 * dead pid.
 */
#include "platform/ipc/post_wait.h"
#include "platform/ipc/internal/post_wait_internal.h"
#include "platform/ipc/shared_memory.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <semaphore.h>
#include <string>
#include <unistd.h>

namespace
{

using WaitClock = std::chrono::steady_clock;

// The pid keeps test runs at the same time apart. A helper has another pid and cannot work the
// name out, so it is passed as an argument.
std::string section_name()
{
    return "kdtest-pw-" + std::to_string(getpid());
}

// Opens an existing section only: without the create flag the size of 0 is merely recorded.
// Returns null if the section is not there.
pw_shared_context *attach(const std::string &name, ssm_handle **h)
{
    int err = 0;
    if (!ssm__attach(name.c_str(), 0, nullptr, 0, h, &err)) return nullptr;
    return static_cast<pw_shared_context *>((*h)->address);
}

// Joins the context in section argv[0] as slot 1, posts to slot 0 and waits
// for the answer on its own slot.
KD_TEST_HELPER(pw_partner)
{
    ssm__init();
    pw__init();
    int err = 0;
    pw__setioctx(nullptr, nullptr, 3, &err);
    ssm_handle *h = nullptr;
    pw_shared_context *shared = attach(argv[0], &h);
    if (shared == nullptr) return 2;
    pw_local_context local{};
    // An id can be written by hand: the attached flag and the slot number are enough to address a
    // post.
    pw_wait_id me{}, creator{PW_WID_ATTACHED, 0};
    // A joiner passes 0 for the number of processes, since the creator has already fixed it.
    if (!pw__ctxinit(&local, shared, nullptr, &me, 1, 0, 0, &err)) return 3;
    // Post first, then wait, the reverse of the test's order; if both waited first, each would run
    // into its limit of 20 seconds (limits are in microseconds).
    if (!pw__post(&local, &creator, nullptr, &err)) return 4;
    if (!pw__wait(&local, 20000000, nullptr, &err)) return 5;
    // The context lies inside the section, so it is reset while the section is still mapped.
    pw__ctxreset(&local, shared, 0, &err);
    return ssm__detach(h, &err) ? 0 : 6;
}

// Takes the context's lock and dies holding it.
KD_TEST_HELPER(pw_die_locked)
{
    ssm__init();
    ssm_handle *h = nullptr;
    pw_shared_context *shared = attach(argv[0], &h);
    if (shared == nullptr || !kd::pw::enter(shared)) return 2;
    // _exit runs no exit handlers or destructors, so nothing gives the lock back or detaches the
    // section.
    _exit(0);
}

// Prints its pid and ends.
KD_TEST_HELPER(pw_pid)
{
    std::printf("%d\n", static_cast<int>(getpid()));
    return 0;
}

class PostWait : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(pw__init(), PW_VERSION);
        ASSERT_EQ(ssm__init(), SSM_VERSION);
        int err = 0;
        ASSERT_TRUE(pw__setioctx(nullptr, nullptr, 3, &err));
    }
    void TearDown() override
    {
        int err = 0;
        // The context is reset before the detach that unmaps it. A null shared pointer means the
        // test never bound the fixture's local context.
        if (local.shared != nullptr) pw__ctxreset(&local, local.shared, PW_RESET_CLEAR, &err);
        if (section != nullptr) ssm__detach(section, &err);
        ssm__term();
        pw__term();
    }

    // A context of max processes in a new section, this process in slot 0.
    pw_shared_context *create_shared(int max)
    {
        int err = 0;
        // A new section is zero-filled, which is the state pw__ctxinit takes as not yet
        // initialised. The handle is stored in the fixture, so TearDown detaches it even if the
        // next step fails.
        if (!ssm__attach(section_name().c_str(), sizeof(pw_shared_context), nullptr,
                         SSM_ATTACH_CREATE, &section, &err))
            return nullptr;
        auto *shared = static_cast<pw_shared_context *>(section->address);
        pw_wait_id wid{};
        if (!pw__ctxinit(&local, shared, nullptr, &wid, 0, max, PW_CTX_CREATE, &err))
            return nullptr;
        return shared;
    }

    pw_local_context local{};
    // For tests within one process; being zeroed, it can stand in for a fresh section.
    pw_shared_context context{};
    ssm_handle *section = nullptr;
};

TEST_F(PostWait, AttachChecksTheContextAndTheNumberOfProcesses)
{
    pw_local_context other{};
    pw_wait_id wid{};
    int err = 0;
    struct Case {
        const char *what;
        int max;
        int flags;
        int err;
    } cases[] = {
        {"join before create", 3, 0, PW_ERR_NOT_INITIALISED},
        {"create for too many", PW_MAX_PROCESSES + 1, PW_CTX_CREATE, PW_ERR_TOO_MANY},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(pw__ctxinit(&other, &context, nullptr, &wid, 0, c.max, c.flags, &err))
            << c.what;
        EXPECT_EQ(err, c.err) << c.what;
        // A refused call must leave the context untouched, so that the create below still finds it
        // unused.
        EXPECT_EQ(context.flags, 0u) << c.what;
    }
    ASSERT_TRUE(
        pw__ctxinit(&local, &context, nullptr, &wid, 0, PW_MAX_PROCESSES, PW_CTX_CREATE, &err));
    EXPECT_EQ(wid.flags, PW_WID_ATTACHED);
    EXPECT_EQ(context.max_processes, static_cast<uint32_t>(PW_MAX_PROCESSES));
    EXPECT_FALSE(pw__ctxinit(&other, &context, nullptr, &wid, 1, 3, PW_CTX_CREATE, &err));
    EXPECT_EQ(err, PW_ERR_ALREADY_INITIALISED);
}

TEST_F(PostWait, SlotsOfCreatorsThatDiedAreRemovedWhenAContextIsMade)
{
    // A pid that no longer runs: a helper's, after it ended.
    kd_test::HelperResult r = kd_test::run_helper("pw_pid", {});
    ASSERT_TRUE(kd_test::exited_with(r.status, 0)) << r.output;
    // The helper prints its pid and a newline; output of "4321\n" gives the name "/SPW_4321_1_0".
    const std::string dead = "/SPW_" + r.output.substr(0, r.output.find('\n')) + "_1_0";
    // The parent is a process that still runs and is not this one, so its slot must be left alone.
    const std::string alive = "/SPW_" + std::to_string(getppid()) + "_1_0";
    for (const std::string &name : {dead, alive}) {
        sem_t *sem = sem_open(name.c_str(), O_CREAT, 0600, 0);
        ASSERT_NE(sem, SEM_FAILED) << name;
        // Closing keeps the name in place; only sem_unlink removes it, hence the unlink at the end
        // for the one that survives.
        sem_close(sem);
    }
    ASSERT_NE(create_shared(2), nullptr);
    auto exists = [](const std::string &name) {
        // Linux keeps a named semaphore as a file: "/SPW_4321_1_0" is /dev/shm/sem.SPW_4321_1_0.
        return access(("/dev/shm/sem." + name.substr(1)).c_str(), F_OK) == 0;
    };
    EXPECT_FALSE(exists(dead));
    EXPECT_TRUE(exists(alive));
    sem_unlink(alive.c_str());
}

TEST_F(PostWait, SlotHoldsOneSignal)
{
    pw_wait_id me{};
    int err = 0;
    ASSERT_TRUE(pw__ctxinit(&local, &context, nullptr, &me, 0, 3, PW_CTX_CREATE, &err));
    // Posts before the wait are kept, but only one of them.
    ASSERT_TRUE(pw__post(&local, &me, nullptr, &err));
    // The second post succeeds but adds nothing: the first wait takes the one signal and the next
    // runs out after 200 ms.
    ASSERT_TRUE(pw__post(&local, &me, nullptr, &err));
    EXPECT_TRUE(pw__wait(&local, 10000000, nullptr, &err)) << std::hex << err;
    EXPECT_FALSE(pw__wait(&local, 200000, nullptr, &err));
    EXPECT_EQ(err, PW_ERR_TIMED_OUT);

    // Slot 7 lies outside a context made for three processes.
    pw_wait_id stranger{PW_WID_ATTACHED, 7};
    EXPECT_FALSE(pw__post(&local, &stranger, nullptr, &err));
    EXPECT_EQ(err, PW_ERR_EVENT_NOT_FOUND);
}

// Two contexts one thread makes before anyone joins either: each joiner
// is woken through its own context's slots.
TEST_F(PostWait, ContextsOfOneThreadKeepTheirOwnSlots)
{
    pw_shared_context second{};
    pw_local_context creators[2]{}, joiners[2]{};
    pw_shared_context *shared[2] = {&context, &second};
    pw_wait_id wid{}, joined[2]{};
    int err = 0;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(pw__ctxinit(&creators[i], shared[i], nullptr, &wid, 0, 3, PW_CTX_CREATE, &err));
    EXPECT_STRNE(context.name, second.name);
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(pw__ctxinit(&joiners[i], shared[i], nullptr, &joined[i], 1, 3, 0, &err));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pw__post(&creators[i], &joined[i], nullptr, &err));
        EXPECT_TRUE(pw__wait(&joiners[i], 10000000, nullptr, &err)) << i << std::hex << err;
    }
    // These contexts are not the fixture's local one, so the test resets them itself, joiners
    // before the creator that clears the context.
    for (int i = 0; i < 2; ++i) {
        pw__ctxreset(&joiners[i], shared[i], 0, &err);
        pw__ctxreset(&creators[i], shared[i], PW_RESET_CLEAR, &err);
    }
}

TEST_F(PostWait, WaitWithoutPostEndsAtItsLimit)
{
    pw_wait_id me{};
    int err = 0;
    ASSERT_TRUE(pw__ctxinit(&local, &context, nullptr, &me, 0, 3, PW_CTX_CREATE, &err));
    auto start = WaitClock::now();
    EXPECT_FALSE(pw__wait(&local, 5000000, nullptr, &err));
    EXPECT_EQ(err, PW_ERR_TIMED_OUT);
    // The bound is 100 ms below the 5 second limit, to allow for clock differences.
    EXPECT_GE(WaitClock::now() - start, std::chrono::milliseconds(4900));
    // A wait that timed out must also take back its waiting mark.
    EXPECT_EQ(local.wid.flags & PW_WID_WAITING, 0);
}

TEST_F(PostWait, ProcessesWakeEachOtherThroughASharedSection)
{
    pw_shared_context *shared = create_shared(3);
    ASSERT_NE(shared, nullptr);
    kd_test::HelperProcess partner;
    ASSERT_TRUE(partner.start("pw_partner", {section_name()}));
    int err = 0;
    ASSERT_TRUE(pw__wait(&local, 20000000, nullptr, &err)) << std::hex << err << partner.output();
    // The partner posts only after it has joined, so once the wait ends the count must already be
    // two.
    EXPECT_EQ(shared->attaches, 2u);
    pw_wait_id partner_slot{PW_WID_ATTACHED, 1};
    ASSERT_TRUE(pw__post(&local, &partner_slot, nullptr, &err));
    int status = 0;
    ASSERT_TRUE(partner.wait_exit(&status));
    EXPECT_TRUE(kd_test::exited_with(status, 0)) << partner.output();
}

TEST_F(PostWait, ProcessThatDiesHoldingTheLockDoesNotStopTheOthers)
{
    pw_shared_context *shared = create_shared(3);
    ASSERT_NE(shared, nullptr);
    kd_test::HelperResult r = kd_test::run_helper("pw_die_locked", {section_name()});
    ASSERT_TRUE(kd_test::exited_with(r.status, 0)) << r.output;
    pw_local_context joiner{};
    pw_wait_id wid{};
    int err = 0;
    ASSERT_TRUE(pw__ctxinit(&joiner, shared, nullptr, &wid, 1, 0, 0, &err)) << std::hex << err;
    // The creator and this joiner make two; the helper took the lock without joining and is not
    // counted.
    EXPECT_EQ(shared->attaches, 2u);
    pw__ctxreset(&joiner, shared, 0, &err);
}

TEST_F(PostWait, MessagesBelowTheMinimumLevelAreDropped)
{
    // Static, because a lambda turned into a plain function pointer cannot capture and can only
    // reach such variables.
    static std::string seen;
    static const tio__callbacks capture = {[](int level, const char *, const char *text) {
                                               seen += std::to_string(level) + " " + text;
                                               return 1;
                                           },
                                           nullptr};
    pw_wait_id me{}, stranger{PW_WID_ATTACHED, 9};
    int err = 0;
    ASSERT_TRUE(pw__setioctx(nullptr, &capture, 3, &err));
    ASSERT_TRUE(pw__ctxinit(&local, &context, nullptr, &me, 0, 2, PW_CTX_CREATE, &err));
    pw__post(&local, &stranger, nullptr, &err);
    // Exact equality: with the minimum at 3 the message of level 7 must be the only one passed on.
    EXPECT_EQ(seen, "7 spw__post: could not find handle for event #9\n");

    seen.clear();
    ASSERT_TRUE(pw__setioctx(nullptr, &capture, 0, &err));
    ASSERT_TRUE(pw__post(&local, &me, nullptr, &err));
    // At minimum 0 other messages may come through as well, so the text is searched for rather
    // than compared.
    EXPECT_NE(seen.find("1 spw__post: post succeeded (evtnum=0)\n"), std::string::npos) << seen;
}

} // namespace
