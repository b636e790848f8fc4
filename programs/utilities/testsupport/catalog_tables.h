/* What the dump and load tests and the benchmark share: catalog tables
 * written through the catalog's own calls, records filled in host order,
 * and the two programs run by path. Header only. */
#ifndef KD_PROGRAMS_UTILITIES_TESTSUPPORT_CATALOG_TABLES_H
#define KD_PROGRAMS_UTILITIES_TESTSUPPORT_CATALOG_TABLES_H

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compat/isam/trvdisam.h"
#include "core/catalog/catalog_database.h"
#include "platform/text/uuid.h"

namespace kd_test
{

using Record = std::vector<unsigned char>;

// Host-order field writers of a record under construction.
struct Fields {
    // Zero-filled to its full length by the constructor. The setters write in place and never grow
    // it, so an offset plus the field's width must stay within that length, and a field no setter
    // touches reads as 0, an empty text or a nil uuid.
    Record r;
    explicit Fields(int len) : r(size_t(len), 0) {}
    Fields &i32(int off, int32_t v)
    {
        // memcpy puts no alignment demand on off and keeps the host's byte order; qdb__hton_obj
        // turns the whole record later.
        std::memcpy(&r[size_t(off)], &v, 4);
        return *this;
    }
    Fields &i16(int off, int16_t v)
    {
        std::memcpy(&r[size_t(off)], &v, 2);
        return *this;
    }
    Fields &u8(int off, unsigned v)
    {
        r[size_t(off)] = uint8_t(v);
        return *this;
    }
    // A 64-bit counter: low word first, each in host order.
    Fields &u64(int off, uint64_t v)
    {
        // 0x8000000000000001 puts 1 at off and 0x80000000 at off + 4, whatever the host's byte
        // order.
        i32(off, int32_t(uint32_t(v)));
        return i32(off + 4, int32_t(uint32_t(v >> 32)));
    }
    Fields &text(int off, const std::string &s)
    {
        // No terminator is copied: the zero fill behind the text ends it, so a text must be
        // shorter than its field, and a second, shorter one at the same offset would leave the
        // tail of the first.
        std::memcpy(&r[size_t(off)], s.data(), s.size());
        return *this;
    }
    // A uuid in network form, from its text.
    Fields &uuid(int off, const char *text)
    {
        uu_uuid u, net;
        int err;
        uu__from_string(&u, text, &err);
        uu__to_network(&u, &net);
        std::memcpy(&r[size_t(off)], &net, 16);
        return *this;
    }
};

// A table opened (built when missing) at path; closed at the end.
class Table
{
  public:
    Table(int type, const std::string &path, int flags = QDB_OPEN_UPDATE | QDB_OPEN_BUILD)
        : type_(type)
    {
        char p[QDB_PATH_MAX] = {};
        // p starts zeroed and its last byte is never written, so it stays terminated; path has to
        // be shorter than QDB_PATH_MAX to arrive whole.
        std::strncpy(p, path.c_str(), sizeof p - 1);
        int err = 0;
        // A failed open does not throw. It leaves t_ null, which close() and the destructor pass
        // over, and the caller learns of it from get() or error().
        if (!qdb__open_int(type, p, flags, &t_, &err)) t_ = nullptr;
        error_ = err;
    }
    ~Table() { close(); }
    // A copy would hold the same handle and close it a second time.
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    void close()
    {
        int err;
        if (t_) qdb__close(t_, 0, &err);
        // Cleared so that the destructor, or another close(), does nothing after an explicit
        // close.
        t_ = nullptr;
    }
    qdb_table *get() const { return t_; }
    int error() const { return error_; }
    // Writes a host-order record as a new object; returns its oid (0 on failure).
    int32_t add(Record rec) const
    {
        // The oid is the first four bytes; whatever the caller had there is dropped. rec is the
        // function's own copy, so the caller's record keeps its oid and its host order.
        std::memset(rec.data(), 0, 4);
        qdb__hton_obj(type_, rec.data(), int(rec.size()));
        int err = 0;
        if (!qdb__local_write_object(t_, rec.data(), int(rec.size()), &err)) return 0;
        int32_t oid;
        // The write leaves the new oid in the record, which is in network order by now, hence the
        // ntohl: bytes 00 00 00 05 give 5.
        std::memcpy(&oid, rec.data(), 4);
        return int32_t(ntohl(uint32_t(oid)));
    }
    // The stored record oid in host order (empty when missing).
    Record read(int32_t oid) const
    {
        // One buffer length serves every table type. The read is told this capacity and gives the
        // true length in len, to which the record is cut before its fields are turned to host
        // order.
        Record rec(QDB_QMTPIECE_LEN, 0);
        int len = 0, err = 0;
        if (!qdb__local_read_object(t_, oid, rec.data(), int(rec.size()), &len, &err)) return {};
        rec.resize(size_t(len));
        qdb__ntoh_obj(type_, rec.data(), len);
        return rec;
    }

  private:
    int type_;
    qdb_table *t_ = nullptr;
    int error_ = 0;
};

// Builds a table of an older record length (volumes 300 or 204, sections
// 168, work list 420) with the keys the catalog requires of it, and adds the
// host-order records with the oids they hold. Returns false on a failure.
inline bool build_old_table(int type, const std::string &path, int reclen,
                            const std::vector<Record> &records)
{
    // The oid is the primary key. k_flags stays 0, which allows no duplicates, so two records with
    // the same oid make the second iswrite fail.
    keydesc primary{};
    primary.k_nparts = 1;
    primary.k_part[0] = {0, 4, LONGTYPE};
    int fd = isbuild(path.c_str(), reclen, &primary, ISINOUT);
    if (fd < 0) return false;
    std::vector<keydesc> keys;
    keydesc k{};
    if (type == QDB_VOLUME) {
        k.k_flags = ISDUPS | COMPRESS;
        k.k_nparts = 2;
        k.k_part[0] = {4, 32, STRINGTYPE};
        k.k_part[1] = {100, 4, LONGTYPE};
        keys.push_back(k);
        // k is reused: the flags carry over, and with one part the old k_part[1] no longer counts.
        // push_back has already copied the first key.
        k.k_nparts = 1;
        k.k_part[0] = {36, 32, STRINGTYPE};
        keys.push_back(k);
    } else if (type == QDB_ARCHIVE) {
        k.k_flags = ISDUPS | COMPRESS;
        k.k_nparts = 3;
        k.k_part[0] = {4, 4, LONGTYPE};
        k.k_part[1] = {24, 4, LONGTYPE};
        k.k_part[2] = {28, 4, LONGTYPE};
        keys.push_back(k);
    } else if (type == QDB_WORKLIST) {
        k.k_flags = ISDUPS;
        k.k_nparts = 1;
        k.k_part[0] = {12, 4, LONGTYPE};
        keys.push_back(k);
    }
    // After the first failure the && skips the remaining indexes and writes, yet control still
    // reaches isclose.
    bool ok = true;
    for (keydesc &key : keys)
        ok = ok && isaddindex(fd, &key) == 0;
    for (Record rec : records) {
        // A record of today's length is cut to the old one and a shorter one is padded with zeros,
        // so the make_ functions' records can be passed once their oid is set.
        rec.resize(size_t(reclen));
        qdb__hton_obj(type, rec.data(), reclen);
        ok = ok && iswrite(fd, reinterpret_cast<const char *>(rec.data())) == 0;
    }
    // isclose stands first so that the file is closed even when ok is already false.
    return isclose(fd) == 0 && ok;
}

// Records number i of a large table, every shown field and sentinel used
// across the numbers: kb counters in their 64-bit and 32-bit forms (unknown,
// full, a number, 0), texts, uuids nil and set, times, flags.
inline std::string uuid_text(int kind, int i)
{
    // The product wraps at 32 bits; the multiplier is odd, so different i give different first
    // groups, while kind keeps the uuids within one record apart. Kind 1, i 1 gives
    // 9e3779b1-0001-0001-8000-000000000001.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-8000-%012x", unsigned(i) * 2654435761u, kind,
                  unsigned(i) & 0xffff, unsigned(i));
    return buf;
}

// The same i gives the same record. Fields follow different moduli, so set and empty ones meet in
// many combinations. The oid at 0 is left 0: add() assigns one, but build_old_table needs it
// filled in first.
inline Record make_volume(int i)
{
    constexpr uint64_t unknown = 0x8000000000000000ull, full = 0x8000000000000001ull;
    Fields f(QDB_VOLUME_LEN);
    char id[32];
    std::snprintf(id, sizeof id, "V%05d", i);
    f.text(4, id);
    if (i % 3 != 0) f.text(36, "T" + std::to_string(i));
    if (i % 7 != 0) f.text(68, "owner" + std::to_string(i % 7));
    f.u8(174, unsigned(i % 5)).i32(100, 1600000000 + i).i32(104, i % 4 ? 1700000000 + i : 0);
    f.i32(176, i % 2 ? 1650000000 + i : 0).i32(212, 1600000100 + i);
    if (i % 4 != 1) f.text(140, "host-" + std::to_string(i % 50));
    // With record i at oid 100 + i, these links make runs of five: i = 7 holds 105 (the run's
    // first), 106 (the one before) and 108 (the one after). The first of a run has 0 in the first
    // two, the last has 0 in the third.
    f.i16(172, int16_t(i % 4)).i32(108, i % 5 ? 100 + i - i % 5 : 0).i32(112, i % 5 ? 99 + i : 0);
    f.i32(116, i % 5 != 4 ? 101 + i : 0).text(180, "family" + std::to_string(i % 9));
    f.u8(175, i % 2 ? 'S' : 0).i32(124, i % 3).i32(128, i % 11).u8(132, i % 2).u8(133, i % 3);
    f.u8(134, i % 4);
    if (i % 5 == 0) f.u8(135, 3).i32(120, 5000 + i);
    switch (i % 6) {
    case 0: f.u64(392, full); break;
    case 1: f.u64(392, unknown).i32(136, 12); break;
    // Too large for 32 bits: i = 2 gives 5000000002, stored as low word 0x2A05F202 and high word
    // 1.
    case 2: f.u64(392, 5000000000ull + uint64_t(i)); break;
    case 3: f.i32(136, 4000 + i); break;
    case 4: f.i32(136, int32_t(QDB_KB_FULL)); break;
    case 5: break; // both 0: shown as 0
    }
    if (i % 2) f.text(216, "slot" + std::to_string(i % 40));
    if (i % 8 != 3) f.uuid(240, uuid_text(1, i).c_str());
    f.u8(256, i % 2 ? 'C' : 0).i32(260, i & 0x1FFFF);
    for (int k = 0; k < 5; ++k)
        if ((i + k) % 3) f.uuid(264 + 16 * k, uuid_text(2 + k, i).c_str());
    f.uuid(376, uuid_text(7, i).c_str());
    f.i32(328, i % 3 ? 1610000000 + i : 0).i32(332, 1620000000 + i).i32(364, i % 9 ? 0 : 1630000000);
    f.i32(372, i % 10 ? 0 : 1640000000).i32(368, i % 11 ? 0 : 1645000000).i32(336, i % 2 ? 100 + i : 0);
    // This counter cycles by 4 and the one at 392 by 6, so their pairings repeat after 12 numbers.
    switch (i % 4) {
    case 0: f.u64(400, 800000000000ull + uint64_t(i)); break;
    case 1: f.u64(400, unknown).i32(340, 3000 + i); break;
    case 2: f.i32(340, 2000 + i); break;
    case 3: f.u64(400, unknown).i32(340, int32_t(QDB_KB_UNKNOWN)); break;
    }
    if (i % 6) f.uuid(344, uuid_text(8, i).c_str());
    f.i32(360, i % 8);
    return f.r;
}

inline Record make_section(int i)
{
    constexpr uint64_t unknown = 0x8000000000000000ull;
    Fields f(QDB_ARCHIVE_LEN);
    // Offsets 4, 24 and 28 are the parts of the section key in build_old_table. Three numbers in a
    // row share the first part and differ in the second: i = 6, 7, 8 give 102/1/1, 102/2/2 and
    // 102/3/1.
    f.i32(4, 100 + i / 3).i32(24, 1 + i % 3).i32(28, 1 + i % 2).i16(38, int16_t(i % 12));
    if (i % 5) f.text(40, "client-" + std::to_string(i % 300) + ".example.net");
    f.i32(8, 1600000000 + i).i32(12, i % 4 ? 1700000000 + i : 0).i32(32, i % 3 ? 1600000500 + i : 0);
    switch (i % 4) {
    case 0: f.u64(228, 9000000000ull + uint64_t(i)); break;
    case 1: f.u64(228, unknown).i32(16, 700 + i); break;
    case 2: f.i32(16, 600 + i); break;
    case 3: f.u64(228, unknown).i32(16, int32_t(QDB_KB_UNKNOWN)); break;
    }
    f.i32(20, i & 0x7F).i16(36, int16_t(i % 3 ? 64 : 0));
    for (int k = 0; k < 5; ++k)
        if ((i + k) % 4) f.uuid(104 + 16 * k, uuid_text(10 + k, i).c_str());
    f.i32(224, i % 8).i32(220, i % 5);
    // Two byte runs, 184 to 203 and 204 to 219, end just before the field at 220; u8 keeps the low
    // eight bits, so i = 9 starts the first with 279 - 256 = 23.
    for (int k = 0; k < 20; ++k)
        f.u8(184 + k, unsigned(i * 31 + k));
    for (int k = 0; k < 16; ++k)
        f.u8(204 + k, unsigned(i * 17 + k * 3));
    return f.r;
}

inline Record make_piece(int i)
{
    Fields f(QDB_QMTPIECE_LEN);
    std::string name = "piece " + std::to_string(i);
    if (i % 3 == 0) name += " with blanks";
    // i = 21 meets both conditions: "piece 21 with blanks" and 90 times 'v', 110 characters in
    // all.
    if (i % 7 == 0) name += std::string(90, char('a' + i % 26));
    f.text(4, name).u8(517, unsigned(i % 4)).text(518, "DB" + std::to_string(i % 1000));
    // The top bit is set, so a signed reading is negative: i = 1 is -2147483647 signed and
    // 2147483649 unsigned.
    f.u8(527, unsigned(i % 6)).i32(528, int32_t(0x80000000u + unsigned(i)));
    f.uuid(532, uuid_text(20, i).c_str());
    if (i % 2) f.uuid(548, uuid_text(21, i).c_str());
    f.i32(564, 100 + i * 3);
    return f.r;
}

inline Record make_entry(int i)
{
    Fields f(QDB_WORKLIST_LEN);
    // Taking off the remainder 80000 gives midnight UTC, 1699920000. Every odd i has exactly that,
    // so the key at 12 meets many duplicates; an even i falls after one o'clock, 1699923602 for i
    // = 2.
    f.i32(12, 1700000000 - (1700000000 % 86400) + (i % 2 ? 0 : 3600 + i));
    f.i32(16, i % 3 ? 1700003600 + i : 0).i32(20, i % 4 ? 1700004000 + i : 0);
    f.i32(24, i % 5 ? 1700008000 + i : 0).i32(376, i % 6 ? 0 : 1700009000);
    f.u8(35, unsigned(i % 4)).u8(372, i % 2).u8(373, i % 3 == 0).u8(367, i % 5 == 0);
    f.u8(366, unsigned(i % 3)).i16(8, int16_t(i % 4)).i16(10, int16_t(i % 3)).i16(374, int16_t(i % 2));
    f.i16(4, int16_t(i % 12)).i16(6, int16_t(1 + i % 3)).text(36, "dataset-" + std::to_string(i % 400));
    if (i % 2) f.text(228, "backup-host-" + std::to_string(i % 90));
    if (i % 3) f.text(164, "tape" + std::to_string(i % 8));
    if (i % 4) f.text(196, "family" + std::to_string(i % 5));
    f.i32(356, i % 7 ? 0 : int32_t(0x20008a06)).i32(368, i % 9 ? 0 : 3).u8(34, unsigned(i % 3));
    f.u8(365, i % 4 == 0).u8(384, i % 5 == 1);
    // Both fields stay 0 together for every eighth number; otherwise they run from 1 to 30 and
    // from 1 to 7.
    if (i % 8) f.i32(360, 1 + i % 30).u8(364, unsigned(1 + i % 7));
    f.i32(380, i % 10 ? 0 : 100 + i).i32(388, i % 13);
    return f.r;
}

} // namespace kd_test

#endif
