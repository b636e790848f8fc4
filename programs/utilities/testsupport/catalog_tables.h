/* What the dump and load tests and the benchmark share: catalog tables
 * written through the catalog's own calls, records filled in host order,
 * and the two programs run by path. Header only. */
#ifndef KD_PROGRAMS_UTILITIES_TESTSUPPORT_CATALOG_TABLES_H
#define KD_PROGRAMS_UTILITIES_TESTSUPPORT_CATALOG_TABLES_H

#include <arpa/inet.h>

#include <cstdint>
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
    Record r;
    explicit Fields(int len) : r(size_t(len), 0) {}
    Fields &i32(int off, int32_t v)
    {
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
        i32(off, int32_t(uint32_t(v)));
        return i32(off + 4, int32_t(uint32_t(v >> 32)));
    }
    Fields &text(int off, const std::string &s)
    {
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
        std::strncpy(p, path.c_str(), sizeof p - 1);
        int err = 0;
        if (!qdb__open_int(type, p, flags, &t_, &err)) t_ = nullptr;
        error_ = err;
    }
    ~Table() { close(); }
    Table(const Table &) = delete;
    Table &operator=(const Table &) = delete;
    void close()
    {
        int err;
        if (t_) qdb__close(t_, 0, &err);
        t_ = nullptr;
    }
    qdb_table *get() const { return t_; }
    int error() const { return error_; }
    // Writes a host-order record as a new object; returns its oid (0 on failure).
    int32_t add(Record rec) const
    {
        std::memset(rec.data(), 0, 4);
        qdb__hton_obj(type_, rec.data(), int(rec.size()));
        int err = 0;
        if (!qdb__local_write_object(t_, rec.data(), int(rec.size()), &err)) return 0;
        int32_t oid;
        std::memcpy(&oid, rec.data(), 4);
        return int32_t(ntohl(uint32_t(oid)));
    }
    // The stored record oid in host order (empty when missing).
    Record read(int32_t oid) const
    {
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
    bool ok = true;
    for (keydesc &key : keys)
        ok = ok && isaddindex(fd, &key) == 0;
    for (Record rec : records) {
        rec.resize(size_t(reclen));
        qdb__hton_obj(type, rec.data(), reclen);
        ok = ok && iswrite(fd, reinterpret_cast<const char *>(rec.data())) == 0;
    }
    return isclose(fd) == 0 && ok;
}

} // namespace kd_test

#endif
