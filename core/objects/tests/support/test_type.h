// A configuration-object type for the request tests whose packed size is
// chosen: its record holds that size, its packed fields are a version byte
// and a pattern of bytes, and its file line is "size: <n>". Registered as
// type QOB_TYPE_SUMMARY, locally (with a cache) or with the wire callbacks.
#ifndef KD_CORE_OBJECTS_TESTS_SUPPORT_TEST_TYPE_H
#define KD_CORE_OBJECTS_TESTS_SUPPORT_TEST_TYPE_H

#include "core/objects/object_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kd_test
{

constexpr int kTestType = QOB_TYPE_SUMMARY;
constexpr int kTestFormat = 1;

struct TestObject {
    qob_object header;
    int32_t packed; // bytes of the packed fields
};

inline TestObject *test_object(qob_object *o)
{
    return reinterpret_cast<TestObject *>(o);
}

inline unsigned char pattern(int i)
{
    return static_cast<unsigned char>(i * 7 + 1);
}

inline qob_callbacks test_type_callbacks(bool local)
{
    qob_callbacks cb{};
    cb.pack = [](const qob_object *o, unsigned char *d, int space, int *used, int, int *err) {
        int n = reinterpret_cast<const TestObject *>(o)->packed;
        if (space < n) return *err = QOB_ERR_BUFFER_TOO_SMALL, 0;
        d[0] = kTestFormat;
        for (int i = 1; i < n; i++)
            d[i] = pattern(i);
        *used = n;
        return *err = 0, 1;
    };
    cb.unpack = [](qob_object *o, const unsigned char *s, int length, int *fv, int *err) {
        for (int i = 1; i < length; i++)
            if (s[i] != pattern(i)) return *err = QOB_ERR_TOO_FEW_BYTES, 0;
        test_object(o)->packed = length;
        *fv = kTestFormat;
        return *err = 0, 1;
    };
    cb.packed_size = [](const qob_object *o, int *size, int, int *err) {
        *size = reinterpret_cast<const TestObject *>(o)->packed;
        return *err = 0, 1;
    };
    if (!local) return cb;
    cb.copy = [](qob_object *o, const qob_object *r, int *err) {
        test_object(o)->packed = reinterpret_cast<const TestObject *>(r)->packed;
        return *err = 0, 1;
    };
    cb.update = cb.copy;
    cb.write_lines = [](const qob_object *o, FILE *f, int *err) {
        std::fprintf(f, "size:           %d\n", reinterpret_cast<const TestObject *>(o)->packed);
        return *err = 0, 1;
    };
    cb.parse_line = [](qob_object *o, const char *line, int *err) {
        *err = 0;
        if (line == nullptr || std::strncmp(line, "size:", 5) != 0) return 0;
        test_object(o)->packed = std::atoi(line + 5);
        return 1;
    };
    return cb;
}

// Registers the test type (cache null: the wire callbacks only).
inline int register_test_type(qob_object **cache, int *err)
{
    qob_callbacks cb = test_type_callbacks(cache != nullptr);
    return qob__register(kTestType, sizeof(TestObject), kTestFormat, cache, &cb, err);
}

} // namespace kd_test

#endif
