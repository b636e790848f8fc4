// -d: the records read from the table's data file alone, for a table whose
// index cannot be used. The data file (compat/isam/README.md) starts with
// two copies of the table's description and a shared page; the slots follow
// from offset 8192, each the record, an 8-byte order number and a status
// byte (a line feed for a live record).
#include "programs/utilities/dbdump/internal/dbdump_internal.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "compat/isam/trvdisam.h"
#include "platform/errors/errors.h"

namespace kd::dbdump
{
namespace
{

constexpr off_t kDescCopy[2] = {0, 2048};
constexpr off_t kDataStart = 8192;
constexpr int kSlotExtra = 9; // order number and status byte
constexpr uint32_t kDescMagic = 0x4b494454;
constexpr uint32_t kDescVersion = 1;

// The description as the table library writes it.
struct Desc {
    uint32_t magic;
    uint32_t version;
    uint64_t seq;
    int32_t reclen;
    int32_t nkeys;
    keydesc keys[NKEYS];
    int64_t uniqueid;
    uint64_t idx_txnid;
    uint64_t idx_size;
    uint64_t idx_digest;
    uint64_t check;
};

// The table library's digest of a description (its check field covers
// every byte before it, seeded with the magic).
constexpr uint64_t kPrime1 = 0x9e3779b185ebca87ull;
constexpr uint64_t kPrime2 = 0xc2b2ae3d27d4eb4full;
constexpr uint64_t kPrime3 = 0x165667b19e3779f9ull;
uint64_t rotl(uint64_t x, int r)
{
    return (x << r) | (x >> (64 - r));
}
uint64_t word(const unsigned char *p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
uint64_t mix(uint64_t acc, uint64_t w)
{
    return rotl(acc + w * kPrime2, 31) * kPrime1;
}
uint64_t digest(const void *data, size_t n, uint64_t seed)
{
    const auto *p = static_cast<const unsigned char *>(data);
    uint64_t h = seed + kPrime3 + n;
    if (n >= 32) {
        uint64_t v[4] = {seed + kPrime1 + kPrime2, seed + kPrime2, seed, seed - kPrime1};
        for (; n >= 32; p += 32, n -= 32)
            for (int i = 0; i < 4; ++i)
                v[i] = mix(v[i], word(p + 8 * i));
        h += rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18);
        for (uint64_t x : v)
            h = (h ^ mix(0, x)) * kPrime1 + kPrime3;
    }
    for (; n >= 8; p += 8, n -= 8)
        h = rotl(h ^ mix(0, word(p)), 27) * kPrime1 + kPrime3;
    for (; n > 0; ++p, --n)
        h = rotl(h ^ (*p * kPrime3), 11) * kPrime1;
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    return h ^ (h >> 32);
}

bool whole(const Desc &d)
{
    return d.magic == kDescMagic && d.version == kDescVersion &&
           d.check == digest(&d, offsetof(Desc, check), kDescMagic);
}

bool full_pread(int fd, void *buf, size_t n, off_t at, size_t *got)
{
    *got = 0;
    while (*got < n) {
        ssize_t r = pread(fd, static_cast<char *>(buf) + *got, n - *got, at + off_t(*got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        *got += size_t(r);
    }
    return true;
}

std::vector<int> type_lengths(int type)
{
    switch (type) {
    case QDB_VOLUME:
        return {QDB_VOLUME_LEN, QDB_VOLUME_OLDER_LEN, QDB_VOLUME_OLD_LEN};
    case QDB_QMTPIECE:
        return {QDB_QMTPIECE_LEN};
    case QDB_ARCHIVE:
        return {QDB_ARCHIVE_LEN, QDB_ARCHIVE_OLD_LEN};
    case QDB_WORKLIST:
        return {QDB_WORKLIST_LEN, QDB_WORKLIST_OLD_LEN};
    }
    return {};
}

// The record length of the whole description copy with the higher sequence
// number; 0 when neither copy is whole.
int described_length(int fd, off_t size)
{
    const Desc *best = nullptr;
    Desc copies[2];
    for (int i = 0; i < 2; ++i) {
        size_t got;
        if (kDescCopy[i] + off_t(sizeof(Desc)) > size ||
            !full_pread(fd, &copies[i], sizeof(Desc), kDescCopy[i], &got) || got != sizeof(Desc))
            continue;
        if (whole(copies[i]) && (!best || copies[i].seq > best->seq)) best = &copies[i];
    }
    return best ? best->reclen : 0;
}

// Tries the type's lengths, newest first, on the slots: a length fits when
// the slots fill the data area exactly and every status byte is a line feed
// or a zero byte.
int tried_length(int fd, off_t size, const std::vector<int> &lengths)
{
    off_t area = size > kDataStart ? size - kDataStart : 0;
    for (int len : lengths) {
        off_t slot = len + kSlotExtra;
        if (area % slot != 0) continue;
        bool fits = true;
        for (off_t at = kDataStart + slot - 1; fits && at < size; at += slot) {
            unsigned char status;
            size_t got;
            fits = full_pread(fd, &status, 1, at, &got) && got == 1 &&
                   (status == '\n' || status == 0);
        }
        if (fits) return len;
    }
    return 0;
}

} // namespace

int dump_data_only(Run &run, DupLists &d)
{
    std::string dat = run.path + ".dat";
    int fd = open(dat.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        er__printf(ER_SYSTEM_BASE + errno, "cannot open data portion of database file, %s",
                   dat.c_str());
        return 1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        er__printf(ER_SYSTEM_BASE + errno, "can't seek in data file %s", dat.c_str());
        close(fd);
        return 1;
    }
    std::vector<int> lengths = type_lengths(run.type);
    int len = described_length(fd, st.st_size);
    bool known = false;
    for (int l : lengths)
        known = known || l == len;
    if (len == 0) {
        len = tried_length(fd, st.st_size, lengths);
        known = len != 0;
    }
    if (!known) {
        std::fprintf(stderr, "cannot determine record size in %s\n", dat.c_str());
        close(fd);
        return 1;
    }

    // Whole slots only: a torn last one is left out.
    const size_t slot = size_t(len + kSlotExtra);
    std::vector<unsigned char> buf(slot * 512);
    unsigned char record[kMaxRecord];
    off_t at = kDataStart;
    long number = 0;
    for (;;) {
        size_t got;
        if (!full_pread(fd, buf.data(), buf.size(), at, &got)) {
            er__printf(ER_SYSTEM_BASE + errno, "read error on record %ld in %s", number + 1,
                       dat.c_str());
            std::fprintf(stderr, "trouble reading data record\n");
            close(fd);
            return 1;
        }
        size_t whole_slots = got / slot;
        for (size_t i = 0; i < whole_slots; ++i) {
            ++number;
            const unsigned char *s = buf.data() + i * slot;
            if (s[slot - 1] != '\n') continue;
            std::memset(record, 0, sizeof record);
            std::memcpy(record, s, size_t(len));
            qdb__ntoh_obj(run.type, record, len);
            write_block(run, record, len);
            if (run.dupcheck && run.type == QDB_VOLUME) {
                dup_record(d, record, len);
                dup_compare(run, d);
            }
        }
        if (got < buf.size()) break;
        at += off_t(got);
    }
    close(fd);
    return 0;
}

} // namespace kd::dbdump
