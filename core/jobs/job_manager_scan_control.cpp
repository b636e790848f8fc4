/* The scan-control job data (type 7): the schedule trigger of a vaulting or
 * duplication schedule that the media manager scans the domain for. */
#include "core/jobs/job_manager.h"
#include "core/jobs/internal/job_manager_internal.h"

#include <cstdio>
#include <cstring>

#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

// Handles the data part of a scan-control job as text in the job state file, as a block in network
// byte order and as a structure in memory. rj__sc_init puts these functions in an operations
// table, and the code for jobs in general calls them from there through void pointers. The
// structure owns two uuid lists, locations and families, which rj__free_sc_jobdata releases with
// it. rj__hton_sc and rj__ntoh_sc share one layout, and rj__sc_len must give exactly the size that
// the encoder writes.
constexpr char kScTag[] = "DVrj/sc job data";
constexpr int kUuidBytes = 16;

using kd::rj::get16;
using kd::rj::get32;
using kd::rj::put16;
using kd::rj::put32;

int count_of(const uu_list *l)
{
    return l != nullptr ? l->count : 0;
}

void put_uuids(unsigned char **p, const uu_list *l)
{
    for (int i = 0; i < count_of(l); i++) {
        uu_uuid net;
        // Converted into a local copy, so the job's own list stays in host order and can be
        // encoded again.
        uu__to_network(&l->uuids[i], &net);
        std::memcpy(*p, &net, kUuidBytes);
        *p += kUuidBytes;
    }
}

// Reads n uuids within left bytes onto *list; false when they overrun.
bool take_uuids(const unsigned char **p, int *left, int n, uu_list **list, int *err)
{
    for (int i = 0; i < n; i++) {
        // Tested for each uuid, because n comes from the block itself: a count of 3 with 40 bytes
        // left reads two uuids and fails on the third, where 8 bytes remain. Entries already read
        // stay in *list for the caller to free.
        if (*left < kUuidBytes) {
            *err = RJ_ERR_SC_SKEWED;
            return false;
        }
        uu_uuid u;
        std::memcpy(&u, *p, kUuidBytes);
        uu__from_network(&u, &u);
        int e = 0;
        if (!uu__add_to_uuid_list(list, &u, 0, &e)) {
            *err = RJ_ERR_NO_MEMORY;
            return false;
        }
        *p += kUuidBytes;
        *left -= kUuidBytes;
    }
    return true;
}

// Returns false only when memory runs out. Empty or unreadable text adds nothing and returns true,
// so one bad line does not stop the reading of a job.
bool add_text_uuid(uu_list **list, const char *text, int *err)
{
    uu_uuid u;
    int e = 0;
    if (text[0] == '\0' || !uu__from_string(&u, text, &e)) return true; // nothing to add
    if (!uu__add_to_uuid_list(list, &u, 0, &e)) {
        *err = RJ_ERR_NO_MEMORY;
        return false;
    }
    return true;
}

// 1 when every entry of a is in b and the counts agree (order is free).
bool same_members(const uu_list *a, const uu_list *b)
{
    // A null list matches only another null list. Unlike in count_of, it is not the same as a list
    // with a count of 0.
    if ((a == nullptr) != (b == nullptr)) return false;
    if (a == nullptr) return true;
    if (a->count != b->count) return false;
    for (int i = 0; i < a->count; i++) {
        int at = 0, e = 0;
        if (!uu__find_in_uuid_list(b, &a->uuids[i], &at, &e)) return false;
    }
    return true;
}

} // namespace

void rj__sc_init(rj_type_ops *ops)
{
    ops->write = rj__write_sc_jobdata;
    ops->read = rj__read_sc_jobdata;
    ops->free_cxt = rj__free_re_cxt;
    ops->free = rj__free_sc_jobdata;
    ops->len = rj__sc_len;
    ops->hton = rj__hton_sc;
    ops->ntoh = rj__ntoh_sc;
    ops->cmp = rj__sc_cmp;
}

// The structure starts zeroed with both lists null, so it can be freed at any point while it is
// being filled.
int rj__new_sc_jobdata(rj_sc_data **data, int *err)
{
    *err = 0;
    *data = static_cast<rj_sc_data *>(mm__calloc(kScTag, 1, sizeof(rj_sc_data)));
    if (*data == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    return 1;
}

int rj__write_sc_jobdata(void *data, FILE *f, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_sc_data *>(data);
    if (d == nullptr) return 1;
    const char *in = "    ";
    char t[RJ_CODE_BUF];
    char u[UU_STRING_SIZE];
    std::fprintf(f, "%sscantype:      %d\n", in, d->scantype);
    std::fprintf(f, "%ssked_date:     %s\n", in, rj__fmt_time(d->sked_date, t));
    std::fprintf(f, "%ssked_lt:       %s\n", in, rj__fmt_time(d->sked_lt, t));
    const uu_list *l = d->locations;
    if (d->scantype == RJ_SC_VAULTING) {
        // Pairs of (access port, location); the decoder refuses an odd count,
        // so a lone last entry can only come from memory and is left out.
        for (int i = 0; i + 1 < count_of(l); i += 2) {
            uu__to_string(&l->uuids[i], u);
            std::fprintf(f, "%scap_uuid:      %s\n", in, u);
            uu__to_string(&l->uuids[i + 1], u);
            std::fprintf(f, "%sloc_uuid:      %s\n", in, u);
        }
    } else if (d->scantype == RJ_SC_DUPLICATION) {
        for (int i = 0; i < count_of(l); i++) {
            uu__to_string(&l->uuids[i], u);
            std::fprintf(f, "%slocation_uuid:      %s\n", in, u);
        }
    }
    for (int i = 0; i < count_of(d->families); i++) {
        uu__to_string(&d->families->uuids[i], u);
        std::fprintf(f, "%smf_uuid:   %s\n", in, u);
    }
    return 1;
}

int rj__read_sc_jobdata(void **data, void **, const char *line, int *err)
{
    *err = 0;
    if (*data == nullptr) {
        rj_sc_data *made = nullptr;
        if (!rj__new_sc_jobdata(&made, err)) return 0;
        *data = made;
    }
    auto *d = static_cast<rj_sc_data *>(*data);
    return kd::rj::read_line(line, err, [&](const char *key, const char *value) {
        int v = 0;
        // This line has to come before the locations, as the location_uuid branch looks at
        // d->scantype. rj__write_sc_jobdata writes it first for that reason.
        if (std::strcmp(key, "scantype:") == 0) {
            if (cvu__decode_dec(value, &v)) d->scantype = (uint8_t)v;
        } else if (std::strcmp(key, "sked_date:") == 0) {
            if (cvu__decode_dec(value, &v)) d->sked_date = v;
        } else if (std::strcmp(key, "sked_lt:") == 0) {
            if (cvu__decode_dec(value, &v)) d->sked_lt = v;
        } else if (std::strcmp(key, "location_uuid:") == 0) {
            // An older vaulting line names only the location: any port.
            uu_uuid probe;
            int e = 0;
            // The nil uuid takes the port's place and keeps the list in pairs: a lone location L
            // becomes nil, L. The text is parsed into probe first, so that a bad value does not
            // add a port with no location after it.
            if (d->scantype == RJ_SC_VAULTING && value[0] != '\0' &&
                uu__from_string(&probe, value, &e) &&
                !uu__add_to_uuid_list(&d->locations, &uu__nil, 0, &e))
                *err = RJ_ERR_NO_MEMORY;
            if (*err == 0) add_text_uuid(&d->locations, value, err);
        } else if (std::strcmp(key, "loc_uuid:") == 0 || std::strcmp(key, "cap_uuid:") == 0) {
            // Both keys append to the same list, so the order of the lines makes the pairs: a port
            // line has to come right before its location line.
            add_text_uuid(&d->locations, value, err);
        } else if (std::strcmp(key, "mf_uuid:") == 0) {
            add_text_uuid(&d->families, value, err);
        }
    });
}

void rj__free_sc_jobdata(void **data)
{
    if (data == nullptr || *data == nullptr) return;
    auto *d = static_cast<rj_sc_data *>(*data);
    uu__free_uuid_list(&d->locations);
    uu__free_uuid_list(&d->families);
    mm__free(kScTag, d);
    *data = nullptr;
}

int rj__sc_len(void *data, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_sc_data *>(data);
    if (d == nullptr) return 0;
    if (!kd::rj::version_one(version, RJ_ERR_TYPE_LENGTH, err)) return 0;
    // Two locations and one family take RJ_SC_HEADER + 48 bytes.
    return RJ_SC_HEADER + kUuidBytes * (count_of(d->locations) + count_of(d->families));
}

int rj__hton_sc(int length, void *data, unsigned char **cursor, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_sc_data *>(data);
    if (!kd::rj::version_one(version, RJ_ERR_BAD_VERSION, err)) return 0;
    unsigned char *p = *cursor;
    kd::rj::wire_start(p, RJ_SC_HEADER, 1, (uint32_t)length);
    put32(p + 8, (uint32_t)d->scantype);
    put32(p + 12, (uint32_t)d->sked_date);
    put32(p + 16, (uint32_t)d->sked_lt);
    // The counts go locations first, then families, but the uuids after the header go the other
    // way round. rj__ntoh_sc relies on both orders.
    put16(p + 20, (uint16_t)count_of(d->locations));
    put16(p + 22, (uint16_t)count_of(d->families));
    unsigned char *q = p + RJ_SC_HEADER;
    put_uuids(&q, d->families);
    put_uuids(&q, d->locations);
    // The length is already in the header, so it has to match the bytes written. *cursor moves on
    // only when it does.
    if (q - p != length) {
        *err = RJ_ERR_ENCODE_SKEWED;
        return 0;
    }
    *cursor = q;
    return 1;
}

int rj__ntoh_sc(const unsigned char **cursor, int *remaining, void **data, int *err)
{
    *err = 0;
    const unsigned char *start = *cursor;
    uint32_t total = 0;
    int left = kd::rj::block_head(start, *remaining, RJ_SC_HEADER, RJ_ERR_SC_SKEWED, &total, err);
    if (left < 0) return 0;
    int n_locations = get16(start + 20);
    int n_families = get16(start + 22);
    int32_t scantype = (int32_t)get32(start + 8);
    // A vaulting scan's locations are (port, location) pairs.
    if (scantype == RJ_SC_VAULTING && n_locations % 2 != 0) {
        *err = RJ_ERR_SC_SKEWED;
        return 0;
    }
    rj_sc_data *d = nullptr;
    if (!rj__new_sc_jobdata(&d, err)) return 0;
    d->scantype = scantype;
    d->sked_date = (int32_t)get32(start + 12);
    d->sked_lt = (int32_t)get32(start + 16);
    const unsigned char *p = start + RJ_SC_HEADER;
    void *made = d;
    // Families come first, as rj__hton_sc wrote them. On failure both lists are freed through
    // made, even one that was read only in part.
    if (!take_uuids(&p, &left, n_families, &d->families, err) ||
        !take_uuids(&p, &left, n_locations, &d->locations, err)) {
        rj__free_sc_jobdata(&made);
        return 0;
    }
    // The two counts must use up the block exactly, so bytes left over are refused too. *cursor,
    // *remaining and *data are set only after this test, and a failed call leaves the caller's
    // position where it was.
    if ((uint32_t)(p - start) != total) {
        rj__free_sc_jobdata(&made);
        *err = RJ_ERR_SC_SKEWED;
        return 0;
    }
    *cursor = p;
    *remaining -= (int)total;
    *data = made;
    return 1;
}

// sked_date and sked_lt take no part: two scans with the same type, locations and families compare
// as the same even when they were planned for different days.
int rj__sc_cmp(void *first, void *second)
{
    if (first == nullptr && second == nullptr) return RJ_CMP_SAME;
    if (first == nullptr || second == nullptr) return RJ_CMP_UNRELATED;
    auto *a = static_cast<const rj_sc_data *>(first);
    auto *b = static_cast<const rj_sc_data *>(second);
    if (a->scantype != b->scantype) return RJ_CMP_UNRELATED;
    if (!same_members(a->locations, b->locations) || !same_members(a->families, b->families))
        return RJ_CMP_UNRELATED;
    // The same scan over the same places: the queue keeps one of them.
    return RJ_CMP_SAME;
}
