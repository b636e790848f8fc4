// What the parts of the naming share.
#ifndef KD_DRIVER_NAMES_INTERNAL_H
#define KD_DRIVER_NAMES_INTERNAL_H

#ifndef TRVKD_BUILDING
#error "private header of trvkd: include driver/names/names.h instead"
#endif

#include "driver/internal/driver_internal.h"

#include <string>

namespace kd::kdn
{

constexpr int kSystemBase = 0x10000000;

// A tape drive or changer of sysfs with its sg node.
struct Present {
    drv::Address address;
    bool tape = false;
    std::string node; // "sg3"
};
// Fails with the code in *err.
bool present(const char *address, Present *p, int *err);

// Identity bytes (vendor, product, serial, NUL) or "" when anonymous.
std::string identity(const Present &p);
std::string key_name(const Present &p, const std::string &id);
std::string service_of(const Present &p, const std::string &key);

// Removes the links to /dev/<node> and the map entries naming them.
void remove_links(const std::string &node, const drv::Address *address);

} // namespace kd::kdn

#endif
