// A command block sent through the device layer's raw call, as the device
// tests send them to tapes and libraries of this or another host.
#ifndef KD_CORE_TESTSUPPORT_RAW_COMMANDS_H
#define KD_CORE_TESTSUPPORT_RAW_COMMANDS_H

#include "core/devices/devices.h"

#include <cstdint>
#include <vector>

namespace kd_test
{

// Sends the command block cdb (up to 12 bytes) on handle h in direction dir
// with count bytes at buf; returns the status code, the whole status in
// st_out when given.
int raw_command(int h, int dir, const std::vector<uint8_t> &cdb, void *buf = nullptr, int count = 0,
                wst_status *st_out = nullptr);

} // namespace kd_test

#endif
