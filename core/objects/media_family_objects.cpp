/* Media family objects: the family record, its text lines, packed form and
 * selection, the set-up of the family type with the object store, and the
 * place of a family's volume-id file. */
#include "core/objects/media_family_objects.h"

#include "core/config/configuration.h"
#include "core/messaging/connection_manager.h"
#include "core/objects/internal/packed_fields_internal.h"
#include "core/objects/internal/type_module_internal.h"
#include "core/objects/object_repository.h"
#include "core/util/utilities.h"
#include "platform/files/file_io.h"
#include "platform/internal/error_return.h"
#include "platform/internal/module_init.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

namespace
{

// As in other error tables here, a zero code with null text closes the list.
const er_table_row qmf_error_table[] = {QMF_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QmfModule = kd::Module<kd::qob::TypeSetups, TLS_CONSUMER_QMF, QMF_VERSION>;

const char kNameTag[] = "DVqmf/family name";
const char kVidfTag[] = "QMF/vidf";
const char kDefaultName[] = "New-Family";

// The system code whose administrative servers take drive letters and
// backslashes in paths.
constexpr int kDriveSyntaxOs = 7;

// Byte offsets inside the QMF_PACKED_FIXED bytes, used by both pack_cb and unpack_cb. Offsets 1 to
// 5 hold single bytes, 8 to 19 three four-byte numbers, and the two uuids start at 20 and 36. The
// volume-id file specification begins right after the fixed part, at 72.
constexpr int kAppendAt = 1;
constexpr int kCommentsAt = 2;
constexpr int kSharesAt = 3;
constexpr int kRetainUnitAt = 4;
constexpr int kWindowUnitAt = 5;
constexpr int kRetainCountAt = 8;
constexpr int kWindowCountAt = 12;
constexpr int kScratchPoolAt = 16;
constexpr int kRotationAt = 20;
constexpr int kDuplicationAt = 36;

// The compiled selection: the policies a family must have.
struct Selection {
    // Separate flags are needed because a nil uuid is itself a value a family can have, so it
    // cannot stand for "not asked".
    bool rotation_given, duplication_given;
    uu_uuid rotation, duplication;
};
// The selection is kept in an opaque state handed around as void *, so a struct that outgrows that
// space must stop the build.
static_assert(sizeof(Selection) <= QOB_SELECTION_STATE);

using kd::fail;
using kd::qob::entries;

constexpr kd::qob::RecordOf<qmf_family> fam{};

// Treats null and empty alike. Both can occur, since set_vidf stores an empty text as an allocated
// copy.
bool has_vidf(const qmf_family *f)
{
    return f->vidf != nullptr && f->vidf[0] != '\0';
}

// The tag must be the one set_vidf allocated with. Clearing the pointer makes a second call
// harmless and lets free_cb run on an object that stays in use.
void free_vidf(qmf_family *f)
{
    if (f->vidf != nullptr) mm__free(kVidfTag, f->vidf);
    f->vidf = nullptr;
}

// Replaces the family's specification by a copy of text (null: none).
int set_vidf(qmf_family *f, const char *text, int *err)
{
    char *copy = nullptr;
    // The copy is made before the old text is freed, so running out of memory leaves the family
    // unchanged, and text may even point into the old specification.
    if (text != nullptr && (copy = tx__malloc_and_copy(kVidfTag, text)) == nullptr)
        return fail(err, QMF_ERR_NO_MEMORY);
    free_vidf(f);
    f->vidf = copy;
    return 1;
}

int name_cb(qob_object *, char **name, int *allocated, int *err)
{
    return kd::qob::checked_name_or_default(QOB_TYPE_FAMILY, kDefaultName, kNameTag,
                                            QMF_ERR_INVALID_NAME, kd::qob::kRefuseAll, name,
                                            allocated, err);
}

// Releases the specification and both lists but keeps the plain fields, which unpack_cb has
// already filled in when it calls this.
void free_cb(qob_object *object)
{
    qmf_family *f = fam(object);
    free_vidf(f);
    tx__free_text_list(&f->comments);
    tx__free_text_list(&f->shares);
}

// Either copies the family's fields completely or leaves the destination as it was: the steps that
// can fail come first, and the plain fields are assigned last. The header is not copied.
int copy_cb(qob_object *destination, const qob_object *source, int *err)
{
    *err = 0;
    qmf_family *d = fam(destination);
    const qmf_family *s = fam(source);
    tx_text_list *comments = nullptr, *shares = nullptr;
    if (!tx__copy_text_list(s->comments, &comments, err)) return 0;
    // set_vidf is the one step here that changes the destination before success is certain
    // elsewhere, so it must stay the last that can fail. The || keeps it from running after a
    // failed list copy.
    if (!tx__copy_text_list(s->shares, &shares, err) || !set_vidf(d, s->vidf, err)) {
        tx__free_text_list(&comments);
        tx__free_text_list(&shares);
        return 0;
    }
    tx__free_text_list(&d->comments);
    tx__free_text_list(&d->shares);
    d->comments = comments;
    d->shares = shares;
    d->append = s->append;
    d->retain_unit = s->retain_unit;
    d->retain_count = s->retain_count;
    d->window_unit = s->window_unit;
    d->window_count = s->window_count;
    d->rotation = s->rotation;
    d->duplication = s->duplication;
    d->scratch_pool = s->scratch_pool;
    return 1;
}

int write_lines_cb(const qob_object *object, FILE *f, int *err)
{
    *err = 0;
    const qmf_family *m = fam(object);
    // Two buffers, because both texts must exist at once for the single fprintf call below.
    char retain[CVU_TIMEUNITS_TEXT_MAX], window[CVU_TIMEUNITS_TEXT_MAX];
    std::fprintf(f, "append:         %d\nvolume retain time: %s\nwrite window time: %s\n",
                 m->append,
                 cvu__timeunits_to_text(static_cast<int>(m->retain_count),
                                        static_cast<int>(m->retain_unit), retain),
                 cvu__timeunits_to_text(static_cast<int>(m->window_count),
                                        static_cast<int>(m->window_unit), window));
    if (has_vidf(m)) std::fprintf(f, "volume id file: %s\n", tx__tokenize(m->vidf));
    std::fprintf(f, "scratch pool id: %d\n", static_cast<int>(m->scratch_pool));
    kd::qob::write_text_lines(f, "comment:        ", m->comments);
    kd::qob::write_text_lines(f, "share:          ", m->shares);
    char rotation[UU_STRING_SIZE], duplication[UU_STRING_SIZE];
    uu__to_string(&m->rotation, rotation);
    uu__to_string(&m->duplication, duplication);
    std::fprintf(f, "rotation policy: %s\nduplication policy: %s\n", rotation, duplication);
    return 1;
}

// Takes one tagged line per call. Numbers that do not decode leave their field unchanged and the
// line succeeds, while a failed list, specification or uuid step returns 0. An unknown tag or a
// line that does not split returns 0 with *err left at 0.
int parse_line_cb(qob_object *object, const char *line, int *err)
{
    *err = 0;
    if (line == nullptr) return 1;
    kd::qob::ObjectLine l;
    if (!kd::qob::split_line(line, l)) return 0;
    qmf_family *m = fam(object);
    const char *v = l.value();
    int n = 0;
    int ignored = 0;
    if (l.tag == "append:") {
        if (l.have && cvu__decode_dec(v, &n)) m->append = static_cast<uint8_t>(n);
    } else if (l.tag == "scratch pool id:") {
        if (l.have && cvu__decode_dec(v, &n)) m->scratch_pool = n;
    } else if (l.tag == "volume retain time:") {
        kd::qob::parse_duration(l.rest, &m->retain_count, &m->retain_unit, &ignored);
    } else if (l.tag == "write window time:") {
        kd::qob::parse_duration(l.rest, &m->window_count, &m->window_unit, &ignored);
    } else if (l.tag == "comment:") {
        if (l.have && !tx__add_to_text_list(&m->comments, v, 0, err)) return 0;
    } else if (l.tag == "share:") {
        if (l.have && !tx__add_to_text_list(&m->shares, v, TX_ADD_NO_DUPLICATE, err)) return 0;
    } else if (l.tag == "volume id file:") {
        // The length test comes before set_vidf, so a specification of 1024 characters or more is
        // skipped, the old one stays, and the line still succeeds. The longest one taken has 1023.
        if (l.have && std::strlen(v) < QMF_VIDF_SPEC_SIZE && !set_vidf(m, v, err)) return 0;
    } else if (l.tag == "rotation policy:" || l.tag == "duplication policy:") {
        // Both policy tags share this branch, so the tag is compared again to choose the target.
        if (l.have &&
            !uu__from_string(l.tag == "rotation policy:" ? &m->rotation : &m->duplication, v, err))
            return 0;
    } else {
        return 0;
    }
    return 1;
}

// The 1 is the specification's NUL, which is packed even when there is no specification. Before
// the lists are added, a null one gives 72 + 1 = 73 bytes and "-default" gives 72 + 1 + 8 = 81.
int packed_size_cb(const qob_object *object, int *size, int format_version, int *err)
{
    const qmf_family *m = fam(object);
    return kd::qob::packed_size(
        QMF_FORMAT_VERSION, format_version,
        QMF_PACKED_FIXED + 1 + (m->vidf != nullptr ? static_cast<int>(std::strlen(m->vidf)) : 0) +
            tx__bytes_in_text_list(m->comments) + tx__bytes_in_text_list(m->shares),
        size, err);
}

int pack_cb(const qob_object *object, unsigned char *to, int space, int *used, int format_version,
            int *err)
{
    *err = 0;
    *used = 0;
    const qmf_family *m = fam(object);
    int length = 0;
    if (!packed_size_cb(object, &length, format_version, err) ||
        !kd::qob::start_pack(to, space, length, QMF_PACKED_FIXED, QMF_FORMAT_VERSION,
                             {entries(m->comments), entries(m->shares)}, err))
        return 0;
    to[kAppendAt] = m->append;
    to[kCommentsAt] = static_cast<unsigned char>(entries(m->comments));
    to[kSharesAt] = static_cast<unsigned char>(entries(m->shares));
    to[kRetainUnitAt] = static_cast<unsigned char>(m->retain_unit);
    to[kWindowUnitAt] = static_cast<unsigned char>(m->window_unit);
    kd::qob::put32(to + kRetainCountAt, m->retain_count);
    kd::qob::put32(to + kWindowCountAt, m->window_count);
    // The signed pool id travels as its 32-bit pattern: -1 is packed as 0xFFFFFFFF and unpack_cb
    // casts it back to -1.
    kd::qob::put32(to + kScratchPoolAt, static_cast<uint32_t>(m->scratch_pool));
    kd::qob::put_uuid(to + kRotationAt, m->rotation);
    kd::qob::put_uuid(to + kDuplicationAt, m->duplication);
    int at = QMF_PACKED_FIXED;
    // A null specification still writes its NUL, so the reader can count on one text standing
    // before the comments.
    const char *vidf = m->vidf != nullptr ? m->vidf : "";
    std::memcpy(to + at, vidf, std::strlen(vidf) + 1);
    at += static_cast<int>(std::strlen(vidf)) + 1;
    at += kd::qob::put_texts(to + at, m->comments);
    at += kd::qob::put_texts(to + at, m->shares);
    *used = at;
    return 1;
}

// Reads what pack_cb wrote, in the same order: fixed fields, specification, comments, shares. The
// plain fields are set before the texts are read, so a return of 0 can leave the object partly
// filled.
int unpack_cb(qob_object *object, const unsigned char *from, int length, int *format_version,
              int *err)
{
    *err = 0;
    if (!kd::qob::check_packed_head(from, length, QMF_FORMAT_VERSION, QMF_PACKED_FIXED,
                                    format_version, err))
        return 0;
    qmf_family *m = fam(object);
    m->append = from[kAppendAt];
    m->retain_unit = from[kRetainUnitAt];
    m->window_unit = from[kWindowUnitAt];
    m->retain_count = kd::qob::get32(from + kRetainCountAt);
    m->window_count = kd::qob::get32(from + kWindowCountAt);
    m->scratch_pool = static_cast<int32_t>(kd::qob::get32(from + kScratchPoolAt));
    m->rotation = kd::qob::get_uuid(from + kRotationAt);
    m->duplication = kd::qob::get_uuid(from + kDuplicationAt);
    // Clears the old specification and lists before new ones are read in. It also leaves vidf
    // null, which is how a record without a specification ends up.
    free_cb(object);
    int at = QMF_PACKED_FIXED;
    tx_text_list *vidf = nullptr;
    // Reads the specification as a list of one text, which reuses the bounds handling of
    // get_texts. The && matters: entries[0] may be touched only after a successful read. An empty
    // text is not stored, so null and empty both come back as null.
    bool read = kd::qob::get_texts(from, length, &at, 1, &vidf, 0, err) &&
                (vidf->entries[0][0] == '\0' || set_vidf(m, vidf->entries[0], err));
    // set_vidf made its own copy, so the temporary list is freed here before any return, whether
    // or not the read worked.
    tx__free_text_list(&vidf);
    if (!read || !kd::qob::get_texts(from, length, &at, from[kCommentsAt], &m->comments, 0, err) ||
        !kd::qob::get_texts(from, length, &at, from[kSharesAt], &m->shares, TX_ADD_NO_DUPLICATE,
                            err))
        return 0;
    // Bytes left over after the last share mean the counts and the length disagree, so the record
    // is refused.
    if (at != length) return fail(err, QOB_ERR_TOO_MANY_BYTES);
    return 1;
}

int compile_selection_cb(const char *selection, void *state, int *err)
{
    return kd::qob::compile_selection_words<Selection>(
        selection, state,
        [](const tx_text_list *words, Selection &sel) {
            return kd::qob::for_each_pair(words, 0, [&](const char *key, const char *value) {
                // 9 and 12 are the lengths of the two prefixes, dot included. For "rotation.name",
                // key + 9 leaves "name", which makes the value a policy name to look up; "uuid"
                // takes the value as the uuid itself.
                bool rotation = strncasecmp(key, "rotation.", 9) == 0;
                bool duplication = strncasecmp(key, "duplication.", 12) == 0;
                const char *how = rotation ? key + 9 : duplication ? key + 12 : "";
                // A key with neither prefix also lands on duplication here, but it returns
                // QMF_ERR_BAD_SELECTION below before anything is written through into.
                uu_uuid *into = rotation ? &sel.rotation : &sel.duplication;
                // uu__from_string reports through this variable and its return value is not used,
                // so code must start at 0 for a good uuid to count as success.
                int code = 0;
                if (strcasecmp(how, "name") == 0)
                    code = kd::qob::uuid_by_name(
                        rotation ? QOB_TYPE_ROTATION : QOB_TYPE_DUPLICATION, value, into);
                else if (strcasecmp(how, "uuid") == 0)
                    uu__from_string(into, value, &code);
                else
                    return int(QMF_ERR_BAD_SELECTION);
                (rotation ? sel.rotation_given : sel.duplication_given) = true;
                return code;
            });
        },
        err);
}

// The policies asked for are combined with "and": a family must match both when both are given,
// and one that was not given does not restrict the result.
int match_selection_cb(const qob_object *object, const void *state, int *code, int *err)
{
    Selection sel = kd::qob::selection_state<Selection>(state, code, err);
    const qmf_family *m = fam(object);
    if (sel.rotation_given && uu__compare(&sel.rotation, &m->rotation) != 0) return 0;
    if (sel.duplication_given && uu__compare(&sel.duplication, &m->duplication) != 0) return 0;
    return 1;
}

// Collects the callbacks for Registration. pack_cb also calls packed_size_cb directly, and
// unpack_cb calls free_cb, so a change to either affects more than its own slot.
constexpr qob_callbacks kCallbacks =
    kd::qob::type_callbacks(name_cb, copy_cb, parse_line_cb, write_lines_cb, pack_cb, unpack_cb,
                            compile_selection_cb, match_selection_cb, free_cb, packed_size_cb);

using Registration = kd::qob::TypeRegistration<QmfModule, qmf_family, QOB_TYPE_FAMILY,
                                               QMF_FORMAT_VERSION, kCallbacks>;

} // namespace

int qmf__init(void)
{
    return QmfModule::init([](kd::qob::TypeSetups &) {
        mm__init();
        er__init();
        tx__init();
        fs__init();
        qob__init();
        qor__init();
        cvu__init();
        cvd__init();
        cvcf__init();
        er__register("qmf", "KD media family mgr", qmf_error_table);
    });
}

void qmf__term(void)
{
    // The registration goes first, while the object store is still up; the terms then mirror the
    // inits in reverse order. An init added above needs its term at the matching place here.
    QmfModule::term([](kd::qob::TypeSetups &s) {
        Registration::end(s);
        cvcf__term();
        cvd__term();
        cvu__term();
        qor__term();
        qob__term();
        fs__term();
        tx__term();
        er__term();
        mm__term();
    });
}

int qmf__local_setup(int *err)
{
    return Registration::local_setup(err);
}

int qmf__local_teardown(int *err)
{
    return Registration::local_teardown(err);
}

int qmf__rpc_setup(int *err)
{
    return Registration::rpc_setup(err);
}

int qmf__rpc_teardown(int *err)
{
    return Registration::rpc_teardown(err);
}

int qmf__vidf_name(const qmf_family *family, int *kind, const char **name, int *err)
{
    *err = 0;
    *kind = CVCF_NK_VOL_SEQUENCE;
    const char *text = family->vidf;
    // Length of the link word, 5. In "-link Weekly", text[5] is the blank and the name starts at
    // text + 6.
    const size_t link = std::strlen(QMF_VIDF_LINK);
    // The order of the tests decides the meaning. "-link" with no name after the blank, or with no
    // blank at all, is not taken as a link and falls through to the last branch as an ordinary
    // path.
    if (!has_vidf(family)) {
        *name = family->header.name != nullptr ? family->header.name : "";
    } else if (std::strcmp(text, QMF_VIDF_DEFAULT) == 0) {
        *name = "";
    } else if (std::strncmp(text, QMF_VIDF_LINK, link) == 0 && text[link] == ' ' &&
               text[link + 1] != '\0') {
        *name = text + link + 1;
    } else {
        cvd_bhandle *h = nullptr;
        // On failure *kind has been set but *name has not, so callers must check the return value
        // before using either.
        if (!cvu__get_shared_conn(&h, err)) return 0;
        // Without a handle or connection the system code is 0, which selects slash syntax.
        int os = h != nullptr && h->conn != nullptr ? cvd__server_os(h->conn) : 0;
        int syntax = os == kDriveSyntaxOs ? FS_SYNTAX_DRIVE : FS_SYNTAX_SLASH;
        *kind = fs__abs_path(text, syntax) ? CVCF_NK_PATH : CVCF_NK_ADMIN_FILE;
        *name = text;
    }
    return 1;
}

int qmf__validate_vidf_name(const qmf_family *family, int *err)
{
    *err = 0;
    int kind = 0;
    const char *name = nullptr;
    if (!qmf__vidf_name(family, &kind, &name, err)) return 0;
    // The volume sequence kind comes from the forms that are not paths, so no file is looked for
    // and the server is not asked.
    if (kind == CVCF_NK_VOL_SEQUENCE) return 1;
    return cvcf__fileop(&cvd__admin_cdesc, CVCF_FILEOP_EXISTS, kind, name, 0, err);
}
