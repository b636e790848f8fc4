/* Waiting on files: a test that waits for a daemon to write a log line, a
 * rock file, a transcript or a database file looks again each time a file
 * in the folders it names is made, written, renamed or removed, instead of
 * looking every few milliseconds.
 *
 *   ASSERT_TRUE(kd_test::until_files_change({inst.temp},
 *                                           [&] { return has(log(), "started"); }));
 *
 * Some changes make no file event (a lock taken, a process gone, a row
 * another process keeps in memory): the bound is how long the wait goes
 * without an event before it looks anyway. It is a bound, not the wait.
 *
 * until_events is the loop under this wait and under child_wait.h's
 * until_output: any files or folders with the events of each that count,
 * and a descriptor whose readiness ends the wait (a process's pidfd). */
#ifndef KD_TESTSUPPORT_FILE_WATCH_H
#define KD_TESTSUPPORT_FILE_WATCH_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kd_test
{

// Waits until done() holds, looking at once, after each change of a file
// in dirs (not their subfolders) and at least every bound. False when
// limit passes first.
bool until_files_change(const std::vector<std::string> &dirs, const std::function<bool()> &done,
                        std::chrono::milliseconds limit = std::chrono::seconds(30),
                        std::chrono::milliseconds bound = std::chrono::seconds(1));

// A file or folder to watch and the inotify events of it (IN_*) that make
// the wait look again. One that cannot be watched (not there yet) is
// looked at every bound only.
struct WatchedPath {
    std::string path;
    uint32_t events;
};

// Waits until done() holds, looking at once (the watches are set first,
// so a change just after that look is not missed), after each event of
// watched, at least every bound and, when end_fd (-1: none) becomes
// readable, a last time. False when limit passes first, or end_fd became
// readable without done() holding then. end_fd stays the caller's.
bool until_events(const std::vector<WatchedPath> &watched, int end_fd,
                  const std::function<bool()> &done, std::chrono::milliseconds limit,
                  std::chrono::milliseconds bound);

} // namespace kd_test

#endif
