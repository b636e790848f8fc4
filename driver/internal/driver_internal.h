// What the areas of the driver library share: the sg calls (replaceable
// for tests without a SCSI device), the settings, sysfs look-ups and the
// small name=value files of the store, the keys and the map.
#ifndef KD_DRIVER_INTERNAL_H
#define KD_DRIVER_INTERNAL_H

#ifndef TRVKD_BUILDING
#error "private header of trvkd: include driver/kd/kd.h or driver/names/names.h instead"
#endif

#include <map>
#include <string>
#include <vector>

namespace kd::drv
{

// The sg driver's calls.
struct SgCalls {
    int (*open)(const char *path, int flags);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    int (*close)(int fd);
};
void set_sg_calls(const SgCalls *calls); // null: the real ones
const SgCalls &sg_calls();

// Settings, read at each use.
std::string run_dir();   // KDRUNDIR
std::string state_dir(); // KDSTATEDIR ("" when unset)
std::string sysfs_root(); // KDSYSFS

// A SCSI address "H:C:T:L" (four decimals, each at most 255).
struct Address {
    int n[4] = {};
    std::string text() const;
};
bool parse_address(const char *text, Address *a);
// "kdt" or "kdl" and 1 to 10 digits naming a number up to 0x7ffffffe.
bool link_name(const char *name, unsigned *number = nullptr);
// "sg" and 1 to 6 digits.
bool sg_node_name(const char *name);

// sysfs: the device folder of an address, its attributes, its sg node.
std::string device_dir(const Address &a);
bool read_attr(const Address &a, const char *name, std::string *out, size_t max = 4096);
std::string node_of(const Address &a);             // "sg3", or ""
bool address_of_node(const std::string &node, Address *a);
int peripheral_type(const Address &a);             // -1 when unknown
std::string kernel_driver(const Address &a);       // "st", "ch" or ""

// name=value files. A file is opened below dir without following a link;
// lines without '=' and names that are not letters are ignored. read
// fails with errno.
using Values = std::map<std::string, std::string>;
bool read_values(int dir_fd, const char *name, Values *values, int *error);
// Written to a new file beside it and renamed over it.
bool write_values(int dir_fd, const char *name, const Values &values, int *error);
// O_EXCL: fails with EEXIST when the file is there.
bool create_values(int dir_fd, const char *name, const Values &values, int *error);
// Opens a folder of the settings' tree (no link followed at the last
// step); -1 with errno.
int open_dir(const std::string &path);

std::string hex(const std::string &bytes);

} // namespace kd::drv

#endif
