// A drive's first tape file read back through the device layer, as any
// reader of the drive would.
#ifndef KDTAR_TESTS_FIRST_TAPE_FILE_H
#define KDTAR_TESTS_FIRST_TAPE_FILE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "core/devices/devices.h"

namespace kd_test
{

// The tape's first file in drive_dir, block after block of size bytes.
inline std::string first_tape_file(const std::string &drive_dir, int size)
{
    int err = 0;
    const int h = wst__open(nullptr, drive_dir.c_str(), O_RDONLY, &err);
    EXPECT_GE(h, 0) << std::hex << err;
    if (h < 0) return "";
    wst_status st{};
    wst__exec(h, WST_OP_REWIND, nullptr, 1, 0, &st);
    std::string out;
    std::vector<char> block(static_cast<size_t>(size));
    for (;;) {
        st = wst_status{};
        const int n = wst__exec(h, WST_OP_READ, block.data(), int(block.size()), 0, &st);
        // The SCSI path tells what moved by the residual count.
        if (n < 0 || (st.checks & (WST_CHK_FILEMARK | WST_CHK_BLANK_TAPE)) != 0) break;
        out.append(block.data(), block.size() - size_t(st.resid));
    }
    wst__close(h, &err);
    return out;
}

} // namespace kd_test

#endif
