// kdtar's index sink for the shared index levels (qtar_common.h), and where
// the positions of an image read for its index start.
#include <cstdio>
#include <string>

#include "programs/kdtar/internal/kdtar_internal.h"
#include "programs/kdtar/kdtar_index.h"

namespace
{

struct Levels {
    int64_t query_frequency = 0;
    std::string position_base;
};

Levels &levels()
{
    static Levels l;
    return l;
}

int index_on()
{
    const qtar_options *o = kd::qtar::session().opts;
    return o != nullptr && o->index ? 1 : 0;
}

// kdtar's records go through its own writer.
const qtar_index_sink kSink = {index_on, qtar__index_write_push, qtar__index_write_pop};
[[maybe_unused]] const bool kSinkInstalled = (qtar__set_index_sink(&kSink), true);

} // namespace

namespace kd::qtar
{

void index_levels_note(const char *records, size_t length)
{
    qtar__index_levels_note(records, length);
}

void index_levels_reset()
{
    qtar__index_levels_reset();
}

} // namespace kd::qtar

extern "C" void qtar__index_set_query_frequency(int64_t bytes)
{
    levels().query_frequency = bytes > 0 ? bytes : 0;
}

extern "C" int64_t qtar__index_query_frequency(void)
{
    return levels().query_frequency;
}

extern "C" void qtar__index_set_position_base(const char *text)
{
    levels().position_base = text != nullptr ? text : "";
}

extern "C" const char *qtar__index_position_base(void)
{
    return levels().position_base.c_str();
}
