// Writing the restore description file: the header, then each field as its
// length and its bytes, every integer 32-bit big-endian.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/config/configuration.h"
#include "platform/memory/memory.h"
#include "programs/rdf/rdf.h"
#include "programs/rdf/rdf_internal.h"

namespace
{

// The inverse of the reader's be32: 258 becomes 00 00 01 02.
void put_be32(unsigned char *b, uint32_t v)
{
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}

int fail(int *err, int code)
{
    *err = code;
    return 0;
}

int io_error()
{
    return ER_SYSTEM_BASE + (errno ? errno : EIO);
}

} // namespace

extern "C" int rdf__create(const char *job_id, int fields, rdf_file **out, int *err)
{
    *err = 0;
    *out = nullptr;
    char path[CVCF_PATH_MAX];
    if (!cvcf__build_name(CVCF_NK_RDF, job_id, path, sizeof path, CVCF_CREATE, err)) return 0;
    // The file tells kdtar what to restore where: nobody else may read it,
    // and a link planted under its name is not followed.
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(err, io_error());
    // The mode given to open counts only for a file it creates, and the umask may narrow it. A
    // file that was already there keeps its old mode until this call.
    if (fchmod(fd, 0600) != 0) {
        int code = io_error();
        close(fd);
        return fail(err, code);
    }
    // From here on the stream owns fd: the failure path below uses fclose alone, where the ones
    // above close the descriptor.
    FILE *fp = fdopen(fd, "wb");
    if (fp == nullptr) {
        int code = io_error();
        close(fd);
        unlink(path);
        return fail(err, code);
    }
    unsigned char header[8];
    put_be32(header, RDF_VERSION);
    put_be32(header + 4, static_cast<uint32_t>(fields));
    auto *f = static_cast<rdf_file *>(mm__malloc("DVrdf/open/file", sizeof(rdf_file)));
    // The flush brings a full disk or other write error out here, while the path is still known
    // and the file can be removed, and not at some later field.
    if (f == nullptr || std::fwrite(header, 1, sizeof header, fp) != sizeof header ||
        std::fflush(fp) != 0) {
        int code = f == nullptr ? ER_SYSTEM_BASE + ENOMEM : io_error();
        if (f != nullptr) mm__free("DVrdf/open/file", f);
        std::fclose(fp);
        unlink(path);
        return fail(err, code);
    }
    f->fp = fp;
    f->fields = fields;
    *out = f;
    return 1;
}

// Success means that the stream took the bytes; a write error may show only at a later field or in
// rdf__close, whose result therefore matters. Fields are not counted against the header: the
// caller writes as many per record as it told rdf__create.
extern "C" int rdf__write_field(rdf_file *f, const void *data, uint32_t length, int *err)
{
    *err = 0;
    unsigned char lb[4];
    put_be32(lb, length);
    if (std::fwrite(lb, 1, sizeof lb, f->fp) != sizeof lb) return fail(err, io_error());
    // An empty field is its length word alone, so data is not looked at when length is 0.
    if (length > 0 && std::fwrite(data, 1, length, f->fp) != length) return fail(err, io_error());
    return 1;
}
