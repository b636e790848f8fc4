// Random values from the kernel's generator.
#include "platform/crypto/random_values.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>

#include "platform/errors/errors.h"
#include "platform/text/bounded_strings.h"

extern "C" {

// For n of 0 the loop is skipped and the call succeeds.
int ran__bytes(void *buf, size_t n, int *err)
{
    auto *p = static_cast<unsigned char *>(buf);
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(p + got, n - got, 0);
        if (r < 0) {
            // Bytes already received stay counted in got, so the retry asks only for the rest.
            if (errno == EINTR) continue;
            if (err != nullptr) *err = ER_SYSTEM_BASE | errno;
            return 0;
        }
        got += static_cast<size_t>(r);
    }
    if (err != nullptr) *err = 0;
    return 1;
}

int ran__rand(void)
{
    unsigned char b[4];
    if (!ran__bytes(b, sizeof b, nullptr)) return 0;
    unsigned int v = (static_cast<unsigned>(b[0]) << 24) | (static_cast<unsigned>(b[1]) << 16) |
                     (static_cast<unsigned>(b[2]) << 8) | b[3];
    // 2^32 leaves remainder 4 when divided by 32767, so 0 to 3 are likelier by one case in 2^32
    // each, a negligible bias.
    return static_cast<int>(v % 32767u);
}

int ran__gen_randu(char *buf, int size)
{
    unsigned char b[8];
    if (!ran__bytes(b, sizeof b, nullptr)) return 0;
    int pos = 0;
    for (unsigned char byte : b) {
        // The position advances by two per byte even beyond size, and a cut text still returns 1.
        sninsertf(buf, size, pos, "%.02X", byte);
        pos += 2;
    }
    return 1;
}

} // extern "C"
