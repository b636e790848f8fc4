// The clock the device open waits by while a drive comes ready, so that a
// test can let its minutes pass without waiting them.
#ifndef KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_DEVICE_INTERNAL_H
#define KD_PROGRAMS_KDNDMPD_SERVICES_INTERNAL_NDMPD_DEVICE_INTERNAL_H

#ifndef TRVNDMPD_BUILDING
#error "private header of trvndmpd: include programs/kdndmpd/services/ndmpd_device.h"
#endif

#include <ctime>

namespace kd::ndmpd
{

struct ReadyClock {
    std::time_t (*now)();
    void (*sleep)(int seconds);
};

// Puts the clock of the calling thread's opens; null puts the real one
// back.
void set_ready_clock(const ReadyClock *clock);

} // namespace kd::ndmpd

#endif
