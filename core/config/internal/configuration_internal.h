// The configuration manager's per-thread state and what its files share.
#ifndef KD_CORE_CONFIGURATION_INTERNAL_H
#define KD_CORE_CONFIGURATION_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/config/configuration.h instead"
#endif

#include <string>

#include "core/config/configuration.h"

namespace kd::cvcf
{

struct State {
    std::string config_path; // the configuration text file, once found
    int registration_error = 0;
    cvcf_cached_file *files = nullptr; // this thread's cached files
    cvcf_u2n_cb host_u2n = nullptr;
    cvcf_u2n_cb device_u2n = nullptr;
    cvcf_class *classes = nullptr;  // registered classes, last registered first
    cvcf_class *defaults = nullptr; // default copies
    std::string admin_dir;          // the administrative directory last handed out
    std::string operator_group;     // the configured operator group, once read
    bool is_operator = false;
};

State *state();

// Class registration and release (the classes part).
void register_classes(State &s);
void release_classes(State &s);
// Releases every cached file (the file cache part).
void release_files(State &s);

// The registered class of id, or null.
cvcf_class *find_class(State &s, int id);

// Writes a file of this host atomically with the given mode.
int write_local_file(int kind, const char *name, const char *data, int length, int mode, int *err);

// Sets *err to code and returns 0.
inline int fail(int *err, int code)
{
    *err = code;
    return 0;
}

} // namespace kd::cvcf

#endif
