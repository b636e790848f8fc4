/* Catalog database, server side: the per-thread cache of open tables with
 * their delayed closing, key starts, searches, new objects, the local find,
 * read, write, update and delete operations, and the backup copy. */
#include "core/catalog/catalog_database.h"
#include "core/catalog/internal/catalog_database_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <sys/stat.h>

#include "core/catalog/deleted_archives.h"
#include "core/config/configuration.h"
#include "platform/diagnostics/trace_buffer.h"
#include "platform/files/checked_calls.h"
#include "platform/files/file_io.h"
#include "platform/memory/memory.h"

using namespace kd::qdb;

namespace
{

/* The trace tags of the operations. */
const char kTagKeyStart[] = "CVqdb/set_isam_index";
const char kTagSearch[] = "CVqdb/search";
const char kTagOidCurrent[] = "CVqdb/make_oid_current";
const char kTagNewData[] = "CVqdb/new_object_data";
const char kTagNewObject[] = "CVqdb/make_new_object";
const char kTagFind[] = "CVqdb/local_find_object";
const char kTagWrite[] = "CVqdb/local_write_object";
const char kTagOpen[] = "CVqdb/open_int";

/* The label a trace line starts with: the tag in parentheses padded to 26
 * columns, the type's 12-character name and the file's current record. */
std::string label(const char *tag, const qdb_table *t)
{
    // The file's status is asked only for an open table; without one, or when the query fails, the
    // record number shows as 0.
    char head[40], text[100];
    std::snprintf(head, sizeof head, "(%s)", tag);
    const char *name = "No Handle";
    long currec = 0;
    if (t != nullptr) {
        const Layout *l = layout(t->type);
        name = l != nullptr ? l->trace_name : "?";
        struct isfdstate st {
        };
        if (t->fd >= 0 && isfdmap(t->fd, &st) == 0) currec = st.fs_currec;
    }
    std::snprintf(text, sizeof text, "%-26s%-12s cur rec %5ld  ", head, name, currec);
    return text;
}

/* A failure line: blanks where the label would stand. */
void trace_failure(const char *what, int err)
{
    trc__record("%-26s %s FAILED %X", "", what, unsigned(err));
}

// The first four bytes of the buffer are the oid, big-endian. A value other than 0 means that the
// buffer holds that record and the file stands on it. make_oid_current relies on this, which is
// why failing operations reset it to 0.
int32_t buffer_oid(const qdb_table *t)
{
    return int32_t(get_be32(t->record));
}

void set_buffer_oid(qdb_table *t, int32_t oid)
{
    put_be32(t->record, uint32_t(oid));
}

int fail(int code, int *err)
{
    *err = code;
    return 0;
}

/* The ISAM library's error of a direct call. */
int fail_isam(int *err)
{
    // No code is passed in, so this must directly follow the failed call, before another ISAM call
    // replaces the library's error.
    is__xlate_error(err);
    return 0;
}

/* Starts key number key with the length and mode, unless the file already
 * runs on that key with that length and the mode is ISCURR. */
int key_start(qdb_table *t, int key, int len, int mode, int *err)
{
    struct isfdstate before {
    };
    if (isfdmap(t->fd, &before) != 0) return fail_isam(err);
    is_key_entry &k = t->desc.keys[key];
    // Saves a restart when consecutive steps use the same key. The library's status supplies the
    // index; the length is compared with key_len, which the table remembers from the last start.
    if (mode == ISCURR && before.fs_curindex == k.index_number && t->key_len == len) return 1;
    trc__record("%sindex_no %d, key_len %d, isflags %o", label(kTagKeyStart, t).c_str(), key, len,
                unsigned(mode));
    if (!is__start(t->fd, &k.key, len, reinterpret_cast<char *>(t->record), mode, err)) return 0;
    if (mode == ISCURR) {
        struct isfdstate after {
        };
        // A change of key under ISCURR must leave the file on the same record, because next_in_key
        // steps on from there. If the start moved it, isgoto returns to the old record.
        if (before.fs_currec != 0 && isfdmap(t->fd, &after) == 0 &&
            after.fs_currec != before.fs_currec && isgoto(t->fd, before.fs_currec) != 0)
            return fail_isam(err);
    }
    t->key_len = len;
    return 1;
}

/* One search step on a key with the search value already in the buffer. */
int search_step(qdb_table *t, int key, int len, int read_mode, int *err)
{
    trc__record("%skey %d, key_len %d, mode %d", label(kTagSearch, t).c_str(), key, len, read_mode);
    bool ok = key_start(t, key, len, ISCURR, err);
    // ISCURR needs a current record, and the file may have none. A search that does not depend on
    // the position then starts at the first record; a relative read fails.
    if (!ok && *err == IS_ERR_NO_CURRENT && read_mode != ISNEXT && read_mode != ISPREV &&
        read_mode != ISCURR)
        ok = key_start(t, key, len, ISFIRST, err);
    if (ok) ok = is__read(t->fd, reinterpret_cast<char *>(t->record), read_mode, err);
    if (ok) return 1;
    // No match and end of file become one code, by which find decides whether to create a record
    // and callers see that there are no more.
    if (*err == IS_ERR_NO_RECORD || *err == IS_ERR_END_OF_FILE) *err = QDB_ERR_NOT_FOUND;
    trace_failure("search", *err);
    // The buffer may still hold the oid looked for. Without the reset, the next make_oid_current
    // for that oid would take the failed search for a loaded record.
    set_buffer_oid(t, 0);
    return 0;
}

int make_oid_current(qdb_table *t, int32_t oid, int *err)
{
    if (oid <= 0) return fail(QDB_ERR_BAD_OID, err);
    if (t->fd < 0) return fail(QDB_ERR_NOT_OPEN, err);
    // The record is already loaded, so the buffer serves as it is, without another read of the
    // file.
    if (buffer_oid(t) == oid) return 1;
    trc__record("%soid %d", label(kTagOidCurrent, t).c_str(), oid);
    set_buffer_oid(t, oid);
    // Key 0 with 4 bytes is the oid key, and the line above has just put the search value in its
    // place.
    return search_step(t, 0, 4, ISEQUAL, err);
}

/* Writes a 64-bit counter's "unknown" where the record has room. */
void put_unknown64(qdb_table *t, int offset)
{
    if (offset + 8 > t->desc.reclen) return;
    // Low word 0 and high word QDB_KB_UNKNOWN, the same form derive64 gives an unknown counter.
    put_be32(t->record + offset, 0);
    put_be32(t->record + offset + 4, QDB_KB_UNKNOWN);
}

void new_object_data(qdb_table *t)
{
    trc__record("%slen %d", label(kTagNewData, t).c_str(), t->desc.reclen);
    // Starts from zeros so that nothing of the previously loaded record carries over into the new
    // one.
    std::memset(t->record, 0, size_t(t->desc.reclen));
    switch (t->type) {
    case QDB_VOLUME:
        put_unknown64(t, QDB_VOL_KB_REMAINING);
        put_unknown64(t, QDB_VOL_VOL_SIZE);
        break;
    case QDB_ARCHIVE:
        put_unknown64(t, QDB_ARC_KB);
        break;
    case QDB_WORKLIST:
        if (QDB_WL_UNNAMED + 4 <= t->desc.reclen)
            put_be32(t->record + QDB_WL_UNNAMED, QDB_KB_UNKNOWN);
        break;
    }
}

int make_new_object(qdb_table *t, int *err)
{
    // Prepares the record in the buffer only; find adds the item's value and writes it. The
    // defaults come first because they zero the whole buffer, oid included.
    new_object_data(t);
    long id;
    if (isuniqueid(t->fd, &id) != 0) return fail_isam(err);
    set_buffer_oid(t, int32_t(id));
    trc__record("%soid %ld", label(kTagNewObject, t).c_str(), id);
    return 1;
}

bool fits(const qdb_table *t, const Piece &p)
{
    // Tables of an older form can have shorter records, and callers skip a field that would end
    // past them. A 4-byte field at offset 100 needs a record of at least 104 bytes.
    return p.record + p.width <= t->desc.reclen;
}

/* Puts a host-form value into the fields of record. */
void put_value(const qdb_table *t, unsigned char *record, const ItemUse &use,
               const qdb_item_value *value)
{
    for (int i = 0; i < use.pieces; ++i) {
        const Piece &p = use.piece[i];
        if (!fits(t, p)) continue;
        unsigned char *dst = record + p.record;
        switch (p.kind) {
        case kInt32: {
            int32_t v;
            std::memcpy(&v, value->bytes + p.area, 4);
            // Numbers arrive as 32-bit host words and are stored big-endian. A 2-byte field takes
            // the low half: 258 becomes the bytes 1 and 2.
            if (p.width == 4) {
                put_be32(dst, uint32_t(v));
            } else {
                dst[0] = uint8_t(uint32_t(v) >> 8);
                dst[1] = uint8_t(v);
            }
            break;
        }
        case kText: {
            // At most width - 1 characters are taken, 31 for a 32-byte field, and the rest is
            // zeroed, so that no remains of an earlier text get into the key.
            size_t len = strnlen(value->text + p.area, size_t(p.width) - 1);
            std::memset(dst, 0, size_t(p.width));
            std::memcpy(dst, value->text + p.area, len);
            break;
        }
        case kByte:
        case kRaw:
            std::memcpy(dst, value->bytes + p.area, size_t(p.width));
            break;
        }
    }
}

/* Whether the buffer's record holds the value in the item's fields. */
bool matches(const qdb_table *t, const ItemUse &use, const qdb_item_value *value)
{
    // The value goes into a copy of the record by the same route as for a search or write, so both
    // sides have the same byte order and text length when compared.
    std::string want(reinterpret_cast<const char *>(t->record), size_t(t->desc.reclen));
    auto *w = reinterpret_cast<unsigned char *>(want.data());
    put_value(t, w, use, value);
    for (int i = 0; i < use.pieces; ++i) {
        const Piece &p = use.piece[i];
        if (!fits(t, p)) continue;
        const unsigned char *have = t->record + p.record, *expect = w + p.record;
        // Text counts only up to its terminating zero; the other kinds need every byte equal.
        bool same = p.kind == kText
                        ? std::strncmp(reinterpret_cast<const char *>(have),
                                       reinterpret_cast<const char *>(expect), size_t(p.width)) == 0
                        : std::memcmp(have, expect, size_t(p.width)) == 0;
        if (!same) return false;
    }
    return true;
}

/* The next record in the item key's order after the current one; with
 * compare, it must still hold the value. */
int next_in_key(qdb_table *t, const ItemUse &use, const qdb_item_value *value, bool compare,
                int *err)
{
    // Relies on the file standing on the record to step from. The step may change the key, and
    // key_start keeps the position when it does.
    if (!search_step(t, use.key, use.key_len, ISNEXT, err)) return 0;
    // Records with equal values lie together in key order, so the first one that differs ends the
    // run. Resetting the oid keeps that record from passing as a result.
    if (compare && !matches(t, use, value)) {
        trace_failure("search", QDB_ERR_NOT_FOUND);
        set_buffer_oid(t, 0);
        return fail(QDB_ERR_NOT_FOUND, err);
    }
    return 1;
}

int find(qdb_table *t, int item, const qdb_item_value *value, int flags, int32_t *oid, int *created,
         int *err)
{
    // An unknown item and an unknown type both have no use here; the layout tells which of the two
    // errors applies.
    const ItemUse *use = item_use(t->type, item);
    if (use == nullptr) return fail(layout(t->type) ? QDB_ERR_BAD_ITEM : QDB_ERR_BAD_TYPE, err);
    bool scan = (flags & QDB_FIND_SCAN) != 0;
    bool next = !scan && (flags & QDB_FIND_NEXT) != 0;
    if ((scan || next || item != QDB_ITEM_OID) && use->key < 0) return fail(QDB_ERR_BAD_ITEM, err);

    if (scan) {
        // A scan visits records in key order whatever value they hold: oid 0 starts at the first,
        // another oid goes on behind that record.
        if (*oid == 0) {
            if (!search_step(t, use->key, use->key_len, ISFIRST, err)) return 0;
        } else if (!make_oid_current(t, *oid, err) || !next_in_key(t, *use, value, false, err)) {
            return 0;
        }
    } else if (next) {
        // Needs the oid of the previous hit in *oid; the record after it must still hold the
        // value.
        if (!make_oid_current(t, *oid, err) || !next_in_key(t, *use, value, true, err)) return 0;
    } else if (item == QDB_ITEM_OID && value->words[0] != 0) {
        if (!make_oid_current(t, value->words[0], err)) return 0;
    } else {
        /* Item 0 with oid 0 names nothing to look for: it can only make. */
        if (item == QDB_ITEM_OID && !(flags & QDB_FIND_NEW)) return fail(QDB_ERR_BAD_ITEM, err);
        bool found = false;
        if (!(flags & QDB_FIND_NEW)) {
            put_value(t, t->record, *use, value);
            found = search_step(t, use->key, use->key_len, ISEQUAL, err);
            if (!found && *err != QDB_ERR_NOT_FOUND) return 0;
        }
        // The search has already left QDB_ERR_NOT_FOUND in err.
        if (!found && !(flags & (QDB_FIND_CREATE | QDB_FIND_NEW))) return 0;
        if (!found) {
            if (!make_new_object(t, err)) return 0;
            // For QDB_ITEM_OID the value is 0 here, and storing it would wipe out the oid just
            // assigned.
            if (item != QDB_ITEM_OID) put_value(t, t->record, *use, value);
            if (iswrcurr(t->fd, reinterpret_cast<char *>(t->record)) != 0) return fail_isam(err);
            // Reads the new record back by its oid, so that buffer and file position agree for the
            // calls that follow.
            if (!search_step(t, 0, 4, ISEQUAL, err)) return 0;
            *created = 1;
        }
    }
    // A record just made is handed out whatever its state. Otherwise deleted ones are stepped
    // over: a search by value ends with QDB_ERR_NOT_FOUND once the value differs, while a scan
    // runs on towards the end of the file.
    while (!*created && (flags & QDB_FIND_SKIP_DELETED) && qdb__data_says_deleted(t))
        if (!next_in_key(t, *use, value, !scan, err)) return 0;
    return 1;
}

/* Writes the 64-bit value of a counter whose 64-bit form is 0 and whose
 * 32-bit form is not into the copy out of n bytes. */
void derive64(const qdb_table *t, unsigned char *out, int n, int off64, int off32)
{
    if (off64 + 8 > t->desc.reclen || off64 + 8 > n) return;
    const unsigned char *rec = t->record;
    // A 64-bit value that is already there takes precedence over the 32-bit one.
    if (get_be32(rec + off64) != 0 || get_be32(rec + off64 + 4) != 0) return;
    uint32_t v32 = get_be32(rec + off32);
    if (v32 == 0) return;
    // A plain count keeps its value: 500 gives low 500 and high 0. The special values move to the
    // high word, with low 0 for QDB_KB_UNKNOWN and low 1 for QDB_KB_FULL.
    uint32_t low = v32, high = 0;
    if (v32 == QDB_KB_UNKNOWN || v32 == QDB_KB_FULL) {
        low = v32 == QDB_KB_FULL ? 1 : 0;
        high = QDB_KB_UNKNOWN;
    }
    put_be32(out + off64, low);
    put_be32(out + off64 + 4, high);
}

/* Gives every reader the size meant of a section whose size words were
 * stored swapped. */
void unswap_section_kb(unsigned char *out, int n)
{
    if (QDB_ARC_KB + 8 > n) return;
    const uint64_t kb = qdb__section_kb(get_be32(out + QDB_ARC_KB), get_be32(out + QDB_ARC_KB + 4));
    put_be32(out + QDB_ARC_KB, uint32_t(kb));
    put_be32(out + QDB_ARC_KB + 4, uint32_t(kb >> 32));
}

qdb_table *new_entry(State &s, int type)
{
    void *mem = mm__malloc(kEntryTag, int(sizeof(qdb_table)));
    if (mem == nullptr) return nullptr;
    auto *t = new (mem) qdb_table();
    t->type = type;
    // The cache owns the entry. close_table leaves it there, so qdb__open_int can use it again for
    // the same type.
    s.cache.insert(s.cache.begin(), TablePtr(t));
    return t;
}

bool table_exists(const char *path)
{
    std::string dat = std::string(path) + ".dat";
    struct stat st;
    return cs__stat(dat.c_str(), &st) == 0;
}

/* Copies a file to its name with ".bak" added, through a temporary file. */
int copy_to_backup(const std::string &source, int *err)
{
    // The copy is made under a temporary name and then renamed, so an earlier backup stays in
    // place until the new one is complete.
    std::string backup = source + ".bak", temp = backup + kCopyTempSuffix;
    char name[FS_PATH_MAX];
    int which;
    if (!fs__copy_file64(source.c_str(), temp.c_str(), FS_COPY_REPLACE, name, sizeof name, &which,
                         err))
        return 0;
    // errno is saved before the unlink, which could change it.
    if (cs__movefileex(temp.c_str(), backup.c_str(), CS_MOVEFILE_REPLACE_EXISTING) == 0) {
        *err = errno;
        cs__unlink(temp.c_str());
        return 0;
    }
    return 1;
}

} // namespace

void kd::qdb::close_table(qdb_table *t)
{
    // The entry is reset, not freed: fd -1 marks it closed. Its record buffer is released, so
    // pointers obtained from qdb__table_parts end here.
    if (t->fd >= 0) {
        int err;
        is__close(t->fd, &err);
    }
    t->fd = -1;
    t->refs = 0;
    t->close_time = 0;
    std::memset(&t->desc, 0, sizeof t->desc);
    if (t->record != nullptr) mm__free(kRecordTag, t->record);
    t->record = nullptr;
}

int qdb__local_init(void)
{
    qdb__init();
    State *s = state();
    // Calls are counted: the first one runs qda__init, and only the last matching qdb__local_term
    // runs qda__term.
    if (s != nullptr && s->local_count++ == 0) qda__init();
    return QDB_VERSION;
}

void qdb__local_term(void)
{
    State *s = state();
    if (s == nullptr || s->local_count <= 0) return;
    if (--s->local_count == 0) {
        // Drops the entries whatever their reference counts, so table pointers must not be used
        // afterwards.
        s->cache.clear();
        qda__term();
    }
    qdb__term();
}

int qdb__open_int(int type, char *path, int flags, qdb_table **table, int *err)
{
    *err = 0;
    *table = nullptr;
    State *s = state();
    if (s == nullptr) return fail(QDB_ERR_NOT_OPEN, err);
    qdb_table probe;
    probe.type = type;
    trc__record("%stype %d, flags 0x%X", label(kTagOpen, &probe).c_str(), type, unsigned(flags));
    const Layout *l = layout(type);
    if (l == nullptr) return fail(QDB_ERR_BAD_TYPE, err);

    qdb_table *t = nullptr;
    for (const TablePtr &e : s->cache)
        if (e->type == type) t = e.get();
    // A type has one open table, shared by its users. Setting close_time to 0 takes back a table
    // waiting for its delayed closing; path and flags have no effect in this case.
    if (t != nullptr && t->fd >= 0) {
        t->refs++;
        t->close_time = 0;
        *table = t;
        return 1;
    }
    if (t == nullptr && (t = new_entry(*s, type)) == nullptr) return fail(QDB_ERR_NO_MEMORY, err);

    bool build = (flags & QDB_OPEN_BUILD) != 0;
    char own[QDB_PATH_MAX];
    const char *name = own;
    // A path with text is used as it is. An empty one receives the built name, so its buffer must
    // have room for it; null leaves the name unreported.
    if (path != nullptr && path[0] != '\0') {
        name = path;
        int failed;
        if (build && !fs__vfy_dirs(path, 0, 0755, &failed, err)) return 0;
    } else {
        if (!cvcf__build_name(l->name_kind, nullptr, own, sizeof own,
                              build ? CVCF_CREATE : CVCF_NO_CREATE, err))
            return 0;
        if (path != nullptr) std::memcpy(path, own, std::strlen(own) + 1);
    }

    /* An existing table is opened as it is first: keys are added only to a
     * table of the current record length, never to one of an older form. */
    int access = flags & IS_OPEN_ACCESS_MASK;
    // Asked before opening, since an opening that creates the table would make the answer true in
    // any case.
    bool existed = table_exists(name);
    kd::qdb::fill_key_description(type, &t->desc);
    int fd;
    if (!is__open(name, &t->desc, existed ? access : access | (build ? IS_OPEN_CREATE : 0), &fd,
                  err))
        return 0;
    if (existed && build && t->desc.reclen >= l->length) {
        bool missing = false;
        // An index number still 0 after opening stands for a described key the file lacks. The
        // table is then closed and opened again with IS_OPEN_CREATE, from a freshly filled
        // description.
        for (int i = 0; i < t->desc.key_count; ++i)
            missing = missing || t->desc.keys[i].index_number == 0;
        if (missing) {
            int ignored;
            is__close(fd, &ignored);
            kd::qdb::fill_key_description(type, &t->desc);
            if (!is__open(name, &t->desc, access | IS_OPEN_CREATE, &fd, err)) return 0;
        }
    }
    // Sized by the file's own record length, which may be shorter than the layout's. Zeroed memory
    // means oid 0, so no record counts as loaded yet.
    t->record = static_cast<unsigned char *>(mm__calloc(kRecordTag, 1, t->desc.reclen));
    if (t->record == nullptr) {
        int ignored;
        is__close(fd, &ignored);
        std::memset(&t->desc, 0, sizeof t->desc);
        return fail(QDB_ERR_NO_MEMORY, err);
    }
    // Set only after everything has succeeded, so that a failure above does not leave the entry
    // looking open.
    t->fd = fd;
    t->refs = 1;
    t->key_len = 4;
    t->close_time = 0;
    *table = t;
    return 1;
}

int qdb__open(int type, qdb_table **table, int *err)
{
    if (!qdb__open_int(type, nullptr, QDB_OPEN_UPDATE | QDB_OPEN_BUILD, table, err)) return 0;
    // qdb__open_int lets a table with shorter, older records through; here it is refused, so
    // callers can count on the full record length.
    if ((*table)->desc.reclen < layout(type)->length) {
        close_table(*table);
        *table = nullptr;
        return fail(QDB_ERR_FORMAT_UPDATE, err);
    }
    return 1;
}

int qdb__close(qdb_table *table, int linger, int *err)
{
    *err = 0;
    if (table == nullptr || table->fd < 0) return fail(QDB_ERR_NOT_OPEN, err);
    // Only the last user closes. With linger the table stays open for reuse: released at time 1000
    // with linger 30, it gets close_time 1030.
    if (table->refs > 0) table->refs--;
    if (table->refs > 0) return 1;
    if (linger <= 0)
        close_table(table);
    else
        table->close_time = int32_t(std::time(nullptr)) + linger;
    return 1;
}

int qdb__table_parts(qdb_table *table, int *fd, int *reclen, unsigned char **record, int *err)
{
    *err = 0;
    if (table == nullptr || table->fd < 0) return fail(QDB_ERR_NOT_OPEN, err);
    // The caller gets the table's own buffer, not a copy: later operations overwrite it, and
    // closing the table frees it.
    if (fd != nullptr) *fd = table->fd;
    if (reclen != nullptr) *reclen = table->desc.reclen;
    if (record != nullptr) *record = table->record;
    return 1;
}

void qdb__timer_proc(int32_t now)
{
    State *s = state();
    if (s == nullptr) return;
    // Tables in use or taken back are spared. One with close_time 1030 is closed by the first call
    // with now at 1030 or later. close_table removes nothing from the cache, so the loop can go
    // on.
    for (const TablePtr &t : s->cache)
        if (t->fd >= 0 && t->refs <= 0 && t->close_time != 0 && t->close_time <= now)
            close_table(t.get());
}

int qdb__local_find_object(qdb_table *table, int item, const qdb_item_value *value, int flags,
                           int32_t *oid, int *created, int *err)
{
    *err = 0;
    *created = 0;
    if (table == nullptr || table->fd < 0) {
        trc__record("%-26s lfo FAILED (not open) %X", "", unsigned(QDB_ERR_NOT_OPEN));
        return fail(QDB_ERR_NOT_OPEN, err);
    }
    // *oid is input as well, the place from which QDB_FIND_NEXT and QDB_FIND_SCAN go on. It keeps
    // its value when the search fails.
    trc__record("%sitem %d, oid %d, flags 0x%X", label(kTagFind, table).c_str(), item, *oid,
                unsigned(flags));
    if (!find(table, item, value, flags, oid, created, err)) {
        set_buffer_oid(table, 0);
        *created = 0;
        trace_failure("lfo", *err);
        return 0;
    }
    *oid = buffer_oid(table);
    return 1;
}

int qdb__local_read_object(qdb_table *table, int32_t oid, void *buffer, int buffer_len, int *len,
                           int *err)
{
    *err = 0;
    *len = 0;
    if (table == nullptr || table->fd < 0) return fail(QDB_ERR_NOT_OPEN, err);
    if (buffer == nullptr || buffer_len < 0) return fail(QDB_ERR_BAD_ARGUMENT, err);
    if (!make_oid_current(table, oid, err)) return 0;
    // The copy stays in stored, big-endian form; the label code's read_rec converts it afterwards.
    int n = std::min(buffer_len, table->desc.reclen);
    auto *out = static_cast<unsigned char *>(buffer);
    std::memcpy(out, table->record, size_t(n));
    // Counters are completed in the copy only, so a read does not change the file. For images the
    // order matters: unswap_section_kb must see the words derive64 has written.
    if (table->type == QDB_VOLUME) {
        derive64(table, out, n, QDB_VOL_KB_REMAINING, QDB_VOL_KB_REMAINING32);
        derive64(table, out, n, QDB_VOL_VOL_SIZE, QDB_VOL_VOL_SIZE32);
    } else if (table->type == QDB_ARCHIVE) {
        derive64(table, out, n, QDB_ARC_KB, QDB_ARC_KB32);
        unswap_section_kb(out, n);
    }
    *len = n;
    return 1;
}

int qdb__local_write_object(qdb_table *table, void *record, int len, int *err)
{
    *err = 0;
    if (table == nullptr || table->fd < 0) return fail(QDB_ERR_NOT_OPEN, err);
    if (record == nullptr || len < 4) return fail(QDB_ERR_BAD_ARGUMENT, err);
    auto *rec = static_cast<unsigned char *>(record);
    int32_t oid = int32_t(get_be32(rec));
    trc__record("%soid %d, len %d", label(kTagWrite, table).c_str(), oid, len);
    int ok;
    // Oid 0 asks for a new record, which is first inserted with its defaults and then rewritten
    // below with the caller's data.
    if (oid == 0) {
        qdb_item_value none{};
        int created;
        ok = qdb__local_find_object(table, QDB_ITEM_OID, &none, QDB_FIND_NEW, &oid, &created, err);
    } else {
        ok = make_oid_current(table, oid, err);
    }
    if (!ok) return 0;
    // Tells the caller the assigned oid; write_rec picks it up from these bytes.
    put_be32(rec, uint32_t(oid));
    // A shorter record leaves the remaining bytes as loaded, or as new_object_data set them; bytes
    // beyond the table's record length are dropped.
    std::memcpy(table->record, rec, size_t(std::min(len, table->desc.reclen)));
    if (isrewcurr(table->fd, reinterpret_cast<char *>(table->record)) != 0) {
        // The buffer has the new data but the file does not, so the reset makes the next access
        // read the record again.
        set_buffer_oid(table, 0);
        return fail_isam(err);
    }
    return 1;
}

int qdb__local_update_object(qdb_table *table, int32_t oid, int item, const qdb_item_value *value,
                             int *err)
{
    *err = 0;
    if (table == nullptr || table->fd < 0) return fail(QDB_ERR_NOT_OPEN, err);
    if (!make_oid_current(table, oid, err)) return 0;
    const ItemUse *use = item_use(table->type, item);
    // The oid itself cannot be changed this way. An item without a key is accepted, unlike in
    // find, since nothing is searched by it.
    if (use == nullptr || item == QDB_ITEM_OID) return fail(QDB_ERR_BAD_ITEM, err);
    put_value(table, table->record, *use, value);
    if (isrewcurr(table->fd, reinterpret_cast<char *>(table->record)) != 0) {
        set_buffer_oid(table, 0);
        return fail_isam(err);
    }
    return 1;
}

int qdb__local_delete_object(qdb_table *table, int32_t oid, int *err)
{
    *err = 0;
    if (table == nullptr || table->fd < 0) return fail(QDB_ERR_NOT_OPEN, err);
    if (!make_oid_current(table, oid, err)) return 0;
    int ok = is__delcurr(table->fd, err);
    // Reset whether or not the deletion worked, so the buffer cannot pass for a record that is
    // gone.
    set_buffer_oid(table, 0);
    return ok;
}

uint64_t qdb__section_kb(uint32_t low, uint32_t high)
{
    // Low 0 with a high word sharing no bit with QDB_KB_UNKNOWN is read as a swapped pair: high
    // 500 then means 500, not 500 times 2^32. An unknown counter, also low 0, is kept as it is.
    if (low == 0 && high != 0 && (high & QDB_KB_UNKNOWN) == 0) return high;
    return uint64_t(high) << 32 | low;
}

int qdb__data_says_deleted(const qdb_table *table)
{
    // Judges the record now in the buffer, so a search or read must come first. Types without a
    // deletion mark, and records too short for it, count as not deleted.
    if (table == nullptr || table->record == nullptr) return 0;
    if (table->type == QDB_VOLUME && QDB_VOL_STATE < table->desc.reclen)
        return table->record[QDB_VOL_STATE] == QDB_VS_DELETED;
    if (table->type == QDB_ARCHIVE && QDB_ARC_FLAGS + 4 <= table->desc.reclen)
        return (get_be32(table->record + QDB_ARC_FLAGS) & QDB__DELETED_AF) != 0;
    return 0;
}

int qdb__local_make_copy(int *err)
{
    *err = 0;
    /* Room for the longest suffix the copy adds: ".idx.bak.tmp". */
    constexpr int kPathRoom = 251;
    int result = 0;
    for (int kind : {CVCF_NK_ARCHIVES, CVCF_NK_VOLUMES, CVCF_NK_QMT_PIECE, CVCF_NK_WORKLIST}) {
        char path[kPathRoom];
        int e;
        // A failure is noted and the copying goes on, so one bad table does not cost the others
        // their backup. After several failures the last code is returned.
        if (!cvcf__build_name(kind, nullptr, path, sizeof path, CVCF_NO_CREATE, &e)) {
            result = e;
            continue;
        }
        for (const char *suffix : {".idx", ".dat"})
            if (!copy_to_backup(std::string(path) + suffix, &e)) result = e;
    }
    *err = result;
    return result == 0;
}
