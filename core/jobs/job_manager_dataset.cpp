/* The dataset job data (type 1). */
#include "core/jobs/job_manager.h"
#include "core/jobs/internal/job_manager_internal.h"

#include <cstdio>
#include <cstring>

#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

// Handles the data of dataset jobs as text lines and as a version 1 network block, and decides
// whether one such job replaces another. The text reader fills one record over many calls, a line
// at a time. The network block is a fixed header followed by terminated strings, which rj__ds_len
// measures, rj__hton_ds writes and rj__ntoh_ds reads in the same order. Records from either source
// own their strings and are released by rj__free_ds_jobdata.
constexpr char kDsTag[] = "DVrj/ds job data";
// Same text as the tag rj__p allocates with, so strings read from text and from the network are
// freed alike.
constexpr char kTextTag[] = "DVrj/parser string";

using kd::rj::get16;
using kd::rj::get32;
using kd::rj::put16;
using kd::rj::put32;

// Has to match what put_text writes: each string with its terminator, a null entry as one byte. A
// dsname "home", no family and the reports "a" and null make 5 + 2 + 1 = 8.
int strings_len(const rj_ds_data *d)
{
    int n = 0;
    if (d->dsname != nullptr) n += (int)std::strlen(d->dsname) + 1;
    if (d->family != nullptr) n += (int)std::strlen(d->family) + 1;
    if (d->report_op != nullptr)
        for (int i = 0; i < d->report_op->count; i++)
            n += (int)std::strlen(d->report_op->entries[i] != nullptr ? d->report_op->entries[i]
                                                                      : "") +
                 1;
    return n;
}

// Copies the terminator too and returns the place for the next string. A null is written as an
// empty string, which keeps the number of strings equal to the count in the header.
unsigned char *put_text(unsigned char *p, const char *t)
{
    size_t n = std::strlen(t != nullptr ? t : "") + 1;
    std::memcpy(p, t != nullptr ? t : "", n);
    return p + n;
}

} // namespace

void rj__ds_init(rj_type_ops *ops)
{
    ops->write = rj__write_ds_jobdata;
    ops->read = rj__read_ds_jobdata;
    ops->free_cxt = rj__free_ds_cxt;
    ops->free = rj__free_ds_jobdata;
    ops->len = rj__ds_len;
    ops->hton = rj__hton_ds;
    ops->ntoh = rj__ntoh_ds;
    ops->cmp = rj__ds_cmp;
}

int rj__write_ds_jobdata(void *data, FILE *f, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_ds_data *>(data);
    if (d == nullptr) return 1;
    const char *in = "    ";
    char t[RJ_CODE_BUF];
    // The name in brackets is for people; when the line is read back, the hex scan stops at the
    // space before it.
    if ((d->flags & RJ_DS_IS_SUBORDINATE) != 0)
        std::fprintf(f, "%sflags:              %X (%s)\n", in, d->flags, "IS_SUBORDINATE");
    else
        std::fprintf(f, "%sflags:              %X\n", in, d->flags);
    std::fprintf(f, "%ssked_date:          %s\n", in, rj__fmt_time(d->sked_date, t));
    std::fprintf(f, "%ssked_lt:            %s\n", in, rj__fmt_time(d->sked_lt, t));
    std::fprintf(f, "%slevel:              %d\n", in, d->level);
    if (d->dsname != nullptr)
        std::fprintf(f, "%sdsname:             %s\n", in, tx__tokenize(d->dsname));
    if (d->family != nullptr)
        std::fprintf(f, "%sfamily:             %s\n", in, tx__tokenize(d->family));
    if (d->report_op != nullptr)
        for (int i = 0; i < d->report_op->count; i++)
            std::fprintf(
                f, "%sreport_op:          %s\n", in,
                tx__tokenize(d->report_op->entries[i] != nullptr ? d->report_op->entries[i] : ""));
    if (d->kb != 0) std::fprintf(f, "%skb:                 %X\n", in, d->kb);
    return 1;
}

// A key that matches no branch is skipped without an error.
int rj__read_ds_jobdata(void **data, void **, const char *line, int *err)
{
    *err = 0;
    auto *d = kd::rj::line_record<rj_ds_data>(data, kDsTag, err);
    if (d == nullptr) return 0;
    return kd::rj::read_line(line, err, [&](const char *key, const char *value) {
        int v = 0;
        uint32_t u = 0;
        // A bad hex number also gives 0 here; no later branch matches "flags:", so the old flags
        // stay.
        if (rj__p(key, value, "flags:", 'x', &u, 4)) {
            d->flags = u;
        } else if (std::strcmp(key, "sked_date:") == 0) {
            if (cvu__decode_dec(value, &v)) d->sked_date = v;
        } else if (std::strcmp(key, "sked_lt:") == 0) {
            if (cvu__decode_dec(value, &v)) d->sked_lt = v;
        } else if (std::strcmp(key, "level:") == 0) {
            if (cvu__decode_dec(value, &v)) d->level = (int16_t)v;
        } else if (std::strcmp(key, "dsname:") == 0 || std::strcmp(key, "family:") == 0) {
            char **field = key[0] == 'd' ? &d->dsname : &d->family;
            // The key is passed as its own keyword and so always matches, which leaves a failed
            // copy as the only reason for 0. An empty value is not stored, so the field keeps what
            // it had.
            if (value[0] != '\0' && !rj__p(key, value, key, 's', field, 0)) *err = RJ_ERR_NO_MEMORY;
        } else if (std::strcmp(key, "report_op:") == 0) {
            // The key is already known to match, so 0 means that the entry could not be added.
            if (!rj__p(key, value, "report_op:", 'e', &d->report_op, 0)) *err = RJ_ERR_NO_MEMORY;
        }
    });
}

// Also used on half-built records in rj__ntoh_ds, where members not reached yet are still null.
void rj__free_ds_jobdata(void **data)
{
    if (data == nullptr || *data == nullptr) return;
    auto *d = static_cast<rj_ds_data *>(*data);
    if (d->dsname != nullptr) mm__free(kTextTag, d->dsname);
    if (d->family != nullptr) mm__free(kTextTag, d->family);
    tx__free_text_list(&d->report_op);
    mm__free(kDsTag, d);
    *data = nullptr;
}

// A 0 with *err at 0 means there is no data; a refused version gives 0 as well.
int rj__ds_len(void *data, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_ds_data *>(data);
    if (d == nullptr) return 0;
    if (!kd::rj::version_one(version, RJ_ERR_TYPE_LENGTH, err)) return 0;
    return RJ_DS_HEADER + strings_len(d);
}

// data must not be null, and length must be the rj__ds_len result. *cursor moves by the bytes
// written, not by length, and a wrong length makes rj__ntoh_ds refuse the block.
int rj__hton_ds(int length, void *data, unsigned char **cursor, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_ds_data *>(data);
    if (!kd::rj::version_one(version, RJ_ERR_BAD_VERSION, err)) return 0;
    unsigned char *p = *cursor;
    kd::rj::wire_start(p, RJ_DS_HEADER, 1, (uint32_t)length);
    put32(p + 8, d->flags);
    put32(p + 12, (uint32_t)d->sked_date);
    put32(p + 16, (uint32_t)d->sked_lt);
    put16(p + 24, (uint16_t)d->level);
    // A missing list and an empty one are both sent as 0, and both come back as a null report_op.
    put32(p + 32, (uint32_t)(d->report_op != nullptr ? d->report_op->count : 0));
    p[40] = d->dsname != nullptr;
    p[41] = d->family != nullptr;
    unsigned char *q = p + RJ_DS_HEADER;
    if (d->dsname != nullptr) q = put_text(q, d->dsname);
    if (d->family != nullptr) q = put_text(q, d->family);
    if (d->report_op != nullptr)
        for (int i = 0; i < d->report_op->count; i++)
            q = put_text(q, d->report_op->entries[i]);
    *cursor = q;
    return 1;
}

// *cursor, *remaining and *data are changed only once the whole block has been accepted.
int rj__ntoh_ds(const unsigned char **cursor, int *remaining, void **data, int *err)
{
    *err = 0;
    const unsigned char *start = *cursor;
    uint32_t total = 0;
    // Only a negative result is a refusal; 0 is allowed and means no strings follow the header.
    int left = kd::rj::block_head(start, *remaining, RJ_DS_HEADER, RJ_ERR_DS_SKEWED, &total, err);
    if (left < 0) return 0;
    void *made = mm__calloc(kDsTag, 1, sizeof(rj_ds_data));
    if (made == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    auto *d = static_cast<rj_ds_data *>(made);
    d->flags = get32(start + 8);
    d->sked_date = (int32_t)get32(start + 12);
    d->sked_lt = (int32_t)get32(start + 16);
    d->level = (int16_t)get16(start + 24);
    uint32_t reports = get32(start + 32);
    const unsigned char *p = start + RJ_DS_HEADER;
    bool ok = true;
    // The first pass tests byte 40 for dsname, the second byte 41 for family, in the order they
    // were written.
    for (int which = 0; ok && which < 2; which++) {
        if (start[40 + which] == 0) continue;
        const char *t = kd::rj::take_text(&p, &left);
        // The length limit holds for the family as well as for the dsname.
        ok = t != nullptr && std::strlen(t) <= RJ_DSNAME_MAX;
        if (ok) {
            char *copy = tx__malloc_and_copy(kTextTag, t);
            if (copy == nullptr) {
                // Returns at once, as the common check below would report the lack of memory as a
                // skewed block.
                rj__free_ds_jobdata(&made);
                *err = RJ_ERR_NO_MEMORY;
                return 0;
            }
            (which == 0 ? d->dsname : d->family) = copy;
        }
    }
    uint32_t got = 0;
    // The count comes from the network, so the loop also ends when the bytes run out, however
    // large the count is.
    while (ok && left > 0 && got < reports) {
        const char *t = kd::rj::take_text(&p, &left);
        ok = t != nullptr;
        int e = 0;
        if (ok && !tx__add_to_text_list(&d->report_op, t, 0, &e)) {
            rj__free_ds_jobdata(&made);
            *err = RJ_ERR_NO_MEMORY;
            return 0;
        }
        got++;
    }
    // Refuses a bad string, too few strings and bytes left over: with a count of 3 and only two
    // strings present, got stays at 2.
    if (!ok || got != reports || (uint32_t)(p - start) != total) {
        rj__free_ds_jobdata(&made);
        *err = RJ_ERR_DS_SKEWED;
        return 0;
    }
    *cursor = p;
    *remaining -= (int)total;
    *data = made;
    return 1;
}

// A missing string and an empty one compare as equal.
int rj__ds_strcmp(const char *a, const char *b)
{
    return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

// The first argument is taken as the new job, the second as the old one. Only dsname, family and
// level count; flags, dates and reports do not.
int rj__ds_cmp(void *first, void *second)
{
    if (first == nullptr && second == nullptr) return RJ_CMP_SAME;
    if (first == nullptr || second == nullptr) return RJ_CMP_UNRELATED;
    auto *a = static_cast<const rj_ds_data *>(first);
    auto *b = static_cast<const rj_ds_data *>(second);
    if (rj__ds_strcmp(a->dsname, b->dsname) != 0 || rj__ds_strcmp(a->family, b->family) != 0)
        return RJ_CMP_UNRELATED;
    if (a->level == b->level) return RJ_CMP_SAME;
    // Level 11 matches only itself; that case has already returned as the same, so here it is
    // paired with another level.
    if (a->level == 11 || b->level == 11) return RJ_CMP_UNRELATED;
    // The lower level wins: a new job at level 0 supersedes an old one at 3, and a new one at 3
    // gives way to an old one at 0.
    return a->level < b->level ? RJ_CMP_NEW_SUPERSEDES : RJ_CMP_OLD_SUPERSEDES;
}
