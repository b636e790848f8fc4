/* The checks of directory and stat records: every entry's framing, the
 * fields a namerec's flags announce, references to other records and to
 * the local archive map, and stat entries against their bitmaps. Findings
 * go to the trace; the callers decide what a failure means. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_entries.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

using kd::qix::get_be32;

// Once qix__check_stat has this many errors it stops going through the offset map. The entry
// walk's errors count towards the limit too.
constexpr int kMaxSlotErrors = 10;

// Record 0 is never valid. The range test has to come before the lookup, which takes rx as an
// index, and it is made unsigned so that a value with its top bit set is refused instead of
// turning into a negative index.
bool valid_rx(qix__fh *fh, uint32_t rx)
{
    return rx > 0 && rx < static_cast<uint32_t>(qix__reloc_recs(fh)) &&
           kd::qix::reloc_entry(fh, static_cast<int>(rx)) != 0;
}

/* The framing findings shared by both record checks: false (traced) when
 * the entry at p does not end by end, its counts differ or use the wrong
 * number of bytes. */
struct FrameCheck {
    const char *prefix; /* "(qixcd)" or "(qixcs)" */
    int rx;             /* traced as "in rx %d" */
    const char *bad;    /* "bad dir entry" or "bad stat entry" */
    const char *eod;    /* "eod" or "eos" */
    int code;
};

/* "in rx %d": formatted only for a finding, as the checks run on every
 * record written. */
struct Where {
    explicit Where(int rx) { std::snprintf(text, sizeof text, "in rx %d", rx); }
    const char *c_str() const { return text; }
    char text[32];
};

// An entry is a packed count of k bytes, its contents, and the same count again, readable
// backwards from the last byte. The count covers the whole entry: with count 20 and k 1, the
// contents are the 18 bytes from p + 1 and the reverse count is at p + 19. p must point at a
// readable byte even when no count can be unpacked, since that byte is then traced. f is filled in
// only on success.
bool check_frame(const FrameCheck &fc, const unsigned char *data, const unsigned char *p,
                 const unsigned char *end, int entno, kd::qix::Frame *f)
{
    uint32_t count = 0;
    int k = qix__get_packed(p, end, &count);
    int off = static_cast<int>(p - data), eod = static_cast<int>(end - data);
    // The smallest entry is one count byte, one content byte and one reverse count byte. The upper
    // bound must hold before the reverse count is read, or p + count - 1 could lie beyond end.
    if (k == 0 || count < 3 || count > static_cast<uint32_t>(end - p)) {
        qix__wt(QIX_WT_ERROR, fc.code, "%s %s %s\n", fc.prefix, fc.bad, Where(fc.rx).c_str());
        qix__wt(QIX_WT_ERROR, 0, "(\") entno %d, data offset 0x%X, %s offset 0x%X,\n", entno, off,
                fc.eod, eod);
        qix__wt(QIX_WT_ERROR, 0, "(\") count %d\n",
                k == 0 ? static_cast<int>(*p) : static_cast<int>(count));
        return false;
    }
    uint32_t rev = 0;
    int rk = 0;
    if (!kd::qix::reverse_count_at(p + k, p + count - 1, &rev, &rk) || rev != count) {
        qix__wt(QIX_WT_ERROR, fc.code, "%s %s %s\n", fc.prefix, fc.bad, Where(fc.rx).c_str());
        qix__wt(QIX_WT_ERROR, 0, "(\") entno %d, data offset 0x%X, %s offset 0x%X,\n", entno, off,
                fc.eod, eod);
        qix__wt(QIX_WT_ERROR, 0, "(\") count %d, rev count %d\n", static_cast<int>(count),
                static_cast<int>(rev));
        return false;
    }
    // Both counts have the right value here, but each must also use the fewest bytes. That makes
    // them equally wide, and the record checks rely on it when they take p + count - k as the end
    // of the contents.
    const char *which = nullptr;
    if (k != qix__packed_size(count))
        which = "entry count";
    else if (rk != qix__packed_size(rev))
        which = "entry reverse count";
    if (which != nullptr) {
        qix__wt(QIX_WT_ERROR, fc.code, "%s %s bytes-used is wrong %s\n", fc.prefix, which,
                Where(fc.rx).c_str());
        qix__wt(QIX_WT_ERROR, 0, "(\") entno %d, data offset 0x%X\n", entno, off);
        return false;
    }
    f->count = static_cast<int>(count);
    f->k = k;
    return true;
}

/* The directory check's walk over one directory. */
class DirCheck
{
  public:
    // The local archive map fills the space from QIX_DIR_AMAP to the first entry, four bytes a
    // slot: entries starting 12 bytes after it give 3 slots, so lamx 0 to 2. A negative offset
    // gives no slots here, and run() reports it before it looks at an entry.
    DirCheck(qix__dir_h *h, int mode, qix__dir_check_stats *stats)
        : h_(h), fh_(h->dir->fh), mode_(mode), stats_(stats)
    {
        own_map_ = h->dir->data[QIX_DIR_FLAGS] & QIX_DIRF_OWN_AMAP;
        int first = kd::qix::dir_entries_offset(h->dir);
        n_amx_ = first < 0 ? 0 : (first - QIX_DIR_AMAP) / 4;
    }

    int run(int *err);

  private:
    bool finding(const char *format, ...) __attribute__((format(printf, 2, 3)));
    void entno_line(const unsigned char *p) const
    {
        qix__wt(QIX_WT_ERROR, 0, "(\") entno %d, data offset 0x%X\n", entno_,
                static_cast<int>(p - h_->dir->data));
    }
    // The bound is tested first so that the read stays inside the map. A slot holding QIX_AMX_FREE
    // is not in use, so an entry may not refer to it.
    bool lamx_ok(uint32_t lamx) const
    {
        return lamx < static_cast<uint32_t>(n_amx_) &&
               get_be32(h_->dir->data + QIX_DIR_AMAP + 4 * lamx) != QIX_AMX_FREE;
    }
    bool position(const unsigned char *p, const kd::qix::Frame &f);
    bool namerec(qix__dir_rec *c, const kd::qix::Frame &f);
    bool bitmap_ok(const unsigned char *bits, int n, const unsigned char *p);
    bool reference_ok(const unsigned char *field, const char *what, const unsigned char *name);

    qix__dir_h *h_;
    qix__fh *fh_;
    int mode_;
    // May be null, in which case nothing is counted.
    qix__dir_check_stats *stats_;
    /* "in rx %d" of the directory, made at its first use. */
    const char *where()
    {
        if (where_[0] == '\0') std::snprintf(where_, sizeof where_, "in rx %d", h_->dir->self_rx);
        return where_;
    }
    // An empty string means that where() has not formatted it yet.
    char where_[32] = {};
    bool own_map_ = false;
    int n_amx_ = 0;
    // Counts from 1, as run() raises it before each entry is checked.
    int entno_ = 0;
    // Set by position() for a doubtful position length. The walk goes on, and run() returns the
    // milder error code only if nothing corrupt turns up.
    bool suspicious_ = false;
};

// Returns false in every case, so that a check can trace and fail in one return statement. Text
// beyond 511 characters is cut.
bool DirCheck::finding(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    qix__wt(QIX_WT_ERROR, QIX_ERR_CORRUPT_DIR, "%s", text);
    return false;
}

// After the count and the kind byte come a packed lamx, a packed ilx and then the position bytes,
// which run up to the reverse count. With count 13 and k 1, and one byte for each number, 13 - 1 -
// 4 = 8 position bytes are left.
bool DirCheck::position(const unsigned char *p, const kd::qix::Frame &f)
{
    const unsigned char *content_end = p + f.count - f.k;
    const unsigned char *q = p + f.k + 1;
    uint32_t lamx = 0, ilx = 0;
    int ls = qix__get_packed(q, content_end, &lamx);
    int is = ls != 0 ? qix__get_packed(q + ls, content_end, &ilx) : 0;
    // -1 stands for a lamx or ilx that could not be unpacked; it falls below the minimum in the
    // next test.
    int n = is != 0 ? static_cast<int>(content_end - (q + ls + is)) : -1;
    // An odd or out-of-range length only marks the directory as suspicious, because lamx is still
    // readable and can be checked below. If either number is unreadable the entry fails outright,
    // which makes the directory corrupt.
    if (n < 6 || n > QIX_POS_MAX || n % 2 != 0) {
        qix__wt(QIX_WT_ERROR, QIX_ERR_SUSPICIOUS_POSITION, "(qixcd) bad # position bytes, %d %s\n",
                n, where());
        entno_line(p);
        suspicious_ = true;
        if (ls == 0 || is == 0) return false;
    }
    if (own_map_ && !lamx_ok(lamx))
        return finding("(qixcd) lamx %d invalid %s, entno %d (pos)\n", static_cast<int>(lamx),
                       where(), entno_);
    if (stats_ != nullptr) {
        stats_->positions++;
        stats_->position_bytes += static_cast<uint64_t>(f.count);
    }
    return true;
}

// Bit i of the bitmap stands for lamx i, and each set bit must name a slot in use. A directory
// without its own map has nothing to compare with, so it passes.
bool DirCheck::bitmap_ok(const unsigned char *bits, int n, const unsigned char *)
{
    if (!own_map_) return true;
    for (int byte = 0; byte < n; ++byte) {
        if (bits[byte] == 0) continue; /* names no lamx */
        // Byte 2, for example, covers lamx 16 to 23.
        for (int i = 8 * byte; i < 8 * byte + 8; ++i)
            if (kd::qix::bit(bits, i) && !lamx_ok(static_cast<uint32_t>(i)))
                return finding("(qixcd) lamx %d invalid %s, entno %d\n", i, where(), entno_);
    }
    return true;
}

/* The rx in field must name an allocated record. */
bool DirCheck::reference_ok(const unsigned char *field, const char *what, const unsigned char *name)
{
    uint32_t rx = get_be32(field);
    if (valid_rx(fh_, rx)) return true;
    finding("(qixcd) invalid %s rx %s\n", what, where());
    // The name is printed as a C string, so namerec() may call this only after it has found the
    // terminating zero.
    qix__wt(QIX_WT_ERROR, 0, "(\") %s rx is %d in leaf %s\n", what, static_cast<int>(rx),
            reinterpret_cast<const char *>(name));
    return false;
}

// Walks the fields in their stored order: zero-terminated name, subdir rx, somx, erec rx, aref
// count with its bitmap, isdir bitmap. q is the current place and expected adds up the bytes used,
// both counts and the kind byte included. A five-character name with a subdir rx and one-byte
// counts uses 3 + 6 + 4 = 13 bytes. A field added to the record must advance both q and expected,
// and in the same order as in namerec_at.
bool DirCheck::namerec(qix__dir_rec *c, const kd::qix::Frame &f)
{
    unsigned char *p = c->cur;
    int flags = c->kind;
    /* The field addresses the accessors (qix__stat and the rest) give the
     * cursor, laid out once: they must agree with this walk. */
    kd::qix::Namerec layout;
    // If the entry cannot be laid out, the addresses stay null and the first comparison with q
    // fails, so that case is reported too.
    const bool laid_out = c->cur != nullptr && c->cur < c->end && c->kind < QIX_KIND_POSITION &&
                          kd::qix::namerec_at(c->cur, c->end, c->kind, &layout);
    const unsigned char *const stat_at = laid_out ? layout.somx : nullptr;
    const unsigned char *const error_at = laid_out ? layout.erec : nullptr;
    const unsigned char *const aref_at = laid_out ? layout.aref : nullptr;
    const unsigned char *const isdir_at = laid_out && (flags & QIX_NR_AREF)
                                              ? layout.aref + layout.aref_count_size + layout.n
                                              : nullptr;
    const unsigned char *content_end = p + f.count - f.k;
    const unsigned char *name = p + f.k + 1;
    // The search stops at the reverse count, so a name without its zero cannot run into the next
    // entry.
    const void *zero = std::memchr(name, 0, static_cast<size_t>(content_end - name));
    // The two counts of k bytes each, and the kind byte.
    int expected = 2 * f.k + 1;
    auto too_long = [&](int need) {
        finding("(qixcd) namerec uses %d bytes, should use %d %s\n", f.count, need, where());
        entno_line(p);
        return false;
    };
    if (zero == nullptr) return too_long(expected + static_cast<int>(content_end - name) + 1);
    int name_len = static_cast<int>(static_cast<const unsigned char *>(zero) - name);
    expected += name_len + 1;
    // A byte with its high bit set gives one warning for the name and does not fail the entry.
    if (mode_ & QIX_CHECK_NAMES) {
        for (int i = 0; i < name_len; ++i)
            if (name[i] & 0x80) {
                qix__wt(QIX_WT_WARNING, 0, "(qixcd) funky name (MSB set) %s\n", where());
                entno_line(p);
                break;
            }
    }
    const unsigned char *q = name + name_len + 1;
    // Captures q by reference, so it measures from wherever the walk has got to.
    auto room = [&](int n) { return content_end - q >= n; };
    if (flags & QIX_NR_SUBDIR) {
        if (!room(4)) return too_long(expected + 4);
        if (!reference_ok(q, "subdir", name)) return false;
        q += 4;
        expected += 4;
    }
    // Compared whether or not the flag is set: for an absent field, namerec_at must still give the
    // place where the field would start. The erec and aref comparisons below work the same way.
    if (stat_at != q) return finding("(qixcd) qix__stat returned wrong addr %s\n", where());
    if (flags & QIX_NR_STAT) {
        // A wide somx is a plain four-byte field. The other form is packed and must use the fewest
        // bytes that hold its value.
        int size = 4;
        if (!(flags & QIX_NR_SOMX_WIDE)) {
            uint32_t somx = 0;
            size = qix__get_packed(q, content_end, &somx);
            if (size == 0) return too_long(expected + 1);
            if (size != qix__packed_size(somx))
                return finding("(qixcd) somx bytes-used is wrong %s\n", where());
        } else if (!room(4)) {
            return too_long(expected + 4);
        }
        q += size;
        expected += size;
    }
    if (error_at != q) return finding("(qixcd) qix__error_text returned wrong addr %s\n", where());
    if (flags & QIX_NR_ERROR) {
        if (!room(4)) return too_long(expected + 4);
        if (!reference_ok(q, "erec", name)) return false;
        q += 4;
        expected += 4;
    }
    if (aref_at != q) return finding("(qixcd) qix__aref returned wrong addr %s\n", where());
    int n = 0;
    if (flags & QIX_NR_AREF) {
        uint32_t count = 0;
        int size = qix__get_packed(q, content_end, &count);
        if (size == 0) return too_long(expected + 1);
        if (size != qix__packed_size(count))
            return finding("(qixcd) wrong aref table count bytes %s\n", where());
        // The isdir bitmap is as long as the aref bitmap, so room for both is established here,
        // before either is read.
        if (!room(size + static_cast<int>(count) * ((flags & QIX_NR_ISDIR) ? 2 : 1)))
            return too_long(expected + size + static_cast<int>(count));
        n = static_cast<int>(count);
        if (!bitmap_ok(q + size, n, p)) return false;
        q += size + n;
        expected += size + n;
        if (isdir_at != q) {
            finding("(qixcd) qix__isdir returned wrong addr %s\n", where());
            entno_line(p);
            return false;
        }
    }
    if (flags & QIX_NR_ISDIR) {
        // The isdir bitmap has no length of its own and takes n from the aref field, so it cannot
        // stand alone.
        if (!(flags & QIX_NR_AREF)) {
            finding("(qixcd) ISDIR flag set w/o AREF %s\n", where());
            entno_line(p);
            return false;
        }
        if (!bitmap_ok(q, n, p)) return false;
        q += n;
        expected += n;
    }
    // Every field fitted, but bytes left over between the last field and the reverse count are a
    // finding as well.
    if (expected != f.count) return too_long(expected);
    if (stats_ != nullptr) {
        (flags & QIX_NR_SUBDIR ? stats_->namerecs_subdir : stats_->namerecs_plain)++;
        stats_->namerec_bytes += static_cast<uint64_t>(f.count);
        stats_->name_chars += static_cast<uint64_t>(name_len);
    }
    return true;
}

// Returns 1 for a good directory, or 0 with *err set. The header's references and the map are
// checked before the entries, and the first corrupt entry ends the walk.
int DirCheck::run(int *err)
{
    *err = 0;
    qix__imrec *rec = h_->dir;
    uint32_t parent = get_be32(rec->data + QIX_DIR_PARENT_RX);
    uint32_t stat_rx = get_be32(rec->data + QIX_DIR_STAT_RX);
    // A parent rx of 0 is accepted without a lookup, and so is a stat rx of 0 below.
    if (parent != 0 && !valid_rx(fh_, parent)) {
        finding("(qixcd) parent rx %d is bad %s\n", static_cast<int>(parent), where());
        *err = QIX_ERR_CORRUPT_DIR;
        return 0;
    }
    if (stat_rx != 0 && !valid_rx(fh_, stat_rx)) {
        finding("(qixcd) stat rx %d is bad %s\n", static_cast<int>(stat_rx), where());
        *err = QIX_ERR_CORRUPT_DIR;
        return 0;
    }
    if (kd::qix::dir_entries_offset(rec) < 0) {
        finding("(qixcd) local archive map runs past the data %s\n", where());
        *err = QIX_ERR_CORRUPT_DIR;
        return 0;
    }
    FrameCheck fc{"(qixcd)", rec->self_rx, "bad dir entry", "eod", QIX_ERR_CORRUPT_DIR};
    qix__dir_rec c;
    qix__dir_rec_init(&c, h_);
    bool ok = true;
    int step_err = 0;
    const unsigned char *previous = nullptr;
    while (ok && qix__dir_rec_next(&c, &step_err)) {
        ++entno_;
        kd::qix::Frame f;
        unsigned char *p = c.cur;
        // The frame is checked before anything else in the entry, since both record checks work
        // out their end of contents from its count and k.
        if (!check_frame(fc, rec->data, p, c.end, entno_, &f)) {
            ok = false;
            break;
        }
        // The kind byte follows the count directly. Type bits of zero mean a namerec.
        unsigned char type = p[f.k] & QIX_KIND_TYPE_MASK;
        if (type == QIX_KIND_POSITION) {
            ok = position(p, f);
        } else if (type != 0) {
            finding("(qixcd) directory entry has unknown type %s\n", where());
            entno_line(p);
            ok = false;
        } else {
            ok = namerec(&c, f);
        }
        // Kept for the trace: when the cursor fails to step, this is the last entry known to be
        // readable.
        previous = p;
    }
    // The cursor returns zero both at the end of the directory and on trouble; step_err tells the
    // two apart.
    if (ok && step_err != 0) {
        finding("(qixcd) qix__dir_rec_next detected trouble %s\n", where());
        if (previous != nullptr)
            qix__wt(QIX_WT_ERROR, 0, "(\") previous data offset 0x%X\n",
                    static_cast<int>(previous - rec->data));
        ok = false;
    }
    qix__dir_rec_term(&c);
    // From database version 16 on, a directory must carry its own archive map, unless
    // qix__avoid_lamap_check turns this off. It is tested only when the entries themselves were
    // good.
    if (ok && !qix__avoid_lamap_check && !own_map_ &&
        kd::qix::hdr_byte(fh_, QIX_HDR_DB_VERSION) >= 16) {
        finding("(qixcd) no local archive map %s\n", where());
        ok = false;
    }
    if (!ok) {
        *err = QIX_ERR_CORRUPT_DIR;
        return 0;
    }
    // Tested after ok, so that corruption takes precedence over a suspicious position.
    if (suspicious_) {
        *err = QIX_ERR_SUSPICIOUS_POSITION;
        return 0;
    }
    return 1;
}

} // namespace

// The counts are added to stats entry by entry, so after a failure they cover the entries that
// passed before it. stats may be null.
int qix__check_dir(qix__dir_h *handle, int mode, qix__dir_check_stats *stats, int *err)
{
    DirCheck check(handle, mode, stats);
    return check.run(err);
}

// An entry holds its count, a packed n of d bytes, two runs of n bytes, one item of z bytes for
// each bit set in the second run, and the reverse count. With k, d and n all 1, z 20 and two bits
// set, the length must be 2 + 2 + 1 + 40 = 45. Returns 1 if the length agrees, or 0 with *err set.
int qix__check_stat_entry(const char *tag, int rx, int somx, const unsigned char *data,
                          const unsigned char *entry, int *err)
{
    *err = 0;
    int flags = 0, z = 0;
    kd::qix::stat_format(data, &flags, &z);
    uint32_t count = 0, n = 0;
    int k = qix__get_packed(entry, entry + 3, &count);
    int d = 0;
    // n is read only if the count leaves room for both counts. Otherwise d stays 0 and the entry
    // is reported as size trouble.
    if (k != 0 && count >= static_cast<uint32_t>(2 * k))
        d = qix__get_packed(entry + k, entry + count - k, &n);
    // Computed in 64 bits so that a huge n cannot wrap round and look small. An unreadable n is
    // counted as one byte, which matters only for the traced total.
    int64_t fixed = 2 * k + 2 * static_cast<int64_t>(n) + (d == 0 ? 1 : d);
    const char *trouble = nullptr;
    if (k == 0 || d == 0 || count < fixed)
        trouble = "size trouble";
    else if ((count - fixed) % z != 0)
        trouble = "bad residual space";
    if (trouble != nullptr) {
        *err = QIX_ERR_CORRUPT_STAT;
        qix__wt(QIX_WT_ERROR, *err, "(qixcse) corrupt stat entry: %s %s, stat rx=%d, somx=%d,\n",
                tag, trouble, rx, somx);
        qix__wt(QIX_WT_ERROR, 0,
                "                             entry len=%d, total used (less stat data)=%d\n",
                static_cast<int>(count), static_cast<int>(fixed));
        return 0;
    }
    // The second run of n bytes. The test of count against fixed has shown that it lies within the
    // entry, so the loop may read it.
    const unsigned char *change = entry + k + d + n;
    int items = 0;
    for (uint32_t i = 0; i < n; ++i)
        items += __builtin_popcount(change[i]);
    int64_t expected = fixed + static_cast<int64_t>(z) * items;
    if (expected != count) {
        *err = QIX_ERR_CORRUPT_STAT;
        qix__wt(QIX_WT_ERROR, *err,
                "(qixcse) corrupt stat entry: %s entry len=%d, total used=%d in %d stat items\n",
                tag, static_cast<int>(count), static_cast<int>(expected), items);
        return 0;
    }
    return 1;
}

// Goes over the record twice: entry by entry from the front, then slot by slot through the offset
// map, and compares how many each way found. Unlike the directory check it carries on after most
// findings and adds them up. Returns 1 only if there were none.
int qix__check_stat(int rx, qix__imrec *rec, qix__stat_check_stats *stats, int *err)
{
    *err = 0;
    int errors = 0;
    int start = kd::qix::stat_entries_offset(rec);
    int flags = 0, z = 0;
    if (start < 0 || !kd::qix::stat_format(rec->data, &flags, &z)) {
        *err = QIX_ERR_CORRUPT_STAT;
        qix__wt(QIX_WT_ERROR, *err, "(qixcs) bad header or offset map in rx %d\n", rx);
        return 0;
    }
    FrameCheck fc{"(qixcs)", rx, "bad stat entry", "eos", QIX_ERR_CORRUPT_STAT};
    const unsigned char *data = rec->data, *end = data + rec->used_len, *p = data + start;
    int walked = 0, entno = 0;
    uint64_t bytes = 0;
    while (p < end) {
        ++entno;
        uint32_t count = 0;
        int k = qix__get_packed(p, end, &count);
        // Tested ahead of check_frame so that a short length gets a message of its own.
        if (k == 0 || count < 3) {
            qix__wt(QIX_WT_ERROR, QIX_ERR_CORRUPT_STAT, "(qixcs) entry length is short in rx %d\n",
                    rx);
            qix__wt(QIX_WT_ERROR, 0, "(\") entno %d, data offset 0x%X, length %d\n", entno,
                    static_cast<int>(p - data),
                    k == 0 ? static_cast<int>(*p) : static_cast<int>(count));
            ++errors;
            break;
        }
        kd::qix::Frame f;
        if (!check_frame(fc, data, p, end, entno, &f)) {
            // Without a trustworthy count there is no way to find the next entry, so the walk ends
            // here.
            ++errors;
            break;
        }
        ++walked;
        bytes += static_cast<uint64_t>(f.count);
        p += f.count;
    }
    // After a break p still points at the entry that failed, so a broken entry normally gives this
    // second finding too.
    if (p != end) {
        qix__wt(QIX_WT_ERROR, QIX_ERR_CORRUPT_STAT,
                "(qixcs) rx %d should have %d bytes but has %d\n", rx, static_cast<int>(p - data),
                rec->used_len);
        ++errors;
    }
    uint32_t n_ents = get_be32(data + QIX_STAT_N_ENTS);
    int checked = 0;
    for (uint32_t s = 0; s < n_ents && errors < kMaxSlotErrors; ++s) {
        uint32_t off = get_be32(data + QIX_STAT_OMAP + 4 * s);
        // An offset of 0 marks a slot without an entry.
        if (off == 0) continue;
        ++checked;
        kd::qix::Frame f;
        // The offset must fall between the first entry and the end of the used data before a frame
        // is read there.
        if (off < static_cast<uint32_t>(start) || off >= static_cast<uint32_t>(rec->used_len) ||
            !kd::qix::frame_at(data + off, end, &f)) {
            qix__wt(QIX_WT_ERROR, QIX_ERR_CORRUPT_STAT,
                    "(qixcs) somx %d offset 0x%X is not an entry in rx %d\n", static_cast<int>(s),
                    off, rx);
            ++errors;
            continue;
        }
        int e = 0;
        if (!qix__check_stat_entry("qixcs", rx, static_cast<int>(s), data, data + off, &e))
            ++errors;
    }
    // Each entry should be reached through one slot, so five entries with four used slots is an
    // error. The comparison is skipped at the error limit, because the slot loop may then have
    // stopped early.
    if (errors < kMaxSlotErrors && checked != walked) {
        qix__wt(QIX_WT_ERROR, QIX_ERR_CORRUPT_STAT,
                "(qixcs) rx %d has %d valid offset map ents but %d record ents\n", rx, checked,
                walked);
        ++errors;
    }
    // Added even when errors were found; the entry figures then cover just the entries whose
    // frames were good.
    if (stats != nullptr) {
        stats->entries += static_cast<uint64_t>(walked);
        stats->entry_bytes += bytes;
        stats->slots += n_ents;
    }
    if (errors != 0) {
        *err = QIX_ERR_CORRUPT_STAT;
        return 0;
    }
    return 1;
}
