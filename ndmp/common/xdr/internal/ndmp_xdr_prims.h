// The primitives every filter file of trvndmpcommon is written with: each
// item of the wire with the bound that applies to it.
#ifndef KD_NDMP_COMMON_XDR_INTERNAL_NDMP_XDR_PRIMS_H
#define KD_NDMP_COMMON_XDR_INTERNAL_NDMP_XDR_PRIMS_H

#ifndef TRVNDMPCOMMON_BUILDING
#error "private header of trvndmpcommon: include ndmp/common/xdr/ndmp_xdr.h instead"
#endif

#include <cstdlib>
#include <cstring>

#include "ndmp/common/xdr/ndmp_xdr.h"

namespace kd::ndmp
{

inline bool u32(XDR *x, uint32_t *p)
{
    return xdr_u_int(x, p);
}
inline bool i32(XDR *x, int32_t *p)
{
    return xdr_int(x, p);
}
inline bool u16(XDR *x, uint16_t *p)
{
    return xdr_u_short(x, p);
}
inline bool i16(XDR *x, int16_t *p)
{
    return xdr_short(x, p);
}
inline bool u8(XDR *x, uint8_t *p)
{
    return xdr_u_char(x, p);
}
inline bool quad(XDR *x, ndmp_u_quad *p)
{
    return u32(x, &p->high) && u32(x, &p->low);
}
// A fixed run of n words: straight from or into the stream's buffer when it
// holds them, word by word otherwise; the bytes are the same.
inline bool words(XDR *x, uint32_t *p, unsigned n)
{
    if (x->x_op != XDR_FREE) {
        if (int32_t *buf = XDR_INLINE(x, static_cast<int>(n * 4))) {
            for (unsigned i = 0; i < n; ++i) {
                if (x->x_op == XDR_DECODE)
                    p[i] = IXDR_GET_U_INT32(buf);
                else
                    IXDR_PUT_U_INT32(buf, p[i]);
            }
            return true;
        }
    }
    for (unsigned i = 0; i < n; ++i)
        if (!u32(x, &p[i])) return false;
    return true;
}

// A name or text. An absent one cannot be encoded: refused here, before the
// library (or a sanitizer's wrapper of it) measures it.
inline bool text(XDR *x, char **p)
{
    if (x->x_op == XDR_ENCODE && *p == nullptr) return false;
    return xdr_string(x, p, NDMP_MAX_TEXT);
}

// A name as text; decoding also says whether it held a NUL before its end,
// which a C string would silently cut it at.
inline bool name_text(XDR *x, char **p, uint32_t *cut)
{
    if (x->x_op != XDR_DECODE || *p != nullptr) return text(x, p);
    uint32_t len = 0;
    if (!xdr_u_int(x, &len) || len > NDMP_MAX_TEXT) return false;
    *p = static_cast<char *>(malloc(len + 1));
    if (*p == nullptr) return false;
    (*p)[len] = '\0';
    if (len > 0 && !xdr_opaque(x, *p, len)) return false;
    if (std::memchr(*p, '\0', len) != nullptr) *cut = 1;
    return true;
}

// Variable opaque data, small (NDMP_MAX_TEXT) or bulk (NDMP_MAX_DATA). Decoded
// into memory that is not cleared first, as every byte of it is then read
// from the wire: clearing a tape record costs about as much as receiving it.
// The library's own free (XDR_FREE) releases it.
inline bool bytes(XDR *x, char **p, uint32_t *len, uint32_t max = NDMP_MAX_TEXT)
{
    if (x->x_op != XDR_DECODE || *p != nullptr) return xdr_bytes(x, p, len, max);
    if (!xdr_u_int(x, len) || *len > max) return false;
    if (*len == 0) return true;
    *p = static_cast<char *>(malloc(*len));
    return *p != nullptr && xdr_opaque(x, *p, *len);
}
inline bool fixed(XDR *x, char *p, unsigned n)
{
    return xdr_opaque(x, p, n);
}

// A variable array of T with element filter f. The count a peer may claim is
// bounded by the block it would make us allocate before a single element
// arrives.
template <typename T, typename F> bool array(XDR *x, T **p, uint32_t *n, F f)
{
    return xdr_array(x, reinterpret_cast<char **>(p), n, NDMP_MAX_ARRAY_BYTES / sizeof(T),
                     sizeof(T), reinterpret_cast<xdrproc_t>(f));
}

// Element filters for arrays of scalars.
inline bool_t enum_elem(XDR *x, uint32_t *p)
{
    return xdr_u_int(x, p);
}
inline bool_t u16_elem(XDR *x, uint16_t *p)
{
    return xdr_u_short(x, p);
}
inline bool_t text_elem(XDR *x, char **p)
{
    return text(x, p);
}

} // namespace kd::ndmp

// A reply that carries only its error, under the message's own name.
#define NDMP_ERROR_REPLY(name)                                                                     \
    bool_t xdr_ndmp_##name(XDR *x, ndmp_error_reply *p)                                            \
    {                                                                                              \
        return kd::ndmp::u32(x, &p->error);                                                        \
    }

#endif
