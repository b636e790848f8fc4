/* Waiting on processes and on what they write, by their events: a process's
 * end through its pidfd (a descriptor that becomes readable once the
 * process has ended, child or not), its output through the file events of
 * the file it writes to.
 *
 *   ASSERT_TRUE(kd_test::until_output(out_fd, pid, [&] { return has(out(), "READY"); }));
 *   ASSERT_TRUE(kd_test::wait_child(pid, &status, std::chrono::seconds(20)));
 */
#ifndef KD_TESTSUPPORT_CHILD_WAIT_H
#define KD_TESTSUPPORT_CHILD_WAIT_H

#include <chrono>
#include <functional>
#include <sys/types.h>

namespace kd_test
{

// A pidfd of pid, close-on-exec; -1 when the process is gone already (or
// the kernel has none).
int open_pidfd(pid_t pid);

// Waits until child pid ends and reaps it (*status its wait status, when
// not null). False when timeout passes first, or pid is no child.
bool wait_child(pid_t pid, int *status, std::chrono::milliseconds timeout);

// Waits until pid, any process, has ended (gone, or a zombie its parent did
// not reap yet). False when timeout passes first.
bool wait_ended(pid_t pid, std::chrono::milliseconds timeout);

// Waits until done() holds, looking at once and again each time the file
// behind out_fd (a file the process pid writes its output to, named or not)
// is written. False when timeout passes first, or pid ends without done()
// holding after its end. pid is not reaped; -1: no process to watch.
bool until_output(int out_fd, pid_t pid, const std::function<bool()> &done,
                  std::chrono::milliseconds timeout);

} // namespace kd_test

#endif
