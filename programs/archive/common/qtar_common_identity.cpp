// Who the process is, and the counter text of the NDMP logs.
#include "programs/archive/common/qtar_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "core/messaging/message_output.h"

namespace
{

// Looks up the real user and group names of the process and writes 64-bit counters as hex text.
// The copy helper cuts a name to its field size less one and zeroes the rest, so a name that is
// too long still ends in a null.
void copy(char *to, size_t size, const char *from)
{
    const size_t n = from != nullptr ? strnlen(from, size - 1) : 0;
    if (n != 0) std::memcpy(to, from, n);
    std::memset(to + n, 0, size - n);
}

} // namespace

extern "C" void qtar__get_identity(qtar_identity *out)
{
    *out = qtar_identity{};
    out->uid = int(getuid());
    out->gid = int(getgid());
    char buf[4096];
    struct passwd pw {
    }, *pfound = nullptr;
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &pfound) == 0 && pfound != nullptr)
        copy(out->user, sizeof out->user, pfound->pw_name);
    else
        cvdebugnt("    GETI: real_user failed - %s\n", std::strerror(errno ? errno : ENOENT));
    struct group gr {
    }, *gfound = nullptr;
    // The buffer of the user lookup is used again, as the user name was already copied out of it.
    if (getgrgid_r(getgid(), &gr, buf, sizeof buf, &gfound) == 0 && gfound != nullptr)
        copy(out->group, sizeof out->group, gfound->gr_name);
    else
        cvdebugnt("    GETI: real_group failed - %s\n", std::strerror(errno ? errno : ENOENT));
}

extern "C" const char *qtarndmp__u64_text(uint64_t v, char buf[24])
{
    // Only behind a high word is the low word padded, so 0x100000002 keeps its inner zeros.
    if ((v >> 32) != 0)
        std::snprintf(buf, 24, "0x%X%08X", static_cast<unsigned>(v >> 32),
                      static_cast<unsigned>(v));
    else
        std::snprintf(buf, 24, "0x%X", static_cast<unsigned>(v));
    return buf;
}
