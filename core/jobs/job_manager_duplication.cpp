/* The duplication job data (type 9): text lines, wire form and free. */
#include "core/jobs/job_manager.h"
#include "core/jobs/internal/job_manager_internal.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

constexpr char kDpTag[] = "DVrj/dp job data";

// A value that does not fit is refused whole: a cut volume id or family
// would name another volume or family.
void set_fixed(char *field, size_t size, const char *value)
{
    // The terminator needs a byte too: a field of 32 bytes takes 31 characters, and a text of 32
    // leaves the field unchanged.
    size_t n = std::strlen(value);
    if (n < size) std::memcpy(field, value, n + 1);
}

} // namespace

void rj__dp_init(rj_type_ops *ops)
{
    ops->write = rj__write_dp_jobdata;
    ops->read = rj__read_dp_jobdata;
    // The context free is the one the database restore table uses, but the compare is not.
    ops->free_cxt = rj__free_re_cxt;
    ops->free = rj__free_dp_jobdata;
    ops->len = rj__dp_len;
    ops->hton = rj__hton_dp;
    ops->ntoh = rj__ntoh_dp;
    ops->cmp = rj__re_cmp;
}

int rj__write_dp_jobdata(void *data, FILE *file, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_dp_data *>(data);
    if (d == nullptr) return 1;
    const char *in = "    ";
    char uuid[64];
    fprintf(file, "%sflags:          %X\n", in, d->flags);
    fprintf(file, "%svolume_oid:     %d\n", in, d->volume_oid);
    fprintf(file, "%svolume_vid:     %s\n", in, d->volume_vid);
    // A size of 0 is left out, so the reader never sees the key. Other sizes are written in
    // hexadecimal: 4096 appears as 1000.
    if (d->data_size != 0) fprintf(file, "%sdata_size:      %" PRIX64 "\n", in, d->data_size);
    fprintf(file, "%sfamily:         %s\n", in, d->family);
    uu__to_string(&d->inp_dev, uuid);
    fprintf(file, "%sinp_dev:        %s\n", in, uuid);
    uu__to_string(&d->out_dev, uuid);
    fprintf(file, "%sout_dev:        %s\n", in, uuid);
    return 1;
}

int rj__read_dp_jobdata(void **data, void **, const char *line, int *err)
{
    *err = 0;
    auto *d = kd::rj::line_record<rj_dp_data>(data, kDpTag, err);
    if (d == nullptr) return 0;
    return kd::rj::read_line(line, err, [&](const char *key, const char *value) {
        // A key without a value is skipped before any test, so it cannot clear a field.
        if (value[0] == '\0') return;
        int e = 0;
        uu_uuid u{};
        if (rj__p(key, value, "flags:", 'x', &d->flags, 4)) {
        } else if (std::strcmp(key, "volume_oid:") == 0) {
            int v;
            // Parsed into a local first, so text that is no number leaves the field unchanged.
            // data_size below works the same way, with hexadecimal input to match the writer.
            if (std::sscanf(value, "%d", &v) == 1) d->volume_oid = v;
        } else if (std::strcmp(key, "volume_vid:") == 0) {
            set_fixed(d->volume_vid, sizeof d->volume_vid, value);
        } else if (std::strcmp(key, "family:") == 0) {
            set_fixed(d->family, sizeof d->family, value);
        } else if (std::strcmp(key, "data_size:") == 0) {
            uint64_t v;
            if (std::sscanf(value, "%" SCNx64, &v) == 1) d->data_size = v;
        } else if (std::strcmp(key, "inp_dev:") == 0) {
            // A UUID that does not parse is ignored without setting *err, and the device keeps its
            // former value.
            if (uu__from_string(&u, value, &e)) d->inp_dev = u;
        } else if (std::strcmp(key, "out_dev:") == 0) {
            if (uu__from_string(&u, value, &e)) d->out_dev = u;
        }
    });
}

void rj__free_dp_jobdata(void **data)
{
    if (data == nullptr || *data == nullptr) return;
    mm__free(kDpTag, *data);
    *data = nullptr;
}

int rj__dp_len(void *data, int version, int *err)
{
    *err = 0;
    if (data == nullptr) return 0;
    int v = kd::rj::either_version(version, RJ_ERR_TYPE_LENGTH, err);
    if (v == 0) return 0;
    // The record has no variable tail, so the version alone decides the length.
    return v == 2 ? RJ_DP_LENGTH_V2 : RJ_DP_LENGTH_V1;
}

int rj__hton_dp(int, void *data, unsigned char **cursor, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_dp_data *>(data);
    int v = kd::rj::either_version(version, RJ_ERR_BAD_VERSION, err);
    if (v == 0) return 0;
    // The length is worked out from the version again, and the caller's length argument is
    // ignored.
    int length = v == 2 ? RJ_DP_LENGTH_V2 : RJ_DP_LENGTH_V1;
    unsigned char *p = *cursor;
    kd::rj::wire_start(p, length, v, (uint32_t)length);
    kd::rj::put32(p + 8, d->flags);
    kd::rj::put32(p + 12, (uint32_t)d->volume_oid);
    kd::rj::put32(p + 16, (uint32_t)d->data_size);
    // From here on the offsets count from q, because version 2 puts four more bytes before the
    // texts: they start at byte 24 instead of 20.
    unsigned char *q = p + 20;
    if (v == 2) {
        // The upper half of the size follows the lower. A size of 0x100000005 is sent as 5 at byte
        // 16 and 1 at byte 20; version 1 has room for the lower half only.
        kd::rj::put32(q, (uint32_t)(d->data_size >> 32));
        q += 4;
    }
    std::memcpy(q, d->volume_vid, sizeof d->volume_vid);
    // rj__ntoh_dp refuses a volume id or family without a zero byte in its field, so both are
    // ended by force.
    q[sizeof d->volume_vid - 1] = 0;
    std::memcpy(q + 32, d->family, sizeof d->family);
    q[32 + sizeof d->family - 1] = 0;
    uu_uuid net;
    uu__to_network(&d->inp_dev, &net);
    // 57 is the 32 bytes of the volume id plus the 25 of the family; the second device follows 16
    // bytes later.
    std::memcpy(q + 57, &net, 16);
    uu__to_network(&d->out_dev, &net);
    std::memcpy(q + 73, &net, 16);
    *cursor = p + length;
    return 1;
}

int rj__ntoh_dp(const unsigned char **cursor, int *remaining, void **data, int *err)
{
    *err = 0;
    const unsigned char *p = *cursor;
    if (*remaining < 1) {
        *err = RJ_ERR_DP_SKEWED;
        return 0;
    }
    int v = p[0];
    if (v != 1 && v != 2) {
        *err = RJ_ERR_BAD_VERSION;
        return 0;
    }
    int length = v == 2 ? RJ_DP_LENGTH_V2 : RJ_DP_LENGTH_V1;
    const unsigned char *q = p + (v == 2 ? 24 : 20);
    // The size test must stay first, as it keeps the memchr calls inside the input. They ensure
    // that both texts end within their fields before they are copied.
    if (*remaining < length || kd::rj::get32(p + 4) != (uint32_t)length ||
        std::memchr(q, 0, 32) == nullptr || std::memchr(q + 32, 0, 25) == nullptr) {
        *err = RJ_ERR_DP_SKEWED;
        return 0;
    }
    // Nothing after this allocation can fail, so no exit has to free the record.
    auto *d = static_cast<rj_dp_data *>(mm__calloc(kDpTag, 1, sizeof(rj_dp_data)));
    if (d == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    d->flags = kd::rj::get32(p + 8);
    d->volume_oid = (int32_t)kd::rj::get32(p + 12);
    d->data_size = kd::rj::get32(p + 16);
    // The cast must come before the shift: shifting a 32-bit value by 32 is undefined. For version
    // 1 the upper half stays 0.
    if (v == 2) d->data_size |= (uint64_t)kd::rj::get32(p + 20) << 32;
    std::memcpy(d->volume_vid, q, 32);
    std::memcpy(d->family, q + 32, 25);
    uu_uuid net;
    std::memcpy(&net, q + 57, 16);
    uu__from_network(&d->inp_dev, &net);
    std::memcpy(&net, q + 73, 16);
    uu__from_network(&d->out_dev, &net);
    *cursor = p + length;
    *remaining -= length;
    *data = d;
    return 1;
}
