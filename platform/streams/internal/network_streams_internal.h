// What the network stream module's files share.
#ifndef KD_PLATFORM_NETWORK_STREAMS_INTERNAL_H
#define KD_PLATFORM_NETWORK_STREAMS_INTERNAL_H

#ifndef TRVFSP_BUILDING
#error "private header of trvfsp: include platform/streams/network_streams.h instead"
#endif

#include <memory>

#include "platform/streams/network_streams.h"

namespace kd::ns
{

struct BufferFree {
    void operator()(unsigned char *p) const;
};

struct State {
    std::unique_ptr<unsigned char, BufferFree> write_buffer; // NS_WRITE_BUFFER_SIZE bytes
    bool no_overlap = false;                                 // sockets of ns__connect are blocking
};

State *state();

// 0x10000000 plus the socket error number of a system error number.
int system_error(int sys_errno);

} // namespace kd::ns

#endif
