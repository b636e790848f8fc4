// What users of the IPC connection manager share: the host-order fields of
// message bodies on a local endpoint.
#ifndef KD_CORE_IPC_CONNECTION_MANAGER_INTERNAL_H
#define KD_CORE_IPC_CONNECTION_MANAGER_INTERNAL_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include core/messaging/ipc_connection_manager.h instead"
#endif

#include <cstdint>
#include <cstring>

namespace kd::qld
{

// A 32-bit body field in host order (both ends run on one host).
inline void put32(unsigned char *at, uint32_t v)
{
    std::memcpy(at, &v, sizeof v);
}

inline uint32_t get32(const unsigned char *at)
{
    uint32_t v;
    std::memcpy(&v, at, sizeof v);
    return v;
}

} // namespace kd::qld

#endif
