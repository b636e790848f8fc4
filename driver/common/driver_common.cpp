/* Settings, SCSI addresses and names, the sg calls. */
#include "driver/internal/driver_internal.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kd::drv
{

namespace
{

// Gives the driver code its directories, its parsers for device names and addresses, and one
// replaceable set of open, ioctl and close calls. Callers fetch that set through sg_calls, so
// set_sg_calls can redirect device access in one place. Settings come from the environment with a
// fallback, and the name parsers share digits for their number checks.
int real_open(const char *path, int flags)
{
    return ::open(path, flags);
}
int real_ioctl(int fd, unsigned long request, void *arg)
{
    return ::ioctl(fd, request, arg);
}
int real_close(int fd)
{
    return ::close(fd);
}

const SgCalls kRealCalls = {real_open, real_ioctl, real_close};
const SgCalls *g_calls = &kRealCalls;

// A variable that is set but empty counts as unset.
std::string setting(const char *name, const char *fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// 1 to max digits, value at most limit.
bool digits(const char *p, int max, unsigned long limit, unsigned *value)
{
    int n = 0;
    unsigned long v = 0;
    for (; p[n] != '\0'; ++n) {
        if (n == max || !std::isdigit(static_cast<unsigned char>(p[n]))) return false;
        v = v * 10 + unsigned(p[n] - '0');
    }
    // value is written only when the whole text is valid.
    if (n == 0 || v > limit) return false;
    if (value != nullptr) *value = static_cast<unsigned>(v);
    return true;
}

} // namespace

// The pointer is kept, not the table, so the table must outlive its use; null restores the real
// calls.
void set_sg_calls(const SgCalls *calls)
{
    g_calls = calls != nullptr ? calls : &kRealCalls;
}

const SgCalls &sg_calls()
{
    return *g_calls;
}

std::string run_dir()
{
    return setting("KDRUNDIR", "/run/keldrin/kd");
}

std::string state_dir()
{
    return setting("KDSTATEDIR", "");
}

std::string sysfs_root()
{
    return setting("KDSYSFS", "/sys");
}

std::string Address::text() const
{
    char t[32];
    std::snprintf(t, sizeof t, "%d:%d:%d:%d", n[0], n[1], n[2], n[3]);
    return t;
}

// On failure a may already hold the leading parts.
bool parse_address(const char *text, Address *a)
{
    if (text == nullptr) return false;
    std::string s = text;
    size_t from = 0;
    for (int i = 0; i < 4; ++i) {
        // The fourth part runs to the end, so "1:0:2:3:4" fails on its extra colon.
        size_t to = i < 3 ? s.find(':', from) : s.size();
        if (to == std::string::npos) return false;
        std::string part = s.substr(from, to - from);
        unsigned v = 0;
        if (!digits(part.c_str(), 3, 255, &v)) return false;
        a->n[i] = static_cast<int>(v);
        from = to + 1;
    }
    return true;
}

bool link_name(const char *name, unsigned *number)
{
    if (name == nullptr || (std::strncmp(name, "kdt", 3) != 0 && std::strncmp(name, "kdl", 3) != 0))
        return false;
    return digits(name + 3, 10, 0x7ffffffe, number);
}

bool sg_node_name(const char *name)
{
    return name != nullptr && std::strncmp(name, "sg", 2) == 0 && digits(name + 2, 6, 999999, nullptr);
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // unsigned char keeps bytes from 0x80 up from becoming negative indexes.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

} // namespace kd::drv
