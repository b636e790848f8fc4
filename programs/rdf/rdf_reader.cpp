// Reading the restore description file: a header, then records of
// length-prefixed fields, every integer 32-bit big-endian.
#include "programs/rdf/rdf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/memory/memory.h"

#include "programs/rdf/rdf_internal.h"

namespace
{

const er_table_row kRdfErrors[] = {RDF_ERRORS(ER_TABLE_ROW){0, nullptr}};

// kNone is kept apart from kShort because only the length at the start of a record may be missing
// altogether: that is the normal end of the file, while a partly read item is damage.
enum class Got { kAll, kNone, kShort, kError };

// Reads exactly n bytes or says why not. With n 0 the stream is not touched and the result is
// kAll, so an empty field that ends the file still succeeds. The error flag is looked at before
// the count: a read that fails halfway is kError, not kShort.
Got read_exact(FILE *fp, void *buf, size_t n)
{
    size_t got = n ? std::fread(buf, 1, n, fp) : 0;
    if (got == n) return Got::kAll;
    if (std::ferror(fp)) return Got::kError;
    return got == 0 ? Got::kNone : Got::kShort;
}

uint32_t be32(const unsigned char *b)
{
    // The bytes 00 00 01 02 give 258. The first three are widened before the shift, since a byte
    // of 0x80 or more shifted by 24 would overflow a signed int.
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

int fail(int *err, int code)
{
    *err = code;
    return 0;
}

int io_error()
{
    // EIO stands in when errno is 0, so that the code is never the bare base.
    return ER_SYSTEM_BASE + (errno ? errno : EIO);
}

// One field into buf (capacity cap). at_start: the first field of a record,
// where a missing length is the normal end. *len gets the field's length.
int rdf__read_field(FILE *fp, unsigned char *buf, size_t cap, bool at_start, uint32_t *len,
                    int *err)
{
    unsigned char lb[4];
    switch (read_exact(fp, lb, sizeof lb)) {
    case Got::kAll:
        break;
    case Got::kNone:
        return fail(err, at_start ? RDF_ERR_EOF : RDF_ERR_PREMATURE_EOF);
    case Got::kShort:
        return fail(err, RDF_ERR_PREMATURE_EOF);
    case Got::kError:
        return fail(err, io_error());
    }
    *len = be32(lb);
    // Tested before any of the field's bytes are read, so buf is never overrun. The stream then
    // stands just behind the length, and the next read would take field bytes for a length: a
    // caller stops at this error.
    if (*len > cap) return fail(err, RDF_ERR_TOO_LARGE);
    switch (read_exact(fp, buf, *len)) {
    case Got::kAll:
        return 1;
    case Got::kNone:
    case Got::kShort:
        return fail(err, RDF_ERR_PREMATURE_EOF);
    case Got::kError:
        break;
    }
    return fail(err, io_error());
}

int read_text(FILE *fp, char *out, bool at_start, int *err)
{
    uint32_t len = 0;
    // The capacity is one less than the array: a text of 1023 bytes fills out[0] to out[1022] and
    // its terminator goes to out[1023].
    if (!rdf__read_field(fp, reinterpret_cast<unsigned char *>(out), RDF_NAME_MAX, at_start, &len,
                         err))
        return 0;
    out[len] = '\0';
    return 1;
}

} // namespace

extern "C" int rdf__init(void)
{
    er__init();
    mm__init();
    er__register("DV.rdf", "KD recovery description file mgr", kRdfErrors);
    return 1;
}

extern "C" void rdf__term(void)
{
    mm__term();
    er__term();
}

extern "C" int rdf__open(const char *path, rdf_file **out, int *version, int *fields, int *err)
{
    *err = 0;
    *out = nullptr;
    FILE *fp = std::fopen(path, "rbe");
    if (!fp) return fail(err, io_error());
    unsigned char hb[8];
    Got g = read_exact(fp, hb, sizeof hb);
    if (g != Got::kAll) {
        // The code is taken before fclose, which may change errno.
        int code = g == Got::kError ? io_error() : RDF_ERR_PREMATURE_EOF;
        std::fclose(fp);
        return fail(err, code);
    }
    auto *f = static_cast<rdf_file *>(mm__malloc("DVrdf/open/file", sizeof(rdf_file)));
    if (!f) {
        std::fclose(fp);
        return fail(err, ER_SYSTEM_BASE + ENOMEM);
    }
    *version = static_cast<int>(be32(hb));
    f->fp = fp;
    f->fields = static_cast<int>(be32(hb + 4));
    *fields = f->fields;
    *out = f;
    return 1;
}

extern "C" int rdf__read_record(rdf_file *f, rdf_record *rec, int *err)
{
    *err = 0;
    *rec = rdf_record{};
    uint32_t len = 0;
    if (!read_text(f->fp, rec->name, true, err)) return 0;
    if (!read_text(f->fp, rec->restore_as, false, err)) return 0;
    if (!rdf__read_field(f->fp, rec->position, RDF_POSITION_MAX, false, &len, err)) return 0;
    rec->position_len = static_cast<int>(len);
    unsigned char extra[RDF_EXTRA_MAX];
    // The first three fields are read whatever the header's count says. A fourth of exactly 8
    // bytes is the inode, high word first; with another length, inode stays 0. Later fields are
    // read only to bring the stream to the next record.
    for (int i = 4; i <= f->fields; ++i) {
        if (!rdf__read_field(f->fp, extra, RDF_EXTRA_MAX, false, &len, err)) return 0;
        if (i == 4 && len == RDF_INODE_LEN)
            rec->inode = (uint64_t{be32(extra)} << 32) | be32(extra + 4);
    }
    return 1;
}

extern "C" int rdf__close(rdf_file *f, int *err)
{
    *err = 0;
    if (!f) return 1;
    // fclose gives up the stream even when it fails, so f is freed on both paths and must not be
    // closed again.
    int rc = std::fclose(f->fp);
    int code = rc != 0 ? io_error() : 0;
    mm__free("DVrdf/open/file", f);
    if (code) return fail(err, code);
    return 1;
}
