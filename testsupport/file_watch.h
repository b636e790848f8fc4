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
 * without an event before it looks anyway. It is a bound, not the wait. */
#ifndef KD_TESTSUPPORT_FILE_WATCH_H
#define KD_TESTSUPPORT_FILE_WATCH_H

#include <chrono>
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

} // namespace kd_test

#endif
