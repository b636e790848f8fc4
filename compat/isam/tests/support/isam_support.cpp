/*
 * Builds the fixed test records and the key descriptions that index them, kills helper processes
 * in mid-work, and lists a table's records in two independent ways. One list comes from the raw
 * data file, the other from an index walked through the library, so a test can compare the two
 * sets. The byte offsets written into a record must agree with those in the key descriptions.
 */
#include "isam_support.h"

#include "testsupport/helper_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <thread>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kd::isam::tests
{

namespace
{

void put_be32(char *p, int32_t v)
{
    // Going through unsigned keeps the shifts well defined for negative ids. 1000 (0x3E8) is
    // stored as 00 00 03 E8.
    auto u = uint32_t(v);
    for (int i = 3; i >= 0; --i, u >>= 8)
        p[i] = char(u & 0xff);
}

int32_t get_be32(const char *p)
{
    uint32_t u = 0;
    // Without the uint8_t cast, a byte such as E8 would sign-extend where char is signed and
    // overwrite the higher bytes already gathered.
    for (int i = 0; i < 4; ++i)
        u = (u << 8) | uint8_t(p[i]);
    return int32_t(u);
}

keydesc one_part(int16_t flags, int16_t start, int16_t len, int16_t type)
{
    // Zeroing leaves k_len and k_rootnode at 0; the library fills them in.
    keydesc k{};
    k.k_flags = flags;
    k.k_nparts = 1;
    k.k_part[0] = keypart{start, len, type};
    return k;
}

} // namespace

Rec::Rec(int32_t id, const std::string &name, int32_t group)
{
    std::memset(bytes, 0, sizeof bytes);
    put_be32(bytes, id);
    // At most 31 bytes are copied into the 32-byte field, so the zeroed last byte always ends the
    // name; longer names are cut.
    std::strncpy(bytes + 4, name.c_str(), 31);
    put_be32(bytes + 36, group);
    std::memset(bytes + 40, 'x', 24);
}

int32_t Rec::id() const
{
    return get_be32(bytes);
}
std::string Rec::name() const
{
    return std::string(bytes + 4, strnlen(bytes + 4, 32));
}
int32_t Rec::group() const
{
    return get_be32(bytes + 36);
}


keydesc id_key()
{
    return one_part(ISNODUPS, 0, 4, LONGTYPE);
}
keydesc name_key()
{
    return one_part(ISNODUPS, 4, 32, STRINGTYPE);
}
keydesc group_key()
{
    return one_part(ISDUPS | COMPRESS, 36, 4, LONGTYPE);
}

void kill_at_random_moment(const std::string &helper, const std::vector<std::string> &args,
                           int max_pause_us)
{
    // Seeded once per process, so successive calls draw different pauses.
    static std::mt19937 rng(std::random_device{}());
    int pause = std::uniform_int_distribution<int>(0, max_pause_us)(rng);
    SCOPED_TRACE(helper + " killed " + std::to_string(pause) + " us after it was ready");
    kd_test::HelperProcess p;
    // A failed ASSERT returns from this function only; the caller runs on unless it checks for a
    // fatal failure.
    ASSERT_TRUE(p.start(helper, args));
    ASSERT_TRUE(p.wait_ready()) << p.output();
    // The pause is the point: the kill lands at a random place of the
    // helper's work, not on anything it does.
    std::this_thread::sleep_for(std::chrono::microseconds(pause));
    p.signal(SIGKILL);
    int status = 0;
    ASSERT_TRUE(p.wait_exit(&status));
    ASSERT_TRUE(kd_test::killed_by(status, SIGKILL)) << "it ended by itself: " << status << "\n"
                                                      << p.output();
}

std::vector<char> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::vector<char> &bytes)
{
    // An empty vector still creates the file, which is enough for a stop signal.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::set<long> live_slots(const std::string &table, int reclen)
{
    std::vector<char> dat = read_file(table + ".dat");
    size_t slot = slot_len(reclen);
    EXPECT_GE(dat.size(), kDataStart);
    EXPECT_EQ((dat.size() - kDataStart) % slot, 0u) << "partial slot in " << table;
    std::set<long> live;
    for (size_t i = kDataStart; i + slot <= dat.size(); i += slot) {
        // The status is the slot's last byte. With 64-byte records a slot takes 73 bytes, so
        // record 1's status is at 8264 and record 2's slot starts at 8265.
        char status = dat[i + slot - 1];
        long n = long((i - kDataStart) / slot) + 1;
        EXPECT_TRUE(status == '\n' || status == '\0') << "slot " << n;
        if (status == '\n') live.insert(n);
    }
    return live;
}

std::set<long> walk_index(int fd, const keydesc &key)
{
    std::set<long> seen;
    Rec r;
    // An empty table is allowed: the start then fails with EENDFILE. The walk also changes fd's
    // chosen index and current record.
    EXPECT_EQ(isstart(fd, &key, 0, r.bytes, ISFIRST) == 0 || iserrno == EENDFILE, true);
    while (isread(fd, r.bytes, ISNEXT) == 0) {
        EXPECT_TRUE(seen.insert(isrecnum).second) << "record " << isrecnum << " seen twice";
    }
    // Any other reason means the walk broke off before the index's end.
    EXPECT_EQ(iserrno, EENDFILE);
    return seen;
}

} // namespace kd::isam::tests
