/* The parts of a test phantom-device provider that every test provider
 * answers alike: a reset that succeeds, connection type 3, no sense on good
 * status, no socket, a 256 KiB transfer limit. A test writes its own open,
 * close, config, exec and free and builds its table with phantom_ops. */
#ifndef KD_CORE_DEVICES_TESTS_PHANTOM_STUBS_H
#define KD_CORE_DEVICES_TESTS_PHANTOM_STUBS_H

#include "core/devices/devices.h"

namespace kd_test
{

inline int phantom_reset(void *, wst_status *s)
{
    *s = wst_status{};
    return 1;
}
inline int phantom_conn_type(void *, int *type, int *err)
{
    *type = 3;
    *err = 0;
    return 1;
}
inline int phantom_sense_on_good(void *)
{
    return 0;
}
inline void phantom_noencrypt(void *) {}
inline int phantom_get_fd(void *, int *sock, int *err)
{
    *sock = -1;
    *err = 0;
    return 1;
}
inline int phantom_limit(void *, int *limit, int *err)
{
    *limit = 0x40000;
    *err = 0;
    return 1;
}

/* A provider table of the test's own five calls and the stubs above. */
constexpr wst_phantom_ops phantom_ops(decltype(wst_phantom_ops::wst_open) open,
                                      decltype(wst_phantom_ops::wst_close) close,
                                      decltype(wst_phantom_ops::get_config) config,
                                      decltype(wst_phantom_ops::exec_cdb) exec,
                                      decltype(wst_phantom_ops::free_data) free)
{
    return {open,
            close,
            config,
            exec,
            free,
            phantom_reset,
            phantom_conn_type,
            phantom_sense_on_good,
            phantom_noencrypt,
            phantom_get_fd,
            phantom_limit};
}

} // namespace kd_test

#endif
