/* The database backup job data (type 4) and the database parent job data
 * (type 6): text lines, wire forms and free. */
#include "core/jobs/job_manager.h"
#include "core/jobs/internal/job_manager_internal.h"

#include <cstdio>
#include <cstring>

#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

// This tag goes with the record from line_record or mm__calloc to mm__free. The family text is a
// separate allocation, freed under kFamilyTag.
constexpr char kTbTag[] = "DVrj/tb job data";
constexpr char kTpTag[] = "DVrj/tp job data";

} // namespace

// The wire functions set here depend on one another: hton expects as its length the count that len
// gives for the same record and version, and ntoh accepts a record only when its stated total
// equals the bytes it consumed. A field added to one of them has to be added to the others.
void rj__tb_init(rj_type_ops *ops)
{
    ops->write = rj__write_tb_jobdata;
    ops->read = rj__read_tb_jobdata;
    ops->free_cxt = rj__free_bu_cxt;
    ops->free = rj__free_tb_jobdata;
    ops->len = rj__tb_len;
    ops->hton = rj__hton_tb;
    ops->ntoh = rj__ntoh_tb;
    ops->cmp = rj__bu_cmp;
}

void rj__tp_init(rj_type_ops *ops)
{
    ops->write = rj__write_tp_jobdata;
    ops->read = rj__read_tp_jobdata;
    // The context free and the compare are the ones the database backup table uses. The record
    // functions differ because rj_tp_data owns no further memory and has a single wire version.
    ops->free_cxt = rj__free_bu_cxt;
    ops->free = rj__free_tp_jobdata;
    ops->len = rj__tp_len;
    ops->hton = rj__hton_tp;
    ops->ntoh = rj__ntoh_tp;
    ops->cmp = rj__bu_cmp;
}

/* ---- Database backup ---- */

int rj__write_tb_jobdata(void *data, FILE *file, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_tb_data *>(data);
    // A null record is no error: nothing is written and 1 is returned.
    if (d == nullptr) return 1;
    const char *in = "    ";
    char text[64];
    kd::rj::write_head(file, d->flags, d->host_uuid);
    kd::rj::write_family(file, d->family);
    // If this step fails, the head and family lines are already in the file, so a result of 0 can
    // leave a partly written record behind.
    if (!kd::rj::write_dsx(file, &d->dsx, err)) return 0;
    fprintf(file, "%sfile_name:          %s\n", in, tx__tokenize(d->file_name));
    fprintf(file, "%sdb_name:            %s\n", in, tx__tokenize(d->db_name));
    fprintf(file, "%sdb_id:              %u\n", in, d->db_id);
    fprintf(file, "%sfile_type:          %s\n", in, cvu__trvct_to_text(d->file_type, text));
    fprintf(file, "%scopy_number:        %u\n", in, d->copy_number);
    fprintf(file, "%smedia_pool:         %u\n", in, d->media_pool);
    fprintf(file, "%sshmidfile:          %s\n", in, tx__tokenize(d->shmidfile));
    fprintf(file, "%sresource_wait_time: %d\n", in, d->resource_wait_time);
    kd::rj::write_progress(file, d->progress_kb, d->progress_files);
    return 1;
}

int rj__read_tb_jobdata(void **data, void **, const char *line, int *err)
{
    *err = 0;
    auto *d = kd::rj::line_record<rj_tb_data>(data, kTbTag, err);
    if (d == nullptr) return 0;
    return kd::rj::read_line(line, err, [&](const char *key, const char *value) {
        // A condition that matches has already stored the value, which is why several branches are
        // empty: they only keep the later tests from running. The last argument is the field's
        // width in bytes.
        if (rj__p(key, value, "db_id:", 'u', &d->db_id, 4) ||
            rj__p(key, value, "copy_number:", 'u', &d->copy_number, 4) ||
            rj__p(key, value, "media_pool:", 'u', &d->media_pool, 4)) {
        } else if (kd::rj::read_head_keys(key, value, &d->flags, &d->host_uuid, &d->family, err)) {
        } else if (std::strcmp(key, "dsx:") == 0) {
            kd::rj::read_dsx(&d->dsx, value, err);
        } else if (std::strcmp(key, "db_name:") == 0) {
            kd::rj::set_fixed_cut(d->db_name, sizeof d->db_name, value);
        } else if (std::strcmp(key, "shmidfile:") == 0) {
            kd::rj::set_fixed_cut(d->shmidfile, sizeof d->shmidfile, value);
        } else if (std::strcmp(key, "file_name:") == 0) {
            kd::rj::set_fixed_cut(d->file_name, sizeof d->file_name, value);
        } else if (kd::rj::read_db_file_keys(key, value, &d->file_type, &d->resource_wait_time)) {
        } else {
            kd::rj::read_progress(key, value, &d->progress_kb, &d->progress_files);
        }
        // "kb:" and unknown keys leave the record as it is.
    });
}

void rj__free_tb_jobdata(void **data)
{
    // Null at either level is accepted, and *data is cleared at the end, so a second call does
    // nothing. rj__ntoh_tb relies on this function to drop a record that is only partly filled.
    if (data == nullptr || *data == nullptr) return;
    auto *d = static_cast<rj_tb_data *>(*data);
    // The family and the dsx are reached through d, so they must go before the record itself.
    if (d->family != nullptr) mm__free(kd::rj::kFamilyTag, d->family);
    cvu__free_str(&d->dsx);
    mm__free(kTbTag, d);
    *data = nullptr;
}

int rj__tb_len(void *data, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_tb_data *>(data);
    // Null data gives 0 with *err still 0, whatever the version. A refused version gives 0 too, so
    // the result alone does not tell the two apart.
    if (d == nullptr) return 0;
    int v = kd::rj::either_version(version, RJ_ERR_TYPE_LENGTH, err);
    if (v == 0) return 0;
    int n = v == 2 ? RJ_TB_HEADER_V2 : RJ_TB_HEADER_V1;
    // The family counts with its terminator, the dsx without one because its length travels in the
    // header. A family of 5 characters and a dsx of 10 bytes make the result header + 16.
    if (d->family != nullptr) n += (int)std::strlen(d->family) + 1;
    return n + d->dsx.length;
}

// Writes a fixed header, then a tail of family and dsx. There is no null case here: data must
// point to a record, and the buffer at *cursor must have room for the count rj__tb_len gives for
// this version.
int rj__hton_tb(int length, void *data, unsigned char **cursor, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_tb_data *>(data);
    int v = kd::rj::either_version(version, RJ_ERR_BAD_VERSION, err);
    if (v == 0) return 0;
    unsigned char *p = *cursor;
    int header = v == 2 ? RJ_TB_HEADER_V2 : RJ_TB_HEADER_V1;
    kd::rj::wire_start(p, header, v, (uint32_t)length);
    kd::rj::put32(p + 8, d->flags);
    kd::rj::put32(p + 16, (uint32_t)d->dsx.length);
    std::memcpy(p + 20, d->db_name, sizeof d->db_name);
    // Ends the name inside its field even when the array in the record is full. Bytes 548 and 1572
    // below do the same for file_name and shmidfile.
    p[28] = 0;
    kd::rj::put32(p + 32, d->db_id);
    std::memcpy(p + 36, d->file_name, sizeof d->file_name);
    std::memcpy(p + 549, d->shmidfile, sizeof d->shmidfile);
    p[36 + 512] = 0;
    p[549 + 1023] = 0;
    kd::rj::put32(p + 1576, (uint32_t)d->file_type);
    kd::rj::put32(p + 1580, d->copy_number);
    kd::rj::put32(p + 1584, d->media_pool);
    // An absent family takes no bytes in the tail, so the reader needs this byte to know whether
    // the tail starts with a family or with the dsx.
    p[1588] = d->family != nullptr ? 1 : 0;
    uu_uuid net;
    // The conversion goes through a local because offset 1589 is odd: the bytes are copied there
    // rather than stored through a uu_uuid pointer.
    uu__to_network(&d->host_uuid, &net);
    std::memcpy(p + 1589, &net, 16);
    kd::rj::put32(p + 1608, (uint32_t)d->resource_wait_time);
    kd::rj::put_progress(p + 1612, v, d->progress_kb, d->progress_files);
    unsigned char *q = p + header;
    // The order family, then dsx is part of the format; rj__ntoh_tb takes them back in the same
    // order.
    kd::rj::put_family(&q, d->family);
    kd::rj::put_dsx(&q, d->dsx);
    return kd::rj::wire_end(p, q, length, cursor, err);
}

// Builds a new record from the wire form. *cursor, *remaining and *data change only on success, so
// after a failure the caller still stands at the start of the record.
int rj__ntoh_tb(const unsigned char **cursor, int *remaining, void **data, int *err)
{
    *err = 0;
    const unsigned char *start = *cursor;
    int left = *remaining;
    int header = 0;
    int v = kd::rj::wire_head(start, left, RJ_TB_HEADER_V1, RJ_TB_HEADER_V2, RJ_ERR_TB_SKEWED,
                              &header, err);
    if (v == 0) return 0;
    left -= header;
    auto *d = static_cast<rj_tb_data *>(mm__calloc(kTbTag, 1, sizeof(rj_tb_data)));
    if (d == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    void *vd = d;
    uint32_t total = kd::rj::get32(start + 4);
    d->flags = kd::rj::get32(start + 8);
    uint32_t dsx_len = kd::rj::get32(start + 16);
    // A refused text field is noted in ok instead of returned at once, because the record is
    // already allocated and has to pass through the freeing exit below.
    bool ok = kd::rj::get_fixed(d->db_name, start + 20, sizeof d->db_name) &&
              kd::rj::get_fixed(d->file_name, start + 36, sizeof d->file_name) &&
              kd::rj::get_fixed(d->shmidfile, start + 549, sizeof d->shmidfile);
    d->db_id = kd::rj::get32(start + 32);
    d->file_type = (int32_t)kd::rj::get32(start + 1576);
    d->copy_number = kd::rj::get32(start + 1580);
    d->media_pool = kd::rj::get32(start + 1584);
    bool family = start[1588] != 0;
    uu_uuid net;
    std::memcpy(&net, start + 1589, 16);
    uu__from_network(&d->host_uuid, &net);
    d->resource_wait_time = (int32_t)kd::rj::get32(start + 1608);
    kd::rj::get_progress(start + 1612, v, &d->progress_kb, &d->progress_files);
    const unsigned char *p = start + header;
    // The first test keeps the unsigned subtraction from wrapping; the second refuses a total that
    // claims more bytes than the input has left.
    ok = ok && total >= (uint32_t)header && total - header <= (uint32_t)left;
    ok = ok && (!family || kd::rj::take_family(&p, &left, &d->family, err));
    ok = ok && (dsx_len == 0 || kd::rj::take_dsx(&p, &left, dsx_len, &d->dsx, err));
    // left covers the whole remaining input, not just this record, so a tail part could run past
    // total. Requiring an exact match catches that as well as unclaimed bytes: with total = header
    // + 14, family and dsx must take exactly 14.
    if (!ok || (uint32_t)(p - start) != total) {
        rj__free_tb_jobdata(&vd);
        // Short of memory, *err says so already.
        if (*err == 0) *err = RJ_ERR_TB_SKEWED;
        return 0;
    }
    *cursor = p;
    *remaining = *remaining - (int)total;
    *data = d;
    return 1;
}

/* ---- Database parent ---- */

int rj__write_tp_jobdata(void *data, FILE *file, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_tp_data *>(data);
    if (d == nullptr) return 1;
    fprintf(file, "    flags:              %X\n", d->flags);
    fprintf(file, "    db_name:            %s\n", tx__tokenize(d->db_name));
    fprintf(file, "    db_id:              %u\n", d->db_id);
    return 1;
}

int rj__read_tp_jobdata(void **data, void **, const char *line, int *err)
{
    *err = 0;
    auto *d = kd::rj::line_record<rj_tp_data>(data, kTpTag, err);
    if (d == nullptr) return 0;
    return kd::rj::read_line(line, err, [&](const char *key, const char *value) {
        // Flags are read as hexadecimal because the writer prints them with %X, while db_id is
        // decimal on both sides.
        if (rj__p(key, value, "flags:", 'x', &d->flags, 4) ||
            rj__p(key, value, "db_id:", 'u', &d->db_id, 4))
            return;
        if (std::strcmp(key, "db_name:") == 0)
            kd::rj::set_fixed_cut(d->db_name, sizeof d->db_name, value);
    });
}

void rj__free_tp_jobdata(void **data)
{
    if (data == nullptr || *data == nullptr) return;
    mm__free(kTpTag, *data);
    *data = nullptr;
}

int rj__tp_len(void *data, int version, int *err)
{
    *err = 0;
    if (data == nullptr) return 0;
    // The wire form has one version and a fixed size, so the record's contents play no part in the
    // length.
    if (!kd::rj::version_one(version, RJ_ERR_TYPE_LENGTH, err)) return 0;
    return RJ_TP_LENGTH;
}

// The length argument is ignored, since the header states RJ_TP_LENGTH itself.
int rj__hton_tp(int, void *data, unsigned char **cursor, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_tp_data *>(data);
    if (!kd::rj::version_one(version, RJ_ERR_BAD_VERSION, err)) return 0;
    unsigned char *p = *cursor;
    kd::rj::wire_start(p, RJ_TP_LENGTH, 1, RJ_TP_LENGTH);
    kd::rj::put32(p + 8, d->flags);
    std::memcpy(p + 12, d->db_name, sizeof d->db_name);
    // rj__ntoh_tp refuses a name with no zero among its nine bytes, so the last one is forced to
    // zero.
    p[12 + 8] = 0;
    kd::rj::put32(p + 24, d->db_id);
    *cursor = p + RJ_TP_LENGTH;
    return 1;
}

int rj__ntoh_tp(const unsigned char **cursor, int *remaining, void **data, int *err)
{
    *err = 0;
    const unsigned char *p = *cursor;
    // One byte is enough to read the version, and it is judged before the full length. A short
    // input with an unknown version is therefore reported as RJ_ERR_BAD_VERSION, not as skewed.
    if (*remaining < 1) {
        *err = RJ_ERR_TP_SKEWED;
        return 0;
    }
    if (p[0] != 1) {
        *err = RJ_ERR_BAD_VERSION;
        return 0;
    }
    // The size test comes first so that the later reads stay inside the input. These checks come
    // before the allocation, which leaves no record to free when they fail.
    if (*remaining < RJ_TP_LENGTH || kd::rj::get32(p + 4) != RJ_TP_LENGTH ||
        std::memchr(p + 12, 0, 9) == nullptr) {
        *err = RJ_ERR_TP_SKEWED;
        return 0;
    }
    auto *d = static_cast<rj_tp_data *>(mm__calloc(kTpTag, 1, sizeof(rj_tp_data)));
    if (d == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    d->flags = kd::rj::get32(p + 8);
    std::memcpy(d->db_name, p + 12, sizeof d->db_name);
    d->db_id = kd::rj::get32(p + 24);
    *cursor = p + RJ_TP_LENGTH;
    *remaining -= RJ_TP_LENGTH;
    *data = d;
    return 1;
}
