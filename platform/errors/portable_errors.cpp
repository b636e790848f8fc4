// Host-independent error numbers.
#include "platform/errors/portable_errors.h"

#include <cerrno>

namespace
{

struct Pair {
    int n;
    int value;
};

// Each portable number stands for an error by its name: the C library's own
// number for that name on this host, or the Winsock number (socket errors
// are carried as Winsock numbers here too). The portable numbers travel
// between hosts and never change.
constexpr Pair kTable[] = {
    {0x01, EPERM},     {0x02, ENOENT}, {0x03, ESRCH},  {0x04, EINTR},   {0x05, EIO},
    {0x06, ENXIO},     {0x07, E2BIG},  {0x08, EBADF},  {0x09, ECHILD},  {0x0A, EAGAIN},
    {0x0B, ENOMEM},    {0x0C, EACCES}, {0x0D, EFAULT}, {0x0E, 10046},   {0x0F, EBUSY},
    {0x10, EEXIST},    {0x11, EXDEV},  {0x12, ENODEV}, {0x13, ENOTDIR}, {0x14, EISDIR},
    {0x15, EINVAL},    {0x16, ENFILE}, {0x17, EMFILE}, {0x18, ENOTTY},  {0x19, 10047},
    {0x1A, EFBIG},     {0x1B, ENOSPC}, {0x1C, ESPIPE}, {0x1D, EROFS},   {0x1E, EMLINK},
    {0x1F, EPIPE},     {0x20, 10035},  {0x21, 10050},  {0x22, 10051},   {0x23, 10052},
    {0x24, 10053},     {0x25, 10054},  {0x26, 10055},  {0x27, 10056},   {0x28, 10057},
    {0x29, 10058},     {0x2A, 10060},  {0x2B, 10061},  {0x2C, 10062},   {0x2D, ENAMETOOLONG},
    {0x2E, ENOTEMPTY},
};

} // namespace

extern "C" {

int sy__sys_to_zid(int value, int *code)
{
    for (const Pair &p : kTable) {
        if (p.value == value) {
            if (code != nullptr) *code = SY_PORTABLE_BASE + p.n;
            return 1;
        }
    }
    if (code != nullptr) *code = value;
    return 0;
}

int sy__zid_to_sys(int code, int *value)
{
    for (const Pair &p : kTable) {
        if (SY_PORTABLE_BASE + p.n == code) {
            if (value != nullptr) *value = p.value;
            return 1;
        }
    }
    if (value != nullptr) *value = code;
    return 1;
}

} // extern "C"
