// The service areas: their sizes from the environment, their mode, the
// ring checks and the wake-ups between the two sides.
#include <gtest/gtest.h>

#include <csignal>
#include <vector>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "platform/ipc/post_wait.h"
#include "platform/ipc/shared_memory.h"
#include "platform/logs/terminal_output.h"
#include "programs/kdndmpd/services/internal/ndmpd_area_internal.h"
#include "testsupport/helper_process.h"
#include "testsupport/scratch_dir.h"

namespace
{

// The terminal output of the calling thread, kept.
std::string g_output;
// Appends each message to g_output, whatever its first argument says, so a test can search the
// text afterwards. The prefix may be null and is then left out.
int keep(int, const char *prefix, const char *text)
{
    if (prefix != nullptr) g_output += prefix;
    g_output += text;
    return 0;
}
const tio__callbacks kKeep = {keep, nullptr};

// Runs body on a thread of its own (module state and the environment's
// sizes are read per area) with the modules the areas use.
template <typename Body> void on_thread(Body body)
{
    // The modules are started in order and ended in reverse around the body. A failed ASSERT
    // inside the body returns from the body alone, so the shutdown still runs. Joining at once
    // keeps the captured references valid and means g_output is not used by two threads together.
    std::thread([&] {
        tio__init();
        pw__init();
        ssm__init();
        tio__set_callback(&kKeep);
        body();
        tio__set_callback(nullptr);
        ssm__term();
        pw__term();
        tio__term();
    }).join();
}

// Copies the ring's record out of the area's bytes. The result is a snapshot: later changes in the
// area do not show in it, which lets a test keep it and put it back.
ndmpd_ring ring_at(const ndmpd_area *a, int offset)
{
    ndmpd_ring r;
    std::memcpy(&r, a + offset, sizeof r);
    return r;
}

TEST(NdmpdArea, SizesFollowTheEnvironment)
{
    // How the numbers come about: a 40000-byte buffer in data mode is split into 20000 for
    // messages and 20000 for history, each holding two whole slots of 8192. The default 32768
    // gives four. 10000000 bytes in slots of 2048 would be 4882, but the count stops at 255. A
    // 40000-byte slot needs a ring of 80000 to have two.
    struct Case {
        const char *buffer, *slot;
        int mode;
        uint32_t message_bytes, message_slot, message_count, history_bytes, history_count;
        // A piece of the terminal output expected while the area is made.
        const char *note;
    } cases[] = {
        {"40000", nullptr, NDMPD_SHM_MODE_DATA, 20000, 8192, 2, 20000, 2,
         "ndmpdmsgbuf blocksize is 8192"},
        {nullptr, "1024", NDMPD_SHM_MODE_MOVER, 32768, 8192, 4, 0, 0,
         "KDNDMPDMSGSHMBLKSIZE is set to less than 2048, ignoring it"},
        {"10000000", "2048", NDMPD_SHM_MODE_MOVER, 10000000, 2048, 255, 0, 0,
         "KDNDMPDMSGSHMBLKSIZE is set to 2048"},
        // a slot larger than half the buffer: the ring grows to two slots
        {nullptr, "40000", NDMPD_SHM_MODE_MOVER, 80000, 40000, 2, 0, 0,
         "ndmpdmsgbuf blocksize is 40000"},
    };
    for (const Case &c : cases) {
        // A variable the case does not give is removed, so neither an earlier case nor the
        // caller's environment can change the sizes.
        c.buffer ? setenv("KDNDMPDSHMBUFSIZE", c.buffer, 1) : unsetenv("KDNDMPDSHMBUFSIZE");
        c.slot ? setenv("KDNDMPDMSGSHMBLKSIZE", c.slot, 1) : unsetenv("KDNDMPDMSGSHMBLKSIZE");
        on_thread([&] {
            g_output.clear();
            ndmpd_area *area = nullptr;
            char name[NDMPD_SHM_NAME_SIZE];
            int err = 0;
            ASSERT_TRUE(ndmpdshmcreate(0, nullptr, &area, NDMPD_SHM_SERVICE, 0, c.mode, name, &err))
                << std::hex << err;
            ndmpd_ring m = ring_at(area, NDMPD_SA_MESSAGE_RING),
                       h = ring_at(area, NDMPD_SA_HISTORY_RING),
                       p = ring_at(area, NDMPD_SA_POST_RING);
            EXPECT_EQ(m.bytes, c.message_bytes);
            EXPECT_EQ(m.slot_size, c.message_slot);
            EXPECT_EQ(m.count, c.message_count);
            EXPECT_EQ(h.bytes, c.history_bytes);
            EXPECT_EQ(h.count, c.history_count);
            // The post ring does not follow the environment: every case expects four slots of
            // 2048, 8192 bytes in all.
            EXPECT_EQ(p.bytes, 8192u);
            EXPECT_EQ(p.slot_size, 2048u);
            EXPECT_EQ(p.slot_header, 8u);
            EXPECT_EQ(p.count, 4u);
            // The message ring starts on a 4096-byte boundary behind the header, and the post ring
            // ends exactly where the area does, so it is the last part.
            EXPECT_EQ(m.session_buffer % 4096, 0u);
            EXPECT_GE(m.session_buffer, static_cast<uint32_t>(NDMPD_SA_HEADER_SIZE));
            EXPECT_EQ(p.session_buffer + p.bytes, static_cast<uint32_t>(ndmpdshmsize(area)));
            EXPECT_EQ(area[NDMPD_SA_FLAGS], NDMPD_AREA_SERVICE);
            EXPECT_EQ(kd::ndmpd::field<int>(area, NDMPD_SA_SESSION_PID), getpid());
            EXPECT_NE(g_output.find(c.note), std::string::npos) << g_output;
            struct stat st {
            };
            // The area shows up as a file under /dev/shm, which lets the test check that only its
            // owner may read and write it, and later that destroying it removed the name.
            ASSERT_EQ(stat((std::string("/dev/shm/") + name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_TRUE(ndmpdshmdestroy(&area, NDMPD_AREA_SERVICE, &err));
            EXPECT_EQ(area, nullptr);
            EXPECT_NE(stat((std::string("/dev/shm/") + name).c_str(), &st), 0);
            // Destroying clears the pointer, so a second call has no area to work on and must fail
            // with its own error.
            EXPECT_FALSE(ndmpdshmdestroy(&area, NDMPD_AREA_SERVICE, &err));
            EXPECT_EQ(err, NDMPD_ERR_NO_AREA);
        });
    }
}

TEST(NdmpdArea, RingIndexesOutsideTheRingAreRefused)
{
    on_thread([] {
        ndmpd_area *area = nullptr;
        char name[NDMPD_SHM_NAME_SIZE];
        int err = 0;
        ASSERT_TRUE(ndmpdshmcreate(0, nullptr, &area, NDMPD_SHM_SERVICE, 0, NDMPD_SHM_MODE_DATA,
                                   name, &err));
        ndmpd_ring r{};
        // The untouched ring has to pass first; otherwise the refusals below would prove nothing
        // about the changed field.
        EXPECT_TRUE(ndmpdRingCheck(area, NDMPD_SA_POST_RING, &r, &err));
        const int put = NDMPD_SA_POST_RING + offsetof(ndmpd_ring, put);
        const int get = NDMPD_SA_POST_RING + offsetof(ndmpd_ring, get);
        const int count = NDMPD_SA_POST_RING + offsetof(ndmpd_ring, count);
        const int buffer = NDMPD_SA_POST_RING + offsetof(ndmpd_ring, session_buffer);
        // The post ring has four slots, so 3 is the highest valid index and put = 4 is just past
        // it. The other cases are an index far outside, a slot count that is too small, and a
        // buffer offset far beyond the area.
        struct Case {
            int offset;
            uint32_t value;
            int size;
        } cases[] = {{put, 4, 1}, {get, 200, 1}, {count, 1, 1}, {buffer, 0x7FFFFFF0u, 4}};
        for (const Case &c : cases) {
            // The whole ring is saved and put back around each case, so one field at a time is
            // wrong.
            ndmpd_ring saved = ring_at(area, NDMPD_SA_POST_RING);
            // One-byte fields take the first byte of value, which holds these small numbers on a
            // little-endian machine.
            std::memcpy(area + c.offset, &c.value, static_cast<size_t>(c.size));
            err = 0;
            EXPECT_FALSE(ndmpdRingCheck(area, NDMPD_SA_POST_RING, &r, &err)) << c.offset;
            EXPECT_EQ(err, NDMPD_ERR_RING_INDEX);
            std::memcpy(area + NDMPD_SA_POST_RING, &saved, sizeof saved);
        }
        ndmpdshmdestroy(&area, NDMPD_AREA_SERVICE, &err);
    });
}

// Stands in for a service process: it reports ready and then sleeps until killed. The loop is
// there because pause returns after a handled signal.
KD_TEST_HELPER(idle_service)
{
    kd_test::helper_ready();
    for (;;)
        pause();
}

TEST(NdmpdArea, PostsSkipAnUnstartedServiceAndWaitsNoticeADeadOne)
{
    kd_test::HelperProcess service;
    ASSERT_TRUE(service.start("idle_service"));
    ASSERT_TRUE(service.wait_ready());
    on_thread([&] {
        ndmpd_area *area = nullptr;
        char name[NDMPD_SHM_NAME_SIZE];
        int err = 0;
        ASSERT_TRUE(ndmpdshmcreate(0, nullptr, &area, NDMPD_SHM_SERVICE, 0, NDMPD_SHM_MODE_MOVER,
                                   name, &err));
        ndmpd_pw_context pw{};
        pw.key_pattern = "KDNDMPDMS";
        ASSERT_TRUE(ndmpdpwinit(&pw, area, NDMPD_AREA_SERVICE, 0));
        EXPECT_TRUE(ndmpdpwinit(&pw, area, NDMPD_AREA_SERVICE, 0)); // once is enough
        g_output.clear();
        // No service pid is in the area yet, so the post is dropped with a message but still
        // counts as a success.
        EXPECT_EQ(ndmpdpwpost(&pw, area, NDMPD_AREA_SERVICE), 1);
        EXPECT_NE(g_output.find("service has not yet started, post ignored"), std::string::npos);
        // From here the area names a process that can be watched. It is killed and its exit
        // collected before the wait starts, so the wait begins with a service already dead.
        kd::ndmpd::set_field<int>(area, NDMPD_SA_SERVICE_PID, service.pid());
        service.signal(SIGKILL);
        int status = 0;
        ASSERT_TRUE(service.wait_exit(&status));
        auto before = std::chrono::steady_clock::now();
        // Nobody will ever post, so the wait can end only by noticing that the other side is gone.
        // The time limit below fails the test if that takes too long.
        EXPECT_EQ(ndmpdpwwait(&pw, area, NDMPD_AREA_SERVICE, &err), 0);
        EXPECT_EQ(err, NDMPD_ERR_PEER_GONE);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(8));
        // A wait that ends in failure must also take back its mark that the session is waiting.
        EXPECT_EQ(area[NDMPD_SA_SESSION_WAITING] & 1, 0);
        EXPECT_TRUE(ndmpdpwterm(&pw, area, NDMPD_AREA_SERVICE));
        EXPECT_FALSE(ndmpdpwpost(&pw, area, NDMPD_AREA_SERVICE));
        ndmpdshmdestroy(&area, NDMPD_AREA_SERVICE, &err);
    });
}

// A session that makes a service area and its wake-ups, says their names
// and waits to be killed.
KD_TEST_HELPER(abandoning_session)
{
    tio__init();
    pw__init();
    ssm__init();
    ndmpd_area *area = nullptr;
    char name[NDMPD_SHM_NAME_SIZE];
    int err = 0;
    ndmpd_pw_context pw{};
    // Leaves before helper_ready on failure, so the parent does not go on to look for names that
    // were never made.
    if (!ndmpdshmcreate(0, nullptr, &area, NDMPD_SHM_SERVICE, 0, NDMPD_SHM_MODE_DATA, name, &err) ||
        !ndmpdpwinit(&pw, area, NDMPD_AREA_SERVICE, 0))
        return 2;
    std::printf("%s %s\n", name,
                reinterpret_cast<const pw_shared_context *>(area + NDMPD_SA_PW_TABLE)->name);
    // Output to a pipe or file is buffered, and this process is killed rather than ended normally.
    // Without the flush the names could be lost.
    std::fflush(stdout);
    kd_test::helper_ready();
    for (;;)
        pause();
}

// Killed before its service attached, a session leaves its area to the next
// one made, which removes it with its wake-ups: the service could not have.
TEST(NdmpdArea, AnAbandonedAreaIsRemovedWithItsWakeUps)
{
    kd_test::HelperProcess session;
    ASSERT_TRUE(session.start("abandoning_session"));
    ASSERT_TRUE(session.wait_ready());
    // The names are on the line of their own among the modules' lines.
    std::istringstream said(session.output());
    std::string line, area_name, pw_name;
    while (std::getline(said, line) && line.rfind("kdndmpd_", 0) != 0) {
    }
    std::istringstream(line) >> area_name >> pw_name;
    ASSERT_FALSE(pw_name.empty()) << session.output();
    auto exists = [](const std::string &leaf) { return kd_test::exists("/dev/shm/" + leaf); };
    // Four names are watched: the area itself and three semaphores. Linux shows a named semaphore
    // in /dev/shm with "sem." before its name, so these end in _0, _1 and _2.
    std::vector<std::string> names = {area_name};
    for (int slot = 0; slot < 3; slot++)
        names.push_back("sem." + pw_name + "_" + std::to_string(slot));
    // Everything must exist before the kill, or its absence at the end would mean nothing.
    for (const std::string &n : names)
        ASSERT_TRUE(exists(n)) << n;
    // SIGKILL cannot be caught, so the session gets no chance to clean up after itself.
    session.signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(session.wait_exit(&status));
    on_thread([&] {
        ndmpd_area *area = nullptr;
        char name[NDMPD_SHM_NAME_SIZE];
        int err = 0;
        // Making this area is what should remove the abandoned one. The destroy that follows is
        // given only the new area.
        ASSERT_TRUE(ndmpdshmcreate(0, nullptr, &area, NDMPD_SHM_SERVICE, 0, NDMPD_SHM_MODE_DATA,
                                   name, &err));
        ndmpdshmdestroy(&area, NDMPD_AREA_SERVICE, &err);
    });
    for (const std::string &n : names)
        EXPECT_FALSE(exists(n)) << n;
}

} // namespace
