// What the host commands share: the stored form of an NDMP password, the
// manual-provisioning notice, and the "this host or the administrative
// server" test.
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/objects/host_objects.h"
#include "core/security/network_security.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "programs/kdtool/hosts/kdtool_hosts.h"
#include "programs/kdtool/shell/internal/kdtool_session_internal.h"
#include "programs/kdtool/shell/kdtool_shell.h"

extern "C" {

// Only the blocks the password needs are enciphered, so a password of
// whole blocks is stored without a terminating zero byte; 48 characters
// (96 hex digits) is the longest whose stored form fits the host's
// 127-character field and the upgrade's 96 digits.
KDTOOL_API int cvt__store_ndmp_password(const char *password, char **stored)
{
    *stored = nullptr;
    const size_t n = std::strlen(password);
    if (n > CVT_NDMP_PASSWORD_MAX) {
        cvt__error(0, "Error: password too long.\n");
        return 0;
    }
    const char *tag = "CVqho/NDMP pass";
    if (n == 0) {
        *stored = tx__malloc_and_copy(tag, "");
        return *stored != nullptr;
    }
    const size_t padded = (n + QZN_BLOCK_SIZE - 1) / QZN_BLOCK_SIZE * QZN_BLOCK_SIZE;
    std::vector<unsigned char> block(padded, 0);
    std::memcpy(block.data(), password, n);
    int err = 0;
    const bool ok = qzn__e(block.data(), static_cast<int>(padded), &err) != 0;
    char text[2 * 64 + 1] = "";
    for (size_t i = 0; ok && i < padded; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", block[i]);
    std::fill(block.begin(), block.end(), 0);
    if (!ok) {
        cvt__error(err, "Error: can't encode password\n");
        return 0;
    }
    *stored = tx__malloc_and_copy(tag, text);
    return *stored != nullptr;
}

KDTOOL_API void cvt__manual_provisioning_notice(void)
{
    cvt__print("Info: this domain is operating in manual certificate provisioning mode%sYou now "
               "must manually load the new host's identity certificate\n",
               kd::cvt::session().gui ? " " : "\n       ");
}

KDTOOL_API int cvt__is_own_host(const uu_uuid *host, int admin)
{
    const cvu_host_id *id = nullptr;
    int err = 0;
    if (!cvu__get_host_id(&id, &err)) return 0;
    return uu__compare(host, admin ? &id->admin : &id->host) == 0;
}

} // extern "C"
