#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/events/event_manager.h"
#include "testsupport/scratch_dir.h"

namespace
{

int g_changes = 0;

/* The owner of a change notification reads what is pending; the descriptor
 * stays signalled until then. */
void on_change(int, int value, void *, int *)
{
    char buf[4096];
    while (read(value, buf, sizeof buf) > 0) {
    }
    g_changes++;
}

/* A file appearing in a watched directory (the way a session is told to
 * cancel) fires the file event. */
TEST(EventFiles, FileCreatedInAWatchedDirectoryFires)
{
    ASSERT_EQ(ev__init(), EV_VERSION);
    kd_test::ScratchDir scratch;
    const std::string &dir = scratch.path();
    ASSERT_FALSE(dir.empty());
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
    int err = 0;
    ASSERT_EQ(ev__add(EV_FILE, watch, nullptr, on_change, "cancel watch", &err), 1);
    ASSERT_EQ(ev__add(EV_REL_TIME, 60000, nullptr, nullptr, "guard", &err), 1);

    std::string cancel = dir + "/cancel";
    int fd = open(cancel.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(ev__wait(&err), 1) << err;
    EXPECT_EQ(g_changes, 1);

    ASSERT_EQ(ev__delete(EV_FILE, watch, nullptr, &err), 1);
    close(watch);
    ev__term();
}

} // namespace
