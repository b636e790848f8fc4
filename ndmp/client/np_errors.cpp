// NDMP error numbers to product codes, and the judgement of a request.
#include <cerrno>

#include "ndmp/client/internal/np_internal.h"

namespace
{

// Set once the controller knows its peer is a server of this product, whose
// private error numbers then pass through as they stand.
uint8_t g_kdn_flag = 0;

struct Range {
    uint32_t first, last;
    int code;
};

const Range kRanges[] = {
    {1, 47, NP_ERR_NDMP_BASE + 1},
    {0x20500000, 0x20500017, NP_ERR_SV_RPL_SUCCESS},
    {0x20500100, 0x20500107, NP_ERR_SNAP_EXISTS},
    {0x20500300, 0x20500308, NP_ERR_SV_MISC},
    {0x20500500, 0x20500504, NP_ERR_BRE_NOT_FOUND},
    {0x20C00200, 0x20C00202, NP_ERR_SEC_CREDENTIALS},
    {0x20C00300, 0x20C00301, NP_ERR_KDN_CSMA_READ},
    {0x20C00303, 0x20C00304, NP_ERR_KDN_NAMELESS_TREE},
};

} // namespace

extern "C" {

FSP_API int np__ndmp_to_code(uint32_t e)
{
    if (e == 0) return 0;
    for (const Range &r : kRanges)
        if (e >= r.first && e <= r.last) return r.code + static_cast<int>(e - r.first);
    if (g_kdn_flag != 0 && er__got_text(static_cast<int>(e)) != 0) return static_cast<int>(e);
    return NP_ERR_UNDEFINED;
}

FSP_API int np__send_ok(int result, uint32_t body_error, int *err)
{
    if (result == -1) {
        if (errno == NDMP_SOCKET_ERRNO(10060))
            *err = NP_ERR_TIMEOUT;
        else if (errno == 10004)
            *err = NP_ERR_INTERRUPTED;
        else
            *err = errno != 0 ? errno : NP_ERR_SEND;
        return 0;
    }
    if (result == -2) {
        result = errno;
        errno = 0;
    }
    if (result > 0) {
        *err = np__ndmp_to_code(static_cast<uint32_t>(result));
        return 0;
    }
    *err = np__ndmp_to_code(body_error);
    return *err == 0 ? 1 : 0;
}

FSP_API void np__set_kdn_flag(uint8_t flag)
{
    g_kdn_flag = flag;
}

} // extern "C"
