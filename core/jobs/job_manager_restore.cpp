/* The restore job data (type 3): text lines, wire form and free. */
#include "core/jobs/job_manager.h"
#include "core/jobs/internal/job_manager_internal.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/memory/memory.h"
#include "platform/text/text.h"

namespace
{

// Converts restore job data between its record, the lines of a job file and a versioned wire form.
// rj__re_init enters the methods in the type's table, through which the job code reaches them. The
// wire form is a fixed header followed by texts, and the slot table drives its length, encoding
// and decoding as well as the freeing of those fields. The length method and the encoder must
// agree byte for byte. The passphrase is in neither the lines nor the wire form written here.
constexpr char kReTag[] = "DVrj/re job data";
constexpr char kStrTag[] = "DVrj/re string";
constexpr char kParserTag[] = "DVrj/parser string";

// The variable strings in wire order with their presence flags.
struct Slot {
    // The bit set in the header's presence word when this text follows.
    int flag;
    // Tells whether the field is a text list or a plain string, and so which of the two accessors
    // below may be used on it.
    bool list;
    size_t offset;
};
// Encoder and decoder both walk this order, so moving an entry changes the wire form. The job file
// lines have their own tables and need a separate change.
constexpr Slot kSlots[] = {
    {RJ_RE_HAS_ORIGHOST, false, offsetof(rj_re_data, orighost)},
    {RJ_RE_HAS_DESTHOST, false, offsetof(rj_re_data, desthost)},
    {RJ_RE_HAS_DEVICE, false, offsetof(rj_re_data, device)},
    {RJ_RE_HAS_VID, false, offsetof(rj_re_data, vid)},
    {RJ_RE_HAS_TAG, false, offsetof(rj_re_data, tag)},
    {RJ_RE_HAS_KDTAR_OPT, true, offsetof(rj_re_data, kdtar_opt)},
    {RJ_RE_HAS_R_VID_LIST, true, offsetof(rj_re_data, r_vid_list)},
    {RJ_RE_HAS_R_TAG_LIST, true, offsetof(rj_re_data, r_tag_list)},
    {RJ_RE_HAS_ODPI, true, offsetof(rj_re_data, odpi)},
};

// Valid only for a slot whose list flag is false; the cast would otherwise treat a list pointer as
// a string.
char **str_at(rj_re_data *d, const Slot &s)
{
    return reinterpret_cast<char **>(reinterpret_cast<char *>(d) + s.offset);
}
// The counterpart for slots whose list flag is true.
tx_text_list **list_at(rj_re_data *d, const Slot &s)
{
    return reinterpret_cast<tx_text_list **>(reinterpret_cast<char *>(d) + s.offset);
}

} // namespace

// The cmp entry is what the queue code calls to order jobs and to decide which supersedes which.
void rj__re_init(rj_type_ops *ops)
{
    ops->write = rj__write_re_jobdata;
    ops->read = rj__read_re_jobdata;
    ops->free_cxt = rj__free_re_cxt;
    ops->free = rj__free_re_jobdata;
    ops->len = rj__re_len;
    ops->hton = rj__hton_re;
    ops->ntoh = rj__ntoh_re;
    ops->cmp = rj__re_cmp;
}

// Writes one line per field and leaves out zero numbers and null texts, while inum is always
// written. Null data writes nothing and succeeds. A list that cannot be flattened ends the writing
// with an error, after earlier lines have gone out.
int rj__write_re_jobdata(void *data, FILE *file, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_re_data *>(data);
    if (d == nullptr) return 1;
    const char *in = "    ";
    const struct {
        const char *key;
        uint8_t v;
    } bytes[] = {{"raw:                ", d->raw},
                 {"use_file:           ", d->use_file},
                 {"has_subord:         ", d->has_subord},
                 {"is_contin:          ", d->is_contin},
                 {"sel:                ", d->sel},
                 {"expl_device:        ", d->expl_device},
                 {"multivol_level:     ", d->multivol_level},
                 {"rflags:             ", d->rflags}};
    // These bytes are written in hexadecimal and read back with 'x'; the 32-bit numbers further
    // down are decimal and read with 'u'.
    for (const auto &b : bytes)
        if (b.v != 0) fprintf(file, "%s%s%X\n", in, b.key, b.v);
    fprintf(file, "%sinum:               %u %u %u\n", in, d->inum[0], d->inum[1], d->inum[2]);
    // Tokenizing lets a value come back as one token when the line is read.
    auto str = [&](const char *key, const char *v) {
        if (v != nullptr) fprintf(file, "%s%s%s\n", in, key, tx__tokenize(v));
    };
    auto list = [&](const char *key, const tx_text_list *l) {
        char *s = kd::rj::flatten(l, err);
        if (s != nullptr) fprintf(file, "%s%s%s\n", in, key, s);
        mm__free(kParserTag, s);
        // A null text without an error just means that there is no line to write; *err was cleared
        // at the start, so it alone decides.
        return *err == 0;
    };
    auto num = [&](const char *key, uint32_t v) {
        if (v != 0) fprintf(file, "%s%s%u\n", in, key, v);
    };
    str("orighost:           ", d->orighost);
    str("desthost:           ", d->desthost);
    str("device:             ", d->device);
    if (!list("kdtar_opt:          ", d->kdtar_opt)) return 0;
    num("filenumber:         ", d->filenumber);
    num("filesection:        ", d->filesection);
    num("backup_id:          ", d->backup_id);
    str("vid:                ", d->vid);
    str("tag:                ", d->tag);
    if (!list("r_vid_list:         ", d->r_vid_list)) return 0;
    if (!list("r_tag_list:         ", d->r_tag_list)) return 0;
    num("alevel:             ", d->alevel);
    num("archive_create:     ", d->archive_create);
    // One line goes out per entry, and a null entry is written as an empty token, because dropping
    // it would shift the entries after it.
    if (d->odpi != nullptr)
        for (int i = 0; i < d->odpi->count; i++)
            fprintf(file, "%sodpi:               %s\n", in,
                    tx__tokenize(d->odpi->entries[i] != nullptr ? d->odpi->entries[i] : ""));
    kd::rj::write_progress(file, d->progress_kb, d->progress_files);
    num("volset_create:      ", d->volset_create);
    return 1;
}

// Takes one line per call and adds it to the record in *data, so a job's lines build up over many
// calls. That is why odp_lines is kept in the record: the third, sixth and ninth old line each add
// an empty entry after their own.
int rj__read_re_jobdata(void **data, void **, const char *line, int *err)
{
    *err = 0;
    auto *d = kd::rj::line_record<rj_re_data>(data, kReTag, err);
    if (d == nullptr) return 0;
    auto parse = [&](const char *key, char *value, const char *rest, tx_token_state &ts) {
        const struct {
            const char *key;
            uint8_t *field;
        } bytes[] = {{"raw:", &d->raw},
                     {"use_file:", &d->use_file},
                     {"has_subord:", &d->has_subord},
                     {"is_contin:", &d->is_contin},
                     {"sel:", &d->sel},
                     {"expl_device:", &d->expl_device},
                     {"multivol_level:", &d->multivol_level},
                     {"rflags:", &d->rflags}};
        const struct {
            const char *key;
            uint32_t *field;
        } nums[] = {{"filenumber:", &d->filenumber},         {"filesection:", &d->filesection},
                    {"backup_id:", &d->backup_id},           {"alevel:", &d->alevel},
                    {"archive_create:", &d->archive_create}, {"volset_create:", &d->volset_create}};
        const struct {
            const char *key;
            char **field;
        } strs[] = {{"orighost:", &d->orighost},
                    {"desthost:", &d->desthost},
                    {"device:", &d->device},
                    {"vid:", &d->vid},
                    {"tag:", &d->tag}};
        const struct {
            const char *key;
            tx_text_list **field;
        } lists[] = {{"kdtar_opt:", &d->kdtar_opt},
                     {"r_vid_list:", &d->r_vid_list},
                     {"r_tag_list:", &d->r_tag_list}};
        // Set by the first table that knows the key, which stops the later ones from trying it.
        bool done = false;
        for (const auto &b : bytes)
            if (!done && rj__p(key, value, b.key, 'x', b.field, 1)) done = true;
        for (const auto &u : nums)
            if (!done && rj__p(key, value, u.key, 'u', u.field, 4)) done = true;
        for (const auto &s : strs)
            if (!done && std::strcmp(key, s.key) == 0) {
                kd::rj::read_text(kStrTag, s.field, value, err);
                done = true;
            }
        for (const auto &l : lists)
            if (!done && std::strcmp(key, l.key) == 0) {
                // A list is parsed from the rest of the line, not from the first token alone. An
                // empty value leaves the field as it was.
                if (value[0] != '\0' && !rj__p(key, rest, l.key, 't', l.field, 0))
                    *err = RJ_ERR_NO_MEMORY;
                done = true;
            }
        int e = 0;
        if (done) {
        } else if (std::strcmp(key, "inum:") == 0) {
            // All three numbers or none: a cut line must not leave a mix.
            uint32_t v[3];
            // The buffer behind value is refilled with the next token on each round. A line with 7
            // 8 9 sets all three numbers, while 7 8 stops at two and leaves inum untouched.
            int got = 0;
            for (const char *t = value; got < 3 && t[0] != '\0';) {
                char *end = nullptr;
                unsigned long x = std::strtoul(t, &end, 10);
                if (end == t) break;
                v[got++] = (uint32_t)x;
                if (got < 3 && !tx__next_token(&ts, value)) break;
                t = value;
            }
            if (got == 3) std::memcpy(d->inum, v, sizeof v);
        } else if (std::strcmp(key, "odpi:") == 0) {
            // Repeated lines append, so the order in the file becomes the order in the list.
            if (!tx__add_to_text_list(&d->odpi, value, 0, &e)) *err = RJ_ERR_NO_MEMORY;
        } else if (std::strcmp(key, "odp:") == 0) {
            // Old files hold groups of three entries; each gains the empty
            // fourth that the current form carries.
            if (!tx__add_to_text_list(&d->odpi, value, 0, &e))
                *err = RJ_ERR_NO_MEMORY;
            else if (++d->odp_lines % 3 == 0 && !tx__add_to_text_list(&d->odpi, "", 0, &e))
                *err = RJ_ERR_NO_MEMORY;
        } else {
            // A key that none of the cases above knows is offered to the progress reader.
            kd::rj::read_progress(key, value, &d->progress_kb, &d->progress_files);
        }
    };
    return kd::rj::read_line(line, err, parse);
}

// Also takes a half-filled record, which the decoder hands over when it fails midway: null strings
// are skipped. The caller's pointer is cleared at the end.
void rj__free_re_jobdata(void **data)
{
    if (data == nullptr || *data == nullptr) return;
    auto *d = static_cast<rj_re_data *>(*data);
    for (const Slot &s : kSlots) {
        if (s.list)
            tx__free_text_list(list_at(d, s));
        else if (*str_at(d, s) != nullptr)
            mm__free(kStrTag, *str_at(d, s));
    }
    if (d->passphrase != nullptr) {
        // The passphrase must not linger in freed memory.
        volatile char *p = d->passphrase;
        // The length is taken once before the loop, as the first zero written would end the
        // string. The volatile pointer keeps the compiler from dropping writes to memory about to
        // be freed.
        for (size_t i = 0, n = std::strlen(d->passphrase); i < n; i++)
            p[i] = 0;
        mm__free(kStrTag, d->passphrase);
    }
    mm__free(kReTag, d);
    *data = nullptr;
}

// Counts what rj__hton_re writes for the same version. Zero means either null data or a failure,
// so the caller must look at *err to tell them apart.
int rj__re_len(void *data, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_re_data *>(data);
    if (d == nullptr) return 0;
    int v = kd::rj::either_version(version, RJ_ERR_TYPE_LENGTH, err);
    if (v == 0) return 0;
    int n = v == 2 ? RJ_RE_HEADER_V2 : RJ_RE_HEADER_V1;
    for (const Slot &s : kSlots) {
        if (!s.list) {
            // The closing zero is sent too: a vid of "A1" adds 3 bytes, an empty string 1 and a
            // null one nothing.
            if (*str_at(d, s) != nullptr) n += (int)std::strlen(*str_at(d, s)) + 1;
            continue;
        }
        // Lists are flattened here just to be measured; the encoder flattens them again.
        char *f = kd::rj::flatten(*list_at(d, s), err);
        if (*err != 0) return 0;
        if (f != nullptr) n += (int)std::strlen(f) + 1;
        mm__free(kParserTag, f);
    }
    return n;
}

// Data must not be null, and the buffer must hold the length that rj__re_len gave for this
// version, since the texts are copied without a check against the end.
int rj__hton_re(int length, void *data, unsigned char **cursor, int version, int *err)
{
    *err = 0;
    auto *d = static_cast<rj_re_data *>(data);
    int v = kd::rj::either_version(version, RJ_ERR_BAD_VERSION, err);
    if (v == 0) return 0;
    unsigned char *p = *cursor;
    int header = v == 2 ? RJ_RE_HEADER_V2 : RJ_RE_HEADER_V1;
    kd::rj::wire_start(p, header, v, (uint32_t)length);
    // rflags sits apart from the other bytes, between the length at 4 and the presence word at 12.
    p[8] = d->rflags;
    const uint8_t bytes[] = {d->raw, d->use_file,    d->has_subord,    d->is_contin,
                             d->sel, d->expl_device, d->multivol_level};
    // The seven bytes fill offsets 16 to 22 in exactly the order that the decoder's pointer table
    // expects.
    std::memcpy(p + 16, bytes, sizeof bytes);
    for (int i = 0; i < 3; i++)
        kd::rj::put32(p + 24 + 4 * i, d->inum[i]);
    kd::rj::put32(p + 36, d->filenumber);
    kd::rj::put32(p + 40, d->filesection);
    kd::rj::put32(p + 44, d->backup_id);
    kd::rj::put32(p + 48, d->alevel);
    kd::rj::put32(p + 52, d->archive_create);
    // The progress counters take a different amount of room in the two versions, so volset_create
    // follows at an offset worked out from what was written.
    int at = 56 + kd::rj::put_progress(p + 56, v, d->progress_kb, d->progress_files);
    kd::rj::put32(p + at, d->volset_create);
    uint32_t present = 0;
    unsigned char *q = p + header;
    for (const Slot &s : kSlots) {
        char *text = s.list ? kd::rj::flatten(*list_at(d, s), err) : *str_at(d, s);
        if (*err != 0) return 0;
        if (text == nullptr) continue;
        // An empty string still sets its bit and sends one zero byte, which keeps it distinct from
        // a null one.
        present |= s.flag;
        size_t n = std::strlen(text) + 1;
        std::memcpy(q, text, n);
        q += n;
        // Only the flattened copy belongs to this loop; a plain string is still the record's own.
        if (s.list) mm__free(kParserTag, text);
    }
    // The presence word can be stored only now, when the walk has shown which texts exist.
    kd::rj::put32(p + 12, present);
    return kd::rj::wire_end(p, q, length, cursor, err);
}

// Decodes into a fresh record and moves *cursor, *remaining and *data only once everything has
// been accepted, so a failed call leaves the caller's position unchanged.
int rj__ntoh_re(const unsigned char **cursor, int *remaining, void **data, int *err)
{
    *err = 0;
    const unsigned char *start = *cursor;
    int left = *remaining;
    int header = 0;
    // Settles the version and with it the header size, before any field beyond the start is read.
    int v = kd::rj::wire_head(start, left, RJ_RE_HEADER_V1, RJ_RE_HEADER_V2, RJ_ERR_RE_SKEWED, &header, err);
    if (v == 0) return 0;
    left -= header;
    auto *d = static_cast<rj_re_data *>(mm__calloc(kReTag, 1, sizeof(rj_re_data)));
    if (d == nullptr) {
        *err = RJ_ERR_NO_MEMORY;
        return 0;
    }
    // The free method takes a void pointer by address, so the error paths need this copy.
    void *vd = d;
    uint32_t total = kd::rj::get32(start + 4);
    d->rflags = start[8];
    uint32_t present = kd::rj::get32(start + 12);
    uint8_t *bytes[] = {&d->raw, &d->use_file,    &d->has_subord,    &d->is_contin,
                        &d->sel, &d->expl_device, &d->multivol_level};
    for (int i = 0; i < 7; i++)
        *bytes[i] = start[16 + i];
    for (int i = 0; i < 3; i++)
        d->inum[i] = kd::rj::get32(start + 24 + 4 * i);
    d->filenumber = kd::rj::get32(start + 36);
    d->filesection = kd::rj::get32(start + 40);
    d->backup_id = kd::rj::get32(start + 44);
    d->alevel = kd::rj::get32(start + 48);
    d->archive_create = kd::rj::get32(start + 52);
    // Must mirror the encoder: the version decides how far the counters reach and where
    // volset_create lies.
    int at = 56 + kd::rj::get_progress(start + 56, v, &d->progress_kb, &d->progress_files);
    d->volset_create = kd::rj::get32(start + at);
    const unsigned char *p = start + header;
    // The first test guards the subtraction: with a header of 100 and a total of 90, the unsigned
    // difference would wrap to a huge number.
    bool ok = total >= (uint32_t)header && total - header <= (uint32_t)left;
    for (const Slot &s : kSlots) {
        if (!ok || (present & s.flag) == 0) continue;
        // Advances p and lowers left, which still counts bytes after this record; the comparison
        // with total below rejects a text that ran into them.
        const char *t = kd::rj::take_text(&p, &left);
        if (t == nullptr) {
            ok = false;
            break;
        }
        int e = 0;
        // A list arrives as one flattened string and is split again here; a plain string is copied
        // under the tag that the free method uses.
        bool stored = s.list ? tx__string_to_text_list(t, list_at(d, s), &e) != 0
                             : (*str_at(d, s) = kd::rj::copy_text(kStrTag, t, (int)std::strlen(t))) !=
                                   nullptr;
        if (!stored) {
            rj__free_re_jobdata(&vd);
            *err = RJ_ERR_NO_MEMORY;
            return 0;
        }
    }
    // The texts must end exactly at the announced total, so both surplus bytes and an overrun are
    // refused.
    if (!ok || (uint32_t)(p - start) != total) {
        rj__free_re_jobdata(&vd);
        *err = RJ_ERR_RE_SKEWED;
        return 0;
    }
    *cursor = p;
    *remaining = *remaining - (int)total;
    *data = d;
    return 1;
}
