/* The database restore job data (type 5): text lines, wire form, free and
 * the compare that orders the database-job queue by volume. */
#include "core/jobs/job_manager.h"
#include "core/jobs/internal/job_manager_internal.h"

#include <cstdio>
#include <cstring>

#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

// The first tag is for the record, the second for the texts that flatten makes from the lists,
// which are freed right after use.
constexpr char kTrTag[] = "DVrj/tr job data";
constexpr char kParserTag[] = "DVrj/parser string";

// The lists in wire order with their presence flags.
struct ListSlot {
    int flag;
    // A pointer to member, so that one loop can reach the matching list in whatever record it is
    // given, as d->*l.field.
    tx_text_list *rj_tr_data::*field;
};
// The order of the entries is the order on the wire, shared by length, writer and reader. The loop
// in rj__ntoh_tr counts to 3 by hand, so a new entry needs that bound raised too.
constexpr ListSlot kLists[] = {
    {RJ_TR_HAS_KDTAR_OPT, &rj_tr_data::kdtar_opt},
    {RJ_TR_HAS_R_VID_LIST, &rj_tr_data::r_vid_list},
    {RJ_TR_HAS_R_TAG_LIST, &rj_tr_data::r_tag_list},
};

// A missing list counts as 0 volumes. Callers must see a count above 0 before they index entries.
int volumes(const rj_tr_data *d)
{
    return d->r_vid_list != nullptr ? d->r_vid_list->count : 0;
}

} // namespace

void rj__tr_init(rj_type_ops *ops)
{
    ops->write = rj__write_tr_jobdata;
    ops->read = rj__read_tr_jobdata;
    ops->free_cxt = rj__free_re_cxt;
    ops->free = rj__free_tr_jobdata;
    ops->len = rj__tr_len;
    ops->hton = rj__hton_tr;
    ops->ntoh = rj__ntoh_tr;
    // Database restores have their own compare, which orders by volume list and file number.
    ops->cmp = rj__tr_cmp;
}

int rj__write_tr_jobdata(void *data, FILE *file, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_tr_data *>(data);
    if (d == nullptr) return 1;
    const char *in = "    ";
    // One buffer serves the file type and both UUIDs, so a converted text must be printed before
    // the next conversion overwrites it.
    char text[64];
    kd::rj::write_head(file, d->flags, d->host_uuid);
    kd::rj::write_family(file, d->family);
    fprintf(file, "%sshmidfile:          %s\n", in, tx__tokenize(d->shmidfile));
    fprintf(file, "%sdb_id:              %d\n", in, (int)d->db_id);
    fprintf(file, "%sdb_name:            %s\n", in, tx__tokenize(d->db_name));
    fprintf(file, "%spiecename:          %s\n", in, tx__tokenize(d->piecename));
    fprintf(file, "%sfilenumber:         %d\n", in, (int)d->filenumber);
    fprintf(file, "%sfilesection:        %d\n", in, (int)d->filesection);
    fprintf(file, "%sfile_type:          %s\n", in, cvu__trvct_to_text(d->file_type, text));
    const struct {
        const char *key;
        const tx_text_list *list;
    } lists[] = {{"r_vid_list:         ", d->r_vid_list}, {"r_tag_list:         ", d->r_tag_list}};
    for (const auto &l : lists) {
        // A null text without an error means there is nothing to print, and the line is left out.
        // An error stops the writer with the earlier lines already in the file.
        char *s = kd::rj::flatten(l.list, err);
        if (*err != 0) return 0;
        if (s != nullptr) fprintf(file, "%s%s%s\n", in, l.key, s);
        mm__free(kParserTag, s);
    }
    fprintf(file, "%sexpl_device:         %X\n", in, d->expl_device);
    fprintf(file, "%smultivol_level:      %X\n", in, d->multivol_level);
    fprintf(file, "%srflags:              %X\n", in, d->rflags);
    uu_uuid host;
    // orighost and desthost are kept in network order inside the record, unlike host_uuid, so they
    // are converted before they are printed.
    uu__from_network(&host, &d->orighost);
    uu__to_string(&host, text);
    fprintf(file, "%sorighost:           %s\n", in, text);
    uu__from_network(&host, &d->desthost);
    uu__to_string(&host, text);
    fprintf(file, "%sdesthost:           %s\n", in, text);
    fprintf(file, "%sresource_wait_time: %d\n", in, d->resource_wait_time);
    kd::rj::write_progress(file, d->progress_kb, d->progress_files);
    return 1;
}

int rj__read_tr_jobdata(void **data, void **, const char *line, int *err)
{
    *err = 0;
    auto *d = kd::rj::line_record<rj_tr_data>(data, kTrTag, err);
    if (d == nullptr) return 0;
    return kd::rj::read_line(line, err, [&](const char *key, const char *value, const char *rest) {
        int e = 0;
        uu_uuid u{};
        // Picks the target list by key up front, so that one branch below can serve the three list
        // keys.
        tx_text_list **list = std::strcmp(key, "kdtar_opt:") == 0    ? &d->kdtar_opt
                              : std::strcmp(key, "r_vid_list:") == 0 ? &d->r_vid_list
                              : std::strcmp(key, "r_tag_list:") == 0 ? &d->r_tag_list
                                                                     : nullptr;
        // The three fields with width 1 travel as single bytes on the wire; the others with width
        // 4.
        if (rj__p(key, value, "expl_device:", 'x', &d->expl_device, 1) ||
            rj__p(key, value, "multivol_level:", 'x', &d->multivol_level, 1) ||
            rj__p(key, value, "rflags:", 'x', &d->rflags, 1) ||
            rj__p(key, value, "filenumber:", 'u', &d->filenumber, 4) ||
            rj__p(key, value, "filesection:", 'u', &d->filesection, 4) ||
            rj__p(key, value, "db_id:", 'u', &d->db_id, 4)) {
        } else if (list != nullptr) {
            // A list is parsed from rest, not from value. The key is passed as its own expected
            // name, so it always matches and a false result can only mean the list was not built.
            // An empty value leaves the list as it is.
            if (value[0] != '\0' && !rj__p(key, rest, key, 't', list, 0)) *err = RJ_ERR_NO_MEMORY;
        } else if (kd::rj::read_head_keys(key, value, &d->flags, &d->host_uuid, &d->family, err)) {
        } else if (std::strcmp(key, "orighost:") == 0 || std::strcmp(key, "desthost:") == 0) {
            // Text that is no valid UUID leaves the field unchanged, and the error in e is
            // dropped. A valid one is stored in network order, as the writer and rj__hton_tr
            // expect. The first letter is enough to tell the two keys apart here.
            if (value[0] != '\0' && uu__from_string(&u, value, &e))
                uu__to_network(&u, key[0] == 'o' ? &d->orighost : &d->desthost);
        } else if (std::strcmp(key, "piecename:") == 0) {
            kd::rj::set_fixed_cut(d->piecename, sizeof d->piecename, value);
        } else if (std::strcmp(key, "shmidfile:") == 0) {
            kd::rj::set_fixed_cut(d->shmidfile, sizeof d->shmidfile, value);
        } else if (std::strcmp(key, "db_name:") == 0) {
            kd::rj::set_fixed_cut(d->db_name, sizeof d->db_name, value);
        } else if (kd::rj::read_db_file_keys(key, value, &d->file_type, &d->resource_wait_time)) {
        } else {
            kd::rj::read_progress(key, value, &d->progress_kb, &d->progress_files);
        }
        // "kb:" and unknown keys leave the record as it is.
    });
}

void rj__free_tr_jobdata(void **data)
{
    // Also used by rj__ntoh_tr on a record whose tail was only partly read, so members not yet
    // filled must be null at that point.
    if (data == nullptr || *data == nullptr) return;
    auto *d = static_cast<rj_tr_data *>(*data);
    if (d->family != nullptr) mm__free(kd::rj::kFamilyTag, d->family);
    for (const ListSlot &l : kLists)
        tx__free_text_list(&(d->*l.field));
    mm__free(kTrTag, d);
    *data = nullptr;
}

int rj__tr_len(void *data, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_tr_data *>(data);
    if (d == nullptr) return 0;
    int v = kd::rj::either_version(version, RJ_ERR_TYPE_LENGTH, err);
    if (v == 0) return 0;
    int n = v == 2 ? RJ_TR_HEADER_V2 : RJ_TR_HEADER_V1;
    if (d->family != nullptr) n += (int)std::strlen(d->family) + 1;
    for (const ListSlot &l : kLists) {
        // The lists have to be turned into text just to be measured, and rj__hton_tr does it
        // again. The record must not change between the two calls, or the stated length no longer
        // fits. A family of 3 characters and one list text of 5 give header + 4 + 6.
        char *s = kd::rj::flatten(d->*l.field, err);
        if (*err != 0) return 0;
        if (s != nullptr) n += (int)std::strlen(s) + 1;
        mm__free(kParserTag, s);
    }
    return n;
}

// Writes the header, then the family and the list texts, each ended by a zero byte. data must not
// be null, and *cursor must have room for the count from rj__tr_len.
int rj__hton_tr(int length, void *data, unsigned char **cursor, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_tr_data *>(data);
    int v = kd::rj::either_version(version, RJ_ERR_BAD_VERSION, err);
    if (v == 0) return 0;
    unsigned char *p = *cursor;
    int header = v == 2 ? RJ_TR_HEADER_V2 : RJ_TR_HEADER_V1;
    kd::rj::wire_start(p, header, v, (uint32_t)length);
    p[8] = d->rflags;
    p[20] = d->expl_device;
    p[21] = d->multivol_level;
    kd::rj::put32(p + 24, d->filenumber);
    kd::rj::put32(p + 28, d->filesection);
    std::memcpy(p + 32, d->shmidfile, sizeof d->shmidfile);
    p[32 + 1023] = 0;
    kd::rj::put32(p + 1056, d->db_id);
    std::memcpy(p + 1060, d->db_name, sizeof d->db_name);
    p[1060 + 8] = 0;
    std::memcpy(p + 1069, d->piecename, sizeof d->piecename);
    p[1069 + 512] = 0;
    // Copied as they are, because these two are already in network order; host_uuid below is not
    // and needs the conversion.
    std::memcpy(p + 1582, &d->orighost, 16);
    std::memcpy(p + 1598, &d->desthost, 16);
    uu_uuid net;
    uu__to_network(&d->host_uuid, &net);
    std::memcpy(p + 1614, &net, 16);
    kd::rj::put32(p + 1632, (uint32_t)d->resource_wait_time);
    kd::rj::put_progress(p + 1636, v, d->progress_kb, d->progress_files);
    // Collects which tail parts are really written. It goes into the header last, since only
    // flattening shows whether a list yields any text.
    uint32_t present = d->family != nullptr ? RJ_TR_HAS_FAMILY : 0;
    unsigned char *q = p + header;
    kd::rj::put_family(&q, d->family);
    for (const ListSlot &l : kLists) {
        char *s = kd::rj::flatten(d->*l.field, err);
        if (*err != 0) return 0;
        // No text means no bytes and no flag, which matches what rj__tr_len counted.
        if (s == nullptr) continue;
        size_t n = std::strlen(s) + 1;
        std::memcpy(q, s, n);
        q += n;
        present |= l.flag;
        mm__free(kParserTag, s);
    }
    kd::rj::put32(p + 12, present);
    return kd::rj::wire_end(p, q, length, cursor, err);
}

int rj__ntoh_tr(const unsigned char **cursor, int *remaining, void **data, int *err)
{
    *err = 0;
    const unsigned char *start = *cursor;
    int left = *remaining;
    int header = 0;
    int v = kd::rj::wire_head(start, left, RJ_TR_HEADER_V1, RJ_TR_HEADER_V2, RJ_ERR_TR_SKEWED,
                              &header, err);
    if (v == 0) return 0;
    left -= header;
    // The failure exit frees whatever the tail loop had filled, so the record has to start with
    // null pointers.
    auto *d = static_cast<rj_tr_data *>(mm__calloc(kTrTag, 1, sizeof(rj_tr_data)));
    if (d == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    void *vd = d;
    uint32_t total = kd::rj::get32(start + 4);
    d->rflags = start[8];
    uint32_t present = kd::rj::get32(start + 12);
    d->expl_device = start[20];
    d->multivol_level = start[21];
    d->filenumber = kd::rj::get32(start + 24);
    d->filesection = kd::rj::get32(start + 28);
    bool ok = kd::rj::get_fixed(d->shmidfile, start + 32, sizeof d->shmidfile) &&
              kd::rj::get_fixed(d->db_name, start + 1060, sizeof d->db_name) &&
              kd::rj::get_fixed(d->piecename, start + 1069, sizeof d->piecename);
    d->db_id = kd::rj::get32(start + 1056);
    std::memcpy(&d->orighost, start + 1582, 16);
    std::memcpy(&d->desthost, start + 1598, 16);
    uu_uuid net;
    std::memcpy(&net, start + 1614, 16);
    uu__from_network(&d->host_uuid, &net);
    d->resource_wait_time = (int32_t)kd::rj::get32(start + 1632);
    kd::rj::get_progress(start + 1636, v, &d->progress_kb, &d->progress_files);
    const unsigned char *p = start + header;
    // With total one below header, the subtraction would wrap to 4294967295; the first test stops
    // that case before the second is evaluated.
    ok = ok && total >= (uint32_t)header && total - header <= (uint32_t)left;
    // The family first, then the lists, each only when flagged.
    for (int i = -1; ok && i < 3; i++) {
        int flag = i < 0 ? RJ_TR_HAS_FAMILY : kLists[i].flag;
        if ((present & flag) == 0) continue;
        if (i < 0) {
            ok = kd::rj::take_family(&p, &left, &d->family, err);
            continue;
        }
        const char *t = kd::rj::take_text(&p, &left);
        int e = 0;
        ok = t != nullptr;
        // A text that cannot be turned into a list is reported as lack of memory; the detail in e
        // is not passed on.
        if (ok && !tx__string_to_text_list(t, &(d->*kLists[i].field), &e)) {
            *err = RJ_ERR_NO_MEMORY;
            ok = false;
        }
    }
    // The parts taken must end exactly at total. If the tail has 10 bytes but the flagged parts
    // use 6, the record is refused as skewed.
    if (!ok || (uint32_t)(p - start) != total) {
        rj__free_tr_jobdata(&vd);
        // Short of memory, *err says so already.
        if (*err == 0) *err = RJ_ERR_TR_SKEWED;
        return 0;
    }
    *cursor = p;
    *remaining = *remaining - (int)total;
    *data = d;
    return 1;
}

// Tells whether the new job goes in front of a queued one, by comparing the new job's last volume
// with the queued job's first. The test of the new job comes first, so two jobs without volumes
// are unrelated.
int rj__tr_cmp(void *queued_new, void *queued_old)
{
    auto *a = static_cast<rj_tr_data *>(queued_new);
    auto *b = static_cast<rj_tr_data *>(queued_old);
    // Without volumes a job cannot be placed by them: it waits behind the
    // jobs that have some.
    if (a == nullptr || volumes(a) == 0) return RJ_CMP_UNRELATED;
    if (b == nullptr || volumes(b) == 0) return RJ_CMP_IN_FRONT;
    const char *last = a->r_vid_list->entries[volumes(a) - 1];
    const char *first = a->r_vid_list->entries[0];
    const char *other = b->r_vid_list->entries[0];
    // Volumes A1, A3 against a queued A5 go in front, since A3 sorts before A5. The order is by
    // bytes, not by number: A10 sorts before A9.
    int c = std::strcmp(last, other); // byte order: strcmp compares unsigned
    if (c != 0) return c < 0 ? RJ_CMP_IN_FRONT : RJ_CMP_UNRELATED;
    // Reached when the new job ends on the volume the queued one starts with. A1, A5 goes in front
    // of A5 because it starts earlier. With A5 on both sides the file number decides: 2 goes in
    // front of 7, while 7 against 7 is unrelated.
    return std::strcmp(first, other) < 0 || a->filenumber < b->filenumber ? RJ_CMP_IN_FRONT
                                                                          : RJ_CMP_UNRELATED;
}
