/* The drive, handler and geometry databases: their readers, writers and
 * the flush that writes changed handles back. */
#include "core/media/internal/library_manager_internal.h"

#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kd::lm
{

namespace
{

// Longest text one line may hold; the buffers are declared one longer to leave room for the
// terminating NUL.
constexpr int kLineMax = 512;

// Strips blanks and tabs at both ends. A text of nothing else becomes empty, which split_db_line
// relies on to recognise a line without a key.
std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Takes digits alone, so a sign, a blank or an empty word is refused and *out stays untouched. The
// ten-character cap keeps strtoull from overflowing and leaves the 32-bit test to settle the rest:
// 4294967295 passes, 4294967296 does not.
bool decimal(const std::string &w, uint32_t *out)
{
    if (w.empty() || w.size() > 10) return false;
    for (char c : w)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    unsigned long long v = std::strtoull(w.c_str(), nullptr, 10);
    if (v > 0xffffffffull) return false;
    *out = uint32_t(v);
    return true;
}

// Counts an error of a reader: traces the line after its message.
struct Reader {
    // Borrowed from the handle's dbpath, which must not change while the reader is in use.
    const char *path;
    // Counts blank and overlong lines too, so the number in a trace matches the line's place in
    // the database.
    int line = 0;
    // The readers go on after a bad line and look at this count at the end, so one pass traces all
    // the problems it meets and then fails as a whole.
    int errors = 0;
    void error(const char *text)
    {
        ++errors;
        wt(7, "    %s\n", text);
    }
};

// Appends to *words without clearing it. A quote opens a quoted word at the start of a word only,
// and the quotes are dropped: one "two three" gives the words one and two three, while "" gives an
// empty word. A missing closing quote lets the word run to the end of the line.
void split_words(const char *p, std::vector<std::string> *words)
{
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t')
            ++p;
        if (*p == '\0') break;
        std::string w;
        if (*p == '"') {
            ++p;
            while (*p != '\0' && *p != '"')
                w += *p++;
            // Steps over the closing quote only if there is one; otherwise p already stands on the
            // NUL and must not pass it.
            if (*p == '"') ++p;
        } else {
            while (*p != '\0' && *p != ' ' && *p != '\t')
                w += *p++;
        }
        words->push_back(w);
    }
}

// The words of a state text: blank-separated, a quoted barcode kept whole
// with its quotes.
std::vector<std::string> state_words(const char *text)
{
    std::vector<std::string> out;
    const char *p = text;
    while (*p != '\0') {
        while (*p == ' ')
            ++p;
        if (*p == '\0') break;
        std::string w;
        if (*p == '"') {
            w += *p++;
            while (*p != '\0' && *p != '"')
                w += *p++;
            // Unlike split_words, the closing quote is kept with the word, and an unclosed text
            // simply ends at the NUL.
            if (*p == '"') w += *p++;
        } else {
            while (*p != '\0' && *p != ' ')
                w += *p++;
        }
        out.push_back(w);
    }
    return out;
}

// What value must point to depends on the attribute: the writers below pass a C string, an int32_t
// or a null-terminated array of words. The handle's relpath selects the device whose database is
// changed.
int set_attr(lm_handle *h, int code, int index, const void *value, int *err)
{
    return cvcf__set_dev_attr(&cvd__admin_cdesc, h->relpath.c_str(), code, index, value, 0, err);
}

int set_text(lm_handle *h, int code, int index, const std::string &text, int *err)
{
    return set_attr(h, code, index, text.c_str(), err);
}

// The quotes hold a text with blanks together as a single word; split_words takes them off again.
std::string quoted(const char *text)
{
    return "\"" + std::string(text) + "\"";
}

} // namespace

// Splits a line into key, trailing number and words. With a colon the key is everything before it,
// otherwise it is the first word. "se 12: a b" gives key "se", number 12 and the words a and b.
// *number is -1 when the key has no digits at its end and -2 when they exceed 0x7fffffff. Returns
// false when no key is left, as for a blank line.
bool split_db_line(const char *line, std::string *key, long *number,
                   std::vector<std::string> *words, std::string *value)
{
    const char *colon = std::strchr(line, ':');
    std::string head;
    const char *rest = nullptr;
    if (colon != nullptr) {
        head = std::string(line, size_t(colon - line));
        rest = colon + 1;
    } else {
        const char *p = line;
        while (*p == ' ' || *p == '\t')
            ++p;
        const char *e = p;
        while (*e != '\0' && *e != ' ' && *e != '\t')
            ++e;
        head = std::string(p, size_t(e - p));
        rest = e;
    }
    head = trim(head);
    if (head.empty()) return false;
    *number = -1;
    // Walks back over the digits at the end of the key, so digits elsewhere in it stay part of the
    // name.
    size_t d = head.size();
    while (d > 0 && std::isdigit(static_cast<unsigned char>(head[d - 1])))
        --d;
    if (d < head.size()) {
        uint32_t n = 0;
        *number = decimal(head.substr(d), &n) && n <= 0x7fffffff ? long(n) : -2;
        head = trim(head.substr(0, d));
    }
    // The short key is widened before the lookup, so "in 7:" and "in se 7:" reach the caller as
    // the same key and number.
    if (head == "in") head = "in se";
    *key = head;
    words->clear();
    // A lone word becomes the value with its quotes removed. With several words, or none, the
    // value is the trimmed rest of the line, quotes included.
    split_words(rest, words);
    *value = words->size() == 1 ? (*words)[0] : trim(rest);
    return true;
}

// The next line of a database that names a parameter of kind, split into
// its parts; nullptr at the end or on a read error. Lines that cannot be
// read or name no parameter are traced under who and counted.
const cvcf_dev_attr *next_known_line(Reader &r, cvcf_cached_file *file, const char *who, int kind,
                                     char (&line)[kLineMax + 1], std::string *key, long *number,
                                     std::vector<std::string> *words, std::string *value)
{
    for (;;) {
        int rerr = 0;
        int got = cvcf__next_line_cb(file, line, sizeof line, &rerr);
        if (rerr != 0) {
            ++r.line;
            // Only an overlong line can be passed over: it is counted and the walk goes on. Other
            // read errors end the walk just as the end of the file does.
            if (rerr != CVCF_ERR_LINE_TOO_LONG) return nullptr;
            wt(7, "(%s) unrecognized parameter in %s line %d\n", who, r.path, r.line);
            ++r.errors;
            continue;
        }
        if (!got) return nullptr;
        ++r.line;
        // Cleared on each round because split_db_line leaves the value and words alone when it
        // refuses a line, and results of the previous line must not linger.
        key->clear();
        value->clear();
        words->clear();
        *number = -1;
        if (!split_db_line(line, key, number, words, value)) continue;
        // The kind limits the lookup to drive or library parameters, so a name known only for the
        // other kind is reported as unrecognized.
        const cvcf_dev_attr *row = cvcf__inq_attr(key->c_str(), 0, kind);
        if (row == nullptr) {
            wt(7, "(%s) unrecognized parameter \"%s\" in %s line %d:\n", who, key->c_str(), r.path,
               r.line);
            r.error(line);
            continue;
        }
        return row;
    }
}

// Leaves the handle with an open database positioned at its first line. An entry that is already
// open is reused and rewound, since an earlier pass may have left it at the end. The handle keeps
// the entry until a terminating lm__flush forgets it.
int open_database(lm_handle *h, int *err)
{
    *err = 0;
    if (h->db_open && h->db != nullptr) {
        cvcf__rewind(h->db->file);
        return 1;
    }
    cvcf_dev_entry *e = nullptr;
    if (!cvcf__find_dev_db(&cvd__admin_cdesc, h->relpath.c_str(),
                           CVCF_DEVDB_CREATE | CVCF_DEVDB_DIRTY, &e, err)) {
        // A missing database is turned into an error that tells which one is missing, the
        // handler's or a drive's; other errors pass through unchanged.
        if (*err == CVCF_ERR_NO_DEVICE_DB || *err == ER_SYSTEM_BASE + ENOENT)
            *err =
                h->which == LM_WHICH_LIBRARY ? LM_ERR_HANDLER_DB_MISSING : LM_ERR_DRIVE_DB_MISSING;
        return 0;
    }
    h->db = e;
    h->db_open = true;
    cvcf__rewind(e->file);
    return 1;
}

// Sets defaults first and lets each line override them, so a parameter without a line keeps its
// default. Bad lines are traced and counted, and the rest is still read; after a corrupt-database
// failure the handle therefore holds whatever could be read.
int read_drive_db(lm_handle *drive, bool zantu, int *err)
{
    *err = 0;
    if (drive->which != LM_WHICH_DRIVE) return fail(err, LM_ERR_WRONG_HANDLE);
    if (!open_database(drive, err)) return 0;
    drive->current_se = LM_SE_UNKNOWN;
    drive->time_used = 0;
    int e = 0;
    get_uselist_int("all", &drive->uselist, &e);
    // Each read marks the drive changed, so the next flush writes its database back even if
    // nothing else happens.
    drive->dirty = true;
    Reader r{drive->dbpath.c_str()};
    bool use_seen = false;
    char line[kLineMax + 1];
    std::string key, value;
    long number = -1;
    std::vector<std::string> words;
    while (const cvcf_dev_attr *row =
               next_known_line(r, drive->db->file, "read_drive_db", CVCF_DA_DRIVE, line, &key,
                               &number, &words, &value)) {
        switch (row->code) {
        case LM_ATTR_USE: {
            // Set before the spec is checked: a bad use line counts as an error but does not also
            // cause the missing-list fallback below.
            use_seen = true;
            if (value.empty()) {
                wt(7, "(read_drive_db) use requires an element spec, in %s line %d\n", r.path,
                   r.line);
                r.error(line);
            } else if (!get_uselist_int(value.c_str(), &drive->uselist, &e)) {
                wt(7, "(read_drive_db) problem with use spec in %s line %d: %s\n", r.path, r.line,
                   err_text(e));
                r.error(line);
            }
            break;
        }
        case LM_ATTR_CURRENT_TAPE: {
            int type = 0;
            uint32_t n = 0;
            // This is the text encode_se_ref produces for LM_SE_UNKNOWN, so an unknown slot
            // written by write_drive_db is read back as unknown.
            if (value == "[unknown]") {
                drive->current_se = LM_SE_UNKNOWN;
            } else if (!value.empty() && simple_decode_element(value.c_str(), &type, &n)) {
                drive->current_se = n;
            } else {
                wt(7, "(read_drive_db) problem decoding current spec in %s line %d\n", r.path,
                   r.line);
                r.error(line);
            }
            break;
        }
        case LM_ATTR_TIME_USED: {
            uint32_t n = 0;
            if (decimal(value, &n)) {
                drive->time_used = n;
            } else {
                wt(7, "(read_drive_db) unrecognized parameter in %s line %d\n", r.path, r.line);
                r.error(line);
            }
            break;
        }
        case LM_ATTR_CLEANING_REQUIRED: {
            unsigned char b = 0;
            if (cvu__decode_bool(value.c_str(), &b)) {
                drive->cleaning_required = b != 0;
            } else {
                wt(7, "(read_drive_db) unrecognized parameter in %s line %d\n", r.path, r.line);
                r.error(line);
            }
            break;
        }
        // Known parameters that this reader has no use for; listing them keeps them from being
        // counted as errors by the default case.
        case LM_ATTR_TAPE_LOADED_NOW:
        case LM_ATTR_DEBUG:
        case 17:
            break;
        default:
            wt(7, "(read_drive_db) unrecognized parameter in %s line %d\n", r.path, r.line);
            r.error(line);
            break;
        }
    }
    // A missing use list is repaired rather than counted as an error. With zantu set, the default
    // from the start of the function stands without a trace.
    if (!use_seen && !zantu) {
        wt(7, "(read_drive_db) missing use list in %s -- assuming \"all\"\n", r.path);
        drive->dirty = true;
        if (!get_uselist_int("all", &drive->uselist, &e)) {
            wt(7, "(read_drive_db) unable to set uselist to \"all\" - %s\n", err_text(e));
            ++r.errors;
        }
    }
    // Checked after the whole file is read, because the use line may follow the line that names
    // the current slot.
    if (drive->current_se != LM_SE_UNKNOWN && !se_usable(drive, drive->current_se)) {
        wt(7, "(read_drive_db) invalid current slot %u -- not in use list\n", drive->current_se);
        ++r.errors;
    }
    if (r.errors > 0) return fail(err, LM_ERR_DRIVE_DB_CORRUPT);
    return 1;
}

// Rebuilds the library's element states and display texts from its database. It needs library() to
// be set; lines with errors are counted and make the whole read fail at the end, except for
// inventory lines, which are merely traced.
int read_handler_db(int *err)
{
    *err = 0;
    lm_handle *lib = library();
    if (lib == nullptr) return fail(err, LM_ERR_NOT_INITIALIZED);
    if (!open_database(lib, err)) return 0;
    // Clearing the flags drops LM_ES_VALID everywhere, so an element without an inventory line
    // counts as unknown instead of keeping its state from an earlier read.
    for (auto &v : lib->elems)
        for (lm_element_state &e : v)
            e.flags = 0;
    lib->audit_moves = false;
    std::memset(lib->display, 0, sizeof lib->display);
    Reader r{lib->dbpath.c_str()};
    char line[kLineMax + 1];
    std::string key, value;
    long number = -1;
    std::vector<std::string> words;
    while (const cvcf_dev_attr *row =
               next_known_line(r, lib->db->file, "read_handler_db", CVCF_DA_LIBRARY, line, &key,
                               &number, &words, &value)) {
        int code = row->code;
        // Codes 3 to 7 belong to numbered lines: display lines, then mte, se, iee and dte. Without
        // a usable number such a line is skipped and not counted as an error.
        bool numbered = code >= 3 && code <= 7;
        if (numbered && number < 0) continue;
        switch (code) {
        case 0:
        case 1:
        case 2:
        case LM_ATTR_DBHANDLER:
        case LM_ATTR_DEBUG:
            break;
        case 3:
            if (number < 1 || number > LM_DISPLAY_LINES) {
                wt(7, "(read_handler_db) bad display line number in %s line %d: %ld:\n", r.path,
                   r.line, number);
                r.error(line);
            } else {
                std::snprintf(lib->display[number - 1], LM_DISPLAY_MAX + 1, "%s", value.c_str());
            }
            break;
        case 4:
        case 5:
        case 6:
        case 7: {
            // decode_element_state takes an element by its text name, so the name is put together
            // again from code and number: code 7 with number 2 becomes "dte2". Slots go through
            // encode_se_ref to get the name form of the current layout.
            char ref[48];
            if (code == 5)
                encode_se_ref(uint32_t(number), ref, sizeof ref);
            else
                std::snprintf(ref, sizeof ref, "%s%ld",
                              code == 4   ? "mte"
                              : code == 6 ? "iee"
                                          : "dte",
                              number);
            int e = 0;
            // Left out of the error count on purpose of the test below: one unreadable inventory
            // line does not make the whole database corrupt.
            if (!decode_element_state(ref, words, &e)) {
                wt(7, "(read_handler_db) warning: bad inventory line in %s line %d -- ignored:\n",
                   r.path, r.line);
                wt(7, "    %s\n", line);
            }
            break;
        }
        default:
            wt(7, "(read_handler_db) unrecognized parameter in %s line %d\n", r.path, r.line);
            r.error(line);
            break;
        }
    }
    if (r.errors > 0) return fail(err, LM_ERR_HANDLER_DB_CORRUPT);
    return 1;
}

// Writes identity, display texts and valid element states through the attribute interface. The
// database must have been opened by open_database before. The first failure ends the function, and
// attributes set up to then stay set.
int write_handler_db(int *err)
{
    *err = 0;
    lm_handle *lib = library();
    if (lib == nullptr) return fail(err, LM_ERR_NOT_INITIALIZED);
    if (!lib->db_open) return fail(err, LM_ERR_DB_NOT_OPEN);
    if (!set_text(lib, 0, 0, quoted(lib->vendor), err) ||
        !set_text(lib, 1, 0, quoted(lib->product), err) ||
        !set_text(lib, 2, 0, quoted(lib->revision), err))
        return 0;
    for (int i = 0; i < LM_DISPLAY_LINES; ++i)
        if (lib->display[i][0] != '\0' && !set_text(lib, 3, i + 1, quoted(lib->display[i]), err))
            return 0;
    int type = 0;
    uint32_t n = 0;
    for (bool more = first_mh_element(&type, &n); more; more = next_mh_element(&type, &n)) {
        const lm_element_state *e = get_element_state_p(type, n);
        // For a zantu library get_element_state_p has no drive states, so the drives are passed
        // over. Any other null means that the element counts and the state tables disagree, and
        // the write fails.
        if (e == nullptr) {
            if (type == LM_DTE && lib->zantu) continue;
            return fail(err, TH_ERR_BAD_ELEMENT);
        }
        // Unknown elements are not written, as their stored fields may be out of date.
        if (!(e->flags & LM_ES_VALID)) continue;
        char text[LM_STATE_TEXT_SIZE];
        lm__state_to_text(nullptr, e, text, sizeof text);
        // Both checks here only leave a trace; the state is written all the same.
        if (std::strlen(text) > 190)
            wt(1, "    LMwh: contents overflow = %d\n", int(std::strlen(text)));
        if (!(e->flags & (LM_ES_VACANT | LM_ES_UNLABELED)) && e->barcode[0] != '\0' &&
            e->u.oid == 0 && e->volume_id[0] == '\0')
            wt(1, "    LMwh: about to write bar %s w/ no oid or vid in eltype %d, elnum %u\n",
               e->barcode, type, n);
        std::vector<std::string> words = state_words(text);
        // The pointers refer to the strings in words, so words must stay alive and unchanged until
        // set_attr has returned. The null added at the end marks the end of the list.
        std::vector<const char *> list;
        for (const std::string &w : words)
            list.push_back(w.c_str());
        list.push_back(nullptr);
        // The element codes follow the type order, so 4 + type is the inverse of the cases in
        // read_handler_db: a drive is type 3 and goes to code 7.
        if (!set_attr(lib, 4 + type, int(n), list.data(), err)) return 0;
    }
    return 1;
}

int write_drive_db(lm_handle *drive, int *err)
{
    *err = 0;
    if (!drive->db_open) return fail(err, LM_ERR_DB_NOT_OPEN);
    char slot[48];
    encode_se_ref(drive->current_se, slot, sizeof slot);
    // Copied into int32_t variables because set_attr takes the address of a numeric value, not the
    // number itself.
    int32_t used = int32_t(drive->time_used), cleaning = drive->cleaning_required ? 1 : 0;
    // The chain stops at the first attribute that fails, with *err telling why; those before it
    // have already been set.
    return set_text(drive, LM_ATTR_CURRENT_TAPE, 0, slot, err) &&
           set_text(drive, LM_ATTR_USE, 0, ul_to_text(drive->uselist), err) &&
           set_attr(drive, LM_ATTR_TIME_USED, 0, &used, err) &&
           set_attr(drive, LM_ATTR_CLEANING_REQUIRED, 0, &cleaning, err);
}

// Writes the whole geometry file from the library handle. If the file cannot be cached, it is
// created and cached once more, and only a failure of that second try is reported.
int write_geometry_db(int *err)
{
    *err = 0;
    lm_handle *lib = library();
    if (lib == nullptr) return fail(err, LM_ERR_NOT_INITIALIZED);
    cvcf_cached_file *f = nullptr;
    if (!cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_GEOM, lib->relpath.c_str(), &f, err)) {
        int e = 0;
        if (!cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_CREATE, CVCF_NK_GEOM, lib->relpath.c_str(),
                          0, &e) ||
            !cvcf__cache_file(&cvd__admin_cdesc, CVCF_NK_GEOM, lib->relpath.c_str(), &f, &e)) {
            wt(1, "    LMwg: failed to create geometry db - %s\n", err_text(e));
            *err = e;
            return 0;
        }
        *err = 0;
    }
    cvcf__inv_file_data(f);
    char line[128];
    // Both helpers share the one line buffer, so each line must be inserted before the next is
    // formatted. The key is padded to 16 columns: "vendor:" has 7 characters, gets 9 blanks and
    // then the separating one, so short keys have their values start in column 18.
    auto text = [&](const char *k, const char *v) {
        std::snprintf(line, sizeof line, "%-16s %s", k, v);
        return cvcf__insert_line(f, line, err);
    };
    auto num = [&](const char *k, uint32_t v) {
        std::snprintf(line, sizeof line, "%-16s %d", k, int(v));
        return cvcf__insert_line(f, line, err);
    };
    // The first failed insert stops the chain, so cvcf__update is reached only when all lines are
    // in.
    bool ok =
        text("vendor:", lib->vendor) && text("product:", lib->product) &&
        num("mte count:", lib->geo.first[LM_MTE][1]) &&
        num("se count:", lib->geo.first[LM_SE][1]) &&
        num("iee count:", lib->geo.first[LM_IEE][1]) &&
        num("dte count:", lib->geo.first[LM_DTE][1]) && num("row size:", lib->row_size) &&
        num("exb-120:", lib->exb120) && num("2d se names:", (lib->geo.flags & 0x20) ? 1 : 0) &&
        num("fake mte:", lib->fake_mte) && num("fake iee:", lib->fake_iee) && cvcf__update(f, err);
    if (!ok) wt(1, "    LMwg: failed to update geometry db - %s\n", err_text(*err));
    // Freeing reports into its own variable, so it cannot overwrite the error of a failed update.
    int e = 0;
    cvcf__free_cached_file(f, 0, &e);
    return ok ? 1 : 0;
}

} // namespace kd::lm

// Writes each dirty handle to its database, then has the changed databases dealt with in one call.
// When terminating, the handles also forget their open entries. With nothing written and no
// termination it returns success without that call.
int lm__flush(int terminating, int *err)
{
    using namespace kd::lm;
    *err = 0;
    State *s = state();
    if (s == nullptr) return fail(err, LM_ERR_NOT_INITIALIZED);
    bool written = false;
    for (size_t i = 0; i < s->handles.size(); ++i) {
        lm_handle *h = s->handles[i];
        if (h == nullptr || !h->dirty) continue;
        written = true;
        if (h->which == LM_WHICH_LIBRARY) {
            if (!write_handler_db(err)) return 0;
            // A geometry error goes into a local variable and is dropped after being traced: it
            // does not fail the flush or keep the library handle dirty.
            int e = 0;
            write_geometry_db(&e);
        } else if (!write_drive_db(h, err)) {
            return 0;
        }
        // Cleared only once written, so a failed write is tried again at
        // the next flush.
        h->dirty = false;
    }
    // Both fields are reset before the call that carries CVCF_DEVDB_DROP, so a later open_database
    // looks the entry up afresh instead of using the old pointer.
    if (terminating)
        for (lm_handle *h : s->handles)
            if (h != nullptr) {
                h->db_open = false;
                h->db = nullptr;
            }
    if (written || terminating)
        return cvcf__tweak_dev_dbs(CVCF_DEVDB_DIRTY | (terminating ? CVCF_DEVDB_DROP : 0), err);
    return 1;
}
