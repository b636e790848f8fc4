// Field access of the areas, shared by the files of the services area.
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_AREA_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_AREA_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/services/ndmpd_area.h"
#endif

#include <atomic>
#include <cstdint>
#include <cstring>

#include "programs/kdndmpd/services/ndmpd_area.h"

namespace kd::ndmpd
{

template <typename T> T field(const ndmpd_area *area, int offset)
{
    T v;
    std::memcpy(&v, area + offset, sizeof v);
    return v;
}

template <typename T> void set_field(ndmpd_area *area, int offset, T v)
{
    std::memcpy(area + offset, &v, sizeof v);
}

inline volatile uint8_t *byte_at(ndmpd_area *area, int offset)
{
    return reinterpret_cast<volatile uint8_t *>(area + offset);
}

inline void fence()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// The ring's slot i (its header first).
inline unsigned char *slot(ndmpd_area *area, const ndmpd_ring &r, unsigned i)
{
    return area + r.session_buffer + i * r.slot_size;
}

void register_area_errors();

// The session's side of a service's request event: the event the session
// handed the service of area, signalled with each of its posts there, so
// that a service waiting on its sockets wakes for a request instead of
// looking every few milliseconds. The area owns it: destroying the area
// closes it.
void set_request_event(const ndmpd_area *area, int fd);
void signal_request_event(const ndmpd_area *area);
void drop_request_event(const ndmpd_area *area);

// The session's side of a service's end (ndmpd_service_end.cpp): a copy of
// the process descriptor of the service of area, which the area owns as it
// owns the request event. service_end_seen is true once that service has
// ended. A wait on the session's slot arms the watch for its length
// (arm_service_end, 0 when nothing watches: the wait looks after its
// slice), so that the service's end posts the slot; it disarms before it
// returns.
void set_service_end(const ndmpd_area *area, int end);
void drop_service_end(const ndmpd_area *area);
bool service_end_seen(const ndmpd_area *area);
uint64_t arm_service_end(const ndmpd_area *area, pw_local_context *pw, const pw_wait_id *own);
void disarm_service_end(uint64_t ticket);

} // namespace kd::ndmpd

#endif
