/* Per-thread state of the program manager, shared by its source files
 * (the crash state dump keeps its output routine here). */
#ifndef KD_PLATFORM_PROGRAM_MANAGER_STATE_H
#define KD_PLATFORM_PROGRAM_MANAGER_STATE_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

#include <memory>

#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"
#include "platform/processes/program_manager.h"

namespace kd::pr
{

inline constexpr char kArg0Tag[] = "FSPpr/arg0";
inline constexpr char kLeafTag[] = "FSPpr/arg0_leaf";
inline constexpr char kEnvBufTag[] = "FSPpr/getenv_buf";
inline constexpr char kHomeDirTag[] = "FSPpr/home dir";

// A heap block of the memory module, given back under its tag.
template <const char *Tag> struct TaggedFree {
    void operator()(char *p) const { mm__free(Tag, p); }
};
template <const char *Tag> using TaggedText = std::unique_ptr<char, TaggedFree<Tag>>;

struct State {
    TaggedText<kArg0Tag> arg0;
    TaggedText<kLeafTag> arg0_leaf;
    int component_registered = 0;
    int component = 0;
    volatile char *interrupt_p = nullptr;
    pr__dump_output dump_routine = nullptr;
    void *dump_arg = nullptr;
    int env_capacity = 0;
    TaggedText<kHomeDirTag> home_dir;
    TaggedText<kEnvBufTag> env_buf;
    int env_buf_size = 0;
};

using PrModule = kd::Module<State, TLS_CONSUMER_PR, PR_VERSION>;

/* The calling thread's state, or null when pr__init was not called. */
inline State *state()
{
    return PrModule::state();
}

} // namespace kd::pr

#endif
