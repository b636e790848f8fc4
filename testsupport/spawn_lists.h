// The argument and environment lists that tests hand to posix_spawn.
#ifndef KD_TESTSUPPORT_SPAWN_LISTS_H
#define KD_TESTSUPPORT_SPAWN_LISTS_H

#include <string>
#include <vector>

namespace kd_test
{

// The texts as a null-ended array for posix_spawn; it points into `texts`,
// which must outlive it.
std::vector<char *> spawn_pointers(std::vector<std::string> &texts);

// This process's environment with the "NAME=value" entries of `extra` in
// place of those of the same names.
std::vector<std::string> spawn_environment(const std::vector<std::string> &extra);

} // namespace kd_test

#endif
