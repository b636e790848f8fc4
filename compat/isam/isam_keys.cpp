// Key descriptions and their byte encoding: every part is turned into bytes
// that sort as the part's values do, so that an index is a plain byte-ordered
// map.
#include "compat/isam/internal/isam_internal.h"

#include <cstring>

namespace kd::isam
{

namespace
{

// Gives the fixed byte length of a numeric type, 0 for the character types and -1 for an unknown
// type, which key_valid turns into a refusal.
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
    // Flipping the top bit puts negatives first: in two bytes -1 becomes 7f ff, 0 becomes 80 00
    // and 1 becomes 80 01.
    out[0] ^= 0x80;
}

} // namespace

// key_encode checks no bounds, so a description has to pass here before a record is encoded with
// it.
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
        // A part may end exactly at the record's end: start 36 with length 4 needs a reclen of at
        // least 40.
        if (int(p.kp_start) + int(p.kp_leng) > reclen) return false;
        total += p.kp_leng;
    }
    // Overlapping parts are allowed, and each counts with its full length.
    return total <= MAXKEYSIZE;
}

int key_length(const keydesc &k)
{
    int total = 0;
    for (int i = 0; i < k.k_nparts && i < NPARTS; ++i)
        total += k.k_part[i].kp_leng;
    return total;
}

// Flags are not compared, so isaddindex refuses a key that differs from an existing one only in
// ISDUPS.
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

// Writes exactly key_length(k) bytes to out, the parts joined in order without separators, so
// earlier parts weigh more in the sort.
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
            // Bytes after the first null are zeroed, so leftovers in the field don't make equal
            // strings differ: "ab", null, "xy" encodes as "ab" and three nulls.
            const void *nul = std::memchr(src, 0, size_t(p.kp_leng));
            size_t n =
                nul ? size_t(static_cast<const unsigned char *>(nul) - src) : size_t(p.kp_leng);
            std::memcpy(out, src, n);
            std::memset(out + n, 0, size_t(p.kp_leng) - n);
            break;
        }
        // These are already big-endian in the record, so only the sign bit has to change.
        case INTTYPE:
        case LONGTYPE:
            std::memcpy(out, src, size_t(p.kp_leng));
            out[0] ^= 0x80;
            break;
        // Machine byte order: the value is copied out, since src may be unaligned, and put_signed
        // reorders it.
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

std::string index_entry(const Index &ix, const char *record, uint64_t order)
{
    // A unique index needs no order number: its keys are unique already.
    int suffix = (ix.desc.k_flags & ISDUPS) ? kOrderLen : 0;
    std::string e(size_t(ix.klen + suffix), '\0');
    auto *out = reinterpret_cast<unsigned char *>(e.data());
    key_encode(ix.desc, record, out);
    // Big-endian, so that entries with equal keys sort by order number; order 258 ends in the
    // bytes 01 02.
    for (int i = suffix - 1; i >= 0; --i, order >>= 8)
        out[ix.klen + i] = static_cast<unsigned char>(order & 0xff);
    return e;
}

long value_recnum(const MDB_val &v)
{
    // 0 can stand for a malformed value because record numbers start at 1.
    if (v.mv_size != 8) return 0;
    const auto *p = static_cast<const unsigned char *>(v.mv_data);
    uint64_t r = 0;
    for (int i = 0; i < 8; ++i)
        r = (r << 8) | p[i];
    return long(r);
}

namespace
{

constexpr uint64_t kPrime1 = 0x9e3779b185ebca87ull;
constexpr uint64_t kPrime2 = 0xc2b2ae3d27d4eb4full;
constexpr uint64_t kPrime3 = 0x165667b19e3779f9ull;

// r must be from 1 to 63, as a shift by 64 is undefined.
uint64_t rotl(uint64_t x, int r)
{
    return (x << r) | (x >> (64 - r));
}

// Reads in machine byte order through memcpy, so p needs no alignment.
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

} // namespace

// Results are stored in the data file's description, so changing a constant or step here makes the
// stored digests stop matching. As an example, 45 bytes go through as one 32-byte block, one
// 8-byte word and five single bytes.
uint64_t digest(const void *data, size_t n, uint64_t seed)
{
    const auto *p = static_cast<const unsigned char *>(data);
    // The full length goes in here, before the loops count n down.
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

} // namespace kd::isam
