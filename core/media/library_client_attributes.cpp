/* The library client's calls whose payload is built from a lookup first:
 * SET_ATTR from the device attribute table, EXPORT_CAP from a list of
 * storage element numbers. */
#include "core/media/internal/library_client_internal.h"

#include "core/config/configuration.h"
#include "core/internal/big_endian.h"
#include "core/media/library_manager.h"
#include "platform/memory/memory.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using kd::put_be32;
using kd::qlm::fail;

namespace
{

// The largest list makes a payload of 12 + 4 * 533 = 2144 bytes.
constexpr int kCapListMax = 533;

} // namespace

// Builds one fixed 132-byte payload for all the types: the value from byte 0, the code at 128, the
// type at 129 and, for an element attribute, the reference kind at 130. What a type doesn't fill
// stays zero.
int qlm__set_attr(int index, int code, const void *value, int *err)
{
    if (qlm__get_handle(index, err) == nullptr) return 0;
    // The row of the name the attribute is written under gives its type.
    const cvcf_dev_attr *row = cvcf__inq_attr(nullptr, code, CVCF_DA_QUERY_CURRENT);
    // The code travels in a single byte, so a value outside 0 to 255 would be sent as some other
    // attribute.
    if (row == nullptr || code < 0 || code > 255) return fail(err, CVCF_ERR_BAD_PARAM);
    if (value == nullptr) return fail(err, CVCF_ERR_BAD_PARAM);
    unsigned char p[132] = {};
    int type = int(row->type);
    switch (type) {
    case CVCF_PT_INT:
    case CVCF_PT_BOOL: {
        int32_t v;
        std::memcpy(&v, value, sizeof v);
        put_be32(p, uint32_t(v));
        break;
    }
    case CVCF_PT_DURATION: {
        int32_t v[2];
        std::memcpy(v, value, sizeof v);
        put_be32(p, uint32_t(v[0]));
        put_be32(p + 4, uint32_t(v[1]));
        break;
    }
    case CVCF_PT_TEXT: {
        const char *text = static_cast<const char *>(value);
        // At 127 characters the zeroed byte 127 still ends the text; one more would leave it
        // running into the code at byte 128.
        if (std::strlen(text) > 127) return fail(err, QLM_ERR_TOO_LARGE);
        std::memcpy(p, text, std::strlen(text));
        break;
    }
    case CVCF_PT_TEXT2: {
        int kind = 0;
        char name[128] = {};
        if (std::strlen(static_cast<const char *>(value)) > 127)
            return fail(err, QLM_ERR_TOO_LARGE);
        if (!qlm__decode_element(static_cast<const char *>(value), 0, &kind, name, err)) return 0;
        std::memcpy(p, name, std::strlen(name));
        // The daemon gets the decoded name and its kind apart, not the text the caller passed.
        p[130] = uint8_t(kind);
        break;
    }
    default:
        return fail(err, CVCF_ERR_BAD_PARAM_TYPE);
    }
    p[128] = uint8_t(code);
    p[129] = uint8_t(type);
    return qlm__sar(index, QLM__SET_ATTR_REQ_MT, p, err);
}

int qlm__export_ses_to_cap(int index, uint32_t port, const tx_text_list *elements, int *err)
{
    qlm_handle *h = qlm__get_handle(index, err);
    if (h == nullptr) return 0;
    if (!h->zantu) return fail(err, QLM_ERR_NOT_FOR_DEVICE);
    int m = elements != nullptr ? elements->count : 0;
    if (m < 0 || m > kCapListMax) return fail(err, QLM_ERR_NO_MEMORY);
    size_t bytes = 12 + 4 * size_t(m);
    auto *p = static_cast<unsigned char *>(mm__calloc("QLM/exp_cap", 1, bytes));
    if (p == nullptr) return fail(err, QLM_ERR_NO_MEMORY);
    put_be32(p, port);
    put_be32(p + 4, uint32_t(m));
    // qlm__sar takes the length of the list from this word, so it has to agree with the
    // allocation: three elements give the words port, 3 and 12, and 24 bytes in all.
    put_be32(p + 8, uint32_t(4 * m));
    for (int i = 0; i < m; ++i) {
        const char *text = elements->entries[i] != nullptr ? elements->entries[i] : "";
        char *end = nullptr;
        // strtoul reports overflow through errno and doesn't clear it on success, so a value left
        // by an earlier call would refuse a good number.
        errno = 0;
        unsigned long se = std::strtoul(text, &end, 10);
        // A storage element number is decimal and nothing else.
        if (*text == '\0' || *end != '\0' || errno != 0 || se > 0xffffffffUL) {
            mm__free("QLM/exp_cap", p);
            return fail(err, CVCF_ERR_BAD_PARAM);
        }
        put_be32(p + 12 + 4 * i, uint32_t(se));
    }
    // The result is held so that the payload can be released whether or not the request succeeded.
    int ok = qlm__sar(index, QLM__EXPORT_CAP_REQ_MT, p, err);
    mm__free("QLM/exp_cap", p);
    return ok;
}
