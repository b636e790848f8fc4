// Key descriptions and their byte encoding: every part is turned into bytes
// that sort as the part's values do, so that an index is a plain byte-ordered
// map.
#include "compat/isam/internal/isam_internal.h"

#include <cstring>

namespace kd::isam
{

namespace
{

int part_size(int type)
{
    switch (type) {
    case INTTYPE:
    case MINTTYPE:
        return 2;
    case LONGTYPE:
    case MLONGTYPE:
        return 4;
    case CHARTYPE:
    case STRINGTYPE:
        return 0; // any length
    default:
        return -1;
    }
}

// Signed integers become big-endian with the sign bit flipped.
void put_signed(unsigned char *out, uint32_t v, int size)
{
    for (int i = size - 1; i >= 0; --i) {
        out[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
    out[0] ^= 0x80;
}

} // namespace

bool key_valid(const keydesc &k, int reclen)
{
    if (k.k_flags & ~(ISDUPS | COMPRESS)) return false;
    if (k.k_nparts < 1 || k.k_nparts > NPARTS) return false;
    int total = 0;
    for (int i = 0; i < k.k_nparts; ++i) {
        const keypart &p = k.k_part[i];
        int size = part_size(p.kp_type);
        if (size < 0 || p.kp_start < 0 || p.kp_leng < 1) return false;
        if (size > 0 && p.kp_leng != size) return false;
        if (int(p.kp_start) + int(p.kp_leng) > reclen) return false;
        total += p.kp_leng;
    }
    return total <= MAXKEYSIZE;
}

int key_length(const keydesc &k)
{
    int total = 0;
    for (int i = 0; i < k.k_nparts && i < NPARTS; ++i)
        total += k.k_part[i].kp_leng;
    return total;
}

bool key_same_parts(const keydesc &a, const keydesc &b)
{
    if (a.k_nparts != b.k_nparts) return false;
    for (int i = 0; i < a.k_nparts && i < NPARTS; ++i) {
        const keypart &p = a.k_part[i], &q = b.k_part[i];
        if (p.kp_start != q.kp_start || p.kp_leng != q.kp_leng || p.kp_type != q.kp_type)
            return false;
    }
    return true;
}

void key_encode(const keydesc &k, const char *record, unsigned char *out)
{
    for (int i = 0; i < k.k_nparts; ++i) {
        const keypart &p = k.k_part[i];
        const unsigned char *src = reinterpret_cast<const unsigned char *>(record) + p.kp_start;
        switch (p.kp_type) {
        case CHARTYPE:
            std::memcpy(out, src, size_t(p.kp_leng));
            break;
        case STRINGTYPE: {
            const void *nul = std::memchr(src, 0, size_t(p.kp_leng));
            size_t n =
                nul ? size_t(static_cast<const unsigned char *>(nul) - src) : size_t(p.kp_leng);
            std::memcpy(out, src, n);
            std::memset(out + n, 0, size_t(p.kp_leng) - n);
            break;
        }
        case INTTYPE:
        case LONGTYPE:
            std::memcpy(out, src, size_t(p.kp_leng));
            out[0] ^= 0x80;
            break;
        case MINTTYPE: {
            int16_t v;
            std::memcpy(&v, src, 2);
            put_signed(out, uint32_t(uint16_t(v)), 2);
            break;
        }
        case MLONGTYPE: {
            int32_t v;
            std::memcpy(&v, src, 4);
            put_signed(out, uint32_t(v), 4);
            break;
        }
        }
        out += p.kp_leng;
    }
}

std::string index_entry(const Index &ix, const char *record, long recnum)
{
    std::string e(size_t(ix.klen) + 8, '\0');
    auto *out = reinterpret_cast<unsigned char *>(e.data());
    key_encode(ix.desc, record, out);
    uint64_t r = uint64_t(recnum);
    for (int i = 7; i >= 0; --i) {
        out[ix.klen + i] = static_cast<unsigned char>(r & 0xff);
        r >>= 8;
    }
    return e;
}

long entry_recnum(const MDB_val &v)
{
    const auto *p = static_cast<const unsigned char *>(v.mv_data) + v.mv_size - 8;
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = (r << 8) | p[i];
    return long(r);
}

} // namespace kd::isam
