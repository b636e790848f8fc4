/* Records: their headers, the in-memory record, and reading and writing
 * them at their blocks. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "platform/files/file_io.h"

namespace
{

// Moves records between their blocks in the file and heap copies that the caller owns until
// qix__free_imrec. A read by index goes from qix__read_imrec, which finds the block in the
// relocation table, to qix__read_phys, which checks the header, fills a new record and offers it
// to the record cache. A write goes the other way: qix__write_imrec has qix__assign settle the
// blocks, then write_at builds the header and sends header and data out together. File reads pass
// through read_through, which answers from the handle's window while one is open.
constexpr char kFabTag[] = "CVqix/fab_imrec/data rec";
constexpr char kBuildTag[] = "CVqix/build_imrec/data rec";
constexpr char kResizeTag[] = "CVqix/resize_imrec/data rec";
constexpr char kFreeTag[] = "CVqix/free_imrec/data rec";

/* The header image and the data are written in one piece. */
static_assert(offsetof(qix__imrec, data) == offsetof(qix__imrec, hdr) + QIX_RECHDR_LEN);

/* The first read takes the header and, for most records, the whole data:
 * one read per record in place of two. */
constexpr int kFirstRead = 4096;
// Headers with a higher type are refused by qix__rechdr_parse, although the type field itself has
// four bits.
constexpr int kMaxRecType = 8;
/* The read window of a whole-file reader: large enough that a directory
 * and the records placed after it come in one read, small enough to copy
 * little more than what is used. */
constexpr char kWindowTag[] = "CVqix/read window";
constexpr int kWindowBytes = 64 * 1024;
// Must stay a power of two, because read_through turns it into a bit mask.
constexpr int kWindowAlign = 4096;
// One past the largest block count a form-2 header can carry: the reader keeps 28 bits of that
// word.
constexpr uint32_t kMaxLength = 0x10000000;

/* Bytes of a heap block for capacity data bytes; 0 when it would not fit
 * a signed 32-bit count. */
size_t block_bytes(int64_t capacity)
{
    // The sum is taken in 64 bits so that a capacity close to INT_MAX is refused here rather than
    // wrapping.
    int64_t total = capacity + static_cast<int64_t>(offsetof(qix__imrec, data));
    return capacity < 0 || total > INT_MAX ? 0 : static_cast<size_t>(total);
}

/* A record of capacity data bytes; its control part and the data from
 * zero_from on are zero (the bytes before are the caller's to fill). */
qix__imrec *make(const char *tag, qix__fh *fh, int64_t capacity, int *err, int64_t zero_from = 0)
{
    size_t bytes = block_bytes(capacity);
    if (bytes == 0) {
        *err = QIX_ERR_RECORD_TOO_LONG;
        return nullptr;
    }
    auto *rec = static_cast<qix__imrec *>(kd::qix::alloc(tag, bytes));
    if (rec == nullptr) {
        *err = QIX_ERR_NO_MEMORY;
        return nullptr;
    }
    std::memset(rec, 0, offsetof(qix__imrec, data));
    // Callers that overwrite the whole data pass zero_from equal to capacity and skip this
    // clearing.
    if (zero_from < capacity)
        std::memset(rec->data + zero_from, 0, static_cast<size_t>(capacity - zero_from));
    rec->fh = fh;
    // The cast loses nothing, since block_bytes has refused totals above INT_MAX.
    rec->capacity = static_cast<int>(capacity);
    // Paired with count_freed in qix__free_imrec, so a record made here has to be released there
    // for the two counts to agree.
    kd::qix::count_made();
    return rec;
}

// The top two bits hold form 2, the next four the type, and the low bits the unused length. Type 3
// with 100 unused bytes gives 0x8C000064. The values are or-ed in without masks, so the caller
// must keep type below 16 and unused_len within the ten bits the reader takes.
void build_header(unsigned char *hdr, int type, int unused_len, int self_rx, uint32_t length)
{
    kd::qix::put_be32(hdr, 0x80000000u | (static_cast<uint32_t>(type) << 26) |
                               static_cast<uint32_t>(unused_len));
    kd::qix::put_be32(hdr + 4, static_cast<uint32_t>(self_rx));
    kd::qix::put_be32(hdr + 8, length);
}

/* A copy of a record the read-only handle keeps. */
qix__imrec *copy_of_kept(qix__fh *fh, const qix__imrec *held, int *err)
{
    // The caller gets its own copy, which it may change or free without touching the kept one.
    // Nothing is zeroed because the copy below fills the full capacity.
    qix__imrec *rec = make(kBuildTag, fh, held->capacity, err, held->capacity);
    if (rec == nullptr) return nullptr;
    rec->rectype = held->rectype;
    rec->self_rx = held->self_rx;
    rec->used_len = held->used_len;
    rec->rec_len = held->rec_len;
    rec->block = held->block;
    // One copy covers header image and data, which relies on data following hdr directly, as
    // asserted above.
    std::memcpy(rec->hdr, held->hdr, QIX_RECHDR_LEN + static_cast<size_t>(held->capacity));
    return rec;
}

/* Extra room a growing record gets, by its new size in bytes. */
int64_t padding_for(int64_t bytes, int block_size)
{
    if (bytes < 128) return 0;
    if (bytes < 1024) return block_size;
    if (bytes < 8192) return 1024;
    if (bytes < 32768) return 4096;
    if (bytes < 262144) return 16384;
    if (bytes < 1048576) return 65536;
    return 131072;
}

/* Reads exactly n bytes at byte offset; false on an error (*got < 0) or a
 * short read. */
bool read_exact(qix__fh *fh, uint64_t offset, unsigned char *to, int n, int *got)
{
    *got = 0;
    // read_through may return fewer bytes than asked, for instance at the end of its window, so
    // the read goes on until n bytes or the end of the file. On a short read *got keeps the bytes
    // obtained, which lets the caller tell none from some.
    while (*got < n) {
        int r = kd::qix::read_through(fh, offset + static_cast<uint64_t>(*got), to + *got, n - *got);
        if (r < 0) {
            *got = -1;
            return false;
        }
        if (r == 0) return false;
        *got += r;
    }
    return true;
}

} // namespace

// Returns the form, or 0 for an unknown one, in which case the outputs are left untouched. Output
// pointers may be null.
int qix__disect_rechdr(const unsigned char *hdr, int *form, int *type, int *self_rx,
                       uint32_t *length, int *unused_len)
{
    uint32_t w0 = kd::qix::get_be32(hdr), w1 = kd::qix::get_be32(hdr + 4);
    int f = static_cast<int>(w0 >> 30), t = static_cast<int>((w0 >> 26) & 0xf), rx, unused;
    uint32_t len;
    if (f == QIX_FORM_2) {
        unused = static_cast<int>(w0 & 0x3ff);
        rx = static_cast<int>(w1);
        len = kd::qix::get_be32(hdr + 8) & 0x0fffffff;
    } else if (f == QIX_FORM_3) {
        rx = static_cast<int>(w0 & 0x03ffffff);
        unused = static_cast<int>((w1 >> 21) & 0x3ff);
        // The form-3 length has 22 bits, with its highest bit stored apart in bit 31. A second
        // word of 0x80200005 yields unused 1 and length 2097152 + 5 = 2097157.
        len = ((w1 >> 31) << 21) | (w1 & 0x1fffff);
    } else {
        return 0;
    }
    if (form != nullptr) *form = f;
    if (type != nullptr) *type = t;
    if (self_rx != nullptr) *self_rx = rx;
    if (length != nullptr) *length = len;
    if (unused_len != nullptr) *unused_len = unused;
    return f;
}

int qix__rechdr_parse(qix__fh *fh, const unsigned char *hdr, qix__rechdr *fields, int *err)
{
    *err = 0;
    // Cleared first, so the messages below print zeros when the form is unknown and nothing was
    // filled in.
    std::memset(fields, 0, sizeof *fields);
    int form = qix__disect_rechdr(hdr, &fields->form, &fields->rectype, &fields->self_rx,
                                  &fields->length, &fields->unused_len);
    int n_recs = qix__reloc_recs(fh);
    // The index is checked against the table only once a table is loaded, because the table itself
    // is read through this path before fh->reloc is set.
    bool ok = form != 0 && fields->rectype <= kMaxRecType && fields->unused_len < fh->block_size &&
              (fh->reloc == nullptr || fields->self_rx <= n_recs);
    if (ok) return 1;
    qix__wt(QIX_WT_ERROR, QIX_ERR_CORRUPT_HEADER,
            "(qix__rechdr_parse) detected corrupted record header:\n");
    qix__wt(QIX_WT_ERROR, 0, "(\") reserved %d, rectype %d, unused_len %d,\n",
            static_cast<int>(kd::qix::get_be32(hdr) >> 30), fields->rectype, fields->unused_len);
    qix__wt(QIX_WT_ERROR, 0, "(\") blocksize %d, reloc_recs %d, self_rx %d\n", fh->block_size,
            n_recs, fields->self_rx);
    *err = QIX_ERR_CORRUPT_HEADER;
    return 0;
}

// Builds a record in form-2 shape whichever form the file holds. On success the caller owns *out;
// on failure *out is null and *err tells why.
int qix__read_phys(qix__fh *fh, uint32_t block, qix__imrec **out, int *err)
{
    *err = 0;
    *out = nullptr;
    // A kept record passed the header and length checks when it was first read, so the copy needs
    // neither them nor the file.
    if (const qix__imrec *held = kd::qix::cached_record(fh, block)) {
        *out = copy_of_kept(fh, held, err);
        return *out != nullptr ? 1 : 0;
    }
    int bs = fh->block_size;
    unsigned char first[kFirstRead];
    int got = 0;
    // The block number is widened before the shift, so offsets past 4 GiB do not wrap.
    const uint64_t at = static_cast<uint64_t>(block) << fh->block_shift;
    if ((got = kd::qix::read_through(fh, at, first, kFirstRead)) < 0) {
        *err = ER_SYSTEM_BASE + errno;
        qix__wt(QIX_WT_ERROR, *err, "(qix__read_phys) can't read hdr from block %d\n",
                static_cast<int>(block));
        return 0;
    }
    if (got == 0) {
        *err = QIX_ERR_PREMATURE_EOF;
        qix__wt(QIX_WT_ERROR, *err, "(qix__read_phys) block %d hdr beyond EOF\n",
                static_cast<int>(block));
        return 0;
    }
    // The form sits in the top two bits of the first byte. It must be known before the length
    // test, as a form-3 header is complete with fewer bytes.
    int hdr_len = got >= 4 && (first[0] >> 6) == QIX_FORM_3 ? QIX_RECHDR_OLD_LEN : QIX_RECHDR_LEN;
    if (got < hdr_len) {
        *err = QIX_ERR_PREMATURE_EOF;
        qix__wt(QIX_WT_ERROR, *err, "(qix__read_phys) block %d hdr short read (%d bytes)\n",
                static_cast<int>(block), got);
        return 0;
    }
    qix__rechdr h;
    if (!qix__rechdr_parse(fh, first, &h, err)) {
        qix__wt(QIX_WT_ERROR, *err, "(qix__read_phys) corrupt record header at block %d\n",
                static_cast<int>(block));
        return 0;
    }

    /* The record must lie within the file before any room is taken for it. */
    int64_t stored_bytes = static_cast<int64_t>(h.length) * bs - h.unused_len;
    // A record that came whole in the first read has shown that it lies within the file, so the
    // file size is asked for just for longer ones.
    if (stored_bytes > got) {
        uint32_t blocks = fh->ro_blocks;
        if (blocks == 0) {
            qix__fstat st;
            int serr = 0;
            if (!qix__fstat_block(fh, &st, &serr)) {
                *err = serr;
                return 0;
            }
            blocks = st.blocks;
            // Remembered for read-only handles alone: a file open for writing may grow, which
            // would make the number stale.
            if ((fh->flags & QIX_O_ACCESS_MASK) == QIX_O_READ) fh->ro_blocks = blocks;
        }
        // Added in 64 bits, so a block number near the 32-bit limit cannot wrap to a small sum and
        // pass.
        if (static_cast<uint64_t>(block) + h.length > blocks) {
            *err = QIX_ERR_PREMATURE_EOF;
            qix__wt(QIX_WT_ERROR, *err, "(qix__read_phys) block %d data beyond EOF\n",
                    static_cast<int>(block));
            return 0;
        }
    }

    // With 512-byte blocks, a form-2 record of length 2 and 100 unused bytes stores 924 bytes, 912
    // of them data. Below, rec_len becomes 1012 and used_len 1012 - 100, again 912.
    int64_t stored_data = stored_bytes - hdr_len;
    uint32_t length = h.length;
    int unused = h.unused_len;
    bool placed = h.form == QIX_FORM_2;
    if (!placed && h.self_rx != QIX_RX_HEADER) {
        /* A form-2 header is 4 bytes longer: take them from the unused
           bytes, or add a block. */
        if (unused >= 4) {
            unused -= 4;
        } else {
            // With 512-byte blocks and 1 unused byte, the extra block leaves 512 + 1 - 4 = 509
            // unused, so the used length still comes out the same.
            length += 1;
            unused = bs + unused - 4;
        }
    }
    int64_t rec_len = static_cast<int64_t>(length) * bs - QIX_RECHDR_LEN;
    // A header of length 0 passes the parse and is stopped here, since stored_data is then
    // negative.
    if (stored_data < 0 || rec_len < 0) {
        *err = QIX_ERR_CORRUPT_HEADER;
        qix__wt(QIX_WT_ERROR, *err, "(qix__read_phys) corrupt record header at block %d\n",
                static_cast<int>(block));
        return 0;
    }
    /* The data read below is not zeroed first. */
    int64_t filled = std::min<int64_t>(stored_data, rec_len);
    // Bytes past the stored data are zeroed, and the rest comes from the file. If that read fails
    // the record is freed, so unfilled bytes do not reach the caller.
    qix__imrec *rec = make(kBuildTag, fh, rec_len, err, filled);
    if (rec == nullptr) {
        if (*err == QIX_ERR_NO_MEMORY)
            qix__wt(QIX_WT_ERROR, *err,
                    "(qix__read_phys) error at block %d reported by build_imrec\n",
                    static_cast<int>(block));
        return 0;
    }
    rec->rectype = h.rectype;
    rec->self_rx = h.self_rx;
    rec->used_len = static_cast<int>(rec_len - unused);
    // An old-form header record skipped the 4-byte shift above, so its used length is the whole of
    // rec_len and not reduced by the unused bytes.
    if (h.self_rx == QIX_RX_HEADER && !placed) rec->used_len = static_cast<int>(rec_len);
    // A converted record keeps rec_len and block at 0, so qix__assign sees it as holding no blocks
    // yet.
    if (placed) {
        rec->rec_len = static_cast<int>(rec_len);
        rec->block = block;
        std::memcpy(rec->hdr, first, QIX_RECHDR_LEN);
    } else {
        build_header(rec->hdr, h.rectype, unused, h.self_rx, length);
    }

    int64_t want = std::min<int64_t>(stored_data, rec->capacity);
    // The part of the data that the first read already brought. For 16 full blocks of 512 bytes in
    // form 2, 4096 bytes read give 4084 of data, and the other 4096 are read next, at byte 4096 of
    // the record.
    int64_t have = std::min<int64_t>(want, got - hdr_len);
    std::memcpy(rec->data, first + hdr_len, static_cast<size_t>(have));
    if (have < want) {
        int rest = static_cast<int>(want - have), n = 0;
        uint64_t rest_at = at + static_cast<uint64_t>(hdr_len) + static_cast<uint64_t>(have);
        if (!read_exact(fh, rest_at, rec->data + have, rest, &n)) {
            if (n < 0) {
                *err = ER_SYSTEM_BASE + errno;
                qix__wt(QIX_WT_ERROR, *err, "(qix__read_phys) can't read data from block %d\n",
                        static_cast<int>(block));
            } else {
                *err = QIX_ERR_PREMATURE_EOF;
                if (n == 0)
                    qix__wt(QIX_WT_ERROR, *err, "(qix__read_phys) block %d data beyond EOF\n",
                            static_cast<int>(block));
                else
                    qix__wt(QIX_WT_ERROR, *err,
                            "(qix__read_phys) block %d data short read (%d bytes)\n",
                            static_cast<int>(block), n);
            }
            // Freed before returning, so a half-filled record is neither handed out nor kept.
            qix__free_imrec(&rec, nullptr);
            return 0;
        }
    }
    // Reached only by complete records. The cache makes its own copy, so rec stays the caller's to
    // change, and a failure to keep it is not an error.
    kd::qix::keep_record(fh, block, rec);
    *out = rec;
    return 1;
}

// Reads the record with index rx and checks that it is the one wanted; QIX_RT_ANY accepts each
// type.
int qix__read_imrec(qix__fh *fh, int type, int rx, qix__imrec **out, int *err)
{
    *err = 0;
    *out = nullptr;
    /* The header record lies at block 0 and has no entry of its own. */
    uint32_t block = 0;
    // The range tests must come before reloc_entry, which indexes the table unchecked. An entry of
    // 0 marks an unused index.
    if (rx < QIX_RX_HEADER || rx >= qix__reloc_recs(fh) ||
        (rx != QIX_RX_HEADER && (block = kd::qix::reloc_entry(fh, rx)) == 0)) {
        *err = QIX_ERR_BAD_RX;
        return 0;
    }
    qix__imrec *rec = nullptr;
    if (!qix__read_phys(fh, block, &rec, err)) return 0;
    // A table entry that points at some other record is caught here, since a record carries its
    // own index.
    if (rec->self_rx != rx) {
        *err = QIX_ERR_SELF_RX;
        qix__wt(QIX_WT_ERROR, *err,
                "(qix__read_imrec) self_rx mismatch; read record %d, self_rx says %d\n", rx,
                rec->self_rx);
        qix__free_imrec(&rec, nullptr);
        return 0;
    }
    if (type != QIX_RT_ANY && rec->rectype != type) {
        *err = QIX_ERR_REC_TYPE;
        qix__wt(QIX_WT_ERROR, *err,
                "(qix__read_imrec) record type mismatch in rx %d; expected %d, got %d\n", rx, type,
                rec->rectype);
        qix__free_imrec(&rec, nullptr);
        return 0;
    }
    *out = rec;
    return 1;
}

namespace kd::qix
{

// Reopening keeps the buffer but empties it, so later reads see the file afresh. If no buffer
// could be had, read_through simply reads the file directly.
void open_window(qix__fh *fh)
{
    if (fh->window == nullptr)
        fh->window = static_cast<unsigned char *>(alloc(kWindowTag, kWindowBytes));
    fh->window_len = 0;
}

void close_window(qix__fh *fh)
{
    if (fh->window != nullptr) release(kWindowTag, fh->window);
    fh->window = nullptr;
    fh->window_len = 0;
}

// Returns the number of bytes copied, which may be below n, 0 at the end of the file, or a
// negative value on error.
int read_through(qix__fh *fh, uint64_t offset, unsigned char *to, int n)
{
    if (fh->window == nullptr || n > kWindowBytes || n < 0) return qix__read_at(fh, offset, to, n);
    const uint64_t end = fh->window_at + static_cast<uint64_t>(fh->window_len);
    // Refilled unless the whole range is inside. With 65536 bytes held from offset 0, a read of
    // 4096 at 65000 reloads from 61440 and then skips 3560 bytes.
    if (fh->window_len == 0 || offset < fh->window_at || offset + static_cast<uint64_t>(n) > end) {
        /* The window starts on the block boundary at or before offset:
         * records are block-aligned, so the read is too. */
        const uint64_t from = offset & ~static_cast<uint64_t>(kWindowAlign - 1);
        int got = qix__read_at(fh, from, fh->window, kWindowBytes);
        // Emptied before the error test: a failed read may have spoilt the buffer, and the old
        // length would pass its bytes off as valid.
        fh->window_len = 0;
        if (got < 0) return -1;
        fh->window_at = from;
        fh->window_len = got;
    }
    const uint64_t skip = offset - fh->window_at;
    if (skip >= static_cast<uint64_t>(fh->window_len)) return 0;
    int have = std::min(n, fh->window_len - static_cast<int>(skip));
    std::memcpy(to, fh->window + skip, static_cast<size_t>(have));
    return have;
}

// Writes at the given block without consulting the relocation table, which lets qix__reloc_write
// use it for the table itself. The record's blocks must be settled beforehand.
int write_at(qix__imrec *rec, uint32_t block, int *err)
{
    *err = 0;
    int bs = rec->fh->block_size;
    // Header and data must fill whole blocks: with 512-byte blocks a rec_len of 1012 passes, 1000
    // does not.
    if ((static_cast<int64_t>(rec->rec_len) + QIX_RECHDR_LEN) % bs != 0) {
        *err = QIX_ERR_BAD_REC_LEN;
        return 0;
    }
    int64_t length = (static_cast<int64_t>(rec->rec_len) + QIX_RECHDR_LEN) / bs;
    if (length >= kMaxLength) {
        *err = QIX_ERR_CORRUPT_HEADER;
        return 0;
    }
    int unused = rec->rec_len > rec->used_len ? rec->rec_len - rec->used_len : 0;
    // The reader refuses a header with a whole block unused. A record that shrank has to go
    // through qix__assign first to give its spare blocks back.
    if (unused >= bs) {
        *err = QIX_ERR_TOO_MUCH_FREE;
        return 0;
    }
    build_header(rec->hdr, rec->rectype, unused, rec->self_rx, static_cast<uint32_t>(length));
    const uint64_t at = static_cast<uint64_t>(block) << rec->fh->block_shift;
    return gather_write(rec->fh, at, rec->hdr, length * bs, err);
}

} // namespace kd::qix

// Writes a record that already has its place; index 0 is refused, so the header record does not go
// this way.
int qix__write_phys(qix__imrec *rec, int *err)
{
    *err = 0;
    if (rec->self_rx <= 0 || rec->rectype < 0 || rec->rectype >= 16) {
        *err = QIX_ERR_CORRUPT_HEADER;
        return 0;
    }
    if (rec->self_rx >= qix__reloc_recs(rec->fh)) {
        *err = QIX_ERR_BAD_RX;
        return 0;
    }
    return kd::qix::write_at(rec, kd::qix::reloc_entry(rec->fh, rec->self_rx), err);
}

int qix__write_imrec(qix__imrec *rec, int *err)
{
    // The order matters: qix__assign may move the record, and qix__write_phys takes the block from
    // the entry it updated.
    return qix__assign(rec, err) && qix__write_phys(rec, err);
}

int qix__fabricate_imrec(qix__fh *fh, int type, int rx, int length, qix__imrec **out, int *err)
{
    *err = 0;
    *out = nullptr;
    int bs = fh->block_size;
    // One block more than blocks_for asks for, so that modest growth needs no new heap block.
    // rec_len stays 0, as no place in the file is taken until qix__assign.
    int64_t capacity =
        (static_cast<int64_t>(kd::qix::blocks_for(length, bs)) + 1) * bs - QIX_RECHDR_LEN;
    qix__imrec *rec = make(kFabTag, fh, capacity, err);
    if (rec == nullptr) return 0;
    rec->rectype = type;
    rec->self_rx = rx;
    rec->used_len = length;
    *out = rec;
    return 1;
}

// May move the record, so other pointers to it or into its data go stale. When it fails, *recp is
// not changed.
int qix__resize_imrec(qix__imrec **recp, int length, int *err)
{
    *err = 0;
    qix__imrec *rec = *recp;
    // Within the capacity only the used length changes. The blocks held in the file are adjusted
    // later, by qix__assign.
    if (length <= rec->capacity) {
        rec->used_len = length;
        return 1;
    }
    int bs = rec->fh->block_size;
    int64_t bytes = static_cast<int64_t>(length) + QIX_RECHDR_LEN;
    bytes += padding_for(bytes, bs);
    // Rounded up so header and data fill whole blocks. With 512-byte blocks, 1000 bytes get 512 of
    // padding, and 1512 becomes 1536.
    bytes = (bytes + bs - 1) / bs * bs;
    int64_t capacity = bytes - QIX_RECHDR_LEN;
    size_t total = block_bytes(capacity);
    if (total == 0) {
        *err = QIX_ERR_RECORD_TOO_LONG;
        return 0;
    }
    auto *grown = static_cast<qix__imrec *>(kd::qix::resize(kResizeTag, rec, total));
    if (grown == nullptr) {
        *err = QIX_ERR_NO_MEMORY;
        return 0;
    }
    // Must run before capacity is updated, since the old value marks where the new bytes begin.
    std::memset(grown->data + grown->capacity, 0, static_cast<size_t>(capacity - grown->capacity));
    grown->capacity = static_cast<int>(capacity);
    grown->used_len = length;
    *recp = grown;
    return 1;
}

// Accepts a null err, a null recp and an already cleared pointer. It releases memory alone; the
// record's blocks and table entry remain.
int qix__free_imrec(qix__imrec **recp, int *err)
{
    if (err != nullptr) *err = 0;
    if (recp == nullptr || *recp == nullptr) return 1;
    kd::qix::release(kFreeTag, *recp);
    *recp = nullptr;
    kd::qix::count_freed();
    return 1;
}
