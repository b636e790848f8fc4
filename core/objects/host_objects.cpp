/* Host objects: the host record, its text lines, packed form, selection and
 * copy, the set-up of the host type with the object store, the role words,
 * and the ways to a host (connection descriptor, buffered connection, the
 * host of a reference). */
#include "core/objects/host_objects.h"

#include "platform/internal/module_init.h"
#include "core/config/configuration.h"
#include "core/objects/encryption_codes.h"
#include "core/objects/internal/host_objects_internal.h"
#include "core/objects/internal/packed_fields_internal.h"
#include "core/objects/internal/type_module_internal.h"
#include "core/messaging/internal/connection_manager_internal.h"
#include "core/objects/object_repository.h"
#include "core/util/utilities.h"
#include "platform/memory/memory.h"
#include "platform/internal/error_return.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

using kd::cvd::get32;
using kd::cvd::put32;

// Built from the QHO_ERRORS list, with a closing row of 0 and no text.
const er_table_row qho_error_table[] = {QHO_ERRORS(ER_TABLE_ROW){0, nullptr}};

using QhoModule = kd::Module<kd::qob::TypeSetups, TLS_CONSUMER_QHO, QHO_VERSION>;

// Each owned string has its own memory tag, and it must be freed under the tag it was allocated
// with. That is why the tag travels with the field in the tables below.
const char kUserTag[] = "CVqho/NDMP user name";
const char kPasswordTag[] = "CVqho/NDMP pass";
const char kOriginalTag[] = "CVqho/orig host name";
const char kBackupTypeTag[] = "CVqho/NDMP bu type";

struct Word {
    uint32_t code;
    const char *word;
};
// The order here is the order in which qho__encode_roles lists the words.
const Word kRoles[] = {
    {QHO_ROLE_ADMIN, "ADMIN"}, {QHO_ROLE_MEDIASERVER, "MEDIASERVER"}, {QHO_ROLE_CLIENT, "CLIENT"}};
const Word kOsTypes[] = {
    {QHO_OS_UNKNOWN, "UNKNOWN_OS"}, {QHO_OS_HPUX, "HPUX_OS"},         {QHO_OS_VEN, "VEN_OS"},
    {QHO_OS_IRIX, "IRIX_OS"},       {QHO_OS_AIX, "AIX_OS"},           {QHO_OS_NT, "NT_OS"},
    {QHO_OS_MAC, "MAC_OS"},         {QHO_OS_ALPHAOSF, "ALPHAOSF_OS"}, {QHO_OS_LINUX, "LINUX_OS"},
    {QHO_OS_FREEBSD, "FREEBSD_OS"}, {QHO_OS_NETBSD, "NETBSD_OS"}};
const Word kAuth[] = {{QHO_AUTH_UNKNOWN, "unknown"},
                      {QHO_AUTH_NONE, "none"},
                      {QHO_AUTH_TEXT, "text"},
                      {QHO_AUTH_MD5, "md5"}};
// Used for reading only: three words stand for the KD mode, but write_lines_cb writes just "KD"
// for it.
const Word kAccessRead[] = {
    {QHO_ACCESS_KD, "KD"}, {QHO_ACCESS_KD, "DV"}, {QHO_ACCESS_KD, "CV"}, {QHO_ACCESS_NDMP, "NDMP"}};
const Word kRds[] = {{QHO_RDS_YES, "yes"}, {QHO_RDS_NO, "no"}, {QHO_RDS_SYSDEFAULT, "sysdefault"}};

// Gives null for a code without a word and leaves the fallback to the caller: the OS type is then
// written as UNKNOWN_OS, and the authentication line is left out.
template <size_t N> const char *word_of(const Word (&table)[N], uint32_t code)
{
    for (const Word &w : table)
        if (w.code == code) return w.word;
    return nullptr;
}

// Words must match exactly, letter case included. *code is untouched when nothing matches, so
// callers keep the value they had.
template <size_t N> bool code_of(const Word (&table)[N], const char *word, uint32_t *code)
{
    for (const Word &w : table)
        if (std::strcmp(w.word, word) == 0) {
            *code = w.code;
            return true;
        }
    return false;
}

// Role words read from one line.
constexpr int kMaxRoleWords = QHO_ROLE_WORDS_MAX - 1;

// An access_mode of 0 means that no mode was asked for, while the original name has a flag of its
// own. The name array has room for the longest name and its closing zero.
struct Selection {
    uint8_t original_given;
    char original[QOB_NAME_MAX + 1];
    uint32_t access_mode;
};
// The compiled selection has to fit the fixed state area; a larger one must stop the build.
static_assert(sizeof(Selection) <= QOB_SELECTION_STATE);

using kd::fail;

constexpr kd::qob::RecordOf<qho_host> host_of{};

// Takes the pointer by reference and clears it, so releasing the same field twice does no harm.
void free_string(const char *tag, char *&s)
{
    if (s != nullptr) mm__free(tag, s);
    s = nullptr;
}

// Replaces an owned string by a copy of text (null: none).
int set_string(const char *tag, char *&s, const char *text, int *err)
{
    // The copy is made before the old string is freed. Running out of memory therefore keeps the
    // old value, and text may even be the string being replaced.
    char *copy = nullptr;
    if (text != nullptr && (copy = tx__malloc_and_copy(tag, text)) == nullptr)
        return fail(err, QOB_ERR_NO_MEMORY);
    free_string(tag, s);
    s = copy;
    return 1;
}

// Null equals only null, so a missing string and an empty one count as different.
bool same_string(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

// A host without a name is accepted, since there is no default name for hosts. The name is never
// replaced, so *allocated stays 0.
int name_cb(qob_object *, char **name, int *allocated, int *err)
{
    *err = 0;
    *allocated = 0;
    if (*name == nullptr) return 1;
    return kd::qob::valid_object_name(*name) ? 1 : fail(err, QHO_ERR_INVALID_NAME);
}

// Serves as both the copy and the update callback. The header is left alone. If memory runs out
// midway, the plain fields are already new, while each owned string is either its old or its new
// value.
int copy_cb(qob_object *destination, const qob_object *source, int *err)
{
    *err = 0;
    qho_host *d = host_of(destination);
    const qho_host *s = host_of(source);
    d->in_service = s->in_service;
    d->ndmp_version = s->ndmp_version;
    d->ndmp_auth = s->ndmp_auth;
    d->disable_rds = s->disable_rds;
    d->roles = s->roles;
    d->flags = s->flags;
    d->cert_key_size = s->cert_key_size;
    d->os_type = s->os_type;
    d->access_mode = s->access_mode;
    d->ndmp_port = s->ndmp_port;
    d->data_buffer_size = s->data_buffer_size;
    d->algorithm = s->algorithm;
    d->policy = s->policy;
    d->rekey_count = s->rekey_count;
    d->rekey_unit = s->rekey_unit;
    d->key_type = s->key_type;
    d->tcpip_buffer_size = s->tcpip_buffer_size;
    // An index belongs to the IP names it was chosen from: never copied.
    // The lines themselves are the truth, as they may have changed since
    // the source was read.
    bool lines = s->preferred_index != QHO_PNI_NONE || kd::qho::has_pni_lines(source);
    d->preferred_index = lines ? QHO_PNI_UNRESOLVED : QHO_PNI_NONE;
    // The interface index is a position in the list of IP names, which may be replaced below, so
    // the old one cannot be kept.
    d->interface_index = QHO_INTERFACE_NONE;
    // The target is a reference to the pointer, so set_string changes the field of the destination
    // itself.
    struct Owned {
        const char *tag;
        char *&to;
        const char *from;
    } owned[] = {{kUserTag, d->ndmp_user, s->ndmp_user},
                 {kPasswordTag, d->ndmp_password, s->ndmp_password},
                 {kOriginalTag, d->original_name, s->original_name},
                 {kBackupTypeTag, d->ndmp_backup_type, s->ndmp_backup_type}};
    // Strings that are already equal are skipped, which saves an allocation that could fail.
    for (Owned &o : owned)
        if (!same_string(o.to, o.from) && !set_string(o.tag, o.to, o.from, err)) return 0;
    // As with the strings, the old list is freed only once its copy exists.
    if (!tx__equiv_text_list(d->ip_names, s->ip_names)) {
        tx_text_list *copy = nullptr;
        if (!tx__copy_text_list(s->ip_names, &copy, err)) return 0;
        tx__free_text_list(&d->ip_names);
        d->ip_names = copy;
    }
    return 1;
}

// Releases the owned strings and the name list, not the record. The tags must be those that
// set_string was given for the same fields.
void free_cb(qob_object *object)
{
    qho_host *h = host_of(object);
    tx__free_text_list(&h->ip_names);
    free_string(kUserTag, h->ndmp_user);
    free_string(kPasswordTag, h->ndmp_password);
    free_string(kOriginalTag, h->original_name);
    free_string(kBackupTypeTag, h->ndmp_backup_type);
}

// ---- Text form ----

int write_lines_cb(const qob_object *object, FILE *f, int *err)
{
    *err = 0;
    const qho_host *h = host_of(object);
    const char *roles[QHO_ROLE_WORDS_MAX];
    qho__encode_roles(h->roles, roles);
    std::string role_text;
    // The words are joined by single blanks, as in "ADMIN CLIENT", and parse_line_cb takes them
    // apart again.
    for (int i = 0; roles[i] != nullptr; i++)
        role_text += (i > 0 ? " " : "") + std::string(roles[i]);
    const char *os = word_of(kOsTypes, h->os_type);
    std::fprintf(f,
                 "roles:          %s\ncert key size:  %d\nflags:          0x%X\n"
                 "in service:     %s\nostype:         %s\n",
                 role_text.c_str(), static_cast<int>(h->cert_key_size), h->flags,
                 h->in_service != 0 ? "yes" : "no", os != nullptr ? os : "UNKNOWN_OS");
    // Optional fields are written only when set, so a missing line means zero or no string.
    if (h->ndmp_version != 0) std::fprintf(f, "ndmp proto ver: %d\n", h->ndmp_version);
    if (h->access_mode == QHO_ACCESS_KD) std::fprintf(f, "access mode:    KD\n");
    if (h->access_mode == QHO_ACCESS_NDMP) std::fprintf(f, "access mode:    NDMP\n");
    if (h->ndmp_port != 0) std::fprintf(f, "ndmp port:      %d\n", static_cast<int>(h->ndmp_port));
    if (h->ndmp_user != nullptr) std::fprintf(f, "ndmp user:      %s\n", h->ndmp_user);
    if (h->ndmp_password != nullptr) std::fprintf(f, "ndmp password:  %s\n", h->ndmp_password);
    if (const char *auth = word_of(kAuth, h->ndmp_auth))
        std::fprintf(f, "ndmp auth:      %s\n", auth);
    if (h->data_buffer_size != 0)
        std::fprintf(f, "data buffer size: %d\n", static_cast<int>(h->data_buffer_size));
    // One line per name in list order. The order matters because the interface indexes count
    // positions in this list.
    for (int i = 0; h->ip_names != nullptr && i < h->ip_names->count; i++)
        std::fprintf(f, "ip name:        %s\n", tx__tokenize(h->ip_names->entries[i]));
    if (h->original_name != nullptr) std::fprintf(f, "original name:  %s\n", h->original_name);
    if (h->ndmp_backup_type != nullptr)
        std::fprintf(f, "ndmp bu type:   %s\n", h->ndmp_backup_type);
    // These are the canonical words. An unknown code gives an empty value, which parse_line_cb
    // passes over.
    std::fprintf(f, "algorithm:      %s\nencryption:     %s\nkeytype:        %s\n",
                 qse__encode_idmap(QSE_IDMAP_ALGORITHM, static_cast<int>(h->algorithm)),
                 qse__encode_idmap(QSE_IDMAP_POLICY, static_cast<int>(h->policy)),
                 qse__encode_idmap(QSE_IDMAP_KEY_TYPE, static_cast<int>(h->key_type)));
    char duration[CVU_TIMEUNITS_TEXT_MAX];
    // Without a unit, the count is a marker: one value for the system default, one for a new key
    // with each backup, and anything else reads as disabled.
    const char *rekey = h->rekey_count == QHO_REKEY_SYSDEFAULT  ? "sysdefault"
                        : h->rekey_count == QHO_REKEY_PERBACKUP ? "perbackup"
                                                                : "disabled";
    // A unit makes the count a real duration, and its text replaces the word chosen above.
    if (h->rekey_unit != 0)
        rekey = cvu__timeunits_to_text(h->rekey_count, static_cast<int>(h->rekey_unit), duration);
    std::fprintf(f, "rekeyfrequency: %s\n", rekey);
    if (h->tcpip_buffer_size != 0)
        std::fprintf(f, "tcpip buf size: %d\n", static_cast<int>(h->tcpip_buffer_size));
    // Any code other than yes and no is written as the system default.
    const char *rds = h->disable_rds == QHO_RDS_YES  ? "yes"
                      : h->disable_rds == QHO_RDS_NO ? "no"
                                                     : "sysdefault";
    std::fprintf(f, "disable rds:    %s\n", rds);
    return 1;
}

// Text that is not a decimal number leaves the field as it was.
void read_decimal(const char *value, uint32_t *field)
{
    int v = 0;
    if (cvu__decode_dec(value, &v)) *field = static_cast<uint32_t>(v);
}

// The three named settings store a marker in the count and set the unit to 0, which is how
// write_lines_cb tells them from a duration.
void read_rekey(qho_host *h, const char *value_at, const char *value)
{
    if (std::strcmp(value, "disabled") == 0) {
        h->rekey_count = 0;
        h->rekey_unit = 0;
    } else if (std::strcmp(value, "sysdefault") == 0) {
        h->rekey_count = QHO_REKEY_SYSDEFAULT;
        h->rekey_unit = 0;
    } else if (std::strcmp(value, "perbackup") == 0) {
        h->rekey_count = QHO_REKEY_PERBACKUP;
        h->rekey_unit = 0;
    } else {
        tx_token_state state{};
        // Starts again from the raw rest of the line, because value holds only its first word. For
        // "2 days" the count becomes 2 and the unit that of days; text that does not parse changes
        // neither field.
        state.cursor = value_at;
        state.flags = TX_TOK_QUOTES;
        int count = 0, unit = 0, err = 0;
        if (cvu__parse_timeunits(&state, &count, &unit, &err)) {
            h->rekey_count = count;
            h->rekey_unit = static_cast<uint32_t>(unit);
        }
    }
}

// Returns 1 for a line that belongs to the host, even when its value is unusable and the field
// keeps its old content. It returns 0 with no error for a line the host does not take itself.
int parse_line_cb(qob_object *object, const char *line, int *err)
{
    *err = 0;
    qho_host *h = host_of(object);
    // A call without a line only resets the two indexes. It has to come before the lines, or it
    // would wipe the mark that a preferred interface line leaves.
    if (line == nullptr) {
        h->preferred_index = QHO_PNI_NONE;
        h->interface_index = QHO_INTERFACE_NONE;
        return 1;
    }
    kd::qob::ObjectLine l;
    if (!kd::qob::split_line(line, l)) return 1;
    const char *value_at = l.rest;
    bool have_value = l.have;
    const std::string &key = l.tag;
    std::vector<char> &value = l.word;
    tx_token_state &state = l.after;
    // v points into value, the buffer of the first word. A change to that buffer shows through v,
    // which the "ip name:" case uses, and v must not be used once another token has been read into
    // it.
    const char *v = l.value();
    // The host only notes that such lines exist. Returning 0 leaves the line itself to the caller,
    // and the index has to be worked out from it later.
    if (key == kd::qho::pni_tag()) {
        h->preferred_index = QHO_PNI_UNRESOLVED;
        return 0;
    }
    // The tables are built on every call because their entries point into this particular host.
    struct Decimal {
        const char *key;
        uint32_t *field;
    } decimals[] = {{"cert key size:", &h->cert_key_size},
                    {"ndmp port:", &h->ndmp_port},
                    {"data buffer size:", &h->data_buffer_size},
                    {"tcpip buf size:", &h->tcpip_buffer_size}};
    struct Owned {
        const char *key, *tag;
        char *&field;
    } owned[] = {{"ndmp user:", kUserTag, h->ndmp_user},
                 {"ndmp password:", kPasswordTag, h->ndmp_password},
                 {"original name:", kOriginalTag, h->original_name},
                 {"ndmp bu type:", kBackupTypeTag, h->ndmp_backup_type}};
    struct Coded {
        const char *key;
        int table;
        uint32_t *field;
    } coded[] = {{"algorithm:", QSE_IDMAP_ALGORITHM, &h->algorithm},
                 {"encryption:", QSE_IDMAP_POLICY, &h->policy},
                 {"keytype:", QSE_IDMAP_KEY_TYPE, &h->key_type}};
    for (const Decimal &d : decimals)
        if (key == d.key) {
            if (have_value) read_decimal(v, d.field);
            return 1;
        }
    for (Owned &o : owned)
        if (key == o.key) {
            if (have_value && *v != '\0') set_string(o.tag, o.field, v, err);
            return 1;
        }
    for (const Coded &c : coded)
        if (key == c.key) {
            // The error of the look-up stays local: an unknown word keeps the old code and is not
            // reported.
            int code = 0, cerr = 0;
            if (have_value && *v != '\0' && qse__decode_idmap(c.table, v, &code, &cerr))
                *c.field = static_cast<uint32_t>(code);
            return 1;
        }
    uint32_t code = 0;
    // Both labels are read, but only "in service:" is written. Only "yes" has an effect; other
    // words leave the field as it stands.
    if (key == "online:" || key == "in service:") {
        if (have_value && std::strcmp(v, "yes") == 0) h->in_service = 1;
    } else if (key == "ndmp proto ver:") {
        // Starts from the present version, so a bad number puts the same value back. Only eight
        // bits are stored, so 260 would become 4.
        uint32_t version = h->ndmp_version;
        if (have_value) read_decimal(v, &version);
        h->ndmp_version = static_cast<uint8_t>(version);
    } else if (key == "flags:") {
        // Requires the 0x prefix and something after it. The tests run left to right, so a short
        // value is never read past its closing zero.
        if (have_value && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') && v[2] != '\0') {
            char *end = nullptr;
            unsigned long bits = std::strtoul(v + 2, &end, 16);
            // The whole word must be hexadecimal: "0x1F" gives 31, while "0x1G" changes nothing.
            if (*end == '\0') h->flags = static_cast<uint32_t>(bits);
        }
    } else if (key == "ip name:") {
        if (have_value && *v != '\0') {
            // Cuts an overlong name to QOB_NAME_MAX characters by writing into the buffer that v
            // points to.
            if (std::strlen(v) > QOB_NAME_MAX) value[QOB_NAME_MAX] = '\0';
            // Repeated names are not asked to be dropped, so positions in the list follow the
            // lines.
            tx__add_to_text_list(&h->ip_names, v, 0, err);
        }
    } else if (key == "access mode:") {
        if (have_value && code_of(kAccessRead, v, &code)) h->access_mode = code;
    } else if (key == "ndmp auth:") {
        if (have_value && code_of(kAuth, v, &code)) h->ndmp_auth = static_cast<uint8_t>(code);
    } else if (key == "roles:") {
        // The words are copied because each new token overwrites the buffer of the one before.
        std::vector<std::string> words;
        // The first word was already read when the line was split, so it is stored before the next
        // is fetched. Words beyond the limit are read but not kept.
        for (bool more = have_value; more; more = tx__next_token(&state, value.data()) != 0)
            if (words.size() < kMaxRoleWords) words.emplace_back(value.data());
        // The pointers are taken only when the list of words is complete; adding a word could move
        // the strings and leave earlier pointers dangling.
        std::vector<const char *> array;
        for (const std::string &w : words)
            array.push_back(w.c_str());
        array.push_back(nullptr);
        uint32_t mask = 0;
        // The error is dropped on purpose of the mask: "ADMIN other CLIENT" still sets the two
        // known roles. The line replaces the former roles and does not add to them.
        int rerr = 0;
        qho__decode_roles(array.data(), &mask, &rerr);
        h->roles = mask;
    } else if (key == "ostype:") {
        if (have_value && code_of(kOsTypes, v, &code)) h->os_type = code;
    } else if (key == "rekeyfrequency:") {
        // The raw rest goes along too, since a duration consists of more than one word.
        if (have_value) read_rekey(h, value_at, v);
    } else if (key == "disable rds:") {
        if (have_value && code_of(kRds, v, &code)) h->disable_rds = static_cast<uint8_t>(code);
    } else {
        return 0;
    }
    return 1;
}

// ---- Packed form ----

// The owned strings in packed order, with their presence bits.
struct PackedString {
    uint8_t bit;
    // A pointer to member lets the length, pack and unpack functions run the same table over any
    // host.
    char *qho_host::*field;
    const char *tag;
};
// The order of the rows is the order of the strings in the packed bytes, so rows must not be
// rearranged.
const PackedString kPackedStrings[] = {
    {QHO_PACKED_NDMP_USER, &qho_host::ndmp_user, kUserTag},
    {QHO_PACKED_NDMP_PASSWORD, &qho_host::ndmp_password, kPasswordTag},
    {QHO_PACKED_ORIGINAL_NAME, &qho_host::original_name, kOriginalTag},
    {QHO_PACKED_NDMP_BACKUP_TYPE, &qho_host::ndmp_backup_type, kBackupTypeTag}};

// Must agree with pack_cb byte for byte, closing zeros included. A user "bob" and a single IP name
// "node1" add 4 + 6 = 10 bytes to the fixed part.
int packed_length(const qho_host *h)
{
    int n = QHO_PACKED_FIXED;
    for (const PackedString &s : kPackedStrings)
        if (h->*s.field != nullptr) n += static_cast<int>(std::strlen(h->*s.field)) + 1;
    for (int i = 0; h->ip_names != nullptr && i < h->ip_names->count; i++)
        n += static_cast<int>(std::strlen(h->ip_names->entries[i])) + 1;
    return n;
}

int packed_size_cb(const qob_object *object, int *size, int format_version, int *err)
{
    return kd::qob::packed_size(QHO_FORMAT_VERSION, format_version, packed_length(host_of(object)),
                                size, err);
}

// Writes a fixed part, then the strings whose presence bits are set, then the IP names. The
// offsets here and in unpack_cb mirror each other and must change together.
int pack_cb(const qob_object *object, unsigned char *to, int space, int *used, int format_version,
            int *err)
{
    *used = 0;
    const qho_host *h = host_of(object);
    int length = 0;
    if (!packed_size_cb(object, &length, format_version, err)) return 0;
    // With no space the call only reports the length needed.
    if (space == 0) return *used = length, 1;
    // Refused before a byte is written, and *used is still 0.
    if (space < length) return fail(err, QOB_ERR_BUFFER_TOO_SMALL);
    *used = length;
    // Bytes 7, 26 and 27 are not set below; clearing the buffer sends them as zeros and not as
    // leftover memory.
    std::memset(to, 0, static_cast<size_t>(length));
    // The bits tell a missing string from an empty one: a missing string takes no bytes, an empty
    // one takes its closing zero.
    uint8_t present = 0;
    for (const PackedString &s : kPackedStrings)
        if (h->*s.field != nullptr) present |= s.bit;
    if (h->ip_names != nullptr) present |= QHO_PACKED_IP_NAMES;
    // Only the fact that preferred interface lines exist is packed, never the index, because an
    // index holds only for the name list it was chosen from.
    if (h->preferred_index != QHO_PNI_NONE || kd::qho::has_pni_lines(object))
        present |= QHO_PACKED_PNI_LINES;
    to[0] = QHO_FORMAT_VERSION;
    to[1] = static_cast<unsigned char>(h->access_mode);
    to[2] = h->in_service;
    to[3] = present;
    to[4] = h->ndmp_version;
    to[5] = h->ndmp_auth;
    to[6] = h->disable_rds;
    put32(to + 8, h->roles);
    put32(to + 12, h->cert_key_size);
    put32(to + 16, h->flags);
    put32(to + 20, h->ndmp_port);
    // The count is a 16-bit number in network byte order, and 0 when there is no list.
    uint16_t count = htons(static_cast<uint16_t>(h->ip_names != nullptr ? h->ip_names->count : 0));
    std::memcpy(to + 24, &count, 2);
    put32(to + 28, h->os_type);
    put32(to + 32, h->algorithm);
    put32(to + 36, h->policy);
    // The count is signed; the cast keeps its bits and unpack_cb casts them back.
    put32(to + 40, static_cast<uint32_t>(h->rekey_count));
    put32(to + 44, h->rekey_unit);
    put32(to + 48, h->key_type);
    put32(to + 52, h->data_buffer_size);
    put32(to + 56, h->tcpip_buffer_size);
    int at = QHO_PACKED_FIXED;
    // Copies the closing zero as well, since that is how the reader finds the end of a string.
    // There is no space check here because packed_length has already counted these bytes.
    auto put_string = [&](const char *s) {
        size_t n = std::strlen(s) + 1;
        std::memcpy(to + at, s, n);
        at += static_cast<int>(n);
    };
    for (const PackedString &s : kPackedStrings)
        if (h->*s.field != nullptr) put_string(h->*s.field);
    for (int i = 0; h->ip_names != nullptr && i < h->ip_names->count; i++)
        put_string(h->ip_names->entries[i]);
    return 1;
}

// Reads into the host directly, so a failure after the length check leaves it partly changed.
int unpack_cb(qob_object *object, const unsigned char *from, int length, int *format_version,
              int *err)
{
    *err = 0;
    // The length is tested first, so empty input is refused without reading a byte.
    if (length < 1 || from[0] != QHO_FORMAT_VERSION) return fail(err, QOB_ERR_BAD_VERSION);
    *format_version = from[0];
    *err = QOB_ERR_TOO_FEW_BYTES;
    // The error was set in advance: the plain returns of 0 from here on mean too few bytes, and it
    // is cleared only at the very end.
    if (length < QHO_PACKED_FIXED) return 0;
    qho_host *h = host_of(object);
    h->access_mode = from[1];
    h->in_service = from[2];
    uint8_t present = from[3];
    h->ndmp_version = from[4];
    h->ndmp_auth = from[5];
    h->disable_rds = from[6];
    h->roles = get32(from + 8);
    h->cert_key_size = get32(from + 12);
    h->flags = get32(from + 16);
    h->ndmp_port = get32(from + 20);
    uint16_t count;
    // Copied out bytewise because the position may not be aligned for a 16-bit read.
    std::memcpy(&count, from + 24, 2);
    count = ntohs(count);
    h->os_type = get32(from + 28);
    h->algorithm = get32(from + 32);
    h->policy = get32(from + 36);
    h->rekey_count = static_cast<int32_t>(get32(from + 40));
    h->rekey_unit = get32(from + 44);
    h->key_type = get32(from + 48);
    h->data_buffer_size = get32(from + 52);
    h->tcpip_buffer_size = get32(from + 56);
    h->interface_index = QHO_INTERFACE_NONE;
    // The names below are added to the list, so the old ones have to go first.
    tx__free_text_list(&h->ip_names);
    int at = QHO_PACKED_FIXED;
    // The next string, or null when it would run past the end.
    auto next_string = [&]() -> const char * {
        if (at >= length) return nullptr;
        // The search covers only the bytes that are left, so a string without its closing zero is
        // found out before it is used.
        const void *end = std::memchr(from + at, '\0', static_cast<size_t>(length - at));
        if (end == nullptr) return nullptr;
        const char *s = reinterpret_cast<const char *>(from + at);
        // Moves on to the byte after the closing zero. If that is the end, the next call returns
        // null.
        at = static_cast<int>(static_cast<const unsigned char *>(end) - from) + 1;
        return s;
    };
    // Kept apart from *err, which still holds the code set in advance.
    int serr = 0;
    for (const PackedString &s : kPackedStrings) {
        if ((present & s.bit) == 0) continue;
        const char *text = next_string();
        if (text == nullptr) return 0;
        if (!set_string(s.tag, h->*s.field, text, &serr)) return fail(err, serr);
    }
    // Ends at the count or at the end of the bytes, whichever comes first. A name that breaks off
    // before its closing zero is an error.
    for (int i = 0; (present & QHO_PACKED_IP_NAMES) != 0 && i < count && at < length; i++) {
        const char *text = next_string();
        if (text == nullptr) return 0;
        if (!tx__add_to_text_list(&h->ip_names, text, 0, &serr)) return fail(err, serr);
    }
    // The mark says that an index has still to be chosen from the lines; the bytes carry no index.
    h->preferred_index = (present & QHO_PACKED_PNI_LINES) != 0 ? QHO_PNI_UNRESOLVED : QHO_PNI_NONE;
    *err = 0;
    return 1;
}

// ---- Selection ----

// The key and value pairs of a selection ("origname <name>", "amode kd",
// "amode dv", "amode ndmp"); a key too long to be one is passed over. 0 or
// QHO_ERR_BAD_SELECTION.
int parse_selection(const tx_text_list *words, Selection &sel)
{
    return kd::qob::for_each_pair(words, 0, [&](const char *key, const char *value) {
        // The length test protects the copy below: QOB_NAME_MAX characters and the closing zero
        // just fit. A longer name ends up in the last branch as a bad selection.
        if (std::strcmp(key, "origname") == 0 && std::strlen(value) <= QOB_NAME_MAX) {
            sel.original_given = 1;
            std::strcpy(sel.original, value);
        } else if (std::strcmp(key, "amode") == 0 &&
                   (std::strcmp(value, "kd") == 0 || std::strcmp(value, "dv") == 0)) {
            // A later "amode" pair replaces an earlier one.
            sel.access_mode = QHO_ACCESS_KD;
        } else if (std::strcmp(key, "amode") == 0 && std::strcmp(value, "ndmp") == 0) {
            sel.access_mode = QHO_ACCESS_NDMP;
        } else {
            // The cast gives this return the same type as the return of 0 below, which the deduced
            // return type of the lambda requires.
            return int(QHO_ERR_BAD_SELECTION);
        }
        return 0;
    });
}

int compile_selection_cb(const char *selection, void *state, int *err)
{
    return kd::qob::compile_selection_words<Selection>(selection, state, parse_selection, err);
}

int match_selection_cb(const qob_object *object, const void *state, int *code, int *err)
{
    Selection sel = kd::qob::selection_state<Selection>(state, code, err);
    const qho_host *h = host_of(object);
    // A host without an original name is compared as if it had an empty one, so the null pointer
    // never reaches strcmp.
    if (sel.original_given != 0 &&
        std::strcmp(h->original_name != nullptr ? h->original_name : "", sel.original) != 0)
        return 0;
    return sel.access_mode == 0 || sel.access_mode == h->access_mode ? 1 : 0;
}

// Text lines come in through parse_line_cb and go out through write_lines_cb, while unpack_cb and
// pack_cb do the same for packed bytes. An update is handled as a copy, and there is no step of
// its own for deletion.
constexpr qob_callbacks kCallbacks{
    .name = name_cb,
    .copy = copy_cb,
    .parse_line = parse_line_cb,
    .write_lines = write_lines_cb,
    .update = copy_cb,
    .pack = pack_cb,
    .unpack = unpack_cb,
    .compile_selection = compile_selection_cb,
    .match_selection = match_selection_cb,
    .free = free_cb,
    .fetch_supp = kd::qho::prune_pni_lines,
    .del = nullptr,
    .packed_size = packed_size_cb,
};

using Registration =
    kd::qob::TypeRegistration<QhoModule, qho_host, QOB_TYPE_HOST, QHO_FORMAT_VERSION, kCallbacks>;

} // namespace

// Appends the colon so that the result can be compared directly with the label split off a line,
// which includes its colon.
std::string kd::qho::pni_tag()
{
    return std::string(cvcf__param_to_tag(QHO_PNI_PARAM)) + ":";
}

int qho__init(void)
{
    return QhoModule::init([](kd::qob::TypeSetups &) {
        qob__init();
        qor__init();
        er__register("qho", "KD hosts manager", qho_error_table);
    });
}

void qho__term(void)
{
    QhoModule::term([](kd::qob::TypeSetups &s) {
        // The registration is ended while the store and the repository are still up; these then
        // close in the reverse of their order in qho__init.
        Registration::end(s);
        qor__term();
        qob__term();
    });
}

int qho__local_setup(int *err)
{
    return Registration::local_setup(err);
}

int qho__local_teardown(int *err)
{
    return Registration::local_teardown(err);
}

int qho__rpc_setup(int *err)
{
    return Registration::rpc_setup(err);
}

int qho__rpc_teardown(int *err)
{
    return Registration::rpc_teardown(err);
}

// The caller's array needs room for the three role words and the closing null. The words are
// constants and must not be freed; bits without a role are passed over.
void qho__encode_roles(uint32_t mask, const char **words)
{
    int n = 0;
    for (const Word &r : kRoles)
        if ((mask & r.code) != 0) words[n++] = r.word;
    words[n] = nullptr;
}

// An unknown word does not stop the loop. The mask holds the known roles even when 0 is returned,
// and parse_line_cb relies on that.
int qho__decode_roles(const char *const *words, uint32_t *mask, int *err)
{
    *err = 0;
    *mask = 0;
    for (int i = 0; words[i] != nullptr; i++) {
        uint32_t bit = 0;
        if (code_of(kRoles, words[i], &bit))
            *mask |= bit;
        else
            *err = QHO_ERR_INVALID_ROLE;
    }
    return *err == 0 ? 1 : 0;
}

// The descriptor only borrows from the host: its pointers lead to the host's name list, name and
// interface index. The host must therefore outlive it, and its name list must not be replaced
// meanwhile.
void qho__mk_host_cdesc(cvd_cdesc *d, qho_host *host)
{
    *d = cvd_cdesc{};
    const cvu_host_id *id = nullptr;
    int err = 0;
    // If the identity of this machine cannot be had, the error is dropped and the host is treated
    // as a remote one.
    if (cvu__get_host_id(&id, &err) && id != nullptr &&
        uu__compare(&id->host, &host->header.uuid) == 0) {
        d->kind = CVD_CDESC_LOCAL;
    } else if (host->ip_names != nullptr && host->ip_names->count > 0) {
        // Only an index that has been worked out, zero or more, is taken over; the markers for
        // none and unresolved leave the interface index as it was.
        if (host->preferred_index >= 0) host->interface_index = host->preferred_index;
        d->kind = CVD_CDESC_LIST;
        d->ref = host->ip_names;
        // Passed by address, so the descriptor and the host share one index and a change through
        // either is seen by both.
        d->preferred = &host->interface_index;
    } else {
        // Without IP names the host's own name is the only way left to reach it.
        d->kind = CVD_CDESC_NAME;
        d->ref = host->header.name;
    }
}

int qho__connect_buffered(qho_host *host, int component, const char *qualifier,
                          cvd_bhandle **handle, int *err)
{
    *err = 0;
    *handle = nullptr;
    // Hosts with another access mode are turned away before a descriptor is built or a connection
    // tried.
    if (host->access_mode != QHO_ACCESS_KD) return fail(err, QHO_ERR_KD_NOT_CONFIGURED);
    cvd_cdesc d;
    qho__mk_host_cdesc(&d, host);
    return cvd__connect_buffered(&d, component, qualifier, 0, handle, err);
}

// The host name is the part before the first colon, so "node1:disk" fetches the host "node1".
// *host stays null on failure.
int qho__fetch_referenced_host_object(const char *reference, char *name, qho_host **host, int *err)
{
    *err = 0;
    *host = nullptr;
    const char *colon = std::strchr(reference, ':');
    // A reference without a colon, or with nothing before it, names no host.
    if (colon == nullptr || colon == reference) return fail(err, QHO_ERR_NO_HOST_NAME);
    size_t n = static_cast<size_t>(colon - reference);
    // Leaves one byte for the closing zero. A caller that passes name must provide
    // QHO_HOST_NAME_SIZE bytes, as no size is passed along.
    if (n > QHO_HOST_NAME_SIZE - 1) return fail(err, QHO_ERR_HOST_NAME_TOO_LONG);
    char own[QHO_HOST_NAME_SIZE];
    // A caller's buffer is filled before the fetch, so it holds the name even when no such host is
    // found.
    char *buf = name != nullptr ? name : own;
    std::memcpy(buf, reference, n);
    buf[n] = '\0';
    qob_object *o = nullptr;
    if (!qob__fetch_by_name(QOB_TYPE_HOST, buf, &o, err)) return 0;
    *host = host_of(o);
    return 1;
}
