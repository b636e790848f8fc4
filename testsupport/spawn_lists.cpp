// The lists for posix_spawn (see spawn_lists.h).
#include "testsupport/spawn_lists.h"

// Builds a child's argument or environment strings and the pointer array over them; for an
// environment, spawn_environment's result must be kept in a variable for spawn_pointers.
extern char **environ;

namespace kd_test
{

std::vector<char *> spawn_pointers(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    // By reference, since pointers into a loop copy would dangle.
    for (auto &t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

std::vector<std::string> spawn_environment(const std::vector<std::string> &extra)
{
    std::vector<std::string> out;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // Matching through the '=' keeps an extra "PATHX=1" from displacing "PATH=/bin".
        for (const auto &x : extra)
            replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) out.push_back(entry);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

} // namespace kd_test
