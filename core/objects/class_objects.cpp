/* Class objects: the class record, its text lines, packed form and
 * selection, and the set-up of the class type with the object store. */
#include "core/objects/class_objects.h"
#include "core/objects/internal/packed_fields_internal.h"
#include "core/objects/internal/type_module_internal.h"

#include "platform/internal/module_init.h"
#include "core/objects/object_repository.h"
#include "core/objects/object_store.h"
#include "platform/memory/memory.h"
#include "platform/text/text.h"
#include "platform/internal/error_return.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Supplies the callbacks through which the object store names, copies, prints, parses, packs and
// selects class records, and registers them as one type. Text and packed form carry the same four
// fields, so a field added to the record has to be added to the copy, to both text callbacks and
// to both packing callbacks. The level words go through one pair of table-driven helpers that the
// exported encode and decode functions share with the text callbacks. qcl__init comes before the
// set-up calls, and the last qcl__term ends a registration still in force.
const er_table_row qcl_error_table[] = {QCL_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QclModule = kd::Module<kd::qob::TypeSetups, TLS_CONSUMER_QCL, QCL_VERSION>;

const char kNameTag[] = "CVqcl/class name";
const char kDefaultName[] = "New-Class";

// A level's number is its index in the table, so the entries must stay in the order of the
// QCL_BROWSE_* and QCL_ACCESS_* constants. shortest is the least length tx__streq takes as an
// abbreviation.
struct Level {
    const char *word;
    int shortest;
};
// "no" would fit both "none" and "notdenied", so these two need a third letter; "na", "pe" and
// "pr" are already distinct.
const Level kBrowse[] = {
    {"none", 3}, {"named", 2}, {"permitted", 2}, {"notdenied", 3}, {"privileged", 2}};
const Level kAccess[] = {{"none", 3}, {"owner", 3}, {"class", 3}, {"all", 3}};

// Selection words and the right each requires.
struct SelectionWord {
    const char *word;
    uint32_t right;
};
const SelectionWord kSelectionWords[] = {{"mail_inp_req", QCL_RIGHT_MAILINPUT},
                                         {"mail_int_err", QCL_RIGHT_MAILERRORS},
                                         {"mail_exp_key", QCL_RIGHT_MAILREKEY},
                                         {"mod_config", QCL_RIGHT_MODCONFIG}};

using kd::fail;

constexpr kd::qob::RecordOf<qcl_class> cls{};

char *encode(const Level *levels, int count, int level, char *buf)
{
    // The copy needs no bound because the longest word, "privileged", takes 11 bytes of the 24.
    // The longest fallback, "UNKNOWN(-2147483648)", takes 21.
    if (level >= 0 && level < count)
        std::strcpy(buf, levels[level].word);
    else
        std::snprintf(buf, QCL_LEVEL_TEXT_SIZE, "UNKNOWN(%d)", level);
    return buf;
}

int decode(const Level *levels, int count, const char *text, int *level)
{
    // The first match wins. Without one *level is not written, which lets parse_line_cb keep the
    // field's earlier value.
    for (int i = 0; i < count; i++)
        if (tx__streq(text, levels[i].word, levels[i].shortest)) {
            *level = i;
            return 1;
        }
    return 0;
}

int name_cb(qob_object *, char **name, int *allocated, int *err)
{
    return kd::qob::name_or_default(QOB_TYPE_CLASS, kDefaultName, kNameTag, QCL_ERR_INVALID_NAME,
                                    name, allocated, err);
}

int copy_cb(qob_object *object, const qob_object *request, int *err)
{
    *err = 0;
    // Only the four class fields are taken over; the destination keeps its own object header.
    cls(object)->rights = cls(request)->rights;
    cls(object)->browse = cls(request)->browse;
    cls(object)->tervane = cls(request)->tervane;
    cls(object)->file_system = cls(request)->file_system;
    return 1;
}

int update_cb(qob_object *destination, const qob_object *source, int *err)
{
    return copy_cb(destination, source, err);
}

int write_lines_cb(const qob_object *object, FILE *file, int *err)
{
    *err = 0;
    const qcl_class *c = cls(object);
    // Each level needs its own buffer, since all three returned pointers are read by the one
    // fprintf below.
    char b[QCL_LEVEL_TEXT_SIZE], t[QCL_LEVEL_TEXT_SIZE], f[QCL_LEVEL_TEXT_SIZE];
    // The tags must stay the ones parse_line_cb compares. A level outside its table prints as
    // "UNKNOWN(7)", which no word matches when the line is read back.
    std::fprintf(file,
                 "rights:         0x%X\nbrowse rights:  %s\ntervane rights:  %s\n"
                 "file system rights:  %s\n",
                 c->rights, qcl__encode_browse_rights(c->browse, b),
                 qcl__encode_access_rights(c->tervane, t),
                 qcl__encode_access_rights(c->file_system, f));
    return 1;
}

// Returns 0 for a line that does not split or has an unknown tag. A known tag with an unusable
// value still returns 1 and leaves the field as it was.
int parse_line_cb(qob_object *object, const char *line, int *err)
{
    *err = 0;
    if (line == nullptr) return 1;
    kd::qob::ObjectLine l;
    if (!kd::qob::split_line(line, l)) return 0;
    qcl_class *c = cls(object);
    const std::string &word = l.tag;
    const char *v = l.value();
    if (word == "rights:") {
        // Rights are read as hexadecimal only: "0x20C00" sets the three mail rights (0x400 + 0x800
        // + 0x20000), while a value without the prefix is passed over.
        if (v[0] == '0' && (v[1] == 'x' || v[1] == 'X'))
            c->rights = static_cast<uint32_t>(std::strtoul(v + 2, nullptr, 16));
        return 1;
    }
    int level = 0;
    if (word == "browse rights:") {
        if (qcl__decode_browse_rights(v, &level)) c->browse = level;
        return 1;
    }
    if (word == "tervane rights:") {
        if (qcl__decode_access_rights(v, &level)) c->tervane = level;
        return 1;
    }
    if (word == "file system rights:") {
        if (qcl__decode_access_rights(v, &level)) c->file_system = level;
        return 1;
    }
    return 0;
}

int pack_cb(const qob_object *object, unsigned char *destination, int space, int *used,
            int format_version, int *err)
{
    *err = 0;
    *used = 0;
    if (format_version == QOB_VERSION_ANY || format_version == -1)
        format_version = QCL_FORMAT_VERSION;
    if (format_version != QCL_FORMAT_VERSION) return fail(err, QOB_ERR_BAD_VERSION);
    if (space < QCL_PACKED_SIZE) return fail(err, QOB_ERR_BUFFER_TOO_SMALL);
    const qcl_class *c = cls(object);
    // The fields fill bytes 0 to 7; clearing the whole block first keeps old memory contents out
    // of bytes 8 to 15.
    std::memset(destination, 0, QCL_PACKED_SIZE);
    destination[0] = QCL_FORMAT_VERSION;
    destination[1] = static_cast<unsigned char>(c->browse);
    destination[2] = static_cast<unsigned char>(c->tervane);
    destination[3] = static_cast<unsigned char>(c->file_system);
    uint32_t rights = htonl(c->rights);
    std::memcpy(destination + 4, &rights, 4);
    *used = QCL_PACKED_SIZE;
    return 1;
}

int unpack_cb(qob_object *object, const unsigned char *source, int length, int *format_version,
              int *err)
{
    *err = 0;
    // The version is tested before the length, so data of another version is reported as such
    // whatever its size.
    if (length < 1 || source[0] != QCL_FORMAT_VERSION) return fail(err, QOB_ERR_BAD_VERSION);
    if (length != QCL_PACKED_SIZE) return fail(err, QOB_ERR_TOO_FEW_BYTES);
    qcl_class *c = cls(object);
    c->browse = source[1];
    c->tervane = source[2];
    c->file_system = source[3];
    uint32_t rights;
    // Copied through a local because source + 4 need not be aligned for a 32-bit read.
    std::memcpy(&rights, source + 4, 4);
    c->rights = ntohl(rights);
    *format_version = QCL_FORMAT_VERSION;
    return 1;
}

int compile_selection_cb(const char *selection, void *state, int *err)
{
    return kd::qob::compile_selection_words<uint32_t>(
        selection, state,
        [](const tx_text_list *words, uint32_t &required) {
            // Each pair adds its bit, so "right mail_inp_req right mod_config" compiles to 0x400 |
            // 0x4 = 0x404. A single unknown key or word makes the whole selection bad.
            return kd::qob::for_each_pair(
                words, QCL_ERR_BAD_SELECTION, [&](const char *key, const char *value) {
                    bool known = false;
                    for (const SelectionWord &w : kSelectionWords)
                        if (std::strcmp(key, "right") == 0 && std::strcmp(value, w.word) == 0) {
                            required |= w.right;
                            known = true;
                        }
                    return known ? 0 : int(QCL_ERR_BAD_SELECTION);
                });
        },
        err);
}

int match_selection_cb(const qob_object *object, const void *state, int *code, int *err)
{
    uint32_t required = kd::qob::selection_state<uint32_t>(state, code, err);
    // The class must hold every required bit: with 0x404 required, rights of 0x400 do not match.
    // With nothing required, each class matches.
    return (cls(object)->rights & required) == required ? 1 : 0;
}

// There is no free callback because the four class fields hold no pointers to memory of their own.
constexpr qob_callbacks kCallbacks{
    .name = name_cb,
    .copy = copy_cb,
    .parse_line = parse_line_cb,
    .write_lines = write_lines_cb,
    .update = update_cb,
    .pack = pack_cb,
    .unpack = unpack_cb,
    .compile_selection = compile_selection_cb,
    .match_selection = match_selection_cb,
    .free = nullptr,
    .fetch_supp = nullptr,
    .del = nullptr,
    .packed_size = nullptr,
};

using Registration =
    kd::qob::TypeRegistration<QclModule, qcl_class, QOB_TYPE_CLASS, QCL_FORMAT_VERSION, kCallbacks>;

} // namespace

int qcl__init(void)
{
    return QclModule::init([](kd::qob::TypeSetups &) {
        qob__init();
        qor__init();
        er__register("qcl", "KD class manager", qcl_error_table);
    });
}

void qcl__term(void)
{
    // Undoes qcl__init in reverse: the registration ends while the object store it was made with
    // is still initialised.
    QclModule::term([](kd::qob::TypeSetups &s) {
        Registration::end(s);
        qor__term();
        qob__term();
    });
}

int qcl__local_setup(int *err)
{
    return Registration::local_setup(err);
}

int qcl__local_teardown(int *err)
{
    return Registration::local_teardown(err);
}

int qcl__rpc_setup(int *err)
{
    return Registration::rpc_setup(err);
}

int qcl__rpc_teardown(int *err)
{
    return Registration::rpc_teardown(err);
}

char *qcl__encode_browse_rights(int level, char *buf)
{
    // The 5 is the length of kBrowse and the 4 below that of kAccess; a level added to a table
    // needs the count raised in both its encode and its decode.
    return encode(kBrowse, 5, level, buf);
}

int qcl__decode_browse_rights(const char *text, int *level)
{
    return decode(kBrowse, 5, text, level);
}

char *qcl__encode_access_rights(int level, char *buf)
{
    return encode(kAccess, 4, level, buf);
}

int qcl__decode_access_rights(const char *text, int *level)
{
    return decode(kAccess, 4, text, level);
}
