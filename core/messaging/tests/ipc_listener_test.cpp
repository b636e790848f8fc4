/*
 * Opens, registers and closes a named listener whose socket appears under the scratch directory.
 * One handle pointer carries the state from step to step: opening fills it, registering events
 * changes the state of its entries, and closing sets it back to null. Repeating a step is part of
 * what is tested, since opening twice or closing twice must succeed without further effect.
 */
#include "core/messaging/ipc_listener.h"
#include "platform/events/event_manager.h"
#include "testsupport/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace
{

void never(int, int, void *, int *) {}

class IpcListener : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Set before anything is opened, as the listener's path is expected below this directory.
        setenv("TMPDIR", dir.path().c_str(), 1);
        ASSERT_EQ(ev__init(), EV_VERSION);
        ASSERT_EQ(qip__init(), QIP_VERSION);
    }
    void TearDown() override
    {
        int err = 0;
        // Also runs when the test has closed the listener or never opened one; closing a null
        // handle succeeds.
        qip__listen(QIP_LISTEN_CLOSE, &handle, "listener", nullptr, nullptr, &err);
        qip__term();
        ev__term();
    }
    kd_test::ScratchDir dir;
    qip_listen_handle *handle = nullptr;
};

TEST_F(IpcListener, BadOperationsAndMissingHandles)
{
    // Each case has one thing wrong: the bad operations come with a usable handle pointer, and the
    // missing pointers with a valid operation.
    struct Case {
        const char *what;
        int operation;
        qip_listen_handle **handle;
        int err;
    } cases[] = {
        {"operation 3", 3, &handle, QIP_ERR_BAD_OPERATION},
        {"operation 0", 0, &handle, QIP_ERR_BAD_OPERATION},
        {"no handle to open", QIP_LISTEN_OPEN, nullptr, QIP_ERR_NO_HANDLE},
        {"no handle to close", QIP_LISTEN_CLOSE, nullptr, QIP_ERR_NO_HANDLE},
    };
    for (const Case &c : cases) {
        int err = 0;
        EXPECT_FALSE(qip__listen(c.operation, c.handle, "listener", nullptr, nullptr, &err))
            << c.what;
        EXPECT_EQ(err, c.err) << c.what;
    }
    EXPECT_EQ(handle, nullptr);
}

TEST_F(IpcListener, OpenAndRegisterOnlyWhatIsNotThereYet)
{
    int err = 0;
    ASSERT_TRUE(qip__listen(QIP_LISTEN_OPEN, &handle, "listener", nullptr, nullptr, &err))
        << std::hex << err;
    qip_listen_handle *first = handle;
    ASSERT_EQ(handle->count, QIP_INSTANCES);
    // The extra bit does not make the operation a bad one, and the open handle is kept with the
    // same number of entries.
    EXPECT_TRUE(qip__listen(QIP_LISTEN_OPEN | 0x10, &handle, "listener", nullptr, nullptr, &err));
    EXPECT_EQ(handle, first);
    EXPECT_EQ(handle->count, QIP_INSTANCES);
    EXPECT_TRUE(kd_test::exists(dir.path() + "/ipc/listener"));

    ASSERT_TRUE(qip__add_listen_ev(handle, never, "first", &err));
    for (int i = 0; i < handle->count; ++i)
        EXPECT_EQ(handle->entries[i].event_state, QIP_EVENT_CURRENT);
    // The entries already have an event from the first call, so the second succeeds but marks them
    // as registered earlier.
    ASSERT_TRUE(qip__add_listen_ev(handle, never, "second", &err));
    for (int i = 0; i < handle->count; ++i)
        EXPECT_EQ(handle->entries[i].event_state, QIP_EVENT_EARLIER);
    EXPECT_EQ(qip__get_unbuffered_ipc_handle(&handle->entries[0]),
              qip__get_buffered_ipc_handle(&handle->entries[0])->record);

    ASSERT_TRUE(qip__listen(QIP_LISTEN_CLOSE, &handle, "listener", nullptr, nullptr, &err));
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(kd_test::exists(dir.path() + "/ipc/listener"));
    // With the handle now null, both closing and registering have nothing to do and report
    // success.
    EXPECT_TRUE(qip__listen(QIP_LISTEN_CLOSE, &handle, "listener", nullptr, nullptr, &err));
    EXPECT_TRUE(qip__add_listen_ev(nullptr, never, "none", &err));
}

} // namespace
