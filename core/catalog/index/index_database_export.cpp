/* Writing a database's data back as an ascii index file: one backup image
 * with everything the import takes in, or the bare name tree. What comes
 * out is read by the import, so names and include paths carry the import's
 * escapes and the numbers its field forms. */
#include "core/catalog/index/index_database.h"
#include "core/catalog/index/internal/index_database_entries.h"
#include "core/catalog/index/internal/index_database_internal.h"
#include "platform/files/checked_calls.h"
#include "platform/internal/error_return.h"
#include "platform/text/uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Reads the archive, directory, stat and error records of an index and streams them as text lines,
// each a short tag followed by its value. One Exporter carries the output stream, the current
// section and the directory state down a recursion in which entry() writes a name and subdir()
// writes what lies beneath it. qix__export gathers the section records first, then writes one
// header and each section's users, groups and inclusions; qix__export_all starts the same
// recursion at the top directory and leaves out archive-specific data. The output begins as "F0"
// and becomes "F2" in finish(), which therefore has to run last.
constexpr size_t kPathMax = 1280;
constexpr int kErrorTextMax = 4096;
constexpr size_t kOutBuffer = 1 << 20;

// Keeps a name on one line: a newline becomes backslash and "n". The backslash itself is doubled,
// since a name that really contains backslash and "n" would otherwise read back as a newline.
std::string escape(const char *text)
{
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p == '\\')
            out += "\\\\";
        else if (*p == '\n')
            out += "\\n";
        else
            out += *p;
    }
    return out;
}

// Writes v at p without a terminator and returns the position after it. Digits come out lowest
// first, so they are collected in tmp and copied backwards; 32 bits need at most 11 digits in base
// 8. The base must not exceed 10, as digits are formed from '0' upwards.
char *unsigned_text(char *p, uint32_t v, unsigned base)
{
    char tmp[16];
    int n = 0;
    // The body runs once even for zero, which gives "0" rather than an empty field.
    do {
        tmp[n++] = static_cast<char>('0' + v % base);
        v /= base;
    } while (v != 0);
    while (n > 0)
        *p++ = tmp[--n];
    return p;
}

char *signed_text(char *p, int v)
{
    if (v < 0) {
        *p++ = '-';
        // Negating in unsigned arithmetic also covers the smallest int, whose positive counterpart
        // does not fit an int: -2147483648 becomes 2147483648.
        return unsigned_text(p, 0u - static_cast<uint32_t>(v), 10);
    }
    return unsigned_text(p, static_cast<uint32_t>(v), 10);
}

// State of one export. amx, ilx and incl_level are set per section or inclusion, while lamx
// changes with the directory being read and must be restored on the way back up.
struct Exporter {
    qix__fh *fh = nullptr;
    FILE *out = nullptr;
    // Set for the bare name tree: no archive filter, stat data, error texts or positions.
    bool all = false;
    uint32_t amx = 0;
    // Index of amx in the local archive map that governs the current directory, -1 when none was
    // found.
    int lamx = -1;
    // Place of the current inclusion in its section, counted from 0; position records are matched
    // on it together with lamx.
    int ilx = 0;
    int incl_level = 0;
    // Grows with each line put; subdir() compares two readings to learn whether anything was
    // written below a directory.
    uint64_t lines = 0;
    // Used for the length limit alone. It counts from the entry where the recursion began, not
    // from the root.
    std::string path;

    // Keeps the first error, so a later failure during cleanup cannot hide the cause. The 0 it
    // returns lets callers write "return fail(...)".
    int fail(int *err, int code)
    {
        if (*err == 0) *err = code;
        return 0;
    }

    int put(int *err, const char *type, const char *value)
    {
        ++lines;
        /* one writer owns the stream: no locking per call */
        if (fputs_unlocked(type, out) < 0 || fputs_unlocked(value, out) < 0 ||
            fputc_unlocked('\n', out) == EOF)
            return fail(err, ER_SYSTEM_BASE + (errno != 0 ? errno : EIO));
        return 1;
    }
    int put(int *err, const char *type, const std::string &value)
    {
        return put(err, type, value.c_str());
    }

    // Writes "s" with owner, group, size, mode in octal, mtime and, if flagged, the node number,
    // separated by commas. The longest result stays well below the 160 bytes of the buffer.
    int put_stat(const qix__stat_data &sd, int *err)
    {
        /* formatted by hand: this runs once per entry */
        char line[160];
        char *p = line;
        p = signed_text(p, sd.owner);
        *p++ = ',';
        p = signed_text(p, sd.group);
        *p++ = ',';
        // A size beyond 32 bits is written in hex with an "x" in front, the low word padded to
        // eight digits: high 1 and low 16 give "x100000010".
        if (sd.size_hi != 0)
            p += std::snprintf(p, 40, "x%X%08X", sd.size_hi, sd.size_lo);
        else
            p = unsigned_text(p, sd.size_lo, 10);
        *p++ = ',';
        p = unsigned_text(p, sd.mode, 8);
        *p++ = ',';
        p = signed_text(p, sd.mtime);
        if (sd.flags & QIX_SF_NODE) {
            if (sd.node_hi != 0)
                p += std::snprintf(p, 40, ",x%X%08X", sd.node_hi, sd.node_lo);
            else
                p += std::snprintf(p, 40, ",x%X", sd.node_lo);
        }
        *p = '\0';
        return put(err, "s", line);
    }

    // Writes the position bytes as two hex digits each, so the bytes 0A and FF become "0AFF".
    int put_position(const qix__pos_rec &pos, int *err)
    {
        std::string hex;
        char pair[3];
        for (int k = 0; k < pos.n_bytes; ++k) {
            std::snprintf(pair, sizeof pair, "%02X", pos.bytes[k]);
            hex += pair;
        }
        return put(err, "p", hex);
    }

    int entry(qix__dir_rec *cursor, qix__dir_h *dir, int *err);
    int subdir(const qix__dir_rec *cursor, bool *wrote, int *err);
};

/* The entries of the cursor's subdirectory, between its "+" and its "-" or
 * "^". The directory is read by the rx its namerec holds: a search by name
 * would scan the parent once per subdirectory. */
int Exporter::subdir(const qix__dir_rec *cursor, bool *wrote, int *err)
{
    kd::qix::Namerec nr;
    if (!kd::qix::namerec_at(cursor->cur, cursor->end, cursor->kind, &nr))
        return fail(err, QIX_ERR_CORRUPT_DIR);
    uint32_t rx = kd::get_be32(nr.subdir);
    if (rx == 0) return fail(err, QIX_ERR_DIR_NOT_FOUND);
    qix__dir_h *sub = nullptr;
    if (!qix__read_dir(fh, static_cast<int>(rx), &sub, err)) return 0;
    int ignored = 0;
    qix__read_stat(sub, &ignored); /* a directory without stat data is fine */
    // Entries of a directory with its own archive map are numbered by that map, so lamx is
    // switched for the time of this directory and put back before returning to the parent.
    int saved_lamx = lamx;
    if (!all) {
        int own = -1;
        if (qix__amx_in_amap(sub, amx, &own, &ignored)) lamx = own;
    }
    uint64_t before = lines;
    qix__dir_rec c;
    qix__dir_rec_init(&c, sub);
    int ok = 1;
    for (;;) {
        int e = 0;
        if (!qix__dir_rec_next(&c, &e)) {
            if (e != 0) ok = fail(err, e);
            break;
        }
        // Position records stand among the names, and writing them in stored order puts each "p"
        // line before the name that follows it.
        if ((c.kind & QIX_KIND_TYPE_MASK) == QIX_KIND_POSITION) {
            qix__pos_rec pos;
            if (!all && qix__dir_rec_pos_get(&c, &pos) && pos.lamx == lamx && pos.ilx == ilx &&
                !put_position(pos, err)) {
                ok = 0;
                break;
            }
            continue;
        }
        // What is left after positions and has a non-zero type is not a name record, so entry()
        // must not see it.
        if ((c.kind & QIX_KIND_TYPE_MASK) != 0) continue;
        // Failures leave the loop instead of returning, so that the cursor and the directory are
        // released below.
        if (!entry(&c, sub, err)) {
            ok = 0;
            break;
        }
    }
    qix__dir_rec_term(&c);
    qix__free_dir(sub, nullptr);
    lamx = saved_lamx;
    *wrote = lines != before;
    return ok;
}

// Writes one name and, for a directory, everything under it. Line order matters: "s" comes before
// the name line, "#" directly after it. Returns 1 without a line when the section doesn't have the
// entry.
int Exporter::entry(qix__dir_rec *cursor, qix__dir_h *dir, int *err)
{
    const char *name = reinterpret_cast<const char *>(cursor->name);
    bool is_dir = (cursor->kind & QIX_NR_SUBDIR) != 0;
    std::string error_text;
    if (!all) {
        int in = qix__in_archive(cursor, lamx);
        if (in == 0) return 1;
        // With an isdir table present, sections may disagree on whether the name is a directory;
        // only a result of 2 keeps it one for this section.
        if (cursor->kind & QIX_NR_ISDIR) is_dir = is_dir && in == 2;
        // The error text is fetched ahead of the name line because it decides the tag: "e" or "E"
        // instead of " " or "+".
        if (cursor->kind & QIX_NR_ERROR) {
            std::vector<char> buf(kErrorTextMax);
            if (!qix__read_error_text(cursor, nullptr, lamx, buf.data(), kErrorTextMax, err))
                return 0;
            error_text = buf.data();
        }
        qix__stat_data sd;
        int e = 0;
        // Missing stat data is no failure: the name is then written without an "s" line.
        if ((cursor->kind & QIX_NR_STAT) && dir->stat != nullptr &&
            qix__find_stat_data(cursor, lamx, &sd, &e) && !put_stat(sd, err))
            return 0;
    }
    /* most names need no escape */
    std::string escaped_copy;
    const char *escaped = name;
    if (std::strpbrk(name, "\\\n") != nullptr) {
        escaped_copy = escape(name);
        escaped = escaped_copy.c_str();
    }
    if (!is_dir) {
        if (!put(err, error_text.empty() ? " " : "e", escaped)) return 0;
    } else if (!error_text.empty()) {
        // A directory with an error is written as a single line, without descending and without a
        // closing line.
        if (!put(err, "E", escaped)) return 0;
    } else {
        if (!put(err, "+", escaped)) return 0;
        size_t cut = path.size();
        // The sum is the length the path would have with its slash, so 1279 characters still pass
        // and 1280 fail.
        if (path.size() + std::strlen(name) + 1 >= kPathMax)
            return fail(err, QIX_ERR_PATH_TOO_LONG);
        path += "/";
        path += name;
        bool wrote = false;
        if (!subdir(cursor, &wrote, err)) return 0;
        path.resize(cut);
        // "^" closes a directory only in an incremental inclusion (level above 0) under which no
        // line was written; a full one or the bare tree closes with "-" even when empty.
        if (!put(err, all || incl_level == 0 || wrote ? "-" : "^", "")) return 0;
    }
    if (!error_text.empty() && !put(err, "#", error_text)) return 0;
    return 1;
}

/* The components of an include path: a leading "/" or "//" is one of its
 * own; a database identifier's path follows its name as a component. */
std::vector<std::string> components(const char *include)
{
    std::string p = include;
    // The comma after the database name is turned into a slash, so "database,db1,/a/b" splits into
    // "database,db1", "a" and "b".
    if (p.rfind("database,", 0) == 0) {
        size_t second = p.find(',', 9);
        if (second != std::string::npos) p[second] = '/';
    }
    std::vector<std::string> out;
    size_t at = 0;
    // "//" has to be tested before "/", which would match as well and lose the distinction.
    if (p.rfind("//", 0) == 0) {
        out.push_back("//");
        at = 2;
    } else if (p.rfind("/", 0) == 0) {
        out.push_back("/");
        at = 1;
    }
    while (at < p.size()) {
        size_t slash = p.find('/', at);
        if (slash == std::string::npos) slash = p.size();
        // Empty pieces are skipped, so doubled or trailing slashes add no component.
        if (slash > at) out.push_back(p.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

// Works on a local copy, so the record keeps its network byte order. buf must hold the text form;
// header() passes 64 bytes.
int uuid_text(const unsigned char *net, char *buf)
{
    uu_uuid u;
    std::memcpy(&u, net, sizeof u);
    uu__from_network(&u, &u);
    return uu__to_string(&u, buf);
}

bool nil(const unsigned char *b)
{
    for (int k = 0; k < QIX_UUID_BYTES; ++k)
        if (b[k] != 0) return false;
    return true;
}

// Writes the lines that open the file, taken from the first section's record. "F0" must come first
// and keep its width, since finish() overwrites its digit in place.
int header(Exporter &x, const qix__arch_rec *r, int *err)
{
    if (!x.put(err, "F", "0") || !x.put(err, "V", r->version_text)) return 0;
    // The "n" line needs both a record version above 2 and an identifier that isn't all zero
    // bytes.
    if (r->rec_version > 2 && !nil(r->edcf_uuid)) {
        char a[64], b[64];
        uuid_text(r->edcf_uuid, a);
        uuid_text(r->pos_uuid, b);
        std::string n =
            std::string("1,") + (r->ndmp_type != nullptr ? r->ndmp_type : "") + "," + a + "," + b;
        if (!x.put(err, "n", n)) return 0;
    }
    return x.put(err, "N", std::to_string(kd::qix::hdr_byte(x.fh, QIX_HDR_NAMETYPE))) &&
           x.put(err, "@", r->volume_id) &&
           (r->volume_tag[0] == '\0' || x.put(err, "X", r->volume_tag)) &&
           x.put(err, "f", std::to_string(r->file_no)) &&
           x.put(err, "l", std::to_string(r->level)) && x.put(err, "t", std::to_string(r->ctime)) &&
           x.put(err, "T", std::to_string(r->vol_ctime));
}

/* One inclusion of section r: its header (unless it continues the previous
 * section's), the path down to it and its tree. */
int inclusion(Exporter &x, const qix__arch_rec *r, const qix__incl_rec *inc, bool continuing,
              int *err)
{
    if (!continuing) {
        if (!x.put(err, ":", r->host != nullptr ? r->host : "") ||
            !x.put(err, "d", r->device != nullptr ? r->device : "") ||
            !x.put(err, "i", escape(inc->path)) || !x.put(err, "a", std::to_string(inc->level)))
            return 0;
        // The range check guards the index into prev_dates. Dates run from the level just below
        // down to 0 and unset ones are left out: level 2 with only a level 0 date of 100 gives the
        // single line "P0,100".
        if (inc->level >= 1 && inc->level <= QIX_ARCH_MAX_LEVEL)
            for (int l = inc->level - 1; l >= 0; --l)
                if (inc->prev_dates[l] != 0 &&
                    !x.put(err, "P", std::to_string(l) + "," + std::to_string(inc->prev_dates[l])))
                    return 0;
    }
    x.incl_level = inc->level;
    std::vector<std::string> parts = components(inc->path);
    // A path without components has header lines but no tree.
    if (parts.empty()) return 1;
    qix__dir_h *cur = nullptr;
    if (!qix__read_superdir(x.fh, &cur, err)) return 0;
    /* Every component above the last gets its "+" line, as the writers
     * enter them; the levels stay open, since a "-" above the include path
     * would read as leaving it. A continuing inclusion is already there. */
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        if (!continuing && !x.put(err, "+", escape(parts[k].c_str()))) {
            qix__free_dir(cur, nullptr);
            return 0;
        }
        // The lookup takes a writable string, hence the copy.
        std::string copy = parts[k];
        qix__dir_h *sub = nullptr;
        if (!qix__read_subdir(cur, copy.data(), 0, &sub, nullptr, nullptr, err)) break;
        qix__free_dir(cur, nullptr);
        cur = sub;
    }
    if (*err != 0) {
        qix__free_dir(cur, nullptr);
        return 0;
    }
    int ignored = 0;
    qix__read_stat(cur, &ignored);
    qix__dir_h *holder = nullptr;
    x.lamx = -1;
    if (qix__find_local_amap(cur, &holder, err)) {
        qix__amx_in_amap(holder, x.amx, &x.lamx, err);
        // The map may belong to this directory itself, which is still needed, so the holder is
        // freed only when it is another one.
        if (holder != cur) qix__free_dir(holder, nullptr);
    }
    if (*err != 0) {
        qix__free_dir(cur, nullptr);
        return 0;
    }
    qix__dir_rec c;
    qix__dir_rec_init(&c, cur);
    int found = 0;
    int ok = qix__search_int(&c, parts.back().c_str(), &found, err);
    if (ok && found) {
        // Positions for the entry stand directly before its name record. A clone walks back over
        // them until it meets another kind of record, while c stays on the name for entry() below.
        qix__dir_rec back;
        qix__dir_rec_clone(&back, &c);
        while (qix__dir_rec_prev(&back, nullptr) &&
               (back.kind & QIX_KIND_TYPE_MASK) == QIX_KIND_POSITION) {
            qix__pos_rec pos;
            if (qix__dir_rec_pos_get(&back, &pos) && pos.lamx == x.lamx && pos.ilx == x.ilx) {
                ok = x.put_position(pos, err);
                break;
            }
        }
        qix__dir_rec_term(&back);
        if (ok) ok = x.entry(&c, cur, err);
    }
    qix__dir_rec_term(&c);
    qix__free_dir(cur, nullptr);
    return ok;
}

/* The export reads the file through its window, closed however it ends. */
struct Window {
    qix__fh *fh;
    explicit Window(qix__fh *f) : fh(f) { kd::qix::open_window(fh); }
    ~Window() { kd::qix::close_window(fh); }
    // Copying is ruled out because two owners would close the same window twice.
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;
};

int open_output(Exporter &x, const char *path, int *err)
{
    x.out = cs__fopen(path, "w+");
    if (x.out == nullptr) {
        *err = ER_SYSTEM_BASE + errno;
        return 0;
    }
    // The buffer must be set before the first write to the stream.
    setvbuf(x.out, nullptr, _IOFBF, kOutBuffer);
    return 1;
}

/* Closes the output; after success its first line reads "F2". */
int finish(Exporter &x, int ok, int *err)
{
    // The flush comes first, so the mark is placed only once the data before it has been accepted.
    // Offset 1 is the digit after "F"; an export that failed keeps its "0".
    if (ok && (std::fflush(x.out) != 0 || std::fseek(x.out, 1, SEEK_SET) != 0 ||
               std::fputc('2', x.out) == EOF))
        ok = x.fail(err, ER_SYSTEM_BASE + (errno != 0 ? errno : EIO));
    // The stream is closed after a failure too, but then a close error doesn't replace the earlier
    // one.
    if (std::fclose(x.out) != 0 && ok) ok = x.fail(err, ER_SYSTEM_BASE + errno);
    return ok;
}

} // namespace

int qix__export(qix__fh *fh, int amx, const char *path, int *err)
{
    *err = 0;
    qix__arch_rec *first = nullptr;
    if (!qix__read_arch(fh, amx, &first, err)) return 0;
    // An export has to start from the first section, because the loop below collects the others
    // from there.
    if (first->section > 1) {
        qix__free_arch(first);
        *err = QIX_ERR_EXPORT_SECTION;
        return 0;
    }
    int *list = nullptr;
    std::vector<qix__arch_rec *> recs;
    int ok = qix__enum_arch(fh, first, &list, err);
    // list[0] holds the number of sections and list[s] the amx of section s.
    for (int s = 1; ok && s <= list[0]; ++s) {
        qix__arch_rec *r = nullptr;
        if (s == 1) {
            recs.push_back(first);
            // Ownership passes to recs; clearing the pointer keeps the later release of first from
            // freeing the record twice.
            first = nullptr;
            continue;
        }
        if (!qix__read_arch(fh, list[s], &r, err)) {
            /* a section that is not stored */
            *err = 0;
            continue;
        }
        // A record whose own section number differs from its place in the list is left out.
        if (r->section != s) {
            qix__free_arch(r);
            continue;
        }
        recs.push_back(r);
    }
    qix__free_enum_arch(list);
    qix__free_arch(first);
    if (!ok) {
        for (qix__arch_rec *r : recs)
            qix__free_arch(r);
        return 0;
    }

    Window window(fh);
    Exporter x;
    x.fh = fh;
    if (!open_output(x, path, err)) ok = 0;
    if (ok) ok = header(x, recs[0], err);
    for (size_t k = 0; ok && k < recs.size(); ++k) {
        const qix__arch_rec *r = recs[k];
        x.amx = static_cast<uint32_t>(r->amx);
        // The header already named the first section's volume; later sections announce theirs
        // here.
        if (k > 0)
            ok = x.put(err, "@", r->volume_id) &&
                 (r->volume_tag[0] == '\0' || x.put(err, "X", r->volume_tag));
        for (const qix__ug_ent *u = r->users; ok && u != nullptr; u = u->next)
            ok = x.put(err, "u", std::to_string(u->id) + "," + u->name);
        for (const qix__ug_ent *g = r->groups; ok && g != nullptr; g = g->next)
            ok = x.put(err, "g", std::to_string(g->id) + "," + g->name);
        int i = 0;
        for (const qix__incl_rec *inc = r->inclusions; ok && inc != nullptr; inc = inc->next, ++i) {
            x.ilx = i;
            // Only the first inclusion of a later section continues the one before it, so it
            // repeats neither header nor leading path.
            ok = inclusion(x, r, inc, k > 0 && i == 0, err);
        }
    }
    // out is null when opening failed; otherwise finish() must run on failure as well to close the
    // stream.
    if (x.out != nullptr) ok = finish(x, ok, err);
    for (qix__arch_rec *r : recs)
        qix__free_arch(r);
    return ok && *err == 0;
}

// Writes the names of all archives as one tree, with an "i" line before each entry of the top
// directory. Setting x.all is what makes entry() and subdir() skip the per-archive parts.
int qix__export_all(qix__fh *fh, const char *path, int *err)
{
    *err = 0;
    Window window(fh);
    Exporter x;
    x.fh = fh;
    x.all = true;
    if (!open_output(x, path, err)) return 0;
    int ok = x.put(err, "F", "0");
    qix__dir_h *top = nullptr;
    if (ok) ok = qix__read_superdir(fh, &top, err);
    if (ok) {
        qix__dir_rec c;
        qix__dir_rec_init(&c, top);
        for (;;) {
            int e = 0;
            if (!qix__dir_rec_next(&c, &e)) {
                // The cursor reports its end and a failure alike by returning 0; only e tells them
                // apart.
                if (e != 0) ok = x.fail(err, e);
                break;
            }
            if ((c.kind & QIX_KIND_TYPE_MASK) != 0) continue;
            if (!x.put(err, "i", reinterpret_cast<const char *>(c.name)) ||
                !x.entry(&c, top, err)) {
                ok = 0;
                break;
            }
        }
        qix__dir_rec_term(&c);
        qix__free_dir(top, nullptr);
    }
    return finish(x, ok, err) && *err == 0;
}
