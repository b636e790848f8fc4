// Big-endian 16- and 32-bit words, as message bodies and the catalog's files hold
// them. Header only, never exported.
#ifndef KD_CORE_BIG_ENDIAN_H
#define KD_CORE_BIG_ENDIAN_H

#ifndef TRVCV_BUILDING
#error "private header of trvcv: include the module's public header instead"
#endif

#include <cstdint>

namespace kd
{

inline uint32_t get_be32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint16_t get_be16(const unsigned char *p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline void put_be16(unsigned char *p, uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

} // namespace kd

#endif
