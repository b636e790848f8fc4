// Field access of the areas, shared by the files of the services area.
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_AREA_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_AREA_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/services/ndmpd_area.h"
#endif

#include <atomic>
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

} // namespace kd::ndmpd

#endif
