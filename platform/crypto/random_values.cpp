// Random values from the kernel's generator.
#include "platform/crypto/random_values.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "platform/text/bounded_strings.h"

namespace
{

// Fills buf completely; false when the generator fails.
bool random_bytes(unsigned char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(buf + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

} // namespace

extern "C" {

int ran__rand(void)
{
    unsigned char b[4];
    if (!random_bytes(b, sizeof b)) return 0;
    unsigned int v = (static_cast<unsigned>(b[0]) << 24) | (static_cast<unsigned>(b[1]) << 16) |
                     (static_cast<unsigned>(b[2]) << 8) | b[3];
    return static_cast<int>(v % 32767u);
}

int ran__gen_randu(char *buf, int size)
{
    unsigned char b[8];
    if (!random_bytes(b, sizeof b)) return 0;
    int pos = 0;
    for (unsigned char byte : b) {
        sninsertf(buf, size, pos, "%.02X", byte);
        pos += 2;
    }
    return 1;
}

} // extern "C"
