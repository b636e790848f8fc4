/* The import of an ascii index file into an index database. Pass 1 checks
 * the whole file and collects its backup sections before anything is
 * written, so a malformed file from a client changes nothing; the sections
 * are stored between the passes (which gives each its amx), and pass 2
 * builds the tree. A sorted file is taken in without searching: each
 * directory's cursor goes on where the previous name was added, and a
 * directory is written once, when the file leaves it. */
#include "core/catalog/index/internal/index_database_import.h"
#include "platform/files/file_io.h"
#include "platform/internal/error_return.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace kd::qix
{

Import::~Import()
{
    close_cursor();
    for (DirFrame &f : stack_)
        qix__free_dir(f.dir, nullptr);
    qix__free_dir(cur_, nullptr);
    for (ImpPath &p : paths_) {
        /* directories made by "S" lines and never visited */
        for (int b = 0; p.table != nullptr && b < p.table->bucket_count; ++b)
            for (ht_entry *e = p.table->buckets[b]; e != nullptr; e = e->next)
                qix__free_dir(reinterpret_cast<ImpDir *>(e)->dir, nullptr);
        ht__destroy_table(p.table);
    }
    for (qix__arch_rec *r : recs_)
        qix__free_arch(r);
    if (file_ != nullptr) std::fclose(file_);
    std::free(buffer_);
}

/* ---- Reading ---- */

int Import::open(int *err)
{
    file_ = fs__fopen64(path_, "rb");
    if (file_ == nullptr) {
        *err = ER_SYSTEM_BASE + errno;
        qix__wt(QIX_WT_ERROR, *err, "(qix__import) can't open %s\n", path_);
        return 0;
    }
    /* the file is read in blocks of kBufferSize into our own buffer */
    setvbuf(file_, nullptr, _IONBF, 0);
    buffer_ = static_cast<char *>(std::malloc(kBufferSize));
    if (buffer_ == nullptr) return fail(err, QIX_ERR_NO_MEMORY);
    return 1;
}

int Import::seek(uint64_t offset, int *err)
{
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    offset_ = offset;
    buf_pos_ = buf_len_ = 0;
    return 1;
}

/* The next bytes of the file into the buffer; 0 at its end or on an error
 * (*err set). */
size_t Import::fill(int *err)
{
    buf_pos_ = 0;
    buf_len_ = std::fread(buffer_, 1, kBufferSize, file_);
    if (buf_len_ == 0 && std::ferror(file_)) *err = ER_SYSTEM_BASE + (errno != 0 ? errno : EIO);
    return buf_len_;
}

/* 1 with a line in line_, 0 at the end of the file (*err 0) or on an
 * error. */
int Import::read_line(int *err)
{
    for (;;) {
        size_t n = 0;
        bool newline = false;
        while (n < QIX_IXF_LINE_MAX + 1) {
            if (buf_pos_ == buf_len_ && fill(err) == 0) break;
            const char *from = buffer_ + buf_pos_;
            size_t want = std::min(buf_len_ - buf_pos_, QIX_IXF_LINE_MAX + 1 - n);
            const void *nl = std::memchr(from, '\n', want);
            size_t take = nl != nullptr
                              ? static_cast<size_t>(static_cast<const char *>(nl) - from) + 1
                              : want;
            std::memcpy(line_ + n, from, take);
            n += take;
            buf_pos_ += take;
            if (nl != nullptr) {
                newline = true;
                break;
            }
        }
        if (n == 0) return 0;
        offset_ += n;
        ++line_no_;
        if (pass_ == 1) ++total_;
        if (!newline) {
            *err = QIX_ERR_IMPORT_STRUCTURE;
            qix__wt(QIX_WT_ERROR, *err, "line %llu not properly terminated\n",
                    static_cast<ull>(line_no_));
            return 0;
        }
        line_[n - 1] = '\0';
        length_ = static_cast<int>(n - 1);
        if (length_ == 0) continue;
        if (marker_ && marker_skip()) continue;
        return 1;
    }
}

/* While marker skipping is on, whether the line is to be skipped; a valid
 * "@" line ends the skipping. */
bool Import::marker_skip()
{
    if (line_[0] != '@' || length_ < 2) return true;
    for (int k = 1; k < length_; ++k) {
        unsigned char c = static_cast<unsigned char>(line_[k]);
        if (c < 32 || c > 126) return true;
    }
    marker_ = false;
    return false;
}

int Import::unrecognised(char type, int *err)
{
    *err = QIX_ERR_IMPORT_STRUCTURE;
    qix__wt(QIX_WT_ERROR, *err, "Unrecognized first character '%c' at line %llu\n", type,
            static_cast<ull>(line_no_));
    return 0;
}

/* ---- Between the passes ---- */

int Import::store_sections(int *err)
{
    for (qix__arch_rec *r : recs_) {
        int amx = 0;
        if (!qix__add_archive(fh_, r, &amx, err)) return 0;
    }
    return 1;
}

/* After a failed pass 2: the directories in hand were given record
 * indexes when they were made, and their parents may already refer to
 * them, so they are written as they stand rather than left as unwritten
 * blocks. Failures here change nothing of the error reported. */
void Import::abandon()
{
    int ignored = 0;
    write_back_all(&ignored);
    for (ImpPath &p : paths_)
        for (int b = 0; p.table != nullptr && b < p.table->bucket_count; ++b)
            for (ht_entry *e = p.table->buckets[b]; e != nullptr; e = e->next) {
                auto *d = reinterpret_cast<ImpDir *>(e);
                if (d->dir != nullptr) put_away(&d->dir, &ignored);
            }
}

/* ---- The whole import ---- */

int Import::run(int *err)
{
    if (!open(err)) return 0;
    if (!pass1(err)) return 0;
    if (ndmp_ && !(kd::qix::hdr_byte(fh_, QIX_HDR_DB_FLAGS) & QIX_DBF_NDMP)) {
        if (qix__reloc_recs(fh_) > QIX_RX_ARCHIVE_MAP &&
            kd::qix::reloc_entry(fh_, QIX_RX_ARCHIVE_MAP) != 0) {
            *err = QIX_ERR_ASCII_TYPE;
            qix__wt(QIX_WT_ERROR, *err, "(qix__import) NDMP index data into %s\n",
                    "a database holding other data");
            return 0;
        }
        kd::qix::set_hdr_byte(
            fh_, QIX_HDR_DB_FLAGS,
            static_cast<unsigned char>(kd::qix::hdr_byte(fh_, QIX_HDR_DB_FLAGS) | QIX_DBF_NDMP));
    }
    for (qix__arch_rec *r : recs_) {
        r->sorted = sorted_;
        r->positions = positions_ > 0;
    }
    if (!store_sections(err)) return 0;
    if (!pass2(err)) {
        abandon();
        return 0;
    }
    for (qix__arch_rec *r : recs_)
        r->import_state = QIX_ARCH_IMPORTED;
    if (!store_sections(err)) return 0;
    return qix__write_control(fh_, 0, err);
}

} // namespace kd::qix

int qix__import(qix__fh *fh, const char *path, int *err)
{
    *err = 0;
    qix__upd_time = static_cast<int>(std::time(nullptr));
    qix__upd_op = QIX_UPD_IMPORT;
    if (qix__do_timing) {
        int ignored = 0;
        tmr__reset(TMR_ALL, &ignored);
        for (int k = 0; k < 6; ++k)
            tmr__set_name(k, kd::qix::kTimerNames[k], &ignored);
    }
    {
        kd::qix::Import im(fh, path);
        im.run(err);
    }
    if (qix__do_timing) tmr__dump(5);
    qix__upd_time = 0;
    qix__upd_op = QIX_UPD_NONE;
    return *err == 0;
}
