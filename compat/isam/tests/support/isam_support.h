// Helpers shared by the trvdisam tests.
#ifndef KD_COMPAT_ISAM_TESTS_SUPPORT_H
#define KD_COMPAT_ISAM_TESTS_SUPPORT_H

#include "compat/isam/trvdisam.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kd::isam::tests
{

// The test record: a big-endian id (unique key), a name (unique string key),
// a big-endian group (key with duplicates) and filler.
constexpr int kRecLen = 64;
struct Rec {
    char bytes[kRecLen];
    Rec(int32_t id = 0, const std::string &name = "", int32_t group = 0);
    int32_t id() const;
    std::string name() const;
    int32_t group() const;
};
keydesc id_key();
keydesc name_key();
keydesc group_key();

// The data file's layout: the slots start at kDataStart, each the record,
// an 8-byte order number and a status byte.
constexpr size_t kDataStart = 8192;
constexpr size_t slot_len(int reclen)
{
    return size_t(reclen) + 9;
}
// The offset of record number n's slot.
constexpr size_t slot_at(int reclen, long n)
{
    return kDataStart + size_t(n - 1) * slot_len(reclen);
}

// Record numbers of the live slots, read straight from the data file; fails
// the test when a slot holds anything but a live or deleted status byte.
std::set<long> live_slots(const std::string &table, int reclen);
// Record numbers reached by walking one index from first to last.
std::set<long> walk_index(int fd, const keydesc &key);

// Starts the helper process helper with args, waits for it to be ready and
// kills it (SIGKILL) after a random pause of up to max_pause_us; the pause
// is given in the test's trace. Fails the test when the helper does not get
// ready or ends by itself.
void kill_at_random_moment(const std::string &helper, const std::vector<std::string> &args,
                           int max_pause_us);

std::vector<char> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<char> &bytes);

} // namespace kd::isam::tests

#endif
