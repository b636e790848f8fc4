/*
 * Checks named shared memory sections across process boundaries, with helper processes playing the
 * second user or the creator that dies. The tests attach a section, run a helper to its end, then
 * look at the shared bytes, the error codes or the entry under /dev/shm. Section names carry the
 * process id, and a helper gets its name as an argument because its own id would differ.
 */
#include "platform/ipc/shared_memory.h"
#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// A leaf name no other test process uses.
std::string leaf(const char *what)
{
    return std::string("kdtest-ssm-") + what + "-" + std::to_string(getpid());
}

// Opens the section by its leaf under another directory, checks the
// creator's text and answers with its own.
KD_TEST_HELPER(ssm_reader)
{
    ssm__init();
    ssm_handle *h = nullptr;
    int err = 0;
    // Size 0 without the create flag opens the existing section. The distinct return codes tell
    // the parent which step failed.
    if (!ssm__attach(argv[0], 0, nullptr, 0, &h, &err)) return 2;
    if (std::strcmp(static_cast<char *>(h->address), "from the creator") != 0) return 3;
    // Offset 100 lies beyond the 17 bytes of the creator's text, so both texts stay readable.
    std::strcpy(static_cast<char *>(h->address) + 100, "from the reader");
    return ssm__detach(h, &err) ? 0 : 4;
}

// Creates a section and ends without detaching it.
KD_TEST_HELPER(ssm_abandon)
{
    ssm__init();
    ssm_handle *h = nullptr;
    int err = 0;
    // Ends at once, as a process that dies would: nothing is released.
    if (!ssm__attach(argv[0], 4096, nullptr, SSM_ATTACH_CREATE, &h, &err)) _exit(2);
    // The 12 bytes are 11 characters and the terminating null, which the sweep test relies on when
    // it reads the section as a string.
    std::memcpy(h->address, "left behind", 12);
    _exit(0);
}

class SharedMemory : public ::testing::Test
{
  protected:
    // A fatal failure here keeps the test body from running.
    void SetUp() override { ASSERT_EQ(ssm__init(), SSM_VERSION); }
    void TearDown() override { ssm__term(); }
};

TEST_F(SharedMemory, CreateAndOpenAnswerWhetherTheSectionExists)
{
    std::string name = leaf("exists");
    ssm_handle *first = nullptr, *other = nullptr;
    int err = 0;
    struct Case {
        const char *what;
        int flags;
        int err;
    } before[] = {{"open before create", 0, SSM_ERR_NOT_IN_USE}};
    for (const Case &c : before) {
        EXPECT_FALSE(ssm__attach(("/x/" + name).c_str(), 64, nullptr, c.flags, &other, &err))
            << c.what;
        EXPECT_EQ(err, c.err) << c.what;
    }
    ASSERT_TRUE(ssm__attach(("/x/" + name).c_str(), 8192, nullptr, SSM_ATTACH_CREATE, &first, &err))
        << std::hex << err;
    struct stat st {
    };
    // The entry carries the bare leaf, without the /x/ directory, and only its owner may read or
    // write it.
    ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another directory with the same leaf still collides while first is attached.
    EXPECT_FALSE(ssm__attach(("/y/" + name).c_str(), 64, nullptr, SSM_ATTACH_CREATE, &other, &err));
    EXPECT_EQ(err, SSM_ERR_IN_USE);

    // The last detach removes the section.
    ASSERT_TRUE(ssm__detach(first, &err));
    EXPECT_FALSE(ssm__attach(("/x/" + name).c_str(), 64, nullptr, 0, &other, &err));
    EXPECT_EQ(err, SSM_ERR_NOT_IN_USE);
}

TEST_F(SharedMemory, TwoProcessesShareTheBytesOfOneLeafName)
{
    std::string name = leaf("shared");
    ssm_handle *h = nullptr;
    int err = 0;
    ASSERT_TRUE(
        ssm__attach(("/var/one/" + name).c_str(), 4096, nullptr, SSM_ATTACH_CREATE, &h, &err));
    EXPECT_EQ(h->size, 4096);
    std::strcpy(static_cast<char *>(h->address), "from the creator");
    // The section must stay attached during this call, since the last detach would remove it. The
    // helper has ended once its status is here, so its answer can be read without further waiting.
    kd_test::HelperResult r = kd_test::run_helper("ssm_reader", {"/elsewhere/two/" + name});
    EXPECT_TRUE(kd_test::exited_with(r.status, 0)) << r.output;
    EXPECT_STREQ(static_cast<char *>(h->address) + 100, "from the reader");
    ASSERT_TRUE(ssm__detach(h, &err));
}

TEST_F(SharedMemory, SectionOfProcessesThatDiedIsReplacedAtCreate)
{
    std::string name = leaf("abandoned");
    kd_test::HelperResult r = kd_test::run_helper("ssm_abandon", {name});
    ASSERT_TRUE(kd_test::exited_with(r.status, 0)) << r.output;
    ssm_handle *h = nullptr;
    int err = 0;
    // The same create fails with SSM_ERR_IN_USE while a living process holds the section.
    ASSERT_TRUE(ssm__attach(name.c_str(), 4096, nullptr, SSM_ATTACH_CREATE, &h, &err))
        << std::hex << err;
    ASSERT_TRUE(ssm__detach(h, &err));
}

TEST_F(SharedMemory, SectionsLeftByProcessesThatDiedAreRemovedByPrefix)
{
    const std::string prefix = leaf("sweep") + "-";
    kd_test::HelperResult r = kd_test::run_helper("ssm_abandon", {prefix + "dead"});
    ASSERT_TRUE(kd_test::exited_with(r.status, 0)) << r.output;
    ssm_handle *held = nullptr;
    int err = 0;
    ASSERT_TRUE(ssm__attach((prefix + "held").c_str(), 4096, nullptr, SSM_ATTACH_CREATE, &held,
                            &err));
    auto exists = [](const std::string &name) {
        struct stat st {
        };
        return stat(("/dev/shm/" + name).c_str(), &st) == 0;
    };
    // Without this check, the later test for absence would also pass if the helper had left
    // nothing.
    ASSERT_TRUE(exists(prefix + "dead"));
    // The remover sees what the dead process left, the held section not.
    std::vector<std::string> released;
    // The lambda captures nothing, so the vector reaches it through arg.
    auto release = [](void *address, int size, void *arg) {
        static_cast<std::vector<std::string> *>(arg)->push_back(
            std::string(static_cast<const char *>(address)) + "/" + std::to_string(size));
    };
    ASSERT_TRUE(ssm__remove_abandoned_with(prefix.c_str(), release, &released, &err))
        << std::hex << err;
    // Exactly one entry is expected; a call for the held section would add a second.
    EXPECT_EQ(released, std::vector<std::string>{"left behind/4096"});
    EXPECT_FALSE(exists(prefix + "dead"));
    EXPECT_TRUE(exists(prefix + "held"));
    ASSERT_TRUE(ssm__detach(held, &err));
    // A prefix containing a slash is refused, although ssm__attach accepts names with directories.
    EXPECT_FALSE(ssm__remove_abandoned("a/b", &err));
}

} // namespace
