// What the type modules of the object store share: the counted set-up and
// tear-down of a type's registration, and the check of an object name.
#ifndef KD_CORE_TYPE_MODULE_INTERNAL_H
#define KD_CORE_TYPE_MODULE_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/objects/object_store.h instead"
#endif

#include "core/objects/object_store.h"

#include <cctype>
#include <cstring>

namespace kd::qob
{

// 1 to QOB_NAME_MAX characters, the first a letter or digit, the others
// letters, digits, '-', '_' or '.'.
inline bool valid_object_name(const char *name)
{
    size_t n = std::strlen(name);
    if (n < 1 || n > QOB_NAME_MAX || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    for (size_t i = 1; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!(c < 0x80 && (std::isalnum(c) || c == '-' || c == '_' || c == '.'))) return false;
    }
    return true;
}

// The first of count nested set-ups registers the type: with its cache and
// the object store's own init (local), or without (cache null: remote).
inline int setup_type(int type, int record_size, int format_version, int &count, qob_object **cache,
                      const qob_callbacks &callbacks, int *err)
{
    *err = 0;
    if (count++ > 0) return 1;
    if (cache != nullptr) qob__init();
    if (qob__register(type, record_size, format_version, cache, &callbacks, err)) return 1;
    count--;
    if (cache != nullptr) qob__term();
    return 0;
}

// The last of count tear-downs unregisters the type; a local one first
// flushes the cache, which the registration knows how to free.
inline int teardown_type(int type, int &count, bool local, int *err)
{
    *err = 0;
    if (count <= 0 || --count > 0) return 1;
    if (local) qob__local_flush(type);
    qob__unregister(type, err);
    if (local) qob__term();
    *err = 0;
    return 1;
}

} // namespace kd::qob

#endif
