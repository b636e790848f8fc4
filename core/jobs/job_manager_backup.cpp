/* The operation table entries of every type, the shared routines and the
 * backup job data (type 2). */
#include "core/jobs/job_manager.h"
#include "core/jobs/internal/job_manager_internal.h"

#include <cstdio>
#include <cstring>

#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

// Handles the data of backup jobs in two forms, as text lines and as a versioned network block.
// For text, rj__write_bu_jobdata prints one key per line and rj__read_bu_jobdata is called line by
// line, building up one record. For the network, rj__bu_len gives the size, rj__hton_bu fills that
// many bytes and rj__ntoh_bu turns them back into a record, so these three must agree on the
// layout. Callers reach the routines through the table filled by rj__bu_init. rj__p is a keyword
// parser that other job types use as well.
constexpr char kBuTag[] = "DVrj/bu job data";
constexpr char kParserTag[] = "DVrj/parser string";

// Only clears the caller's pointer and releases no memory, so a context that owned any would lose
// it here.
void free_cxt(void **context)
{
    *context = nullptr;
}

// The zero fill matters: a null family, an empty dsx and a nil restart_uuid mean "not there", and
// a half-filled record can be freed at any point. *err is touched only on failure, so callers
// clear it first.
rj_bu_data *new_bu(int *err)
{
    auto *d = static_cast<rj_bu_data *>(mm__calloc(kBuTag, 1, sizeof(rj_bu_data)));
    if (d == nullptr) *err = RJ_ERR_NO_MEMORY;
    return d;
}

// A nil restart_uuid means there is no restart; the text, the length and the network block all
// leave it out on this test.
bool is_nil(const uu_uuid &u)
{
    return uu__compare(&u, &uu__nil) == 0;
}

} // namespace

void rj__free_bu_cxt(void **context)
{
    free_cxt(context);
}
void rj__free_ds_cxt(void **context)
{
    free_cxt(context);
}
void rj__free_re_cxt(void **context)
{
    free_cxt(context);
}

// Looks at neither argument, so even two nulls are unrelated here, unlike in rj__bu_cmp.
int rj__re_cmp(void *, void *)
{
    return RJ_CMP_UNRELATED;
}

// Only two jobs without data count as the same; a record is unrelated even to itself.
int rj__bu_cmp(void *a, void *b)
{
    return a == nullptr && b == nullptr ? RJ_CMP_SAME : RJ_CMP_UNRELATED;
}

// The handlers cast their void * to rj_bu_data unchecked, so this table may only be used with data
// of this type.
void rj__bu_init(rj_type_ops *ops)
{
    ops->write = rj__write_bu_jobdata;
    ops->read = rj__read_bu_jobdata;
    ops->free_cxt = rj__free_bu_cxt;
    ops->free = rj__free_bu_jobdata;
    ops->len = rj__bu_len;
    ops->hton = rj__hton_bu;
    ops->ntoh = rj__ntoh_bu;
    ops->cmp = rj__bu_cmp;
}

// Null data is a success that writes nothing. If write_dsx fails, the lines printed before it stay
// in the file.
int rj__write_bu_jobdata(void *data, FILE *file, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_bu_data *>(data);
    if (d == nullptr) return 1;
    const char *in = "    ";
    char uuid[64];
    kd::rj::write_head(file, d->flags, d->host_uuid);
    fprintf(file, "%slevel:              %d\n", in, d->level);
    kd::rj::write_family(file, d->family);
    if (!kd::rj::write_dsx(file, &d->dsx, err)) return 0;
    if (!is_nil(d->restart_uuid)) {
        uu__to_string(&d->restart_uuid, uuid);
        fprintf(file, "%srestart_uuid:       %s\n", in, uuid);
        fprintf(file, "%sn_restarts:         %d\n", in, d->n_restarts);
    }
    kd::rj::write_progress(file, d->progress_kb, d->progress_files);
    return 1;
}

int rj__read_bu_jobdata(void **data, void **, const char *line, int *err)
{
    *err = 0;
    // The first line creates the record and later lines add to it through the same *data.
    if (*data == nullptr) {
        *data = new_bu(err);
        if (*data == nullptr) return 0;
    }
    auto *d = static_cast<rj_bu_data *>(*data);
    return kd::rj::read_line(line, err, [&](const char *key, const char *value) {
        int e = 0;
        uu_uuid u{};
        if (kd::rj::read_head_keys(key, value, &d->flags, &d->host_uuid, &d->family, err)) {
        } else if (std::strcmp(key, "level:") == 0) {
            int v;
            // A value that is not a number leaves the field as it was and does not fail the line.
            if (std::sscanf(value, "%d", &v) == 1) d->level = (int16_t)v;
        } else if (std::strcmp(key, "dsx:") == 0) {
            kd::rj::read_dsx(&d->dsx, value, err);
        } else if (std::strcmp(key, "restart_uuid:") == 0) {
            // The parse error goes to the local e, so an unreadable uuid is skipped without
            // setting *err.
            if (uu__from_string(&u, value, &e)) d->restart_uuid = u;
        } else if (std::strcmp(key, "n_restarts:") == 0) {
            int v;
            if (std::sscanf(value, "%d", &v) == 1) d->n_restarts = (int16_t)v;
        } else {
            kd::rj::read_progress(key, value, &d->progress_kb, &d->progress_files);
        }
    });
}

// Clears the caller's pointer, so a second call does nothing. The members go before the record
// that points to them.
void rj__free_bu_jobdata(void **data)
{
    if (data == nullptr || *data == nullptr) return;
    auto *d = static_cast<rj_bu_data *>(*data);
    // Read from text or from the wire, the family is one allocation either way.
    if (d->family != nullptr) mm__free(kd::rj::kFamilyTag, d->family);
    cvu__free_str(&d->dsx);
    mm__free(kBuTag, d);
    *data = nullptr;
}

// Must count exactly what rj__hton_bu writes for the same version. With family "abc", a
// restart_uuid and 100 bytes of dsx this is the header + 4 + 16 + 100. Null data gives 0 with *err
// left at 0.
int rj__bu_len(void *data, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_bu_data *>(data);
    if (d == nullptr) return 0;
    int v = kd::rj::either_version(version, RJ_ERR_TYPE_LENGTH, err);
    if (v == 0) return 0;
    int n = v == 2 ? RJ_BU_HEADER_V2 : RJ_BU_HEADER_V1;
    if (d->family != nullptr) n += (int)std::strlen(d->family) + 1;
    if (!is_nil(d->restart_uuid)) n += 16;
    return n + d->dsx.length;
}

// data must not be null here. length has to be the rj__bu_len result for the same version, because
// rj__ntoh_bu refuses a block whose stated total differs from the bytes it uses.
int rj__hton_bu(int length, void *data, unsigned char **cursor, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_bu_data *>(data);
    int v = kd::rj::either_version(version, RJ_ERR_BAD_VERSION, err);
    if (v == 0) return 0;
    unsigned char *p = *cursor;
    int header = v == 2 ? RJ_BU_HEADER_V2 : RJ_BU_HEADER_V1;
    kd::rj::wire_start(p, header, v, (uint32_t)length);
    kd::rj::put32(p + 8, d->flags);
    kd::rj::put16(p + 16, (uint16_t)d->level);
    kd::rj::put32(p + 24, (uint32_t)d->dsx.length);
    bool restart = !is_nil(d->restart_uuid);
    // These two bytes tell the reader which optional parts follow the header; dsx needs none,
    // since its length at offset 24 may be 0.
    p[32] = d->family != nullptr ? 1 : 0;
    p[33] = restart ? 1 : 0;
    kd::rj::put16(p + 34, (uint16_t)d->n_restarts);
    uu_uuid net;
    uu__to_network(&d->host_uuid, &net);
    std::memcpy(p + 36, &net, 16);
    kd::rj::put_progress(p + 52, v, d->progress_kb, d->progress_files);
    unsigned char *q = p + header;
    // The parts after the header carry no tags, so the order family, restart_uuid, dsx is fixed by
    // the reader.
    kd::rj::put_family(&q, d->family);
    if (restart) {
        uu__to_network(&d->restart_uuid, &net);
        std::memcpy(q, &net, 16);
        q += 16;
    }
    kd::rj::put_dsx(&q, d->dsx);
    return kd::rj::wire_end(p, q, length, cursor, err);
}

// Works on local copies; *cursor, *remaining and *data change only on success.
int rj__ntoh_bu(const unsigned char **cursor, int *remaining, void **data, int *err)
{
    *err = 0;
    const unsigned char *start = *cursor;
    int left = *remaining;
    int header = 0;
    int v = kd::rj::wire_head(start, left, RJ_BU_HEADER_V1, RJ_BU_HEADER_V2, RJ_ERR_BU_SKEWED, &header, err);
    if (v == 0) return 0;
    left -= header;
    rj_bu_data *d = new_bu(err);
    if (d == nullptr) return 0;
    void *vd = d;
    uint32_t total = kd::rj::get32(start + 4);
    d->flags = kd::rj::get32(start + 8);
    d->level = (int16_t)kd::rj::get16(start + 16);
    uint32_t dsx_len = kd::rj::get32(start + 24);
    bool family = start[32] != 0, restart = start[33] != 0;
    d->n_restarts = (int16_t)kd::rj::get16(start + 34);
    uu_uuid net;
    std::memcpy(&net, start + 36, 16);
    uu__from_network(&d->host_uuid, &net);
    kd::rj::get_progress(start + 52, v, &d->progress_kb, &d->progress_files);
    const unsigned char *p = start + header;
    // The first test keeps the unsigned subtraction from wrapping when total is smaller than the
    // header; the second keeps the block within the bytes received.
    bool ok = total >= (uint32_t)header && total - header <= (uint32_t)left;
    ok = ok && (!family || kd::rj::take_family(&p, &left, &d->family, err));
    if (ok && restart) {
        ok = left >= 16;
        if (ok) {
            std::memcpy(&net, p, 16);
            uu__from_network(&d->restart_uuid, &net);
            p += 16;
            left -= 16;
        }
    }
    ok = ok && (dsx_len == 0 || kd::rj::take_dsx(&p, &left, dsx_len, &d->dsx, err));
    // left counts the bytes received, not those of this block, so a part could run past total;
    // comparing the bytes used with total catches that, as well as unused bytes at the end.
    if (!ok || (uint32_t)(p - start) != total) {
        rj__free_bu_jobdata(&vd);
        // Short of memory, *err says so already.
        if (*err == 0) *err = RJ_ERR_BU_SKEWED;
        return 0;
    }
    *cursor = p;
    *remaining = *remaining - (int)total;
    *data = d;
    return 1;
}

// Returns 0 for another keyword, but also for a bad number, an unknown format or lack of memory; a
// caller that must tell these apart compares the key first. width counts only for 'u' and 'x'.
int rj__p(const char *key, const char *value, const char *keyword, int format, void *field,
          int width)
{
    if (key == nullptr || keyword == nullptr || std::strcmp(key, keyword) != 0) return 0;
    switch (format) {
    case 'u':
    case 'x': {
        if (width != 1 && width != 4) return 0;
        unsigned v;
        if (value == nullptr || std::sscanf(value, format == 'u' ? "%u" : "%x", &v) != 1) return 0;
        // Width 1 keeps the low byte, so 300 is stored as 44.
        if (width == 1)
            *static_cast<uint8_t *>(field) = (uint8_t)v;
        else
            *static_cast<uint32_t *>(field) = v;
        return 1;
    }
    // For the text formats a null value counts as taken and leaves the field alone.
    case 's': {
        if (value == nullptr) return 1;
        // The copy is made before the old text is freed, so a failed allocation keeps the old
        // value. With a repeated key the last one wins.
        char *copy = tx__malloc_and_copy(kParserTag, value);
        if (copy == nullptr) return 0;
        char **f = static_cast<char **>(field);
        if (*f != nullptr) mm__free(kParserTag, *f);
        *f = copy;
        return 1;
    }
    case 'e': {
        if (value == nullptr) return 1;
        int e = 0;
        // The whole value becomes one entry, spaces included; 't' splits it into tokens instead.
        return tx__add_to_text_list(static_cast<tx_text_list **>(field), value, 0, &e);
    }
    case 't': {
        if (value == nullptr) return 1;
        size_t n = std::strlen(value) + 1;
        // Sized for the case that the whole value is a single token.
        char *token = static_cast<char *>(mm__malloc(kParserTag, (int)n));
        if (token == nullptr) return 0;
        tx_token_state ts{};
        ts.cursor = value;
        ts.flags = 5;
        int ok = 1, e = 0;
        // Stops at the first failed append; entries added before it stay in the list.
        while (ok && tx__next_token(&ts, token))
            ok = tx__add_to_text_list(static_cast<tx_text_list **>(field), token, 0, &e);
        mm__free(kParserTag, token);
        return ok;
    }
    default:
        return 0;
    }
}
