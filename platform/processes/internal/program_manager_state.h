/* Per-thread state of the program manager, shared by its source files
 * (the crash state dump keeps its output routine here). Not installed. */
#ifndef KD_PLATFORM_PROGRAM_MANAGER_STATE_H
#define KD_PLATFORM_PROGRAM_MANAGER_STATE_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include the module's public header instead"
#endif

namespace kd_pr
{

constexpr int kVersion = 20000;

constexpr int kErrNoMemory = 0x20001d01;
constexpr int kErrNotRegistered = 0x20001d02;
constexpr int kErrEnvPrivate = 0x20001d03;
constexpr int kErrEnvNotFound = 0x20001d04;
constexpr int kErrNoRlimit = 0x20001d05;
constexpr int kErrInterrupted = 0x20001d06;
constexpr int kErrNoNuma = 0x20001d07;
constexpr int kErrLoadLib = 0x20001d08;
constexpr int kErrResolveLib = 0x20001d09;

struct State {
    char *arg0 = nullptr;
    char *arg0_leaf = nullptr;
    int component_registered = 0;
    int component = 0;
    volatile char *interrupt_p = nullptr;
    void (*dump_routine)(void *arg, const char *line) = nullptr;
    void *dump_arg = nullptr;
    int env_capacity = 0;
    char *home_dir = nullptr;
    char *env_buf = nullptr;
    int env_buf_size = 0;
};

/* The calling thread's state, or null when pr__init was not called. */
State *state();

} // namespace kd_pr

#endif
