/* The media-movement job data (type 8): text lines, wire form, free and
 * the compare that lets one movement supersede another. */
#include "core/jobs/job_manager.h"
#include "core/jobs/internal/job_manager_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/catalog/catalog_database.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

// Implements the operations on media-movement data that rj__mm_init puts into the type table. The
// text form is built up line by line, with repeated lines for volumes and names. The wire form is
// a fixed header, then four bytes per volume oid, then the names as one terminated string.
// rj__mm_len has to be called before rj__hton_mm, which writes that length into the header, and
// rj__ntoh_mm refuses data whose real size differs from it. rj__mm_cmp decides whether a newly
// queued movement may replace an older one.
constexpr char kMmTag[] = "DVrj/mm job data";
// The strings that kd::rj::flatten returns are freed under this tag, not under the tag of the job
// data.
constexpr char kParserTag[] = "DVrj/parser string";

// A missing list counts as empty, which lets the loops here run without null checks of their own.
int count(const qdb_oid_list *l)
{
    return l != nullptr ? l->count : 0;
}

// The search is linear, so all_in takes time in proportion to the product of both list lengths.
bool has_oid(const qdb_oid_list *l, int32_t oid)
{
    for (int i = 0; i < count(l); i++)
        if (l->entries[i].oid == oid) return true;
    return false;
}

// Every oid of a is in b.
bool all_in(const qdb_oid_list *a, const qdb_oid_list *b)
{
    for (int i = 0; i < count(a); i++)
        if (!has_oid(b, a->entries[i].oid)) return false;
    return true;
}

} // namespace

void rj__mm_init(rj_type_ops *ops)
{
    ops->write = rj__write_mm_jobdata;
    ops->read = rj__read_mm_jobdata;
    ops->free_cxt = rj__free_re_cxt;
    ops->free = rj__free_mm_jobdata;
    ops->len = rj__mm_len;
    ops->hton = rj__hton_mm;
    ops->ntoh = rj__ntoh_mm;
    ops->cmp = rj__mm_cmp;
}

// Missing data writes no lines and still counts as success.
int rj__write_mm_jobdata(void *data, FILE *file, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_mm_data *>(data);
    if (d == nullptr) return 1;
    const char *in = "    ";
    char uuid[64];
    uu__to_string(&d->location, uuid);
    fprintf(file, "%slocation_uuid:      %s\n", in, uuid);
    uu__to_string(&d->dest_location, uuid);
    fprintf(file, "%sdest_location_uuid: %s\n", in, uuid);
    uu__to_string(&d->cap, uuid);
    fprintf(file, "%scap_uuid:      %s\n", in, uuid);
    for (int i = 0; i < count(d->volumes); i++)
        fprintf(file, "%svolume_oid:         %d\n", in, d->volumes->entries[i].oid);
    for (int i = 0; d->vol_names != nullptr && i < d->vol_names->count; i++)
        fprintf(file, "%svol_name:         %s\n", in, tx__tokenize(d->vol_names->entries[i]));
    return 1;
}

// Handles one line per call, adding to the record in data. Repeated volume_oid and vol_name lines
// extend their lists, while a repeated uuid line replaces the earlier value. Unknown keys are
// passed over without an error.
int rj__read_mm_jobdata(void **data, void **, const char *line, int *err)
{
    *err = 0;
    auto *d = kd::rj::line_record<rj_mm_data>(data, kMmTag, err);
    if (d == nullptr) return 0;
    return kd::rj::read_line(line, err, [&](const char *key, const char *value, const char *rest) {
        if (value[0] == '\0') return;
        int e = 0;
        uu_uuid u{};
        uu_uuid *target = std::strcmp(key, "location_uuid:") == 0        ? &d->location
                          : std::strcmp(key, "dest_location_uuid:") == 0 ? &d->dest_location
                          : std::strcmp(key, "cap_uuid:") == 0           ? &d->cap
                                                                         : nullptr;
        if (target != nullptr) {
            // Parsing goes to a temporary, so a malformed uuid leaves the stored one untouched.
            if (uu__from_string(&u, value, &e)) *target = u;
        } else if (std::strcmp(key, "volume_oid:") == 0) {
            char *end = nullptr;
            long oid = std::strtol(value, &end, 10);
            // Text without leading digits is skipped silently; only a failure to extend the list
            // is an error.
            if (end != value && !qdb__add_to_oid_list(&d->volumes, (int32_t)oid, 0, &e))
                *err = RJ_ERR_NO_MEMORY;
        } else if (std::strcmp(key, "vol_name:") == 0 || std::strcmp(key, "vol_names:") == 0) {
            // The names take every token after the key.
            if (!rj__p(key, rest, key, 't', &d->vol_names, 0)) *err = RJ_ERR_NO_MEMORY;
        }
    });
}

// Accepts an already empty pointer and clears it afterwards, so a second call does no harm. The
// lists go before the record that holds them.
void rj__free_mm_jobdata(void **data)
{
    if (data == nullptr || *data == nullptr) return;
    auto *d = static_cast<rj_mm_data *>(*data);
    qdb__free_oid_list(&d->volumes);
    tx__free_text_list(&d->vol_names);
    mm__free(kMmTag, d);
    *data = nullptr;
}

// Has to count exactly what rj__hton_mm writes. Two volumes and names that flatten to five
// characters need the header plus 8 plus 6 bytes, the last one for the terminator. A result of 0
// with err clear means there is no data.
int rj__mm_len(void *data, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_mm_data *>(data);
    if (d == nullptr) return 0;
    if (!kd::rj::version_one(version, RJ_ERR_TYPE_LENGTH, err)) return 0;
    int n = RJ_MM_HEADER + 4 * count(d->volumes);
    char *names = kd::rj::flatten(d->vol_names, err);
    if (*err != 0) return 0;
    if (names != nullptr) n += (int)std::strlen(names) + 1;
    mm__free(kParserTag, names);
    return n;
}

// Unlike rj__mm_len this needs data that is not null. length is the value from rj__mm_len; it goes
// into the header, and wire_end receives it together with the end actually reached.
int rj__hton_mm(int length, void *data, unsigned char **cursor, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_mm_data *>(data);
    if (!kd::rj::version_one(version, RJ_ERR_BAD_VERSION, err)) return 0;
    char *names = kd::rj::flatten(d->vol_names, err);
    if (*err != 0) return 0;
    unsigned char *p = *cursor;
    kd::rj::wire_start(p, RJ_MM_HEADER, 1, (uint32_t)length);
    // The three uuids take 16 bytes each at offsets 8, 24 and 40, so the two counts follow at 56
    // and 58. rj__ntoh_mm relies on the same order and offsets.
    const uu_uuid *ids[] = {&d->location, &d->dest_location, &d->cap};
    for (int i = 0; i < 3; i++) {
        uu_uuid net;
        uu__to_network(ids[i], &net);
        std::memcpy(p + 8 + 16 * i, &net, 16);
    }
    kd::rj::put16(p + 56, (uint16_t)count(d->volumes));
    kd::rj::put16(p + 58, (uint16_t)(names != nullptr ? d->vol_names->count : 0));
    unsigned char *q = p + RJ_MM_HEADER;
    for (int i = 0; i < count(d->volumes); i++, q += 4)
        kd::rj::put32(q, (uint32_t)d->volumes->entries[i].oid);
    if (names != nullptr) {
        // The terminator is sent too, because the receiver finds the end of the names by it.
        size_t n = std::strlen(names) + 1;
        std::memcpy(q, names, n);
        q += n;
        mm__free(kParserTag, names);
    }
    return kd::rj::wire_end(p, q, length, cursor, err);
}

// Works on local copies and changes cursor, remaining and data only on full success; after an
// error the caller's position is unchanged and the partly built record is freed.
int rj__ntoh_mm(const unsigned char **cursor, int *remaining, void **data, int *err)
{
    *err = 0;
    const unsigned char *start = *cursor;
    int left = *remaining;
    if (left < 1) {
        *err = RJ_ERR_MM_SKEWED;
        return 0;
    }
    // The version is checked before the header size, so an unknown version is reported as such
    // even if its data is shorter than this header.
    if (start[0] != 1) {
        *err = RJ_ERR_BAD_VERSION;
        return 0;
    }
    if (left < RJ_MM_HEADER) {
        *err = RJ_ERR_MM_SKEWED;
        return 0;
    }
    left -= RJ_MM_HEADER;
    auto *d = static_cast<rj_mm_data *>(mm__calloc(kMmTag, 1, sizeof(rj_mm_data)));
    if (d == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    void *vd = d;
    uint32_t total = kd::rj::get32(start + 4);
    uu_uuid *ids[] = {&d->location, &d->dest_location, &d->cap};
    for (int i = 0; i < 3; i++) {
        uu_uuid net;
        std::memcpy(&net, start + 8 + 16 * i, 16);
        uu__from_network(ids[i], &net);
    }
    int n_oids = kd::rj::get16(start + 56);
    int n_names = kd::rj::get16(start + 58);
    const unsigned char *p = start + RJ_MM_HEADER;
    // Testing total against the header size first keeps the unsigned subtraction from wrapping
    // round. The oid count is checked against the bytes left before any oid is read.
    bool ok = total >= RJ_MM_HEADER && total - RJ_MM_HEADER <= (uint32_t)left &&
              n_oids <= QDB_OID_LIST_MAX && 4 * n_oids <= left;
    int e = 0;
    for (int i = 0; ok && i < n_oids; i++, p += 4, left -= 4) {
        if (!qdb__add_to_oid_list(&d->volumes, (int32_t)kd::rj::get32(p), 0, &e)) {
            rj__free_mm_jobdata(&vd);
            *err = RJ_ERR_NO_MEMORY;
            return 0;
        }
    }
    if (ok && n_names != 0) {
        // left has shrunk by four for each oid, so the search for the terminator stays inside the
        // received data.
        const void *nul = std::memchr(p, 0, left);
        ok = nul != nullptr;
        if (ok) {
            if (!tx__string_to_text_list((const char *)p, &d->vol_names, &e)) {
                rj__free_mm_jobdata(&vd);
                *err = RJ_ERR_NO_MEMORY;
                return 0;
            }
            // The names must be the ones announced, not some other split.
            ok = d->vol_names != nullptr && d->vol_names->count == n_names;
            p = (const unsigned char *)nul + 1;
        }
    }
    // The parts must add up to the announced total exactly; spare bytes after the names are as
    // wrong as missing ones.
    if (!ok || (uint32_t)(p - start) != total) {
        rj__free_mm_jobdata(&vd);
        *err = RJ_ERR_MM_SKEWED;
        return 0;
    }
    *cursor = p;
    *remaining = *remaining - (int)total;
    *data = d;
    return 1;
}

// The order of the arguments matters, as only the new movement can supersede the old. With old
// volumes {1, 2} at the same location, new {1, 2, 3} supersedes, new {1, 2} is the same, and new
// {1, 3} is unrelated because volume 2 would be left out.
int rj__mm_cmp(void *queued_new, void *queued_old)
{
    auto *a = static_cast<rj_mm_data *>(queued_new);
    auto *b = static_cast<rj_mm_data *>(queued_old);
    if (a == nullptr && b == nullptr) return RJ_CMP_SAME;
    if (a == nullptr || b == nullptr) return RJ_CMP_UNRELATED;
    if (std::memcmp(&a->location, &b->location, sizeof(uu_uuid)) != 0) return RJ_CMP_UNRELATED;
    // A new movement with fewer volumes is turned away early, without searching the lists.
    if (count(a->volumes) < count(b->volumes)) return RJ_CMP_UNRELATED;
    if (count(b->volumes) == 0) return RJ_CMP_SAME;
    // Superseding a movement that shares only some volumes would leave the
    // others unmoved: only a movement that covers them all takes its place.
    if (!all_in(b->volumes, a->volumes)) return RJ_CMP_UNRELATED;
    // The old volumes are known to be covered here, so finding the new ones in the old list as
    // well means that both sets are equal.
    return all_in(a->volumes, b->volumes) ? RJ_CMP_SAME : RJ_CMP_NEW_SUPERSEDES;
}
