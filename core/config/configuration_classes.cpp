/* Policy classes: registration, the class records, loading a class from its
 * class file and writing it back. */
#include "core/config/configuration.h"
#include "core/config/internal/configuration_internal.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <vector>

#include "core/messaging/connection_manager.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"

namespace
{

const char kClassTag[] = "CVcvcf/parameter class";
const char kDataTag[] = "CVcvcf/class data";
const char kResetTag[] = "CVcvcf/reset char str to dft";
const char kLocalPathTag[] = "CVcvcf/windows local path";

// The same CVCF_CLASSES list is expanded twice, here into the row tables and further down into
// kClassDefs, so a class added to the list reaches both. The closing row with id 0 is what the
// loops over rows stop at, so no real row may use id 0.
#define CVCF_ROW(name, id, type, tag, dflt, field) {id, CVCF_PT_##type, dflt, tag},
#define CVCF_ROW_TABLE(cls, rows, record)                                                          \
    const cvcf_param_row record##_rows[] = {rows(CVCF_ROW){0, 0, nullptr, nullptr}};
CVCF_CLASSES(CVCF_ROW_TABLE)
#undef CVCF_ROW_TABLE
#undef CVCF_ROW

struct ClassDef {
    int id;
    const char *name;
    const cvcf_param_row *rows;
    int size; // -1: not compared
};

#define CVCF_CLASS_DEF(cls, rows, record)                                                          \
    {cls, nullptr, record##_rows, static_cast<int>(sizeof(record))},
// Indexed by class id - 1; names are filled in below.
const ClassDef kClassDefs[] = {CVCF_CLASSES(CVCF_CLASS_DEF)};
#undef CVCF_CLASS_DEF

// Parallel to kClassDefs, so entry i names the class with id i + 1; ClassDef::name itself stays
// null. Id 12 has a null name: loading and updating refuse it with CVCF_ERR_BAD_CLASS, prefix
// lookup skips it, and cvcf__class_name prints "[unnamed class 12]". Its default record can still
// be had through CVCF_GET_DEFAULTS.
const char *const kClassNames[] = {
    "scheduler",  "devices",    "ndmp",     "media",    "index",
    "daemons",    "operations", "logs",     "naming",   "testing",
    "local",      nullptr,      "security", "vaulting", "backupencryption",
    "duplication"};

// Registration order: 1 to 11, 13 to 16, then 12.
const int kRegistrationOrder[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 12};

// Rows whose values are secrets: a class holding one is written 0600.
const int kSecretParams[] = {CVCF_P_NDMP_PASSWORD, CVCF_P_KDHTTPD_SSL_PASSWORD};

// Large enough for a token that fills a whole line, plus the terminator.
constexpr int kTokenMax = CVCF_LINE_MAX + 1;

// Decides both size and alignment in cvcf__param_offset, so a new type stored as a pointer must be
// added here or the computed layout drifts from the record struct.
bool is_pointer_type(int type)
{
    return type == CVCF_PT_TEXT || type == CVCF_PT_TEXT2 || type == CVCF_PT_NV_LIST ||
           type == CVCF_PT_TEXT_LIST || type == CVCF_PT_LOCAL_PATH || type == CVCF_PT_PATH ||
           type == CVCF_PT_TOKEN_LIST;
}

bool is_text_type(int type)
{
    return type == CVCF_PT_TEXT || type == CVCF_PT_TEXT2 || type == CVCF_PT_LOCAL_PATH ||
           type == CVCF_PT_PATH;
}

int align_of(int type)
{
    return is_pointer_type(type) ? static_cast<int>(alignof(void *)) : 4;
}

// Rounds n up to a multiple of a: round_up(20, 8) is 27 / 8 * 8 = 24, and round_up(24, 8) is 31 /
// 8 * 8 = 24.
int round_up(int n, int a)
{
    return (n + a - 1) / a * a;
}

// Row 0 takes the highest bit, 0x80000000, and row 31 the lowest, 1. The row must lie in 0 to 31,
// because a shift outside that range is undefined. Bits follow row positions, so reordering a
// table changes which bit belongs to which parameter.
uint32_t bit_of(int row)
{
    return 1u << (31 - row);
}

// Relies on the header sitting at the very start of a record, which is also where
// cvcf__param_offset begins counting.
cvcf_record_header *header_of(void *record)
{
    return static_cast<cvcf_record_header *>(record);
}

// The offset is found through the row's id, not its position, so it is that row's own field only
// if no earlier row carries the same id.
void *field_of(void *record, const cvcf_param_row *rows, int row)
{
    return static_cast<char *>(record) + cvcf__param_offset(rows, static_cast<int>(rows[row].id));
}

// The class and row of param among the registered classes.
cvcf_class *find_param(kd::cvcf::State &s, int param, int *row)
{
    for (cvcf_class *c = s.classes; c != nullptr; c = c->next) {
        for (int r = 0; c->rows[r].id != 0; ++r) {
            // The filler id stands for no single parameter, so asking for it finds nothing even
            // though rows may carry it.
            if (static_cast<int>(c->rows[r].id) == param && param != CVCF_FILLER_ID) {
                *row = r;
                return c;
            }
        }
    }
    return nullptr;
}

// Frees what the field owns and leaves the record itself alone. Text fields become null, so a
// second release is harmless; numeric fields own nothing and keep their value.
void release_field(const cvcf_param_row &row, void *field)
{
    if (is_text_type(static_cast<int>(row.type))) {
        char **text = static_cast<char **>(field);
        if (*text != nullptr) mm__free(kResetTag, *text);
        *text = nullptr;
    } else if (row.type == CVCF_PT_NV_LIST || row.type == CVCF_PT_TEXT_LIST) {
        tx__free_text_list(static_cast<tx_text_list **>(field));
    }
}

// n leaves out the terminator, which is added here. The caller owns the copy; null means the
// allocation failed.
char *copy_text(const char *tag, const char *text, size_t n)
{
    auto *copy = static_cast<char *>(mm__malloc(tag, static_cast<int>(n + 1)));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

// A local path value: leading blanks and tabs skipped, trailing ones cut,
// backslashes read as "/"; null for an empty value.
char *local_path_value(const char *raw)
{
    // Trimming runs on a private copy, so raw stays untouched. A value such as "  C:\tmp\logs  "
    // comes back as "C:/tmp/logs". Null can also mean that copy_text got no memory.
    std::string v = raw;
    char *cursor = v.data();
    cvcf__trim_whitespace(&cursor);
    std::string path = cursor;
    for (char &c : path)
        if (c == '\\') c = '/';
    return path.empty() ? nullptr : copy_text(kLocalPathTag, path.c_str(), path.size());
}

// Puts row's default into its field, which holds nothing of its own.
void reset_field(const cvcf_param_row &row, void *field)
{
    // The field must hold zeroes or a valid value beforehand, since the text and list cases
    // release what it points to before storing the default. The decoders are given a null token
    // state here and read the default string instead.
    int type = static_cast<int>(row.type);
    int err = 0;
    switch (type) {
    case CVCF_PT_INT:
    case CVCF_PT_TOD:
    case CVCF_PT_BOOL: {
        auto *v = static_cast<int32_t *>(field);
        *v = 0;
        // Without a default the number stays at the 0 just stored.
        if (row.dflt == nullptr) break;
        if (type == CVCF_PT_INT) cvcf__decode_int(nullptr, row.dflt, v);
        if (type == CVCF_PT_TOD) cvcf__decode_tod(nullptr, row.dflt, v);
        if (type == CVCF_PT_BOOL) cvcf__decode_bool(nullptr, row.dflt, v);
        break;
    }
    case CVCF_PT_DURATION: {
        auto *d = static_cast<cvu_duration *>(field);
        *d = cvu_duration{};
        if (row.dflt != nullptr) cvcf__decode_duration(nullptr, row.dflt, d);
        break;
    }
    case CVCF_PT_TEXT:
    case CVCF_PT_TEXT2:
    case CVCF_PT_PATH:
        release_field(row, field);
        if (row.dflt != nullptr)
            cvcf__decode_text(nullptr, row.dflt, nullptr, 0, static_cast<char **>(field), &err);
        break;
    case CVCF_PT_LOCAL_PATH:
        release_field(row, field);
        if (row.dflt != nullptr) *static_cast<char **>(field) = local_path_value(row.dflt);
        break;
    case CVCF_PT_NV_LIST:
        // A name and value list has no default taken from the row; it is simply emptied.
        release_field(row, field);
        break;
    case CVCF_PT_TEXT_LIST:
        release_field(row, field);
        if (row.dflt != nullptr)
            tx__add_to_text_list(static_cast<tx_text_list **>(field), row.dflt, 0, &err);
        break;
    default:
        break;
    }
}

// Has to run after the class file has been read. Text list lines are appended to their field, so a
// default put in first would end up mixed with the entries from the file.
void reset_implicit_fields(cvcf_class *c, void *record)
{
    uint32_t bits = header_of(record)->explicit_bits;
    for (int r = 0; c->rows[r].id != 0; ++r)
        if ((bits & bit_of(r)) == 0) reset_field(c->rows[r], field_of(record, c->rows, r));
}

// Decodes one class file line's value into row r's field; true when stored.
int decode_row(const cvcf_param_row &row, tx_token_state *state, void *field, int *err)
{
    switch (row.type) {
    case CVCF_PT_INT:
        return cvcf__decode_int(state, nullptr, static_cast<int32_t *>(field));
    case CVCF_PT_DURATION:
        return cvcf__decode_duration(state, nullptr, static_cast<cvu_duration *>(field));
    case CVCF_PT_TOD:
        return cvcf__decode_tod(state, nullptr, static_cast<int32_t *>(field));
    case CVCF_PT_BOOL:
        return cvcf__decode_bool(state, nullptr, static_cast<int32_t *>(field));
    case CVCF_PT_TEXT:
    case CVCF_PT_TEXT2:
    case CVCF_PT_PATH: {
        // Decoding goes into a local first, so a bad line leaves the earlier value in place, while
        // a good repeated line replaces it and frees the old text.
        char *value = nullptr;
        int terr = 0;
        if (!cvcf__decode_text(state, nullptr, nullptr, 0, &value, &terr)) return 0;
        release_field(row, field);
        *static_cast<char **>(field) = value;
        return 1;
    }
    case CVCF_PT_NV_LIST:
        return cvcf__decode_nv(state, nullptr, static_cast<tx_text_list **>(field), err);
    case CVCF_PT_TEXT_LIST: {
        // The whole rest of the line, inner blanks included, becomes one entry. Repeated lines
        // with the same tag therefore build up the list instead of replacing it.
        std::string rest = state->cursor;
        char *cursor = rest.data();
        cvcf__trim_whitespace(&cursor);
        if (*cursor == '\0') return 0;
        return tx__add_to_text_list(static_cast<tx_text_list **>(field), cursor, 0, err);
    }
    case CVCF_PT_LOCAL_PATH: {
        char *value = local_path_value(state->cursor);
        // An empty path counts as not stored, so the row stays implicit unless an earlier line set
        // it, and it then gets its default.
        if (value == nullptr) return 0;
        release_field(row, field);
        *static_cast<char **>(field) = value;
        return 1;
    }
    default:
        *err = CVCF_ERR_UNREADABLE_TYPE;
        return 0;
    }
}

// Fetches the class file of c: the configuration text file for "local",
// else the class's file among the policy class files.
// The policy class files are the administrative server's (its descriptor
// is local there); a host without identity knows no server to ask.
const cvd_cdesc *class_host()
{
    const cvu_host_id *id = nullptr;
    int err = 0;
    return cvu__get_host_id(&id, &err) && id != nullptr ? &cvd__admin_cdesc : nullptr;
}

int fetch_class_file(const cvcf_class *c, cvcf_cached_file **file, int *err)
{
    if (std::strcmp(c->name, "local") == 0)
        return cvcf__cache_file(nullptr, CVCF_NK_CONFIG_FILE, nullptr, file, err);
    return cvcf__cache_file(class_host(), CVCF_NK_POLICY_CLASS, c->name, file, err);
}

// Tells an absent file from a real failure. Loading takes absence as an empty file and uses the
// defaults, and updating takes it as the cue to create a policy class file; other errors end both.
// The "local" test must agree with the one in fetch_class_file.
bool is_missing(const cvcf_class *c, int err)
{
    return err == ER_SYSTEM_BASE + ENOENT ||
           (err == CVCF_ERR_NO_CONFIG_FILE && std::strcmp(c->name, "local") == 0);
}

// Needs just the row table, so it also serves class_file_holds_secret, which works before
// registration.
bool rows_hold_secret(const cvcf_param_row *rows)
{
    for (int r = 0; rows[r].id != 0; ++r)
        for (int p : kSecretParams)
            if (static_cast<int>(rows[r].id) == p) return true;
    return false;
}

bool holds_secret(const cvcf_class *c)
{
    return rows_hold_secret(c->rows);
}

// The value texts of row r of record, as written to a class file.
void value_texts(const cvcf_param_row &row, void *field, std::vector<std::string> &out)
{
    char buf[CVU_TIMEUNITS_TEXT_MAX];
    switch (row.type) {
    case CVCF_PT_INT:
        out.push_back(std::to_string(*static_cast<int32_t *>(field)));
        break;
    case CVCF_PT_DURATION: {
        auto *d = static_cast<cvu_duration *>(field);
        out.emplace_back(cvu__timeunits_to_text(d->count, d->unit, buf));
        break;
    }
    case CVCF_PT_TOD: {
        const char *t = cvu__encode_time(*static_cast<int32_t *>(field), buf);
        out.emplace_back(t != nullptr ? t : "");
        break;
    }
    case CVCF_PT_BOOL:
        out.emplace_back(*static_cast<int32_t *>(field) ? "on" : "off");
        break;
    case CVCF_PT_TEXT:
    case CVCF_PT_TEXT2:
    case CVCF_PT_PATH:
        out.emplace_back(tx__tokenize(*static_cast<char **>(field)));
        break;
    case CVCF_PT_LOCAL_PATH: {
        const char *p = *static_cast<char **>(field);
        out.emplace_back(p != nullptr ? p : "");
        break;
    }
    case CVCF_PT_NV_LIST: {
        const tx_text_list *l = *static_cast<tx_text_list **>(field);
        // Entries alternate name and value. An unpaired last entry is left out: with a count of 5,
        // pairs (0, 1) and (2, 3) are written and entry 4 is not.
        for (int i = 0; l != nullptr && i + 1 < l->count; i += 2) {
            char pair[2 * kTokenMax];
            // The name is copied before tx__tokenize is called again, so the pair does not depend
            // on two of its results being valid at once.
            std::string name = tx__tokenize(l->entries[i]);
            std::snprintf(pair, sizeof pair, "%-16s %s", name.c_str(),
                          tx__tokenize(l->entries[i + 1]));
            out.emplace_back(pair);
        }
        break;
    }
    case CVCF_PT_TEXT_LIST: {
        const tx_text_list *l = *static_cast<tx_text_list **>(field);
        // Entries go out untokenized because decode_row takes the rest of the line as it stands.
        for (int i = 0; l != nullptr && i < l->count; ++i)
            out.emplace_back(l->entries[i]);
        break;
    }
    default:
        break;
    }
}

// Keeps the name and rows pointers without copying, so they must outlive the class; callers pass
// the static tables. The record starts out null, meaning not loaded.
cvcf_class *new_class(int id, const char *name, const cvcf_param_row *rows, int size)
{
    auto *c = static_cast<cvcf_class *>(mm__malloc(kClassTag, sizeof(cvcf_class)));
    if (c == nullptr) return nullptr;
    *c = cvcf_class{nullptr, id, name, rows, nullptr, size};
    return c;
}

// A zeroed record of c with every field at its default.
void *default_record(cvcf_class *c)
{
    int size = cvcf__param_offset(c->rows, 0);
    void *record = mm__calloc(kDataTag, 1, size);
    // The zeroed header has no explicit bits set, so the reset reaches every row, and the zeroed
    // pointers give it nothing to free.
    if (record != nullptr) reset_implicit_fields(c, record);
    return record;
}

// Loads c when it has no record and hands the record out.
int ensure_loaded(cvcf_class *c, int *err)
{
    return c->data != nullptr ? 1 : cvcf__load_class_int(c, err);
}

} // namespace

const cvcf_param_row *kd::cvcf::find_param_row(State &s, int param)
{
    int r = 0;
    cvcf_class *c = find_param(s, param, &r);
    return c != nullptr ? &c->rows[r] : nullptr;
}

cvcf_class *kd::cvcf::find_class(State &s, int id)
{
    for (cvcf_class *c = s.classes; c != nullptr; c = c->next)
        if (c->id == id) return c;
    return nullptr;
}

// Adds classes without looking for existing ones, so it expects an empty list. A failing class is
// left out and the loop goes on, but the first error is kept, and cvcf__get_class then refuses
// every request with it.
void kd::cvcf::register_classes(State &s)
{
    s.registration_error = 0;
    for (int id : kRegistrationOrder) {
        const ClassDef &d = kClassDefs[id - 1];
        int size = id == CVCF_CLASS_HOST_TAGS ? -1 : d.size;
        // Compares the layout computed from the rows with the real sizeof of the record struct.
        // Since fields are reached by computed offset as well as by struct member, a mismatch
        // would make the two ways touch different memory.
        if (size >= 0 && cvcf__param_offset(d.rows, 0) != size) {
            if (s.registration_error == 0) s.registration_error = CVCF_ERR_CLASS_SIZE;
            continue;
        }
        cvcf_class *c = new_class(id, kClassNames[id - 1], d.rows, size);
        if (c == nullptr) {
            if (s.registration_error == 0) s.registration_error = CVCF_ERR_NO_MEMORY;
            continue;
        }
        // Pushing at the head leaves the list in reverse order, with class 12 first when
        // everything registers.
        c->next = s.classes;
        s.classes = c;
    }
}

// Empties both the loaded classes and the default records. The link is read before its node is
// freed, and values go before the record that points to them. Record pointers handed out earlier
// are dead afterwards.
void kd::cvcf::release_classes(State &s)
{
    for (cvcf_class **list : {&s.classes, &s.defaults}) {
        while (*list != nullptr) {
            cvcf_class *c = *list;
            *list = c->next;
            cvcf__free_class_data(c, CVCF_FREE_ALL);
            mm__free(kClassTag, c);
        }
    }
}

// Lays the rows out as a compiler would lay out the struct, and returns the offset of param, the
// total size for param 0, or -1 for an unknown id. With 8-byte pointers, an int at 16 ends at 20,
// a text after it goes to 24 and ends at 32, another int ends at 36, and the total is rounded to
// 40.
int cvcf__param_offset(const cvcf_param_row *rows, int param)
{
    int offset = static_cast<int>(sizeof(cvcf_record_header));
    int align = 4;
    for (int r = 0; rows[r].id != 0; ++r) {
        int type = static_cast<int>(rows[r].type);
        offset = round_up(offset, align_of(type));
        if (param != 0 && static_cast<int>(rows[r].id) == param) return offset;
        offset += cvcf__pt_size(type);
        if (align_of(type) > align) align = align_of(type);
    }
    // The tail is padded to the strictest alignment met, as sizeof does, so the size check in
    // register_classes can match.
    return param == 0 ? round_up(offset, align) : -1;
}

int cvcf__pt_size(int type)
{
    if (type == CVCF_PT_DURATION) return static_cast<int>(sizeof(cvu_duration));
    return is_pointer_type(type) ? static_cast<int>(sizeof(void *)) : 4;
}

// CVCF_FREE_VALUES frees what the fields own but keeps the record's memory, which a reload needs;
// CVCF_FREE_RECORD does the reverse and leaves the values to whoever took them over. Once the
// record is gone, data is null and the next access loads the class again.
void cvcf__free_class_data(cvcf_class *node, int mode)
{
    if (node == nullptr || node->data == nullptr) return;
    if (mode == CVCF_FREE_ALL || mode == CVCF_FREE_VALUES)
        for (int r = 0; node->rows[r].id != 0; ++r)
            release_field(node->rows[r], field_of(node->data, node->rows, r));
    if (mode == CVCF_FREE_ALL || mode == CVCF_FREE_RECORD) {
        mm__free(kDataTag, node->data);
        node->data = nullptr;
    }
}

// Reads the class file into a new record and fills the remaining rows with defaults. The class
// must have no record yet, so a reload detaches the old one first. On failure the class is left
// without a record.
int cvcf__load_class_int(cvcf_class *node, int *err)
{
    *err = 0;
    if (node->data != nullptr) return kd::cvcf::fail(err, CVCF_ERR_CLASS_LOADED);
    if (node->name == nullptr) return kd::cvcf::fail(err, CVCF_ERR_BAD_CLASS);
    void *record = mm__calloc(kDataTag, 1, cvcf__param_offset(node->rows, 0));
    if (record == nullptr) return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
    // Attached before parsing so that drop can free a half-filled record, values included, through
    // the class.
    node->data = record;
    auto drop = [&](int code) {
        cvcf__free_class_data(node, CVCF_FREE_ALL);
        return kd::cvcf::fail(err, code);
    };

    cvcf_cached_file *file = nullptr;
    int ferr = 0;
    // A missing file is no error: file stays null, the reading loop is skipped and the rows get
    // their defaults.
    if (!fetch_class_file(node, &file, &ferr) && !is_missing(node, ferr)) return drop(ferr);
    int rerr = 0;
    if (file != nullptr) {
        char line[CVCF_LINE_MAX + 1], token[kTokenMax];
        while (cvcf__next_line(file, line, sizeof line, &rerr)) {
            tx_token_state state{};
            state.cursor = line;
            state.flags = TX_TOK_LINE_START | TX_TOK_PREFIX | TX_TOK_QUOTES;
            int terr = 0;
            if (!tx__next_token_int(&state, token, &terr)) continue;
            size_t n = std::strlen(token);
            // A tag must end in a colon, which is cut off before the comparison; the match is
            // case-sensitive. Other lines are passed over, as are unknown tags.
            if (n == 0 || token[n - 1] != ':') continue;
            token[n - 1] = '\0';
            int r = 0;
            while (node->rows[r].id != 0 && std::strcmp(node->rows[r].tag, token) != 0)
                ++r;
            if (node->rows[r].id == 0 || node->rows[r].tag[0] == '\0') continue;
            int derr = 0;
            // The explicit bit is set only when a value was stored, so a row whose value cannot be
            // read falls back to its default.
            if (decode_row(node->rows[r], &state, field_of(record, node->rows, r), &derr))
                header_of(record)->explicit_bits |= bit_of(r);
            // Other decoding errors cost just their line; this one abandons the load.
            if (derr == CVCF_ERR_UNREADABLE_TYPE) {
                rerr = derr;
                break;
            }
        }
        int ignored = 0;
        cvcf__free_cached_file(file, 0, &ignored);
    }
    // Running out of lines reports CVCF_ERR_EOF, the normal end; another code means the file was
    // not read whole.
    if (rerr != 0 && rerr != CVCF_ERR_EOF) return drop(rerr);
    reset_implicit_fields(node, record);
    // Temporary names of this thread go to the configured directory from
    // the first load on; later reloads leave the registration alone.
    kd::cvcf::State *s = kd::cvcf::state();
    if (node->id == CVCF_CLASS_LOCAL && s != nullptr && !s->temp_dir_registered) {
        cvu__register_temp_dir(static_cast<cvcf_local_record *>(record)->temp_dir);
        s->temp_dir_registered = true;
    }
    return 1;
}

// Hands out a pointer into the cache, not a copy. The defaults flag is looked at first and wins
// over the reload flags. Otherwise the record is loaded on first use and reused until it is freed
// or a reload is asked for.
int cvcf__get_class(int class_id, int flags, void **record, int *err)
{
    *err = 0;
    *record = nullptr;
    kd::cvcf::State *s = kd::cvcf::state();
    if (s == nullptr) return kd::cvcf::fail(err, CVCF_ERR_CLASS_NOT_REGISTERED);
    if (s->registration_error != 0) return kd::cvcf::fail(err, s->registration_error);
    if (flags & CVCF_GET_DEFAULTS) {
        cvcf_class *d = s->defaults;
        while (d != nullptr && d->id != class_id)
            d = d->next;
        if (d == nullptr) {
            cvcf_class *c = kd::cvcf::find_class(*s, class_id);
            if (c == nullptr) return kd::cvcf::fail(err, CVCF_ERR_CLASS_NOT_REGISTERED);
            d = new_class(c->id, c->name, c->rows, c->size);
            if (d == nullptr) return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
            // Default records live in their own list, built on first request without reading a
            // file, and are linked in only once complete.
            d->data = default_record(d);
            if (d->data == nullptr) {
                mm__free(kClassTag, d);
                return kd::cvcf::fail(err, CVCF_ERR_NO_MEMORY);
            }
            d->next = s->defaults;
            s->defaults = d;
        }
        *record = d->data;
        return 1;
    }
    cvcf_class *c = kd::cvcf::find_class(*s, class_id);
    if (c == nullptr) return kd::cvcf::fail(err, CVCF_ERR_CLASS_NOT_REGISTERED);
    bool reload = (flags & (CVCF_GET_RELOAD_DROP | CVCF_GET_RELOAD_KEEP)) != 0;
    if (c->data != nullptr && !reload) {
        *record = c->data;
        return 1;
    }
    void *old = c->data;
    // cvcf__load_class_int refuses a class that has a record, so the old one is set aside and put
    // back if loading fails.
    c->data = nullptr;
    if (!cvcf__load_class_int(c, err)) {
        c->data = old;
        // With the keep flag a failed reload still hands out the old record, though the result is
        // 0. Without it the old record is freed, *record stays null and earlier pointers to it are
        // dead.
        if (old != nullptr && (flags & CVCF_GET_RELOAD_KEEP)) {
            *record = old;
            return 0;
        }
        cvcf__free_class_data(c, CVCF_FREE_ALL);
        return 0;
    }
    if (old != nullptr) {
        // The class keeps the old record's address: holders of the pointer
        // see the new values.
        void *fresh = c->data;
        c->data = old;
        // The old values are freed, then the copy moves ownership of the new ones into the old
        // memory. That is why fresh is freed as bare memory: releasing its values would leave the
        // class pointing at freed text. Text pointers taken from the record before a reload do not
        // survive it.
        cvcf__free_class_data(c, CVCF_FREE_VALUES);
        std::memcpy(old, fresh, static_cast<size_t>(cvcf__param_offset(c->rows, 0)));
        mm__free(kDataTag, fresh);
    }
    *record = c->data;
    return 1;
}

// The classes stay registered and load again on next use. Default records are not touched; they
// last until release_classes.
void cvcf__free_all_class_data(void)
{
    kd::cvcf::State *s = kd::cvcf::state();
    if (s == nullptr) return;
    for (cvcf_class *c = s->classes; c != nullptr; c = c->next)
        cvcf__free_class_data(c, CVCF_FREE_ALL);
}

void cvcf__free_some_class_data(int class_id)
{
    kd::cvcf::State *s = kd::cvcf::state();
    if (s == nullptr) return;
    cvcf__free_class_data(kd::cvcf::find_class(*s, class_id), CVCF_FREE_ALL);
}

// buf must have room for CVCF_CLASS_NAME_MAX characters.
char *cvcf__class_name(int class_id, char *buf)
{
    kd::cvcf::State *s = kd::cvcf::state();
    cvcf_class *c = s != nullptr ? kd::cvcf::find_class(*s, class_id) : nullptr;
    if (c != nullptr && c->name != nullptr)
        std::snprintf(buf, CVCF_CLASS_NAME_MAX, "%s", c->name);
    else
        std::snprintf(buf, CVCF_CLASS_NAME_MAX, "[unnamed class %d]", class_id);
    return buf;
}

// Accepts a prefix in upper or lower case if exactly one class matches: "log" finds "logs", while
// "lo" fits both "logs" and "local" and gives 0. The outputs are left alone on failure.
int cvcf__find_class_by_name(const char *prefix, int *class_id, const char **name)
{
    kd::cvcf::State *s = kd::cvcf::state();
    if (s == nullptr || prefix == nullptr || *prefix == '\0') return 0;
    size_t n = std::strlen(prefix);
    cvcf_class *found = nullptr;
    for (cvcf_class *c = s->classes; c != nullptr; c = c->next) {
        if (c->name == nullptr || strncasecmp(c->name, prefix, n) != 0) continue;
        if (found != nullptr) return 0;
        found = c;
    }
    if (found == nullptr) return 0;
    if (class_id != nullptr) *class_id = found->id;
    if (name != nullptr) *name = found->name;
    return 1;
}

// May read the class file, since the bits are known only after a load.
int cvcf__is_explicit(int param, unsigned char *flag, int *err)
{
    *err = 0;
    *flag = 0;
    kd::cvcf::State *s = kd::cvcf::state();
    int r = 0;
    cvcf_class *c = s != nullptr ? find_param(*s, param, &r) : nullptr;
    if (c == nullptr) return kd::cvcf::fail(err, CVCF_ERR_BAD_PARAM);
    if (!ensure_loaded(c, err)) return 0;
    *flag = (header_of(c->data)->explicit_bits & bit_of(r)) != 0 ? 1 : 0;
    return 1;
}

// Changes the cached record alone; the file follows when cvcf__update_class is called, and a
// reload before that loses the change.
int cvcf__set_explicit(int param, int on, int *err)
{
    *err = 0;
    kd::cvcf::State *s = kd::cvcf::state();
    int r = 0;
    cvcf_class *c = s != nullptr ? find_param(*s, param, &r) : nullptr;
    if (c == nullptr) return kd::cvcf::fail(err, CVCF_ERR_BAD_PARAM);
    if (!ensure_loaded(c, err)) return 0;
    void *field = field_of(c->data, c->rows, r);
    if (on) {
        header_of(c->data)->explicit_bits |= bit_of(r);
        // Text and list fields are emptied for the caller to fill, while a numeric field keeps its
        // current value. The explicit bit is already set, so this value is what an update would
        // write.
        release_field(c->rows[r], field);
    } else {
        header_of(c->data)->explicit_bits &= ~bit_of(r);
        release_field(c->rows[r], field);
        reset_field(c->rows[r], field);
    }
    return 1;
}

// The field pointer leads into the cached or default record, so writing through it changes that
// record, and it is dead once the record is freed.
int cvcf__get_param_info(int param, int flags, int *type, void **field, unsigned char *flag,
                         int *err)
{
    *err = 0;
    kd::cvcf::State *s = kd::cvcf::state();
    int r = 0;
    cvcf_class *c = s != nullptr ? find_param(*s, param, &r) : nullptr;
    if (c == nullptr) return kd::cvcf::fail(err, CVCF_ERR_BAD_PARAM);
    void *record = nullptr;
    if (flags & CVCF_GET_DEFAULTS) {
        if (!cvcf__get_class(c->id, CVCF_GET_DEFAULTS, &record, err))
            return kd::cvcf::fail(err, CVCF_ERR_CLASS_NOT_REGISTERED);
    } else {
        if (!ensure_loaded(c, err)) return 0;
        record = c->data;
    }
    *type = static_cast<int>(c->rows[r].type);
    *field = field_of(record, c->rows, r);
    *flag = (header_of(record)->explicit_bits & bit_of(r)) != 0 ? 1 : 0;
    return 1;
}

bool kd::cvcf::class_file_holds_secret(const char *name)
{
    // The loops below index both tables with one counter, so their lengths must agree.
    static_assert(std::size(kClassDefs) == std::size(kClassNames));
    for (size_t i = 0; name != nullptr && i < std::size(kClassDefs); ++i)
        if (kClassNames[i] != nullptr && std::strcmp(kClassNames[i], name) == 0)
            return rows_hold_secret(kClassDefs[i].rows);
    return false;
}

// Splits lines and reads tags as cvcf__load_class_int does, so the two must change together;
// otherwise a line the loader takes as a secret could stay in the text. Kept lines are copied
// unchanged, newline included. A null or unknown class name returns the text as it is.
std::string kd::cvcf::without_secret_lines(const char *name, const std::string &text)
{
    const cvcf_param_row *rows = nullptr;
    for (size_t i = 0; name != nullptr && i < std::size(kClassDefs); ++i)
        if (kClassNames[i] != nullptr && std::strcmp(kClassNames[i], name) == 0)
            rows = kClassDefs[i].rows;
    if (rows == nullptr) return text;
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // end moves past the newline, so "a\nbc" gives "a\n" and then "bc"; a last line without a
        // newline is still handled.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        at = end;
        // The tag as the reader takes it; a line too long for the reader
        // goes too.
        std::string bare = line.substr(0, line.find('\n'));
        // The length limit also keeps the token within its buffer.
        bool secret = bare.size() > CVCF_LINE_MAX;
        if (!secret) {
            char token[kTokenMax];
            tx_token_state state{};
            state.cursor = bare.c_str();
            state.flags = TX_TOK_LINE_START | TX_TOK_PREFIX | TX_TOK_QUOTES;
            int terr = 0;
            size_t n = tx__next_token_int(&state, token, &terr) ? std::strlen(token) : 0;
            if (n > 0 && token[n - 1] == ':') {
                token[n - 1] = '\0';
                for (int r = 0; rows[r].id != 0 && !secret; ++r)
                    for (int p : kSecretParams)
                        secret = secret || (static_cast<int>(rows[r].id) == p &&
                                            std::strcmp(rows[r].tag, token) == 0);
            }
        }
        if (!secret) out += line;
    }
    return out;
}

// Writes the cached record back, so the class must already be loaded. Only explicit rows are
// written; the others stay out of the file and keep following their defaults.
int cvcf__update_class(int class_id, int *err)
{
    *err = 0;
    kd::cvcf::State *s = kd::cvcf::state();
    cvcf_class *c = s != nullptr ? kd::cvcf::find_class(*s, class_id) : nullptr;
    if (c == nullptr || c->name == nullptr) return kd::cvcf::fail(err, CVCF_ERR_BAD_CLASS);
    if (c->data == nullptr) return kd::cvcf::fail(err, CVCF_ERR_CLASS_NOT_CACHED);

    cvcf_cached_file *file = nullptr;
    if (!fetch_class_file(c, &file, err)) {
        if (!is_missing(c, *err)) return 0;
        int kind = std::strcmp(c->name, "local") == 0 ? CVCF_NK_CONFIG_FILE : CVCF_NK_POLICY_CLASS;
        if (kind == CVCF_NK_CONFIG_FILE) return 0; // no configuration file to write to
        if (!cvcf__new_file(nullptr, kind, c->name, nullptr, &file, err)) return 0;
    }
    *err = 0;
    cvcf__inv_file_data(file);
    // The mode is set before cvcf__update is called, so it is in place when the file is written.
    if (holds_secret(c)) file->mode = 0600;
    uint32_t bits = header_of(c->data)->explicit_bits;
    for (int r = 0; c->rows[r].id != 0 && *err == 0; ++r) {
        // Rows with an empty tag are skipped here as they are in the loader, since no line could
        // name them.
        if ((bits & bit_of(r)) == 0 || c->rows[r].tag[0] == '\0') continue;
        std::vector<std::string> values;
        value_texts(c->rows[r], field_of(c->data, c->rows, r), values);
        std::string tag = std::string(c->rows[r].tag) + ":";
        for (const std::string &v : values) {
            char line[CVCF_LINE_MAX + 1];
            // The colon is part of the padded tag because the loader recognises a tag by it. A
            // list puts out several lines with the same tag, which the loader gathers again.
            std::snprintf(line, sizeof line, "%-*s %s", CVCF_TAG_WIDTH, tag.c_str(), v.c_str());
            if (!cvcf__insert_line(file, line, err)) break;
        }
    }
    // Daemons that keep the class's values read them again when told.
    if (*err == 0 && cvcf__update(file, err)) cvd__update_changed_class(class_id, err);
    int first = *err, ignored = 0;
    cvcf__free_cached_file(file, 0, &ignored);
    *err = first;
    return first == 0 ? 1 : 0;
}
