// What the parts of kdins share: the session with its properties, the
// directory properties and the installation root.
#ifndef KD_INSTALL_KDINS_INTERNAL_H
#define KD_INSTALL_KDINS_INTERNAL_H

#ifndef KDINS_BUILDING
#error "private header of kdins"
#endif

#include <cstdio>
#include <string>
#include <vector>

#include "install/kdins/kdins.h"

struct ins_session {
    struct Property {
        std::string name, value;
        bool set_by_action = false;
    };
    std::vector<Property> properties;
    bool running = false;
    FILE *log = nullptr;
};

namespace kd::ins
{

std::string get(ins_session *s, const char *name);
// Sets a property; false (with a message) when it cannot be set.
bool set(ins_session *s, const char *name, const std::string &value);
// The action's own property "1" or "0" and its result.
int succeed(ins_session *s, const char *property);
int fail(ins_session *s, const char *property);

// A message to the installing administrator (standard error and the log).
void message(ins_session *s, const std::string &text);

// A line in the log only.
void note(ins_session *s, const std::string &text);

// A directory property without its trailing slashes; "" when empty.
std::string dir_property(ins_session *s, const char *name);
// dir and name joined with one slash.
std::string join(const std::string &dir, const std::string &name);
// RootDir of the registry stand-in without trailing slashes; "" with the
// message "Cannot determine Keldrin installation directory" when it cannot
// be read.
std::string installation_root(ins_session *s);
// Makes path and its missing parents (0755); false with errno.
bool make_dirs(const std::string &path);

} // namespace kd::ins

#endif
