// The names listing of a directory in an incremental image: written by the
// backup walk, read by a restore that brings back a latest state.
#include <cstring>

#include "programs/kdndmpd/engine/internal/qtar_engine_internal.h"

namespace kd::qtar
{

std::string names_listing(int64_t basis, const std::string *names, size_t count)
{
    std::string out = std::to_string(basis);
    out.push_back('\0');
    for (size_t i = 0; i < count; i++) {
        out += names[i];
        out.push_back('\0');
    }
    return out;
}

bool read_names_listing(const char *data, size_t size, int64_t *basis,
                        std::set<std::string> *names)
{
    names->clear();
    if (size == 0 || data[size - 1] != '\0') return false;
    const char *end = data + size;
    const size_t first = std::strlen(data);
    if (first == 0 || first > 18) return false;
    int64_t v = 0;
    for (size_t i = 0; i < first; i++) {
        if (data[i] < '0' || data[i] > '9') return false;
        v = v * 10 + (data[i] - '0');
    }
    *basis = v;
    for (const char *p = data + first + 1; p < end; p += std::strlen(p) + 1) {
        // A name is one component: anything else would reach outside the
        // directory it is checked in.
        if (*p == '\0' || std::strchr(p, '/') != nullptr || std::strcmp(p, ".") == 0 ||
            std::strcmp(p, "..") == 0)
            return false;
        names->insert(p);
    }
    return true;
}

} // namespace kd::qtar
