// Command blocks through the device layer (see raw_commands.h).
#include "core/testsupport/raw_commands.h"

namespace kd_test
{

int raw_command(int h, int dir, const std::vector<uint8_t> &cdb, void *buf, int count,
                wst_status *st_out)
{
    // The raw call takes the block as three big-endian words.
    unsigned char c[12] = {};
    for (size_t i = 0; i < cdb.size() && i < 12; ++i)
        c[i] = cdb[i];
    auto word = [&](int at) {
        return uint32_t(c[at]) << 24 | uint32_t(c[at + 1]) << 16 | uint32_t(c[at + 2]) << 8 |
               c[at + 3];
    };
    wst_status st{};
    wst_raw_cmd(h, dir, word(0), word(4), word(8), buf, count, &st);
    if (st_out != nullptr) *st_out = st;
    return st.code;
}

} // namespace kd_test
