/* Whole-database copy and compaction: the copy list, the physical copy in
 * large moves, the record-by-record copy that converts old layouts and
 * block sizes, and in-place compaction. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform/files/file_io.h"

namespace
{

constexpr char kListTag[] = "CVqix/qix__copy_list_new/qix__copy_list_t";
constexpr char kBufferTag[] = "CVqix/copy/buffer";
constexpr char kHandleTag[] = "CVqix/open/file handle";
/* A copy never opens a file that is already there. */
constexpr int kCopyCreateFlags =
    QIX_O_OPENED | QIX_O_NEW_ONLY | QIX_O_CREATE_EXCL | QIX_O_CREATE | QIX_O_READWRITE;

bool fail(int *err, int code, const char *message)
{
    *err = code;
    qix__wt(QIX_WT_ERROR, code, "%s", message);
    return false;
}

int sys_error()
{
    return ER_SYSTEM_BASE + (errno != 0 ? errno : EIO);
}

const qix__copy_el *el_at(const qix__copy_list_t *list, int i)
{
    return static_cast<const qix__copy_el *>(list->list.entries) + i;
}

/* Reads the source's control records into the destination's handle through
 * the source's descriptor, so that the copy starts from the source's tables. */
bool take_source_tables(qix__fh *s, qix__fh *d, int *err)
{
    int own = d->fd;
    d->fd = s->fd;
    bool ok = true;
    if (!qix__read_hdr(d, err)) {
        ok = fail(err, *err, "(qix__copy_int) can't read header\n");
    } else if (!qix__reloc_read(d, err)) {
        ok = fail(err, *err, "(qix__copy_int) can't read reloc\n");
    } else if (!qix__bat_read(d, err)) {
        ok = fail(err, *err, "(qix__copy_int) can't read bat\n");
    }
    d->fd = own;
    return ok;
}

/* Writes the buffer's whole blocks at block of d. */
bool put_blocks(qix__fh *d, uint32_t block, const unsigned char *buffer, int bytes, int *err)
{
    if (qix__lseek_block(d, block, 0) < 0) return fail(err, sys_error(), "(qix__copy_int) can't seek\n");
    int n = qix__write(d, buffer, bytes);
    if (n < 0) return fail(err, sys_error(), "(qix__copy_int) can't write\n");
    if (n != bytes) return fail(err, QIX_ERR_SHORT_WRITE, "(qix__copy_int) can't write\n");
    return true;
}

/* How a copy inside the kernel went. */
enum KernelCopy { KC_DONE, KC_END, KC_REFUSED, KC_FAILED };

/* Copies blocks from block from of s to block to of d inside the kernel;
 * *moved gets the whole blocks copied. A source that ends early gives
 * KC_END (QIX_ERR_PARTIAL_BLOCK when it ends inside a block); a file system
 * that cannot copy this way KC_REFUSED, so that the buffer takes over. */
KernelCopy kernel_copy(qix__fh *s, qix__fh *d, uint32_t from, uint32_t to, uint32_t blocks,
                       uint32_t *moved, int *err)
{
    int shift = s->block_shift;
    loff_t in = static_cast<loff_t>(from) << shift, out = static_cast<loff_t>(to) << shift;
    int64_t left = static_cast<int64_t>(blocks) << shift, done = 0;
    KernelCopy result = KC_DONE;
    while (left > 0) {
        ssize_t n = copy_file_range(s->fd, &in, d->fd, &out, static_cast<size_t>(left), 0);
        if (n > 0) {
            done += n;
            left -= n;
            continue;
        }
        if (n == 0) {
            result = KC_END;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG || errno == EIO) {
            *err = ER_SYSTEM_BASE + errno;
            qix__wt(QIX_WT_ERROR, *err, "(qix__copy_int) can't write\n");
            result = KC_FAILED;
        } else {
            result = KC_REFUSED;
        }
        break;
    }
    *moved = static_cast<uint32_t>(done >> shift);
    if (done % s->block_size != 0) {
        /* A refused copy ends on a block boundary only by chance: the
           buffer starts again at the last whole block. */
        if (result == KC_REFUSED) return result;
        *err = QIX_ERR_PARTIAL_BLOCK;
        qix__wt(QIX_WT_ERROR, *err, "(qix__copy_int) qix__read() did not multiple of block_size\n");
        return KC_FAILED;
    }
    return result;
}

/* Whether a run may go to the kernel: only when its source and destination
 * lie alike within a page. A run shifted by part of a page is copied there
 * through a pipe in 64 KiB steps whose writes straddle pages and keep the
 * destination in small folios; measured, that costs more than the two
 * copies through the buffer, which writes whole aligned pieces. Runs that
 * lie alike (every run before the first free block, and whenever the free
 * blocks in front add up to whole pages) move page for page, which a file
 * system may even do by sharing extents. */
bool kernel_fits(uint32_t read_at, uint32_t write_at, int shift)
{
    constexpr uint64_t kPage = 4096;
    uint64_t delta = static_cast<uint64_t>(read_at - write_at) << shift;
    return delta % kPage == 0;
}

/* Moves every in-use extent after the header down to its place in d (which
 * holds the source's tables already), then renumbers the relocation entries
 * and ends d's table after the last block. */
bool copy_physical(qix__fh *s, qix__fh *d, const qix__copy_list_t *list, int *err)
{
    bool same = s == d;
    uint32_t hb = kd::qix::header_blocks(s->block_size);
    int bs = s->block_size;
    int shift = s->block_shift;
    qix__extent e = {};
    if (!qix__bat_extent_next(s, &e) || !e.in_use || e.start != 0 || e.end < hb)
        return fail(err, QIX_ERR_COPY_SIZE, "(qix__copy_int) first extent at zero not allocated.\n");
    if (qix__lseek_block(s, hb, 0) < 0 || qix__lseek_block(d, hb, 0) < 0)
        return fail(err, sys_error(), "(qix__copy_int) can't seek after header\n");

    /* In place the first extent already lies where it belongs. */
    uint32_t write_at = same ? e.end : hb;
    uint32_t read_at = hb;
    uint32_t remain = same ? 0 : e.end - hb;
    auto *buffer = static_cast<unsigned char *>(kd::qix::alloc(kBufferTag, QIX_COPY_BUFFER));
    if (buffer == nullptr) return fail(err, QIX_ERR_NO_MEMORY, "(qix__copy_int) no memory\n");
    int filled = 0;
    bool ok = true;
    /* Between two files the kernel may copy without the buffer; in place
       the buffer keeps every read ahead of the writes. */
    bool kernel = !same;
    for (;;) {
        if (remain == 0) {
            bool found = false;
            while (qix__bat_extent_next(s, &e)) {
                if (e.in_use) {
                    found = true;
                    break;
                }
            }
            if (!found) break;
            read_at = e.start;
            remain = e.length;
        }
        if (kernel && kernel_fits(read_at, write_at + static_cast<uint32_t>(filled / bs), shift)) {
            /* What the buffer holds lies in front of this run. */
            if (filled > 0) {
                if (!(ok = put_blocks(d, write_at, buffer, filled, err))) break;
                write_at += static_cast<uint32_t>(filled / bs);
                filled = 0;
            }
            uint32_t moved = 0;
            KernelCopy r = kernel_copy(s, d, read_at, write_at, remain, &moved, err);
            read_at += moved;
            write_at += moved;
            remain -= moved;
            if (r == KC_DONE) continue;
            if (r == KC_END) break;
            if (r == KC_FAILED) {
                ok = false;
                break;
            }
            kernel = false;
        }
        if (qix__lseek_block(s, read_at, 0) < 0) {
            ok = fail(err, sys_error(), "(qix__copy_int) collapse lseek failed\n");
            break;
        }
        /* The buffer is written out whenever the destination reaches a
           multiple of its size, so that after the first piece every write
           covers whole, aligned pages. */
        int64_t to_edge = QIX_COPY_BUFFER - ((static_cast<int64_t>(write_at) << shift) % QIX_COPY_BUFFER);
        int64_t want = std::min<int64_t>(static_cast<int64_t>(remain) * bs, to_edge - filled);
        int got = qix__read(s, buffer + filled, static_cast<int>(want));
        if (got < 0) {
            ok = fail(err, sys_error(), "(qix__copy_int) qix__read() failed\n");
            break;
        }
        if (got == 0) break;
        if (got % bs != 0) {
            ok = fail(err, QIX_ERR_PARTIAL_BLOCK,
                      "(qix__copy_int) qix__read() did not multiple of block_size\n");
            break;
        }
        filled += got;
        read_at += static_cast<uint32_t>(got / bs);
        remain -= static_cast<uint32_t>(got / bs);
        if (filled == to_edge) {
            if (!(ok = put_blocks(d, write_at, buffer, filled, err))) break;
            write_at += static_cast<uint32_t>(filled / bs);
            filled = 0;
        }
    }
    if (ok && filled > 0) {
        ok = put_blocks(d, write_at, buffer, filled, err);
        write_at += static_cast<uint32_t>(filled / bs);
    }
    kd::qix::release(kBufferTag, buffer);
    if (!ok) return false;

    int n = qix__reloc_recs(d);
    for (int rx = QIX_RX_BAT; rx < n; ++rx) {
        uint32_t block = kd::qix::reloc_entry(d, rx);
        if (block == 0) continue;
        uint32_t moved = qix__copy_list_renumber(list, block);
        if (moved != block && !qix__reloc_update(d, rx, moved, err)) return false;
    }
    d->reloc->block = kd::qix::hdr_word(d, QIX_HDR_RELOC_BLOCK);
    if (auto *map = static_cast<qix__imrec *>(d->archive_map); map != nullptr && map->block != 0)
        map->block = kd::qix::reloc_entry(d, QIX_RX_ARCHIVE_MAP);
    return qix__bat_collapse(d, write_at, err) != 0;
}

/* Remakes every record from rx 4 on in d under the same rx. */
bool copy_by_record(qix__fh *s, qix__fh *d, int *err)
{
    if (kd::qix::hdr_byte(s, QIX_HDR_HDR_VERSION) == 3)
        kd::qix::set_hdr_byte(d, QIX_HDR_DB_FLAGS, QIX_DBF_NDMP);
    int n = qix__reloc_recs(s);
    for (int rx = QIX_RX_ARCHIVE_MAP; rx < n; ++rx) {
        if (kd::qix::reloc_entry(s, rx) == 0) continue;
        qix__imrec *rec = nullptr;
        if (!qix__read_imrec(s, QIX_RT_ANY, rx, &rec, err)) {
            qix__wt(QIX_WT_ERROR, *err, "(copy_file_by_record) qix__read_imrec failing at rx %d\n", rx);
            return false;
        }
        if (s->block_size == d->block_size) {
            rec->fh = d;
            rec->rec_len = 0;
            rec->block = 0;
        } else {
            qix__imrec *made = nullptr;
            if (!qix__fabricate_imrec(d, rec->rectype, rx, rec->used_len, &made, err)) {
                qix__wt(QIX_WT_ERROR, *err,
                        "(copy_file_by_record) qix__fabricate_imrec failing at rx %d\n", rx);
                qix__free_imrec(&rec, nullptr);
                return false;
            }
            std::memcpy(made->data, rec->data, static_cast<size_t>(rec->used_len));
            qix__free_imrec(&rec, nullptr);
            rec = made;
        }
        bool ok = qix__write_imrec(rec, err) != 0;
        if (!ok)
            qix__wt(QIX_WT_ERROR, *err, "(copy_file_by_record) qix__write_imrec failing at rx %d\n", rx);
        qix__free_imrec(&rec, nullptr);
        if (!ok) return false;
    }
    return true;
}

/* Drops a handle whose descriptor was taken over or is closed. */
void drop_handle(qix__fh *fh)
{
    if (fh == nullptr) return;
    int ignored = 0;
    qix__close_int(fh, &ignored);
    kd::qix::release(kHandleTag, fh);
}

} // namespace

qix__copy_list_t *qix__copy_list_new(qix__fh *fh, int *err)
{
    *err = 0;
    auto *list = static_cast<qix__copy_list_t *>(kd::qix::alloc_zeroed(kListTag, sizeof(qix__copy_list_t)));
    if (list == nullptr || !qix__list_init(&list->list, sizeof(qix__copy_el))) {
        if (list != nullptr) kd::qix::release(kListTag, list);
        *err = QIX_ERR_NO_MEMORY;
        return nullptr;
    }
    qix__extent e = {};
    while (qix__bat_extent_next(fh, &e)) {
        if (!e.in_use) {
            list->free_count += e.length;
            continue;
        }
        qix__copy_el el = {e.start, e.length, list->free_count};
        if (!qix__list_append(&list->list, &el)) {
            qix__copy_list_delete(list);
            *err = QIX_ERR_NO_MEMORY;
            return nullptr;
        }
    }
    return list;
}

void qix__copy_list_delete(qix__copy_list_t *list)
{
    if (list == nullptr) return;
    qix__list_term(&list->list);
    kd::qix::release(kListTag, list);
}

uint32_t qix__copy_list_renumber(const qix__copy_list_t *list, uint32_t block)
{
    /* The last extent that starts at or before block. */
    int lo = 0, hi = list->list.count - 1, found = -1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        if (el_at(list, mid)->start <= block) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (found < 0) return block;
    uint32_t down = el_at(list, found)->free_before;
    return block >= down ? block - down : 0;
}

int qix__copy_int(qix__fh *s, qix__fh *d, qix__copy_list_t *list, int *err)
{
    *err = 0;
    unsigned char state = kd::qix::hdr_byte(s, QIX_HDR_OPEN_STATE);
    bool by_record = kd::qix::hdr_byte(s, QIX_HDR_HDR_VERSION) < 4 ||
                     (d->hdr != nullptr && d->block_size != s->block_size);
    if (by_record) {
        if (!copy_by_record(s, d, err)) {
            qix__wt(QIX_WT_ERROR, *err, "(qix__copy_int) by-record copy of catalog failed\n");
            return 0;
        }
    } else {
        /* The mark goes on before the first block moves, so that an
           interrupted copy or compaction shows at the next open. */
        if (d != s && !take_source_tables(s, d, err)) return 0;
        kd::qix::set_hdr_byte(d, QIX_HDR_OPEN_STATE, QIX_STATE_LEFT_OPEN);
        if (!qix__write_hdr(d, err)) {
            fail(err, *err, "(qix__copy_int) can't write header to new file\n");
            return 0;
        }
        if (!copy_physical(s, d, list, err)) return 0;
    }
    if (!qix__bat_write(d, err)) return fail(err, *err, "(qix__copy_int) can't rewrite bat\n"), 0;
    if (!qix__reloc_write(d, err)) return fail(err, *err, "(qix__copy_int) can't rewrite reloc\n"), 0;
    kd::qix::set_hdr_byte(d, QIX_HDR_OPEN_STATE, state);
    if (!qix__write_hdr(d, err)) return fail(err, *err, "(qix__copy_int) can't rewrite header\n"), 0;
    return 1;
}

int qix__copy_file(qix__fh *s, const char *path, qix__fh **copy, int *err)
{
    *err = 0;
    *copy = nullptr;
    if ((s->flags & QIX_O_ACCESS_MASK) != QIX_O_READ)
        return fail(err, QIX_ERR_SOURCE_NOT_RDONLY, "(qix__copy_file) failing, open flags\n"), 0;
    qix__fstat st;
    if (!qix__fstat_block(s, &st, err))
        return fail(err, *err, "(qix__copy_file) failing, qix__fstat_block\n"), 0;
    int mode = static_cast<int>(st.mode & 07777);
    int ignored = 0;
    if (qix__get_new_blocksize() == s->block_size) qix__set_new_blocksize(0, &ignored);

    qix__fh *d = nullptr;
    bool physical = kd::qix::hdr_byte(s, QIX_HDR_HDR_VERSION) > 3 && qix__get_new_blocksize() == 0;
    if (physical) {
        d = static_cast<qix__fh *>(kd::qix::alloc_zeroed(kHandleTag, sizeof(qix__fh)));
        if (d == nullptr) return fail(err, QIX_ERR_NO_MEMORY, "(qix__copy_file) open_int\n"), 0;
        if (!qix__open_int(d, path, kCopyCreateFlags, mode, err)) {
            kd::qix::release(kHandleTag, d);
            return fail(err, *err, "(qix__copy_file) open_int\n"), 0;
        }
    } else if (!qix__open(path, kCopyCreateFlags, mode, &d, err)) {
        return fail(err, *err, "(qix__copy_file) open\n"), 0;
    }

    qix__copy_list_t *list = qix__copy_list_new(s, err);
    bool ok = list != nullptr && qix__copy_int(s, d, list, err);
    qix__copy_list_delete(list);
    int fd = -1;
    if (ok) {
        fd = d->fd;
        d->fd = -1;
    }
    drop_handle(d);
    if (ok && !qix__fdopen(fd, QIX_O_READWRITE, copy, err)) {
        fail(err, *err, "(qix__copy_file) failing, qix__open (reopen)\n");
        ok = false;
    }
    if (!ok) fs__unlink(path, &ignored);
    return ok ? 1 : 0;
}

int qix__collapse(qix__fh *fh, int *err)
{
    *err = 0;
    if (kd::qix::hdr_byte(fh, QIX_HDR_HDR_VERSION) < 4)
        return fail(err, QIX_ERR_NEEDS_SALVAGE, "(qix__collapse) old layout, copy it instead\n"), 0;
    qix__copy_list_t *list = qix__copy_list_new(fh, err);
    if (list == nullptr) return 0;
    int ok = qix__copy_int(fh, fh, list, err);
    qix__copy_list_delete(list);
    return ok;
}
