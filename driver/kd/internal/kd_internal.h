// The device objects and handles of kd: what its open and control parts
// share.
#ifndef KD_DRIVER_KD_INTERNAL_H
#define KD_DRIVER_KD_INTERNAL_H

#ifndef TRVKD_BUILDING
#error "private header of trvkd: include driver/kd/kd.h instead"
#endif

#include "driver/internal/driver_internal.h"

#include <memory>
#include <mutex>
#include <string>

namespace kd::kdd
{

// One per sg node in the process, shared by its handles, as the kernel's
// device object is by the handles of every caller: one pass-through
// command at a time, one kept sense buffer.
struct Device {
    std::string node; // "sg3"
    bool have_address = false;
    drv::Address address;
    unsigned char inquiry[252] = {};
    int inquiry_len = 0;
    int max_transfer = 0; // bytes (BLKSECTGET)
    int sg_entries = 0;   // SG_GET_SG_TABLESIZE
    std::mutex busy;      // held while a command is in flight
    unsigned char sense[64] = {};
    // A check condition came without its sense: the device still holds
    // it, so the next REQUEST SENSE goes to the device.
    bool sense_on_device = false;
};

struct Handle {
    int fd = -1;
    std::shared_ptr<Device> device;
};

// The handle's record, or null (bad handle).
std::shared_ptr<Handle> handle(int h);

int xfer_caps(Device &d, void *out, int out_len, int *returned, int *err);
int execute(const Handle &h, void *in, int in_len, int *err);

} // namespace kd::kdd

#endif
