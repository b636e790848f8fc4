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

constexpr off_t kDataStart = 8192;
constexpr int kSlotExtra = 9; // order number and status byte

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

// The record length the data file's description gives; 0 when no copy of it
// is whole.
int described_length(const std::string &name)
{
    int len = 0;
    return isdatareclen(name.c_str(), &len) == 0 ? len : 0;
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
    int len = described_length(run.path);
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
