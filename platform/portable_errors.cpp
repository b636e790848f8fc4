// Host-independent error numbers.
#include "platform/portable_errors.h"

namespace
{

struct Pair {
    int n;
    int value;
};

// The values are the C library's and Winsock's numbers as a Windows peer
// knows them; they travel between hosts and never change.
constexpr Pair kTable[] = {
    {0x01, 1},     {0x02, 2},     {0x03, 3},     {0x04, 4},     {0x05, 5},     {0x06, 6},
    {0x07, 7},     {0x08, 9},     {0x09, 10},    {0x0A, 11},    {0x0B, 12},    {0x0C, 13},
    {0x0D, 14},    {0x0E, 10046}, {0x0F, 16},    {0x10, 17},    {0x11, 18},    {0x12, 19},
    {0x13, 20},    {0x14, 21},    {0x15, 22},    {0x16, 23},    {0x17, 24},    {0x18, 25},
    {0x19, 10047}, {0x1A, 27},    {0x1B, 28},    {0x1C, 29},    {0x1D, 30},    {0x1E, 31},
    {0x1F, 32},    {0x20, 10035}, {0x21, 10050}, {0x22, 10051}, {0x23, 10052}, {0x24, 10053},
    {0x25, 10054}, {0x26, 10055}, {0x27, 10056}, {0x28, 10057}, {0x29, 10058}, {0x2A, 10060},
    {0x2B, 10061}, {0x2C, 10062}, {0x2D, 38},    {0x2E, 41},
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
