// The restore description file of a restore job: one record for each group
// of four odpi entries (original path, new path, position, inode), which
// kdtar reads to learn what to bring back under which names.
#include <cerrno>
#include <cstring>
#include <string>

#include "core/jobs/job_manager.h"
#include "platform/errors/errors.h"
#include "platform/text/hex.h"
#include "platform/text/numbers64.h"
#include "programs/kdserviced/internal/svcd_jobs.h"
#include "programs/rdf/rdf.h"

namespace kd::svc
{

namespace
{

constexpr int kRdfFields = 4;
// kdtar reads positions of up to RDF_POSITION_MAX bytes: a longer one
// would make the whole file unreadable, so it is not written.
constexpr int kPositionMax = RDF_POSITION_MAX;

const char *entry(const tx_text_list *l, int i)
{
    return l->entries[i] != nullptr ? l->entries[i] : "";
}

// The position's hex digits, two a byte; an odd last digit is no byte.
// False (an empty field, with a warning) when the text is not hex or does
// not fit.
bool position_bytes(const char *text, unsigned char *out, int *length)
{
    std::string digits(text);
    if (digits.size() > 2 * static_cast<size_t>(kPositionMax)) {
        *length = 0;
        return false;
    }
    if (digits.size() % 2 != 0) digits.pop_back();
    *length = kPositionMax;
    if (digits.empty()) {
        *length = 0;
        return true;
    }
    if (!util__hex_to_bin(digits.c_str(), out, length)) {
        *length = 0;
        return false;
    }
    return true;
}

// The inode as 8 bytes in the file's order (big-endian, as kdtar reads
// it); 0 for an empty or unreadable text.
bool inode_bytes(rj_job *job, const char *text, unsigned char out[8])
{
    uint64_t inode = 0;
    bool ok = true;
    if (*text != '\0') {
        char *end = nullptr;
        errno = 0;
        inode = nm__strtou64(text, &end, 0);
        if (end == text || *end != '\0' || errno != 0) {
            rj__log(job, "Warning: can't interpret inode number \"%s\".\n", text);
            inode = 0;
            ok = false;
        }
    }
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(inode >> (56 - 8 * i));
    return ok;
}

} // namespace

bool write_restore_description(rj_job *job, int *err)
{
    *err = 0;
    const auto *re = static_cast<const rj_re_data *>(job->type_data);
    const tx_text_list *odpi = re != nullptr ? re->odpi : nullptr;
    const int count = odpi != nullptr ? odpi->count : 0;
    rdf_file *f = nullptr;
    if (!rdf__create(job->id, kRdfFields, &f, err)) {
        rj__log(job, "Error: can't create restore description file - %s\n", er__get_error(*err));
        return false;
    }
    if (count % kRdfFields != 0) rj__log(job, "Warning: improper count in odpi list (%d).\n", count);
    bool ok = true;
    for (int g = 0; ok && g + kRdfFields <= count; g += kRdfFields) {
        const char *original = entry(odpi, g);
        const char *renamed = entry(odpi, g + 1);
        if (*renamed == '\0') renamed = original;
        unsigned char position[kPositionMax];
        int position_length = 0;
        if (!position_bytes(entry(odpi, g + 2), position, &position_length))
            rj__log(job, "Warning: can't interpret position \"%s\".\n", entry(odpi, g + 2));
        unsigned char inode[8];
        inode_bytes(job, entry(odpi, g + 3), inode);
        ok = rdf__write_field(f, original, static_cast<uint32_t>(std::strlen(original)), err) &&
             rdf__write_field(f, renamed, static_cast<uint32_t>(std::strlen(renamed)), err) &&
             rdf__write_field(f, position, static_cast<uint32_t>(position_length), err) &&
             rdf__write_field(f, inode, sizeof inode, err);
        if (!ok) rj__log(job, "Error: can't write to RDF - %s\n", er__get_error(*err));
    }
    int e = 0;
    if (!rdf__close(f, &e) && ok) {
        *err = e;
        rj__log(job, "Error: can't close restore description file - %s\n", er__get_error(e));
        return false;
    }
    return ok;
}

} // namespace kd::svc
