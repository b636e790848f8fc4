/* sysfs look-ups: a SCSI device's folder, attributes, sg node and the
 * kernel driver bound to it. */
#include "driver/internal/driver_internal.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kd::drv
{

// Answers questions about SCSI devices by reading the sysfs tree under the configured root. The
// look-ups build their paths from an address through this folder name, and one goes the other way,
// scanning the device folders for the one that holds a given sg node. Nothing is cached, and a
// failed look-up gives false, -1 or an empty string.
std::string device_dir(const Address &a)
{
    return sysfs_root() + "/bus/scsi/devices/" + a.text();
}

bool read_attr(const Address &a, const char *name, std::string *out, size_t max)
{
    int fd = ::open((device_dir(a) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->clear();
    char buf[512];
    ssize_t n;
    // Data comes in blocks of up to 512 bytes and may overshoot max, so the excess is cut off
    // after the loop.
    while (out->size() < max && (n = ::read(fd, buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (out->size() > max) out->resize(max);
    return true;
}

std::string node_of(const Address &a)
{
    std::string node;
    if (DIR *d = opendir((device_dir(a) + "/scsi_generic").c_str())) {
        while (dirent *e = readdir(d))
            if (sg_node_name(e->d_name)) node = e->d_name;
        closedir(d);
    }
    return node;
}

bool address_of_node(const std::string &node, Address *a)
{
    // Checked first because the name becomes part of a path below.
    if (!sg_node_name(node.c_str())) return false;
    bool found = false;
    if (DIR *d = opendir((sysfs_root() + "/bus/scsi/devices").c_str())) {
        while (dirent *e = readdir(d)) {
            Address here;
            // Entries that are not addresses, such as "." and "..", are passed over.
            if (!parse_address(e->d_name, &here)) continue;
            struct stat st;
            // *a is set only on a match, so a failed search leaves the caller's value alone.
            if (stat((device_dir(here) + "/scsi_generic/" + node).c_str(), &st) == 0) {
                *a = here;
                found = true;
                break;
            }
        }
        closedir(d);
    }
    return found;
}

int peripheral_type(const Address &a)
{
    std::string t;
    if (!read_attr(a, "type", &t, 16) || t.empty()) return -1;
    char *end = nullptr;
    long v = std::strtol(t.c_str(), &end, 10);
    // The text "8\n" gives 8, since strtol stops at the newline; text without digits or a value
    // outside 0 to 31 gives -1.
    return end != t.c_str() && v >= 0 && v < 32 ? static_cast<int>(v) : -1;
}

std::string kernel_driver(const Address &a)
{
    char target[512];
    // readlink adds no terminator, so one byte is kept back for it.
    ssize_t n = readlink((device_dir(a) + "/driver").c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    target[n] = '\0';
    // The link's last component is the driver's name: a target ending in "/drivers/st" gives "st".
    const char *slash = std::strrchr(target, '/');
    std::string name = slash != nullptr ? slash + 1 : target;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return "";
    return name;
}

} // namespace kd::drv
